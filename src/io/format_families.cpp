#include "io/format_families.h"

#include <vector>

#include "formats/jpeg/exif.h"
#include "formats/tiff/tiff_reader.h"

namespace lightbox {

// The reader families, one line each. A family exports its rows from src/formats/<family>/<family>_entry.cpp
// as <Name>FormatRows().
#define LIGHTBOX_FORMAT_FAMILIES(X) \
  X(TIFF)                           \
  X(GIF)                            \
  X(JPEG)                           \
  X(PCX)                            \
  X(BMP)                            \
  X(PNG)                            \
  X(DICOM)                          \
  X(TGA)                            \
  X(PNM)                            \
  X(JPEG2000)                       \
  X(Raw)                            \
  X(PSD)                            \
  X(PDF)                            \
  X(Video)                          \
  X(Archive)                        \
  X(WebP)                           \
  X(HEIF)                           \
  X(JXR)                            \
  X(JXL)                            \
  X(SVG)                            \
  X(WMF)                            \
  X(Platform)

#define LIGHTBOX_DECLARE_FAMILY(NAME) TIEFormatRows NAME##FormatRows();
LIGHTBOX_FORMAT_FAMILIES(LIGHTBOX_DECLARE_FAMILY)
#undef LIGHTBOX_DECLARE_FAMILY

namespace {
// What one family calls in another it may not see, handed down here where every family is seen: EXIF blocks
// (JPEG, PNG, PSD, camera raw) are TIFF structures, read by the TIFF family, which itself uses JPEG.
// Installed before main, so that readers called directly (tests, fuzz targets) have it too, and again with
// the rows.
void InstallCrossFamilyHooks() {
  SetExifTIFFReader(&ReadExifTIFF);
}
[[maybe_unused]] const bool kCrossFamilyHooks = (InstallCrossFamilyHooks(), true);
}  // namespace

TIEFormatRows AllFormatRows() {
  static const std::vector<TIEFormatRow> rows = [] {
    InstallCrossFamilyHooks();
    std::vector<TIEFormatRow> all;
    for (TIEFormatRows family : {
#define LIGHTBOX_LIST_FAMILY(NAME) NAME##FormatRows(),
             LIGHTBOX_FORMAT_FAMILIES(LIGHTBOX_LIST_FAMILY)
#undef LIGHTBOX_LIST_FAMILY
         })
      all.insert(all.end(), family.begin(), family.end());
    return all;
  }();
  return rows;
}

const TIEFormatRow* FindFormatRow(TIOFileType id) {
  for (const TIEFormatRow& row : AllFormatRows())
    if (row.Id == id) return &row;
  return nullptr;
}

}  // namespace lightbox
