#!/usr/bin/env bash
# A throw-away copy of this machine to install the package into: run by scripts/suites/e2e/package
# through `unshare --mount --net --pid --fork`, so every mount made here, the network (a fresh
# namespace, loopback only) and every process started inside (adb's server too) end with it.
#
# The copy is the machine's root file system under an overlay whose writable layer is a tmpfs:
# dpkg, its database, /etc's users and groups all change in memory only, the real /usr and
# /var/lib/dpkg never. Inside it runs tests/package/checks.py with the files of $1.
#   sandbox.sh FILES_DIR TOP
# FILES_DIR: the .deb, the .ddeb, the build's nuvani.apk, packaging/linux/grant-checkout, the
# phone simulator and, under tests/, the pieces of the whole-system world that world.sh reuses;
# TOP: an empty directory to mount the copy's layers on, removed by the caller.
set -euo pipefail
files=$1
top=$2
here=$(cd "$(dirname "$0")" && pwd)

# Refuse to go on unless this really is a mount namespace of our own: everything below assumes
# that its mounts vanish with it.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || {
  echo "sandbox: not in a mount namespace of its own" >&2; exit 1; }

mount -t tmpfs -o mode=0755,size=2g nuvani-package "$top"
mkdir "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
r=$top/root
[ "$(findmnt -n -o FSTYPE --target "$r/usr")" = overlay ] || { echo "sandbox: $r/usr is not the overlay" >&2; exit 1; }

# An /etc of the copy's own, taken now: the machine's /etc below the overlay may change while the
# checks run (other suites add files for their network namespaces), and the checks compare /etc
# before and after the program ran.
mkdir "$top/etc"
cp -a "$r/etc/." "$top/etc/"
mount --bind "$top/etc" "$r/etc"
mount -t proc proc "$r/proc"
mount -t sysfs sysfs "$r/sys"
mount -t tmpfs -o mode=0755 tmpfs "$r/run"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
# /dev as a Debian system has it: the character devices a program expects, and the TUN clone
# device open to all (udev's default rule), its use still guarded by CAP_NET_ADMIN.
mount -t tmpfs -o mode=0755 tmpfs "$r/dev"
for d in null zero full random urandom tty; do
  touch "$r/dev/$d"
  mount --bind "/dev/$d" "$r/dev/$d"
done
mkdir -m 0755 "$r/dev/net" "$r/dev/pts"
mkdir -m 1777 "$r/dev/shm"
mknod -m 0666 "$r/dev/net/tun" c 10 200
ln -s /proc/self/fd "$r/dev/fd"
for i in 0 1 2; do ln -s "/proc/self/fd/$i" "$r/dev/$(echo stdin stdout stderr | cut -d' ' -f$((i + 1)))"; done

mkdir -p "$r/pkgtest"
cp -r "$files"/. "$r/pkgtest/"
cp "$here/checks.py" "$here/world.sh" "$r/pkgtest/"
ip link set lo up
# Not exec'd: this shell, the namespace's first process, reaps what the checks leave orphaned
# (adb's server).
chroot "$r" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 /pkgtest/checks.py /pkgtest
