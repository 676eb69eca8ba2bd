#!/usr/bin/env bash
# Runs a desktop test script (argument 1) under Xvfb on a private session bus, in a throw-away
# home. The script gets NUVANI_BIN, SHOTS and WORK; extra NAME=VALUE arguments are passed on.
set -euo pipefail
cd "$(dirname "$0")/../../.."
script=$1
shift
build=$(realpath "${BUILD_DIR:-build}")
work=$(mktemp -d /tmp/nuvani-desktop-XXXXXX)
xvfb=
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.config" "$work/home/.local/share" "$work/home/.cache" "$work/run"
chmod 700 "$work/run"
# Xvfb picks a free display and tells us which.
exec 3> "$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(cat "$work/display")"

env -i PATH="$PATH" HOME="$work/home" USER="${USER:-root}" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run" \
  PYTHONDONTWRITEBYTECODE=1 DISPLAY="$display" NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 GSETTINGS_BACKEND=memory \
  NUVANI_BIN="$build/app/nuvani" SHOTS="$build/ui-shots" WORK="$work" "$@" \
  dbus-run-session -- /usr/bin/python3 "$script"
