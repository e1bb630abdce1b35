#!/usr/bin/env bash
# What a chain of fallback fonts costs: DejaVu Sans with Noto Sans CJK and
# Noto Color Emoji as fallbacks, --blocks=unicode, against the three fonts
# baked one after the other, each alone with --blocks=unicode (more cells than
# the chain draws, since each bakes every block it covers). Prints the wall
# time and the processor time (user + system) of each, the fastest of RUNS
# rounds (default 3) in which the two take turns to come first, at one thread
# and at every core, the chain's over the three's, and the peak resident
# memory of each.
# A benchmark, not a test: run it on a quiet machine.
#   bench/fallback.sh [<desired height>]      (default 112)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/packages.sh"
install_missing_packages g++ cmake make pkg-config libfreetype-dev libtbb-dev nlohmann-json3-dev zlib1g-dev \
  fonts-dejavu-core fonts-noto-cjk fonts-noto-color-emoji

build="$here/build-bench"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGLYPHBAKE_TESTS=OFF -DGLYPHBAKE_BENCH=ON >/dev/null
cmake --build "$build" -j 4 >/dev/null

height=${1:-112}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
dejavu=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
cjk=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
emoji=/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf

# Prints "<wall s> <user + system s> <peak KB>" of one run of glyphbake.
run_timed() {
  rm -rf "$out/sheets"
  if ! "$build/bench/cpu_time" "$out/time" "$build/glyphbake" "$@" "$out/sheets" "$height" >/dev/null 2>"$out/err"; then
    cat "$out/err" >&2
    exit 1
  fi
  awk '{printf "%.4f %.4f %d\n", $1, $2 + $3, $4}' "$out/time"
}

chain() { run_timed --blocks=unicode --fallback="$cjk" --fallback="$emoji" "$dejavu"; }

# The three fonts alone, one after the other: their times added, their peak the largest.
each_alone() {
  local wall=0 cpu=0 peak=0 w c p font
  for font in "$dejavu" "$cjk" "$emoji"; do
    read -r w c p < <(run_timed --blocks=unicode "$font")
    wall=$(awk "BEGIN{print $wall + $w}")
    cpu=$(awk "BEGIN{print $cpu + $c}")
    ((p > peak)) && peak=$p
  done
  echo "$wall $cpu $peak"
}

min() { if [ -z "$1" ]; then echo "$2"; else awk "BEGIN{print ($2 < $1) ? $2 : $1}"; fi; }

echo "height $height: DejaVu Sans + Noto Sans CJK + Noto Color Emoji, --blocks=unicode"
printf "%-8s  %10s %10s %8s  %10s %10s %8s  %10s %10s\n" threads chain-wall chain-cpu chain-MB alone-wall alone-cpu \
  alone-MB wall-ratio cpu-ratio
for threads in 1 "$(nproc)"; do
  export GLYPHBAKE_THREADS=$threads
  chainWall="" chainCpu="" chainPeak=0 aloneWall="" aloneCpu="" alonePeak=0
  for ((i = 0; i < ${RUNS:-3}; ++i)); do
    for which in $( ((i % 2 == 0)) && echo "chain alone" || echo "alone chain"); do
      if [ "$which" = chain ]; then
        read -r w c p < <(chain)
        chainWall=$(min "$chainWall" "$w")
        chainCpu=$(min "$chainCpu" "$c")
        ((p > chainPeak)) && chainPeak=$p
      else
        read -r w c p < <(each_alone)
        aloneWall=$(min "$aloneWall" "$w")
        aloneCpu=$(min "$aloneCpu" "$c")
        ((p > alonePeak)) && alonePeak=$p
      fi
    done
  done
  printf "%-8s  %10.3f %10.3f %8d  %10.3f %10.3f %8d  %10.3f %10.3f\n" "$threads" "$chainWall" "$chainCpu" \
    $((chainPeak / 1024)) "$aloneWall" "$aloneCpu" $((alonePeak / 1024)) \
    "$(awk "BEGIN{print $chainWall / $aloneWall}")" "$(awk "BEGIN{print $chainCpu / $aloneCpu}")"
done
