#!/usr/bin/python3
"""Nuvani on a real (virtual) desktop: Xvfb, a private session bus with our own notification
server and tray watcher, the real executable with its WebKitGTK window.

Run by scripts/suites/ui/desktop-smoke inside dbus-run-session with DISPLAY set. Checks:
the page calls UIReady through the bridge and the window shows (preview mode has no fallback
timer, so only the page can show it); the window's options; the bridge refuses what it must and
streams "tick" snapshots; the tray's menu and title as a tray host sees them, and its clicks;
a second launch hands over to the first; quitting (tray, page, SIGTERM) ends the process.
Screenshots go to $SHOTS.
"""
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

import gi
gi.require_version("Gdk", "3.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gdk, Gio, GLib

APP = os.environ["NUVANI_BIN"]
SHOTS = os.environ["SHOTS"]
WORK = os.environ["WORK"]
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes.py")
failures = []
# The snapshot's members, as the page reads them from each "tick".
TICK_KEYS = {"state", "message", "device", "phone", "downBps", "upBps", "sessionBytes", "todayBytes",
             "connectedSec", "linkRttMs", "pingMs", "flows", "usingPhone", "hot", "engineError", "quality",
             "capBytes", "cableUnstable"}
KO_MENU = ["Nuvani 열기", "연결", "-", "종료"]


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def wait_for(fn, timeout=30.0, every=0.2):
    end = time.time() + timeout
    while time.time() < end:
        v = fn()
        if v:
            return v
        time.sleep(every)
    return None


def start_fake(*args):
    p = subprocess.Popen(["/usr/bin/python3", FAKES, *args], stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready", "fake %s did not start" % args[0]
    return p


class Bridge:
    def __init__(self, url):
        self.origin, secret = url.split("/?s=")
        self.secret = secret

    def call(self, method, path, body=None, headers=None, secret=True):
        h = {"Content-Type": "application/json"}
        if secret:
            h["X-Nuvani-Secret"] = self.secret
        h.update(headers or {})
        data = body.encode() if isinstance(body, str) else body
        req = urllib.request.Request(self.origin + path, data=data, headers=h, method=method)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def rpc(self, name, args="[]"):
        return self.call("POST", "/rpc/" + name, args)

    def events(self, name, count, timeout=15):
        """The first `count` records of event `name` on the bridge's stream."""
        req = urllib.request.Request(self.origin + "/events", headers={"X-Nuvani-Secret": self.secret})
        got, event = [], None
        end = time.time() + timeout
        with urllib.request.urlopen(req, timeout=timeout) as r:
            while len(got) < count and time.time() < end:
                line = r.readline().decode()
                if not line:
                    break
                if line.startswith("event: "):
                    event = line[7:].strip()
                elif line.startswith("data: ") and event == name:
                    got.append(json.loads(line[6:]))
        return got

    def state(self):
        code, body = self.call("GET", "/window/state")
        return json.loads(body) if code == 200 else {}


def launch(env, extra_args=()):
    return subprocess.Popen([APP, *extra_args], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)


class TrayHost:
    """What our tray watcher saw of the app's indicator, and clicks on its menu."""

    def __init__(self, log):
        self.log = log
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def last(self):
        if not os.path.exists(self.log):
            return None
        recs = [json.loads(l) for l in open(self.log) if l.strip()]
        recs = [r for r in recs if "error" not in r]
        return recs[-1] if recs else None

    @staticmethod
    def labels(rec):
        return [m if m == "-" else m["label"] for m in rec["menu"]]

    def click(self, label):
        rec = self.last()
        item = next(m for m in rec["menu"] if m != "-" and m["label"] == label)
        self.bus.call_sync(rec["service"], rec["menuPath"], "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)),
                           None, Gio.DBusCallFlags.NONE, 5000, None)


def screenshot(name):
    root = Gdk.get_default_root_window()
    w, h = root.get_width(), root.get_height()
    pix = Gdk.pixbuf_get_from_window(root, 0, 0, w, h)
    path = os.path.join(SHOTS, name)
    pix.savev(path, "png", [], [])
    return pix


def distinct_colours(pix, x0, y0, x1, y1, step=8):
    data = pix.get_pixels()
    stride, n = pix.get_rowstride(), pix.get_n_channels()
    seen = set()
    for y in range(y0, y1, step):
        for x in range(x0, x1, step):
            i = y * stride + x * n
            seen.add(bytes(data[i:i + 3]))
    return len(seen)


def main():
    os.makedirs(SHOTS, exist_ok=True)
    notes = os.path.join(WORK, "notifications.jsonl")
    tray_log = os.path.join(WORK, "tray.jsonl")
    fakes = [start_fake("notifications", notes), start_fake("watcher", tray_log)]
    addr = os.path.join(WORK, "ui-address")
    env = dict(os.environ, NUVANI_PREVIEW="1", NUVANI_UI_ADDRESS_FILE=addr)

    app = launch(env)
    try:
        url = wait_for(lambda: os.path.exists(addr) and open(addr).read().strip())
        check(bool(url), "the app tells the test driver its bridge address")
        if not url:
            return
        check(oct(os.stat(addr).st_mode & 0o777) == "0o600", "the address file is readable by its owner only")
        b = Bridge(url)

        # The page loads, calls UIReady through the bridge, and that shows the window.
        st = wait_for(lambda: (lambda s: s if s.get("visible") else None)(b.state()), timeout=45)
        check(bool(st), "the page's UIReady showed the window")
        st = b.state()
        check(st.get("title") == "Nuvani" and st.get("decorated") is False,
              "window titled Nuvani without a system frame: %s" % st)
        check((st.get("width"), st.get("height")) == (1000, 720), "window 1000 x 720: %s" % st)
        time.sleep(1.5)  # let the page finish drawing before the picture
        pix = screenshot("desktop-window.png")
        check(distinct_colours(pix, 10, 10, min(990, pix.get_width() - 1), min(700, pix.get_height() - 1)) > 3,
              "the window shows a drawn page (see desktop-window.png)")

        # The bridge of the running app: refusals and an answer.
        code, _ = b.call("GET", "/", secret=False)
        check(code == 403, "no secret: 403 (%d)" % code)
        code, _ = b.call("POST", "/rpc/Version", "[]", headers={"Origin": "http://evil.example"})
        check(code == 403, "foreign Origin: 403 (%d)" % code)
        code, body = b.rpc("Version")
        check((code, body) == (200, '"0.2.1"'), "Version answers: %d %s" % (code, body))
        code, body = b.rpc("Version", "[1]")
        check(code == 400 and "error" in json.loads(body), "wrong argument count: 400 %s" % body)
        code, body = b.rpc("NoSuchThing")
        check(code == 404, "unknown operation: 404 %s" % body)
        code, _ = b.call("POST", "/window/title", '"Nuvani · test"')
        check(code == 200 and wait_for(lambda: b.state().get("title") == "Nuvani · test", 5), "the page sets the title")
        code, body = b.rpc("HotspotStatus")
        hs = json.loads(body) if code == 200 else {}
        check(code == 200 and hs.get("error") in ("noWifi", "unsupported", "noProfile", "wifiOff", "failed"),
              "HotspotStatus reports in the record on a machine without a hotspot: %s" % body)

        # The status stream through the running app: the preview's snapshots, once a second.
        ticks = b.events("tick", 2)
        check(len(ticks) == 2 and all(set(t) == TICK_KEYS for t in ticks),
              "the event stream carries tick snapshots with their members: %s" % [sorted(t) for t in ticks])
        check(len(ticks) == 2 and ticks[1]["connectedSec"] > ticks[0]["connectedSec"],
              "consecutive ticks move on: %s" % [t.get("connectedSec") for t in ticks])

        # The tray as a tray host sees it: the menu built in the default language, the title the
        # initial state text. A language chosen later changes the built menu's open and quit
        # entries no more.
        tray = TrayHost(tray_log)
        rec = wait_for(lambda: (lambda r: r if r and r["menu"] else None)(tray.last()), 15)
        check(bool(rec) and TrayHost.labels(rec) == KO_MENU, "tray menu %s" % ((rec and TrayHost.labels(rec)),))
        check(bool(rec) and rec["title"] == "Nuvani" and rec["status"] == "Active",
              "tray title and status: %s" % ((rec and (rec["title"], rec["status"])),))
        code, _ = b.rpc("SetUILanguage", '["en"]')
        check(code == 200, "the page sets the UI language")
        time.sleep(1.5)  # a tick or more
        rec = tray.last()
        check(bool(rec) and TrayHost.labels(rec)[0] == "Nuvani 열기" and TrayHost.labels(rec)[3] == "종료",
              "open and quit keep the language the menu was built in: %s" % ((rec and TrayHost.labels(rec)),))

        # The tray's open brings a hidden window back.
        code, _ = b.rpc("HideWindow")
        check(code == 200 and wait_for(lambda: b.state().get("visible") is False, 10), "hidden before the tray's open")
        tray.click("Nuvani 열기")
        check(bool(wait_for(lambda: b.state().get("visible"), 10)), "the tray's open shows the window")

        # A second launch hands over to the first, which shows its window again.
        code, _ = b.rpc("HideWindow")
        check(code == 200 and wait_for(lambda: b.state().get("visible") is False, 10), "HideWindow hides")
        second = launch(dict(env, NUVANI_UI_ADDRESS_FILE=os.path.join(WORK, "second-address")))
        try:
            rc = second.wait(timeout=20)
        except subprocess.TimeoutExpired:
            second.kill()
            rc = None
        check(rc == 0, "the second launch ends by itself (%s)" % rc)
        check(not os.path.exists(os.path.join(WORK, "second-address")), "the second launch never served a page")
        check(bool(wait_for(lambda: b.state().get("visible"), 10)), "the first instance shows its window")
        screenshot("desktop-second-launch.png")

        # The tray's quit ends the process, and the indicator leaves the tray.
        tray.click("종료")
        try:
            rc = app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0, "the tray's quit ends the process (%s)" % rc)

        # Quit from the page does the same.
        addr3 = os.path.join(WORK, "page-quit-address")
        again = launch(dict(env, NUVANI_UI_ADDRESS_FILE=addr3))
        try:
            url3 = wait_for(lambda: os.path.exists(addr3) and open(addr3).read().strip(), 30)
            check(bool(url3), "a new instance starts after the quit")
            code = Bridge(url3).rpc("QuitApp")[0] if url3 else None
            rc = again.wait(timeout=20)
        except subprocess.TimeoutExpired:
            rc = None
        finally:
            if again.poll() is None:
                again.kill()
        check(code == 200 and rc == 0, "QuitApp from the page ends the process (%s, %s)" % (code, rc))
        # A termination request (a service manager's stop, Ctrl-C) takes the orderly way out too,
        # even though WebKit's libraries start threads of their own before main.
        addr2 = os.path.join(WORK, "third-address")
        third = launch(dict(env, NUVANI_UI_ADDRESS_FILE=addr2))
        check(bool(wait_for(lambda: os.path.exists(addr2), 30)), "a new instance starts after the quit")
        third.terminate()
        try:
            rc = third.wait(timeout=20)
        except subprocess.TimeoutExpired:
            third.kill()
            rc = None
        check(rc == 0, "SIGTERM ends the process through its shutdown (%s)" % rc)
    finally:
        if app.poll() is None:
            app.kill()
        err = app.stderr.read() if app.stderr else ""
        if err.strip():
            print("--- nuvani stderr:\n" + err[-4000:])
        for f in fakes:
            f.terminate()
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
