#!/bin/sh
# Makes the video fixtures with Debian's ffmpeg (5.1): 64x48 test pattern, 10 frames a second.
#   sh make_clips.sh
# clip.mp4: 2 s H.264 with B-frames, a key frame every 5 frames.
# clip.mkv: 2 s MPEG-4 part 2 in Matroska (no frame count in the container: counted from the duration).
# clip.avi: 1 s MPEG-4 part 2 in AVI (recognised by content, id 15).
# clip.mpg: see below.
set -e
cd "$(dirname "$0")"
common="-hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 -pix_fmt yuv420p -map_metadata -1 -fflags +bitexact"
ffmpeg $common -t 2 -c:v libx264 -preset veryfast -g 5 -bf 2 -x264-params keyint_min=5:scenecut=0 clip.mp4
ffmpeg $common -t 2 -c:v mpeg4 -g 5 -q:v 4 clip.mkv
ffmpeg $common -t 1 -c:v mpeg4 -g 5 -q:v 4 clip.avi
# clip.mpg: 2 s MPEG-2 with B-frames in an MPEG program stream (no index: seeking searches timestamps, and
# the frame count is estimated from the bit rate).
ffmpeg $common -t 2 -c:v mpeg2video -g 5 -bf 2 -q:v 4 clip.mpg
# cut.ts: 1 s MPEG-2 with B-frames in a transport stream, its first ten 188-byte packets cut off (a capture
# begun mid-stream): its packets count more frames than decode.
ffmpeg $common -t 1 -c:v mpeg2video -g 5 -bf 2 -q:v 4 -f mpegts whole.ts
tail -c +$((188 * 10 + 1)) whole.ts >cut.ts
rm whole.ts
