#!/bin/sh
# TIFF decode speed beside the fastest in-process peer (libtiff, Pillow), measured in the same run:
# LZW, LZW + predictor, deflate, PackBits, uncompressed and the three fax schemes, each on one thread,
# on two cores and on every core, with the peak resident memory of one decode.
#
#   bench/tiff_speed.sh [BUILD] [IMAGES]      # defaults: build, /tmp/lightbox-tiff-bench
#
# The images (4000x3000 photo-like RGB, an 8000x6000 bilevel page) come from ../shared/bench/make-images.sh
# (ImageMagick, libtiff-tools), made once into IMAGES. "1 thread" is our decode pinned to one core (the
# decoder then uses one thread); "2 cores" pins it to two cores; "all" is unpinned. The cores are the ones
# fastest on a short decode just before each round. Peers run on one thread, pinned to the one-thread core. Ratios are ours / fastest peer
# (below 1 = faster). Our three figures and libtiff's strips (the fastest peer) are taken in turn, ROUNDS
# times (default 3), each the median of its rounds: a load that comes and goes on a shared machine then
# weighs on all of them alike; libtiff's strips figure is the one taken in turn with ours. Peak RSS is that of
# one whole decode (lightbox-probe decode --null) minus the same tool on a 16x16 image, against the bitmap's
# own size.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
images=${2:-/tmp/lightbox-tiff-bench}
peers=$(cd "$here/../shared/bench" 2>/dev/null && pwd) || peers=/work/shared/bench
probe=$build/lightbox-probe
[ -x "$probe" ] || { echo "no $probe: build first" >&2; exit 2; }
[ -f "$images/MANIFEST.tsv" ] || "$peers/make-images.sh" "$images" >&2
only='^tiff-(none|lzw|lzw-pred|deflate|packbits|g4|g3-1d|g3-2d)\.tif$'
# The fastest cores right now: on a shared virtual machine some cores run half as fast for minutes at a time
# (others' load, the host's scheduling), idle or not, so each is timed on a short decode of the bilevel page
# and the quickest are taken. The peers run on the same core as our one-thread decode.
fastest() {
    local c
    for c in $(seq 0 $(($(nproc) - 1))); do
        printf '%s %s\n' "$c" "$(taskset -c "$c" "$bin/tiff_bench" -m strips -t 0.05 "$images/tiff-g4.tif" |
            sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p')"
    done | sort -k2,2g -k1,1n | head -n "$1" | awk '{print $1}' | paste -sd, -
}
bin=/tmp/bench-bin  # where run-peers.sh builds the peers' harnesses
[ -x "$bin/tiff_bench" ] || "$peers/build.sh" "$bin" >/dev/null
pair=$(fastest 2)
core=${pair%,*}
out=$(mktemp -d /tmp/lightbox-tiff-speed.XXXXXX)
trap 'rm -rf "$out"' EXIT

echo "one core: $core; two cores: $pair" >&2
taskset -c "$core" "$peers/run-peers.sh" --images "$images" --bin "$bin" --only "$only" \
    --peers libtiff-strips,libtiff-rgba,pillow --out "$out/peers.md" >&2

# Ours on one core, on two and on all of them, in turn, and the memory of one decode, right after the peers.
tiny=$out/tiny.ppm
printf 'P6\n16 16\n255\n' >"$tiny"
head -c 768 /dev/zero >>"$tiny"
rss() { /usr/bin/time -v "$probe" decode "$1" --null 2>&1 >/dev/null | awk '/Maximum resident/ {print $NF}'; }
ms() { "$@" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p'; }
med() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
base=$(rss "$tiny")
for f in $(awk -F'\t' 'NR > 1 {print $1}' "$images/MANIFEST.tsv" | grep -E "$only"); do
    lib= one= two= all=
    for _ in $(seq "${ROUNDS:-3}"); do
        # Chosen again each round: others' runs come and go, and often pin the same last cores.
        pair=$(fastest 2)
        core=${pair%,*}
        lib="$lib $(ms taskset -c "$core" "$bin/tiff_bench" -m strips "$images/$f")"
        one="$one $(ms taskset -c "$core" "$probe" bench "$images/$f")"
        two="$two $(ms taskset -c "$pair" "$probe" bench "$images/$f")"
        all="$all $(ms "$probe" bench "$images/$f")"
    done
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$f" "$(echo $lib | med)" "$(echo $one | med)" "$(echo $two | med)" \
        "$(echo $all | med)" "$(($(rss "$images/$f") - base))"
done >"$out/ours.tsv"

/usr/bin/python3 - "$out/peers.json" "$out/ours.tsv" "$(nproc)" "$core" "$pair" <<'EOF'
import json, statistics, sys
run = json.load(open(sys.argv[1]))
cores = sys.argv[3]
med = {}
for r in run["results"]:
    if r["status"] == "ok" and r["kind"] == "in":
        med.setdefault((r["image"], r["peer"]), []).append(r["median"])
med = {k: statistics.median(v) for k, v in med.items()}
print(f"TIFF decode, median ms; {cores} cores; ratio = ours / fastest in-process peer on one thread;")
print(f"load average at the end {open('/proc/loadavg').read().split()[0]}; peers' run on core {sys.argv[4]}")
print()
print("| image | fastest peer | ours 1 thread | ratio | ours 2 cores | ratio | ours all (%s) | ratio | peak RSS MB | bitmap MB |" % cores)
print("|---|---|---|---|---|---|---|---|---|---|")
for line in open(sys.argv[2]):
    f, lib, one, two, allc, rss = line.rstrip("\n").split("\t")
    peers = {p: v for (i, p), v in med.items() if i == f and p != "ours-inproc"}
    if lib:
        # libtiff's strips again, in turn with ours on the same core: core speeds drift on a shared machine,
        # so this figure, not the one from the peers' earlier run, is the one ours is held against.
        peers["libtiff-strips"] = float(lib)
    if not peers:
        continue
    best = min(peers, key=peers.get)
    fast = peers[best]
    w, h = (4000, 3000) if not f.startswith("tiff-g") else (8000, 6000)
    bitmap = w * h * (3 if not f.startswith("tiff-g") else 1 / 8) / 1e6
    def ratio(v):
        return f"{float(v) / fast:.2f}x" if v not in (None, "") else "fail"
    def ms(v):
        return f"{float(v):.1f}" if v not in (None, "") else "fail"
    print(f"| {f} | {best} {fast:.1f} | {ms(one)} | {ratio(one)} | {ms(two)} | {ratio(two)} | {ms(allc)} | "
          f"{ratio(allc)} | {int(rss) / 1024:.1f} | {bitmap:.1f} |")
EOF
