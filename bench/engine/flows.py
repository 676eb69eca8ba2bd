#!/usr/bin/env python3
"""Many connections held against an echo server (the new-flow cost is nuvani-newflows').

  hold HOST PORT N SECONDS NAME   N connections held open, then each echoes 1 byte
  stall HOST PORT N SECONDS NAME  N connections that send as much as the way takes and never
                                  read: every buffer on the way, both ways, fills up
Prints "name: value unit" lines."""
import selectors
import socket
import sys
import time


def hold(host, port, n, seconds, name):
    socks = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=10)
        socks.append(s)
    time.sleep(seconds)
    alive = 0
    for s in socks:
        try:
            s.settimeout(10)
            s.sendall(b"y")
            if s.recv(1) == b"y":
                alive += 1
        except OSError:
            pass
    for s in socks:
        s.close()
    print("%s_alive: %d of %d" % (name, alive, n))


def stall(host, port, n, seconds, name):
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=10)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_WRITE)
        socks.append(s)
    chunk = b"s" * 65536
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.2):
            try:
                sent += key.fileobj.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(key.fileobj)
    open_now = len(sel.get_map())
    for s in socks:
        s.close()
    print("%s_sent: %.1f MiB" % (name, sent / 1048576))
    print("%s_still_open: %d of %d" % (name, open_now, n))


if __name__ == "__main__":
    modes = {"hold": hold, "stall": stall}
    if len(sys.argv) != 7 or sys.argv[1] not in modes:
        sys.exit(__doc__)
    modes[sys.argv[1]](sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
