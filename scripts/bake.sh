#!/usr/bin/env bash
# Builds glyphbake and bakes a font into glyph sheets.
#   scripts/bake.sh                    bakes DejaVu Sans into ./sheets at height 112
#   scripts/bake.sh <font file> <target dir> [<desired height>]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/packages.sh"
install_missing_packages g++ cmake make pkg-config libfreetype-dev libtbb-dev nlohmann-json3-dev zlib1g-dev fonts-dejavu-core
install_missing_packages libharfbuzz-dev

cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release -DGLYPHBAKE_TESTS=OFF >/dev/null
cmake --build "$here/build" -j "$(nproc)" >/dev/null

if [ $# -eq 0 ]; then
  set -- /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf sheets
fi
"$here/build/glyphbake" "$@"
echo "Sheets are in $(cd "$2" && pwd)"
