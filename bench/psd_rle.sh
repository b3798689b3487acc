#!/usr/bin/env bash
# PSD RLE decode against the in-process peers (stb_image, Pillow) in the same run: the shared bench's
# 4000x3000 photo-like picture saved as an 8-bit RGB PackBits PSD (ImageMagick), timed in-process with
# `lightbox-probe bench` on one core, on two and on all of them, with the peak resident memory of one decode.
#
#   bench/psd_rle.sh [BUILD] [BENCH_DIR]      # defaults: build, ../shared/bench
#
# The decode uses as many threads as the process may run on cores (DecodeThreads 0), so pinning the probe
# gives the one- and two-core figures (the last cores: the first ones serve interrupts); the peers are
# single-threaded. Each of our figures is the median of three `bench` runs, each itself a median. Ratios are
# ours / fastest peer (below 1 = faster). Peak RSS is that of one whole decode (lightbox-probe decode --null)
# minus the same tool on a 16x16 image, beside the bitmap's own size.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
bench=$(cd "${2:-$here/../shared/bench}" && pwd)
images=${PSD_BENCH_IMAGES:-/tmp/lightbox-psd-bench}
bin=${BENCH_BIN:-/tmp/bench-bin}
probe=$build/lightbox-probe
[ -x "$probe" ] || { echo "no $probe: build first" >&2; exit 2; }
"$bench/build.sh" "$bin" >/dev/null
mkdir -p "$images/src"
if [ ! -f "$images/MANIFEST.tsv" ]; then
  "$bin/synth" photo 4000 3000 "$images/src/photo.ppm"
  MAGICK_THREAD_LIMIT=1 /usr/bin/convert "$images/src/photo.ppm" -strip -compress RLE "PSD:$images/psd-rle.psd"
  printf 'file\tbytes\tdescription\npsd-rle.psd\t%s\tPSD 8-bit RGB, RLE\n' \
    "$(stat -c %s "$images/psd-rle.psd")" >"$images/MANIFEST.tsv"
fi
file=$images/psd-rle.psd
last=$(($(nproc) - 1)); pair=$((last - 1)),$last
out=$(mktemp -d /tmp/lightbox-psd-rle.XXXXXX)
trap 'rm -rf "$out"' EXIT
load_before=$(cut -d' ' -f1 /proc/loadavg)

"$bench/run-peers.sh" --images "$images" --bin "$bin" --only '^psd-rle\.psd$' --peers stb_image,pillow \
  --ours-inproc "taskset -c $last $probe bench {}" --out "$out/peers.md" >&2

median3() {
  for _ in 1 2 3; do "$@" bench "$file" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p'; done | sort -g | sed -n 2p
}
one=$(median3 taskset -c "$last" "$probe")
two=$(median3 taskset -c "$pair" "$probe")
all=$(median3 "$probe")
tiny=$out/tiny.ppm
printf 'P6\n16 16\n255\n' >"$tiny"
head -c 768 /dev/zero >>"$tiny"
rss() { /usr/bin/time -v "$probe" decode "$1" --null 2>&1 >/dev/null | awk '/Maximum resident/ {print $NF}'; }
peak=$(($(rss "$file") - $(rss "$tiny")))
size=$("$probe" info "$file" | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["width"], d["height"])')

/usr/bin/python3 - "$out/peers.json" "$one" "$two" "$all" "$peak" "$size" "$(nproc)" "$load_before" \
  "$(cut -d' ' -f1 /proc/loadavg)" <<'EOF'
import json, sys
run = json.load(open(sys.argv[1]))
one, two, allc, peak = (float(v) for v in sys.argv[2:6])
w, h = (int(v) for v in sys.argv[6].split())
cores, load0, load1 = sys.argv[7:10]
peers = {r["peer"]: r["median"] for r in run["results"]
         if r["status"] == "ok" and r["kind"] == "in" and r["image"] == "psd-rle.psd" and r["peer"] != "ours-inproc"}
if not peers:
    sys.exit("no peer decoded psd-rle.psd")
best = min(peers, key=peers.get)
fast = peers[best]
bitmap = (w * 3 + 3) // 4 * 4 * h
print(f"PSD RLE {w}x{h} 8-bit RGB, median ms; machine {cores} cores, load {load0} before / {load1} after")
print("peers: " + ", ".join(f"{p} {v:.1f}" for p, v in sorted(peers.items(), key=lambda kv: kv[1])))
print()
print(f"| fastest peer | ours 1 core | ratio | ours 2 cores | ratio | ours all ({cores}) | ratio | peak RSS MB | bitmap MB | RSS / bitmap |")
print("|---|---|---|---|---|---|---|---|---|---|")
print(f"| {best} {fast:.1f} | {one:.1f} | {one / fast:.2f}x | {two:.1f} | {two / fast:.2f}x | {allc:.1f} | "
      f"{allc / fast:.2f}x | {peak / 1024:.1f} | {bitmap / 2**20:.1f} | {peak * 1024 / bitmap:.3f} |")
EOF
