# The phone simulator for bash-driven tests: source this file, then
#   phone_sim_start [NETNS] [simulator flags...]   start it (in NETNS when not "-"), a private
#                                                  ADB server, adb connect, wait for "device"
#   phone_sim_adb ARGS...        adb with the private server (and HOME), e.g. phone_sim_adb devices
#   phone_sim_knob "LINE"        one knob line; prints the answer; fails on "error ..."
#   phone_sim_set KNOB VALUE     battery 15, charging true, unauthorized on, never-answer on, ...
#   phone_sim_pull / phone_sim_replug   the cable, paired with adb disconnect / connect
#   phone_sim_wait STATE         wait until adb lists the phone in STATE ("" = absent)
#   phone_sim_stop               stop everything (also run it from your EXIT trap)
# After start: PHONE_SIM_SERIAL, PHONE_SIM_ADB_PORT (server), PHONE_SIM_ADBD_PORT,
# PHONE_SIM_TUNNEL_PORT, PHONE_SIM_KNOB_PORT, PHONE_SIM_NETNS, PHONE_SIM_DIR, PHONE_SIM_ADB.
# Before start, PHONE_SIM_ADB_NETNS runs the adb server in that namespace (the PC's side) and
# PHONE_SIM_HOST is the address adb reaches the emulated adbd at (127.0.0.1; pass the same
# address as --adb-address when the phone has a namespace of its own).

_phone_sim_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
_phone_sim_build=${BUILD_DIR:-build}
[[ "$_phone_sim_build" = /* ]] || _phone_sim_build=$_phone_sim_root/$_phone_sim_build
PHONE_SIM_JAR=${PHONE_SIM_JAR:-$_phone_sim_build/phone/nuvani-phone-sim.jar}
PHONE_SIM_ADB=${PHONE_SIM_ADB:-$(command -v adb || echo /usr/lib/android-sdk/platform-tools/adb)}

_phone_sim_in_ns() {
  if [ -n "${PHONE_SIM_NETNS:-}" ]; then ip netns exec "$PHONE_SIM_NETNS" "$@"; else "$@"; fi
}

_phone_sim_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

phone_sim_adb() {
  local ns=()
  [ -n "${PHONE_SIM_ADB_NETNS:-}" ] && ns=(ip netns exec "$PHONE_SIM_ADB_NETNS")
  ANDROID_ADB_SERVER_PORT=$PHONE_SIM_ADB_PORT HOME=$PHONE_SIM_DIR/home \
    timeout 60 "${ns[@]}" "$PHONE_SIM_ADB" -P "$PHONE_SIM_ADB_PORT" "$@"
}

phone_sim_start() {
  local ns=${1:--}
  shift || true
  PHONE_SIM_NETNS=""
  [ "$ns" != "-" ] && PHONE_SIM_NETNS=$ns
  PHONE_SIM_DIR=$(mktemp -d /tmp/nuvani-phonesim-XXXXXX)
  mkdir -p "$PHONE_SIM_DIR/home"
  # One simple command, so $! is the simulator itself (ip netns exec execs it) and a kill of
  # PHONE_SIM_PID really takes the phone away.
  local pre=()
  [ -n "$PHONE_SIM_NETNS" ] && pre=(ip netns exec "$PHONE_SIM_NETNS")
  "${pre[@]}" java -XX:+UseSerialGC -jar "$PHONE_SIM_JAR" --ready-file "$PHONE_SIM_DIR/ready" \
    --adb-port 0 --tunnel-port 0 --knob-port 0 --verbose "$@" >"$PHONE_SIM_DIR/sim.log" 2>&1 &
  PHONE_SIM_PID=$!
  local i
  for i in $(seq 1 200); do
    [ -f "$PHONE_SIM_DIR/ready" ] && break
    kill -0 "$PHONE_SIM_PID" 2>/dev/null || { cat "$PHONE_SIM_DIR/sim.log" >&2; return 1; }
    sleep 0.1
  done
  [ -f "$PHONE_SIM_DIR/ready" ] || { echo "phone simulator not ready" >&2; return 1; }
  PHONE_SIM_ADBD_PORT=$(sed -n 's/^adb-port=//p' "$PHONE_SIM_DIR/ready")
  PHONE_SIM_TUNNEL_PORT=$(sed -n 's/^tunnel-port=//p' "$PHONE_SIM_DIR/ready")
  PHONE_SIM_KNOB_PORT=$(sed -n 's/^knob-port=//p' "$PHONE_SIM_DIR/ready")
  PHONE_SIM_SERIAL=${PHONE_SIM_HOST:-127.0.0.1}:$PHONE_SIM_ADBD_PORT
  [ -n "$PHONE_SIM_ADBD_PORT" ] || return 0  # core-only: no adb
  PHONE_SIM_ADB_PORT=$(_phone_sim_free_port)
  phone_sim_adb start-server >/dev/null 2>&1 || return 1
  phone_sim_adb connect "$PHONE_SIM_SERIAL" >/dev/null || return 1
  local want=device
  [ "$(phone_sim_knob 'get unauthorized')" = true ] && want=unauthorized
  phone_sim_wait "$want"
}

phone_sim_knob() {
  local reply
  reply=$(_phone_sim_in_ns bash -c 'exec 3<>/dev/tcp/127.0.0.1/'"$PHONE_SIM_KNOB_PORT"' || exit 1
    printf "%s\n" "$1" >&3; IFS= read -r -t 10 r <&3; printf "%s" "$r"' _ "$1") || return 1
  case "$reply" in
    ok) return 0 ;;
    "ok "*) printf '%s\n' "${reply#ok }"; return 0 ;;
    *) echo "knob '$1': ${reply:-no answer}" >&2; return 1 ;;
  esac
}

phone_sim_set() {
  case "$1" in
    unauthorized|never-answer) phone_sim_knob "$1 $2" ;;
    allow|pull|replug|stop) phone_sim_knob "$1" ;;
    start) phone_sim_knob "start $2" ;;
    *) phone_sim_knob "set $1 $2" ;;
  esac
}

phone_sim_wait() {
  local want=$1 i state
  for i in $(seq 1 200); do
    state=$(phone_sim_adb devices 2>/dev/null | awk -v s="$PHONE_SIM_SERIAL" '$1 == s { print $2 }')
    [ "$state" = "$want" ] && return 0
    sleep 0.1
  done
  echo "phone $PHONE_SIM_SERIAL never reached state '${want}' (last: '${state}')" >&2
  return 1
}

# Over TCP adb keeps a dropped phone "offline" for up to a minute; a USB phone vanishes at once.
phone_sim_pull() {
  phone_sim_knob pull && phone_sim_adb disconnect "$PHONE_SIM_SERIAL" >/dev/null && phone_sim_wait ""
}

phone_sim_replug() {
  phone_sim_knob replug && phone_sim_adb connect "$PHONE_SIM_SERIAL" >/dev/null || return 1
  local want=device
  [ "$(phone_sim_knob 'get unauthorized')" = true ] && want=unauthorized
  phone_sim_wait "$want"
}

phone_sim_stop() {
  [ -n "${PHONE_SIM_ADB_PORT:-}" ] && phone_sim_adb kill-server >/dev/null 2>&1
  if [ -n "${PHONE_SIM_PID:-}" ]; then
    kill "$PHONE_SIM_PID" 2>/dev/null
    local i
    for i in $(seq 1 30); do kill -0 "$PHONE_SIM_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$PHONE_SIM_PID" 2>/dev/null
    wait "$PHONE_SIM_PID" 2>/dev/null
  fi
  [ -n "${PHONE_SIM_DIR:-}" ] && rm -rf "$PHONE_SIM_DIR"
  PHONE_SIM_PID="" PHONE_SIM_ADB_PORT="" PHONE_SIM_DIR=""
}
