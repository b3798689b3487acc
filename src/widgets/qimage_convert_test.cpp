/*
 * Checks the conversion between TIEBitmap and QImage by building small bitmaps byte by byte,
 * converting them and comparing pixels. The cases cover each listed pixel format, palette lookup
 * and row order, the two ways a bitmap can carry alpha, and size reduction for thumbnails. The
 * last test goes the other way first, from QImage to bitmap and back. Tests share no bitmaps, but
 * the first one changes a process-wide colour setting while it runs.
 */
#include "widgets/qimage_convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "image/iebitmap.h"
#include "image/settings.h"

namespace lightbox {
namespace {

// Two pixels per format: what is stored, and the colour the viewer must show.
TEST(QImageConvert, EveryPixelFormatThroughOnePath) {
  // The CMYK row below expects the plain formula; the built-in press profile (on by default) shows a
  // K-only black as dark grey.
  const bool useProfile = IEGlobalSettings().UseCMYKProfile;
  IEGlobalSettings().UseCMYKProfile = false;
  struct Case {
    TIEPixelFormat format;
    std::vector<uint8_t> row;  // the first row's bytes
    QRgb want0, want1;
    int tolerance = 0;  // per channel; CMYK goes through a colour profile, whose black is not 0
  };
  // Half is 127.5 on a 255 scale and the ie32f row expects 127 with zero tolerance, so the
  // conversion has to drop the fraction, not round it up.
  float half = 0.5f, one = 1.0f;
  std::vector<uint8_t> f32(8);
  std::memcpy(f32.data(), &half, 4);
  std::memcpy(f32.data() + 4, &one, 4);
  // 0x40 is 01000000 in binary, so pixel 0 takes the clear top bit and pixel 1 the set bit after
  // it. Deeper formats keep the high byte: FF AB is the little-endian word 0xABFF, shown as 0xAB.
  // ie48RGB lists red first, whereas ie24RGB lists blue first.
  const Case cases[] = {
      {ie1g, {0x40}, qRgb(0, 0, 0), qRgb(255, 255, 255)},  // MSB first, 1 = white
      {ie8g, {0, 200}, qRgb(0, 0, 0), qRgb(200, 200, 200)},
      {ie16g, {0x00, 0x00, 0xFF, 0xAB}, qRgb(0, 0, 0), qRgb(0xAB, 0xAB, 0xAB)},  // native-order words
      {ie24RGB, {10, 20, 30, 255, 0, 0}, qRgb(30, 20, 10), qRgb(0, 0, 255)},     // stored blue, green, red
      {ie32RGB, {10, 20, 30, 255, 0, 255, 0, 255}, qRgb(30, 20, 10), qRgb(0, 255, 0)},
      {ie48RGB, {0, 0x11, 0, 0x22, 0, 0x33, 0xFF, 0xFF, 0, 0, 0, 0}, qRgb(0x11, 0x22, 0x33), qRgb(255, 0, 0)},
      {ieCMYK,
       {255, 255, 255, 255, 255, 255, 255, 0},
       qRgb(255, 255, 255),
       qRgb(0, 0, 0),
       60},  // 255 = no ink
      {ie32f, f32, qRgb(127, 127, 127), qRgb(255, 255, 255)},
      {ieCIELab, {255, 0, 0, 0, 0, 0}, qRgb(255, 255, 255), qRgb(0, 0, 0), 3},  // L* 100 and 0, neutral
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.format));
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(2, 2, c.format));
    for (int y = 0; y < 2; ++y) {
      uint8_t* s = b.Scanline(y);
      // Row 0 gets its sample bytes over a cleared line, and row 1 stays zero; only row 0 is
      // compared.
      std::memset(s, 0, size_t(b.RowLen()));
      if (y == 0) std::memcpy(s, c.row.data(), c.row.size());
    }
    const QImage q = IEBitmapToQImage(b);
    ASSERT_EQ(q.size(), QSize(2, 2));
    // This also covers ie32RGB, whose fourth byte must not count as alpha unless the bitmap says
    // so with SetAlphaLocation.
    EXPECT_FALSE(q.hasAlphaChannel());
    // The tolerance applies to colour only; alpha has to be exactly 255 even for CMYK.
    auto near = [&](QRgb got, QRgb want) {
      return std::abs(qRed(got) - qRed(want)) <= c.tolerance &&
             std::abs(qGreen(got) - qGreen(want)) <= c.tolerance &&
             std::abs(qBlue(got) - qBlue(want)) <= c.tolerance && qAlpha(got) == 255;
    };
    EXPECT_TRUE(near(q.pixel(0, 0), c.want0)) << std::hex << q.pixel(0, 0);
    EXPECT_TRUE(near(q.pixel(1, 0), c.want1)) << std::hex << q.pixel(1, 0);
  }
  IEGlobalSettings().UseCMYKProfile = useProfile;
}

TEST(QImageConvert, PaletteAndRowOrder) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(1, 3, ie8p));
  b.SetPalette(1, CreateRGB(255, 128, 0));
  b.SetPalette(2, CreateRGB(0, 0, 9));
  // The indices 1, 2, 0 differ in every row, so a picture flipped upside down would swap the first
  // and last colours and fail.
  b.Scanline(0)[0] = 1;  // row 0 is the top row
  b.Scanline(1)[0] = 2;
  b.Scanline(2)[0] = 0;
  b.SetPalette(0, CreateRGB(1, 2, 3));
  const QImage q = IEBitmapToQImage(b);
  EXPECT_EQ(q.pixel(0, 0), qRgb(255, 128, 0));
  EXPECT_EQ(q.pixel(0, 1), qRgb(0, 0, 9));
  EXPECT_EQ(q.pixel(0, 2), qRgb(1, 2, 3));
}

TEST(QImageConvert, TransparencyFromAlphaChannelOrRGBABytes) {
  TIEBitmap a;
  ASSERT_TRUE(a.Allocate(2, 1, ie24RGB));
  std::memset(a.Scanline(0), 200, 6);
  TIEBitmap* alpha = a.AlphaChannel();
  ASSERT_NE(alpha, nullptr);
  // Alpha sits in a bitmap of its own here, one byte per pixel, beside the 24-bit colour.
  alpha->Scanline(0)[0] = 0;
  alpha->Scanline(0)[1] = 128;
  QImage q = IEBitmapToQImage(a);
  ASSERT_TRUE(q.hasAlphaChannel());
  EXPECT_EQ(qAlpha(q.pixel(0, 0)), 0);
  EXPECT_EQ(q.pixel(1, 0), qRgba(200, 200, 200, 128));

  TIEBitmap r;
  ASSERT_TRUE(r.Allocate(2, 1, ie32RGB));
  r.SetAlphaLocation(iaRGBA);
  const uint8_t px[8] = {1, 2, 3, 0, 4, 5, 6, 77};
  std::memcpy(r.Scanline(0), px, 8);
  q = IEBitmapToQImage(r);
  ASSERT_TRUE(q.hasAlphaChannel());
  // The colour must survive alpha 0. A premultiplied result would have lost it and read back as 0,
  // 0, 0, 0.
  EXPECT_EQ(q.pixel(0, 0), qRgba(3, 2, 1, 0));
  EXPECT_EQ(q.pixel(1, 0), qRgba(6, 5, 4, 77));
}

TEST(QImageConvert, SubsampledThumbnailsKeepTheMinimumSize) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(1000, 500, ie8g));
  for (int y = 0; y < 500; ++y) std::memset(b.Scanline(y), y < 250 ? 0 : 255, 1000);
  // Both minimums bind: the height allows a reduction of at most 500 / 150 = 3.33, while the
  // factor 5 that the width allows would leave only 100 rows.
  const QImage q = IEBitmapToQImage(b, 200, 150);
  EXPECT_GE(q.width(), 200);
  EXPECT_GE(q.height(), 150);
  EXPECT_LT(q.width(), 1000);
  EXPECT_EQ(q.pixel(0, 0), qRgb(0, 0, 0));
  EXPECT_EQ(q.pixel(0, q.height() - 1), qRgb(255, 255, 255));
  EXPECT_TRUE(IEBitmapToQImage(TIEBitmap()).isNull());
}

// A one-pixel checker reduced for a thumbnail must come out as its mean tone everywhere, in every kind of
// pixel (bilevel and palette images are averaged, not sampled), and transparent pixels must not darken it.
TEST(QImageConvert, ReductionAveragesFineDetail) {
  struct Case {
    const char* name;
    TIEPixelFormat format;
    QRgb want;
  };
  // Half the squares are lit, so the mean is 127.5, written as 128. In the transparent case colour
  // must be weighted by alpha: white at 255 and black at 0 give white, where a plain mean would
  // give grey 128.
  const Case cases[] = {
      {"bilevel", ie1g, qRgb(128, 128, 128)},
      {"palette", ie8p, qRgb(128, 0, 128)},  // red and blue squares
      {"rgb", ie24RGB, qRgb(128, 128, 128)},
      {"rgb, half transparent", ie24RGB, qRgba(255, 255, 255, 128)},  // white squares, invisible black ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIEBitmap b;
    // Ten times the requested size in both directions, so a 10 x 10 block holds exactly 50 squares
    // of each kind.
    ASSERT_TRUE(b.Allocate(2000, 1500, c.format));
    // The expected alpha alone decides whether the case gets an alpha channel, as two cases share
    // ie24RGB.
    const bool transparentBlack = qAlpha(c.want) != 255;
    if (c.format == ie8p) {
      b.SetPalette(0, CreateRGB(255, 0, 0));
      b.SetPalette(1, CreateRGB(0, 0, 255));
    }
    TIEBitmap* alpha = transparentBlack ? b.AlphaChannel() : nullptr;
    for (int y = 0; y < 1500; ++y) {
      uint8_t* s = b.Scanline(y);
      for (int x = 0; x < 2000; ++x) {
        const bool on = (x + y) % 2;
        if (c.format == ie1g) {
          // Each byte is cleared at its first pixel, before bits are ORed in, so the pattern does
          // not rely on the bitmap starting out zeroed. Pixel 9, for example, sets 0x40 in byte 1.
          if (x % 8 == 0) s[x / 8] = 0;
          if (on) s[x / 8] |= uint8_t(0x80 >> (x % 8));
        } else if (c.format == ie8p) {
          s[x] = on;
        } else {
          std::memset(s + 3 * x, on ? 255 : 0, 3);
        }
        if (alpha) alpha->Scanline(y)[x] = on ? 255 : 0;
      }
    }
    const QImage q = IEBitmapToQImage(b, 200, 150);
    ASSERT_EQ(q.size(), QSize(200, 150));
    int off = 0;
    for (int y = 0; y < q.height(); ++y)
      for (int x = 0; x < q.width(); ++x) {
        const QRgb p = q.pixel(x, y);
        // Counts pixels, not channels, so a bad conversion gives one failure with a total instead
        // of up to 30,000 messages. The margin of 2 leaves room for rounding 127.5.
        off += std::abs(qRed(p) - qRed(c.want)) > 2 || std::abs(qGreen(p) - qGreen(c.want)) > 2 ||
               std::abs(qBlue(p) - qBlue(c.want)) > 2 || std::abs(qAlpha(p) - qAlpha(c.want)) > 2;
      }
    EXPECT_EQ(off, 0) << std::hex << "first pixel " << q.pixel(0, 0);
  }
}

TEST(QImageConvert, RoundTripOfPlatformPictures) {
  // Format_ARGB32 stores colour unmultiplied. In a premultiplied image, red 10 at alpha 40 would
  // be kept as 2 and come back as about 13, so the exact comparison below would fail.
  QImage icon(3, 2, QImage::Format_ARGB32);
  icon.fill(qRgba(10, 20, 30, 40));
  icon.setPixel(2, 1, qRgba(250, 0, 5, 255));
  TIEBitmap b;
  ASSERT_TRUE(QImageToIEBitmap(icon, b));
  // 24 bits hold colour only, so the alpha checked below has to travel outside the pixel bytes.
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  const QImage back = IEBitmapToQImage(b);
  EXPECT_EQ(back.pixel(0, 0), qRgba(10, 20, 30, 40));
  EXPECT_EQ(back.pixel(2, 1), qRgba(250, 0, 5, 255));
  EXPECT_FALSE(QImageToIEBitmap(QImage(), b));
}

}  // namespace
}  // namespace lightbox
