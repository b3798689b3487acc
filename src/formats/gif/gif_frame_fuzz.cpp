// Fuzz target: the frame reader (every frame, params only, with and without alpha) and the raw LZW mode.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/gif_lzw.h"
#include "formats/gif/gif_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "streams/fuzz_support.h"
#include "streams/streams.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  volatile uint32_t sink = 0;
  TIEMemoryView counter(data, size);
  const int frames = CountGIFFrames(counter);
  // Enough frames to reach every code path without quadratic work on inputs with thousands of them.
  const int last = frames < 1 ? 1 : (frames > 32 ? 32 : frames);
  for (int i = 0; i <= last; ++i) {
    for (bool paramsOnly : {false, true}) {
      TIEMemoryView s(data, size);
      TIEBitmap bmp;
      TIOParams params;
      params.SetGIF_ImageIndex(i);
      params.NativePixelFormat = (i & 1) != 0;
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      std::unique_ptr<TIEMask> mask;
      int32_t count = 0;
      ReadGIFFrame(s, paramsOnly ? nullptr : &bmp, count, params, progress, mask,
                   {.ParamsOnly = paramsOnly, .IgnoreAlpha = i == 2});
      if (!aborting && !paramsOnly) sink = sink + lightbox::FuzzChecksum(bmp);
      if (mask)
        for (int32_t y = 0; y < mask->Height(); ++y)
          for (int64_t x = 0; x < mask->RowLen(); ++x) sink = sink + mask->Scanline(y)[x];
      for (const auto& c : params.GIF_Comments) sink = sink + uint32_t(c.size());
    }
  }
  // The same bytes as an old-style TIFF LZW strip.
  TIEMemoryView raw(data, size);
  std::vector<uint8_t> out(64 * 64);
  DecodeGIFLZW(raw, 64, 64, size & 1, out.data(), true);
  if (raw.Position() != 0)
    for (uint8_t v : out) sink = sink + v;
  (void)sink;
  return 0;
}
