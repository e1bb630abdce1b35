#!/usr/bin/env bash
# Runs the two commands of the README's Quick start (scripts/bake.sh, then
# scripts/test.sh) as root in a fresh Debian 12 made by debootstrap, on a clone
# of this repository's HEAD, to show that a new machine needs nothing else.
#   sudo scripts/fresh-debian.sh <work dir> [<mirror>]
# <work dir>/base is the minimal system, made once and never changed; each run
# copies it to <work dir>/run afresh. Downloaded packages are kept in
# <work dir>/archives between runs. GLYPHBAKE_FUZZ_SECONDS is passed on, and so
# is a certificate bundle named by NODE_EXTRA_CA_CERTS (behind a proxy that
# inspects TLS, npm needs it), copied in.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 <work dir> [<mirror>]" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "$0 must run as root (debootstrap and chroot need it)" >&2; exit 1; }
work=$(mkdir -p "$1" && cd "$1" && pwd)
mirror=${2:-http://deb.debian.org/debian}
source "$here/scripts/packages.sh"
install_missing_packages debootstrap git

base="$work/base"
if [ ! -x "$base/bin/bash" ]; then
  rm -rf "$base"
  debootstrap --variant=minbase bookworm "$base" "$mirror"
  # The suites a Debian 12 installation uses, not only the release itself.
  security=${mirror%/debian}/debian-security
  cat >"$base/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
fi

root="$work/run"
rm -rf "$root"
cp -a "$base" "$root"
mkdir -p "$work/archives/partial"
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone --quiet "$here" "$root/root/glyphbake"
extra_certs=
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
  extra_certs=/root/extra-ca-certificates.crt
  cp "$NODE_EXTRA_CA_CERTS" "$root$extra_certs"
fi

# The mounts live in a namespace of their own, so they go away with it.
unshare --mount --propagation private bash -euo pipefail -c '
  root=$1 archives=$2 seconds=$3 certs=$4
  mount -t proc proc "$root/proc"
  mount -t sysfs sys "$root/sys"
  # The chroot keeps the device nodes debootstrap made, so that nothing in it can change the host'"'"'s /dev.
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  # Pseudo-terminals opened in the chroot come from its own instance.
  mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
  mount -t tmpfs shm "$root/dev/shm"
  mount --bind "$archives" "$root/var/cache/apt/archives"
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin GLYPHBAKE_FUZZ_SECONDS="$seconds" \
    ${certs:+NODE_EXTRA_CA_CERTS="$certs"} \
    bash -euo pipefail -c "cd /root/glyphbake && bash scripts/bake.sh && bash scripts/test.sh"
' fresh-debian "$root" "$work/archives" "${GLYPHBAKE_FUZZ_SECONDS:-60}" "$extra_certs"
echo "Both commands passed in a fresh Debian 12 ($root)"
