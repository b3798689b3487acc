// Fuzz target: pixel-format conversions, row reads, resizing and the colour-space row converter over
// arbitrary pixel data. The first bytes choose the geometry and the operations; the rest are pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/iebitmap.h"
#include "image/settings.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  IEGlobalSettings().UseCMYKProfile = data[5] & 1;
  const auto from = TIEPixelFormat(1 + data[0] % 10);
  const auto to = TIEPixelFormat(1 + data[1] % 10);
  const int32_t w = 1 + data[2] % 64, h = 1 + data[3] % 64;
  const auto dither = TIEDitherMethod(data[4] % 3);
  data += 8;
  size -= 8;

  TIEBitmap b;
  b.SetPixelLimit(1 << 22);
  if (!b.Allocate(w, h, from)) return 0;
  b.SetDefaultDitherMethod(dither);
  size_t pos = 0;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.Scanline(y);
    for (int64_t i = 0; i < b.RowLen(); ++i) row[i] = size ? data[pos++ % size] : 0;
  }
  if (from == ie8p)
    for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(i * 3), uint8_t(i * 7)});
  if (size && (data[0] & 1)) b.SetAlpha(0, 0, 0);

  uint32_t sum = 0;
  std::vector<TRGB> rgb(size_t(w) + 64);
  b.SetPixelFormat(to);
  b.Resize(w + 3, h / 2 + 1, ievCenter, iehRight, 100, 0x123456);
  for (int32_t y = 0; y < b.Height(); ++y) {
    b.RowToRGB(y, rgb.data());
    for (int32_t x = 0; x < b.Width(); ++x) sum = sum * 31 + rgb[size_t(x)].r + b.Pixels(x, y).b;
  }
  b.RemoveAlphaChannel(true, 0xFFFFFF);

  // Every colour-space pair of the row converter over the same bytes.
  std::vector<uint8_t> in(size_t(w) * 6 + 16), out(size_t(w) * 6 + 16);
  for (size_t i = 0; i < in.size(); ++i) in[i] = size ? data[i % size] : 0;
  for (int i = 0; i <= iecmsYCBCR; ++i)
    for (int o = 0; o <= iecmsYCBCR; ++o) {
      IEGlobalSettings().ConvertColorFunction(in.data(), TIECMSColorSpace(i), out.data(), TIECMSColorSpace(o),
                                              w, nullptr);
      for (uint8_t v : out) sum = sum * 31 + v;
    }
  volatile uint32_t sink = sum;
  (void)sink;
  return 0;
}
