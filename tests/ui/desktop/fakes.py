#!/usr/bin/python3
"""Stand-ins for the desktop services Nuvani talks to, on the test's own session bus.

  fakes.py portal SCHEME [--old]   the XDG portal's Settings with one color-scheme value
  fakes.py notifications LOG       a notification server; each Notify is a JSON line in LOG
  fakes.py watcher LOG             a StatusNotifierWatcher; each registered item's title and
                                   menu labels are JSON lines in LOG, refreshed on changes

Each prints "ready" once its bus name is owned, then serves until killed.
"""
import json
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

PORTAL_XML = """<node><interface name="org.freedesktop.portal.Settings">
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
%s
<property name="version" type="u" access="read"/></interface></node>"""
READ_ONE = """<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>"""

NOTIFY_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/>
<arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


def serve(name, xml, path, on_call, on_prop=None):
    info = Gio.DBusNodeInfo.new_for_xml(xml)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def method(conn, sender, obj, iface, meth, params, inv):
        try:
            on_call(conn, sender, meth, params.unpack(), inv)
        except Exception as e:  # a broken fake must show up in the test, not hang it
            inv.return_dbus_error("org.nuvani.Test.Error", str(e))

    def prop(conn, sender, obj, iface, prop_name):
        return on_prop(prop_name) if on_prop else None

    bus.register_object(path, info.interfaces[0], method, prop, None)

    def acquired(*_):
        try:
            sys.stdout.write("ready\n")
            sys.stdout.flush()
            sys.stdout.close()  # the reader stops listening once it has seen the word
        except BrokenPipeError:
            pass

    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: sys.exit(3))
    return bus


def portal(scheme, old):
    value = GLib.Variant("u", scheme)

    def call(conn, sender, meth, args, inv):
        if tuple(args) != ("org.freedesktop.appearance", "color-scheme"):
            inv.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
        elif meth == "ReadOne":
            inv.return_value(GLib.Variant("(v)", (value,)))
        else:  # the older call wraps the value once more
            inv.return_value(GLib.Variant("(v)", (GLib.Variant("v", value),)))

    serve("org.freedesktop.portal.Desktop", PORTAL_XML % ("" if old else READ_ONE), "/org/freedesktop/portal/desktop",
          call, lambda p: GLib.Variant("u", 1 if old else 2))


def notifications(log):
    state = {"next": 1}

    def call(conn, sender, meth, args, inv):
        if meth == "GetServerInformation":
            inv.return_value(GLib.Variant("(ssss)", ("fake", "nuvani-tests", "1", "1.2")))
        elif meth == "GetCapabilities":
            inv.return_value(GLib.Variant("(as)", (["body"],)))
        elif meth == "CloseNotification":
            inv.return_value(None)
        elif meth == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = args
            nid = replaces or state["next"]
            if not replaces:
                state["next"] += 1
            with open(log, "a") as f:
                f.write(json.dumps({"app": app, "replaces": replaces, "id": nid, "summary": summary,
                                    "body": body, "icon": icon}) + "\n")
            inv.return_value(GLib.Variant("(u)", (nid,)))

    serve("org.freedesktop.Notifications", NOTIFY_XML, "/org/freedesktop/Notifications", call)


def watcher(log):
    items = []
    bus_ref = {}

    def labels(layout):
        _id, props, children = layout
        out = []
        for child in children:
            cid, cprops, _ = child
            if cprops.get("type") == "separator":
                out.append("-")
            elif "label" in cprops:
                out.append({"id": cid, "label": cprops["label"], "enabled": cprops.get("enabled", True)})
        return out

    def snapshot(service, path):
        bus = bus_ref["bus"]
        def get(prop):
            r = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)),
                              None, Gio.DBusCallFlags.NONE, 2000, None)
            return r.unpack()[0]
        menu_path = get("Menu")
        layout = bus.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 2000, None).unpack()[1]
        rec = {"service": service, "path": path, "title": get("Title"), "status": get("Status"),
               "icon": get("IconName"), "iconThemePath": get("IconThemePath"), "menu": labels(layout),
               "menuPath": menu_path}
        with open(log, "a") as f:
            f.write(json.dumps(rec) + "\n")

    def call(conn, sender, meth, args, inv):
        if meth == "RegisterStatusNotifierItem":
            arg = args[0]
            service, path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            items.append(service + path)
            inv.return_value(None)
            def refresh(*_):
                try:
                    snapshot(service, path)
                except Exception as e:
                    with open(log, "a") as f:
                        f.write(json.dumps({"error": str(e)}) + "\n")
            GLib.timeout_add(300, lambda: (refresh(), False)[1])
            bus_ref["bus"].signal_subscribe(service, "org.kde.StatusNotifierItem", None, path, None,
                                            Gio.DBusSignalFlags.NONE, lambda *a: GLib.timeout_add(100, lambda: (refresh(), False)[1]))
            bus_ref["bus"].signal_subscribe(service, "com.canonical.dbusmenu", None, None, None,
                                            Gio.DBusSignalFlags.NONE, lambda *a: GLib.timeout_add(100, lambda: (refresh(), False)[1]))
        else:
            inv.return_value(None)

    def prop(name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    bus_ref["bus"] = serve("org.kde.StatusNotifierWatcher", WATCHER_XML, "/StatusNotifierWatcher", call, prop)


def main():
    kind = sys.argv[1]
    if kind == "portal":
        portal(int(sys.argv[2]), "--old" in sys.argv)
    elif kind == "notifications":
        notifications(sys.argv[2])
    elif kind == "watcher":
        watcher(sys.argv[2])
    else:
        sys.exit("unknown fake " + kind)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
