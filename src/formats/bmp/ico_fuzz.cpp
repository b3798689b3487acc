// Fuzz target: the icon and cursor readers over arbitrary bytes, every directory entry.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/bmp/bmp_reader.h"
#include "image/settings.h"
#include "streams/fuzz_support.h"

using namespace lightbox;

namespace {

void LoadOne(const uint8_t* data, size_t size, int kind, int index, bool native, bool resource) {
  TIEMemoryView s(data, size);
  TIEBitmap bmp;
  TIOParams params;
  params.SetImageIndex(index);
  params.NativePixelFormat = native;
  params.IsResource = resource;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIELoadContext ctx{s, bmp, params, progress, {}};
  try {
    if (kind == 0) {
      LoadBodyICO(ctx);
    } else if (kind == 1) {
      LoadBodyCUR(ctx);
    } else {
      // The corner-cropping mode of the icon reader, not reached by the load body.
      std::unique_ptr<TIEMask> mask;
      ReadICOStream(s, &bmp, params, progress, mask, {.CornerImages = TIconCornerImages::Crop});
    }
  } catch (const std::exception&) {
  }
  volatile uint32_t sink = lightbox::FuzzChecksum(bmp);
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int count = size >= 6 ? (data[4] | (data[5] << 8)) : 1;
  for (int index = 0; index < std::min(count, 3); ++index)
    for (int kind = 0; kind < (index == 0 ? 3 : 2); ++kind)
      LoadOne(data, size, kind, index, index == 1, false);
  for (int kind = 0; kind < 2; ++kind) LoadOne(data, size, kind, 0, false, true);
  return 0;
}
