#!/usr/bin/env bash
# A line of text drawn by pixi.js from `glyphbake --render=sdf --fnt` with its
# own distance-field shader, held glyph by glyph against FreeType's grey layout
# (loader_line_check compares where each glyph's coverage lies); and the
# descriptor's text form read by BMFont parsers of npm and held against its XML
# form and the metrics document (sdf_fields.js), since pixi's text parser skips
# the distanceField line and draws that form as a plain font.
#   sdf_loader_test.sh <glyphbake binary> <loader_line_check binary> <source dir>
set -euo pipefail
binary=$1
check=$2
source=$3
here=$source/tests/loaders
if [ ! -f "$source/tests/js/node_modules/pixi.js/dist/pixi.min.js" ]; then
  echo "pixi.js is not installed: run npm ci in tests/js (scripts/test.sh does)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
text="AVToWa fij Ww"
left=16
top=16
status=0
drawings=()
games=()
for height in 32 64; do
  for spread in 4 8; do
    game=$work/$height-$spread
    mkdir "$game"
    for form in text xml; do
      if ! "$binary" --render=sdf --sdf-spread="$spread" --blocks=BasicLatin --fnt-format="$form" \
             --fnt="$game/$form.fnt" --metrics="$game/$form.json" "$font" "$game/$form" "$height"; then
        echo "glyphbake could not write the $form descriptor at $height, spread $spread" >&2
        exit 1
      fi
    done
    games+=("$game|$height|$spread")
    drawings+=("$game/xml.fnt" "$text" "$game/drawn.png")
  done
done
# The check must see a glyph drawn one pixel off: 'o' moved right by its xoffset.
moved=$work/moved
cp -r "$work/32-4" "$moved"
perl -pi -e 's/(<char id="111" .*?xoffset=")(-?\d+)/$1 . ($2 + 1)/e' "$moved/xml.fnt"
drawings+=("$moved/xml.fnt" "$text" "$moved/drawn.png")

timeout 120 node "$here/pixi_line.js" "$source/tests/js" "$left" "$top" "${drawings[@]}" || true

for line in "${games[@]}"; do
  IFS='|' read -r game height spread <<<"$line"
  echo "== pixi: $(basename "$font") at $height, spread $spread, \"$text\""
  node "$here/sdf_fields.js" "$source/tests/js" "$game/text.fnt" "$game/xml.fnt" "$game/text.json" || status=1
  if [ ! -f "$game/drawn.png" ]; then
    echo "pixi could not draw the line at $height, spread $spread" >&2
    status=1
    continue
  fi
  "$check" "$font" "$height" "$text" "$game/drawn.png" "$left" "$top" pixi "$game/xml.fnt" || status=1
done
echo "== pixi: 'o' moved one pixel right in the descriptor"
if [ ! -f "$moved/drawn.png" ]; then
  echo "pixi could not draw the line with 'o' moved" >&2
  status=1
elif "$check" "$font" 32 "$text" "$moved/drawn.png" "$left" "$top" pixi "$moved/xml.fnt" >"$moved/check" 2>&1 ||
     ! grep -q "^pixi: 'o' (U+006F, glyph 4 of the line) is not where" "$moved/check"; then
  cat "$moved/check"
  echo "the check did not see 'o' drawn one pixel right of FreeType's place" >&2
  status=1
else
  grep -v "^'" "$moved/check" || true
fi
exit $status
