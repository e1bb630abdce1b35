#!/usr/bin/env bash
# Builds glyphbake with its tests and runs them all: the suite, the encoder's
# tests in a build without its x86 paths, the suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets
# for a bounded time (GLYPHBAKE_FUZZ_SECONDS, default 60 each; 0 skips them).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/packages.sh"
install_missing_packages g++ cmake make pkg-config libfreetype-dev libtbb-dev nlohmann-json3-dev zlib1g-dev \
  googletest libgtest-dev libstb-dev python3-jsonschema python3-pil fonts-dejavu-core fonts-terminus-otb fonts-noto-color-emoji \
  fonts-noto-cjk fonts-inter-variable fonts-unifont chromium \
  dpkg-dev man-db groff-base lintian \
  unicode-data \
  "${font_packages[@]}"
# HarfBuzz, which shapes the kerning pairs, and its hb-shape that the tests hold them against.
install_missing_packages libharfbuzz-dev libharfbuzz-bin
# LÖVE, which draws the BMFont descriptor, under an X server without a screen, with Mesa drawing in software.
install_missing_packages love xvfb xauth libgl1-mesa-dri libglx-mesa0
# Node and npm, from Debian where the machine has none.
command -v node >/dev/null || install_missing_packages nodejs
command -v npm >/dev/null || install_missing_packages npm
# The readers of npm that the tests hold the BMFont descriptors against.
(cd "$here/tests/js" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)

jobs=$(nproc)
echo "== tests"
build="$here/build-test"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== the encoder's tests without its x86 paths"
portable="$here/build-portable"
cmake -S "$here" -B "$portable" -DCMAKE_BUILD_TYPE=Release -DGLYPHBAKE_PORTABLE=ON -DGLYPHBAKE_CORPUS=off >/dev/null
cmake --build "$portable" -j "$jobs"
ctest --test-dir "$portable" --output-on-failure -j "$jobs" -R "PixelCompare|TgaPackets|WriteTga|Threads|Formats|RealFonts"

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
sanitized="$here/build-sanitize"
cmake -S "$here" -B "$sanitized" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHBAKE_CORPUS=full \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$sanitized" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir "$sanitized" --output-on-failure -j "$jobs"

seconds=${GLYPHBAKE_FUZZ_SECONDS:-60}
if [ "$seconds" != 0 ]; then
  echo "== fuzzing"
  bash "$here/scripts/fuzz.sh" "$seconds"
fi
