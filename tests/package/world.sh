#!/usr/bin/env bash
# The network a connected member's machine sits in, built around the package sandbox's own network
# namespace, which plays the PC: a cable to the phone simulator (tests/support/phone-sim.sh), the
# far network behind the phone, the PC's own Wi-Fi beside the cable, with the servers of the
# whole-system world (tests/e2e/world.sh). Run by checks.py inside the sandbox, as root:
#   world.sh ENV_FILE
# On success ENV_FILE holds the world's names and ports as NAME=VALUE lines. What this starts
# (the simulator, root's ADB server that saw the phone, the servers) keeps running until the
# sandbox's PID namespace ends; its namespaces live under the sandbox's own /run.
#
#   wifi  198.51.100.10/30: the router and its DNS (www.home.test); 198.51.100.100: the home web
#     |   server, and the DNS server of the network the PC roams to
#   pc    the sandbox: 198.51.100.9/30 (wlan0, default route), 198.51.100.1/30 (cable0)
#     |
#   phone 198.51.100.2/30 (usb0); 203.0.113.1/24 (wwan0), its resolver 203.0.113.2
#     |
#   net   203.0.113.2: web server (far.nuvani.test, a 10 MiB file), DNS
# Names of the far network resolve only through the phone; the home name only through the PC's
# own servers.
set -uo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
E2E_PREFIX=nvpkg E2E_BIG_MIB=10 PHONE_SIM_JAR=$here/nuvani-phone-sim.jar
source "$here/tests/e2e/world.sh"

fail() { echo "world: $*" >&2; exit 1; }

E2E_DIR=$(mktemp -d /tmp/nuvani-pkgworld-XXXXXX)
chmod 755 "$E2E_DIR"
for ns in "$E2E_PH" "$E2E_NET" "$E2E_WIFI"; do
  ip netns add "$ns" && ip -n "$ns" link set lo up || fail "namespace $ns"
done
ip link add cable0 type veth peer name usb0 netns "$E2E_PH" || fail "cable"
ip link add wlan0 type veth peer name lan0 netns "$E2E_WIFI" || fail "wifi"
ip link add wwan0 netns "$E2E_PH" type veth peer name eth0 netns "$E2E_NET" || fail "mobile network"
ip addr add 198.51.100.1/30 dev cable0
ip -n "$E2E_PH" addr add 198.51.100.2/30 dev usb0
ip addr add 198.51.100.9/30 dev wlan0
ip -n "$E2E_WIFI" addr add "$E2E_ROUTER_IP/30" dev lan0
ip -n "$E2E_WIFI" addr add "$E2E_HOME_IP/32" dev lo
ip -n "$E2E_PH" addr add 203.0.113.1/24 dev wwan0
ip -n "$E2E_NET" addr add "$E2E_FAR_IP/24" dev eth0
ip -n "$E2E_PH" -6 addr add 2001:db8:1::1/64 dev wwan0 nodad
ip -n "$E2E_NET" -6 addr add 2001:db8:1::2/64 dev eth0 nodad
for l in ":cable0" "$E2E_PH:usb0" ":wlan0" "$E2E_WIFI:lan0" "$E2E_PH:wwan0" "$E2E_NET:eth0"; do
  ns=${l%%:*} dev=${l#*:}
  if [ -n "$ns" ]; then ip -n "$ns" link set "$dev" up; else ip link set "$dev" up; fi || fail "link $dev"
done
ip route add default via "$E2E_ROUTER_IP" dev wlan0 || fail "default route"
ip -n "$E2E_NET" route add 198.51.100.0/30 via 203.0.113.1

e2e_world_servers || fail "servers"
# The DNS server of the network the PC roams to, in the home network too.
ip netns exec "$E2E_WIFI" dnsmasq --no-resolv --no-hosts --keep-in-foreground --bind-interfaces \
  --listen-address="$E2E_HOME_IP" --address="/$E2E_HOME_NAME/$E2E_HOME_IP" \
  --pid-file="$E2E_DIR/roam-dns.pid" --log-facility=/dev/null >"$E2E_DIR/roam-dns.log" 2>&1 &
for _ in $(seq 1 100); do
  ip netns exec "$E2E_WIFI" ss -lnu | grep -q "$E2E_HOME_IP:53 " && break
  sleep 0.1
done
ip netns exec "$E2E_WIFI" ss -lnu | grep -q "$E2E_HOME_IP:53 " || fail "roaming DNS: $(cat "$E2E_DIR/roam-dns.log")"

# The installed program runs its native agent on the phone (the build's companion package is the
# stand-in); the simulator gives the programs it runs its own dumpsys and getprop.

# A phone's shell user may open ICMP echo sockets; the agent measures the link with them.
ip netns exec "$E2E_PH" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

PHONE_SIM_ADB=$(command -v adb) PHONE_SIM_ADB_NETNS="" PHONE_SIM_HOST=198.51.100.2
phone_sim_start "$E2E_PH" --adb-address 198.51.100.2 --dns "$E2E_FAR_IP" --model "Pixel 7" \
  --carrier "Nuvani Mobile" --net 5G || fail "phone simulator"
phone_sim_adb -s "$PHONE_SIM_SERIAL" shell dumpsys connectivity | grep -q "DnsAddresses: \[ /$E2E_FAR_IP \]" ||
  fail "the phone names no DNS server"

{
  echo "PHONE_SERIAL=$PHONE_SIM_SERIAL"
  echo "PHONE_DIR=$PHONE_SIM_DIR"
  echo "ROUTER_IP=$E2E_ROUTER_IP"
  echo "ROAM_DNS_IP=$E2E_HOME_IP"
  echo "HOME_NAME=$E2E_HOME_NAME"
  echo "HOME_IP=$E2E_HOME_IP"
  echo "FAR_NAME=$E2E_FAR_NAME"
  echo "FAR_IP=$E2E_FAR_IP"
  echo "BIG_BYTES=$((E2E_BIG_MIB << 20))"
  echo "BIG_SHA256=$E2E_BIG_SHA256"
} >"$out.new" && mv "$out.new" "$out"
