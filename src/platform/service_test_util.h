// Test helpers shared by the reader families that decode through the image-library adapters: fixture
// bytes, one decode through an adapter entry point, and the pixel checksum the fixture scripts print
// (pngtool.py beside the WebP fixtures): FNV-1a 64 over the blue, green, red bytes of every row, then the
// alpha of every row when the bitmap has an alpha channel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "platform/service_image.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox::testing {

inline std::vector<uint8_t> ReadFixture(const std::string& relativePath) {
  std::ifstream f(std::string(LB_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
  EXPECT_TRUE(f.good()) << relativePath;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline uint64_t PixelChecksum(const TIEBitmap& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  };
  for (int32_t y = 0; y < b.Height(); ++y) feed(b.Scanline(y), size_t(b.Width()) * 3);
  if (const TIEBitmap* a = b.AlphaChannelOpt())
    for (int32_t y = 0; y < b.Height(); ++y) feed(a->Scanline(y), size_t(b.Width()));
  return h;
}

// The fixture scripts' test pattern (pngtool.py pattern), exactly: r = 10x, g = 15y, b = 5(x + y) and, with
// alpha, 255 - 8x (all mod 256).
inline void ExpectPattern(const TIEBitmap& b, bool alpha) {
  ASSERT_EQ(b.AlphaChannelOpt() != nullptr, alpha);
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const uint8_t* p = b.Scanline(y) + 3 * x;
      ASSERT_EQ(p[2], (10 * x) & 255) << x << "," << y;
      ASSERT_EQ(p[1], (15 * y) & 255) << x << "," << y;
      ASSERT_EQ(p[0], (5 * (x + y)) & 255) << x << "," << y;
      if (alpha) {
        ASSERT_EQ(b.AlphaChannelOpt()->Scanline(y)[x], (255 - 8 * x) & 255) << x << "," << y;
      }
    }
}

// One decode through an adapter: the outcome and the reason of a failure.
struct ServiceResult {
  bool ok = false;
  std::string reason;
};

// Under `limits` when given (resolved, as a load's), else the defaults.
// While it lives, every isolated child raises `signal` before its work (see kIsolatedTestSignalVariable).
class ScopedChildSignal {
 public:
  explicit ScopedChildSignal(int signal) {
    setenv(kIsolatedTestSignalVariable, std::to_string(signal).c_str(), 1);
  }
  ~ScopedChildSignal() { unsetenv(kIsolatedTestSignalVariable); }
  ScopedChildSignal(const ScopedChildSignal&) = delete;
  ScopedChildSignal& operator=(const ScopedChildSignal&) = delete;
};

inline ServiceResult DecodeWith(ServiceDecodeFn decode, const std::vector<uint8_t>& data, TIEBitmap* bitmap,
                                TIOParams& params, int32_t index = 0, bool paramsOnly = false,
                                const TIELoadLimits* limits = nullptr) {
  bool aborting = false;
  std::string reason;
  TProgressRec rec;
  rec.Aborting = &aborting;
  rec.Reason = &reason;
  rec.Limits = limits;
  if (bitmap && limits) bitmap->SetPixelLimit(limits->MaxImagePixels);
  params.SetImageIndex(index);
  TIEMemoryView view(data.data(), data.size());
  RunServiceDecode(decode, view, bitmap, params, rec, paramsOnly);
  return {!aborting, reason};
}

// Cuts of a good file at several points, each of which must fail with a reason and never crash. The last
// cut keeps all but `lastLoss` bytes (a format whose final byte may be padding needs more than 1).
inline void ExpectTruncationsFail(ServiceDecodeFn decode, const std::vector<uint8_t>& good,
                                  size_t lastLoss = 1) {
  for (size_t keep :
       {size_t(0), size_t(1), size_t(11), good.size() / 3, good.size() / 2, good.size() - lastLoss}) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(std::min(keep, good.size())));
    TIEBitmap bmp;
    TIOParams params;
    ServiceResult r = DecodeWith(decode, cut, &bmp, params);
    EXPECT_FALSE(r.ok) << "kept " << keep << " of " << good.size();
    EXPECT_FALSE(r.reason.empty()) << "kept " << keep;
  }
}

// An image one pixel over the limit is refused before the library allocates for it, with the reason.
inline void ExpectPixelLimitRefuses(ServiceDecodeFn decode, const std::vector<uint8_t>& good,
                                    int64_t pixels) {
  const TIELoadLimits below = TIELoadLimits{pixels - 1, -1}.Resolved();
  const TIELoadLimits exact = TIELoadLimits{pixels, -1}.Resolved();
  TIEBitmap bmp;
  TIOParams params;
  ServiceResult r = DecodeWith(decode, good, &bmp, params, 0, false, &below);
  TIEBitmap atLimit;
  ServiceResult fits = DecodeWith(decode, good, &atLimit, params, 0, false, &exact);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("pixel limit"), std::string::npos) << r.reason;
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_TRUE(fits.ok) << "an image of exactly the limit is read: " << fits.reason;
}

}  // namespace lightbox::testing
