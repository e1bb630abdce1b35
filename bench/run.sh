#!/usr/bin/env bash
# Measures glyphbake against the render-only loop on the same fonts, sizing and
# threads, at one thread and at every core, and prints the ratios and peak
# resident memory; then DejaVu Sans against baking whole sheets on one thread;
# then the largest font with the metadata files (--metrics, --fnt) against
# without them, and in the other formats against the default; then the preview
# page (--preview) on top of the bake on the largest fonts (alone with
# GLYPHBAKE_PREVIEW=only); then --color against the grey run (alone with
# GLYPHBAKE_COLOR=only); then each render mode against the grey run
# (GLYPHBAKE_MODES=only alone, 0 skipped); then the kerning step, alone and in
# a run with --fnt against --kerning=none (alone with GLYPHBAKE_KERNING=only);
# then the same
# heights as the sweep, quiet and under background loads (GLYPHBAKE_LOADS), for
# what every core costs against one and four threads (skipped with
# GLYPHBAKE_SHARED=0, alone with GLYPHBAKE_SHARED=only); before that, one
# thread at 400 and 800 against its floor, the render-only loop that also
# reads every pixel and the writing of the output bytes (skipped with
# GLYPHBAKE_FLOOR=0, alone with GLYPHBAKE_FLOOR=only); then the encoder
# without its x86 paths (a build with GLYPHBAKE_PORTABLE) against with them
# (skipped with GLYPHBAKE_PORTABLE_BENCH=0, alone with
# GLYPHBAKE_PORTABLE_BENCH=only); then a sweep of
# heights (8 to 800) on three fonts with the output on a tmpfs (skipped with
# GLYPHBAKE_SWEEP=0).
# With GLYPHBAKE_BASELINE set to another build of glyphbake, that build is
# measured in the same run too, and its time is given over glyphbake's.
# A benchmark, not a test: run it on a quiet machine.
#   bench/run.sh [<desired height>]      (default 112)
#   GLYPHBAKE_BASELINE=/path/to/glyphbake bench/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/packages.sh"
install_missing_packages g++ cmake make pkg-config libfreetype-dev libtbb-dev nlohmann-json3-dev zlib1g-dev time \
  fonts-dejavu-core fonts-noto-cjk fonts-hanazono fonts-unifont fonts-noto-color-emoji
install_missing_packages libharfbuzz-dev fonts-inter-variable

build="$here/build-bench"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGLYPHBAKE_TESTS=OFF -DGLYPHBAKE_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

height=${1:-112}
cores=$(nproc)
out=$(mktemp -d)
loadPid=""
sharedOut=""
# The background load is stopped however the script ends.
finish() {
  [ -n "$loadPid" ] && kill "$loadPid" 2>/dev/null
  rm -rf "$out" ${sharedOut:+"$sharedOut"}
}
trap finish EXIT
fonts=(
  /usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
  /usr/share/fonts/truetype/hanazono/HanaMinB.ttf
  /usr/share/fonts/opentype/unifont/unifont.otf
  /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
)

# Prints "<seconds> <peak resident KB>" of one run of a command, timed to the
# microsecond (time -v's wall clock counts hundredths only).
run_once() {
  local start end
  rm -rf "$out/sheets"
  start=$EPOCHREALTIME
  # A sheet too large for its format is refused and the run goes on: its
  # exit status 1 is not a failure here.
  if ! /usr/bin/time -f $'%U %S\n%M' -o "$out/time" "$@" >/dev/null 2>"$out/err" &&
    grep -qv "so it is not written$" "$out/err"; then
    cat "$out/err" >&2
    exit 1
  fi
  end=$EPOCHREALTIME
  # The last line follows "Command exited with non-zero status 1", if any.
  echo "$(awk "BEGIN{printf \"%.3f\", $end - $start}") $(tail -n 1 "$out/time")"
}

# Prints "<seconds> <peak resident MB>" of the fastest of five runs (RUNS) of a
# command.
measure() {
  local best="" rss=0 i seconds kb
  for ((i = 0; i < ${RUNS:-5}; ++i)); do
    read -r seconds kb < <(run_once "$@")
    if [ -z "$best" ] || awk "BEGIN{exit !($seconds < $best)}"; then best=$seconds; fi
    [ "$kb" -gt "$rss" ] && rss=$kb
  done
  echo "$best $((rss / 1024))"
}

# Prints "<seconds> <peak MB>" for the render-only loop, glyphbake and the
# baseline (when there is one) on a font at a height: the fastest of RUNS
# rounds, each of which runs the three one after the other, so that a busy
# moment of a shared machine falls on all of them alike; glyphbake and the
# baseline take turns to come first after the render-only loop, so that
# neither always runs right after the other.
measure_together() {
  local font=$1 height=$2 i which seconds kb order
  local -a best=("" "" "") rss=(0 0 0)
  for ((i = 0; i < ${RUNS:-5}; ++i)); do
    order="0 1 2"
    ((i % 2 == 1)) && order="0 2 1"
    for which in $order; do
      case $which in
        0) read -r seconds kb < <(run_once "$build/bench/render_only" "$font" "$height") ;;
        1) read -r seconds kb < <(run_once "$build/glyphbake" "$font" "$out/sheets" "$height") ;;
        2) [ -n "$baseline" ] || continue
           read -r seconds kb < <(run_once "$baseline" "$font" "$out/sheets" "$height") ;;
      esac
      if [ -z "${best[$which]}" ] || awk "BEGIN{exit !($seconds < ${best[$which]})}"; then best[$which]=$seconds; fi
      [ "$kb" -gt "${rss[$which]}" ] && rss[$which]=$kb
    done
  done
  echo "${best[0]} $((rss[0] / 1024)) ${best[1]} $((rss[1] / 1024)) ${best[2]:-0} $((rss[2] / 1024))"
}

# Prints "<wall s> <user + system s> <peak KB>" of one run of a command, to
# the microsecond, with the processor time of all its threads.
run_timed() {
  rm -rf "$sharedOut/sheets"
  if ! "$build/bench/cpu_time" "$sharedOut/time" "$@" >/dev/null 2>"$sharedOut/err" &&
    grep -qv "so it is not written$" "$sharedOut/err"; then
    cat "$sharedOut/err" >&2
    exit 1
  fi
  awk '{printf "%.4f %.4f %d\n", $1, $2 + $3, $4}' "$sharedOut/time"
}

# Prints the kernel's steal and total jiffies of all CPUs, as vmstat reads them.
cpu_jiffies() {
  awk '$1 == "cpu" {total = 0; for (i = 2; i <= 9; ++i) total += $i; print $9, total; exit}' /proc/stat
}

# Starts a background load "<busy>/<idle>": one thread per core, each
# alternating <busy> microseconds of work and <idle> of sleep.
start_load() {
  "$build/bench/background_load" "${GLYPHBAKE_LOAD_THREADS:-$cores}" "${1%/*}" "${1#*/}" 900 &
  loadPid=$!
  sleep 0.3
}

stop_load() {
  kill "$loadPid"
  wait "$loadPid" || true
  loadPid=""
}

# What every core costs on a host whose CPUs are taken by others: for each
# font and height, quiet and under each background load of GLYPHBAKE_LOADS
# (the short phases take CPUs for moments, the long ones for whole
# time slices, as a host's other guests do), the loads taking turns to come
# first, the fastest of SHARED_RUNS rounds of glyphbake on one thread, four
# threads and every core, and the render-only loop on one thread and every
# core, in an order that turns round by round. cpu-ratio is every core's
# processor time (user + system) over one thread's, wall-ratio every core's
# wall time over four threads', render-cpu the render-only loop's processor
# time on every core over one thread's; st% is the CPUs' steal time during the
# runs, vmstat's st column; peak-MB the most resident memory of its one-thread and
# every-core runs. The baseline, when there is one, runs in the same rounds
# (its every-core wall time, ratios and peak memory beside).
shared_host() {
  sharedOut=$(mktemp -d /dev/shm/glyphbake-shared.XXXXXX)
  local runs=${SHARED_RUNS:-3} font h mode round k key wall cpu kb
  local -a kinds=(g1 g4 gN r1 rN)
  [ -n "$baseline" ] && kinds+=(b1 b4 bN)
  echo
  local -a loads=(quiet ${GLYPHBAKE_LOADS:-300/300 3000/1000})
  echo "every core on a shared host: quiet and under loads of ${GLYPHBAKE_LOAD_THREADS:-$cores} threads" \
    "(microseconds busy/asleep), output on a tmpfs, fastest of $runs rounds"
  printf '%-24s %6s %9s %9s %9s %9s %9s %9s %10s %10s %5s %7s' font height load 1t-cpu 4t-wall \
    "${cores}t-wall" "${cores}t-cpu" cpu-ratio wall-ratio render-cpu st% peak-MB
  [ -n "$baseline" ] && printf ' %10s %10s %10s %10s' base-${cores}t-w base-cpu-r base-wall-r base-MB
  echo
  for font in ${SHARED_FONTS:-"${fonts[0]}" "${fonts[2]}" "${fonts[3]}"}; do
    for h in ${SHARED_HEIGHTS:-8 32 112 400 800}; do
      declare -A bestWall=() bestCpu=() peak=() steal=() total=()
      for round in $(seq 0 $((runs - 1))); do
        local l
        for ((l = 0; l < ${#loads[@]}; ++l)); do
          mode=${loads[$(((l + round) % ${#loads[@]}))]}
          [ "$mode" != quiet ] && start_load "$mode"
          read -r st0 all0 < <(cpu_jiffies)
          local n=${#kinds[@]}
          for ((k = 0; k < n; ++k)); do
            key=${kinds[$(((k + round) % n))]}
            local threads=${key:1}
            [ "$threads" = N ] && threads=$cores
            local -a command
            case $key in
              g*) command=("$build/glyphbake" "$font" "$sharedOut/sheets" "$h") ;;
              r*) command=("$build/bench/render_only" "$font" "$h") ;;
              b*) command=("$baseline" "$font" "$sharedOut/sheets" "$h") ;;
            esac
            read -r wall cpu kb < <(GLYPHBAKE_THREADS=$threads run_timed "${command[@]}")
            local slot="$mode $key"
            if [ -z "${bestWall[$slot]:-}" ] || awk "BEGIN{exit !($wall < ${bestWall[$slot]})}"; then
              bestWall[$slot]=$wall
            fi
            if [ -z "${bestCpu[$slot]:-}" ] || awk "BEGIN{exit !($cpu < ${bestCpu[$slot]})}"; then
              bestCpu[$slot]=$cpu
            fi
            [ "$kb" -gt "${peak[$slot]:-0}" ] && peak[$slot]=$kb
          done
          read -r st1 all1 < <(cpu_jiffies)
          steal[$mode]=$((${steal[$mode]:-0} + st1 - st0))
          total[$mode]=$((${total[$mode]:-0} + all1 - all0))
          [ "$mode" != quiet ] && stop_load
        done
      done
      for mode in "${loads[@]}"; do
        printf '%-24s %6s %9s %8ss %8ss %8ss %8ss %9s %10s %10s %5s %7s' "$(basename "$font")" "$h" "$mode" \
          "${bestCpu[$mode g1]}" "${bestWall[$mode g4]}" "${bestWall[$mode gN]}" "${bestCpu[$mode gN]}" \
          "$(awk "BEGIN{printf \"%.2f\", ${bestCpu[$mode gN]} / ${bestCpu[$mode g1]}}")" \
          "$(awk "BEGIN{printf \"%.2f\", ${bestWall[$mode gN]} / ${bestWall[$mode g4]}}")" \
          "$(awk "BEGIN{printf \"%.2f\", ${bestCpu[$mode rN]} / ${bestCpu[$mode r1]}}")" \
          "$(awk "BEGIN{printf \"%.0f\", ${total[$mode]} ? 100 * ${steal[$mode]} / ${total[$mode]} : 0}")" \
          "$(((${peak[$mode g1]} > ${peak[$mode gN]} ? ${peak[$mode g1]} : ${peak[$mode gN]}) / 1024))"
        if [ -n "$baseline" ]; then
          printf ' %9ss %10s %10s %10s' "${bestWall[$mode bN]}" \
            "$(awk "BEGIN{printf \"%.2f\", ${bestCpu[$mode bN]} / ${bestCpu[$mode b1]}}")" \
            "$(awk "BEGIN{printf \"%.2f\", ${bestWall[$mode bN]} / ${bestWall[$mode b4]}}")" \
            "$(((${peak[$mode b1]} > ${peak[$mode bN]} ? ${peak[$mode b1]} : ${peak[$mode bN]}) / 1024))"
        fi
        echo
      done
      unset bestWall bestCpu peak steal total
    done
  done
  rm -rf "$sharedOut"
  sharedOut=""
}

# The preview page on top of the bake, at every core: the fastest of RUNS
# rounds of each, taking turns to come first, the peak resident memory of all,
# and the processor seconds (user + system) of the fastest; the page is written
# beside the target directory. GLYPHBAKE_PREVIEW=only runs this alone.
preview_page() {
  local font previewHeight i which seconds kb cpu bestBake bestPage rssBake rssPage cpuBake cpuPage
  echo
  printf '%-26s %6s %9s %8s %8s %14s %8s %8s %7s %9s\n' font height bake cpu peak-MB "with preview" cpu peak-MB ratio \
    "page-MB"
  local -a previewCases=("${fonts[0]} 112" "${fonts[2]} 1000" "$here/tests/fixtures/wide_cells.bdf 200"
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf 32")
  for previewCase in "${previewCases[@]}"; do
    read -r font previewHeight <<<"$previewCase"
    local -a bakeRun=("$build/glyphbake" "$font" "$out/sheets" "$previewHeight")
    local -a pageRun=("$build/glyphbake" --preview="$out/page" "$font" "$out/sheets" "$previewHeight")
    bestBake="" bestPage="" rssBake=0 rssPage=0
    for ((i = 0; i < ${RUNS:-5}; ++i)); do
      for which in $( ((i % 2 == 0)) && echo "bake page" || echo "page bake"); do
        if [ "$which" = bake ]; then
          rm -rf "$out/page"
          read -r seconds kb < <(run_once "${bakeRun[@]}")
          cpu=$(preview_cpu)
          if [ -z "$bestBake" ] || awk "BEGIN{exit !($seconds < $bestBake)}"; then bestBake=$seconds cpuBake=$cpu; fi
          [ "$kb" -gt "$rssBake" ] && rssBake=$kb
        else
          rm -rf "$out/page"
          read -r seconds kb < <(run_once "${pageRun[@]}")
          cpu=$(preview_cpu)
          if [ -z "$bestPage" ] || awk "BEGIN{exit !($seconds < $bestPage)}"; then bestPage=$seconds cpuPage=$cpu; fi
          [ "$kb" -gt "$rssPage" ] && rssPage=$kb
        fi
      done
    done
    printf '%-26s %6s %8ss %7ss %8s %13ss %7ss %8s %7s %9s\n' "$(basename "$font")" "$previewHeight" "$bestBake" "$cpuBake" \
      "$((rssBake / 1024))" "$bestPage" "$cpuPage" "$((rssPage / 1024))" \
      "$(awk "BEGIN{printf \"%.2f\", $bestPage / $bestBake}")" "$(du -sm "$out/page" | cut -f1)"
  done
}

# The user and system seconds of the last run_once, from the line of its time
# file before the peak memory.
preview_cpu() {
  tail -n 2 "$out/time" | awk 'NR == 1 {printf "%.2f", $1 + $2}'
}

# --color against the same run without it (grey TGA sheets), on one thread and
# every core: the fastest of RUNS rounds of each, taking turns to come first,
# with the user and system seconds of the fastest and the bytes written. Noto
# Color Emoji's grey run bakes its strike's 136 x 128 cells at every height.
color_cost() {
  local font h threads i which seconds kb cpu
  echo
  printf '%-24s %6s %7s %9s %8s %9s %8s %10s %9s %9s %9s
' font height threads grey cpu color cpu wall-ratio     cpu-ratio grey-MB color-MB
  for font in /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf; do
    for h in 32 112; do
      for threads in 1 "$cores"; do
        local -A best=() cpus=() bytes=()
        for ((i = 0; i < ${RUNS:-5}; ++i)); do
          for which in $( ((i % 2 == 0)) && echo "grey color" || echo "color grey"); do
            local -a command=("$build/glyphbake" "$font" "$out/sheets" "$h")
            [ "$which" = color ] && command=("$build/glyphbake" --color "$font" "$out/sheets" "$h")
            read -r seconds kb < <(GLYPHBAKE_THREADS=$threads run_once "${command[@]}")
            cpu=$(preview_cpu)
            if [ -z "${best[$which]:-}" ] || awk "BEGIN{exit !($seconds < ${best[$which]})}"; then
              best[$which]=$seconds cpus[$which]=$cpu
            fi
            bytes[$which]=$(du -sm "$out/sheets" | cut -f1)
          done
        done
        printf '%-24s %6s %7s %8ss %7ss %8ss %7ss %10s %9s %9s %9s
' "$(basename "$font")" "$h" "$threads" \
          "${best[grey]}" "${cpus[grey]}" "${best[color]}" "${cpus[color]}" \
          "$(awk "BEGIN{printf \"%.2f\", ${best[color]} / ${best[grey]}}")" \
          "$(awk "BEGIN{printf \"%.2f\", (${cpus[grey]} > 0 ? ${cpus[color]} / ${cpus[grey]} : 0)}")" \
          "${bytes[grey]}" "${bytes[color]}"
        unset best cpus bytes
      done
    done
  done
}

# What each render mode costs against the grey run of the same font and height,
# on every core: the fastest of MODES_RUNS rounds (default 3), in each of which
# every mode runs once, in an order that turns round by round, so that a busy
# moment falls on all of them alike; wall time, processor time (user + system
# of all threads), both over the grey run's, the processor milliseconds a
# glyph, and the peak resident memory. A distance field costs milliseconds a
# glyph, so Noto Sans CJK bakes only the blocks of MODES_CJK_BLOCKS.
# GLYPHBAKE_MODES=only runs this alone, GLYPHBAKE_MODES=0 skips it.
render_modes() {
  sharedOut=$(mktemp -d /dev/shm/glyphbake-modes.XXXXXX)
  local runs=${MODES_RUNS:-3} round k wall cpu kb glyphs
  local -a modes=("--render=grey" "--hinting=light" "--hinting=none" "--render=mono" "--render=mono --hinting=none"
    "--render=sdf" "--render=sdf --hinting=none" "--render=sdf --sdf-spread=4")
  local -a cases=("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf|32|" "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf|112|"
    "${fonts[0]}|32|--blocks=${MODES_CJK_BLOCKS:-Hiragana,Katakana,U+4E00-4FFF}"
    "${fonts[0]}|112|--blocks=${MODES_CJK_BLOCKS:-Hiragana,Katakana,U+4E00-4FFF}")
  echo
  echo "render modes on $cores threads, output on a tmpfs, fastest of $runs rounds; ratios to the grey run"
  printf '%-24s %6s %-30s %7s %9s %9s %10s %9s %9s %7s
' font height mode glyphs wall cpu wall-ratio cpu-ratio     cpu-ms/gl peak-MB
  for modeCase in "${cases[@]}"; do
    local font=${modeCase%%|*} rest=${modeCase#*|}
    local h=${rest%%|*} blocks=${rest#*|}
    [ -f "$font" ] || continue
    declare -A bestWall=() bestCpu=() peak=()
    for ((round = 0; round < runs; ++round)); do
      for ((k = 0; k < ${#modes[@]}; ++k)); do
        local mode=${modes[$(((k + round) % ${#modes[@]}))]}
        # shellcheck disable=SC2086
        read -r wall cpu kb < <(GLYPHBAKE_THREADS=$cores run_timed "$build/glyphbake" $mode $blocks \
          --metrics="$sharedOut/m.json" "$font" "$sharedOut/sheets" "$h")
        if [ -z "${bestWall[$mode]:-}" ] || awk "BEGIN{exit !($wall < ${bestWall[$mode]})}"; then bestWall[$mode]=$wall; fi
        if [ -z "${bestCpu[$mode]:-}" ] || awk "BEGIN{exit !($cpu < ${bestCpu[$mode]})}"; then bestCpu[$mode]=$cpu; fi
        [ "$kb" -gt "${peak[$mode]:-0}" ] && peak[$mode]=$kb
      done
    done
    glyphs=$(grep -o '"glyphs":[0-9]*' "$sharedOut/m.json" | awk -F: '{n += $2} END {print n}')
    for mode in "${modes[@]}"; do
      printf '%-24s %6s %-30s %7s %8ss %8ss %10s %9s %9s %7s\n' "$(basename "$font")" "$h" "$mode" "$glyphs" \
        "${bestWall[$mode]}" "${bestCpu[$mode]}" \
        "$(awk "BEGIN{printf \"%.2f\", ${bestWall[$mode]} / ${bestWall[--render=grey]}}")" \
        "$(awk "BEGIN{printf \"%.2f\", ${bestCpu[$mode]} / ${bestCpu[--render=grey]}}")" \
        "$(awk "BEGIN{printf \"%.3f\", 1000 * ${bestCpu[$mode]} / $glyphs}")" "$((${peak[$mode]} / 1024))"
    done
    unset bestWall bestCpu peak
  done
  rm -rf "$sharedOut"
  sharedOut=""
}

if [ "${GLYPHBAKE_MODES:-}" = only ]; then
  render_modes
  exit 0
fi

# The kerning pairs of --fnt and --metrics: the step alone (bench/kerning_step,
# fastest of five, on one thread and on every core), and a whole run with --fnt
# at every core against the same run with --kerning=none.
kerning_cost() {
  local font kerningHeight source pairs one all threads plain kerned i which seconds
  echo
  printf '%-26s %6s %6s %7s %10s %10s %10s %12s %9s
' font height source pairs step-1t "step-${cores}t"     "--fnt none" "--fnt auto" ratio
  local -a kerningCases=("/usr/share/fonts/truetype/inter-vf/Inter.var.ttf 32" \
    "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf 112" "${fonts[0]} 32" \
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf 32")
  for kerningCase in "${kerningCases[@]}"; do
    read -r font kerningHeight <<<"$kerningCase"
    read -r source pairs one all threads < <("$build/bench/kerning_step" "$font" "$kerningHeight")
    local -a noneRun=("$build/glyphbake" --kerning=none --fnt="$out/font.fnt" "$font" "$out/sheets" "$kerningHeight")
    local -a autoRun=("$build/glyphbake" --fnt="$out/font.fnt" "$font" "$out/sheets" "$kerningHeight")
    plain="" kerned=""
    for ((i = 0; i < ${RUNS:-5}; ++i)); do
      for which in $( ((i % 2 == 0)) && echo "none auto" || echo "auto none"); do
        if [ "$which" = none ]; then
          read -r seconds _ < <(GLYPHBAKE_THREADS=$cores run_once "${noneRun[@]}")
          if [ -z "$plain" ] || awk "BEGIN{exit !($seconds < $plain)}"; then plain=$seconds; fi
        else
          read -r seconds _ < <(GLYPHBAKE_THREADS=$cores run_once "${autoRun[@]}")
          if [ -z "$kerned" ] || awk "BEGIN{exit !($seconds < $kerned)}"; then kerned=$seconds; fi
        fi
      done
    done
    printf '%-26s %6s %6s %7s %9ss %9ss %9ss %11ss %9s\n' "$(basename "$font")" "$kerningHeight" "$source" "$pairs" \
      "$one" "$all" "$plain" "$kerned" "$(awk "BEGIN{printf \"%.2f\", $kerned / $plain}")"
  done
}

if [ "${GLYPHBAKE_KERNING:-}" = only ]; then
  kerning_cost
  exit 0
fi

# The same runs with the encoder in plain 64-bit words, as a processor
# without SSE2 and AVX2 runs it, against this build: for each font and height
# the fastest of RUNS rounds of both on one thread, taking turns to come first,
# their processor seconds (user + system) and the ratio of the two.
portable_encoder() {
  local portable="$here/build-bench-portable" font h i which wall cpu kb
  cmake -S "$here" -B "$portable" -DCMAKE_BUILD_TYPE=Release -DGLYPHBAKE_TESTS=OFF -DGLYPHBAKE_PORTABLE=ON >/dev/null
  cmake --build "$portable" -j "$(nproc)" --target glyphbake >/dev/null
  local timing
  timing=$(mktemp -d /dev/shm/glyphbake-portable.XXXXXX)
  echo
  echo "the encoder without its x86 paths (GLYPHBAKE_PORTABLE), one thread, output on a tmpfs," \
    "fastest of ${RUNS:-5} rounds"
  printf '%-26s %6s %9s %9s %9s %9s %7s\n' font height x86-wall x86-cpu port-wall port-cpu ratio
  for font in "${fonts[0]}" "${fonts[2]}" "${fonts[3]}"; do
    for h in ${PORTABLE_HEIGHTS:-112 400 800}; do
      local -A bestWall=() bestCpu=()
      for ((i = 0; i < ${RUNS:-5}; ++i)); do
        for which in $( ((i % 2 == 0)) && echo "x86 port" || echo "port x86"); do
          local binary="$build/glyphbake"
          [ "$which" = port ] && binary="$portable/glyphbake"
          rm -rf "$timing/sheets"
          if ! GLYPHBAKE_THREADS=1 "$build/bench/cpu_time" "$timing/time" "$binary" "$font" "$timing/sheets" "$h" \
            >/dev/null 2>"$timing/err" && grep -qv "so it is not written$" "$timing/err"; then
            cat "$timing/err" >&2
            exit 1
          fi
          read -r wall cpu kb < <(awk '{printf "%.4f %.4f %d\n", $1, $2 + $3, $4}' "$timing/time")
          if [ -z "${bestWall[$which]:-}" ] || awk "BEGIN{exit !($wall < ${bestWall[$which]})}"; then
            bestWall[$which]=$wall
          fi
          if [ -z "${bestCpu[$which]:-}" ] || awk "BEGIN{exit !($cpu < ${bestCpu[$which]})}"; then
            bestCpu[$which]=$cpu
          fi
        done
      done
      printf '%-26s %6s %8ss %8ss %8ss %8ss %7s\n' "$(basename "$font")" "$h" "${bestWall[x86]}" "${bestCpu[x86]}" \
        "${bestWall[port]}" "${bestCpu[port]}" "$(awk "BEGIN{printf \"%.2f\", ${bestCpu[port]} / ${bestCpu[x86]}}")"
      unset bestWall bestCpu
    done
  done
  rm -rf "$timing"
}

# One thread against what no encoding of its pixels can go below: the
# render-only loop; the same loop reading every pixel of each bitmap once
# (GLYPHBAKE_RENDER_READ=1), which any encoding must; and writing the run's
# output bytes alone (bench/write_only, the sheets read into memory first);
# floor is the reading loop and the writing added. Processor time (user +
# system) of the fastest of RUNS rounds, the kinds in an order that turns round
# by round; the output on a tmpfs. With a baseline, it runs in the same rounds.
one_thread_floor() {
  local timing font h i k which wall cpu kb
  timing=$(mktemp -d /dev/shm/glyphbake-floor.XXXXXX)
  local -a kinds=(render read bake write)
  [ -n "$baseline" ] && kinds+=(base)
  echo
  echo "one thread against its floor, processor time (user + system), output on a tmpfs," \
    "fastest of ${RUNS:-5} rounds"
  printf '%-26s %6s %9s %9s %9s %9s %9s %8s %8s' font height render-only +reading writing floor glyphbake \
    /render /floor
  [ -n "$baseline" ] && printf ' %9s %8s' baseline /render
  echo
  for font in "${fonts[0]}" "${fonts[2]}" "${fonts[3]}"; do
    for h in ${FLOOR_HEIGHTS:-400 800}; do
      local -A best=()
      for ((i = 0; i < ${RUNS:-5}; ++i)); do
        for ((k = 0; k < ${#kinds[@]}; ++k)); do
          which=${kinds[$(((k + i) % ${#kinds[@]}))]}
          # The writing needs the sheets of a run: it follows one.
          [ "$which" = write ] && [ ! -d "$timing/sheets" ] && continue
          case $which in
            render) GLYPHBAKE_THREADS=1 "$build/bench/cpu_time" "$timing/time" "$build/bench/render_only" "$font" \
                      "$h" >/dev/null ;;
            read) GLYPHBAKE_THREADS=1 GLYPHBAKE_RENDER_READ=1 "$build/bench/cpu_time" "$timing/time" \
                    "$build/bench/render_only" "$font" "$h" >/dev/null ;;
            bake | base)
              local binary="$build/glyphbake"
              [ "$which" = base ] && binary=$baseline
              rm -rf "$timing/sheets"
              if ! GLYPHBAKE_THREADS=1 "$build/bench/cpu_time" "$timing/time" "$binary" "$font" "$timing/sheets" \
                "$h" >/dev/null 2>"$timing/err" && grep -qv "so it is not written$" "$timing/err"; then
                cat "$timing/err" >&2
                exit 1
              fi ;;
            write)
              rm -rf "$timing/copy"
              "$build/bench/write_only" "$timing/sheets" "$timing/copy" | awk '{print 0, $6, 0, 0}' >"$timing/time"
              rm -rf "$timing/copy" ;;
          esac
          read -r wall cpu kb < <(awk '{printf "%.4f %.4f %d\n", $1, $2 + $3, $4}' "$timing/time")
          if [ -z "${best[$which]:-}" ] || awk "BEGIN{exit !($cpu < ${best[$which]})}"; then best[$which]=$cpu; fi
        done
      done
      local floor
      floor=$(awk "BEGIN{printf \"%.4f\", ${best[read]} + ${best[write]}}")
      printf '%-26s %6s %8ss %8ss %8ss %8ss %8ss %8s %8s' "$(basename "$font")" "$h" "${best[render]}" \
        "${best[read]}" "${best[write]}" "$floor" "${best[bake]}" \
        "$(awk "BEGIN{printf \"%.2f\", ${best[bake]} / ${best[render]}}")" \
        "$(awk "BEGIN{printf \"%.2f\", ${best[bake]} / $floor}")"
      [ -n "$baseline" ] && printf ' %8ss %8s' "${best[base]}" \
        "$(awk "BEGIN{printf \"%.2f\", ${best[base]} / ${best[render]}}")"
      echo
      rm -rf "$timing/sheets"
      unset best
    done
  done
  rm -rf "$timing"
}

if [ "${GLYPHBAKE_PORTABLE_BENCH:-}" = only ]; then
  portable_encoder
  exit 0
fi
if [ "${GLYPHBAKE_PREVIEW:-}" = only ]; then
  preview_page
  exit 0
fi
if [ "${GLYPHBAKE_COLOR:-}" = only ]; then
  color_cost
  exit 0
fi
baseline=${GLYPHBAKE_BASELINE:-}
if [ "${GLYPHBAKE_FLOOR:-}" = only ]; then
  one_thread_floor
  exit 0
fi
if [ "${GLYPHBAKE_SHARED:-1}" = only ]; then
  shared_host
  exit 0
fi
echo "cores: $cores, height: $height"
header=(font threads glyphs render-only glyphbake ratio peak-MB)
[ -n "$baseline" ] && header+=(baseline base-ratio base-MB)
printf '%-26s %7s %7s %12s %10s %7s %9s' "${header[@]:0:7}"
[ -n "$baseline" ] && printf ' %10s %10s %8s' "${header[@]:7}"
echo
for font in "${fonts[@]}"; do
  for threads in 1 "$cores"; do
    export GLYPHBAKE_THREADS=$threads
    glyphs=$("$build/bench/render_only" "$font" "$height" | awk '{print $2}')
    read -r base _ full rss other otherRss < <(measure_together "$font" "$height")
    printf '%-26s %7s %7s %11ss %9ss %7s %9s' "$(basename "$font")" "$threads" "$glyphs" "$base" "$full" \
      "$(awk "BEGIN{printf \"%.2f\", $full / $base}")" "$rss"
    if [ -n "$baseline" ]; then
      printf ' %9ss %10s %8s' "$other" "$(awk "BEGIN{printf \"%.2f\", $other / $base}")" "$otherRss"
    fi
    echo
  done
done

# The small font against the straightforward whole-sheet baker on one thread.
dejavu=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
read -r whole _ < <(measure "$build/whole_sheets" "$dejavu" "$out/sheets" "$height")
echo
printf '%-26s %-30s %9s %9s\n' font baker seconds ratio
printf '%-26s %-30s %8ss %9s\n' "$(basename "$dejavu")" "whole sheets, one thread" "$whole" 1.00
for threads in 1 "$cores"; do
  read -r full _ < <(GLYPHBAKE_THREADS=$threads measure "$build/glyphbake" "$dejavu" "$out/sheets" "$height")
  printf '%-26s %-30s %8ss %9s\n' "$(basename "$dejavu")" "glyphbake, $threads thread(s)" "$full" \
    "$(awk "BEGIN{printf \"%.2f\", $full / $whole}")"
done

# Prints "<seconds> <seconds>" of the fastest of RUNS rounds of two commands,
# given as the names of arrays, taking turns to come first.
measure_pair() {
  local -n first=$1 second=$2
  local i a b bestA="" bestB=""
  for ((i = 0; i < ${RUNS:-5}; ++i)); do
    if ((i % 2 == 0)); then
      read -r a _ < <(run_once "${first[@]}")
      read -r b _ < <(run_once "${second[@]}")
    else
      read -r b _ < <(run_once "${second[@]}")
      read -r a _ < <(run_once "${first[@]}")
    fi
    if [ -z "$bestA" ] || awk "BEGIN{exit !($a < $bestA)}"; then bestA=$a; fi
    if [ -z "$bestB" ] || awk "BEGIN{exit !($b < $bestB)}"; then bestB=$b; fi
  done
  echo "$bestA $bestB"
}

# The metadata files cost what it takes to make and write them after the sheets.
# The descriptor lies beside the target directory, which must be inside its folder;
# its pages are TGA, as the sheets without it are.
noto=${fonts[0]}
echo
printf '%-26s %7s %12s %16s %9s\n' font threads sheets "with metadata" ratio
for threads in 1 "$cores"; do
  export GLYPHBAKE_THREADS=$threads
  plainRun=("$build/glyphbake" "$noto" "$out/sheets" "$height")
  metaRun=("$build/glyphbake" --metrics="$out/metrics.json" --fnt="$out/font.fnt" --format=tga \
    "$noto" "$out/sheets" "$height")
  read -r plain meta < <(measure_pair plainRun metaRun)
  printf '%-26s %7s %11ss %15ss %9s\n' "$(basename "$noto")" "$threads" "$plain" "$meta" \
    "$(awk "BEGIN{printf \"%.2f\", $meta / $plain}")"
done

# The other formats against the default, on the largest font at every core.
echo
printf '%-26s %-34s %9s %9s %10s\n' font format seconds ratio "output-MB"
export GLYPHBAKE_THREADS=$cores
tgaRun=("$build/glyphbake" "$noto" "$out/sheets" "$height")
for format in "--format=tga" "--format=tga-rows" "--format=png" "--format=png --alpha" "--format=png --max-texture=16384"; do
  # shellcheck disable=SC2206
  formatRun=("$build/glyphbake" $format "$noto" "$out/sheets" "$height")
  read -r tga seconds < <(measure_pair tgaRun formatRun)
  run_once "${formatRun[@]}" >/dev/null  # its sheets, for their size
  printf '%-26s %-34s %8ss %9s %10s\n' "$(basename "$noto")" "$format" "$seconds" \
    "$(awk "BEGIN{printf \"%.2f\", $seconds / $tga}")" "$(du -sm "$out/sheets" | cut -f1)"
done

preview_page
color_cost

[ "${GLYPHBAKE_MODES:-1}" = 0 ] || render_modes

kerning_cost

[ "${GLYPHBAKE_FLOOR:-1}" = 0 ] || one_thread_floor

[ "${GLYPHBAKE_SHARED:-1}" = 0 ] || shared_host

[ "${GLYPHBAKE_PORTABLE_BENCH:-1}" = 0 ] || portable_encoder

# The sweep: every height on every font, the sheets on a tmpfs so that the
# disk does not decide the figures.
[ "${GLYPHBAKE_SWEEP:-1}" = 0 ] && exit 0
rm -rf "$out"
out=$(mktemp -d /dev/shm/glyphbake-bench.XXXXXX)  # removed at the end, as the first one was
echo
echo "height sweep, output on a tmpfs, fastest of ${RUNS:-5} rounds"
printf '%-26s %6s %7s %7s %12s %10s %7s %9s' font height threads glyphs render-only glyphbake ratio peak-MB
[ -n "$baseline" ] && printf ' %10s %10s %8s' baseline base-ratio base-MB
echo
for font in "${fonts[0]}" "${fonts[2]}" "${fonts[3]}"; do
  for sweepHeight in 8 32 112 400 800; do
    for threads in 1 "$cores"; do
      export GLYPHBAKE_THREADS=$threads
      glyphs=$("$build/bench/render_only" "$font" "$sweepHeight" | awk '{print $2}')
      read -r base _ full rss other otherRss < <(RUNS=${RUNS:-5} measure_together "$font" "$sweepHeight")
      printf '%-26s %6s %7s %7s %11ss %9ss %7s %9s' "$(basename "$font")" "$sweepHeight" "$threads" "$glyphs" \
        "$base" "$full" "$(awk "BEGIN{printf \"%.2f\", $full / $base}")" "$rss"
      if [ -n "$baseline" ]; then
        printf ' %9ss %10s %8s' "$other" "$(awk "BEGIN{printf \"%.2f\", $other / $base}")" "$otherRss"
      fi
      echo
    done
  done
done
