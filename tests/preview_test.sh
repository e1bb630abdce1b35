#!/usr/bin/env bash
# The preview page in a real browser: headless Chromium from Debian, driven by
# playwright-core from npm (tests/js). A small font is checked cell by cell and
# pixel by pixel; a large one must open and draw within time limits.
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
noto=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc
if [ -f "$noto" ]; then
  "$binary" --preview="$work/noto-page" "$noto" "$work/noto" 112
  node "$source/tests/js/preview_test.js" large "$work/noto-page"
else
  echo "$noto is not installed (fonts-noto-cjk)" >&2
  exit 1
fi
