#!/bin/sh
# Makes the fuzz seeds of the jpeg2000 target: small JP2 and J2K files from generated PGM/PPM images,
# encoded by opj_compress (libopenjp2-tools, needed only to run this script).
set -e
cd "$(dirname "$0")/corpus/jpeg2000"
tmp=$(mktemp -d)
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
w, h = 24, 16
open(d + '/g8.pgm', 'wb').write(b'P5\n%d %d\n255\n' % (w, h) + bytes((x * 9 + y * 5) & 255 for y in range(h) for x in range(w)))
open(d + '/g12.pgm', 'wb').write(b'P5\n%d %d\n4095\n' % (w, h) + b''.join(((x * 150 + y * 70) & 4095).to_bytes(2, 'big') for y in range(h) for x in range(w)))
open(d + '/rgb.ppm', 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + bytes(v for y in range(h) for x in range(w) for v in ((x * 10) & 255, (y * 15) & 255, (x * y) & 255)))
PY
opj_compress -i "$tmp/g8.pgm" -o gray8.j2k -n 3 >/dev/null
opj_compress -i "$tmp/g12.pgm" -o gray12.jp2 -n 2 -r 4 >/dev/null
opj_compress -i "$tmp/rgb.ppm" -o rgb_tiles.j2k -t 8,8 -p RPCL -n 2 >/dev/null
opj_compress -i "$tmp/rgb.ppm" -o rgb_lossy.jp2 -I -r 20 -SOP -EPH -n 3 >/dev/null
opj_compress -i "$tmp/rgb.ppm" -o rgb_cblk.j2k -b 4,4 -c [8,8] -M 3 -n 3 >/dev/null
rm -rf "$tmp"
