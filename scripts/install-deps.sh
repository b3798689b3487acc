#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs; does nothing when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libopenjp2-7-dev libgrokj2k1-dev liblcms2-dev libraw-dev
  qt6-base-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev
  clang libclang-rt-14-dev clang-format
  xvfb xauth fonts-dejavu-core python3
  # platform-decoded formats: still and animated images, vector graphics
  libwebp-dev libheif-dev libjxl-dev libjxr-dev librsvg2-dev libwmf-dev fonts-urw-base35
  # platform-decoded formats: documents, video, archives
  libpoppler-cpp-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libarchive-dev
  # web addresses (downloads)
  libcurl4-openssl-dev
  # DICOM transfer syntaxes
  libgdcm-dev libcharls-dev
  # fast inflate; LZMA strips of TIFF
  libdeflate-dev liblzma-dev
  # browser and desktop integration
  desktop-file-utils appstream libvips-tools
  # test and benchmark references
  dcmtk libgdcm-tools openssl
  ffmpeg poppler-utils valgrind
  # peak memory and how readers read (bench/peak_memory.sh)
  strace time
  # the library for other programs: Python module, its tests, the Dask batch and the API reference
  pybind11-dev python3-dev python3-numpy python3-pytest python3-pil python3-pandas python3-dask
  python3-distributed doxygen
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -o DPkg::Lock::Timeout=600
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
