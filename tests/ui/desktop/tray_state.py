#!/usr/bin/python3
"""The tray's state text and toggle with the traffic engine running and no phone attached.

Run by scripts/suites/ui/desktop-tray inside a network namespace of its own, under Xvfb on a
private session bus. The tray host here is our own watcher; it records the indicator's title
(the state text) and menu after every change the app announces.
"""
import json
import os
import subprocess
import sys

from smoke import Bridge, TrayHost, check, failures, start_fake, wait_for

WORK = os.environ["WORK"]


def launch(env):
    # The engine's log on standard error goes to a file: a pipe nobody reads would fill up.
    err = open(os.path.join(WORK, "nuvani.stderr"), "w")
    return subprocess.Popen([os.environ["NUVANI_BIN"]], env=env, stderr=err, stdout=subprocess.DEVNULL)


def tray_shows(tray, title, toggle, timeout=30):
    """Waits until the tray host sees this title and toggle title; returns what it saw last."""
    seen = {}

    def now():
        rec = tray.last()
        if rec and rec["menu"]:
            seen["last"] = (rec["title"], TrayHost.labels(rec)[1])
            return seen["last"] == (title, toggle)
        return False

    wait_for(now, timeout)
    return seen.get("last")


def main():
    tray_log = os.path.join(WORK, "tray.jsonl")
    fakes = [start_fake("watcher", tray_log)]
    addr = os.path.join(WORK, "ui-address")
    env = dict(os.environ, NUVANI_UI_ADDRESS_FILE=addr)
    env.pop("NUVANI_PREVIEW", None)
    # The page sets the UI language from the settings (else from the browser's, English here);
    # a saved choice makes its call agree with the default the tray starts in.
    data = os.path.join(os.environ["XDG_CONFIG_HOME"], "Nuvani")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"language": "ko"}, f)

    app = launch(env)
    try:
        url = wait_for(lambda: os.path.exists(addr) and open(addr).read().strip())
        check(bool(url), "the app tells the test driver its bridge address")
        if not url:
            return
        b = Bridge(url)
        tray = TrayHost(tray_log)

        ticks = b.events("tick", 1, timeout=30)
        check(len(ticks) == 1 and ticks[0]["engineError"] == "",
              "the engine runs: %s" % (ticks and ticks[0].get("engineError")))

        # Idle: the state text says off, the toggle offers to connect.
        seen = tray_shows(tray, "Nuvani · 꺼짐", "연결")
        check(seen == ("Nuvani · 꺼짐", "연결"), "idle tray: %s" % (seen,))

        # The toggle starts a session; with no phone it waits for one, and the toggle now ends it.
        tray.click("연결")
        seen = tray_shows(tray, "Nuvani · 폰 대기 중", "연결 끊기")
        check(seen == ("Nuvani · 폰 대기 중", "연결 끊기"), "after the toggle's connect: %s" % (seen,))

        # The toggle again ends the session.
        tray.click("연결 끊기")
        seen = tray_shows(tray, "Nuvani · 꺼짐", "연결")
        check(seen == ("Nuvani · 꺼짐", "연결"), "after the toggle's disconnect: %s" % (seen,))

        # A language the page picks reaches the state text and the toggle with the next ticks;
        # the open and quit entries keep the language the menu was built in. The page tells the
        # language of its settings once it has loaded, which on a loaded machine may come after
        # the window's fallback and after this call: then the tray follows it back to Korean for a
        # moment, and the call is made again.
        wait_for(lambda: b.state().get("visible"), timeout=45)
        code, _ = b.rpc("SetUILanguage", '["en"]')
        seen = tray_shows(tray, "Nuvani · Off", "Connect")
        if tray_shows(tray, "Nuvani · 꺼짐", "연결", timeout=3) == ("Nuvani · 꺼짐", "연결"):
            code, _ = b.rpc("SetUILanguage", '["en"]')
            seen = tray_shows(tray, "Nuvani · Off", "Connect")
        check(code == 200 and seen == ("Nuvani · Off", "Connect"), "in English: %s" % (seen,))
        labels = TrayHost.labels(tray.last())
        check(labels == ["Nuvani 열기", "Connect", "-", "종료"], "menu after the language change: %s" % (labels,))

        tray.click("종료")
        try:
            rc = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            rc = None
        check(rc == 0, "the tray's quit ends the process (%s)" % rc)
    finally:
        if app.poll() is None:
            app.kill()
        err = open(os.path.join(WORK, "nuvani.stderr")).read()
        if failures and err.strip():
            print("--- nuvani stderr:\n" + err[-4000:])
        for f in fakes:
            f.terminate()
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
