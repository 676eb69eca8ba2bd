#!/usr/bin/env python3
"""The link check against small trees: each case a tree and the complaints it must give."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check_links.py")

GUIDE = """# Guide

## The whole system (`e2e`)

## Fuzzing, sanitizers, soak

## Setup

## Setup

```
[not a link](nowhere.md)
## Not a heading
```
"""

CASES = [
    # (name, README text, extra files {path: text}, expected substrings of the complaints)
    ("good links of every form",
     "[g](docs/guide.md) [a](docs/guide.md#the-whole-system-e2e) [b](docs/guide.md#fuzzing-sanitizers-soak)\n"
     "[dup](docs/guide.md#setup-1) [self](#readme) ![pic](docs/pic.png) [ext](https://example.com/x.md)\n"
     "[angle](<docs/guide.md>) [lic](LICENSE)\n\n# Readme\n",
     {"docs/guide.md": GUIDE, "docs/pic.png": "x", "LICENSE": "x"}, []),
    ("missing file", "[x](docs/gone.md)\n", {}, ["README.md:1: docs/gone.md: no such file"]),
    ("missing picture", "![x](docs/gone.png)\n", {}, ["docs/gone.png: no such file"]),
    ("missing heading", "[x](docs/guide.md#nothing)\n", {"docs/guide.md": GUIDE},
     ["no heading #nothing in docs/guide.md"]),
    ("a heading only inside a code block", "[x](docs/guide.md#not-a-heading)\n", {"docs/guide.md": GUIDE},
     ["no heading #not-a-heading"]),
    ("a repeat past the last", "[x](docs/guide.md#setup-2)\n", {"docs/guide.md": GUIDE}, ["#setup-2"]),
    ("missing anchor in the same file", "# Title\n[x](#other)\n", {}, ["README.md:2: #other"]),
    ("links in code are not links", "`[x](gone.md)`\n\n```\n[y](gone.md)\n```\n", {}, []),
    ("outside the tree", "[x](../../etc/passwd)\n", {}, ["leaves the source tree"]),
    ("a broken link in a docs page, relative to it", "[g](docs/a.md)\n",
     {"docs/a.md": "[b](b.md) [c](../README.md) [d](missing.md)\n", "docs/b.md": "# B\n"},
     ["docs/a.md:1: missing.md: no such file"]),
]


def run(readme, files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "src"
        (root / "docs").mkdir(parents=True)
        (root / "README.md").write_text(readme)
        for path, text in files.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(text)
        p = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
        return p.returncode, [l for l in p.stderr.splitlines() if not l.endswith("docs/")]


def main():
    failures = []
    for name, readme, files, expected in CASES:
        rc, lines = run(readme, files)
        if (rc != 0) != bool(expected):
            failures.append(f"{name}: exit {rc}, output {lines}")
            continue
        for want in expected:
            if not any(want in l for l in lines):
                failures.append(f"{name}: no complaint with '{want}' in {lines}")
        if len(lines) != len(expected):
            failures.append(f"{name}: expected {len(expected)} complaint(s), got {lines}")
    for f in failures:
        print(f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
