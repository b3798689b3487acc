#!/bin/sh
# A 30,000 x 30,000 8-bit grey TIFF (900 MB of pixels) decoded into the temporary-file store, beside the same
# decode in memory and libtiff's strip decode (../shared/bench, `tiff_bench -m strips`) in the same run:
# time, peak resident memory and where the store lived.
#
#   bench/tiff_huge.sh [BUILD] [DIR]      # defaults: build, /tmp/lightbox-tiff-huge
#
# The images are made once into DIR (about 1.6 GB, 10 s): uncompressed strips of 64 rows written by the
# python3 below (a diagonal ramp with two bits of noise), and tiffcp's LZW and deflate copies of it. Grey is
# loaded as 8-bit grey (lightbox-probe --native: the 900 MB bitmap); the "none-colour" row is the default
# load, which widens grey to 24-bit colour (2.7 GB). "store" forces the file store (lightbox-probe
# --min-file-size 0); "memory" keeps the default threshold (physical memory / 1.1). Times are the median
# in-process decode (lightbox-probe bench, which frees the bitmap after every decode, as the peer frees its
# buffer); "1 core" pins the process to the last core, so the decoder uses one thread. Peak RSS is the
# median over RUNS (default 3) whole `lightbox-probe decode --null` processes (one for the peer). "same
# pixels" says the store and memory decodes hash to the same rows.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
dir=${2:-/tmp/lightbox-tiff-huge}
runs=${RUNS:-3}
probe=$build/lightbox-probe
peers=$(cd "$here/../shared/bench" 2>/dev/null && pwd) || peers=/work/shared/bench
[ -x "$probe" ] || { echo "no $probe: build first" >&2; exit 2; }
command -v tiffcp >/dev/null || { echo "needs tiffcp (libtiff-tools)" >&2; exit 2; }
bin=$("$peers/build.sh" | tail -n 1)
last=$(($(nproc) - 1))
w=30000 h=30000
mkdir -p "$dir"

if [ ! -s "$dir/huge-none.tif" ]; then
    /usr/bin/python3 - "$dir/huge-none.tif.part" "$w" "$h" <<'EOF'
import struct, sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rps = 64
strips = (h + rps - 1) // rps
# One long line of ramp plus noise; row y is a slice of it starting further along each row.
span = 65536
seed, line = 1, bytearray(w + span)
for i in range(len(line)):
    seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
    line[i] = ((i * 3 // 5) & 0xFC) | ((seed >> 16) & 3)
tags = 10
ifd = 8
arrays = ifd + 2 + tags * 12 + 4
offsets_at, counts_at = arrays, arrays + 4 * strips
data = counts_at + 4 * strips
counts = [w * min(rps, h - s * rps) for s in range(strips)]
offsets, at = [], data
for c in counts:
    offsets.append(at)
    at += c
def tag(t, typ, n, v):
    return struct.pack("<HHII", t, typ, n, v) if typ == 4 else struct.pack("<HHIHH", t, typ, n, v, 0)
with open(path, "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", ifd) + struct.pack("<H", tags))
    f.write(tag(256, 4, 1, w) + tag(257, 4, 1, h) + tag(258, 3, 1, 8) + tag(259, 3, 1, 1) +
            tag(262, 3, 1, 1) + tag(273, 4, strips, offsets_at) + tag(277, 3, 1, 1) +
            tag(278, 4, 1, rps) + tag(279, 4, strips, counts_at) + tag(284, 3, 1, 1) + struct.pack("<I", 0))
    f.write(struct.pack("<%dI" % strips, *offsets) + struct.pack("<%dI" % strips, *counts))
    for y in range(h):
        s = (y * 37) % span
        f.write(line[s:s + w])
EOF
    mv "$dir/huge-none.tif.part" "$dir/huge-none.tif"
fi
[ -s "$dir/huge-lzw.tif" ] || { tiffcp -c lzw -r 64 "$dir/huge-none.tif" "$dir/huge-lzw.tif.part" &&
    mv "$dir/huge-lzw.tif.part" "$dir/huge-lzw.tif"; }
[ -s "$dir/huge-deflate.tif" ] || { tiffcp -c zip -r 64 "$dir/huge-none.tif" "$dir/huge-deflate.tif.part" &&
    mv "$dir/huge-deflate.tif.part" "$dir/huge-deflate.tif"; }

out=$(mktemp -d /tmp/lightbox-tiff-huge.XXXXXX)
trap 'rm -rf "$out"' EXIT
ms() { "$@" -t 0 | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p'; }
# Peak RSS in MB of one run of the command (the median of RUNS runs); its stderr is kept in $out/err.
rss() {
    for _ in $(seq "$runs"); do
        /usr/bin/time -f '%M' -o "$out/t" "$@" >/dev/null 2>"$out/err"
        cat "$out/t"
    done | sort -n | awk '{v[NR] = $1} END {printf "%.0f", v[int((NR + 1) / 2)] / 1024}'
}
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" "$out/err" | head -n 1; }
digest() { "$@" --digest >/dev/null 2>"$out/err" && field digest; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores" >&2
for row in none lzw deflate none-colour; do
    f=${row%-colour}
    img=$dir/huge-$f.tif
    # Grey stays 8-bit grey (the 900 MB image); the last row is the default load, widened to 24-bit colour.
    native=--native
    [ "$row" = "$f" ] || native=
    s_all=$(ms "$probe" bench "$img" $native --min-file-size 0)
    s_one=$(ms taskset -c "$last" "$probe" bench "$img" $native --min-file-size 0)
    m_all=$(ms "$probe" bench "$img" $native)
    m_one=$(ms taskset -c "$last" "$probe" bench "$img" $native)
    peer=$(ms taskset -c "$last" "$bin/tiff_bench" -m strips "$img")
    s_rss=$(rss "$probe" decode "$img" $native --null --min-file-size 0 --location)
    where=$(field folder) bytes=$(field bytes)
    [ "$(field location)" = file ] || where="memory (no store)"
    s_dig=$(digest "$probe" decode "$img" $native --null --min-file-size 0)
    m_rss=$(rss "$probe" decode "$img" $native --null)
    m_dig=$(digest "$probe" decode "$img" $native --null)
    p_rss=$(runs=1 rss "$bin/tiff_bench" -m strips -t 0 "$img")
    fs=$(stat -f -c %T "${where%% *}" 2>/dev/null || echo -)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$(($(stat -c %s "$img") >> 20))" "$bytes" \
        "$where ($fs)" "$s_all" "$s_one" "$m_all" "$m_one" "$peer" "$s_rss" "$m_rss" "$p_rss" \
        "$([ "$s_dig" = "$m_dig" ] && [ -n "$s_dig" ] && echo yes || echo NO)" "$s_dig"
done >"$out/rows.tsv"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

/usr/bin/python3 - "$out/rows.tsv" "$(nproc)" "$w" "$h" <<'EOF'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1])]
cores, w, h = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
print(f"{w} x {h} 8-bit grey TIFF; {cores} cores; ms = median in-process decode; "
      "ratios: store / memory on the same cores, store / libtiff strips on one core")
print()
print("| compression | file MB | bitmap MB | store folder (fs) | store all | store 1 core | memory all | memory 1 core "
      "| libtiff 1 core | store/memory all | store/memory 1 core | store 1 core / libtiff "
      "| peak RSS store MB | RSS / image | peak RSS memory MB | peak RSS libtiff MB | same pixels |")
print("|---" * 17 + "|")
for f, size, bitmap, where, sa, so, ma, mo, peer, srss, mrss, prss, same, _ in rows:
    image = int(bitmap) / 2**20 if bitmap else float("nan")
    r = lambda a, b: f"{float(a) / float(b):.2f}" if a and b else "-"
    print(f"| {f} | {size} | {image:.0f} | {where} | {float(sa):.0f} | {float(so):.0f} | {float(ma):.0f} | {float(mo):.0f} "
          f"| {float(peer):.0f} | {r(sa, ma)} | {r(so, mo)} | {r(so, peer)} | {srss} | {int(srss) / image:.3f} "
          f"| {mrss} | {prss} | {same} |")
EOF
