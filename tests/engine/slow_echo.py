"""A far host that answers pings slowly: run in a namespace whose kernel no longer answers echo
requests itself (net.ipv4.icmp_echo_ignore_all=1), it answers each after DELAY_MS, as a host
behind a slow link would. Usage: slow_echo.py DELAY_MS (prints "ready" once listening, then runs
until killed)."""
import socket
import struct
import sys
import threading

from hostile import csum


def main():
    delay = float(sys.argv[1]) / 1000
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    print("ready", flush=True)
    while True:
        pkt, addr = s.recvfrom(65535)
        icmp = pkt[(pkt[0] & 0x0F) * 4:]
        if len(icmp) < 8 or icmp[0] != 8:
            continue
        reply = bytearray(b"\0\0\0\0" + icmp[4:])
        reply[2:4] = struct.pack("!H", csum(bytes(reply)))
        threading.Timer(delay, s.sendto, (bytes(reply), addr)).start()


if __name__ == "__main__":
    main()
