# The engine's test world, for bash scripts: source it, then
#   world_up        three namespaces joined by veth pairs, servers in "net", the engine's
#                   harness in "pc" (coproc ENG), the phone simulator's core in "phone"
#   eng CMD         one harness command; prints its answer, fails on "err ..."
#   in_pc CMD...    runs a command in the pc namespace (with its own resolv.conf)
#   world_phone_adb replaces the phone by one reached the product's way: its emulated adbd on
#                   198.51.100.2, its core on the phone's own loopback, a private adb server in
#                   "pc" and "adb forward tcp:ADB_LOCAL tcp:27240"; attach with
#                   "eng attach 127.0.0.1:$ADB_LOCAL"
#   adb_forward     (re)makes that forward, e.g. after a replug
#   world_down      removes everything (run it from the EXIT trap; safe to call twice)
#
#   pc    198.51.100.1/30 --- 198.51.100.2/30   phone (forwards for the pc's direct path)
#                                                203.0.113.1/24, 2001:db8:1::1/64
#                                                   |
#   net   203.0.113.2/24, 2001:db8:1::2/64 (HTTP :80, DNS :53, TCP and UDP echo :7, half-close :9,
#         iperf3 :5201, probe targets :8443 :8444)
WORLD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${BUILD_DIR:-build}
[ "${BUILD#/}" = "$BUILD" ] && BUILD=$WORLD_ROOT/$BUILD
W=en$(( $$ % 100000 ))
PC=${W}pc PH=${W}ph NET=${W}net
TUN=${W}t
NET_IP=203.0.113.2 NET_IP6=2001:db8:1::2
WORLD_DIR=""
source "$WORLD_ROOT/tests/support/phone-sim.sh"

in_pc() { ip netns exec "$PC" "$@"; }
in_net() { ip netns exec "$NET" "$@"; }

world_down() {
  if [ -n "${HARNESS_PID:-}" ] && kill -0 "$HARNESS_PID" 2>/dev/null; then
    echo quit >&"${ENG[1]}" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$HARNESS_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$HARNESS_PID" 2>/dev/null || true
  fi
  HARNESS_PID=""
  phone_sim_stop >/dev/null 2>&1 || true
  for ns in "$PC" "$PH" "$NET"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
      ip netns del "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$WORLD_DIR" ] && rm -rf "$WORLD_DIR"
  WORLD_DIR=""
}

world_phone_adb() {
  phone_sim_stop >/dev/null 2>&1
  PHONE_SIM_ADB_NETNS=$PC PHONE_SIM_HOST=198.51.100.2
  phone_sim_start "$PH" --adb-address 198.51.100.2 --token "$TOKEN" --dns "$NET_IP" || return 1
  ADB_LOCAL=""
  adb_forward
}

adb_forward() {
  local out
  out=$(phone_sim_adb -s "$PHONE_SIM_SERIAL" forward "tcp:${ADB_LOCAL:-0}" tcp:27240) || return 1
  # Port 0 lets the server choose; it prints its choice.
  [ -n "$ADB_LOCAL" ] || ADB_LOCAL=$out
  [ -n "$ADB_LOCAL" ]
}

# The answer is also left in ENG_OUT: a coprocess's descriptors do not reach $(...) subshells,
# so callers run eng directly and read ENG_OUT.
eng() {
  ENG_OUT=""
  [ -n "${ENG[1]:-}" ] || { echo "harness is gone" >&2; return 1; }
  echo "$*" >&"${ENG[1]}" || return 1
  IFS= read -r -t 120 ENG_OUT <&"${ENG[0]}" || { echo "harness did not answer '$*'" >&2; return 1; }
  [ "${ENG_OUT#err}" = "$ENG_OUT" ]
}

world_up() {
  WORLD_DIR=$(mktemp -d /tmp/nuvani-engine-XXXXXX)
  ip netns add "$PC" && ip netns add "$PH" && ip netns add "$NET" || return 1
  for ns in "$PC" "$PH" "$NET"; do ip -n "$ns" link set lo up; done
  ip link add "${W}a" netns "$PC" type veth peer name "${W}b" netns "$PH" || return 1
  ip link add "${W}c" netns "$PH" type veth peer name "${W}d" netns "$NET" || return 1
  ip -n "$PC" addr add 198.51.100.1/30 dev "${W}a"
  ip -n "$PH" addr add 198.51.100.2/30 dev "${W}b"
  ip -n "$PH" addr add 203.0.113.1/24 dev "${W}c"
  ip -n "$NET" addr add "$NET_IP/24" dev "${W}d"
  ip -n "$PH" -6 addr add 2001:db8:1::1/64 dev "${W}c" nodad
  ip -n "$NET" -6 addr add "$NET_IP6/64" dev "${W}d" nodad
  for l in "$PC:${W}a" "$PH:${W}b" "$PH:${W}c" "$NET:${W}d"; do
    ip -n "${l%%:*}" link set "${l#*:}" mtu 9000 up
  done
  # The pc's own network: a default route through the phone namespace, which forwards to net.
  ip -n "$PC" route add default via 198.51.100.2 metric 100
  ip netns exec "$PH" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$NET" route add 198.51.100.0/30 via 203.0.113.1
  ip -n "$NET" -6 route add default via 2001:db8:1::1
  ip -n "$PH" -6 route add default via 2001:db8:1::2 2>/dev/null || true
  # Name resolution of each namespace, bind-mounted over /etc/resolv.conf by ip netns exec.
  mkdir -p "/etc/netns/$PC" "/etc/netns/$PH"
  echo "nameserver 198.51.100.2" > "/etc/netns/$PC/resolv.conf"
  echo "nameserver $NET_IP" > "/etc/netns/$PH/resolv.conf"

  mkdir -p "$WORLD_DIR/www"
  echo "<html><body>nuvani engine test page</body></html>" > "$WORLD_DIR/www/index.html"
  in_net python3 "$WORLD_ROOT/tests/engine/servers.py" http 80 "$WORLD_DIR/www" >/dev/null 2>&1 &
  in_net python3 "$WORLD_ROOT/tests/engine/servers.py" udpecho 7 >/dev/null 2>&1 &
  in_net python3 "$WORLD_ROOT/tests/engine/servers.py" halfclose 9 >/dev/null 2>&1 &
  in_net python3 "$WORLD_ROOT/tests/engine/servers.py" echo 7 >/dev/null 2>&1 &
  in_net python3 "$WORLD_ROOT/tests/engine/servers.py" listen 8443 >/dev/null 2>&1 &
  in_net iperf3 -s -D -p 5201 >/dev/null 2>&1
  in_net dnsmasq --no-resolv --no-hosts --keep-in-foreground --listen-address="$NET_IP" --bind-interfaces \
    --pid-file="$WORLD_DIR/dnsmasq.pid" --address=/example.test/203.0.113.2 --address=/example.test/2001:db8:1::2 \
    --address=/download.windowsupdate.com/203.0.113.2 --log-facility=/dev/null >/dev/null 2>&1 &

  TOKEN=$(head -c16 /dev/urandom | od -An -tx1 | tr -d ' \n')
  phone_sim_start "$PH" --core-only --tunnel-address 198.51.100.2 --token "$TOKEN" --dns "$NET_IP" || return 1

  # Appended, not redirected: /dev/stderr may be the caller's log file, which ">" would empty.
  coproc ENG { ip netns exec "$PC" "$BUILD/tests/nuvani-engine-harness" --name "$TUN" --tunnel "198.51.100.2:$PHONE_SIM_TUNNEL_PORT" \
    --token "$TOKEN" --probe "$NET_IP:8443" --probe "$NET_IP:8444" 2>>"${HARNESS_LOG:-/dev/stderr}"; }
  local line
  IFS= read -r -t 30 line <&"${ENG[0]}" || { echo "harness did not start" >&2; cat "$WORLD_DIR/harness.log" >&2; return 1; }
  [ "${line#ok started}" != "$line" ] || { echo "harness: $line" >&2; return 1; }
  # The coprocess is a bash that runs ip netns exec; the engine is the harness it execs. Looked
  # up once it has answered: before, the search could find only the bash, whose CPU and memory
  # are not the engine's.
  HARNESS_PID=$(pgrep -n -f -- "^$BUILD/tests/nuvani-engine-harness --name $TUN" || echo "$ENG_PID")
  for _ in $(seq 1 50); do in_net ss -ltn | grep -q ':80 ' && break; sleep 0.1; done
}
