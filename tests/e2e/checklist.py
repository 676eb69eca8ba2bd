"""The checks of an end-to-end script as they are made: each printed as "ok" or "FAIL" with what
was seen, and kept for the summary. Shared by the whole-system suite and the demo."""

results = []


class Failed(Exception):
    """A check that could not be made at all (its precondition did not hold)."""


def report(name, ok, text):
    results.append((name, ok))
    print(("ok   " if ok else "FAIL ") + name + ": " + text, flush=True)
