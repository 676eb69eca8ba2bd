# The whole system's test world, for bash scripts: source it, then
#   e2e_world_up    four network namespaces, their servers, the phone simulator behind the cable
#                   and a private ADB server in "pc" that knows the phone; the same in three
#                   steps, for a caller that adds to the world between them:
#                     e2e_world_net, e2e_world_servers, e2e_world_phone [simulator flags]
#   e2e_export      exports the world's names, addresses and ports for the driver
#   e2e_world_down  removes everything (run it from the EXIT trap; safe to call twice)
#
#   wifi  198.51.100.10/30: the PC's own network, its router and DNS server; a web server on
#     |   198.51.100.100 (www.home.test), which the pc reaches only by its default route, so only
#     |   while no half-default routes take the traffic elsewhere. Nothing beyond: the far network
#     |   is not reachable this way.
#   pc    198.51.100.9/30 (wlan0, default route), 198.51.100.1/30 (cable0); nuvani and adb run here
#     |   with an /etc of its own (see below); nuvani as the user E2E_USER of the group "nuvani",
#     |   its copy root:nuvani 0750 with cap_net_admin and cap_net_raw, as the package leaves it
#   phone 198.51.100.2/30 (usb0): the simulator's emulated adbd; its app's core on its own loopback,
#     |   or the phone agent that the application pushes and starts (the x86_64 build, natively)
#         203.0.113.1/24, 2001:db8:1::1/64 (wwan0): the phone's mobile network
#     |
#   net   203.0.113.2/24, 2001:db8:1::2/64: web server (far.nuvani.test, a 256 MiB file), DNS,
#         iperf3
# Only the phone's app can carry the pc's traffic to net, so whatever reaches net went through it.
#
# Like a real machine, pc has one /etc that all its programs share: a holder process
# (E2E_PC_HOLDER) keeps a mount namespace whose /etc is an overlay of the host's /etc on a tmpfs of
# that namespace, with a plain resolv.conf naming the Wi-Fi router, and whose /dev/net/tun anyone
# may open, as on a desktop. Every pc-side program (the
# application, adb and its server, the clients) starts as `nsenter -t $E2E_PC_HOLDER -m -n -- CMD`,
# in the holder's mount and network namespaces, so a resolv.conf the application replaces is what
# every later program reads, and nothing it does to /etc reaches the host's. `ip netns exec` would not do:
# it mounts a file of /etc/netns/<ns> over /etc/resolv.conf anew for each program, which pins
# whatever file had that name at that moment.
#
# Set before sourcing or before the first step: E2E_PREFIX (the namespaces' names start with it;
# default nv and this shell's number), E2E_DIR_TEMPLATE (mktemp's template for E2E_DIR),
# E2E_BIG_MIB, and E2E_NET_DNS_EXTRA (an array of further dnsmasq options for net's DNS server,
# such as --address=/name/addr).
E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
E2E_BUILD=${BUILD_DIR:-build}
[ "${E2E_BUILD#/}" = "$E2E_BUILD" ] && E2E_BUILD=$E2E_ROOT/$E2E_BUILD
_e2e_w=${E2E_PREFIX:-nv$(($$ % 100000))}
E2E_PC=${_e2e_w}pc E2E_PH=${_e2e_w}ph E2E_NET=${_e2e_w}net E2E_WIFI=${_e2e_w}wifi
E2E_FAR_IP=203.0.113.2 E2E_FAR_NAME=far.nuvani.test
E2E_ROUTER_IP=198.51.100.10 E2E_HOME_IP=198.51.100.100 E2E_HOME_NAME=www.home.test
E2E_BIG_MIB=${E2E_BIG_MIB:-256}
E2E_DIR="" E2E_PC_HOLDER=""
E2E_USER=nuvani-e2e E2E_UID="" E2E_GID=""
[ -n "${E2E_NET_DNS_EXTRA+set}" ] || E2E_NET_DNS_EXTRA=()
source "$E2E_ROOT/tests/support/phone-sim.sh"
E2E_ADB=$PHONE_SIM_ADB

_e2e_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# The world's names, addresses and ports, for the driver.
e2e_export() {
  export E2E_USER E2E_UID E2E_GID E2E_PC E2E_PC_HOLDER E2E_ADB E2E_PH E2E_DIR E2E_FAR_IP E2E_FAR_NAME E2E_ROUTER_IP E2E_HOME_IP E2E_HOME_NAME E2E_BIG_MIB \
    E2E_BIG_SHA256 PHONE_SIM_SERIAL PHONE_SIM_ADB_PORT PHONE_SIM_KNOB_PORT PHONE_SIM_DIR PHONE_SIM_PID
}

e2e_world_down() {
  phone_sim_stop >/dev/null 2>&1 || true
  local ns p pids
  for ns in "$E2E_PC" "$E2E_PH" "$E2E_NET" "$E2E_WIFI"; do
    if [ -e "/run/netns/$ns" ]; then
      # Everything started in the world lives in one of its namespaces: the app, the ADB server,
      # the session bus, the servers. Again while any are left: a shell loop can start one more
      # program between the listing and its own end.
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        pids=$(ip netns pids "$ns" 2>/dev/null)
        [ -z "$pids" ] && break
        for p in $pids; do kill -9 "$p" 2>/dev/null || true; done
        sleep 0.05
      done
      # The holder is among them: with it goes pc's mount namespace and its /etc.
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  [ -n "$E2E_DIR" ] && rm -rf "$E2E_DIR"
  E2E_DIR="" E2E_PC_HOLDER=""
}

# pc's mount namespace, held by a process that only sleeps: /etc is an overlay whose upper layer is
# on a tmpfs mounted in that namespace alone, and resolv.conf there a plain file naming the Wi-Fi
# router, written once. `ip netns exec` gives the holder a namespace of its own (its mounts do not
# reach the host) with /sys showing pc's network devices; everything below happens in it, and the
# resolv.conf is only written once the overlay is in place.
_e2e_pc_holder() {
  local rw=$E2E_DIR/pc-etc ready=$E2E_DIR/pc-ready
  mkdir -p "$rw"
  ip netns exec "$E2E_PC" sh -ec '
    mount -t tmpfs -o mode=0755 nuvani-e2e-etc "$1"
    mkdir "$1/upper" "$1/work"
    mount -t overlay nuvani-e2e-etc -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
    rm -f /etc/resolv.conf
    printf "nameserver %s\n" "$2" >/etc/resolv.conf
    # A desktop'"'"'s udev leaves the TUN device open to everyone (the capability is what guards
    # it); some containers keep it for root alone.
    mount -t tmpfs -o size=4k,mode=755 nuvani-e2e-dev /dev/net
    mknod -m 666 /dev/net/tun c 10 200
    : >"$3"
    exec sleep infinity' _ "$rw" "$E2E_ROUTER_IP" "$ready" >"$E2E_DIR/pc-holder.log" 2>&1 &
  E2E_PC_HOLDER=$!
  disown "$E2E_PC_HOLDER"  # e2e_world_down ends it with the rest of pc, no job notice wanted
  local i
  for i in $(seq 1 100); do
    [ -e "$ready" ] && break
    kill -0 "$E2E_PC_HOLDER" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -e "$ready" ] || [ "$(readlink "/proc/$E2E_PC_HOLDER/ns/mnt")" = "$(readlink /proc/self/ns/mnt)" ]; then
    echo "pc's mount namespace could not be set up: $(cat "$E2E_DIR/pc-holder.log")" >&2
    return 1
  fi
}

# A file whose bytes follow from its size alone, so a run can be repeated byte for byte.
_e2e_big_file() {
  python3 - "$1" "$2" <<'EOF'
import hashlib, sys
path, mib = sys.argv[1], int(sys.argv[2])
h = hashlib.sha256()
with open(path, "wb") as f:
    for i in range(mib):
        block = hashlib.shake_256(b"nuvani-e2e-%d" % i).digest(1 << 20)
        h.update(block)
        f.write(block)
print(h.hexdigest())
EOF
}

_e2e_wait_listening() {
  local ns=$1 proto=$2 port=$3 i
  for i in $(seq 1 100); do
    _e2e_ns "$ns" ss -ln"$proto" | grep -q "[:.]$port " && return 0
    sleep 0.1
  done
  echo "nothing listens on $proto port $port in $ns" >&2
  return 1
}

e2e_world_up() {
  e2e_world_net && e2e_world_servers && e2e_world_phone --model "Pixel 7" --carrier "Nuvani Mobile" --net 5G
}

# The namespaces, their links and addresses, and pc's holder.
e2e_world_net() {
  E2E_DIR=$(mktemp -d "${E2E_DIR_TEMPLATE:-/tmp/nuvani-e2e-XXXXXX}")
  chmod 755 "$E2E_DIR"
  # Copies, so that a rebuild during the run cannot replace them underneath: the application with
  # its companion package beside it, where it looks for it, and the simulator.
  mkdir -p "$E2E_DIR/app"
  cp "$E2E_BUILD/app/nuvani" "$E2E_BUILD/app/nuvani.apk" "$E2E_DIR/app/" || return 1
  # The phone agent's builds beside it, where the application looks for them: the simulator runs
  # the x86_64 one natively; the others are there as a package ships them.
  [ -x "$E2E_BUILD/app/nuvani-agent-x86_64" ] || { echo "no $E2E_BUILD/app/nuvani-agent-x86_64: build it first" >&2; return 1; }
  cp "$E2E_BUILD"/app/nuvani-agent-* "$E2E_DIR/app/" || return 1
  # The simulator reaches the agent's abstract socket through its relay program, which it looks
  # for beside its jar.
  mkdir -p "$E2E_DIR/phone"
  cp "$PHONE_SIM_JAR" "$E2E_DIR/phone/phone-sim.jar" || return 1
  cp "$(dirname "$PHONE_SIM_JAR")/nuvani-sim-abstract-relay" "$E2E_DIR/phone/" || return 1
  PHONE_SIM_JAR=$E2E_DIR/phone/phone-sim.jar
  local ns
  for ns in "$E2E_PC" "$E2E_PH" "$E2E_NET" "$E2E_WIFI"; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
  done
  ip link add cable0 netns "$E2E_PC" type veth peer name usb0 netns "$E2E_PH" || return 1
  ip link add wlan0 netns "$E2E_PC" type veth peer name lan0 netns "$E2E_WIFI" || return 1
  ip link add wwan0 netns "$E2E_PH" type veth peer name eth0 netns "$E2E_NET" || return 1
  ip -n "$E2E_PC" addr add 198.51.100.1/30 dev cable0
  ip -n "$E2E_PH" addr add 198.51.100.2/30 dev usb0
  ip -n "$E2E_PC" addr add 198.51.100.9/30 dev wlan0
  ip -n "$E2E_WIFI" addr add "$E2E_ROUTER_IP/30" dev lan0
  ip -n "$E2E_WIFI" addr add "$E2E_HOME_IP/32" dev lo
  ip -n "$E2E_PH" addr add 203.0.113.1/24 dev wwan0
  ip -n "$E2E_NET" addr add "$E2E_FAR_IP/24" dev eth0
  ip -n "$E2E_PH" -6 addr add 2001:db8:1::1/64 dev wwan0 nodad
  ip -n "$E2E_NET" -6 addr add 2001:db8:1::2/64 dev eth0 nodad
  local l
  for l in "$E2E_PC:cable0" "$E2E_PH:usb0" "$E2E_PC:wlan0" "$E2E_WIFI:lan0" "$E2E_PH:wwan0" "$E2E_NET:eth0"; do
    ip -n "${l%%:*}" link set "${l#*:}" mtu 9000 up || return 1
  done
  ip -n "$E2E_PC" route add default via "$E2E_ROUTER_IP" dev wlan0
  ip -n "$E2E_NET" route add 198.51.100.0/30 via 203.0.113.1
  _e2e_pc_holder && _e2e_pc_user
}

# The pc's user, as the package leaves one: an account of its own in the group "nuvani", not
# root, and the program root:nuvani 0750 holding only cap_net_admin and cap_net_raw. The account
# lives in pc's /etc alone (the host's is the overlay's lower layer, never written); its home and
# runtime folders are under E2E_DIR/pc.
_e2e_pc_user() {
  local home=$E2E_DIR/pc/home
  mkdir -p "$E2E_DIR/pc"
  nsenter -t "$E2E_PC_HOLDER" -m -- sh -ec '
    getent group nuvani >/dev/null || groupadd --system nuvani
    useradd --no-create-home --home-dir "$2" --user-group --groups nuvani --shell /bin/sh "$1"' \
    _ "$E2E_USER" "$home" >"$E2E_DIR/pc-user.log" 2>&1 ||
    { echo "pc's user could not be made: $(cat "$E2E_DIR/pc-user.log")" >&2; return 1; }
  E2E_UID=$(nsenter -t "$E2E_PC_HOLDER" -m -- id -u "$E2E_USER") &&
    E2E_GID=$(nsenter -t "$E2E_PC_HOLDER" -m -- id -g "$E2E_USER") &&
    E2E_NUVANI_GID=$(nsenter -t "$E2E_PC_HOLDER" -m -- getent group nuvani | cut -d: -f3) || return 1
  chown "$E2E_UID:$E2E_GID" "$E2E_DIR/pc"
  # A change of owner clears file capabilities, so they come last.
  chown "0:$E2E_NUVANI_GID" "$E2E_DIR/app/nuvani" && chmod 0750 "$E2E_DIR/app/nuvani" &&
    setcap cap_net_admin,cap_net_raw=ep "$E2E_DIR/app/nuvani" ||
    { echo "the program's copy could not be given its group and capabilities" >&2; return 1; }
}

# net's web server, DNS and iperf3; wifi's web server and DNS.
e2e_world_servers() {
  mkdir -p "$E2E_DIR/far" "$E2E_DIR/home"
  echo "<html><body>nuvani e2e: the far network</body></html>" > "$E2E_DIR/far/index.html"
  echo "<html><body>nuvani e2e: the home network</body></html>" > "$E2E_DIR/home/index.html"
  E2E_BIG_SHA256=$(_e2e_big_file "$E2E_DIR/far/big.bin" "$E2E_BIG_MIB") || return 1

  local servers=$E2E_ROOT/tests/engine/servers.py
  _e2e_ns "$E2E_NET" python3 "$servers" http 80 "$E2E_DIR/far" >"$E2E_DIR/far-http.log" 2>&1 &
  _e2e_ns "$E2E_NET" dnsmasq --no-resolv --no-hosts --keep-in-foreground --bind-interfaces \
    --listen-address="$E2E_FAR_IP" --address="/$E2E_FAR_NAME/$E2E_FAR_IP" --address="/$E2E_FAR_NAME/2001:db8:1::2" \
    "${E2E_NET_DNS_EXTRA[@]}" --pid-file="$E2E_DIR/far-dns.pid" --log-facility=/dev/null >"$E2E_DIR/far-dns.log" 2>&1 &
  _e2e_ns "$E2E_NET" iperf3 -s -D -p 5201 --pidfile "$E2E_DIR/iperf3.pid" >/dev/null 2>&1
  _e2e_ns "$E2E_WIFI" python3 "$servers" http 80 "$E2E_DIR/home" >"$E2E_DIR/home-http.log" 2>&1 &
  _e2e_ns "$E2E_WIFI" dnsmasq --no-resolv --no-hosts --keep-in-foreground --bind-interfaces \
    --listen-address="$E2E_ROUTER_IP" --address="/$E2E_HOME_NAME/$E2E_HOME_IP" \
    --pid-file="$E2E_DIR/home-dns.pid" --log-facility=/dev/null >"$E2E_DIR/home-dns.log" 2>&1 &
  _e2e_wait_listening "$E2E_NET" t 80 && _e2e_wait_listening "$E2E_NET" u 53 && _e2e_wait_listening "$E2E_NET" t 5201 &&
    _e2e_wait_listening "$E2E_WIFI" t 80 && _e2e_wait_listening "$E2E_WIFI" u 53
}

# The phone simulator behind the cable, with these flags besides its addresses and DNS.
e2e_world_phone() {
  # The phone: its adbd on the cable, its DNS in net, the app not installed yet. adb reaches it
  # through the pc's own ADB server on a port of the run's own.
  # Its adb commands, and so the server the first of them starts, run in pc's mount namespace.
  printf '#!/bin/sh\nexec nsenter -t %s -m -n -- '"'%s'"' "$@"\n' "$E2E_PC_HOLDER" "$E2E_ADB" >"$E2E_DIR/pc-adb"
  chmod 755 "$E2E_DIR/pc-adb"
  PHONE_SIM_ADB=$E2E_DIR/pc-adb PHONE_SIM_ADB_NETNS="" PHONE_SIM_HOST=198.51.100.2
  # The phone's /data/local/tmp in the world's folder, so that it goes with the world (the
  # simulator's own temporary one outlives a simulator that is killed).
  mkdir -p "$E2E_DIR/phone/data"
  phone_sim_start "$E2E_PH" --adb-address 198.51.100.2 --dns "$E2E_FAR_IP" --data-dir "$E2E_DIR/phone/data" "$@"
}
