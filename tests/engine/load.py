#!/usr/bin/env python3
"""Downloads under load, for the engine's load test; run inside the "pc" namespace.

  get HOST PORT PATH N STALLERS SIZE SHA256
      N downloads of PATH at once over plain HTTP/1.0 sockets; the first STALLERS of them stop
      reading for 0.5 to 2.5 s after every MiB, as a video player or a slow disk does. Each
      body must be SIZE bytes with the given SHA-256.
      Prints "whole=W short=S corrupt=C failed=F received=BYTES", BYTES being everything the
      sockets delivered (headers included), to compare with the engine's counters.
  newconns HOST PORT PATH STOPFILE
      One short download after another until STOPFILE exists.
      Prints "ok=K failed=F received=BYTES".
"""
import hashlib
import os
import random
import socket
import sys
import threading
import time

MIB = 1 << 20


def fetch(host, port, path, stall, seed):
    """Returns (body, bytes received) or raises OSError."""
    rnd = random.Random(seed)
    s = socket.create_connection((host, port), timeout=60)
    with s:
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode())
        data = bytearray()
        next_stall = MIB
        while True:
            b = s.recv(256 * 1024)
            if not b:
                break
            data += b
            if stall and len(data) >= next_stall:
                next_stall += MIB
                time.sleep(rnd.uniform(0.5, 2.5))
    head, sep, body = bytes(data).partition(b"\r\n\r\n")
    if not sep or not head.startswith(b"HTTP/1.") or b" 200 " not in head.split(b"\r\n")[0] + b" ":
        raise OSError("bad response: %r" % head[:80])
    return body, len(data)


def get(host, port, path, n, stallers, size, want):
    lock = threading.Lock()
    tally = {"whole": 0, "short": 0, "corrupt": 0, "failed": 0, "received": 0}

    def one(i):
        try:
            body, got = fetch(host, port, path, i < stallers, i)
        except OSError as e:
            print("flow %d failed: %s" % (i, e), file=sys.stderr)
            with lock:
                tally["failed"] += 1
            return
        if len(body) != size:
            kind = "short"
            print("flow %d: %d of %d bytes" % (i, len(body), size), file=sys.stderr)
        elif hashlib.sha256(body).hexdigest() != want:
            kind = "corrupt"
            print("flow %d: corrupt" % i, file=sys.stderr)
        else:
            kind = "whole"
        with lock:
            tally[kind] += 1
            tally["received"] += got

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("whole=%(whole)d short=%(short)d corrupt=%(corrupt)d failed=%(failed)d received=%(received)d" % tally)


def newconns(host, port, path, stopfile):
    ok = failed = received = 0
    while not os.path.exists(stopfile):
        try:
            _, got = fetch(host, port, path, False, 0)
            ok += 1
            received += got
        except OSError:
            failed += 1
        time.sleep(0.05)
    print("ok=%d failed=%d received=%d" % (ok, failed, received))


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "get":
        get(a[2], int(a[3]), a[4], int(a[5]), int(a[6]), int(a[7]), a[8])
    elif a[1] == "newconns":
        newconns(a[2], int(a[3]), a[4], a[5])
    else:
        sys.exit("unknown command " + a[1])
