#!/usr/bin/env bash
# Replays every fuzz target's corpus and past crashers, then fuzzes each target for a while. The time per
# target is computed from what is left of the CI budget (10..60 s), two targets at a time.
set -uo pipefail
build=${1:-build-fuzz}
list="$build/fuzz-targets.txt"
[ -s "$list" ] || { echo "fuzz: no targets"; exit 0; }
n=$(wc -l < "$list")
budget=${FUZZ_SECONDS_TOTAL:-300}
per=$(( budget * 2 / (n > 0 ? n : 1) ))
[ "$per" -gt 60 ] && per=60
[ "$per" -lt 10 ] && per=10
# Every target runs at the default pixel limit under the same memory limits: a tiny input that makes a
# reader, or the library behind it, allocate gigabytes is a finding. The time limit leaves room for the
# sanitizer build's slower decode of a large but bounded image; a real hang still exceeds it.
flags=(-timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=2560)
# Hostile inputs once found to make readers allocate gigabytes, hang or crash (../shared/robustness-open,
# used in place): each target is seeded with those of its format, linked into a folder of its own since
# libFuzzer takes folders of seeds. Absent collections are skipped.
open_root=${LIGHTBOX_ROBUSTNESS_OPEN_DIR:-$(cd "$(dirname "$0")/.." && pwd)/../shared/robustness-open}
open_patterns() {
  case "$1" in
    archive) echo "zip_*" ;;
    raw) echo "phaseone_*" ;;
    detect_load) echo "*" ;;
    gif_compose | gif_frame) echo "gif_*" ;;
    tiff_reader | tiff_params) echo "tiff_*" ;;
    jxl | pdf | svg | webp) echo "$1_*" ;;
  esac
}
link_open_seeds() {
  local name=$1 dest=$2 pattern f
  pattern=$(open_patterns "$name")
  [ -n "$pattern" ] && [ -d "$open_root" ] || return 1
  mkdir -p "$dest"
  while IFS= read -r -d '' f; do
    case "$f" in *.md | *.txt | *.py | *.sh) continue ;; esac
    ln -s "$f" "$dest/$(basename "$f")"
  done < <(find "$open_root" -type f -name "$pattern" -print0)
  [ -n "$(ls -A "$dest")" ]
}
# Decoders run in a child process (HEIF, JPEG XR, WMF) turn a child's crash into a failed load, which the
# fuzzer does not see; a sanitizer report in the log other than running out of the child's memory cap is a
# finding all the same.
child_finding() {
  grep -E '^SUMMARY: (AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|MemorySanitizer)' "$1" |
    grep -vqE ': (out-of-memory|allocation-size-too-big|rss-limit-exceeded|malloc-limit-exceeded)'
}
fail=0
# Leaks that are the libraries' own (each suppression says why) are not findings of ours.
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
run_one() {
  local name=$1 dir=$2
  local bin="$build/fuzz_$name" corpus="$dir/fuzz/corpus/$name" regress="$dir/fuzz/regress/$name"
  local work; work=$(mktemp -d)
  local log="$work/log"
  local dirs=() dict=()
  local d
  # The target's own dictionary, else its folder's (one folder can hold several targets).
  if [ -f "$dir/fuzz/$name.dict" ]; then
    dict=(-dict="$dir/fuzz/$name.dict")
  else
    for d in "$dir"/fuzz/*.dict; do [ -f "$d" ] && dict=(-dict="$d") && break; done
  fi
  [ -d "$corpus" ] && dirs+=("$corpus")
  [ -d "$regress" ] && dirs+=("$regress")
  link_open_seeds "$name" "$work/open" && dirs+=("$work/open")
  if [ ${#dirs[@]} -gt 0 ] && ! "$bin" "${flags[@]}" -runs=0 "${dirs[@]}" >"$log" 2>&1; then
    echo "fuzz $name: replay failed"; tail -n 30 "$log"; return 1
  fi
  if child_finding "$log"; then
    echo "fuzz $name: replay: a sanitizer report from a child process"; grep -B 30 '^SUMMARY' "$log" | tail -n 40
    return 1
  fi
  mkdir -p "$work/corpus"
  if ! "$bin" "${flags[@]}" "${dict[@]}" -max_total_time="$per" -artifact_prefix="$work/" "$work/corpus" "${dirs[@]}" \
      >"$log" 2>&1; then
    echo "fuzz $name: finding"; tail -n 40 "$log"
    for a in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -f "$a" ] && { echo "reproducer $(basename "$a") (base64):"; base64 -w0 "$a"; echo; }
    done
    return 1
  fi
  if child_finding "$log"; then
    echo "fuzz $name: a sanitizer report from a child process"; grep -B 30 '^SUMMARY' "$log" | tail -n 40
    return 1
  fi
  echo "fuzz $name: ok ($per s, $(grep -o 'cov: [0-9]*' "$log" | tail -1))"
  rm -rf "$work"
}
pids=()
while IFS='|' read -r name dir; do
  run_one "$name" "$dir" &
  pids+=($!)
  if [ ${#pids[@]} -ge 2 ]; then
    wait "${pids[0]}" || fail=1
    pids=("${pids[@]:1}")
  fi
done < "$list"
for p in "${pids[@]}"; do wait "$p" || fail=1; done
exit $fail
