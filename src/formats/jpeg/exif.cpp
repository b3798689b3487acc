#include "formats/jpeg/exif.h"

#include <algorithm>
#include <cstring>

#include "formats/tiff/tiff_reader.h"
#include "metadata/exif_orientation.h"
#include "streams/streams.h"

namespace lightbox {

bool ParseExifBlock(const uint8_t* Data, size_t Length, TIOParams& IOParams, bool CheckHeader,
                    const TIELoadLimits* Limits) {
  if (!Data) return false;
  size_t start = 0;
  if (CheckHeader) {
    if (Length < 6 || std::memcmp(Data, "Exif", 5) != 0) return false;
    start = 6;
  }
  TMemoryStream tiff(Data + start, Length - start);
  TIOParams scratch;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Limits = Limits;
  std::unique_ptr<TIEMask> mask;
  int32_t numi = 0;
  ReadTIFFStream(nullptr, tiff, numi, scratch, progress, mask, {.ParamsOnly = true, .IsEXIFData = true});
  // The EXIF group moves as one; the resolution it carries may move the DPI, which callers settle.
  IOParams.AssignEXIF(scratch);
  IOParams.SetEXIF_XResolution(scratch.EXIF_XResolution());
  IOParams.SetEXIF_YResolution(scratch.EXIF_YResolution());
  IOParams.EXIF_HasEXIFData = true;

  if (!IOParams.EXIF_Bitmap) IOParams.EXIF_Bitmap = std::make_shared<TIEBitmap>();
  TIEBitmap& thumb = *IOParams.EXIF_Bitmap;
  thumb.FreeImage(true);
  if (numi > 0) {
    scratch.SetImageIndex(std::min(numi - 1, 1));
    aborting = false;
    mask.reset();
    tiff.SetPosition(0);
    int32_t pages = 0;
    ReadTIFFStream(&thumb, tiff, pages, scratch, progress, mask, {.IgnoreAlpha = true, .IsExifThumb = true});
    if (aborting) thumb.FreeImage(true);
  }
  if (!thumb.IsEmpty()) ApplyExifOrientation(thumb, IOParams.TIFF_Orientation());
  return true;
}

}  // namespace lightbox
