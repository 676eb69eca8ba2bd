#!/usr/bin/env python3
"""The far side of the engine's end-to-end tests, run inside the "net" namespace.

  http PORT DIR      GET serves files from DIR; PUT/POST answers "<bytes> <sha256>" of the body
  udpecho PORT       echoes every datagram
  halfclose PORT     reads a request to its end (the client's half-close), then answers
                     "<bytes> <sha256>\n" followed by 4 MiB of pattern
  listen PORT        accepts and closes (a probe target)
  echo PORT          echoes every connection's bytes back
All listen on every address, IPv4 and IPv6.
"""
import hashlib
import http.server
import os
import socket
import socketserver
import sys
import threading


class Dual(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def http_server(port, root):
    class H(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def log_message(self, *a):
            pass

        def do_PUT(self):
            n = int(self.headers.get("Content-Length", "0"))
            h = hashlib.sha256()
            left = n
            while left > 0:
                chunk = self.rfile.read(min(left, 1 << 20))
                if not chunk:
                    break
                h.update(chunk)
                left -= len(chunk)
            body = ("%d %s\n" % (n - left, h.hexdigest())).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        do_POST = do_PUT

    Dual(("::", port), H).serve_forever()


def tcp_listener(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", port))
    s.listen(128)
    return s


def halfclose(port):
    s = tcp_listener(port)
    pattern = bytes(range(256)) * 4096

    def serve(c):
        with c:
            h = hashlib.sha256()
            n = 0
            while True:
                b = c.recv(65536)
                if not b:
                    break
                h.update(b)
                n += len(b)
            c.sendall(("%d %s\n" % (n, h.hexdigest())).encode())
            for _ in range(4):
                c.sendall(pattern)

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def listen(port):
    s = tcp_listener(port)
    while True:
        c, _ = s.accept()
        c.close()


def echo(port):
    s = tcp_listener(port)
    s.listen(4096)

    def serve(c):
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    break
                c.sendall(b)

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def udpecho(port):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    while True:
        b, a = s.recvfrom(65535)
        s.sendto(b, a)


if __name__ == "__main__":
    kind, port = sys.argv[1], int(sys.argv[2])
    if kind == "http":
        http_server(port, sys.argv[3])
    elif kind == "udpecho":
        udpecho(port)
    elif kind == "halfclose":
        halfclose(port)
    elif kind == "listen":
        listen(port)
    elif kind == "echo":
        echo(port)
