#!/usr/bin/env python3
"""The demo's speed-test server, in its "mobile network": the connectivity check, download and
upload endpoints under the paths the application asks for, over HTTPS on port 443. The demo's
DNS server gives this server's address for the public speed-test names, so the real speed test
measures the path through the simulated phone.

  speed_server.py ADDRESS CERT KEY

  GET  /generate_204                      204, nothing else
  GET  /__down?bytes=N                    N bytes (at most 1 GiB)
  GET  /files/1Gb.dat, /1GB.zip, /100MB.zip   a file of that size
  POST /__up                              reads the body, answers 200
A Range of bytes=0-0 is answered with one byte.
"""
import http.server
import re
import socketserver
import ssl
import sys
from urllib.parse import parse_qs, urlsplit

CHUNK = b"\0" * (256 << 10)
MAX_BYTES = 1 << 30
FILES = {"/files/1Gb.dat": 1 << 30, "/1GB.zip": 1 << 30, "/100MB.zip": 100 << 20}


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/__down":
            try:
                size = min(int(parse_qs(url.query).get("bytes", ["0"])[0]), MAX_BYTES)
            except ValueError:
                size = -1
            if size < 0:
                return self.refuse(400)
        elif url.path in FILES:
            size = FILES[url.path]
        else:
            return self.refuse(404)
        if re.fullmatch(r"bytes=0-0", self.headers.get("Range", "")):
            self.send_response(206)
            self.send_header("Content-Range", "bytes 0-0/%d" % size)
            size = 1
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            while size > 0:
                n = min(size, len(CHUNK))
                self.wfile.write(CHUNK[:n])
                size -= n
        except OSError:
            self.close_connection = True  # the client has measured enough

    def do_POST(self):
        if urlsplit(self.path).path != "/__up":
            return self.refuse(404)
        left = int(self.headers.get("Content-Length", "0") or 0)
        try:
            while left > 0:
                got = self.rfile.read(min(left, 1 << 20))
                if not got:
                    break
                left -= len(got)
        except OSError:
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def refuse(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: speed_server.py ADDRESS CERT KEY")
    server = Server((sys.argv[1], 443), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    # The handshake happens in the connection's own thread, so a client that stalls in it holds
    # up no one else.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.serve_forever()


if __name__ == "__main__":
    main()
