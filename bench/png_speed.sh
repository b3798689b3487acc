#!/bin/sh
# PNG decode against libpng and libspng (the shared peers harness, in process), pinned to one core, and
# the peak RSS of one whole decode beside its bitmap (24-bit rows plus the alpha plane).
# Usage: bench/png_speed.sh [BUILD] [IMAGES]   (PASSES=3 CORE=3 by default)
set -eu
build=${1:-build}
images=${2:-/tmp/bench-images}
passes=${PASSES:-3}
core=${CORE:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
probe=$(cd "$build" && pwd)/lightbox-probe
out=${OUT:-/tmp/bench-results/png.md}
mkdir -p "$(dirname "$out")"
taskset -c "$core" "$root/../shared/bench/run-peers.sh" --images "$images" --only '^png-' \
    --peers libpng,libspng --passes "$passes" --out "$out" --ours-inproc "$probe bench {}"
cat "$out"
echo
echo "| image | peak RSS MB | bitmap MB |"
echo "|---|---|---|"
for f in "$images"/png-*.png; do
    stats=$(/usr/bin/time -f 'rss_kb=%M' taskset -c "$core" "$probe" decode "$f" --null --stats 2>&1)
    rss=$(echo "$stats" | sed -n 's/.*rss_kb=\([0-9]*\).*/\1/p')
    bytes=$(echo "$stats" | sed -n 's/.*bitmap_bytes=\([0-9]*\).*/\1/p')
    echo "| $(basename "$f") | $((rss / 1024)) | $((bytes / 1048576)) |"
done
