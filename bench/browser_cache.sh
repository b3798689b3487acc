#!/usr/bin/env bash
# The browser opening COUNT distinct 12-megapixel photos (default 1000) named at once on the command line,
# under a virtual X display, with the shared thumbnail cache ($XDG_CACHE_HOME/thumbnails, in a temporary
# folder here):
#   nocache  the cache left alone (what browser_scale.sh times);
#   cold     the cache empty: every photo decoded and its thumbnail written to the cache;
#   warm     the same photos again, every thumbnail read from what the cold run wrote;
#   geeqie   (where geeqie is installed) the thumbnails geeqie wrote for the same photos, read by ours;
# each: seconds from the window's start to the first thumbnail and to every thumbnail (the strip scrolled to
# the end), and peak resident memory. Beside them, on the same files and cores: vipsthumbnail making
# 200x150 thumbnails with one process per core, and geeqie filling its cache (seconds from its start until
# the cache holds one thumbnail per photo). The photos were just written, so they are in the page cache in
# every run: "cold" is the thumbnail cache, not the disk.
# Everything runs pinned to CORES (default 1-12; cores 13 and 14 are kept for CI timing).
# Goals: warm under 1 s to every thumbnail of 1,000 photos, cold no slower than without the cache, peak RSS
# under 400 MB.
# Usage: [CORES=LIST] bench/browser_cache.sh [BUILD] [COUNT]     e.g. CORES=2-7 bench/browser_cache.sh build 200
# geeqie is not a dependency of the project: `apt-get install -y geeqie` adds it for this comparison (GEEQIE=0
# leaves it out).
set -euo pipefail
BUILD=${1:-build}
COUNT=${2:-1000}
CORES=${CORES:-1-12}
BUILD=$(cd "$BUILD" && pwd)
for tool in xvfb-run vips vipsthumbnail bc taskset; do
  command -v "$tool" >/dev/null || { echo "browser_cache: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -x "$BUILD/lightbox" ] || { echo "browser_cache: $BUILD/lightbox is not built" >&2; exit 1; }
PIN="taskset -c $CORES"
NCORES=$($PIN nproc)
WORK=$(mktemp -d)
cleanup() {
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -m 700 "$WORK/runtime"
mkdir "$WORK/photos" "$WORK/thumbs" "$WORK/config" "$WORK/cache" "$WORK/nocache"
export XDG_RUNTIME_DIR="$WORK/runtime" XDG_CONFIG_HOME="$WORK/config"
echo "pinned to cores $CORES ($NCORES cores)" >&2

# Photos: crops of one larger colour-noise picture (as hard to decode as a detailed photo, about 4 MB
# each), each at its own offset, so that no two photos are alike.
echo "generating $COUNT distinct photos of 4000x3000 ..." >&2
for band in r g b; do
  vips gaussnoise "$WORK/$band.v" 4100 3100 --mean $((100 + RANDOM % 40)) --sigma 16 >/dev/null
done
vips bandjoin "$WORK/r.v $WORK/g.v $WORK/b.v" "$WORK/f.v"
vips cast "$WORK/f.v" "$WORK/u.v" uchar
vips copy "$WORK/u.v" "$WORK/base.v" --interpretation srgb
rm -f "$WORK/r.v" "$WORK/g.v" "$WORK/b.v" "$WORK/f.v" "$WORK/u.v"
seq 0 $((COUNT - 1)) | $PIN xargs -P "$NCORES" -I{} sh -c \
  'i={}; vips crop "$0/base.v" "$0/photos/$(printf photo%05d $i).jpg[Q=85]" $((i * 37 % 101)) $((i * 53 % 97)) 4000 3000' \
  "$WORK"
rm -f "$WORK/base.v"
echo "photo size: $(du -k "$WORK/photos/photo00000.jpg" | cut -f1) KB" >&2

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
run_ours() {  # label, XDG_CACHE_HOME, options...
  local label=$1 cache=$2
  shift 2
  XDG_CACHE_HOME="$cache" $PIN xvfb-run -a -s "-screen 0 1280x1024x24" "$BUILD/lightbox" --timings "$@" \
    "$WORK"/photos/*.jpg >"$WORK/$label.txt" 2>"$WORK/stderr" || {
    cat "$WORK/stderr" >&2
    exit 1
  }
  printf "%-8s first thumbnail %6.2f s, all %d thumbnails %6.2f s, peak RSS %4.0f MB, processor %6.2f s\n" \
    "$label" "$(value first-thumbnail-s "$WORK/$label.txt")" "$(value thumbnails "$WORK/$label.txt")" \
    "$(value end-thumbnails-s "$WORK/$label.txt")" "$(value peak-rss-mb "$WORK/$label.txt")" \
    "$(value cpu-s "$WORK/$label.txt")"
}
cached() { find "$1/thumbnails" -name '*.png' 2>/dev/null | wc -l; }

echo "== ours, $COUNT photos =="
run_ours nocache "$WORK/nocache"
run_ours cold "$WORK/cache" --thumbnail-cache
echo "         (the cache now holds $(cached "$WORK/cache") thumbnails)"
run_ours warm "$WORK/cache" --thumbnail-cache

echo "== vipsthumbnail, 200x150, $NCORES processes =="
start=$(date +%s.%N)
ls "$WORK"/photos/*.jpg | $PIN xargs -P "$NCORES" -n $(((COUNT + NCORES - 1) / NCORES)) \
  vipsthumbnail --size 200x150 -o "$WORK/thumbs/%s.jpg"
vips_s=$(echo "$(date +%s.%N) - $start" | bc -l)
printf "vipsthumbnail all %d thumbnails %6.2f s\n" "$(ls "$WORK/thumbs" | wc -l)" "$vips_s"

geeqie_s=
if [ "${GEEQIE:-1}" != 0 ] && command -v geeqie >/dev/null; then
  echo "== geeqie (its own thumbnails, 256 px, into the shared cache) =="
  # Its settings as it writes them on quitting, then with thumbnails shown in the file list.
  mkdir -p "$WORK/geeqie-home" "$WORK/geeqie-cache"
  cat >"$WORK/geeqie.sh" <<'SH'
set -u
geeqie --blank >/dev/null 2>&1 &
sleep 3
geeqie -r --quit >/dev/null 2>&1
wait
rc="$XDG_CONFIG_HOME/geeqie/geeqierc.xml"
[ -f "$rc" ] || { echo "geeqie wrote no settings" >&2; exit 1; }
# Thumbnails shown in the file list, made for the size ours and vipsthumbnail make (they go to large/).
sed -i -e 's/show_thumbnails = "false"/show_thumbnails = "true"/' \
  -e 's/thumbnails.max_width = "[0-9]*"/thumbnails.max_width = "200"/' \
  -e 's/thumbnails.max_height = "[0-9]*"/thumbnails.max_height = "150"/' "$rc"
start=$(date +%s.%N)
geeqie "$PHOTOS" >/dev/null 2>&1 &
pid=$!
n=0
for k in $(seq 1 12000); do
  n=$(find "$XDG_CACHE_HOME/thumbnails" -name '*.png' 2>/dev/null | wc -l)
  [ "$n" -ge "$COUNT" ] && break
  sleep 0.05
done
echo "$n $(echo "$(date +%s.%N) - $start" | bc -l)"
geeqie -r --quit >/dev/null 2>&1 || kill $pid
SH
  read -r geeqie_n geeqie_s < <(HOME="$WORK/geeqie-home" XDG_CACHE_HOME="$WORK/geeqie-cache" PHOTOS="$WORK/photos" \
    COUNT=$COUNT $PIN xvfb-run -a -s "-screen 0 1280x1024x24" bash "$WORK/geeqie.sh")
  printf "geeqie   all %d thumbnails %6.2f s (from its start)\n" "$geeqie_n" "$geeqie_s"
  run_ours geeqie "$WORK/geeqie-cache" --thumbnail-cache
fi

cold=$(value end-thumbnails-s "$WORK/cold.txt")
warm=$(value end-thumbnails-s "$WORK/warm.txt")
none=$(value end-thumbnails-s "$WORK/nocache.txt")
peak=$(cat "$WORK"/{nocache,cold,warm}.txt | awk '$1 == "peak-rss-mb" && $2 > m { m = $2 } END { print m }')
echo "== summary, $COUNT photos, cores $CORES =="
printf "warm %.2f s to all thumbnails (goal < 1 s for 1,000), cold %.2f s, without the cache %.2f s\n" \
  "$warm" "$cold" "$none"
printf "cold / without the cache: %.2f; ours cold / vipsthumbnail: %.2f (%.2f s)\n" \
  "$(echo "$cold / $none" | bc -l)" "$(echo "$cold / $vips_s" | bc -l)" "$vips_s"
[ -n "$geeqie_s" ] && printf "ours cold / geeqie: %.2f (%.2f s)\n" "$(echo "$cold / $geeqie_s" | bc -l)" "$geeqie_s"
printf "peak RSS %.0f MB (goal < 400 MB)\n" "$peak"
printf "load average after the run: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
