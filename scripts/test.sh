#!/usr/bin/env bash
# Builds glyphbake with its tests and runs them all.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/packages.sh"
install_missing_packages g++ cmake make pkg-config libfreetype-dev googletest libgtest-dev libstb-dev \
  fonts-dejavu-core fonts-terminus-otb fonts-noto-color-emoji dpkg-dev man-db groff-base

build="$here/build-test"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
