#!/usr/bin/env bash
# Builds the Debian package and checks its metadata and contents, and runs
# lintian on it; it does not install it.
#   deb_test.sh <build dir>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/glyphbake_*.deb)
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
check() { grep -qE "$2" <<<"$1" || { echo "missing /$2/ in:"; echo "$1"; exit 1; }; }
check "$info" "Package: glyphbake"
check "$info" "Version: [0-9]+\.[0-9]+\.[0-9]+"
check "$info" "Depends: .*libfreetype6"
check "$info" "Depends: .*libtbb12"
check "$info" "Depends: .*zlib1g"
check "$info" "Depends: .*libharfbuzz0b"
check "$info" "Architecture: $(dpkg --print-architecture)"
check "$contents" "\./usr/bin/glyphbake$"
check "$contents" "\./usr/share/man/man1/glyphbake\.1\.gz$"
check "$contents" "\./usr/share/doc/glyphbake/copyright$"
check "$contents" "\./usr/share/doc/glyphbake/changelog\.gz$"
# Debian's own checks: no error and no warning.
lintian --fail-on error,warning "$deb" 2>/dev/null || { lintian "$deb" 2>/dev/null; echo "lintian found faults"; exit 1; }
echo "$(basename "$deb") holds glyphbake, its manual page, copyright and changelog, and passes lintian"
