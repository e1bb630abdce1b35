#!/usr/bin/env bash
# A line of text drawn by a BMFont loader that users use, from `glyphbake --fnt`
# and its pages as written, held glyph by glyph against FreeType's own layout
# (loader_line_check).
#   loader_test.sh love|pixi <glyphbake binary> <loader_line_check binary> <source dir>
# love: LÖVE from Debian under Xvfb with Mesa's software GL; pixi: pixi.js from
# npm (tests/js) in Debian's headless Chromium.
set -euo pipefail
loader=$1
binary=$2
check=$3
source=$4
here=$source/tests/loaders
case $loader in
  love)
    for tool in love xvfb-run xauth; do
      command -v "$tool" >/dev/null || { echo "$tool is not installed (packages love, xvfb, xauth)" >&2; exit 1; }
    done ;;
  pixi)
    if [ ! -f "$source/tests/js/node_modules/pixi.js/dist/pixi.min.js" ]; then
      echo "pixi.js is not installed: run npm ci in tests/js (scripts/test.sh does)" >&2
      exit 1
    fi ;;
  *) echo "unknown loader: $loader" >&2; exit 1 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The line is drawn with its top left corner here.
left=16
top=16
status=0
n=0
lines=()
# font|height|text|options|loaders: DejaVu Sans has a kern table, and at 96
# its pen lies two whole pixels into the cell; the fixture is a bitmap font.
# LÖVE reads text descriptors only.
for line in "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf|32|AVToWa fij Ww||love pixi" \
            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf|96|AVToWa fij Ww||love pixi" \
            "$source/tests/fixtures/f_font.bdf|8|FF F||love pixi" \
            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf|32|AVToWa fij Ww|--fnt-format=xml|pixi"; do
  IFS='|' read -r font height text options loaders <<<"$line"
  case " $loaders " in *" $loader "*) ;; *) continue ;; esac
  n=$((n + 1))
  game=$work/$n
  mkdir "$game"
  if ! "$binary" --fnt="$game/font.fnt" ${options:+"$options"} "$font" "$game/sheets" "$height"; then
    echo "glyphbake could not write the descriptor of $(basename "$font") at $height $options" >&2
    status=1
    continue
  fi
  lines+=("$game|$font|$height|$text|$options")
done

# Drawing: LÖVE once for each line; pixi.js in one browser for all of them.
if [ "$loader" = love ]; then
  for line in "${lines[@]}"; do
    IFS='|' read -r game font height text options <<<"$line"
    # LÖVE reads files in its game's folder only, so the descriptor and pages lie beside main.lua.
    cp "$here/love/main.lua" "$here/love/conf.lua" "$game"
    timeout 60 xvfb-run -a -s "-screen 0 640x480x24" env LIBGL_ALWAYS_SOFTWARE=1 \
      love "$game" font.fnt "$text" "$game/drawn.png" "$left" "$top" || true
  done
else
  drawings=()
  for line in "${lines[@]}"; do
    IFS='|' read -r game font height text options <<<"$line"
    drawings+=("$game/font.fnt" "$text" "$game/drawn.png")
  done
  timeout 120 node "$here/pixi_line.js" "$source/tests/js" "$left" "$top" "${drawings[@]}" || true
fi

for line in "${lines[@]}"; do
  IFS='|' read -r game font height text options <<<"$line"
  echo "== $loader: $(basename "$font") at $height${options:+ $options}, \"$text\""
  if [ ! -f "$game/drawn.png" ]; then
    echo "$loader could not draw the line from $(basename "$font") at $height${options:+ $options}" >&2
    status=1
    continue
  fi
  "$check" "$font" "$height" "$text" "$game/drawn.png" "$left" "$top" "$loader" "$game/font.fnt" || status=1
done
exit $status
