#!/usr/bin/env python3
"""Connection benchmarks against an echo server.

  newflows HOST PORT N NAME    N sequential connections, each connect, 1-byte echo, close
  hold HOST PORT N SECONDS NAME  N connections held open, then each echoes 1 byte
Prints "name: value unit" lines."""
import socket
import statistics
import sys
import time


def newflows(host, port, n, name):
    connect, rtt = [], []
    t0 = time.perf_counter()
    for _ in range(n):
        a = time.perf_counter()
        s = socket.create_connection((host, port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        b = time.perf_counter()
        s.sendall(b"x")
        s.recv(1)
        c = time.perf_counter()
        s.close()
        connect.append(b - a)
        rtt.append(c - b)
    total = time.perf_counter() - t0
    q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(p * len(xs)))]
    print("%s_conn_rate: %.0f conn/s" % (name, n / total))
    print("%s_connect_p50: %.0f us" % (name, statistics.median(connect) * 1e6))
    print("%s_connect_p99: %.0f us" % (name, q(connect, 0.99) * 1e6))
    print("%s_rtt_p50: %.0f us" % (name, statistics.median(rtt) * 1e6))
    print("%s_rtt_p99: %.0f us" % (name, q(rtt, 0.99) * 1e6))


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
    if sys.argv[1] == "newflows":
        newflows(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        hold(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
