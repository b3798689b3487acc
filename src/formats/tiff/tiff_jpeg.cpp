// JPEG inside TIFF is not wired yet: such strips and tiles fail cleanly.
#include "formats/tiff/tiff_jpeg.h"

namespace lightbox {

bool DecodeTIFFJpegBlock(TTIFFReaderContext&, TIEBitmap&, int32_t, TProgressRec& progress, int32_t, int32_t,
                         std::span<const uint8_t>, int32_t, bool) {
  SetAborting(progress);
  return false;
}

void DecodeOldJPEG(TTIFFReaderContext&, TIEBitmap&, TProgressRec& progress) { SetAborting(progress); }

}  // namespace lightbox
