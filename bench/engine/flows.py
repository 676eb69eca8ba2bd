#!/usr/bin/env python3
"""Many connections held against an echo server (the new-flow cost is nuvani-newflows').

  hold HOST PORT N SECONDS NAME  N connections held open, then each echoes 1 byte
Prints "name: value unit" lines."""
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


if __name__ == "__main__":
    if sys.argv[1] != "hold":
        sys.exit(__doc__)
    hold(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
