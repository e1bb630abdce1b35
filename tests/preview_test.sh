#!/usr/bin/env bash
# The preview page in a real browser: headless Chromium from Debian, driven by
# playwright-core from npm (tests/js). A small font is checked cell by cell and
# pixel by pixel; a large one must open and draw within time limits; names with
# markup in them are shown as text. The images of the page are held against
# the sheets by Debian's Pillow, from sheets of each format.
#   preview_test.sh <glyphbake binary> <source dir>
set -euo pipefail
binary=$1
source=$2
if [ ! -d "$source/tests/js/node_modules/playwright-core" ]; then
  echo "playwright-core is not installed: run npm ci in tests/js (scripts/test.sh does)" >&2
  exit 1
fi
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "Chromium is not installed (Debian's chromium package), so the page cannot be tested" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$binary" --format=png --preview="$work/dejavu-page" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/dejavu" 32
node "$source/tests/js/preview_test.js" small "$work/dejavu-page" "$work/dejavu"
/usr/bin/python3 "$source/tests/preview_images_check.py" "$work/dejavu-page" "$work/dejavu"
for format in tga tga-rows "png --alpha"; do
  # shellcheck disable=SC2086
  "$binary" --format=$format --preview="$work/page-$format" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/sheets-$format" 32
  /usr/bin/python3 "$source/tests/preview_images_check.py" "$work/page-$format" "$work/dejavu"
done
# Tiles made of several strips of rows read one after the other; those of
# ControlPictures are large enough to be written out while they are made.
"$binary" --format=png /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/dejavu-200" 200
"$binary" --preview="$work/page-200" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/sheets-200" 200
/usr/bin/python3 "$source/tests/preview_images_check.py" "$work/page-200" "$work/dejavu-200" BasicLatin LatinExtendedA ControlPictures
# Cells 3000 pixels wide, whose sheets are wider than a tile many times over.
"$binary" --format=png --preview="$work/wide-page" "$source/tests/fixtures/wide_cells.bdf" "$work/wide" 8
/usr/bin/python3 "$source/tests/preview_images_check.py" "$work/wide-page" "$work/wide"
node "$source/tests/js/preview_test.js" wide "$work/wide-page"
# A distance field and mono are named, and their sheets shown as they are.
for mode in "--render=sdf --sdf-spread=5" "--render=mono --hinting=light"; do
  # shellcheck disable=SC2086
  "$binary" --format=png $mode --preview="$work/mode-page" --blocks=BasicLatin /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/mode" 32
  node "$source/tests/js/preview_test.js" render "$work/mode-page"
  /usr/bin/python3 "$source/tests/preview_images_check.py" "$work/mode-page" "$work/mode"
  rm -rf "$work/mode-page" "$work/mode"
done
"$binary" --preview="$work/names-page" "$source/tests/fixtures/hostile_names.bdf" "$work/names" 8
node "$source/tests/js/preview_test.js" names "$work/names-page"
# Colour emoji as RGBA sheets, and their RGBA images.
"$binary" --color --blocks=unicode:Emoticons,BasicLatin --preview="$work/color-page" \
  /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf "$work/color" 32
node "$source/tests/js/preview_test.js" color "$work/color-page" "$work/color"
noto=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
# Latin, CJK and emoji from three fonts, one after the other.
"$binary" --format=png --fallback=$noto --fallback=/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf \
  --blocks=BasicLatin,Hiragana,CJKUnifiedIdeographs,SupplementalSymbolsAndPictographs \
  --preview="$work/fallback-page" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/fallback" 32
node "$source/tests/js/preview_test.js" fallback "$work/fallback-page" "$work/fallback"
# The same fonts in colour: the emoji of the fallback in colour, with no placeholder.
"$binary" --color --fallback=$noto --fallback=/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf \
  --blocks=BasicLatin,Hiragana,CJKUnifiedIdeographs,SupplementalSymbolsAndPictographs \
  --preview="$work/fallback-color-page" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/fallback-color" 32
node "$source/tests/js/preview_test.js" fallback-color "$work/fallback-color-page"
if [ -f "$noto" ]; then
  "$binary" --preview="$work/noto-page" "$noto" "$work/noto" 112
  node "$source/tests/js/preview_test.js" large "$work/noto-page"
else
  echo "$noto is not installed (fonts-noto-cjk)" >&2
  exit 1
fi
