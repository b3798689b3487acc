// Reads the parameters of every page of arbitrary bytes, also as an EXIF block and an EXIF thumbnail.
#include <cstddef>
#include <cstdint>

#include "formats/tiff/tiff_reader.h"
#include "image/settings.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t sum = 0;
  int32_t pages = 1;
  for (int32_t page = 0; page < pages && page < 16; ++page) {
    for (int mode = 0; mode < 2; ++mode) {
      TIEMemoryView stream(data, size);
      TIOParams params;
      params.SetImageIndex(page);
      bool aborting = false;
      TProgressRec pr;
      pr.Aborting = &aborting;
      std::unique_ptr<TIEMask> mask;
      int32_t n = 0;
      ReadTIFFStream(nullptr, stream, n, params, pr, mask,
                     {.ParamsOnly = true,
                      .TranslateBase = true,
                      .IgnoreAlpha = true,
                      .IsExifThumb = mode == 1,
                      .IsEXIFData = mode == 1});
      if (page == 0 && mode == 0) pages = n;
      sum += uint64_t(params.Width) + uint64_t(params.EXIF_MakerNote.Ifd.size()) +
             params.EXIF_UserComment.size() + params.IPTC_Info.size() + uint64_t(params.ColorMapCount()) +
             params.EXIF_GPSVersionID.size();
    }
  }
  return sum == 0x12345 ? 1 : 0;
}
