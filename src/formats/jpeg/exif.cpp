#include "formats/jpeg/exif.h"

#include <atomic>
#include <cstring>

#include "metadata/exif_orientation.h"

namespace lightbox {

namespace {
// Written once by the dispatch before any load; a process-wide service like the codecs below, not state.
constinit std::atomic<TExifTIFFReader> gExifTIFFReader{nullptr};
}  // namespace

void SetExifTIFFReader(TExifTIFFReader Reader) {
  gExifTIFFReader.store(Reader, std::memory_order_release);
}

TExifTIFFReader ExifTIFFReader() {
  return gExifTIFFReader.load(std::memory_order_acquire);
}

bool ParseExifBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool CheckHeader,
                    const TIELoadLimits* Limits) {
  if (!Data) return false;
  size_t start = 0;
  if (CheckHeader) {
    if (Length < 6 || std::memcmp(Data, "Exif", 5) != 0) return false;
    start = 6;
  }
  if (TExifTIFFReader read = ExifTIFFReader()) {
    TMemoryStream tiff(Data + start, Length - start);
    read(tiff, IOParams, Limits);
  }
  if (IOParams.EXIF_Bitmap && !IOParams.EXIF_Bitmap->IsEmpty())
    ApplyExifOrientation(*IOParams.EXIF_Bitmap, IOParams.TIFF_Orientation());
  return true;
}

}  // namespace lightbox
