#!/usr/bin/env bash
# Starts the browser under a virtual X display with a few generated images opened (as if dropped) and saves a
# picture of its window to <build>/screenshot.png.
set -euo pipefail
BUILD=${1:-build}
BUILD=$(cd "$BUILD" && pwd)
if [ ! -x "$BUILD/lightbox" ]; then
  echo "screenshot: $BUILD/lightbox is not built" >&2
  exit 1
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/runtime"
export XDG_RUNTIME_DIR="$WORK/runtime"

python3 - "$WORK" <<'PY'
import math, struct, sys, os
out = sys.argv[1]

def ppm(name, w, h, fn):
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(bytes(c for y in range(h) for x in range(w) for c in fn(x, y)))

def bmp24(name, w, h, fn):
    row = (w * 3 + 3) & ~3
    data = bytearray()
    for y in range(h - 1, -1, -1):
        line = bytearray()
        for x in range(w):
            r, g, b = fn(x, y)
            line += bytes((b, g, r))
        data += line + bytes(row - len(line))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(os.path.join(out, name), "wb") as f:
        f.write(head + info + data)

def sunset(x, y):
    t = y / 399
    sun = math.hypot(x - 420, y - 250) < 70
    if sun:
        return (255, 220, 120)
    if y > 300:
        return (20, 40 + int(40 * math.sin(x / 9.0)) % 60, 90)
    return (int(250 - 80 * t), int(120 + 60 * t), int(90 + 120 * t))

def hills(x, y):
    h1 = 160 + 40 * math.sin(x / 60.0)
    h2 = 230 + 30 * math.sin(x / 37.0 + 1)
    if y > h2:
        return (40, 110, 50)
    if y > h1:
        return (90, 150, 80)
    return (150, 200, 240)

def tiles(x, y):
    c = ((x // 40) + (y // 40)) % 2
    return (230, 90, 60) if c else (250, 240, 220)

ppm("sunset.ppm", 600, 400, sunset)
bmp24("hills.bmp", 480, 320, hills)
bmp24("tiles.bmp", 240, 240, tiles)
ppm("portrait.ppm", 300, 450, lambda x, y: (int(255 * x / 299), int(255 * y / 449), 160))

# A camera photo held sideways: stored 480 x 320 lying on its side (sky on the left), with EXIF orientation 6
# ("turn 90 degrees clockwise"); a viewer that honours it shows a 320 x 480 portrait with the sky on top.
def tower(x, y):
    # x, y in the upright 320 x 480 picture
    if y < 300:
        sky = (110 + y // 6, 170 + y // 8, 240)
        return (250, 250, 255) if math.hypot(x - 240, y - 80) < 36 else sky
    if 110 < x < 210 and y > 120:
        return (180, 70, 50) if (y // 20) % 2 else (200, 90, 60)
    return (60, 140, 60)
# Turning the stored picture clockwise takes stored (sx, sy) to upright (319 - sy, sx).
ppm("sideways.ppm", 480, 320, lambda sx, sy: tower(319 - sy, sx))
PY
vips copy "$WORK/sideways.ppm" "$WORK/sideways.jpg[Q=90]"
python3 - "$WORK/sideways.jpg" <<'PY'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
# APP1 "Exif" with a little-endian TIFF header and one directory holding Orientation (0x112) = 6.
exif = b"Exif\0\0" + b"II*\0" + (8).to_bytes(4, "little") + (1).to_bytes(2, "little") + \
    (0x112).to_bytes(2, "little") + (3).to_bytes(2, "little") + (1).to_bytes(4, "little") + \
    (6).to_bytes(2, "little") + b"\0\0" + (0).to_bytes(4, "little")
app1 = b"\xff\xe1" + (len(exif) + 2).to_bytes(2, "big") + exif
open(path, "wb").write(data[:2] + app1 + data[2:])
PY

xvfb-run -a -s "-screen 0 1024x768x24" "$BUILD/lightbox" --info --grab "$BUILD/screenshot.png" \
  "$WORK/sideways.jpg" "$WORK/sunset.ppm" "$WORK/hills.bmp" "$WORK/tiles.bmp" "$WORK/portrait.ppm"
