#!/usr/bin/python3
"""Nuvani as a whole, the way a user meets it: the real executable started without a display by
an ordinary account in the group "nuvani", the program holding only cap_net_admin and
cap_net_raw as the package leaves it, driven only through its bridge (operations over POST /rpc,
the "tick" stream over SSE) as its front end drives it; the real adb; the phone simulator behind
a cable; a far network reachable only through the phone; the PC's own Wi-Fi network beside the
cable.

The checks run once for each way the phone carries the traffic (WAYS): the native agent that the
application pushes and starts, the way a build with only the stand-in package meets a phone, and
the companion app's core, which the simulator hosts once the stand-in is installed. Each way has
a home of its own, so each starts as a first run.

Run by scripts/suites/e2e/system after tests/e2e/world.sh has built the world and exported its
names, addresses and ports. Like a user's programs, the application and every client (curl,
getent, iperf3, adb) start in the "pc" namespaces: its network and the mount namespace the world's
holder process keeps, whose /etc all of them share, so each reads the one resolv.conf there as it
is when it reads it. One line per check, with what it measured; the exit status is 1 when any
check failed.

State deadlines are read from the ticks, which come once a second: a state is "reached within N s"
when a tick shows it and no tick received N s or more after the start showed anything else.
"""
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import bridge_client
from bridge_client import BridgeError, NetnsHTTPConnection, Ticks, connect_in_netns
from checklist import Failed, report, results

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENV = os.environ
APP_BIN = os.path.join(ENV["E2E_DIR"], "app", "nuvani")
FAKES = os.path.join(ROOT, "tests", "ui", "desktop", "fakes.py")
WORK = os.path.join(ENV["E2E_DIR"], "pc")
PC, PH = ENV["E2E_PC"], ENV["E2E_PH"]
PC_HOLDER = ENV["E2E_PC_HOLDER"]
FAR_NAME = ENV["E2E_FAR_NAME"]
HOME_NAME, HOME_IP = ENV["E2E_HOME_NAME"], ENV["E2E_HOME_IP"]
USER, UID, GID = ENV["E2E_USER"], int(ENV["E2E_UID"]), int(ENV["E2E_GID"])
BIG_BYTES = int(ENV["E2E_BIG_MIB"]) << 20
BIG_SHA256 = ENV["E2E_BIG_SHA256"]
SERIAL = ENV["PHONE_SIM_SERIAL"]
FAR_PAGE = "<html><body>nuvani e2e: the far network</body></html>\n"
HOME_PAGE = "<html><body>nuvani e2e: the home network</body></html>\n"
HALF_DEFAULTS = ("0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1")
ADAPTER = "Nuvani"
SLOW_INSTALL_MS = 4000
# Long enough that an application waiting for its adb install cannot end in time by luck.
QUIT_INSTALL_MS = 20000
OLD_VERSION = "0.1.0"
AGENT_PREFIX = "nuvani-agent-"
# Bits of /proc/PID/status's CapEff: what the program may do and nothing else.
CAP_NET_ADMIN, CAP_NET_RAW = 12, 13
WANT_CAPS = (1 << CAP_NET_ADMIN) | (1 << CAP_NET_RAW)

def secs(t):
    return "%.2f s" % t


def _mount_ns(pid):
    return os.readlink("/proc/%s/ns/mnt" % pid)


# Checked before every program started in the pc: were the holder gone and its number taken by
# another process, the application would be changing that process's /etc instead of the pc's.
PC_MOUNTS = _mount_ns(PC_HOLDER)
if PC_MOUNTS == _mount_ns("self"):
    sys.exit("FAIL the pc holder %s shares the driver's mount namespace" % PC_HOLDER)


def in_pc(cmd):
    try:
        same = _mount_ns(PC_HOLDER) == PC_MOUNTS
    except OSError:
        same = False
    if not same:
        raise Failed("the pc's mount namespace is gone (its holder %s ended)" % PC_HOLDER)
    return ["nsenter", "-t", PC_HOLDER, "-m", "-n", "--", *cmd]


# setpriv execs while root's capabilities are still in effect (the exec itself drops them), so a
# file's execute permission would not be checked against the user. A shell that is the user
# through and through execs the program instead; the program keeps the shell's process id.
AS_USER = ["setpriv", "--reuid", USER, "--regid", USER, "--init-groups", "--", "/bin/sh", "-c", 'exec "$0" "$@"']


def as_user(cmd):
    """A command in the pc as its user, with the user's groups and no capabilities of root's."""
    return in_pc(AS_USER + list(cmd))


def run(cmd, timeout=30, **kw):
    """A command in the pc."""
    cmd = in_pc(cmd)
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(cmd, -1, e.stdout or "", "timed out after %s s" % timeout)


def shown(rec):
    if not rec:
        return "no tick"
    return "state %s%s" % (rec["state"], " (%s)" % rec["message"] if rec.get("message") else "")


class Watch(threading.Thread):
    """Notes when each condition first holds, polling from t0 for `timeout` s."""

    def __init__(self, t0, timeout, **conditions):
        super().__init__(daemon=True)
        self.t0, self.timeout, self.conditions, self.seen = t0, timeout, conditions, {}
        self.start()

    def run(self):
        while time.monotonic() < self.t0 + self.timeout and len(self.seen) < len(self.conditions):
            for name, fn in self.conditions.items():
                if name not in self.seen and fn():
                    self.seen[name] = time.monotonic() - self.t0
            time.sleep(0.02)

    def done(self):
        self.join()
        return self.seen


def wait_until(fn, timeout, every=0.05):
    """Polls fn until it returns something true; that value, or None at the deadline."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() >= end:
            return None
        time.sleep(every)


# --- the pc's network: routes, DNS, plain clients -------------------------------------------


def half_defaults():
    """The half-default routes present in pc, whatever their device, with the device."""
    out = {}
    for fam in ("-4", "-6"):
        for line in run(["ip", fam, "route", "show"]).stdout.splitlines():
            w = line.split()
            if w and w[0] in HALF_DEFAULTS:
                out[w[0]] = w[w.index("dev") + 1] if "dev" in w else "?"
    return out


def routes_on():
    r = half_defaults()
    return r.get("0.0.0.0/1") == ADAPTER and r.get("128.0.0.0/1") == ADAPTER


def routes_off():
    return not half_defaults()


def resolv():
    """resolv.conf as a program started in the pc now reads it."""
    return run(["cat", "/etc/resolv.conf"]).stdout


ORIGINAL_RESOLV = resolv()


def dns_device():
    """The device a query to the pc's own DNS server (its resolv.conf's first) leaves by."""
    servers = [l.split()[1] for l in resolv().splitlines() if len(l.split()) >= 2 and l.split()[0] == "nameserver"]
    if not servers:
        return ""
    w = run(["ip", "route", "get", servers[0], "ipproto", "udp", "dport", "53"]).stdout.split()
    return w[w.index("dev") + 1] if "dev" in w[:-1] else ""


def dns_on():
    """Names go through the phone: the application leaves resolv.conf alone and routes the
    queries to the pc's own server into its adapter."""
    return resolv() == ORIGINAL_RESOLV and dns_device() == ADAPTER


def dns_restored():
    return resolv() == ORIGINAL_RESOLV and dns_device() not in ("", ADAPTER)


def curl(url, timeout=10):
    cmd = ["curl", "-sS", "--fail", "-m", str(timeout), url]
    return run(cmd, timeout=timeout + 5)


def far_page_ok(timeout=10):
    r = curl("http://%s/" % FAR_NAME, timeout)
    return r.returncode == 0 and r.stdout == FAR_PAGE


def home_page_ok(timeout=5):
    r = curl("http://%s/" % HOME_NAME, timeout)
    return r.returncode == 0 and r.stdout == HOME_PAGE


# --- the phone: its knob socket and the pc's ADB server --------------------------------------

def agent_pids():
    """The phone agents running in the phone's namespace."""
    mine = "net:[%d]" % os.stat("/run/netns/" + PH).st_ino
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/ns/net" % pid) != mine:
                continue
            exe = os.path.basename(os.readlink("/proc/%s/exe" % pid))
        except OSError:
            continue
        if exe.startswith(AGENT_PREFIX):
            found.append(int(pid))
    return found


class Phone:
    def __init__(self):
        self.knobs = connect_in_netns(PH, ("127.0.0.1", int(ENV["PHONE_SIM_KNOB_PORT"])))
        self.knob_in = self.knobs.makefile("r")
        self.adb_env = dict(ENV, ANDROID_ADB_SERVER_PORT=ENV["PHONE_SIM_ADB_PORT"],
                            HOME=os.path.join(ENV["PHONE_SIM_DIR"], "home"))

    def knob(self, line):
        self.knobs.sendall((line + "\n").encode())
        reply = self.knob_in.readline().strip()
        if not reply.startswith("ok"):
            raise Failed("knob %r: %s" % (line, reply or "no answer"))
        return reply[3:]

    def adb(self, *args, timeout=30):
        return run([ENV["E2E_ADB"], "-P", ENV["PHONE_SIM_ADB_PORT"], *args], timeout=timeout, env=self.adb_env)

    def listed(self):
        for line in self.adb("devices").stdout.splitlines()[1:]:
            w = line.split()
            if len(w) >= 2 and w[0] == SERIAL:
                return w[1]
        return ""

    def forwards(self):
        return [l for l in self.adb("forward", "--list").stdout.splitlines() if l.strip()]

    # Over TCP adb keeps a dropped phone "offline" for a minute; a USB phone vanishes at once.
    def pull(self):
        self.knob("pull")
        self.adb("disconnect", SERIAL)

    def replug(self):
        self.knob("replug")
        self.adb("connect", SERIAL)
        if not wait_until(lambda: self.listed() == "device", 20, 0.1):
            raise Failed("adb does not list the replugged phone (%r)" % self.listed())

    def plugged(self):
        return self.knob("get plugged") == "true"


# --- the application and its bridge ----------------------------------------------------------

def PcHTTPConnection(host, port, timeout):
    """HTTP to the pc's loopback, where the bridge listens."""
    return NetnsHTTPConnection(PC, host, port, timeout=timeout)


def Bridge(url):
    return bridge_client.Bridge(url, PcHTTPConnection)


class App:
    """One run of the real executable, as the pc's user starts it: no display, the home of the way
    under test."""
    count = 0

    def __init__(self, way):
        App.count += 1
        self.n = App.count
        self.errpath = os.path.join(WORK, "nuvani-%d.stderr" % self.n)
        home = way.home
        env = {
            "PATH": ENV["PATH"], "HOME": home, "USER": USER, "LOGNAME": USER, "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_RUNTIME_DIR": RUNTIME,
            "DBUS_SESSION_BUS_ADDRESS": BUS, "ANDROID_ADB_SERVER_PORT": ENV["PHONE_SIM_ADB_PORT"],
            **way.env,
        }
        self.started = time.monotonic()
        # nsenter, setpriv and the shell all exec, so this is the application's process.
        self.proc = subprocess.Popen(as_user([APP_BIN]), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, cwd=home)
        self.url = None
        self.url_seen = threading.Event()
        threading.Thread(target=self._pump, daemon=True).start()
        try:
            self._open()
        except BaseException:
            self.kill()  # an application that cannot be driven is of no use to the next check
            raise

    def _open(self):
        if not self.url_seen.wait(30) or not self.url:
            raise Failed("the application printed no UI address (exit status %s)" % self.proc.poll())
        self.bridge = Bridge(self.url)
        self.ticks = Ticks(self.bridge)
        self.ticks.start()
        # What the page does once it has loaded.
        self.bridge.rpc("GetSettings")
        self.bridge.rpc("SetUILanguage", "en")
        self.bridge.rpc("UIReady")
        first = self.ticks.wait(lambda r: True, 10, since=0)
        if not first:
            raise Failed("no tick within 10 s of the start")
        if first[1]["engineError"]:
            raise Failed("the engine did not start: %s" % first[1]["engineError"])

    def _pump(self):
        with open(self.errpath, "w") as f:
            for raw in self.proc.stderr:
                line = raw.decode(errors="replace")
                m = re.match(r"nuvani: ui at (\S+)", line)
                if m and not self.url:
                    self.url = m.group(1)
                    self.url_seen.set()
                    line = "nuvani: ui at <address>\n"  # the address carries the secret
                f.write(line)
                f.flush()
        self.url_seen.set()

    def rpc(self, op, *args):
        return self.bridge.rpc(op, *args)

    def state(self):
        rec = self.ticks.last()
        return rec["state"] if rec else None

    def running(self):
        return self.proc.poll() is None

    def quit_and_wait(self, timeout):
        """QuitApp through the bridge; the seconds until the process ended, or None."""
        t0 = time.monotonic()
        try:
            self.rpc("QuitApp")
        except (OSError, http.client.HTTPException, BridgeError):
            pass  # a process that is already going may not answer
        try:
            self.proc.wait(timeout)
            return time.monotonic() - t0
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.running():
            self.proc.kill()
        self.proc.wait()


RUNTIME = os.path.join(WORK, "run")
BUS = "unix:path=" + os.path.join(RUNTIME, "bus")
NOTES = os.path.join(WORK, "notifications.jsonl")


def users_dir(path, mode=0o755):
    """A folder of the pc's user's, with the folders above it under WORK."""
    parts = os.path.relpath(path, WORK).split(os.sep)
    for i in range(len(parts)):
        d = os.path.join(WORK, *parts[:i + 1])
        os.makedirs(d, exist_ok=True)
        os.chown(d, UID, GID)
    os.chmod(path, mode)


def notifications():
    if not os.path.exists(NOTES):
        return []
    with open(NOTES) as f:
        return [json.loads(l) for l in f if l.strip()]


def desktop_session():
    """The user's private session bus with a notification server that writes what it is shown to
    NOTES. Both are the user's: a session bus takes connections from its own user only."""
    users_dir(RUNTIME, 0o700)
    bus = subprocess.Popen(as_user(["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--address=" + BUS,
                                    "--nofork", "--print-address=1"]), stdout=subprocess.PIPE, text=True,
                           stderr=open(os.path.join(WORK, "dbus.log"), "w"))
    if not bus.stdout.readline().strip():
        raise Failed("no session bus")
    fake = subprocess.Popen(as_user(["/usr/bin/python3", FAKES, "notifications", NOTES]), stdout=subprocess.PIPE,
                            text=True, env=dict(ENV, DBUS_SESSION_BUS_ADDRESS=BUS, HOME=WORK))
    if fake.stdout.readline().strip() != "ready":
        raise Failed("the notification server did not start")
    return [fake, bus]


def own_adb_installs():
    """adb install commands still running in the pc."""
    mine = "net:[%d]" % os.stat("/run/netns/" + PC).st_ino
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/ns/net" % pid) != mine:
                continue
            argv = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"adb" and b"install" in argv:
            found.append(int(pid))
    return found


def identity(app):
    """Who the running application is: its user and its effective capabilities; "" when it is
    the pc's user holding exactly the two the package gives it."""
    try:
        status = open("/proc/%d/status" % app.proc.pid).read()
    except OSError as e:
        return "its status is unreadable (%s)" % e
    uid = int(re.search(r"^Uid:\s+\d+\s+(\d+)", status, re.M).group(1))
    caps = int(re.search(r"^CapEff:\s+([0-9a-f]+)", status, re.M).group(1), 16)
    bad = []
    if uid != UID:
        bad.append("runs as uid %d, not the user's %d" % (uid, UID))
    if caps != WANT_CAPS:
        bad.append("holds capabilities %#x, not %#x (net_admin, net_raw)" % (caps, WANT_CAPS))
    return "; ".join(bad)


def carrier(w):
    """"" when the phone carries the traffic the way under test does; else what carries it."""
    agents = agent_pids()
    app_runs = w.phone.knob("get running") == "true"
    if w.way.agent and not agents:
        return "no agent runs on the phone (its app %s)" % ("runs" if app_runs else "does not run either")
    if w.way.agent and app_runs:
        return "the phone's app runs beside the agent"
    if not w.way.agent and agents:
        return "an agent runs on the phone (pids %s)" % agents
    if not w.way.agent and not app_runs:
        return "the phone's app does not run"
    return ""


def agents_ended(w, timeout):
    """The way's end on the phone once the session is gone: an agent ends with the stream that
    started it, so nothing of this session stays on the phone. "" when so (or for the app, which
    stays installed and running by design)."""
    if not w.way.agent:
        return ""
    left = wait_until(lambda: not agent_pids(), timeout) is None
    return "agent still running %s later (pids %s)" % (secs(timeout), agent_pids()) if left else ""


# --- the checks -------------------------------------------------------------------------------

class World:
    def __init__(self):
        self.phone = Phone()
        self.app = None
        self.way = None

    def start_app(self):
        self.app = App(self.way)
        return self.app

    def leave(self):
        """Ends the application of the last way, as a user quits it."""
        if self.app and self.app.running():
            self.app.quit_and_wait(10)
            self.app.kill()
        self.app = None

    def connected(self, timeout=20):
        """Brings the world to a connected application; raises when it cannot."""
        if not self.phone.plugged():
            self.phone.replug()
        if self.app is None or not self.app.running():
            if self.app:
                self.app.kill()
            self.start_app()
        if self.app.state() != "connected":
            if self.app.state() == "idle":
                self.app.rpc("Connect")
            if not self.app.ticks.wait(lambda r: r["state"] == "connected", timeout):
                raise Failed("precondition: not connected within %d s (%s)" % (timeout, shown(self.app.ticks.last())))
        return self.app

    def traffic_flows(self):
        """A page from the far network, which only the phone reaches, and the engine counted it."""
        before = self.app.ticks.last()["sessionBytes"]
        if not far_page_ok():
            return False
        return bool(self.app.ticks.wait(lambda r: r["sessionBytes"] > before, 3))


def check_first_run(w):
    app = w.start_app()
    tick = app.ticks.last()
    settings = app.rpc("GetSettings")
    if settings.get("agreed") is not False:
        raise Failed("a fresh home should not have agreed yet: %s" % settings.get("agreed"))
    if tick["state"] != "idle":
        raise Failed("state %s before the user agreed" % tick["state"])
    settings["agreed"] = True
    app.rpc("SaveSettings", settings)
    if app.rpc("GetSettings").get("agreed") is not True:
        raise Failed("agreement not kept")
    try:
        with open(os.path.join(w.way.home, ".config", "Nuvani", "settings.json")) as f:
            saved = json.load(f).get("agreed")
    except (OSError, ValueError) as e:
        saved = e
    if saved is not True:
        raise Failed("agreement not in settings.json: %s" % saved)
    t0 = time.monotonic()
    app.rpc("Connect")
    watch = Watch(t0, 15, routes=routes_on, dns=dns_on)
    ok, took, last = app.ticks.await_state({"connected"}, t0, 5.0, 10.0)
    seen = watch.done()
    if took is None:
        return False, "not connected %s after Connect (%s)" % (secs(15), shown(last))
    place = ("routes and DNS in place after %s" % secs(max(seen.values())) if len(seen) == 2 else
             "but routes %s and DNS %s" % (half_defaults(), "on" if dns_on() else "NOT on"))
    who, way = identity(app), carrier(w)
    return ok and len(seen) == 2 and not who and not way, (
        "consent saved, connected at the tick %s after Connect (want 5 s), %s; %s; %s" % (
            secs(took), place, who or "runs as %s with net_admin and net_raw only" % USER,
            way or "carried by the %s" % ("agent" if w.way.agent else "phone's app")))


def check_traffic(w):
    app = w.connected()
    notes = []
    ok = True
    t0 = time.monotonic()
    page = far_page_ok()
    notes.append("page %s in %s" % ("ok" if page else "FAILED", secs(time.monotonic() - t0)))
    ok &= page

    before = app.ticks.last()["sessionBytes"]
    t0 = time.monotonic()
    h = hashlib.sha256()
    got = 0
    errs = open(os.path.join(WORK, "curl.stderr"), "w+")
    p = subprocess.Popen(in_pc(["curl", "-sS", "--fail", "-m", "120", "http://%s/big.bin" % FAR_NAME]),
                         stdout=subprocess.PIPE, stderr=errs)
    while True:
        b = p.stdout.read(1 << 20)
        if not b:
            break
        h.update(b)
        got += len(b)
    p.wait()
    took = time.monotonic() - t0
    same = p.returncode == 0 and got == BIG_BYTES and h.hexdigest() == BIG_SHA256
    ok &= same
    notes.append("%d MiB %s in %s (%.0f Mbit/s)" % (BIG_BYTES >> 20, "sha256 equal" if same else
                 "MISMATCH (curl %d, %d bytes, %s)" % (p.returncode, got, h.hexdigest()[:12]) +
                 (" " + open(errs.name).read().strip()[-160:] if p.returncode else ""),
                 secs(took), got * 8 / took / 1e6))
    counted = app.ticks.wait(lambda r: r["sessionBytes"] - before >= BIG_BYTES, 5)
    fast = [rec["downBps"] for t, rec in app.ticks.stream(t0, 0) if t <= t0 + took + 1.5]
    ok &= bool(counted) and max(fast, default=0) > 0
    notes.append("engine counted %s MiB, down rate up to %.0f Mbit/s" % (
        ((counted[1]["sessionBytes"] - before) >> 20) if counted else "NOT the",
        max(fast, default=0) / 1e6))

    before = app.ticks.last()["sessionBytes"]
    r = run(["iperf3", "-c", FAR_NAME, "-t", "2", "-J"], timeout=20)
    try:
        out = json.loads(r.stdout)
    except ValueError:
        out = {"error": r.stdout.strip()[-120:] or r.stderr.strip()[-120:]}
    # What the server received passed the engine; what the client wrote may partly have been in
    # flight when the test ended.
    got = out.get("end", {}).get("sum_received", {}).get("bytes", 0)
    counted = app.ticks.wait(lambda rec: rec["sessionBytes"] - before >= got, 5) if got else None
    ok &= bool(counted)
    notes.append("iperf3 upload %s" % ("%.0f Mbit/s, counted" % (got * 8 / 2 / 1e6) if counted else
                                      "FAILED (%s)" % out.get("error", "%d bytes received, not counted by the engine"
                                                              % got)))
    return ok, "; ".join(notes)


def check_cable_pull(w):
    app = w.connected()
    earlier = len(notifications())
    t0 = time.monotonic()
    w.phone.pull()
    watch = Watch(t0, 6, routes=routes_off, dns=dns_restored, home=lambda: home_page_ok(2))
    ok, took, last = app.ticks.await_state({"waiting"}, t0, 1.0, 4.0)
    notes = ["waiting at the tick %s after the pull (want 1 s)" % secs(took) if took is not None else
             "still %s %s after the pull (want waiting within 1 s)" % (shown(last), secs(5))]

    def dropped():
        return [n for n in notifications()[earlier:] if n["summary"] == "Connection lost"]

    note = wait_until(dropped, 3.0)
    ok &= bool(note)
    notes.append("\"Connection lost\" notification" if note else "NO \"Connection lost\" notification (%s)" %
                 [n["summary"] for n in notifications()[earlier:]])
    seen = watch.done()
    for what, label, limit in (("routes", "routes withdrawn", 2.0), ("dns", "DNS restored", 2.0),
                               ("home", "own network's web server by name", 5.0)):
        if what in seen and seen[what] <= limit:
            notes.append("%s in %s" % (label, secs(seen[what])))
        else:
            ok = False
            notes.append("%s NOT within %s" % (label, secs(limit)))
    if "home" not in seen:
        notes.append("(%s)" % curl("http://%s/" % HOME_NAME, 3).stderr.strip()[-120:])
    gone = agents_ended(w, 3.0)
    ok &= not gone
    if w.way.agent:
        notes.append(gone or "the agent ended with the cable")
    return ok, "; ".join(notes)


def check_replug(w):
    app = w.app
    if app is None or not app.running():
        w.start_app()
        app = w.app
    if w.phone.plugged():
        w.phone.pull()
    t0 = time.monotonic()
    w.phone.replug()
    ok, took, last = app.ticks.await_state({"connected"}, t0, 15.0, 0)
    if not ok:
        return False, "not connected 15 s after the replug (%s)" % shown(last)
    flows = w.traffic_flows()
    return flows and routes_on() and dns_on(), "connected in %s%s" % (
        secs(took), ", traffic through the phone" if flows else ", but NO traffic through the phone")


def reconnect(app):
    """Disconnect and Connect at once, as two quick clicks; seconds until the new session is
    connected, or None after 20 s."""
    t0 = time.monotonic()
    app.rpc("Disconnect")
    app.rpc("Connect")
    # A tick counting its connected time from after the Connect belongs to the new session.
    got = app.ticks.wait(lambda r: r["state"] == "connected" and r["connectedSec"] <= time.monotonic() - t0, 20,
                         since=t0)
    return got[0] - t0 if got else None


def steady_traffic(w):
    """Connected and carrying traffic, and still so two ticks later."""
    app = w.app
    if app.state() != "connected" or not w.traffic_flows():
        return False
    if not app.ticks.wait(lambda r: True, 3) or not app.ticks.wait(lambda r: True, 3):
        return False
    return app.state() == "connected" and w.traffic_flows() and routes_on() and dns_on()


def check_reconnects(w):
    app = w.connected()
    times = []
    for _ in range(5):
        took = reconnect(app)
        times.append("%.2f" % took if took is not None else "never")
    steady = steady_traffic(w)
    # Each session's agent ends with its session: one runs, the current one.
    agents = ""
    if w.way.agent and not wait_until(lambda: len(agent_pids()) == 1, 3.0):
        agents = "; %d agents run on the phone, want the current session's alone" % len(agent_pids())
    ok = "never" not in times and steady and not agents
    return ok, "connected again after %s s%s%s" % (", ".join(times), "; traffic flows" if steady else
                                                   "; NO steady traffic at the end (%s, routes %s, DNS %s)" %
                                                   (shown(app.ticks.last()), half_defaults(),
                                                    "on" if dns_on() else "off"), agents)


def check_reconnect_during_install(w):
    app = w.connected()
    w.phone.knob("install-delay %d" % SLOW_INSTALL_MS)
    w.phone.knob("set app-version " + OLD_VERSION)
    try:
        t0 = time.monotonic()
        app.rpc("Disconnect")
        app.rpc("Connect")
        if not app.ticks.wait(lambda r: r["state"] == "installing", 10, since=t0):
            raise Failed("the older app on the phone was not replaced (state %s)" % app.state())
        t1 = time.monotonic()
        app.rpc("Disconnect")
        app.rpc("Connect")
        got = app.ticks.wait(lambda r: r["state"] == "connected", 30, since=t1)
        steady = bool(got) and steady_traffic(w)
        version = w.phone.knob("get app-version")
    finally:
        w.phone.knob("install-delay 0")
    ok = steady and version == "0.2.1"
    return ok, "reconnect in the middle of a %s install: %s; phone app %s" % (
        secs(SLOW_INSTALL_MS / 1000), ("connected after %s, traffic flows" % secs(got[0] - t1)) if steady else
        ("connected after %s but NO steady traffic" % secs(got[0] - t1)) if got else
        "NOT connected within 30 s (%s)" % shown(app.ticks.last()), version)


NOTHING_LEFT = {True: "no forward, routes, DNS or agent left", False: "no forward, routes or DNS left"}


def after_exit(w):
    """What a process that has ended must have left: no forward, no routes, the original DNS."""
    bad = []
    fw = w.phone.forwards()
    if fw:
        bad.append("forwards left %s" % fw)
    if not routes_off():
        bad.append("routes left %s" % half_defaults())
    if not dns_restored():
        bad.append("DNS not restored (resolv.conf %r, queries leave by %r)" % (resolv()[:80], dns_device()))
    gone = agents_ended(w, 3.0)
    if gone:
        bad.append(gone)
    return bad


def check_quit_connected(w):
    app = w.connected()
    took = app.quit_and_wait(20)
    if took is None:
        app.kill()
    bad = after_exit(w)
    ok = took is not None and took <= 3.0 and not bad
    return ok, "process ended %s (want 3 s)%s" % ("in " + secs(took) if took is not None else "NOT within 20 s",
                                                  "; " + "; ".join(bad) if bad else "; " + NOTHING_LEFT[w.way.agent])


def check_quit_installing(w):
    if w.app and w.app.running():
        w.app.quit_and_wait(20)
        w.app.kill()
    if not w.phone.plugged():
        w.phone.replug()
    w.phone.knob("install-delay %d" % QUIT_INSTALL_MS)
    w.phone.knob("set app-version " + OLD_VERSION)
    try:
        app = w.start_app()  # agreed and auto-connect: it goes straight to the install
        if app.state() == "idle":
            app.rpc("Connect")
        if not app.ticks.wait(lambda r: r["state"] == "installing", 15, since=0):
            raise Failed("no install started (state %s)" % app.state())
        took = app.quit_and_wait(QUIT_INSTALL_MS / 1000 + 5)
        if took is None:
            app.kill()
        bad = after_exit(w)
        left = own_adb_installs()
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        if left:
            bad.append("adb install left running (pids %s, ended by the test)" % left)
    finally:
        w.phone.knob("install-delay 0")
    ok = took is not None and took <= 3.0 and not bad
    return ok, "process ended %s (want 3 s)%s" % ("in " + secs(took) if took is not None else
                                                  "NOT within %s" % secs(QUIT_INSTALL_MS / 1000 + 5),
                                                  "; " + "; ".join(bad) if bad else "; " + NOTHING_LEFT[w.way.agent])


def check_kill9(w):
    app = w.connected()
    if not (routes_on() and dns_on()):
        raise Failed("precondition: routes and DNS not in place while connected")
    t0 = time.monotonic()
    app.proc.send_signal(signal.SIGKILL)
    app.proc.wait()
    found = None
    while time.monotonic() < t0 + 12:
        r = run(["getent", "hosts", HOME_NAME], timeout=max(0.5, t0 + 12 - time.monotonic()))
        if r.returncode == 0 and r.stdout.split()[:1] == [HOME_IP]:
            found = time.monotonic() - t0
            break
        time.sleep(0.1)
    ok = found is not None and found <= 5.0
    gone = agents_ended(w, 3.0)
    return ok and not gone, ("%s resolves %s after the kill (want 5 s)" % (HOME_NAME, "in " + secs(found))
                             if found is not None else "%s does NOT resolve 12 s after the kill (resolv.conf %r)" %
                             (HOME_NAME, resolv()[:80])) + ("; " + gone if gone else
                                                            "; the agent ended with it" if w.way.agent else "")


def check_start_after_kill(w):
    if w.app and w.app.running():
        w.app.kill()
    app = w.start_app()
    t0 = app.started
    if app.state() == "idle":
        app.rpc("Connect")
    ok, took, last = app.ticks.await_state({"connected"}, t0, 20.0, 0)
    if not ok:
        return False, "not connected 20 s after the start (%s)" % shown(last)
    flows = w.traffic_flows()
    return flows, "connected %s after the start%s" % (secs(took), ", traffic through the phone" if flows else
                                                       ", but NO traffic through the phone")


class Way:
    """One way the phone carries the traffic: the application's environment for it, a home of its
    own, and the checks made on it."""

    def __init__(self, name, agent, env, checks):
        self.name, self.agent, self.env, self.checks = name, agent, env, checks
        self.home = os.path.join(WORK, "home-" + name)


CHECKS = [
    ("first run: consent and connect", check_first_run),
    ("traffic through the phone", check_traffic),
    ("cable pull", check_cable_pull),
    ("replug", check_replug),
    ("disconnect/connect x5", check_reconnects),
    ("disconnect/connect during a slow install", check_reconnect_during_install),
    ("quit while connected", check_quit_connected),
    ("quit during a slow install", check_quit_installing),
    ("kill -9 while connected: names resolve", check_kill9),
    ("kill -9: the next start connects", check_start_after_kill),
]
INSTALLS = {check_reconnect_during_install, check_quit_installing}
# The agent is the way a build with only the stand-in package takes, so it gets every check but
# the package's installs, which it never makes; the app's core gets the ones that differ between
# the two (the phone's side of connect, traffic, the cable and the process's end) and the installs.
WAYS = [
    Way("agent", True, {}, [c for c in CHECKS if c[1] not in INSTALLS]),
    # Set and empty: no agents, so the stand-in package is installed and its core carries the traffic.
    Way("app", False, {"NUVANI_AGENT_DIR": ""}, [c for c in CHECKS if c[1] is not check_reconnects]),
]


def main():
    only = [p for p in ENV.get("E2E_WAYS", "").split(",") if p]
    helpers = desktop_session()
    w = World()
    t_all = time.monotonic()
    try:
        for way in WAYS:
            if only and way.name not in only:
                continue
            w.leave()
            w.way = way
            users_dir(way.home, 0o700)
            for name, fn in way.checks:
                try:
                    ok, text = fn(w)
                except (Failed, BridgeError) as e:
                    ok, text = False, str(e)
                except (OSError, http.client.HTTPException) as e:
                    ok, text = False, "%s: %s" % (type(e).__name__, e)
                report("%s: %s" % (way.name, name), ok, text)
    finally:
        w.leave()
        for p in helpers:
            p.terminate()
            p.wait()
    failed = [n for n, ok in results if not ok]
    print("e2e: %d checks, %d failed, %s" % (len(results), len(failed), secs(time.monotonic() - t_all)))
    if failed:
        for way in WAYS:
            log = os.path.join(way.home, ".config", "Nuvani", "nuvani.log")
            if os.path.exists(log) and any(n.startswith(way.name + ":") and not ok for n, ok in results):
                print("--- last lines of %s's nuvani.log" % way.name)
                print("".join(open(log, errors="replace").readlines()[-40:]), end="")
        if os.environ.get("E2E_KEEP"):
            keep = "/tmp/nuvani-e2e-kept"
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(WORK, keep, ignore=shutil.ignore_patterns("bus", "run"))
            print("--- the pc's files are kept in " + keep)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
