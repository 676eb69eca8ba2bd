"""A client of the application's bridge as its front end uses it (operations over POST /rpc, events
over SSE), and TCP connections made from inside a network namespace. Shared by the whole-system
suite and the demo."""
import ctypes
import http.client
import json
import os
import re
import socket
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def connect_in_netns(ns, addr, timeout=10):
    """A TCP connection made from namespace ns; the socket stays there once made."""
    out = {}

    def work():  # a thread of its own: setns moves only the calling thread, which then ends
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + ns)
            finally:
                os.close(fd)
            out["sock"] = socket.create_connection(addr, timeout=timeout)
        except OSError as e:
            out["err"] = e

    t = threading.Thread(target=work)
    t.start()
    t.join()
    if "err" in out:
        raise out["err"]
    return out["sock"]


class NetnsHTTPConnection(http.client.HTTPConnection):
    """HTTP to an address as seen from network namespace ns."""

    def __init__(self, ns, host, port, timeout=10):
        super().__init__(host, port, timeout=timeout)
        self.ns = ns

    def connect(self):
        self.sock = connect_in_netns(self.ns, (self.host, self.port), self.timeout)


class BridgeError(Exception):
    pass


class Bridge:
    """A client of the bridge that signs in as the page does: the launch address trades the
    secret for a cookie, and every later request carries that cookie and the page's origin."""

    def __init__(self, url, connection=http.client.HTTPConnection):
        """`connection(host, port, timeout=...)` makes the HTTP connections (to reach a bridge in
        another network namespace)."""
        self.connection = connection
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/\?s=([0-9A-Za-z_-]+)", url)
        if not m:
            raise BridgeError("unexpected UI address %r" % url)
        self.port = int(m.group(1))
        self.origin = "http://127.0.0.1:%d" % self.port
        self.cookie = None
        status, headers, _ = self.request("GET", "/?s=" + m.group(2))
        cookie = headers.get("Set-Cookie", "")
        if status != 302 or not cookie:
            raise BridgeError("the launch address gave %d without a cookie" % status)
        self.cookie = cookie.split(";")[0]

    def request(self, method, path, body=None, timeout=10):
        c = self.connection("127.0.0.1", self.port, timeout=timeout)
        headers = {}
        if self.cookie:
            headers["Cookie"] = self.cookie
        if body is not None:
            headers["Content-Type"] = "application/json"
            headers["Origin"] = self.origin
        try:
            c.request(method, path, body, headers)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read().decode()
        finally:
            c.close()

    def rpc(self, op, *args, timeout=10):
        status, _, body = self.request("POST", "/rpc/" + op, json.dumps(list(args)), timeout)
        if status != 200:
            raise BridgeError("%s: %d %s" % (op, status, body))
        return json.loads(body) if body else None


class Ticks(threading.Thread):
    """The "tick" records of one process, each with the moment it arrived; the other events'
    records in `others` as (moment, event name, record)."""

    def __init__(self, bridge):
        super().__init__(daemon=True)
        self.bridge = bridge
        self.cond = threading.Condition()
        self.items = []
        self.others = []
        self.ended = False

    def run(self):
        try:
            c = self.bridge.connection("127.0.0.1", self.bridge.port, timeout=30)
            c.request("GET", "/events", headers={"Cookie": self.bridge.cookie, "Accept": "text/event-stream"})
            r = c.getresponse()
            event = None
            while True:
                line = r.readline().decode()
                if not line:
                    break
                if line.startswith("event: "):
                    event = line[7:].strip()
                elif line.startswith("data: ") and event:
                    rec = json.loads(line[6:])
                    with self.cond:
                        if event == "tick":
                            self.items.append((time.monotonic(), rec))
                        else:
                            self.others.append((time.monotonic(), event, rec))
                        self.cond.notify_all()
        except (OSError, http.client.HTTPException, ValueError):
            pass
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def stream(self, since, until):
        """Ticks that arrived at `since` or later, as they come, until the monotonic time `until`."""
        i = 0
        while True:
            with self.cond:
                while i < len(self.items) and self.items[i][0] < since:
                    i += 1
                if i < len(self.items):
                    item = self.items[i]
                    i += 1
                else:
                    left = until - time.monotonic()
                    if left <= 0 or self.ended:
                        return
                    self.cond.wait(left)
                    continue
            yield item

    def last(self):
        with self.cond:
            return self.items[-1][1] if self.items else None

    def wait(self, pred, timeout, since=None):
        now = time.monotonic()
        for t, rec in self.stream(now if since is None else since, now + timeout):
            if pred(rec):
                return t, rec
        return None

    def await_state(self, want, t0, limit, patience):
        """Whether a tick showed a state in `want` within `limit` s of t0 (the rule in the module's
        text), when it was seen, and the last record looked at; looks until limit + patience."""
        late_other = False
        last = None
        for t, rec in self.stream(t0, t0 + limit + patience):
            last = rec
            if rec["state"] in want:
                return (t - t0 <= limit or not late_other), t - t0, rec
            if t - t0 >= limit:
                late_other = True
        return False, None, last

    def wait_event(self, name, pred, timeout):
        """The first record of event `name` that satisfies pred, looking at those already
        received too; None after timeout s."""
        end = time.monotonic() + timeout
        i = 0
        with self.cond:
            while True:
                while i < len(self.others):
                    _, ev, rec = self.others[i]
                    i += 1
                    if ev == name and pred(rec):
                        return rec
                left = end - time.monotonic()
                if left <= 0 or self.ended:
                    return None
                self.cond.wait(left)
