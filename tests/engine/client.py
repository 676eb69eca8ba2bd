#!/usr/bin/env python3
"""Clients the end-to-end tests run inside the "pc" namespace.

  halfclose HOST PORT BYTES   sends BYTES of request, shuts its sending side, reads the whole
                              reply; prints "ok" when the reply names the request's size and
                              checksum and carries all 4 MiB behind it
  udpecho HOST PORT SIZE      one datagram of SIZE bytes; prints "ok" when it comes back whole
  flows HOST PORT N           N connections one after the other, each to a closed or open port;
                              prints how many connected
"""
import hashlib
import os
import socket
import sys


def halfclose(host, port, nbytes):
    req = os.urandom(nbytes)
    s = socket.create_connection((host, port), timeout=30)
    s.sendall(req)
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        data += b
    head, _, rest = data.partition(b"\n")
    want = ("%d %s" % (len(req), hashlib.sha256(req).hexdigest())).encode()
    pattern = bytes(range(256)) * 4096 * 4
    print("ok" if head == want and rest == pattern else "bad head=%r rest=%d" % (head, len(rest)))


def udpecho(host, port, size):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.settimeout(5)
    msg = os.urandom(size)
    s.sendto(msg, (host, port))
    b, _ = s.recvfrom(65535)
    print("ok" if b == msg else "bad %d" % len(b))


def flows(host, port, n):
    ok = 0
    for _ in range(n):
        try:
            s = socket.create_connection((host, port), timeout=5)
            ok += 1
            s.close()
        except OSError:
            pass
    print(ok)


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "halfclose":
        halfclose(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif kind == "udpecho":
        udpecho(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif kind == "flows":
        flows(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
