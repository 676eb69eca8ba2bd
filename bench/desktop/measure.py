#!/usr/bin/python3
"""Measures a running Nuvani desktop application, started by bench/desktop/run: memory (PSS) and
CPU of the application and of each WebKit process with the window shown on Home and while it is
hidden in the tray, how long the page takes to come back when the window is shown again, the
same after a hundred hides and shows in a row, a second launch while hidden, a quit while
hidden, and in long mode the memory growth over an hour (BENCH_LONG_MINUTES) with the window
shown.

  measure.py LAUNCH...    LAUNCH is the command that started the application (for the second
                          launch); the rest comes from BENCH_* variables.

Prints one figure per line as "name: value unit"; never fails on a figure, only when the
application could not be measured at all. "The page is back" means the window on the X display
shows the green face of the connect control again, as it does while connected: the state of the
link, drawn by the page.
"""
import os
import subprocess
import sys
import time

import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from bridge_client import Bridge, NetnsHTTPConnection, Ticks  # noqa: E402

NS = os.environ["BENCH_NETNS"]
APP = int(os.environ["BENCH_APP_PID"])
LONG = os.environ.get("BENCH_MODE") == "long"
PHASE = float(os.environ.get("BENCH_SECONDS", "60"))
SETTLE = float(os.environ.get("BENCH_SETTLE", "30"))
LONG_MINUTES = float(os.environ.get("BENCH_LONG_MINUTES", "60"))
HZ = os.sysconf("SC_CLK_TCK")
ROLES = {"nuvani": "app", "WebKitNetworkPr": "network", "WebKitWebProces": "web"}


def figure(name, value, unit):
    print("%s: %s %s" % (name, value, unit), flush=True)


def note(text):
    print("# " + text, file=sys.stderr, flush=True)


# --- processes -------------------------------------------------------------------------------

def stat(pid):
    """(command name, parent, state, CPU ticks) of a process, or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            s = f.read()
    except OSError:
        return None
    comm = s[s.index("(") + 1:s.rindex(")")]
    rest = s[s.rindex(")") + 2:].split()
    return comm, int(rest[1]), rest[0], int(rest[11]) + int(rest[12])


def alive(pid):
    st = stat(pid)
    return st is not None and st[2] != "Z"


def family():
    """The application and every process below it: pid -> (role, CPU ticks)."""
    parents, info = {}, {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            st = stat(int(d))
            if st and st[2] != "Z":
                parents[int(d)] = st[1]
                info[int(d)] = st
    out = {}
    for pid in info:
        p = pid
        while p > 1 and p != APP:
            p = parents.get(p, 0)
        if p == APP:
            comm = info[pid][0]
            out[pid] = (ROLES.get(comm, "other"), info[pid][3])
    return out


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def detail(title):
    """With BENCH_DETAIL=1: where each process's PSS lies, by mapping, largest first. With
    BENCH_DETAIL naming a folder, also a copy of each process's smaps there, as
    TITLE-ROLE-PID.smaps, for a closer look at its anonymous regions afterwards."""
    want = os.environ.get("BENCH_DETAIL", "")
    if not want or want == "0":
        return
    for pid, (role, _) in sorted(family().items()):
        if want != "1":
            try:
                os.makedirs(want, exist_ok=True)
                with open("/proc/%d/smaps" % pid) as src, \
                        open(os.path.join(want, "%s-%s-%d.smaps" % (title, role, pid)), "w") as dst:
                    dst.write(src.read())
            except OSError as e:
                note("no copy of %d's smaps: %s" % (pid, e))
        sums = {}
        name = None
        try:
            with open("/proc/%d/smaps" % pid) as f:
                for line in f:
                    head = line.split()
                    if head and "-" in head[0] and len(head) >= 5:
                        name = head[5] if len(head) > 5 else "[anon]"
                    elif head and head[0] == "Pss:":
                        sums[name] = sums.get(name, 0) + int(head[1])
        except OSError:
            continue
        top = sorted(sums.items(), key=lambda kv: -kv[1])[:10]
        note("%s %s %d: %s" % (title, role, pid, ", ".join("%s %.1f" % (os.path.basename(k), v / 1024) for k, v in top)))


def web_anon():
    """Anonymous memory (PSS) of the page's processes in MiB: what the page and its engine
    allocate, apart from the libraries they map."""
    total = 0
    for pid, (role, _) in family().items():
        if role != "web":
            continue
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss_Anon:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def memory():
    """PSS in MiB by role and in total."""
    by = {"app": 0.0, "network": 0.0, "web": 0.0, "other": 0.0}
    for pid, (role, _) in family().items():
        by[role] += pss_kib(pid) / 1024
    by["total"] = sum(by.values())
    return by


def cpu_over(seconds):
    """Per cent of one core by role over the next `seconds`."""
    a = family()
    t0 = time.monotonic()
    time.sleep(seconds)
    b = family()
    dt = time.monotonic() - t0
    by = {"app": 0.0, "network": 0.0, "web": 0.0, "other": 0.0}
    for pid, (role, ticks) in b.items():
        by[role] += (ticks - a.get(pid, (role, 0))[1]) / HZ / dt * 100
    by["total"] = sum(by.values())
    return by


def foreign_webkit():
    """Processes on this machine that map WebKit and are not this application's: WebKit's own and
    other Nuvani applications. PSS divides each page of a library among the processes that map it,
    so each of them lowers the figures here: compare runs only with the same number beside them."""
    mine = set(family())
    n = 0
    for d in os.listdir("/proc"):
        if d.isdigit() and int(d) not in mine:
            st = stat(int(d))
            if st and st[2] != "Z" and (st[0].startswith("WebKit") or st[0] == "nuvani"):
                n += 1
    return n


def report(prefix, mem, cpu):
    figure("%s_foreign_webkit_processes" % prefix, foreign_webkit(), "processes")
    for role in ("app", "network", "web", "other", "total"):
        if role == "other" and mem[role] == 0 and cpu[role] == 0:
            continue
        figure("%s_pss_%s" % (prefix, role), "%.1f" % mem[role], "MiB")
    for role in ("app", "network", "web", "other", "total"):
        if role == "other" and mem[role] == 0 and cpu[role] == 0:
            continue
        figure("%s_cpu_%s" % (prefix, role), "%.2f" % cpu[role], "%")


# --- the screen ------------------------------------------------------------------------------

def connect_face_pixels():
    """Samples of the display (every other pixel both ways) in the connected control's green."""
    root = Gdk.get_default_root_window()
    w, h = root.get_width(), root.get_height()
    pix = Gdk.pixbuf_get_from_window(root, 0, 0, w, h)
    if pix is None:
        return 0
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    count = 0
    for y in range(0, h, 2):
        row = y * stride
        for i in range(row, row + w * n, 2 * n):
            g = data[i + 1]
            if g >= 150 and g - data[i] >= 60 and g - data[i + 2] >= 25:
                count += 1
    return count


def wait_page(reference, timeout=15.0):
    """Milliseconds until the display shows the connected page again; None after timeout."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        if connect_face_pixels() >= reference / 2:
            return (time.monotonic() - t0) * 1000
        time.sleep(0.005)
    return None


# --- the application -------------------------------------------------------------------------

def wait_until(fn, timeout, every=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(every)
    return None


def window_visible(bridge):
    try:
        status, _, body = bridge.request("GET", "/window/state", timeout=5)
    except OSError:
        return None
    return status == 200 and '"visible":true' in body.replace(" ", "")


def main():
    launch = sys.argv[1:]
    with open(os.environ["BENCH_UI_ADDRESS"]) as f:
        url = f.readline().strip()
    bridge = Bridge(url, connection=lambda h, p, timeout=10: NetnsHTTPConnection(NS, h, p, timeout=timeout))
    ticks = Ticks(bridge)
    ticks.start()
    if not ticks.wait(lambda r: r.get("state") == "connected", 120, since=0):
        note("the application did not connect to the simulated phone within 120 s")
        return 1
    if not wait_until(lambda: window_visible(bridge), 30):
        note("the window did not show")
        return 1
    note("connected and shown; settling for %.0f s" % SETTLE)
    time.sleep(SETTLE)

    note("shown on Home for %.0f s" % PHASE)
    cpu = cpu_over(PHASE)
    report("desktop_shown", memory(), cpu)
    detail("shown")
    reference = connect_face_pixels()
    figure("desktop_shown_connect_face_samples", reference, "px")

    note("hidden for %.0f s" % PHASE)
    bridge.rpc("HideWindow")
    time.sleep(min(5, PHASE / 4))
    cpu = cpu_over(PHASE - min(5, PHASE / 4))
    report("desktop_hidden", memory(), cpu)
    detail("hidden")

    t = time.monotonic()
    bridge.rpc("ShowWindow")
    back = wait_page(reference) if reference > 500 else None
    figure("desktop_show_from_hidden_ms", "%.0f" % back if back is not None else "none", "ms")
    if back is None:
        shot = "/tmp/nuvani-bench-desktop-show.png"
        root = Gdk.get_default_root_window()
        Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(shot, "png", [], [])
        note("the page did not come back within 15 s of ShowWindow (the screen: %s)" % shot)

    if os.environ.get("BENCH_QUICK") == "1":
        return 0

    if LONG:
        note("shown for %.0f minutes" % LONG_MINUTES)
        # Growth counts from the fifth minute, once the allocators have grown to the load.
        warm = min(5.0, LONG_MINUTES / 4)
        time.sleep(warm * 60)
        start = memory()
        start_anon = web_anon()
        start_foreign = foreign_webkit()
        minutes = int(round(LONG_MINUTES - warm))
        for minute in range(minutes):
            time.sleep(60)
            if minute % 5 == 4 or minute == minutes - 1:
                m = memory()
                note("%d min: %.1f MiB (web %.1f, its anonymous %.1f)" % (minute + 1 + warm, m["total"], m["web"], web_anon()))
        end = memory()
        end_anon = web_anon()
        figure("desktop_hour_minutes", "%.0f" % LONG_MINUTES, "min")
        figure("desktop_hour_foreign_webkit_processes_start", start_foreign, "processes")
        figure("desktop_hour_foreign_webkit_processes_end", foreign_webkit(), "processes")
        for role in ("app", "network", "web"):
            figure("desktop_hour_pss_%s_start" % role, "%.1f" % start[role], "MiB")
            figure("desktop_hour_pss_%s_end" % role, "%.1f" % end[role], "MiB")
        figure("desktop_hour_web_anonymous_start", "%.1f" % start_anon, "MiB")
        figure("desktop_hour_web_anonymous_end", "%.1f" % end_anon, "MiB")
        figure("desktop_hour_pss_start", "%.1f" % start["total"], "MiB")
        figure("desktop_hour_pss_end", "%.1f" % end["total"], "MiB")
        figure("desktop_hour_pss_growth", "%.1f" % ((end["total"] - start["total"]) / start["total"] * 100), "%")

    note("a hundred hides and shows in a row")
    time.sleep(5)
    before = memory()["total"]
    for _ in range(100):
        bridge.rpc("HideWindow")
        bridge.rpc("ShowWindow")
    back = wait_page(reference) if reference > 500 else None
    figure("desktop_cycles_back_ms", "%.0f" % back if back is not None else "none", "ms")
    time.sleep(10)
    after = memory()["total"]
    figure("desktop_cycles_pss_before", "%.1f" % before, "MiB")
    figure("desktop_cycles_pss_after", "%.1f" % after, "MiB")

    note("a second launch while hidden")
    bridge.rpc("HideWindow")
    wait_until(lambda: window_visible(bridge) is False, 10)
    time.sleep(2)
    t = time.monotonic()
    second = subprocess.run(launch, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    back = wait_page(reference) if reference > 500 else None
    figure("desktop_second_launch_exit", second.returncode, "status")
    figure("desktop_second_launch_back_ms", "%.0f" % ((time.monotonic() - t) * 1000) if back is not None else "none", "ms")

    note("quit while hidden")
    bridge.rpc("HideWindow")
    wait_until(lambda: window_visible(bridge) is False, 10)
    time.sleep(2)
    kids = [p for p in family() if p != APP]
    t = time.monotonic()
    try:
        bridge.rpc("QuitApp", timeout=5)
    except OSError:
        pass  # the application may end before it answers
    gone = wait_until(lambda: not alive(APP) and not any(alive(p) for p in kids), 30, every=0.05)
    figure("desktop_quit_hidden_ms", "%.0f" % ((time.monotonic() - t) * 1000) if gone else "none", "ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
