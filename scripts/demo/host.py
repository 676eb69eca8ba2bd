#!/usr/bin/env python3
"""The demo's one program on the host's side: it makes the application's page, which listens on
the loopback of the demo's "pc" network namespace, reachable at the same address on the host's
loopback, so the user's own browser can open it (the bridge accepts only its own 127.0.0.1:PORT
as host and origin, hence the same port). Nothing else of the host's network is touched.

  host.py NETNS URL [--watch-window]

Prints "ready" once it listens. With --watch-window it also asks the application now and then
whether its window is shown, and ends with status 3 once a window that was shown is closed
(closing only hides it; the demo takes that as the user's wish to end).
"""
import ctypes
import http.client
import json
import os
import re
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from bridge_client import NetnsHTTPConnection, connect_in_netns  # noqa: E402

WINDOW_CLOSED = 3


def pump(src, dst):
    try:
        while True:
            b = src.recv(1 << 16)
            if not b:
                break
            dst.sendall(b)
    except OSError:
        pass
    for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass


def relay(client, ns, port):
    try:
        inner = connect_in_netns(ns, ("127.0.0.1", port), timeout=5)
        inner.settimeout(None)
    except OSError:
        client.close()
        return
    t = threading.Thread(target=pump, args=(inner, client), daemon=True)
    t.start()
    pump(client, inner)
    t.join()
    client.close()
    inner.close()


def window_visible(ns, port, secret):
    """True or False as the application says; None when it does not answer."""
    c = NetnsHTTPConnection(ns, "127.0.0.1", port, timeout=5)
    try:
        c.request("GET", "/window/state", headers={"X-Nuvani-Secret": secret})
        r = c.getresponse()
        if r.status != 200:
            return None
        return bool(json.loads(r.read()).get("visible"))
    except (OSError, http.client.HTTPException, ValueError):
        return None
    finally:
        c.close()


def watch_window(ns, port, secret):
    shown = False
    hidden = 0
    while True:
        time.sleep(1)
        v = window_visible(ns, port, secret)
        if v:
            shown, hidden = True, 0
        elif v is False and shown:
            hidden += 1
            if hidden >= 2:
                print("window closed", flush=True)
                os._exit(WINDOW_CLOSED)


def end_with_parent():
    """Ends this process when the demo that started it ends, however it ends."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)
    if os.getppid() == 1:
        sys.exit("host.py: the demo has already ended")


def main():
    end_with_parent()
    if len(sys.argv) < 3:
        sys.exit("usage: host.py NETNS URL [--watch-window]")
    ns, url = sys.argv[1], sys.argv[2]
    m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?s=([0-9A-Za-z_-]+)", url)
    if not m:
        sys.exit("host.py: unexpected address %r" % url)
    port, secret = int(m.group(1)), m.group(2)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past a previous run's closed connections
    try:
        listener.bind(("127.0.0.1", port))
    except OSError as e:
        sys.exit("host.py: cannot listen on the host's 127.0.0.1:%d, where the page must be: %s" % (port, e))
    listener.listen(64)
    if "--watch-window" in sys.argv[3:]:
        threading.Thread(target=watch_window, args=(ns, port, secret), daemon=True).start()
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=relay, args=(client, ns, port), daemon=True).start()


if __name__ == "__main__":
    main()
