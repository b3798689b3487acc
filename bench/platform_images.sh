#!/usr/bin/env bash
# WebP, HEIC, AVIF and JPEG XL decode speed: our load (lightbox-probe bench: sniffing, the adapter, the
# copy into our bitmap; for HEIF also the child process it decodes in) against the bare library decoding the
# same file in-process (bench_platform_images_bare), timed one after the other in the same run; the goal is
# ours within 1.05x. Then every frame of two 72-frame animated WebPs, each frame loaded on its own as the
# strip does (lightbox-probe bench --all-frames), against libwebp's sequential WebPAnimDecoder giving all
# frames of the file read once; the goal is ours within 1.2x.
#   bench/platform_images.sh [BUILD_DIR [SECONDS]]   (needs webp, libheif-examples, libjxl-tools, ffmpeg and
#                                                    ImageMagick to make the inputs, once, in BUILD_DIR/bench-cache)
# The animation rows run pinned to one core (CORE, default 5), both sides on the same one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
secs=${2:-3}
probe=$build/lightbox-probe
cmake --build "$build" --target lightbox-probe bench_platform_images_bare >/dev/null
bare=$build/bench_platform_images_bare
cache=$build/bench-cache
mkdir -p "$cache"

# One photo-like 4000 x 3000 picture (fixed seed), encoded as each format at an everyday quality.
src=$cache/photo-4000x3000.png
[ -f "$src" ] || convert -seed 7 -size 4000x3000 plasma:fractal -blur 0x1 -depth 8 "$src"
[ -f "$cache/photo.webp" ] || cwebp -quiet -q 80 "$src" -o "$cache/photo.webp"
[ -f "$cache/photo.heic" ] || heif-enc -q 60 "$src" -o "$cache/photo.heic" >/dev/null
[ -f "$cache/photo.avif" ] || heif-enc -A -q 60 "$src" -o "$cache/photo.avif" >/dev/null
# A thumbnail-sized HEIC and AVIF: there the fixed cost of the HEIF adapter's child process shows.
small=$cache/photo-640x480.png
[ -f "$small" ] || convert "$src" -resize 640x480 "$small"
[ -f "$cache/small.heic" ] || heif-enc -q 60 "$small" -o "$cache/small.heic" >/dev/null
[ -f "$cache/small.avif" ] || heif-enc -A -q 60 "$small" -o "$cache/small.avif" >/dev/null
[ -f "$cache/photo.jxl" ] || cjxl --quiet -d 1 "$src" "$cache/photo.jxl" 2>/dev/null

median() { sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p'; }
printf '| file | bare library ms | ours ms | ours / bare |\n|---|---|---|---|\n'
for f in webp:photo.webp heif:photo.heic heif:photo.avif heif:small.heic heif:small.avif jxl:photo.jxl; do
  kind=${f%%:*} file=$cache/${f#*:}
  # Alternate the two twice and keep each one's better median, so a burst of load elsewhere on the machine
  # does not land on one side only.
  b1=$("$bare" "$kind" "$file" -t "$secs" | median); o1=$("$probe" bench "$file" -t "$secs" | median)
  b2=$("$bare" "$kind" "$file" -t "$secs" | median); o2=$("$probe" bench "$file" -t "$secs" | median)
  b=$(awk -v a="$b1" -v b="$b2" 'BEGIN { print (a < b ? a : b) }')
  o=$(awk -v a="$o1" -v b="$o2" 'BEGIN { print (a < b ? a : b) }')
  printf '| %s | %.1f | %.1f | %.3f |\n' "${f#*:}" "$b" "$o" "$(awk -v a="$o" -v b="$b" 'BEGIN { print a / b }')"
done

# 480 x 360 at 24 frames a second: testsrc2 changes the whole picture every frame; testsrc changes small
# parts, so its frames decode fastest and our per-load costs (the file read again, the canvas copied into
# colour and alpha rows) weigh most.
for a in testsrc2 testsrc; do
  [ -f "$cache/$a-72.webp" ] || ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$a=size=480x360:rate=24" \
    -frames:v 72 -c:v libwebp_anim -loop 0 -q:v 75 "$cache/$a-72.webp"
done
core=${CORE:-5}
printf '\n| animation, all 72 frames (core %s) | bare WebPAnimDecoder ms | ours ms | ours / bare |\n|---|---|---|---|\n' "$core"
for a in testsrc2 testsrc; do
  file=$cache/$a-72.webp
  pin() { taskset -c "$core" "$@"; }
  b1=$(pin "$bare" webpanim "$file" -t "$secs" | median); o1=$(pin "$probe" bench "$file" --all-frames -t "$secs" | median)
  b2=$(pin "$bare" webpanim "$file" -t "$secs" | median); o2=$(pin "$probe" bench "$file" --all-frames -t "$secs" | median)
  b=$(awk -v a="$b1" -v b="$b2" 'BEGIN { print (a < b ? a : b) }')
  o=$(awk -v a="$o1" -v b="$o2" 'BEGIN { print (a < b ? a : b) }')
  printf '| %s | %.1f | %.1f | %.3f |\n' "$a-72.webp" "$b" "$o" "$(awk -v a="$o" -v b="$b" 'BEGIN { print a / b }')"
done
