#!/usr/bin/python3
"""A stand-in for systemd-resolved's bus interface, for tests on a private bus.

  resolved_standin.py ADDRESS --log CALLS --state STATE [--deny METHOD]... [--polkit-group GID]
                      [--link-dns IFNAME=SERVER]... [--stub ADDRESS]

Connects to the bus at ADDRESS, owns org.freedesktop.resolve1 and serves the link methods of
org.freedesktop.resolve1.Manager as resolved (v252) does: the same signatures (a call with any
other is refused with InvalidArgs before it reaches us, as sd-bus refuses it in resolved), the
same checks of the interface index, the link, address families and sizes and domain names, and
the same error names. Links are the kernel's links of the namespace it runs in; a link that
vanishes is forgotten, as resolved forgets it.

Every call is one JSON line in CALLS: {"method", "args", "error"} with addresses as text. After
every change STATE holds the links' settings: {"<ifindex>": {"dns": [...], "domains": [[name,
route_only]], "default_route": bool}}. A METHOD given with --deny is refused with AccessDenied,
as polkit refuses an unprivileged caller. With --polkit-group GID, link calls of a caller that is
neither root nor in that group are refused as polkit refuses them without the package's rule.
--link-dns gives a link the server a network manager would have handed resolved (not shown in
STATE). With --stub, the stand-in also answers resolved's stub: queries (UDP and TCP, port 53) to
ADDRESS go to the servers of the links resolved would pick for the name, each query bound to its
link as resolved sends it: the links whose routing domain matches best ("~." matches every name),
and without such a match every link that is a default route (unset counts as yes for a link
without routing domains). What no link answers gets SERVFAIL.
Prints "ready" once the name is owned.
"""
import argparse
import ipaddress
import json
import os
import re
import socket
import struct
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.resolve1.Manager">
<method name="SetLinkDNS"><arg type="i" direction="in"/><arg type="a(iay)" direction="in"/></method>
<method name="SetLinkDNSEx"><arg type="i" direction="in"/><arg type="a(iayqs)" direction="in"/></method>
<method name="SetLinkDomains"><arg type="i" direction="in"/><arg type="a(sb)" direction="in"/></method>
<method name="SetLinkDefaultRoute"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
<method name="SetLinkLLMNR"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
<method name="SetLinkMulticastDNS"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
<method name="SetLinkDNSOverTLS"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
<method name="SetLinkDNSSEC"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
<method name="RevertLink"><arg type="i" direction="in"/></method>
<method name="GetLink"><arg type="i" direction="in"/><arg type="o" direction="out"/></method>
<method name="FlushCaches"/>
</interface></node>"""

INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs"
NO_SUCH_LINK = "org.freedesktop.resolve1.NoSuchLink"
LINK_BUSY = "org.freedesktop.resolve1.LinkBusy"
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
INTERACTIVE_AUTH = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"
IFF_LOOPBACK = 0x8
# resolved's own limits (resolved-link.h, dns-domain.h).
LINK_DNS_SERVERS_MAX = 256
LINK_SEARCH_DOMAINS_MAX = 256
SO_BINDTODEVICE = 25
DNS_PORT = 53
# resolved gives up on a server after a few seconds; the clients here time out before that.
UPSTREAM_TIMEOUT = 1.5
DNS_LABEL = re.compile(r"^[A-Za-z0-9_]([A-Za-z0-9_-]{0,61}[A-Za-z0-9_])?$")


class Refused(Exception):
    def __init__(self, name, message):
        super().__init__(message)
        self.name = name


def valid_domain(name):
    if name in (".", ""):
        return True
    labels = name.rstrip(".").split(".")
    return len(name) <= 253 and all(DNS_LABEL.match(l) for l in labels)


def address_text(raw):
    raw = bytes(raw)
    return str(ipaddress.ip_address(raw)) if len(raw) in (4, 16) else raw.hex()


class Resolved:
    def __init__(self, log, state, deny, link_dns=()):
        self.log_path, self.state_path, self.deny = log, state, set(deny)
        self.links = {}
        # The bus's thread changes the links, the stub's threads read them.
        self.lock = threading.RLock()
        # What the network manager gave the machine's own links: kept apart from what callers set.
        self.network = {}
        for item in link_dns:
            name, _, server = item.partition("=")
            addr = ipaddress.ip_address(server)
            self.network[name] = [[socket.AF_INET if addr.version == 4 else socket.AF_INET6, str(addr)]]
        self.write_state()

    def link(self, ifindex):
        if ifindex <= 0:
            raise Refused(INVALID_ARGS, "Invalid interface index")
        try:
            name = socket.if_indextoname(ifindex)
        except OSError:
            raise Refused(NO_SUCH_LINK, "Link %d not known" % ifindex)
        try:
            with open("/sys/class/net/%s/flags" % name) as f:
                flags = int(f.read(), 16)
        except OSError:
            flags = 0
        if flags & IFF_LOOPBACK:
            raise Refused(LINK_BUSY, "Link %s is loopback device." % name)
        return self.links.setdefault(ifindex, {"dns": [], "domains": [], "default_route": None})

    def forget_vanished(self):
        with self.lock:
            return self._forget_vanished()

    def _forget_vanished(self):
        gone = []
        for ifindex in list(self.links):
            try:
                socket.if_indextoname(ifindex)
            except OSError:
                gone.append(ifindex)
        for ifindex in gone:
            del self.links[ifindex]
            self.record("(link vanished)", [ifindex], None)
        if gone:
            self.write_state()
        return True

    def call(self, method, args):
        if method in self.deny:
            raise Refused(ACCESS_DENIED, "Access denied")
        if method == "SetLinkDNS":
            ifindex, addrs = args
            servers = []
            for family, raw in addrs:
                raw = bytes(raw)
                if family not in (socket.AF_INET, socket.AF_INET6):
                    raise Refused(INVALID_ARGS, "Unknown address family %d" % family)
                if len(raw) != (4 if family == socket.AF_INET else 16):
                    raise Refused(INVALID_ARGS, "Invalid address size")
                addr = ipaddress.ip_address(raw)
                if addr.is_unspecified or addr.is_multicast:
                    raise Refused(INVALID_ARGS, "Invalid DNS server address")
                servers.append([family, str(addr)])
            if len(servers) > LINK_DNS_SERVERS_MAX:
                raise Refused(INVALID_ARGS, "Too many DNS servers")
            self.link(ifindex)["dns"] = servers
        elif method == "SetLinkDomains":
            ifindex, domains = args
            for name, route_only in domains:
                if not valid_domain(name):
                    raise Refused(INVALID_ARGS, "Invalid search domain %s" % name)
                if not route_only and name in (".", ""):
                    raise Refused(INVALID_ARGS, "Root domain is not suitable as search domain")
            if len(domains) > LINK_SEARCH_DOMAINS_MAX:
                raise Refused(INVALID_ARGS, "Too many search domains")
            self.link(ifindex)["domains"] = [[n, bool(r)] for n, r in domains]
        elif method == "SetLinkDefaultRoute":
            ifindex, on = args
            self.link(ifindex)["default_route"] = bool(on)
        elif method in ("SetLinkLLMNR", "SetLinkMulticastDNS", "SetLinkDNSOverTLS", "SetLinkDNSSEC"):
            ifindex, mode = args
            if mode not in ("", "yes", "no", "resolve", "allow-downgrade", "opportunistic"):
                raise Refused(INVALID_ARGS, "Invalid mode %s" % mode)
            self.link(ifindex)[method[len("SetLink"):].lower()] = mode
        elif method == "SetLinkDNSEx":
            raise Refused(INVALID_ARGS, "not served by this stand-in")
        elif method == "RevertLink":
            (ifindex,) = args
            self.link(ifindex)
            del self.links[ifindex]
        elif method == "GetLink":
            (ifindex,) = args
            self.link(ifindex)
            return GLib.Variant("(o)", ("/org/freedesktop/resolve1/link/_%d" % ifindex,))
        elif method == "FlushCaches":
            pass
        return None

    def route(self, qname):
        """[(link name, [server, ...])] that resolved would send a query for qname to."""
        with self.lock:
            links = []
            for ifindex, link in self.links.items():
                try:
                    links.append((socket.if_indextoname(ifindex), link))
                except OSError:
                    pass
            for name, servers in self.network.items():
                links.append((name, {"dns": servers, "domains": [], "default_route": None}))
        name = qname.rstrip(".").lower()
        best, picked = -1, []
        for ifname, link in links:
            for domain, route_only in link["domains"]:
                d = domain.rstrip(".").lower()
                if d == "" or name == d or name.endswith("." + d):
                    n = 0 if d == "" else d.count(".") + 1
                    if n > best:
                        best, picked = n, []
                    if n == best and (ifname, link) not in picked:
                        picked.append((ifname, link))
        if best < 0:
            picked = [(ifname, link) for ifname, link in links
                      if link["default_route"] or (link["default_route"] is None
                                                   and not any(r for _, r in link["domains"]))]
        return [(ifname, [s for _, s in link["dns"]]) for ifname, link in picked if link["dns"]]

    def record(self, method, args, error):
        args = list(args)
        if method == "SetLinkDNS":
            args[1] = [[family, address_text(raw)] for family, raw in args[1]]
        with open(self.log_path, "a") as f:
            f.write(json.dumps({"method": method, "args": args, "error": error}) + "\n")

    def write_state(self):
        tmp = self.state_path + ".new"
        with open(tmp, "w") as f:
            json.dump({str(k): v for k, v in self.links.items()}, f)
        os.replace(tmp, self.state_path)


def query_name(msg):
    """The question's name of a DNS message, or None when it has none that can be read."""
    if len(msg) < 12 or struct.unpack("!H", msg[4:6])[0] < 1:
        return None
    labels, i = [], 12
    while i < len(msg):
        n = msg[i]
        if n == 0:
            return ".".join(labels) + "."
        if n & 0xC0 or i + 1 + n > len(msg):
            return None
        labels.append(msg[i + 1:i + 1 + n].decode("ascii", "replace"))
        i += 1 + n
    return None


def servfail(msg):
    """SERVFAIL for a query: its id, opcode and question kept, recursion available."""
    flags = struct.unpack("!H", msg[2:4])[0]
    return msg[:2] + struct.pack("!H", 0x8000 | (flags & 0x7900) | 0x0080 | 2) + msg[4:]


def forward(service, msg):
    name = query_name(msg)
    if name is None:
        return None
    for ifname, servers in service.route(name):
        for server in servers:
            addr = ipaddress.ip_address(server)
            s = socket.socket(socket.AF_INET if addr.version == 4 else socket.AF_INET6, socket.SOCK_DGRAM)
            try:
                s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, ifname.encode())
                s.settimeout(UPSTREAM_TIMEOUT)
                s.sendto(msg, (server, DNS_PORT))
                while True:
                    reply, _ = s.recvfrom(65535)
                    if reply[:2] == msg[:2]:
                        return reply
            except OSError:
                continue  # a link that vanished, a server that does not answer: the next one
            finally:
                s.close()
    return servfail(msg)


def serve_stub(service, address):
    """resolved's stub listener on address, port 53, UDP and TCP."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind((address, DNS_PORT))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, DNS_PORT))
    tcp.listen(16)

    def answer_udp(msg, peer):
        reply = forward(service, msg)
        if reply:
            udp.sendto(reply, peer)

    def udp_loop():
        while True:
            msg, peer = udp.recvfrom(65535)
            threading.Thread(target=answer_udp, args=(msg, peer), daemon=True).start()

    def read_exact(c, n):
        data = b""
        while len(data) < n:
            part = c.recv(n - len(data))
            if not part:
                return None
            data += part
        return data

    def answer_tcp(c):
        with c:
            c.settimeout(10)
            try:
                while True:
                    head = read_exact(c, 2)
                    msg = head and read_exact(c, struct.unpack("!H", head)[0])
                    if not msg:
                        return
                    reply = forward(service, msg)
                    if not reply:
                        return
                    c.sendall(struct.pack("!H", len(reply)) + reply)
            except OSError:
                return

    def tcp_loop():
        while True:
            c, _ = tcp.accept()
            threading.Thread(target=answer_tcp, args=(c,), daemon=True).start()

    for loop in (udp_loop, tcp_loop):
        threading.Thread(target=loop, daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("--log", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--deny", action="append", default=[])
    p.add_argument("--polkit-group", type=int, default=None)
    p.add_argument("--link-dns", action="append", default=[])
    p.add_argument("--stub")
    a = p.parse_args()
    service = Resolved(a.log, a.state, a.deny, a.link_dns)
    if a.stub:
        serve_stub(service, a.stub)

    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(a.address, flags, None, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML)

    def caller_allowed(sender):
        """polkit as the package's rule leaves it: root, or a member of the group (the process's
        own groups stand for the user's here); anyone else would be asked for a password, which
        a call that allows no interaction turns into a refusal."""
        def ask(method):
            r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                              GLib.Variant("(s)", (sender,)), None, Gio.DBusCallFlags.NONE, -1, None)
            return r.unpack()[0]
        if ask("GetConnectionUnixUser") == 0:
            return True
        with open("/proc/%d/status" % ask("GetConnectionUnixProcessID")) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        groups = {int(g) for g in fields["Groups"].split()} | {int(fields["Gid"].split()[0])}
        return a.polkit_group in groups

    def method(conn, sender, path, iface, name, params, inv):
        args = params.unpack()
        try:
            if a.polkit_group is not None and name.startswith(("SetLink", "RevertLink")) and not caller_allowed(sender):
                raise Refused(INTERACTIVE_AUTH, "Interactive authentication required.")
            with service.lock:
                reply = service.call(name, args)
        except Refused as e:
            service.record(name, args, e.name)
            inv.return_dbus_error(e.name, str(e))
            return
        except Exception as e:  # a broken stand-in must show in the test, not hang it
            service.record(name, args, "stand-in failure: %s" % e)
            inv.return_dbus_error("org.nuvani.Test.Error", str(e))
            return
        service.record(name, args, None)
        with service.lock:
            service.write_state()
        inv.return_value(reply)

    bus.register_object("/org/freedesktop/resolve1", info.interfaces[0], method, None, None)
    loop = GLib.MainLoop()
    GLib.timeout_add(100, service.forget_vanished)

    def acquired(*_):
        sys.stdout.write("ready\n")
        sys.stdout.flush()

    def lost(*_):
        sys.stderr.write("resolved stand-in: could not own org.freedesktop.resolve1\n")
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.resolve1", Gio.BusNameOwnerFlags.NONE, acquired, lost)
    bus.connect("closed", lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
