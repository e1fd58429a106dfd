#!/usr/bin/env bash
# The picture of the system renders from its Graphviz source, and the SVG committed beside it
# is a rendering of that source (its nodes carry the same labels). Exit status 77 (skipped)
# without dot (Debian package graphviz).
# Usage: render-picture.sh SOURCE_DIR
set -euo pipefail
command -v dot >/dev/null || { echo "skipped: dot is not installed"; exit 77; }
source=$1/doc/system.dot
committed=$1/doc/system.svg
rendered=$(mktemp /tmp/korvan-picture-XXXXXX.svg)
trap 'rm -f "$rendered"' EXIT
dot -Tsvg "$source" -o "$rendered"
# The node titles of both renderings, in order: the committed picture must show this source.
titles() { grep -o '<title>[^<]*</title>' "$1"; }
if ! diff <(titles "$rendered") <(titles "$committed"); then
  echo "doc/system.svg is not a rendering of doc/system.dot: dot -Tsvg doc/system.dot -o doc/system.svg"
  exit 1
fi
echo "doc/system.dot renders, and doc/system.svg shows it"
