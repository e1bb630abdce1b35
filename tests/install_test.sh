#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks that the installed
# program bakes a font into the same bytes as the build tree's, and that its
# manual page is installed and renders without warnings.
#   install_test.sh <build dir> <font>
set -euo pipefail
build=$1 font=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed="$work/prefix/bin/glyphbake"
[ -x "$installed" ] || { echo "no installed program at $installed"; exit 1; }
manpage="$work/prefix/share/man/man1/glyphbake.1.gz"
[ -f "$manpage" ] || { echo "no manual page at $manpage"; exit 1; }

warnings=$(zcat "$manpage" | groff -ww -man -z 2>&1)
[ -z "$warnings" ] || { echo "manual page warnings: $warnings"; exit 1; }
MANWIDTH=200 LC_ALL=C.UTF-8 man -l "$manpage" 2>"$work/man.err" >"$work/man.txt"
[ ! -s "$work/man.err" ] || { echo "man -l: $(cat "$work/man.err")"; exit 1; }
# The rendered text, as a reader sees it.
for text in "GLYPHBAKE_THREADS" "at most 2×c²;" "--version" "Failed to write"; do
  grep -qF -- "$text" "$work/man.txt" || { echo "the manual page does not show \"$text\""; exit 1; }
done

"$installed" "$font" "$work/installed" 24
"$build/glyphbake" "$font" "$work/built" 24
diff -r "$work/installed" "$work/built"
[ -n "$(ls "$work/installed")" ] || { echo "no sheets"; exit 1; }
echo "installed glyphbake and its manual page work"
