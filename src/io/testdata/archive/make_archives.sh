#!/bin/sh
# Makes the archive fixtures from small images written by make_images.py (Debian's zip and bsdtar):
#   sh make_archives.sh
# Each archive holds, in this order: red.png, sub/blue.bmp, readme.txt (not an image), noext (a PNG
# without an extension: found by its content), __MACOSX/._red.png (a resource-fork sidecar, skipped),
# inner.zip (an archive inside: not a frame), green.gif. So 4 images, in the order red, blue, noext, green.
set -e
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 make_images.py "$work"
cd "$work"
files="red.png sub/blue.bmp readme.txt noext __MACOSX/._red.png inner.zip green.gif"
zip -q -X -D inner.zip red.png
zip -q -X -D "$OLDPWD/pics.zip" $files
bsdtar --format ustar -cf "$OLDPWD/pics.tar" $files
bsdtar --format 7zip -cf "$OLDPWD/pics.7z" $files
# pics.tar compressed as a tar may come: gzip, bzip2, xz (a comic-book .cbt) and zstd.
cd "$OLDPWD"
gzip -9 -n -c pics.tar >pics.tar.gz
bzip2 -9 -c pics.tar >pics.tar.bz2
xz -9 -c pics.tar >pics.cbt
zstd -q -19 -c pics.tar >pics.tar.zst
gzip -9 -n -c make_images.py >notes.py.gz  # compressed, but no tar inside: not an archive
