#!/usr/bin/env python3
"""Hostile input for the engine, run in the pc namespace: hostile.py TUN

Writes packets straight into the adapter with a packet socket (they reach the engine as if the
system had routed them): random bytes, truncated and inconsistent IPv4/IPv6/TCP/UDP headers,
stray fragments; then a flood of SYNs from random ports and a flood of DNS queries to
198.18.0.53 from many sockets."""
import os
import random
import socket
import struct
import sys


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip4(proto, payload, src="198.18.0.1", dst="203.0.113.2", tot=None, ihl=5, frag=0):
    h = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, tot if tot is not None else 20 + len(payload),
                    random.randrange(65536), frag, 64, proto, 0, socket.inet_aton(src), socket.inet_aton(dst))
    h = h[:10] + struct.pack("!H", csum(h)) + h[12:]
    return h + payload


def tcp_syn(sport, dport, src="198.18.0.1", dst="203.0.113.2"):
    t = struct.pack("!HHIIBBHHH", sport, dport, random.randrange(1 << 32), 0, 5 << 4, 0x02, 65535, 0, 0)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(t))
    t = t[:16] + struct.pack("!H", csum(pseudo + t)) + t[18:]
    return ip4(6, t, src, dst)


def main():
    tun = sys.argv[1]
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((tun, 0))
    rnd = random.Random(7)

    def send(b):
        try:
            s.send(b)
        except OSError:
            pass

    for _ in range(3000):
        send(os.urandom(rnd.randrange(1, 200)))
    for n in range(1, 60):
        send(ip4(6, os.urandom(40))[:n])  # truncated
    for _ in range(500):
        send(ip4(6, os.urandom(rnd.randrange(0, 60)), tot=rnd.randrange(0, 65536)))  # lying length
        send(ip4(17, os.urandom(rnd.randrange(0, 30))))  # short UDP
        send(ip4(6, os.urandom(rnd.randrange(0, 30))))  # short TCP
        send(ip4(rnd.randrange(256), os.urandom(64)))  # any protocol
        send(ip4(17, os.urandom(64), frag=rnd.randrange(1 << 16)))  # stray fragments
        send(ip4(6, os.urandom(64), ihl=rnd.randrange(16)))  # header length nonsense
        send(bytes([0x60]) + os.urandom(rnd.randrange(0, 120)))  # IPv6 garbage
    # A SYN flood from random ports to random ports.
    for _ in range(20000):
        send(tcp_syn(rnd.randrange(1024, 65536), rnd.randrange(1, 65536)))
    # A DNS flood: many sources, one query each.
    q = struct.pack("!HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + b"\x07example\x04test\x00\x00\x01\x00\x01"
    socks = []
    for i in range(2000):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.sendto(q, ("198.18.0.53", 53))
        except OSError:
            pass
        socks.append(u)
        if len(socks) > 200:
            socks.pop(0).close()


if __name__ == "__main__":
    main()
