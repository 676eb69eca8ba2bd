#!/usr/bin/env python3
"""Clients the end-to-end tests run inside the "pc" namespace.

  halfclose HOST PORT BYTES   sends BYTES of request, shuts its sending side, reads the whole
                              reply; prints "ok" when the reply names the request's size and
                              checksum and carries all 4 MiB behind it
  udpecho HOST PORT SIZE      one datagram of SIZE bytes; prints "ok" when it comes back whole
  flows HOST PORT N           N connections one after the other, each to a closed or open port;
                              prints how many connected
  again HOST PORT N           N connections one after the other from the same port of ours, each
                              to a server that closes first (so the far side of ours waits in
                              TIME-WAIT); prints how many connected
  largest6 IFACE HOST PORT [SIZE]
                              runs "halfclose HOST PORT 1" over IPv6 (with SIZE: "udpecho HOST
                              PORT SIZE") while watching IFACE; prints the client's verdict and
                              the largest IPv6 packet the stack wrote into IFACE
"""
import errno
import hashlib
import os
import socket
import sys
import threading
import time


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
    return "ok" if head == want and rest == pattern else "bad head=%r rest=%d" % (head, len(rest))


def udpecho(host, port, size):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_DGRAM)
    s.settimeout(5)
    msg = os.urandom(size)
    s.sendto(msg, (host, port))
    try:
        b, _ = s.recvfrom(65535)
    except socket.timeout:
        return "no answer"
    return "ok" if b == msg else "bad %d" % len(b)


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


def again(host, port, n):
    ok = 0
    mine = 0
    for _ in range(n):
        # Our closed socket holds the port until the stack acknowledges its FIN; the kernel refuses
        # the port meanwhile (EADDRNOTAVAIL), so try again for up to a second.
        for _ in range(100):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.settimeout(3)
            try:
                s.bind(("", mine))
                mine = s.getsockname()[1]
                s.connect((host, port))
                # Wait for the server's close, so that ours is the second: nothing waits on this side.
                while s.recv(4096):
                    pass
                ok += 1
                break
            except OSError as e:
                if e.errno != errno.EADDRNOTAVAIL:
                    print(repr(e), file=sys.stderr)
                    break
                time.sleep(0.01)
            finally:
                s.close()
    print(ok)


def largest6(iface, host, port, size=0):
    # Packets the stack writes into the TUN device arrive at the kernel as received ones.
    cap = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x86DD))
    cap.bind((iface, 0))
    cap.settimeout(0.2)
    largest = 0
    done = threading.Event()

    def watch():
        nonlocal largest
        while not done.is_set():
            try:
                data, addr = cap.recvfrom(1 << 17)
            except socket.timeout:
                continue
            if addr[2] != socket.PACKET_OUTGOING:
                largest = max(largest, len(data))

    t = threading.Thread(target=watch)
    t.start()
    try:
        got = udpecho(host, port, size) if size else halfclose(host, port, 1)
    finally:
        done.set()
        t.join()
    print("%s %d" % (got, largest))


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "halfclose":
        print(halfclose(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    elif kind == "udpecho":
        print(udpecho(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    elif kind == "largest6":
        largest6(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 0)
    elif kind == "flows":
        flows(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif kind == "again":
        again(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
