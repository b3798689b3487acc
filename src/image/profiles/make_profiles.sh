#!/bin/sh
# Regenerates builtin_profiles_data.cpp: the built-in sRGB and CMYK press profiles, zlib-compressed.
# Authoring-time tools only (the build needs neither): the Debian packages icc-profiles-free (source data,
# zlib licence) and argyll (colprof builds the CMYK profile from the FOGRA39 characterization data).
#   apt-get download icc-profiles-free && dpkg-deb -x icc-profiles-free_*.deb pkg
#   apt-get install argyll
#   ./make_profiles.sh pkg
set -eu
here=$(cd "$(dirname "$0")" && pwd)
pkg=${1:-pkg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$pkg/usr/share/color/icc/FOGRA39L.ti3" "$work/"
(cd "$work" && colprof -qm -kr -l300 -L95 \
  -D "Lightbox CMYK press (FOGRA39 characterization)" \
  -C "Derived from FOGRA39L.ti3 of icc-profiles-free, zlib licence" \
  -O cmyk.icc FOGRA39L >/dev/null)
python3 "$here/embed_profiles.py" "$pkg/usr/share/color/icc/sRGB.icc" "$work/cmyk.icc" \
  > "$here/builtin_profiles_data.cpp"
