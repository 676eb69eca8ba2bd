#!/usr/bin/python3
"""The Debian package as an administrator and the machine's users meet it.

Run as root by tests/package/sandbox.sh inside a throw-away copy of the machine (an overlay over
its root file system, a network namespace with loopback only, a PID namespace), so dpkg, the
group and the users made here vanish with it. Argument: the folder holding the .deb, the .ddeb,
the build's nuvani.apk, packaging/linux/grant-checkout, the phone simulator, world.sh and the
whole-system world's pieces under tests/.

What is checked, in order: the package file (lintian, a stripped executable with its debug
symbols by build id, a dependency for every library it links); the installation (owner, group,
mode and capabilities of the program, the companion app beside it, icons, desktop entry,
launcher); who may start it (an account outside the group, a member whose session predates
membership, a member, who gets a running engine whose children hold no capabilities, and an
autostart entry); the member connected through the phone simulator for three DNS setups (names,
a page and a download through the phone, the machine's own names back after kill -9, /etc
untouched); the bad cases (capabilities lost, no adb, a launcher handing down ambient
capabilities); what scripts/run does to a binary built in a checkout; an upgrade; removal and
purge. One line per check; exit status 1 when any failed.
"""
import glob
import grp
import hashlib
import http.client
import json
import os
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FILES = sys.argv[1]
sys.path.insert(0, os.path.join(FILES, "tests", "e2e"))
import bridge_client  # noqa: E402  (shipped beside this file by the suite)
DEB = glob.glob(os.path.join(FILES, "*.deb"))[0]
DDEB = glob.glob(os.path.join(FILES, "*.ddeb"))[0]
BUILD_APK = os.path.join(FILES, "nuvani.apk")
EXE = "/usr/lib/nuvani/nuvani"
APK = "/usr/lib/nuvani/nuvani.apk"
LAUNCHER = "/usr/bin/nuvani"
DESKTOP = "/usr/share/applications/com.nuvani.desktop.desktop"
POLKIT_RULE = "/usr/share/polkit-1/rules.d/50-nuvani.rules"
ICON_SIZES = (16, 32, 48, 64, 128, 256)
GROUP = "nuvani"
MEMBER, OUTSIDER = "nvmember", "nvother"
CAP_NET_ADMIN, CAP_NET_RAW = 12, 13
NET_CAPS = (1 << CAP_NET_ADMIN) | (1 << CAP_NET_RAW)
WANT_CAPS = "cap_net_admin,cap_net_raw=ep"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

results = []


def report(name, ok, text):
    results.append((name, ok))
    print(("ok   " if ok else "FAIL ") + name + ": " + text, flush=True)


# setpriv execs while root's capabilities are still in effect (the exec itself drops them), so a
# file's execute permission would not be checked against the user. A shell that is the user
# through and through execs the program instead; the program keeps the shell's process id.
AS_USER_EXEC = ["/bin/sh", "-c", 'exec "$0" "$@"']


def run(argv, timeout=120, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def wait_until(pred, timeout, step=0.1):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


def deb_field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def stat_of(path):
    st = os.stat(path)
    return "%s:%s %o" % (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, st.st_mode & 0o7777)


def getcap(path):
    out = run(["getcap", path]).stdout.split()
    return out[1] if len(out) == 2 else ""


def group_members():
    r = run(["getent", "group", GROUP])
    if r.returncode != 0:
        return None
    return [m for m in r.stdout.strip().split(":")[3].split(",") if m]


def build_id(path):
    m = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path]).stdout)
    return m.group(1) if m else ""


def sections(path):
    return set(re.findall(r"\]\s+(\.\S+)", run(["readelf", "-S", "-W", path]).stdout))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# --- processes ----------------------------------------------------------------------------------

def proc_status(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(l.split(":", 1) for l in f.read().splitlines() if ":" in l)
    except OSError:
        return None
    st = {k: v.strip() for k, v in fields.items()}
    st["uid"] = int(st["Uid"].split()[0])
    for k in ("CapInh", "CapPrm", "CapEff", "CapAmb"):
        st[k] = int(st[k], 16)
    return st


def processes_of(uid):
    """pid → status of the living processes of one account (this PID namespace holds only ours)."""
    out = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_status(int(name))
            if st and st["uid"] == uid and not st["State"].startswith("Z"):
                out[int(name)] = st
    return out


def end_processes(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# --- the application and its bridge -------------------------------------------------------------

class Bridge(bridge_client.Bridge):
    """The front end's client of the bridge (tests/e2e/bridge_client.py), and the first tick."""

    def first_tick(self, timeout=15):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request("GET", "/events", headers={"Cookie": self.cookie, "Accept": "text/event-stream"})
            r = c.getresponse()
            event = None
            while True:
                line = r.readline().decode()
                if not line:
                    return None
                if line.startswith("event: "):
                    event = line[7:].strip()
                elif line.startswith("data: ") and event == "tick":
                    return json.loads(line[6:])
        finally:
            c.close()


class App:
    """One start of the program by a user, as a desktop session does it but without a display:
    the user's own home and runtime folder, the program's own process id. Each start has an ADB
    server port of its own, and the server the program starts there ends with it, so the adb
    processes a check sees are always this start's."""
    count = 0

    def __init__(self, user, argv, ambient=False):
        App.count += 1
        self.adb_port = 15037 + App.count
        self.pw = pwd.getpwnam(user)
        self.log = os.path.join(self.pw.pw_dir, ".config", "Nuvani", "nuvani.log")
        self.started_before = self.log_count("engine started")
        self.failed_before = self.log_count("engine start failed")
        rundir = "/run/user/%d" % self.pw.pw_uid
        os.makedirs(rundir, exist_ok=True)
        os.chown(rundir, self.pw.pw_uid, self.pw.pw_gid)
        os.chmod(rundir, 0o700)
        env = {"PATH": PATH, "HOME": self.pw.pw_dir, "USER": user, "LOGNAME": user, "LANG": "C.UTF-8",
               "XDG_RUNTIME_DIR": rundir, "ANDROID_ADB_SERVER_PORT": str(self.adb_port)}
        pre = ["setpriv", "--reuid", user, "--regid", user, "--init-groups"]
        if ambient:
            # What a launcher that hands down capabilities does (a service manager's
            # AmbientCapabilities=, capsh --addamb): the program's file then needs none.
            pre += ["--inh-caps", "+net_admin,+net_raw", "--ambient-caps", "+net_admin,+net_raw"]
        # Everything on the way execs, so this process is the application itself.
        self.proc = subprocess.Popen(pre + ["--"] + AS_USER_EXEC + argv, env=env, cwd=self.pw.pw_dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr = []
        self.url = None
        self.url_seen = threading.Event()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace")
            m = re.match(r"nuvani: ui at (\S+)", line)
            if m and not self.url:
                self.url = m.group(1)
                self.url_seen.set()
                line = "nuvani: ui at <address>\n"
            self.stderr.append(line)
        self.url_seen.set()

    def log_count(self, text):
        try:
            with open(self.log) as f:
                return sum(text in l for l in f)
        except OSError:
            return 0

    def log_lines(self, text):
        try:
            with open(self.log) as f:
                return [l.strip() for l in f if text in l]
        except OSError:
            return []

    def wait_engine(self, timeout=30):
        """'started' or 'failed' once the log says which happened in this run, else None."""
        def seen():
            if self.log_count("engine started") > self.started_before:
                return "started"
            if self.log_count("engine start failed") > self.failed_before:
                return "failed"
            return None
        return wait_until(seen, timeout)

    def bridge(self, timeout=30):
        if not self.url_seen.wait(timeout) or not self.url:
            raise RuntimeError("no UI address (exit status %s, stderr %r)"
                               % (self.proc.poll(), "".join(self.stderr)[-300:]))
        return Bridge(self.url)

    def status(self):
        return proc_status(self.proc.pid)

    def stop(self, timeout=20):
        """SIGTERM, as a session's end sends it; the seconds until the process ended, or None."""
        t0 = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
            secs = time.monotonic() - t0
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            secs = None
        end_processes([p for p, st in processes_of(self.pw.pw_uid).items() if st["Name"] == "adb"])
        return secs


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().decode(errors="replace").split("\0")
    except OSError:
        return []


def children_caps(user, app):
    """The other processes of the user once the ADB server on the start's own port (started by
    the engine's first device listing) is up: pid → (name, CapPrm, CapEff, CapInh, CapAmb), and
    whether that server was among them."""
    uid = pwd.getpwnam(user).pw_uid
    listen = "tcp:%d" % app.adb_port

    def server_up():
        found = {p: s for p, s in processes_of(uid).items() if p != app.proc.pid}
        return found if any(s["Name"] == "adb" and listen in cmdline(p) for p, s in found.items()) else None
    found = wait_until(server_up, 30)
    server = found is not None
    if not server:
        found = {p: s for p, s in processes_of(uid).items() if p != app.proc.pid}
    return {p: (s["Name"], s["CapPrm"], s["CapEff"], s["CapInh"], s["CapAmb"]) for p, s in found.items()}, server


def check_children(name, user, app):
    """No process the application started holds any capability."""
    kids, adb = children_caps(user, app)
    bad = {p: v for p, v in kids.items() if any(v[1:])}
    shown = "; ".join("%s %d: CapPrm %x CapEff %x CapInh %x CapAmb %x" % ((v[0], p) + v[1:]) for p, v in bad.items())
    report(name, adb and not bad,
           "%d process(es) of %s beside the application (%s), the ADB server on its port among them: %s; "
           "with capabilities: %s"
           % (len(kids), user, ", ".join(sorted({v[0] for v in kids.values()})) or "none", adb, shown or "none"))


# --- the package file ---------------------------------------------------------------------------

def check_package_file():
    r = run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "lintian",
             "--fail-on", "error,warning", "--display-info", DEB],
            env={"PATH": PATH, "HOME": "/tmp", "LANG": "C.UTF-8"})
    tags = [l for l in r.stdout.splitlines() if re.match(r"[EWIPX]: ", l)]
    shown = [l for l in tags if not l.startswith("I:")]
    report("lintian", r.returncode == 0 and not shown,
           "exit %d, %d tag(s) above info level%s; %d info tag(s)" % (r.returncode, len(shown),
                                                                       (": " + "; ".join(shown[:8])) if shown else "",
                                                                       len(tags) - len(shown)))

    tmp = tempfile.mkdtemp()
    run(["dpkg-deb", "-x", DEB, tmp + "/deb"])
    run(["dpkg-deb", "-x", DDEB, tmp + "/dbg"])
    exe = tmp + "/deb" + EXE
    bid = build_id(exe)
    secs = sections(exe)
    debug = tmp + "/dbg/usr/lib/debug/.build-id/%s/%s.debug" % (bid[:2], bid[2:])
    dsecs = sections(debug) if os.path.exists(debug) else set()
    report("stripped executable, debug symbols apart",
           bool(bid) and not (secs & {".symtab", ".debug_info", ".debug_line"}) and ".debug_info" in dsecs
           and build_id(debug) == bid and deb_field(DDEB, "Depends") == "nuvani (= %s)" % deb_field(DEB, "Version"),
           "build id %s; executable sections .symtab/.debug_*: %s; %s: %s" % (
               bid or "none", sorted(s for s in secs if s == ".symtab" or s.startswith(".debug")) or "none",
               os.path.relpath(debug, tmp + "/dbg"), ".debug_info present" if ".debug_info" in dsecs else "MISSING"))

    # Every library the executable loads must come from a package the control file depends on.
    depends = {d.strip().split()[0] for d in deb_field(DEB, "Depends").split(",")}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run(["readelf", "-d", exe]).stdout)
    cache = run(["ldconfig", "-p"]).stdout
    missing = []
    for so in needed:
        m = re.search(r"^\s+%s \(libc6,x86-64[^)]*\) => (\S+)" % re.escape(so), cache, re.M)
        owner = ""
        if m:
            path = os.path.realpath(m.group(1))
            for cand in (path, m.group(1), path.replace("/usr/lib/", "/lib/", 1)):
                s = run(["dpkg", "-S", cand])
                if s.returncode == 0:
                    owner = s.stdout.split(":")[0].strip()
                    break
        if owner not in depends:
            missing.append("%s (%s)" % (so, owner or "no package found"))
    report("a dependency for every linked library", bool(needed) and not missing,
           "%d libraries linked, all from packages in Depends%s" % (len(needed), "" if not missing else
                                                                     "; NOT declared: " + ", ".join(missing)))
    shutil.rmtree(tmp)


# --- installation -------------------------------------------------------------------------------

def install(deb):
    return run(["dpkg", "-i", deb], env={"PATH": PATH, "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"})


def check_privileges(name):
    want = {EXE: "root:nuvani 750", APK: "root:root 644", LAUNCHER: "root:root 755"}
    got = {p: stat_of(p) if os.path.exists(p) else "missing" for p in want}
    over = run(["dpkg-statoverride", "--list", EXE]).stdout.split()
    try:
        gid = grp.getgrnam(GROUP).gr_gid
    except KeyError:
        gid = None
    ok = (got == want and getcap(EXE) == WANT_CAPS and over == ["root", GROUP, "750", EXE]
          and gid is not None and gid < 1000)
    report(name, ok, "; ".join("%s %s" % (p, got[p]) for p in want)
           + "; capabilities %r; stat override %r; group %s gid %s" % (getcap(EXE), " ".join(over), GROUP, gid))


# What the rule must answer: systemd-resolved's link calls for a member, nothing for anyone else
# or for resolved's other actions (polkit's own defaults then apply).
RESOLVED_LINK_ACTIONS = ["org.freedesktop.resolve1.set-dns-servers", "org.freedesktop.resolve1.set-domains",
                         "org.freedesktop.resolve1.set-default-route", "org.freedesktop.resolve1.revert"]


def check_polkit_rule():
    """The installed rule, run as polkit runs it (JavaScript calling polkit.addRule), against a
    stand-in of polkit's subject: the answers for each action, member or not."""
    cases = [(a, GROUP, "yes") for a in RESOLVED_LINK_ACTIONS]
    cases += [(a, "users", "not-handled") for a in RESOLVED_LINK_ACTIONS]
    cases += [("org.freedesktop.resolve1.set-llmnr", GROUP, "not-handled"),
              ("org.freedesktop.NetworkManager.settings.modify.system", GROUP, "not-handled")]
    script = """
const fs = require('fs'); let rule = null;
const polkit = {Result: {YES: 'yes', NO: 'no', NOT_HANDLED: 'not-handled'}, addRule: (f) => { rule = f; }};
new Function('polkit', fs.readFileSync(process.argv[1], 'utf8'))(polkit);
for (const [id, group] of JSON.parse(process.argv[2]))
  console.log(rule({id}, {isInGroup: (g) => g === group}) || 'not-handled');
"""
    st = os.stat(POLKIT_RULE) if os.path.exists(POLKIT_RULE) else None
    r = run(["node", "-e", script, POLKIT_RULE, json.dumps([[a, g] for a, g, _ in cases])]) if st else None
    got = r.stdout.split() if r and r.returncode == 0 else []
    want = [w for _, _, w in cases]
    report("polkit rule: the group may set resolved's link, nothing more",
           st is not None and st.st_uid == 0 and (st.st_mode & 0o777) == 0o644 and got == want,
           "%s %s; answers %s (want %s)%s" % (POLKIT_RULE, "root 0%o" % (st.st_mode & 0o777) if st else "missing", got, want,
                                             "" if not r or r.returncode == 0 else ": " + r.stderr[-300:]))


def check_install():
    r = install(DEB)
    told = "sudo adduser USER nuvani" in r.stdout + r.stderr
    report("install", r.returncode == 0 and told,
           "dpkg -i exit %d; tells how to add users: %s%s" % (r.returncode, told, "" if r.returncode == 0 else
                                                               ": " + (r.stdout + r.stderr)[-400:]))
    check_privileges("program file: owner, group, mode, capabilities")

    same = os.path.exists(APK) and sha(APK) == sha(BUILD_APK)
    report("companion app beside the program", same, "%s %s the build's nuvani.apk" % (APK, "is" if same else "is NOT"))

    check_polkit_rule()

    v = run(["desktop-file-validate", DESKTOP]) if os.path.exists(DESKTOP) else None
    entry = open(DESKTOP).read() if v else ""
    exec_line = re.search(r"^Exec=(.*)$", entry, re.M)
    icon = re.search(r"^Icon=(.*)$", entry, re.M)
    prog = shutil.which(shlex.split(exec_line.group(1))[0], path=PATH) if exec_line else None
    icon_name = icon.group(1) if icon else ""
    sizes = {}
    for s in ICON_SIZES:
        p = "/usr/share/icons/hicolor/%dx%d/apps/%s.png" % (s, s, icon_name)
        sizes[s] = png_size(p) if os.path.exists(p) else None
    svg = "/usr/share/icons/hicolor/scalable/apps/%s.svg" % icon_name
    svg_ok = os.path.exists(svg) and "<svg" in open(svg).read(400)
    good_sizes = all(sizes[s] == (s, s) for s in ICON_SIZES)
    report("desktop entry and icons",
           v is not None and v.returncode == 0 and prog == LAUNCHER and good_sizes and svg_ok,
           "desktop-file-validate %s; Exec runs %s; icon %r at %s, scalable %s" % (
               "passes" if v and v.returncode == 0 else "FAILS: " + (v.stdout + v.stderr if v else "no entry"),
               prog, icon_name, ", ".join("%d:%s" % (s, "x".join(map(str, sizes[s])) if sizes[s] else "missing")
                                          for s in ICON_SIZES), "present" if svg_ok else "MISSING"))


# --- users --------------------------------------------------------------------------------------

def make_users():
    for u in (MEMBER, OUTSIDER):
        r = run(["useradd", "--create-home", "--user-group", "--shell", "/bin/bash", u])
        if r.returncode != 0:
            raise RuntimeError("useradd %s: %s" % (u, r.stderr))
    # What the installation told the administrator to do.
    r = run(["adduser", "--quiet", MEMBER, GROUP])
    if r.returncode != 0:
        raise RuntimeError("adduser: %s" % r.stderr)


def as_user(user, argv, groups=True):
    pre = ["setpriv", "--reuid", user, "--regid", user] + (["--init-groups"] if groups else ["--clear-groups"])
    pw = pwd.getpwnam(user)
    return run(pre + ["--"] + AS_USER_EXEC + argv, timeout=30, cwd=pw.pw_dir,
               env={"PATH": PATH, "HOME": pw.pw_dir, "USER": user, "LANG": "C.UTF-8"})


def check_who_may_run():
    r = as_user(OUTSIDER, [EXE])
    report("outside the group: the program refuses", r.returncode != 0 and "Permission denied" in r.stderr,
           "%s as %s: exit %d, %r" % (EXE, OUTSIDER, r.returncode, r.stderr.strip()[-120:]))
    r = as_user(OUTSIDER, [LAUNCHER])
    told = "sudo adduser %s nuvani" % OUTSIDER in r.stderr
    report("outside the group: the launcher says why", r.returncode == 126 and told,
           "%s as %s: exit %d, %r" % (LAUNCHER, OUTSIDER, r.returncode, r.stderr.strip()))
    # A member whose login session began before the administrator added them.
    r = as_user(MEMBER, [LAUNCHER], groups=False)
    told = "Log out and back in" in r.stderr
    report("member of an older session: the launcher says to log in again", r.returncode == 126 and told,
           "exit %d, %r" % (r.returncode, r.stderr.strip()))


def check_member_run():
    """A member starts Nuvani as the desktop entry does; the engine runs; nothing it starts
    holds a capability; an autostart entry made in its settings names the installed program."""
    version = deb_field(DEB, "Version")
    app = App(MEMBER, [LAUNCHER])
    try:
        engine = app.wait_engine()
        st = app.status() or {}
        exe = os.readlink("/proc/%d/exe" % app.proc.pid) if app.proc.poll() is None else "ended"
        lines = app.log_lines("engine started")
        report("member: engine running", engine == "started" and lines and lines[-1].endswith("version " + version),
               "%s; log says %r; runs %s with CapEff %x CapPrm %x CapAmb %x" % (
                   engine or "no engine line in 30 s", lines[-1] if lines else "", exe, st.get("CapEff", 0),
                   st.get("CapPrm", 0), st.get("CapAmb", 0)))
        report("member: the process holds exactly the two capabilities",
               st.get("CapEff") == NET_CAPS and st.get("CapPrm") == NET_CAPS and st.get("CapAmb") == 0 and exe == EXE,
               "CapEff %x CapPrm %x CapInh %x CapAmb %x (want %x, %x, 0, 0)"
               % (st.get("CapEff", 0), st.get("CapPrm", 0), st.get("CapInh", 0), st.get("CapAmb", 0), NET_CAPS,
                  NET_CAPS))
        check_children("member: programs it starts get no capabilities", MEMBER, app)

        b = app.bridge()
        tick = b.first_tick()
        settings = b.rpc("GetSettings")
        settings["startWithWindows"] = True
        b.rpc("SaveSettings", settings)
        entry = os.path.join(app.pw.pw_dir, ".config", "autostart", "nuvani.desktop")
        argv = autostart_argv(entry)
        report("member: autostart entry names the installed program", argv == [EXE, "--minimized"],
               "first tick engineError %r; %s runs %s" % (tick.get("engineError") if tick else None, entry, argv))
    finally:
        secs = app.stop()
    report("member: SIGTERM ends it", secs is not None and app.proc.returncode == 0,
           "ended in %s s with status %s" % ("%.1f" % secs if secs is not None else "no", app.proc.returncode))


def autostart_argv(path):
    try:
        text = open(path).read()
    except OSError:
        return None
    m = re.search(r"^Exec=(.*)$", text, re.M)
    # A desktop entry's string escapes first, then its quoting rules (those of a shell word here).
    return shlex.split(m.group(1).replace("\\\\", "\\")) if m else None


# --- a member connected through the phone ---------------------------------------------------------
#
# The sandbox becomes the member's machine on a network (tests/package/world.sh): its Wi-Fi with
# the machine's own DNS server, and a cable to the phone simulator, whose resolver alone knows the
# far network's names. For each way a desktop hands out its DNS servers, the member starts the
# installed program, connects, and then names must come from the phone's resolver, a page and a
# download must pass through it, and after kill -9 names must come from the machine's own
# servers again, with nothing in /etc changed.

RESOLV = "/etc/resolv.conf"
RESOLVED_STUB_FILE = "/run/systemd/resolve/stub-resolv.conf"
SYSTEM_BUS = "/run/dbus/system_bus_socket"
STANDIN = os.path.join(FILES, "tests", "support", "resolved_standin.py")
FAR_PAGE = "<html><body>nuvani e2e: the far network</body></html>\n"
FAR_IPV6 = "2001:db8:1::2"
# Names must be back within this long after the program is killed.
RESTORE_S = 5.0
NM_HEADER = "# Generated by NetworkManager\n"
# {router} and {roam} stand for the Wi-Fi router's DNS and the one of the network roamed to.
DNS_SETUPS = [
    # Debian's desktop: NetworkManager rewrites a plain file, here also at a roam while connected.
    {"name": "NetworkManager's resolv.conf", "conf": NM_HEADER + "search home.test\nnameserver {router}\n",
     "roam": NM_HEADER + "search home.test\nnameserver {roam}\n"},
    # Ubuntu, Fedora: the file is resolved's stub, the servers sit on the links in resolved.
    {"name": "systemd-resolved's stub", "conf": "# This is resolved's stub file.\nnameserver 127.0.0.53\n"
     "options edns0 trust-ad\nsearch .\n", "resolved": True},
    # Written once by an administrator; nothing manages it.
    {"name": "a static resolv.conf", "conf": "domain home.test\nnameserver {router}\noptions timeout:2 attempts:2\n"},
]


def start_world():
    """Builds the network once; its names and ports."""
    env_file = os.path.join(FILES, "world.env")
    with open(os.path.join(FILES, "world.log"), "w") as log:
        r = subprocess.run(["/bin/bash", os.path.join(FILES, "world.sh"), env_file], stdin=subprocess.DEVNULL,
                           stdout=log, stderr=subprocess.STDOUT, timeout=180)
    if r.returncode != 0:
        raise RuntimeError("the network around the sandbox: %s" % open(os.path.join(FILES, "world.log")).read()[-600:])
    with open(env_file) as f:
        return dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)


def member_env(extra=None):
    pw = pwd.getpwnam(MEMBER)
    env = {"PATH": PATH, "HOME": pw.pw_dir, "USER": MEMBER, "LANG": "C.UTF-8"}
    env.update(extra or {})
    return env


def as_member(argv, timeout=30, extra_env=None, **kw):
    """A program run by the member, as its session runs it."""
    pre = ["setpriv", "--reuid", MEMBER, "--regid", MEMBER, "--init-groups", "--"]
    try:
        return subprocess.run(pre + AS_USER_EXEC + argv, timeout=timeout, cwd=pwd.getpwnam(MEMBER).pw_dir,
                              env=member_env(extra_env), stdin=subprocess.DEVNULL, **kw)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(argv, -1, "", "timed out after %s s" % timeout)


def lookup(name, limit=3):
    """The addresses `getent hosts` gives the member for name within `limit` s (a set; empty when
    none)."""
    r = as_member(["timeout", str(limit), "getent", "hosts", name], timeout=limit + 10, capture_output=True, text=True)
    return {l.split()[0] for l in r.stdout.splitlines() if l.split()} if r.returncode == 0 else set()


# The DNS servers here do not answer names they do not know: a lookup that must fail takes its
# whole time limit, so a moment is timed by the name that must resolve, with short lookups.

def phone_answers(world, limit=3):
    far = lookup(world["FAR_NAME"], limit)
    return bool(far) and far <= {world["FAR_IP"], FAR_IPV6}


def own_network_answers(world, limit=3):
    return lookup(world["HOME_NAME"], limit) == {world["HOME_IP"]}


def through_phone(world):
    """Names come from the phone's resolver: the far name resolves, the home network's does not."""
    return phone_answers(world) and not lookup(world["HOME_NAME"])


def through_own_network(world):
    return own_network_answers(world) and not lookup(world["FAR_NAME"])


def etc_snapshot():
    """Every entry under /etc, and what resolv.conf leads to: kind, owner, mode and content."""
    out = {}
    paths = [RESOLV]
    for top, dirs, names in os.walk("/etc"):
        paths += [os.path.join(top, n) for n in dirs + names]
    real = os.path.realpath(RESOLV)
    if not real.startswith("/etc/"):
        paths.append(real)
    for p in paths:
        try:
            st = os.lstat(p)
        except OSError:
            out[p] = None
            continue
        if os.path.islink(p):
            body = "-> " + os.readlink(p)
        elif os.path.isfile(p):
            body = sha(p)
        else:
            body = ""
        out[p] = (st.st_mode, st.st_uid, st.st_gid, body)
    return out


def etc_changes(before, after):
    return sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))


def write_resolv(text, link=None):
    """/etc/resolv.conf as the setup's manager writes it: a new file renamed over the old one, or
    a link to the manager's own file."""
    tmp = RESOLV + ".tmp"
    if link:
        os.makedirs(os.path.dirname(link), exist_ok=True)
        with open(link + ".tmp", "w") as f:
            f.write(text)
        os.replace(link + ".tmp", link)
        if os.path.lexists(tmp):
            os.remove(tmp)
        os.symlink(os.path.relpath(link, "/etc"), tmp)
    else:
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, 0o644)
    os.replace(tmp, RESOLV)


class ResolvedStandIn:
    """A system bus at its usual place and a stand-in of systemd-resolved on it
    (tests/support/resolved_standin.py): the Wi-Fi link's server as a network manager gives it,
    polkit's answers as the package's rule leaves them for the group, and resolved's stub on
    127.0.0.53 sending each query to the links resolved would pick, bound to them."""

    def __init__(self, world):
        self.dir = tempfile.mkdtemp(prefix="resolved-")
        self.procs = []
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
""" % SYSTEM_BUS)
        os.makedirs(os.path.dirname(SYSTEM_BUS), exist_ok=True)
        self.procs.append(subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"],
                                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "bus.log"), "w")))
        if not wait_until(lambda: os.path.exists(SYSTEM_BUS), 10):
            raise RuntimeError("the system bus did not start")
        os.chmod(SYSTEM_BUS, 0o666)
        self.out = os.path.join(self.dir, "standin.out")
        self.state = os.path.join(self.dir, "state.json")
        self.procs.append(subprocess.Popen(
            ["/usr/bin/python3", STANDIN, "unix:path=" + SYSTEM_BUS, "--log", os.path.join(self.dir, "calls.jsonl"),
             "--state", self.state, "--polkit-group", str(grp.getgrnam(GROUP).gr_gid),
             "--link-dns", "wlan0=" + world["ROUTER_IP"], "--stub", "127.0.0.53"],
            stdout=open(self.out, "w"), stderr=subprocess.STDOUT))
        if not wait_until(lambda: "ready" in open(self.out).read(), 10):
            raise RuntimeError("the resolved stand-in did not start: %s" % open(self.out).read()[-300:])

    def links(self):
        try:
            with open(self.state) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if os.path.exists(SYSTEM_BUS):
            os.remove(SYSTEM_BUS)
        shutil.rmtree(self.dir, ignore_errors=True)


def download(url, expect_bytes, expect_sha):
    """The member's curl of url into a file; (whether it arrived whole, what was seen)."""
    path = os.path.join(pwd.getpwnam(MEMBER).pw_dir, "download.bin")
    t0 = time.monotonic()
    r = as_member(["curl", "-sS", "--fail", "-m", "120", "-o", path, url], timeout=130, capture_output=True, text=True)
    took = time.monotonic() - t0
    got = os.path.getsize(path) if os.path.exists(path) else 0
    digest = sha(path) if got else ""
    if os.path.exists(path):
        os.remove(path)
    ok = r.returncode == 0 and got == expect_bytes and digest == expect_sha
    return ok, "%d MiB in %.1f s, sha256 %s%s" % (got >> 20, took, "equal" if digest == expect_sha else "DIFFERS",
                                                  "" if r.returncode == 0 else " (curl: %s)" % r.stderr.strip()[-160:])


def shown(rec):
    if not rec:
        return "no tick"
    return "state %s%s" % (rec["state"], " (%s)" % rec["message"] if rec.get("message") else "")


def connect_member(world, app):
    """The member's first steps: the phone on adb (a network phone is connected by hand; a USB one
    appears by itself), consent, Connect. (seconds until connected or None, the last tick)."""
    adb_env = {"ANDROID_ADB_SERVER_PORT": str(app.adb_port)}
    def listed():
        # Into a file, not a pipe: a server adb starts keeps its descriptors.
        with tempfile.TemporaryFile("w+") as out:
            as_member(["adb", "connect", world["PHONE_SERIAL"]], extra_env=adb_env, stdout=out,
                      stderr=subprocess.STDOUT)
            out.seek(0)
            app.adb_said = out.read().strip()
        r = as_member(["adb", "devices"], extra_env=adb_env, capture_output=True, text=True)
        return "%s\tdevice" % world["PHONE_SERIAL"] in r.stdout
    # The program's first device listing starts the same server: a connect racing it is lost.
    if not wait_until(listed, 30, step=1):
        return None, None
    b = app.bridge()
    ticks = bridge_client.Ticks(b)
    ticks.start()
    app.ticks = ticks
    settings = b.rpc("GetSettings")
    settings["agreed"] = True
    b.rpc("SaveSettings", settings)
    b.rpc("UIReady")
    t0 = time.monotonic()
    b.rpc("Connect")
    got = ticks.wait(lambda r: r["state"] == "connected", 60, since=t0)
    return (got[0] - t0 if got else None), (got[1] if got else ticks.last())


def show_tail(what, path, n):
    """The last lines of a log, under a failed check."""
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()[-n:]
    except OSError as e:
        lines = [str(e)]
    print("     %s:\n%s" % (what, "\n".join("       " + l for l in lines)), flush=True)


def check_setup(world, setup):
    name = setup["name"]
    conf = setup["conf"].format(router=world["ROUTER_IP"], roam=world["ROAM_DNS_IP"])
    resolved = None
    if setup.get("resolved"):
        write_resolv(conf, link=RESOLVED_STUB_FILE)
        resolved = ResolvedStandIn(world)
    else:
        write_resolv(conf)
    app = None
    try:
        if not wait_until(lambda: through_own_network(world), 5):
            report(name + ": the machine's own names before connecting", False,
                   "%s gives %s, %s gives %s" % (world["HOME_NAME"], lookup(world["HOME_NAME"]) or "nothing",
                                                 world["FAR_NAME"], lookup(world["FAR_NAME"]) or "nothing"))
            return
        before = etc_snapshot()
        app = App(MEMBER, [LAUNCHER])
        engine = app.wait_engine()
        took, last = connect_member(world, app) if engine == "started" else (None, None)
        st = app.status() or {}
        report(name + ": a member without root connects through the phone", took is not None,
               "engine %s; %s; uid %s, CapEff %x" % (
                   engine, "connected %.1f s after Connect" % took if took is not None else
                   "NOT connected within 60 s (%s; log: %s)" % (shown(last), " | ".join(app.log_lines("")[-3:])),
                   st.get("uid"), st.get("CapEff", 0)))
        if took is None:
            print("     adb connect: %s" % getattr(app, "adb_said", "not run"), flush=True)
            show_tail("the member's log", app.log, 25)
            show_tail("the phone simulator's log", os.path.join(world["PHONE_DIR"], "sim.log"), 15)
            return
        t0 = time.monotonic()
        names = wait_until(lambda: through_phone(world), 5)
        link = resolved.links() if resolved else None
        report(name + ": names resolve through the phone", bool(names),
               "%s is %s, %s %s (after %.1f s)%s" % (
                   world["FAR_NAME"], ", ".join(sorted(lookup(world["FAR_NAME"]))) or "NOT found", world["HOME_NAME"],
                   "unknown to the phone" if not lookup(world["HOME_NAME"]) else "answered by the PC's own server",
                   time.monotonic() - t0, "; resolved's links %s" % json.dumps(link) if resolved else ""))
        if not names:
            show_tail("the member's log", app.log, 25)
            show_tail("the phone simulator's log", os.path.join(world["PHONE_DIR"], "sim.log"), 25)
        page = as_member(["curl", "-sS", "--fail", "-m", "20", "http://%s/" % world["FAR_NAME"]], timeout=30,
                         capture_output=True, text=True)
        big_ok, big = download("http://%s/big.bin" % world["FAR_NAME"], int(world["BIG_BYTES"]), world["BIG_SHA256"])
        report(name + ": a page and a 10 MiB download through the phone", page.stdout == FAR_PAGE and big_ok,
               "page %s; %s" % ("equal" if page.stdout == FAR_PAGE else "WRONG (%r)" % (page.stdout + page.stderr)[-120:],
                                big))
        if setup.get("roam"):
            # A Wi-Fi roam: the manager writes the new network's server; the old one is gone.
            write_resolv(setup["roam"].format(router=world["ROUTER_IP"], roam=world["ROAM_DNS_IP"]))
            before[RESOLV] = etc_snapshot()[RESOLV]
            t0 = time.monotonic()
            followed = wait_until(lambda: phone_answers(world, 1), 5, step=0.05)
            secs = time.monotonic() - t0
            followed = followed and through_phone(world)
            report(name + ": after a roam to another DNS server, names still resolve through the phone",
                   bool(followed), "%s %s" % (world["FAR_NAME"], "resolved %.1f s after the new file" % secs
                                             if followed else "NOT resolved through the phone within 5 s"))
        os.kill(app.proc.pid, signal.SIGKILL)
        t0 = time.monotonic()
        # Short lookups, so that one sent into the dying adapter costs no more than a second.
        back = wait_until(lambda: own_network_answers(world, 1), RESTORE_S + 5, step=0.05)
        secs = time.monotonic() - t0
        back = back and through_own_network(world)
        app.proc.wait()
        changed = etc_changes(before, etc_snapshot())
        report(name + ": after kill -9 names come from the machine's own servers, /etc unchanged",
               bool(back) and secs <= RESTORE_S and not changed,
               "%s in %.1f s (want %.0f s); /etc %s" % (
                   world["HOME_NAME"] + " resolved by the own network" if back else "own network's names NOT back",
                   secs, RESTORE_S, "unchanged byte for byte" if not changed else "CHANGED: " + ", ".join(changed[:8])))
    finally:
        if app:
            app.stop()
        if resolved:
            resolved.stop()


def check_member_connects():
    # Put aside as it is (a file or a link) and put back the same way after the three setups.
    saved = "/root/resolv.conf.pkgtest"
    original = etc_snapshot()[RESOLV]
    link = os.readlink(RESOLV) if os.path.islink(RESOLV) else None
    if link is None and os.path.exists(RESOLV):
        shutil.copy2(RESOLV, saved)
    try:
        world = start_world()
        for setup in DNS_SETUPS:
            try:
                check_setup(world, setup)
            except Exception as e:  # the next setup still runs
                report(setup["name"], False, "%s: %s" % (type(e).__name__, e))
    finally:
        if os.path.lexists(RESOLV):
            os.remove(RESOLV)
        if link is not None:
            os.symlink(link, RESOLV)
        elif os.path.exists(saved):
            shutil.copy2(saved, RESOLV)
            os.remove(saved)
    if etc_snapshot()[RESOLV] != original:
        report("the machine's resolv.conf given back", False, "differs from before the checks")


# --- bad cases ----------------------------------------------------------------------------------

def start_and_read_error(argv, ambient=False):
    app = App(MEMBER, argv, ambient=ambient)
    try:
        engine = app.wait_engine()
        tick = app.bridge().first_tick()
        return app, engine, (tick or {}).get("engineError")
    finally:
        app.stop()


def check_capabilities_lost():
    run(["setcap", "-r", EXE])
    app, engine, err = start_and_read_error([LAUNCHER])
    named = bool(err) and "dpkg-reconfigure nuvani" in err and "CAP_NET_ADMIN" in err
    report("capabilities lost: the application says so and how to fix it", engine == "failed" and named,
           "engine %s; engineError %r" % (engine, err))
    os.chmod(EXE, 0o755)  # and the file's mode changed by hand as well
    r = run(["dpkg-reconfigure", "--frontend=noninteractive", "nuvani"],
            env={"PATH": PATH, "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"})
    report("capabilities lost: dpkg-reconfigure gives them back, and the mode",
           r.returncode == 0 and getcap(EXE) == WANT_CAPS and stat_of(EXE) == "root:nuvani 750",
           "exit %d; capabilities %r; %s" % (r.returncode, getcap(EXE), stat_of(EXE)))


def check_without_adb():
    adb = shutil.which("adb", path=PATH)
    hidden = adb + ".hidden"
    os.rename(adb, hidden)
    try:
        app, engine, err = start_and_read_error([LAUNCHER])
    finally:
        os.rename(hidden, adb)
    report("no adb: the application says what to install", bool(err) and "install the adb package" in err,
           "engine %s; engineError %r" % (engine, err))


def check_ambient():
    """A capability-less copy started with ambient capabilities: the engine may use them, but
    they must not reach adb."""
    copy = "/usr/local/lib/nuvani-ambient/nuvani"
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copyfile(EXE, copy)
    os.chmod(copy, 0o755)
    app = App(MEMBER, [copy], ambient=True)
    try:
        engine = app.wait_engine()
        st = app.status() or {}
        report("ambient capabilities: the engine runs, the process keeps none to hand down",
               engine == "started" and st.get("CapEff") == NET_CAPS and st.get("CapAmb") == 0 and st.get("CapInh") == 0,
               "engine %s; CapEff %x CapInh %x CapAmb %x (getcap of the copy %r)" % (
                   engine, st.get("CapEff", 0), st.get("CapInh", 0), st.get("CapAmb", 0), getcap(copy)))
        check_children("ambient capabilities: programs it starts get none", MEMBER, app)
    finally:
        app.stop()
    shutil.rmtree(os.path.dirname(copy))


# --- a source checkout ---------------------------------------------------------------------------

def check_checkout():
    """What scripts/run does to the binary it built (packaging/linux/grant-checkout): under sudo,
    only the group of the user who ran sudo may run it, with the capabilities; run by root
    itself, root's group."""
    grant = os.path.join(FILES, "grant-checkout")
    d = tempfile.mkdtemp(prefix="checkout-")
    os.chmod(d, 0o755)
    binary = os.path.join(d, "nuvani")
    shutil.copyfile(EXE, binary)
    os.chmod(binary, 0o755)
    env = {"PATH": PATH, "LANG": "C.UTF-8"}
    r = run([grant, binary], env=dict(env, SUDO_USER=OUTSIDER))
    got = stat_of(binary)
    report("checkout under sudo: the invoking user's group only, with the capabilities",
           r.returncode == 0 and got == "root:%s 750" % OUTSIDER and getcap(binary) == WANT_CAPS,
           "exit %d; %s; capabilities %r" % (r.returncode, got, getcap(binary)))
    refused = as_user(MEMBER, [binary])
    app = App(OUTSIDER, [binary])
    try:
        engine = app.wait_engine()
    finally:
        app.stop()
    report("checkout under sudo: that user runs the engine, another may not run it",
           engine == "started" and refused.returncode != 0 and "Permission denied" in refused.stderr,
           "%s: engine %s; %s: exit %d %r"
           % (OUTSIDER, engine, MEMBER, refused.returncode, refused.stderr.strip()[-80:]))

    shutil.copyfile(EXE, binary)  # a rebuild: a new file, mode 0755, no capabilities
    os.chmod(binary, 0o755)
    r = run([grant, binary], env=env)
    got = stat_of(binary)
    report("checkout as root: root's group",
           r.returncode == 0 and got == "root:root 750" and getcap(binary) == WANT_CAPS,
           "exit %d; %s; capabilities %r" % (r.returncode, got, getcap(binary)))
    shutil.rmtree(d)


# --- upgrade, removal, purge --------------------------------------------------------------------

def check_upgrade():
    """A newer package unpacks a new program file without capabilities; dpkg's stat override and
    the configure step must give back the owner, mode and capabilities, and the user's autostart
    entry must start the new program."""
    tmp = tempfile.mkdtemp()
    run(["dpkg-deb", "-R", DEB, tmp + "/pkg"])
    control = tmp + "/pkg/DEBIAN/control"
    old = deb_field(DEB, "Version")
    newer = old + "+pkgtest1"
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: .*$", "Version: " + newer, text, flags=re.M))
    run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", tmp + "/pkg", tmp + "/newer.deb"])
    r = install(tmp + "/newer.deb")
    shutil.rmtree(tmp)
    installed = run(["dpkg-query", "-W", "-f", "${Version}", "nuvani"]).stdout
    report("upgrade", r.returncode == 0 and installed == newer and MEMBER in (group_members() or []),
           "dpkg -i exit %d; installed %s; members of %s: %s" % (r.returncode, installed, GROUP, group_members()))
    check_privileges("upgrade: owner, group, mode, capabilities again")

    argv = autostart_argv(os.path.join(pwd.getpwnam(MEMBER).pw_dir, ".config", "autostart", "nuvani.desktop"))
    if not argv:
        report("upgrade: the autostart entry starts the new program", False, "no autostart entry")
        return
    app = App(MEMBER, argv)
    try:
        engine = app.wait_engine()
    finally:
        app.stop()
    report("upgrade: the autostart entry starts the new program", engine == "started",
           "%s: engine %s" % (" ".join(argv), engine))


def user_files():
    home = pwd.getpwnam(MEMBER).pw_dir
    paths = [os.path.join(home, ".config", "Nuvani", "settings.json"),
             os.path.join(home, ".config", "Nuvani", "nuvani.log"),
             os.path.join(home, ".config", "autostart", "nuvani.desktop")]
    return {p: sha(p) if os.path.exists(p) else None for p in paths}


def check_remove_and_purge():
    before = user_files()
    env = {"PATH": PATH, "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8"}
    shipped = ([EXE, APK, LAUNCHER, DESKTOP, POLKIT_RULE, "/usr/share/man/man1/nuvani.1.gz",
                "/usr/share/icons/hicolor/scalable/apps/nuvani.svg"]
               + ["/usr/share/icons/hicolor/%dx%d/apps/nuvani.png" % (s, s) for s in ICON_SIZES])
    r = run(["dpkg", "--remove", "nuvani"], env=env)
    left = [p for p in shipped if os.path.lexists(p)]
    report("remove", r.returncode == 0 and not left and group_members() is not None and user_files() == before,
           "exit %d; shipped files left: %s; group kept: %s; the user's settings, log and autostart entry unchanged: %s"
           % (r.returncode, left or "none", group_members() is not None, user_files() == before))
    r = run(["dpkg", "--purge", "nuvani"], env=env)
    over = run(["dpkg-statoverride", "--list", EXE])
    status = run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "nuvani"]).stdout or "unknown"
    in_groups = GROUP in run(["id", "-Gn", MEMBER]).stdout.split()
    kept = user_files() == before and all(before.values())
    report("purge", r.returncode == 0 and group_members() is None and over.stdout == "" and not in_groups
           and not os.path.exists("/usr/lib/nuvani") and status in ("not-installed", "unknown") and kept,
           "exit %d; group %s; stat override %r; %s in group: %s; /usr/lib/nuvani %s; dpkg status %s; "
           "user's files kept: %s" % (r.returncode, "gone" if group_members() is None else "STILL THERE",
                                      over.stdout.strip(), MEMBER, in_groups,
                                      "present" if os.path.exists("/usr/lib/nuvani") else "gone", status, kept))


def main():
    steps = [check_package_file, check_install, make_users, check_who_may_run, check_member_run,
             check_member_connects, check_capabilities_lost, check_without_adb, check_ambient, check_checkout,
             check_upgrade, check_remove_and_purge]
    for step in steps:
        try:
            step()
        except Exception as e:  # a step that cannot finish is a failed check, and the rest still runs
            report(getattr(step, "__name__", "step"), False, "%s: %s" % (type(e).__name__, e))
    failed = [n for n, ok in results if not ok]
    print("%d checks, %d failed%s" % (len(results), len(failed), (": " + ", ".join(failed)) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
