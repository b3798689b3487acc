#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds the examples against it out of tree with CMake and with
# pkg-config, and runs them: consumer_test.sh BUILD_DIR [CORPUS_DIR]
set -euo pipefail
build=$(cd "$1" && pwd)
corpus=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

# The library exports its public interface and none of the classes below it.
lib=$(find "$prefix" -name 'liblightbox.so' | head -1)
# (the name each symbol defines: what comes first after "typeinfo for" and the like)
leaked=$(nm -D --defined-only "$lib" | c++filt | cut -d' ' -f3- |
  sed -E 's/^(typeinfo name for |typeinfo for |vtable for |guard variable for )//' |
  grep -oE '^lightbox::[A-Za-z_]+' | sort -u |
  grep -vxE 'lightbox::(Load|CountFrames|Detect|ReadInfo|Version|Error|Image|Value)' || true)
if [ -n "$leaked" ]; then
  echo "liblightbox.so exports more than its interface: $leaked" >&2
  exit 1
fi

# Sample images: a colour PPM made here, plus corpus files when present.
mkdir -p "$work/images"
printf 'P6 3 2 255\n' >"$work/images/small.ppm"
printf '\377\000\000\000\377\000\000\000\377\377\377\377\000\000\000\200\200\200' >>"$work/images/small.ppm"
printf 'not an image' >"$work/images/notes.txt"
for f in pngsuite/basn6a08.png pngsuite/basn0g16.png libtiff-pics/multipage/multipage.tif; do
  if [ -n "$corpus" ] && [ -f "$corpus/$f" ]; then cp "$corpus/$f" "$work/images/"; fi
done

check() {  # decode_frame and list_folder of one build
  local bin=$1
  "$bin/decode_frame" "$work/images/small.ppm" "$work/out.pam" | grep -q '^3x2 3 channels, 8 bits'
  # PAM header then the six pixels as they were written.
  [ "$(tail -c 18 "$work/out.pam" | od -An -tx1 | tr -d ' \n')" = "ff000000ff000000ffffffff000000808080" ]
  if "$bin/decode_frame" "$work/images/notes.txt" "$work/bad.pam" 2>"$work/err"; then
    echo "a text file decoded" >&2
    return 1
  fi
  grep -q 'not an image format' "$work/err"
  "$bin/list_folder" "$work/images" >"$work/list"
  grep -q '^small.ppm: .*1 frame, 3x2, 24 bits' "$work/list"
  grep -q '^notes.txt: .*not an image format' "$work/list"
  if [ -f "$work/images/basn6a08.png" ]; then
    "$bin/decode_frame" "$work/images/basn6a08.png" "$work/a.pam" | grep -q '^32x32 4 channels, 8 bits'
    "$bin/decode_frame" "$work/images/basn0g16.png" "$work/g.pam" --native | grep -q '^32x32 1 channels, 16 bits'
  fi
}

cmake -S "$here" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
check "$work/cmake-build"

mkdir -p "$work/pc-build"
pc_dir=$(dirname "$(find "$prefix" -name lightbox.pc | head -1)")
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs lightbox)
libdir=$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir lightbox)
for p in decode_frame list_folder; do
  # shellcheck disable=SC2086
  c++ -std=c++20 -O1 "$here/$p.cpp" -o "$work/pc-build/$p" $flags -Wl,-rpath,"$libdir"
done
check "$work/pc-build"

# The README's first steps, as a reader would copy them.
readme=$here/../README.md
awk '/<!-- test: first_steps.cpp/ {grab=1; next} grab && /^```cpp/ {on=1; next} on && /^```/ {exit} on {print}' \
  "$readme" >"$work/first.cpp"
[ -s "$work/first.cpp" ] || { echo "README: no first_steps.cpp block" >&2; exit 1; }
# shellcheck disable=SC2086
c++ -std=c++20 "$work/first.cpp" -o "$work/first" $flags -Wl,-rpath,"$libdir"
"$work/first" "$work/images/small.ppm" >"$work/first.out"
grep -q '^3x2 3 channels, 1 frames, image/x-portable-anymap' "$work/first.out"
# The Python module from the prefix, when it was built (it runs from anywhere: its library is found by
# its run path, relative to itself).
site=$(find "$prefix" -type d -path '*dist-packages/lightbox' | head -1)
if [ -n "$site" ]; then
  dcm=$work/images/small.ppm
  if [ -n "$corpus" ] && [ -f "$corpus/pydicom/CT_small.dcm" ]; then dcm=$corpus/pydicom/CT_small.dcm; fi
  (cd "$work" && PYTHONPATH=$(dirname "$site") /usr/bin/python3 -c \
    "import lightbox, numpy, sys; a = numpy.asarray(lightbox.load(sys.argv[1])); assert a.size > 0, a.shape" "$dcm")
fi
echo "consumer builds (CMake, pkg-config) against $prefix: ok"
