#!/usr/bin/env bash
# Bakes every font file of the Debian font packages that scripts/test.sh
# installs (font_packages in scripts/packages.sh), several fonts at a time,
# each with the metadata files and PNG sheets at one and at several threads.
#   corpus_test.sh <glyphbake> <source dir> light   a small height, no preview
#   corpus_test.sh <glyphbake> <source dir> full    a small and a large height, with the preview,
#                                                   and at the small height in colour, 1-bit and
#                                                   1-bit with a fallback font
# GLYPHBAKE_CORPUS_JOBS sets how many fonts are baked at once (default: the cores).
set -euo pipefail
binary=$1 source=$2 mode=$3
source "$source/scripts/packages.sh"
small=12 large=128
# Fonts this large (CJK, unifont, emoji) are baked at the large height once only, on several threads.
large_font_bytes=$((2 * 1024 * 1024))

missing=()
for package in "${font_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Font packages not installed: ${missing[*]} (scripts/test.sh installs them)" >&2
  exit 1
fi

fonts=()
while IFS= read -r file; do
  [ -f "$file" ] && fonts+=("$file")
done < <(dpkg -L "${font_packages[@]}" | grep -E '\.(ttf|otf|ttc|otc|otb|pfb|pfa|pcf|pcf\.gz|pcf\.Z|bdf|bdf\.gz|woff|woff2)$' | sort -u)
[ ${#fonts[@]} -gt 0 ] || { echo "No font files found in ${font_packages[*]}" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One line per case: height, thread counts, preview, render mode, font; the largest fonts first, so
# they end early.
cases="$work/cases"
: >"$cases"
while IFS= read -r font; do
  echo "$small 1,4 no grey $font" >>"$cases"
  if [ "$mode" = full ]; then
    echo "$small 1,4 no color $font" >>"$cases"
    echo "$small 1,4 no mono $font" >>"$cases"
    echo "$small 1 no fallback $font" >>"$cases"
    if [ "$(stat -c %s "$font")" -ge "$large_font_bytes" ]; then
      echo "$large 4 yes grey $font" >>"$cases"
    else
      echo "$large 1,4 yes grey $font" >>"$cases"
    fi
  fi
done < <(for font in "${fonts[@]}"; do echo "$(stat -L -c %s "$font") $font"; done | sort -rn | cut -d' ' -f2-)

jobs=${GLYPHBAKE_CORPUS_JOBS:-$(nproc)}
echo "Baking $(wc -l <"$cases") cases of ${#fonts[@]} font files from ${font_packages[*]}, $jobs at a time"
status=0
tr '\n' '\0' <"$cases" | xargs -0 -P "$jobs" -n 1 bash -c 'read -r h t p m f <<<"$3"; bash "$0" "$1" "$2" "$h" "$t" "$p" "$m" "$f"' \
  "$source/tests/corpus/bake_font.sh" "$binary" "$work/runs" >"$work/faults" || status=$?
cat "$work/faults"
if [ "$status" -ne 0 ]; then
  echo "$(grep -c '^FAIL' "$work/faults") faults in the corpus (exit status $status)" >&2
  exit 1
fi
echo "All $(wc -l <"$cases") cases passed"
