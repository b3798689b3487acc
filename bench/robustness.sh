#!/usr/bin/env bash
# Peak memory and time of every hostile input of ../shared/robustness and ../shared/robustness-open through
# `lightbox-probe decode`, in a Release build: each must be refused or decoded within 256 MB and 1 s (2 s for
# the formats decoded in a child process). Frames as the collections' READMEs say: the time bombs are decoded
# at their late frame, or every frame. Each run is held to a 4 GB address space so that a bomb that is not
# yet defused fails here instead of exhausting the host (it counts as over either way); AS_MB=512 holds
# each to 512 MB instead (the low-memory run: refusing is fine there, a signal never is).
#   [AS_MB=N] bench/robustness.sh [BUILD_DIR] [ROBUSTNESS_DIR...]
set -o pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift $(($# > 0 ? 1 : 0))
roots=("$@")
[ ${#roots[@]} -eq 0 ] && roots=("$here/../shared/robustness" "$here/../shared/robustness-open")
probe=$build/lightbox-probe
[ -x "$probe" ] || { echo "no $probe: build first (make build)"; exit 2; }
for root in "${roots[@]}"; do [ -d "$root" ] || { echo "no robustness collection at $root"; exit 2; }; done
# The frame (::N) or option a file is decoded with.
frame_args() {
  case "$(basename "$1")" in
    gif_*restoreprev*.gif) echo "::2200" ;;
    webp_anim_10000_*.webp) echo "::9999" ;;
    tiff_*_pages_*_unbacked.tif) echo " --all-frames" ;;
  esac
}
child_format() {
  case "${1,,}" in *.svg | *.svgz | *.pdf | *.heic | *.heif | *.avif | *.jxr | *.wdp | *.hdp | *.wmf | *.emf) return 0 ;; esac
  return 1
}
limit_kb=$((256 * 1024))
as_mb=${AS_MB:-4096}
echo "# $(date -u +%F) $(basename "$build"), address space ${as_mb} MB, cores $(taskset -pc $$ | sed 's/.*: //')"
over=0
total=0
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
printf '%-70s %8s %9s %s\n' file seconds peak_mb outcome
for root in "${roots[@]}"; do
  while IFS= read -r -d '' f; do
    case "$f" in *.md | *.txt | *.py | *.sh) continue ;; esac
    total=$((total + 1))
    extra=$(frame_args "$f")
    target=$f
    opts=()
    case "$extra" in "::"*) target=$f$extra ;; " "*) opts=($extra) ;; esac
    /usr/bin/time -o "$tmp" -f '%e %M' timeout 20 prlimit --as=$((as_mb << 20)) "$probe" decode "$target" --null \
      "${opts[@]}" >/dev/null 2>&1
    rc=$?
    read -r secs kb < <(tail -n 1 "$tmp")
    outcome=decoded
    [ "$rc" != 0 ] && outcome=refused
    [ "$rc" = 124 ] && outcome="killed after 20 s"
    [ "$rc" -gt 128 ] && [ "$rc" != 124 ] && outcome="signal $((rc - 128))"
    max_s=1.0
    child_format "$f" && max_s=2.0
    flag=""
    if [ "${kb:-0}" -gt "$limit_kb" ] || awk "BEGIN{exit !(${secs:-99} > $max_s)}" || [ "$rc" -gt 128 ]; then
      flag=" OVER"
      over=$((over + 1))
    fi
    printf '%-70s %8s %9d %s%s\n' "$(basename "$root")/${f#$root/}$extra" "$secs" "$(( ${kb:-0} / 1024 ))" "$outcome" "$flag"
  done < <(find "$root" -type f -print0 | sort -z)
done
echo "files: $total, over 256 MB or the time goal, or ended by a signal: $over"
[ "$over" -eq 0 ]
