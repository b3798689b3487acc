#!/usr/bin/env bash
# PSD ZIP layer channels: the shared bench's 4000x3000 photo-like picture written by psd_zip_write.py as
# a layered 8-bit RGB document without a merged image (two layers, ZIP-with-prediction channels), then
#  - the layer decode alone (bench_psd_layers: every channel into its layer, no merge) on 1, 2 and 4
#    threads, pinned to as many cores;
#  - the whole load (lightbox-probe bench: layers and their merge) pinned to 1, 2 and 4 cores, for this
#    build and, when BEFORE names another build directory, for that one in the same run.
# One thread is the decode that inflates each channel when it meets it. No peer reads ZIP layers
# (Pillow shows only merged images), so the figures are ours against ours.
#
#   bench/psd_zip.sh [BUILD] [BENCH_DIR]      # CORES=9-12 (the last is the one-core run), BEFORE=dir
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
bench=$(cd "${2:-$here/../shared/bench}" && pwd)
images=${PSD_BENCH_IMAGES:-/tmp/lightbox-psd-bench}
bin=${BENCH_BIN:-/tmp/bench-bin}
cores=${CORES:-9-12}
first=${cores%-*} last=${cores#*-}
[ -x "$build/lightbox-probe" ] && [ -x "$build/bench_psd_layers" ] || { echo "build $build first" >&2; exit 2; }
mkdir -p "$images/src"
file=$images/psd-zip.psd
if [ ! -f "$file" ]; then
  "$bench/build.sh" "$bin" >/dev/null
  [ -f "$images/src/photo.ppm" ] || "$bin/synth" photo 4000 3000 "$images/src/photo.ppm"
  /usr/bin/python3 "$here/bench/psd_zip_write.py" "$images/src/photo.ppm" "$file"
fi
pin() { case $1 in 1) echo "$last" ;; 2) echo "$((last - 1))-$last" ;; *) echo "$first-$last" ;; esac; }
load() {  # median of three `bench` runs of the whole load
  for _ in 1 2 3; do taskset -c "$2" "$1" bench "$file" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p'; done |
    sort -g | sed -n 2p
}
echo "PSD ZIP layers, $(stat -c %s "$file") bytes, cores $cores, load $(cut -d' ' -f1 /proc/loadavg)"
echo
echo "| threads (= cores) | layer decode ms | whole load ms |${BEFORE:+ whole load ms, $BEFORE |}"
echo "|---|---|---|${BEFORE:+---|}"
for n in 1 2 4; do
  layers=$(taskset -c "$(pin $n)" "$build/bench_psd_layers" "$file" "$n" | sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p')
  whole=$(load "$build/lightbox-probe" "$(pin $n)")
  before=${BEFORE:+$(load "$BEFORE/lightbox-probe" "$(pin $n)")}
  echo "| $n | $layers | $whole |${BEFORE:+ $before |}"
done
