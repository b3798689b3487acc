#!/usr/bin/env bash
# Peak memory of `lightbox-probe info --params-only`, `count` and `decode --null` on a large download: a 144 MB uncompressed BMP served by
# the tests' loopback server. The body goes to the temporary-file store past 16 MB, so the peak is far below
# the body's size for the first two (before, the whole body sat in the heap); a decode adds its bitmap.
# Pinned to one core.
#   bench/web_fetch_memory.sh [BUILD_DIR] [CORE]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
core=${2:-5}
probe=$build/lightbox-probe
[ -x "$probe" ] || { echo "no $probe: build first"; exit 2; }
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
python3 - "$work/big.bmp" <<'PY'
import struct, sys
w, h = 8000, 6000
row = bytes((x * 7 + 13) & 255 for x in range(w * 3))
size = 54 + len(row) * h
with open(sys.argv[1], "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", size, 0, 0, 54))
    f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(row) * h, 2835, 2835, 0, 0))
    for _ in range(h):
        f.write(row)
PY
mkfifo "$work/port"
python3 "$here/src/platform/testdata/fetch_server.py" --root "$work" --lifetime 300 >"$work/port" &
server_pid=$!
read -r _ port <"$work/port"
url="http://127.0.0.1:$port/files/big.bmp"
echo "core $core, body $(($(stat -c %s "$work/big.bmp") >> 20)) MB"
printf '| command | seconds | peak RSS MB | output |\n|---|---|---|---|\n'
for cmd in "info --params-only" "count" "decode --null"; do
  read -r verb opts <<<"$cmd"
  # shellcheck disable=SC2086
  /usr/bin/time -o "$work/time" -f '%e %M' taskset -c "$core" "$probe" $verb "$url" $opts >"$work/out" 2>/dev/null || true
  read -r secs kb < <(tail -n 1 "$work/time")
  printf '| %s | %s | %d | %s |\n' "$cmd" "$secs" "$((kb / 1024))" "$(tr -s ' \n' ' ' <"$work/out" | head -c 60)"
done
