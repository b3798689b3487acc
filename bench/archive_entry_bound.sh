#!/usr/bin/env bash
# Time and peak memory of `lightbox-probe decode` on names inside archives whose entry is a small image
# followed by 1 GB of zeros (about 1 MB zipped): a 4x3 BMP and a 1x1 PNG. The BMP's read stops where its
# pixels end (plus room for metadata), the PNG's at its IEND chunk. Pinned to one core.
#   bench/archive_entry_bound.sh [BUILD_DIR] [CORE]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
core=${2:-7}
probe=$build/lightbox-probe
[ -x "$probe" ] || { echo "no $probe: build first"; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import struct, sys, zipfile, zlib
w, h = 4, 3
row = bytes(w * 3)
bmp = (b"BM" + struct.pack("<IHHI", 54 + len(row) * h, 0, 0, 54)
       + struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(row) * h, 2835, 2835, 0, 0) + row * h)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"\0\0\0\0")) + chunk(b"IEND", b""))
for name, head in (("bmp", bmp), ("png", png)):
    with zipfile.ZipFile(f"{sys.argv[1]}/pad_{name}.zip", "w", zipfile.ZIP_DEFLATED) as z:
        with z.open(f"a.{name}", "w", force_zip64=True) as f:
            f.write(head)
            zeros = bytes(1 << 24)
            for _ in range(63):
                f.write(zeros)
PY
echo "core $core"
printf '| entry | seconds | peak RSS MB | outcome |\n|---|---|---|---|\n'
for name in bmp png; do
  rc=0
  /usr/bin/time -o "$work/time" -f '%e %M' taskset -c "$core" "$probe" decode "$work/pad_$name.zip/a.$name" --null \
    >/dev/null 2>"$work/err" || rc=$?
  read -r secs kb < <(tail -n 1 "$work/time")
  outcome=decoded
  [ "$rc" != 0 ] && outcome="refused: $(sed 's/.*: //' "$work/err" | head -c 60)"
  printf '| pad_%s.zip/a.%s | %s | %d | %s |\n' "$name" "$name" "$secs" "$((kb / 1024))" "$outcome"
done
