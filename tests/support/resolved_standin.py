#!/usr/bin/python3
"""A stand-in for systemd-resolved's bus interface, for tests on a private bus.

  resolved_standin.py ADDRESS --log CALLS --state STATE [--deny METHOD]... [--polkit-group GID]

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
Prints "ready" once the name is owned.
"""
import argparse
import ipaddress
import json
import os
import re
import socket
import sys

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
    def __init__(self, log, state, deny):
        self.log_path, self.state_path, self.deny = log, state, set(deny)
        self.links = {}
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("--log", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--deny", action="append", default=[])
    p.add_argument("--polkit-group", type=int, default=None)
    a = p.parse_args()
    service = Resolved(a.log, a.state, a.deny)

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
