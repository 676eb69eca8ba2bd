# Sourced (not run) by scripts/build windows and the windows suite: a Wine prefix of the build's
# own, a wineserver that stays up, and Wine's own services already running. Wine's first program
# starts those services, and they inherit its descriptors: left to a test, they would hold CTest's
# output pipe (or a build lock) open until the server ends, and the run would hang.
wine_root=${wine_root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
export WINEPREFIX=${WINEPREFIX:-$wine_root/build-windows/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installation prompts: nothing here needs .NET or the HTML engine. No debugger
# on a crash: Wine's would wait, unseen, until the test's time limit (four minutes) instead of
# letting the crash fail the test at once.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=$(command -v wine64 || command -v wine)
export NUVANI_WINE64=$wine64
mkdir -p "$WINEPREFIX"

# Runs a command with only standard input, output and error, all on /dev/null, in the foreground
# or in the background. In the background the subshell that closes the descriptors is the one
# that runs the command: `wine_detached ... &` would leave a copy of this shell waiting for the
# command with every descriptor still open, and for a program that stays (the desktop process)
# that copy would hold a build lock for good.
exec_detached() {
  for fd in /proc/$BASHPID/fd/*; do
    n=${fd##*/}
    [ "$n" -gt 2 ] && eval "exec $n>&-"
  done
  exec "$@" </dev/null >/dev/null 2>&1
}
wine_detached() { ( exec_detached "$@" ); }
wine_detached_bg() { ( exec_detached "$@" ) & }

wine_detached_bg setsid wineserver -p
wait $! 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wine_detached nice -n 10 "$wine64" wineboot --init || true
fi
# No display here: Wine's null graphics driver lets windows (the desktop's hidden one, the tray's)
# exist without one, where the default driver refuses to make any.
if ! grep -qs '"Graphics"="null"' "$WINEPREFIX/user.reg"; then
  wine_detached "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f || true
fi
wine_detached "$wine64" cmd /c exit 0 || true
# The desktop process (explorer /desktop) that the first window of a session starts, likewise
# started here and left running.
if ! pgrep -f 'explorer.exe /desktop' >/dev/null; then
  wine_detached_bg setsid "$wine64" explorer.exe /desktop
  disown $! 2>/dev/null || true
fi
