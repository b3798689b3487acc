#!/bin/sh
# Regenerates gif_expected.tsv from the corpus with giflib (libgif-dev, needed only for this).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
corpus=${1:-$here/../../../shared/corpus}
cc -O2 -Wall "$here/gif_expected.c" -lgif -o /tmp/gif_expected
{
  printf '# path\tframes\tindex\twidth\theight\thash\n'
  # Where these composites differ from Pillow's and ImageMagick's, by this reader's rules:
  printf '# rule canvas: an animation starts on an opaque canvas of the background colour, which transparent pixels show (the references start transparent)\n'
  printf '# rule disposal-background: disposal 2 gives the frame rectangle the background colour at alpha 0\n'
  printf '# rule single-frame: a file of one frame is that frame at its own size, not placed on the logical screen\n'
  printf '# rule damaged-frame: a frame whose data is damaged or ends early is drawn as far as it decodes\n'
  (cd "$corpus" && find . -iname '*.gif' | sed 's|^\./||' | LC_ALL=C sort) | while read -r f; do
    case $f in
      # giflib refuses minimum code sizes above 8, which the format allows; Pillow's decode of these
      # single-frame files stands in.
      pillow/issue_2811.gif) /usr/bin/python3 "$here/gif_pillow_expected.py" "$corpus/$f" ;;
      *) /tmp/gif_expected "$corpus/$f" ;;
    esac | sed "s|^[^	]*|$f|"
  done
} > "$here/gif_expected.tsv"
