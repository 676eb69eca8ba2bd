#!/usr/bin/python3
"""`scripts/run --demo` as a newcomer meets it, without a display: it prints the page's address,
which works from the host (through the demo's host side) and shows the real system at work;
its commands pull the cable; a second start is refused; Ctrl-C ends it; a demo killed with
SIGKILL is cleaned up by the next start; and nothing of any of them is left behind.

Run by scripts/suites/e2e/demo (root) once the build is done. One line per check, with what it
measured; the exit status is 1 when any check failed.
"""
import glob
import http.client
import os
import re
import signal
import subprocess
import sys
import threading
import time

import bridge_client
from bridge_client import BridgeError, Ticks
from checklist import Failed, report, results

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN = os.path.join(ROOT, "scripts", "run")
STATE = "/run/nuvani-demo.state"
ADDRESS = re.compile(r"^\s+(http://127\.0\.0\.1:\d+/\?s=[0-9A-Za-z_-]+)\s*$")
PROGRAMS = ("browser", "cloud-sync")

def wait_until(fn, timeout, every=0.2):
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v or time.monotonic() >= end:
            return v
        time.sleep(every)


def env(display=False):
    e = dict(os.environ, NUVANI_DEMO_BUILT="1")
    if not display:
        e.pop("DISPLAY", None)
        e.pop("WAYLAND_DISPLAY", None)
    return e


def command(*args, timeout=60):
    return subprocess.run([RUN, "--demo", *args], capture_output=True, text=True, timeout=timeout, env=env())


class Demo:
    """One `scripts/run --demo` in the background, its output collected line by line."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([RUN, "--demo", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env(), start_new_session=True)
        self.lines = []
        self.url = None
        self.seen = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.seen.wait(120) or not self.url:
            self.kill()
            raise Failed("no address printed within 120 s; output: %s" % " | ".join(self.lines[-8:]))
        self.made = made_by_demo()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip())
            m = ADDRESS.match(line)
            if m and not self.url:
                self.url = m.group(1)
                self.printed_at = time.monotonic()
                self.seen.set()
        self.seen.set()

    def output(self):
        return "\n".join(self.lines)

    def end(self, sig=signal.SIGINT, timeout=60):
        """Signals the demo (Ctrl-C by default); seconds until it ended, or None."""
        t0 = time.monotonic()
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        return time.monotonic() - t0

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def netns_inode(name):
    return os.stat("/run/netns/" + name).st_ino


def made_by_demo():
    """What a running demo has made, read from its state file and /run/netns."""
    state = {}
    if os.path.exists(STATE):
        for line in open(STATE):
            k, _, v = line.strip().partition("=")
            state[k] = v
    spaces = sorted(os.path.basename(p) for p in glob.glob("/run/netns/nvdemo*"))
    return {
        "dirs": [d for d in (state.get("E2E_DIR"), state.get("PHONE_SIM_DIR")) if d],
        "netns": spaces,
        "inodes": {netns_inode(n) for n in spaces},
        "host": state.get("HOST_PID", ""),
    }


def processes():
    """(process group, network namespace inode, command line, pid) of every process that can be read."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            ino = os.stat("/proc/%s/ns/net" % pid).st_ino
            cmd = open("/proc/%s/cmdline" % pid, "rb").read().replace(b"\0", b" ").decode(errors="replace")
            stat = open("/proc/%s/stat" % pid).read()
        except OSError:
            continue
        # The process group follows the command name, which may hold spaces and brackets.
        pgid = stat[stat.rindex(")") + 2:].split()[2]
        yield pgid, ino, cmd, pid


# Demo scripts that were running before this test began belong to another run on the machine
# (a benchmark drives its traffic with them), and so do the subshells they start later, which
# share their process groups: not ours to find left behind.
FOREIGN = set()


def left_behind(made):
    """Whatever of `made` still exists, and any demo file or namespace at all."""
    left = []
    left += ["namespace " + os.path.basename(p) for p in glob.glob("/run/netns/nvdemo*")]
    left += [f for f in (STATE, "/run/nuvani-demo.lock") if os.path.exists(f)]
    left += ["directory " + d for d in made["dirs"] if os.path.exists(d)]
    for pgid, ino, cmd, pid in processes():
        ours = ino in made["inodes"] or any(d in cmd for d in made["dirs"])
        if ours or ("scripts/demo/" in cmd and pgid not in FOREIGN):
            left.append("process %s (%s)" % (pid, cmd.strip()[:80]))
    return left


def connect(url):
    b = bridge_client.Bridge(url)  # the host's own loopback, as the user's browser
    t = Ticks(b)
    t.start()
    return b, t


def check_connected(demo, bridge, ticks):
    got = ticks.wait(lambda r: r["state"] == "connected", 90, since=0)
    if not got:
        last = ticks.last()
        raise Failed("not connected within 90 s (last state %s)" % (last and last["state"]))
    rec = got[1]
    return True, "the printed address works from the host; connected %.1f s after it was printed, phone %s, %s" % (
        got[0] - demo.printed_at, rec["device"], rec["phone"]["carrier"])


def check_usage(bridge):
    def rows():
        apps = bridge.rpc("GetUsage").get("apps") or []
        by = {a["name"]: a for a in apps}
        if all(n in by and by[n]["up"] + by[n]["down"] > 0 for n in PROGRAMS):
            return by
        return None

    by = wait_until(rows, 60, 1)
    if not by:
        apps = bridge.rpc("GetUsage").get("apps")
        return False, "no traffic counted for %s within 60 s: %s" % (", ".join(PROGRAMS), apps)
    text = ", ".join("%s %d B down %d B up" % (n, by[n]["down"], by[n]["up"]) for n in PROGRAMS)
    ok = by["browser"]["down"] > 0 and by["cloud-sync"]["up"] > 0
    game = by.get("game-updater")
    if game:
        # The data saver refuses the update's name, so nothing of it reaches the phone.
        ok &= game["down"] == 0
        text += "; game-updater %d B down (the data saver refuses its server)" % game["down"]
    return ok, text


def check_speed(bridge, ticks):
    t0 = time.monotonic()
    bridge.rpc("RunSpeedTest")
    rec = ticks.wait_event("speedtest", lambda r: r["phase"] in ("done", "error"), 90)
    if not rec:
        return False, "no end of the speed test within 90 s"
    ok = rec["phase"] == "done" and rec["down"] > 0 and rec["up"] > 0 and rec["pingMs"] > 0
    return ok, "%s after %.1f s: ping %.1f ms, down %.0f Mbit/s, up %.0f Mbit/s%s" % (
        rec["phase"], time.monotonic() - t0, rec["pingMs"], rec["down"], rec["up"],
        " (%s)" % rec.get("error") if rec.get("error") else "")


def check_status_moves(ticks):
    # Readings the phone reported (a battery of 0 is none yet). The phone agent reads them every
    # 15 s, so a second one may still be coming when the checks before this one were quick: wait
    # for it, up to two of the agent's periods and a margin.
    def readings():
        return {(r["phone"]["battery"], r["phone"]["tempC"], r["phone"]["signalDbm"]) for _, r in
                ticks.stream(0, 0) if r["state"] == "connected" and r["phone"]["battery"] > 0}
    t0 = time.monotonic()
    seen = readings()
    while len(seen) < 2 and time.monotonic() - t0 < 40:
        time.sleep(1)
        seen = readings()
    return len(seen) >= 2, "%d different phone readings (battery, temperature, signal) while connected, after %.0f s more" % (
        len(seen), time.monotonic() - t0)


def check_pull(ticks):
    t0 = time.monotonic()
    r = command("pull")
    if r.returncode != 0:
        return False, "scripts/run --demo pull failed: %s" % (r.stdout + r.stderr).strip()[-200:]
    got = ticks.wait(lambda rec: rec["state"] == "waiting", 15, since=t0)
    return bool(got), ("waiting %.1f s after the pull" % (got[0] - t0) if got else
                       "still %s 15 s after the pull" % ticks.last()["state"])


def check_second_start():
    t0 = time.monotonic()
    r = command("--headless", timeout=60)
    out = (r.stdout + r.stderr).strip()
    ok = r.returncode != 0 and "already running" in out
    return ok, "refused in %.1f s with: %s" % (time.monotonic() - t0, out.splitlines()[-1] if out else "nothing")


def check_ctrl_c(demo):
    took = demo.end(signal.SIGINT)
    if took is None:
        demo.kill()
        return False, "still running 60 s after Ctrl-C"
    left = left_behind(demo.made)
    return not left, "ended %.1f s after Ctrl-C; %s" % (took, "left: " + "; ".join(left) if left else
                                                         "no namespace, process or file left")


def check_after_sigkill():
    first = Demo()  # without a display and without --headless: it says so and goes on
    no_display = "no display" in first.output()
    killed = first.made
    first.end(signal.SIGKILL)
    lingering = [x for x in left_behind(killed) if x.startswith("namespace")]
    second = Demo("--headless")
    try:
        cleaned = "removing what it left" in second.output()
        old = [d for d in killed["dirs"] if os.path.exists(d)]
        b, ticks = connect(second.url)
        got = ticks.wait(lambda r: r["state"] == "connected", 90, since=0)
    finally:
        r = command("stop")
        second.proc.wait(30)
    left = left_behind(second.made) + left_behind(killed)
    ok = no_display and bool(lingering) and cleaned and not old and bool(got) and r.returncode == 0 and not left
    return ok, "; ".join([
        "a start without a display said so" if no_display else "NO message about the missing display",
        "the killed demo left %d namespaces" % len(lingering),
        "the next start removed them" if cleaned and not old else "the next start did NOT clean up (%s)" % old,
        "connected" if got else "NOT connected",
        "scripts/run --demo stop ended it" if r.returncode == 0 else "stop failed: %s" % r.stderr.strip(),
        "nothing left" if not left else "left: " + "; ".join(left),
    ])


def main():
    # Ctrl-C must reach the demo as it does from a terminal. A run started in the background of a
    # non-interactive shell ignores SIGINT, every child inherits that, and a shell that starts
    # with SIGINT ignored cannot trap it: the demo would never hear the Ctrl-C.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    if os.path.exists(STATE) or glob.glob("/run/netns/nvdemo*"):
        sys.exit("FAIL a demo is running or left over from before; end it first (scripts/run --demo stop)")
    FOREIGN.update(pgid for pgid, _, cmd, _ in processes() if "scripts/demo/" in cmd)
    t_all = time.monotonic()
    demo = None
    try:
        demo = Demo("--headless")
        bridge, ticks = connect(demo.url)
        for name, fn in [
            ("connected through the bridge", lambda: check_connected(demo, bridge, ticks)),
            ("a second start is refused", check_second_start),
            ("usage of the demo's programs", lambda: check_usage(bridge)),
            ("speed test against the demo's server", lambda: check_speed(bridge, ticks)),
            ("the phone's status moves", lambda: check_status_moves(ticks)),
            ("cable pull", lambda: check_pull(ticks)),
            ("Ctrl-C removes everything", lambda: check_ctrl_c(demo)),
            ("after a SIGKILL the next start cleans up", check_after_sigkill),
        ]:
            try:
                ok, text = fn()
            except (Failed, BridgeError) as e:
                ok, text = False, str(e)
            except (OSError, http.client.HTTPException, subprocess.TimeoutExpired) as e:
                ok, text = False, "%s: %s" % (type(e).__name__, e)
            report(name, ok, text)
    except (Failed, BridgeError, OSError) as e:
        report("start", False, str(e))
    finally:
        if demo and demo.proc.poll() is None:
            demo.end(signal.SIGINT)
            demo.kill()
        if os.path.exists(STATE):
            command("stop")
    failed = [n for n, ok in results if not ok]
    print("demo: %d checks, %d failed, %.1f s" % (len(results), len(failed), time.monotonic() - t_all))
    if failed and demo:
        print("--- the demo's output\n" + demo.output())
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
