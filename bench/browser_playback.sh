#!/usr/bin/env bash
# Animation playback in the browser's viewer, with clips generated here by ffmpeg: a 480x270 GIF at 20 ms a
# frame, a 1280x720 30 fps and a 1920x1080 25 fps H.264 video. For each, FRAMES frames are played
# (`lightbox --play`), pinned to CORES: the time played against the time the file asks for, frames more
# than 10 ms late, the worst lateness, the GUI thread's time to take a frame (copy and conversion; the
# decode is on the workers) and peak resident memory.
# Usage: bench/browser_playback.sh [BUILD] [FRAMES]     e.g. CORES=0-3 bench/browser_playback.sh build 140
set -euo pipefail
BUILD=${1:-build}
FRAMES=${2:-140}
CORES=${CORES:-0-3}
BUILD=$(cd "$BUILD" && pwd)
command -v ffmpeg >/dev/null || { echo "browser_playback: ffmpeg is missing (scripts/install-deps.sh)" >&2; exit 1; }
[ -x "$BUILD/lightbox" ] || { echo "browser_playback: $BUILD/lightbox is not built" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/runtime"
export XDG_RUNTIME_DIR="$WORK/runtime" QT_QPA_PLATFORM=offscreen

make() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$2:rate=$3" -frames:v 150 "${@:4}" "$WORK/$1"; }
make anim.gif 480x270 50
make clip720.mp4 1280x720 30 -c:v libx264 -pix_fmt yuv420p
make clip1080.mp4 1920x1080 25 -c:v libx264 -pix_fmt yuv420p

echo "cores $CORES, $FRAMES frames each"
printf '%-14s %9s %9s %6s %9s %8s %8s %8s\n' file played-ms asked-ms late worst-ms gui-ms gui-max rss-mb
for f in anim.gif clip720.mp4 clip1080.mp4; do
  out=$(taskset -c "$CORES" "$BUILD/lightbox" --play "$FRAMES" "$WORK/$f" 2>/dev/null)
  v() { awk -v k="$1" '$1 == k { print $2 }' <<<"$out"; }
  printf '%-14s %9s %9s %6s %9s %8s %8s %8s\n' "$f" "$(v played-ms)" "$(v asked-ms)" "$(v late-frames)" \
    "$(v worst-late-ms)" "$(v gui-ms-per-frame)" "$(v gui-ms-max)" "$(v peak-rss-mb)"
done
