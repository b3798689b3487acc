#!/bin/sh
# Regenerates gif_expected.tsv from the corpus with giflib (libgif-dev, needed only for this).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
corpus=${1:-$here/../../../shared/corpus}
cc -O2 -Wall "$here/gif_expected.c" -lgif -o /tmp/gif_expected
{
  printf '# path\tframes\tindex\twidth\theight\thash\n'
  (cd "$corpus" && find . -iname '*.gif' | sed 's|^\./||' | LC_ALL=C sort) | while read -r f; do
    case $f in
      # giflib refuses minimum code sizes above 8, which the format allows; Pillow's decode of these
      # single-frame files stands in.
      pillow/issue_2811.gif) /usr/bin/python3 "$here/gif_pillow_expected.py" "$corpus/$f" ;;
      *) /tmp/gif_expected "$corpus/$f" ;;
    esac | sed "s|^[^	]*|$f|"
  done
} > "$here/gif_expected.tsv"
