#!/usr/bin/env bash
# Bakes one font at one height with the metadata files and PNG sheets, at each
# number of threads given, and checks that every run ends well or with a
# documented message and that all runs give the same files. Prints one line
# per fault found, with the command that shows it, and exits 1 then.
#   bake_font.sh <glyphbake> <work dir> <height> <threads,...> <preview: yes|no> <mode> <font file>
# The mode: grey (the default rendering), color (RGBA sheets), mono (1-bit,
# unhinted) or fallback (1-bit, with DejaVu Sans behind the font).
set -uo pipefail
binary=$1 work=$2 height=$3 threads=$4 preview=$5 mode=$6 font=$7
here=$(cd "$(dirname "$0")" && pwd)
# A sanitizer's report must not pass for the exit status 1 of a documented failure.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=99"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=98:print_stacktrace=1"

fallback_font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
options=(--metrics=m.json --fnt=f.fnt --report)
case "$mode" in
  grey) options+=(--format=png) ;;
  color) options+=(--color) ;;
  mono) options+=(--format=png --render=mono --hinting=none) ;;
  fallback) options+=(--format=png --render=mono --fallback="$fallback_font") ;;
  *) echo "FAIL $font: unknown mode $mode"; exit 1 ;;
esac
[ "$preview" = yes ] && options+=(--preview=page)
case_dir="$work/$(printf '%s' "$font" | tr -c 'A-Za-z0-9._-' '_')-$height-$mode"
failed=0
fail() {
  echo "FAIL $font at height $height ($mode), GLYPHBAKE_THREADS=$1: $2"
  echo "     reproduce: (mkdir -p /tmp/r && cd /tmp/r && GLYPHBAKE_THREADS=$1 $binary ${options[*]} $font sheets $height)"
  failed=1
  run_failed=1
}

# Each line of standard error must be one of the messages a font can cause.
documented_fatal='^(FT_New_Face|FT_Select_Charmap|FT_Select_Size|FT_Set_Pixel_Sizes) failed: -?[0-9]+$|^Cannot size ".*": its line height is 0 at pixel size [0-9]+$|^Sheet of block .* would be [0-9]+ x [0-9]+ pixels; a PNG sheet is at least 1 x 1 and at most 2147483647 x 2147483647, so it is not written$|^Block .* does not fit the texture limit [0-9]+ even in pages: .*, so it is not written$|^Cannot allocate memory for the sheet of block .* \([0-9]+ bytes\)$'
documented_glyph='^FT_Load_Char failed: -?[0-9]+$'

first=
for t in ${threads//,/ }; do
  dir="$case_dir/t$t"
  mkdir -p "$dir"
  run_failed=0
  (cd "$dir" && GLYPHBAKE_THREADS=$t "$binary" "${options[@]}" "$font" sheets "$height" >report 2>err)
  status=$?
  echo "$status" >"$dir/status"
  if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    fail "$t" "exit status $status: $(grep -m3 -E 'ERROR|SUMMARY|runtime error|^[A-Z][a-z]' "$dir/err" | tr '\n' ' ')"
  elif grep -Evq "$documented_fatal|$documented_glyph" "$dir/err"; then
    fail "$t" "exit status $status with a message that is not documented: $(grep -Ev -m1 "$documented_fatal|$documented_glyph" "$dir/err")"
  elif [ "$status" -eq 0 ] && grep -Eq "$documented_fatal" "$dir/err"; then
    fail "$t" "exit status 0 after a failure: $(grep -E -m1 "$documented_fatal" "$dir/err")"
  elif [ "$status" -eq 1 ] && ! grep -Eq "$documented_fatal" "$dir/err"; then
    fail "$t" "exit status 1 without a message saying why"
  elif [ "$status" -eq 0 ] && ! problem=$(/usr/bin/python3 "$here/check_output.py" "$dir" "$preview" "$mode" 2>&1); then
    fail "$t" "$problem"
  fi
  # Runs that failed already are not compared, so that a crash is reported once per run.
  if [ "$run_failed" -eq 1 ]; then
    continue
  elif [ -z "$first" ]; then
    first=$t
  elif ! difference=$(diff -r "$case_dir/t$first" "$dir" 2>&1 | head -c 300); then
    fail "$t" "the files differ from those of GLYPHBAKE_THREADS=$first: ${difference//$'\n'/ }"
  fi
done
[ "$failed" -eq 0 ] && rm -rf "$case_dir"
exit "$failed"
