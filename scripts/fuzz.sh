#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for a bounded time, seeded from the test fixtures and a few
# Debian fonts. A finding stops the script with the input saved in build-fuzz/.
#   scripts/fuzz.sh [<seconds per target>]     (default 60)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/packages.sh"
install_missing_packages clang libclang-rt-14-dev cmake make pkg-config libfreetype-dev libtbb-dev nlohmann-json3-dev zlib1g-dev \
  fonts-dejavu-core fonts-terminus-otb xfonts-base
install_missing_packages libharfbuzz-dev

seconds=${1:-60}
build="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLYPHBAKE_FUZZ=ON \
  -DGLYPHBAKE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

corpus="$build/corpus"
mkdir -p "$corpus/tga_encoder" "$corpus/cell_drawing" "$corpus/font_path"
# A font input is a height byte (1 + byte % 32) followed by the font's bytes.
for font in "$here"/tests/fixtures/*.bdf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf \
  /usr/share/fonts/opentype/terminus/terminus-normal.otb /usr/share/fonts/X11/misc/6x13.pcf.gz \
  /usr/share/fonts/X11/misc/9x15.pcf.gz; do
  if [ -f "$font" ]; then { printf '\x0b'; cat "$font"; } >"$corpus/font_path/$(basename "$font")"; fi
done
# Small sheets of few levels for the encoder; geometry and bitmaps for the cells.
printf '\x00\x05\x00\x03\x00\x07\x00\x04\x10\x00\x00\x01\x01\x02\x02\x02' >"$corpus/tga_encoder/small"
head -c 600 /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf >"$corpus/tga_encoder/font-bytes"
head -c 2000 "$here/tests/fixtures/f_font.bdf" >"$corpus/cell_drawing/bdf-bytes"
# Inputs that once found faults, and inputs that reach the encoder's edge cases.
for dir in "$here"/fuzz/seeds/*/; do cp "$dir"* "$corpus/$(basename "$dir")/"; done

cd "$build"
for target in tga_encoder cell_drawing font_path; do
  echo "fuzz_$target: $seconds s"
  "./fuzz/fuzz_$target" "$corpus/$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
    2>"$build/$target.log" || { tail -40 "$build/$target.log"; exit 1; }
  grep -E "stat::number_of_executed_units|stat::average_exec_per_sec" "$build/$target.log" | sed 's/^/  /'
done
