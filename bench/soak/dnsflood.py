#!/usr/bin/env python3
"""A DNS flood for the soak: UDP queries at a steady rate to one server for SECONDS, each from a
new socket (so each is a new association through the engine), a share of them for names the data
saver refuses (every EVERY-th; 0 for none). Prints "sent N answered M refused R" at the end.

    dnsflood.py SERVER RATE SECONDS REFUSED_NAME EVERY
"""
import random
import select
import socket
import struct
import sys
import time


def query(name, qid):
    q = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    return struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + q + struct.pack("!HH", 1, 1)


def main():
    server, rate, seconds, refused_name = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    every = int(sys.argv[5])
    sent = answered = refused = 0
    pending = {}
    end = time.monotonic() + seconds
    next_at = time.monotonic()
    while time.monotonic() < end or pending:
        now = time.monotonic()
        if now < end and now >= next_at:
            next_at += 1.0 / rate
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setblocking(False)
            qid = random.randrange(65536)
            name = refused_name if every and sent % every == 0 else "n%d.example.test" % random.randrange(10**9)
            try:
                s.sendto(query(name, qid), (server, 53))
                pending[s] = now
                sent += 1
            except OSError:
                s.close()
        ready, _, _ = select.select(list(pending), [], [], 0.005)
        for s in ready:
            try:
                data = s.recv(4096)
                if len(data) >= 4:
                    answered += 1
                    if data[3] & 0x0F in (3, 5):
                        refused += 1
            except OSError:
                pass
            s.close()
            pending.pop(s, None)
        # An unanswered query is given 3 s, as a resolver would, then forgotten.
        for s, t in list(pending.items()):
            if time.monotonic() - t > 3:
                s.close()
                pending.pop(s)
        if now >= end and not pending:
            break
    print("sent %d answered %d refused %d" % (sent, answered, refused))


if __name__ == "__main__":
    main()
