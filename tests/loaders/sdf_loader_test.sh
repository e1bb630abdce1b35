#!/usr/bin/env bash
# A line of text drawn from `glyphbake --render=sdf --fnt` by a BMFont loader,
# held glyph by glyph against FreeType's grey layout (loader_line_check compares
# where each glyph's coverage lies).
#   sdf_loader_test.sh pixi|love <glyphbake binary> <loader_line_check binary> <source dir>
# pixi: pixi.js in Debian's headless Chromium, from the XML form, with its own
# distance-field shader; its text parser passes over the distanceField line, so
# the text form is read by BMFont parsers of npm instead and held against the
# XML form and the metrics document (sdf_fields.js). love: LÖVE under Xvfb from
# the text form, which it reads as a plain font, with a shader of the game's own.
set -euo pipefail
loader=$1
binary=$2
check=$3
source=$4
here=$source/tests/loaders
case $loader in
  love)
    form=text
    for tool in love xvfb-run xauth perl; do
      command -v "$tool" >/dev/null || { echo "$tool is not installed (packages love, xvfb, xauth, perl)" >&2; exit 1; }
    done ;;
  pixi)
    form=xml
    if [ ! -f "$source/tests/js/node_modules/pixi.js/dist/pixi.min.js" ]; then
      echo "pixi.js is not installed: run npm ci in tests/js (scripts/test.sh does)" >&2
      exit 1
    fi ;;
  *) echo "unknown loader: $loader" >&2; exit 1 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
text="AVToWa fij Ww"
left=16
top=16
status=0
games=()
for height in 32 64; do
  for spread in 4 8; do
    game=$work/$height-$spread
    mkdir "$game"
    for f in text xml; do
      if ! "$binary" --render=sdf --sdf-spread="$spread" --blocks=BasicLatin --fnt-format="$f" \
             --fnt="$game/$f.fnt" --metrics="$game/$f.json" "$font" "$game/$f" "$height"; then
        echo "glyphbake could not write the $f descriptor at $height, spread $spread" >&2
        exit 1
      fi
    done
    games+=("$game|$height|$spread")
  done
done
# The check must see a glyph drawn one pixel off: 'o' moved right by its xoffset.
moved=$work/moved
cp -r "$work/32-4" "$moved"
perl -pi -e 's/^(\s*<?char id="?111"? .*?xoffset="?)(-?\d+)/$1 . ($2 + 1)/e' "$moved/$form.fnt"

if [ "$loader" = love ]; then
  for line in "${games[@]}" "$moved|32|4"; do
    IFS='|' read -r game height spread <<<"$line"
    cp "$here/love/main.lua" "$here/love/conf.lua" "$game"
    timeout 60 xvfb-run -a -s "-screen 0 640x480x24" env LIBGL_ALWAYS_SOFTWARE=1 \
      love "$game" text.fnt "$text" "$game/drawn.png" "$left" "$top" $((2 * spread)) || true
  done
else
  drawings=()
  for line in "${games[@]}" "$moved|32|4"; do
    IFS='|' read -r game height spread <<<"$line"
    drawings+=("$game/xml.fnt" "$text" "$game/drawn.png")
  done
  timeout 120 node "$here/pixi_line.js" "$source/tests/js" "$left" "$top" "${drawings[@]}" || true
fi

for line in "${games[@]}"; do
  IFS='|' read -r game height spread <<<"$line"
  echo "== $loader: $(basename "$font") at $height, spread $spread, the $form form, \"$text\""
  if [ "$loader" = pixi ]; then
    node "$here/sdf_fields.js" "$source/tests/js" "$game/text.fnt" "$game/xml.fnt" "$game/text.json" || status=1
  fi
  if [ ! -f "$game/drawn.png" ]; then
    echo "$loader could not draw the line at $height, spread $spread" >&2
    status=1
    continue
  fi
  "$check" "$font" "$height" "$text" "$game/drawn.png" "$left" "$top" "$loader" "$game/$form.fnt" || status=1
done
echo "== $loader: 'o' moved one pixel right in the descriptor"
if [ ! -f "$moved/drawn.png" ]; then
  echo "$loader could not draw the line with 'o' moved" >&2
  status=1
elif "$check" "$font" 32 "$text" "$moved/drawn.png" "$left" "$top" "$loader" "$moved/$form.fnt" >"$moved/check" 2>&1 ||
     ! grep -q "^$loader: 'o' (U+006F, glyph 4 of the line) is not where" "$moved/check"; then
  cat "$moved/check"
  echo "the check did not see 'o' drawn one pixel right of FreeType's place" >&2
  status=1
else
  grep -v "^'" "$moved/check" || true
fi
exit $status
