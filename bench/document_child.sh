#!/usr/bin/env bash
# The fixed cost of drawing SVG and rendering PDF in a child process (a fork per step, the libraries'
# start-up in a cold process): the median load time of a small document, where that cost dominates.
# In-process figures for comparison come from a build before the child was introduced (BASE_BUILD).
#   bench/document_child.sh [BUILD_DIR] [BASE_BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
base=${2:-}
files=("$here/src/formats/svg/fixtures/shapes.svg" "$here/src/formats/pdf/testdata/pages.pdf")
for f in "${files[@]}"; do
  for b in "$build" $base; do
    [ -x "$b/lightbox-probe" ] || { echo "no $b/lightbox-probe: build first"; exit 2; }
    printf '%-12s %-40s %s\n' "$(basename "$f")" "$b" "$(taskset -c 3 "$b/lightbox-probe" bench "$f" -t 2)"
  done
done
