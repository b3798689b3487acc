// JPEG-compressed TIFF files of the shared corpus: new-style files decode to exactly the pixels libtiff's
// RGBA interface gives (hashes made by jpeg_tiff_reference.c), old-style files decode at their size, and
// damaged ones fail or finish without harm. Skipped without the corpus (a failure under CI).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "conformance_support.h"
#include "formats/tiff/tiff_reader.h"
#include "image/settings.h"

namespace lightbox {
namespace {

struct Expected {
  const char* file;
  int32_t w, h;
  uint64_t hash;  // 0: size only (old-style JPEG, which libtiff decodes by other rules)
};

const Expected kFiles[] = {
    {"libtiff-pics/quad-jpeg.tif", 512, 384, 0x8509525f56939683ull},
    {"pillow/child_ifd.tiff", 32, 32, 0xfbc595dc9dc77383ull},
    {"pillow/hopper_jpg.tif", 128, 128, 0x27f0e40b6b12379eull},
    {"pillow/pil168.tif", 256, 256, 0x9dd9608171169dc1ull},
    {"pillow/tiff_strip_ycbcr_jpeg_2x2_sampling.tif", 480, 360, 0x78ebe69d6946d42bull},
    {"pillow/tiff_strip_ycbcr_jpeg_1x1_sampling.tif", 300, 225, 0xe934c96f0adca901ull},
    {"pillow/tiff_tiled_ycbcr_jpeg_2x2_sampling.tif", 480, 360, 0xf7626e948f8795dfull},
    {"pillow/tiff_tiled_ycbcr_jpeg_1x1_sampling.tif", 300, 225, 0xe934c96f0adca901ull},
    {"pillow/tiff_strip_cmyk_jpeg.tif", 100, 100, 0x16ee0f674447140bull},
    {"pillow/tiff_tiled_cmyk_jpeg.tif", 100, 100, 0xbe7f3a44e2ab1bf9ull},
    {"libtiff-pics/smallliz.tif", 160, 160, 0},
    {"libtiff-pics/zackthecat.tif", 234, 213, 0},
    {"pillow/old-style-jpeg-compression.tif", 4160, 870, 0},
    {"pillow/old-style-jpeg-compression-no-samplesperpixel.tif", 4160, 870, 0},
};

const char* const kDamaged[] = {
    "pillow/crash-0c7e0e8e11ce787078f00b5b0ca409a167f070e0.tif",
    "pillow/crash-0e16d3bfb83be87356d026d66919deaefca44dac.tif",
    "pillow/crash-1152ec2d1a1a71395b6f2ce6721c38924d025bf3.tif",
    "pillow/crash-1185209cf7655b5aed8ae5e77784dfdd18ab59e9.tif",
    "pillow/crash-338516dbd2f0e83caddb8ce256c22db3bd6dc40f.tif",
    "pillow/crash-4f085cc12ece8cde18758d42608bed6a2a2cfb1c.tif",
    "pillow/crash-86214e58da443d2b80820cff9677a38a33dcbbca.tif",
    "pillow/crash-f46f5b2f43c370fe65706c11449f567ecc345e74.tif",
};

struct Read {
  bool aborted = false;
  TIEBitmap bmp;
};

void ReadTiff(const std::string& path, Read& r) {
  TFileStream f(path);
  TIOParams p;
  TProgressRec pr;
  pr.Aborting = &r.aborted;
  std::unique_ptr<TIEMask> mask;
  int32_t pages = 0;
  ReadTIFFStream(&r.bmp, f, pages, p, pr, mask);
}

uint64_t RgbHash(TIEBitmap& b) {
  uint64_t h = 1469598103934665603ull;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels(x, y);
      for (uint8_t v : {c.r, c.g, c.b}) h = (h ^ v) * 1099511628211ull;
    }
  return h;
}

TEST(JpegTiffConformance, JpegCompressedTiffsDecodeAsLibtiffDoes) {
  LB_REQUIRE_CORPUS("libtiff-pics");
  const std::filesystem::path root = conformance::CorpusRoot();
  auto& g = IEGlobalSettings();
  const bool profile = g.UseCMYKProfile;
  g.UseCMYKProfile = false;  // the plain ink formula, as libtiff's RGBA interface uses
  for (const auto& e : kFiles) {
    SCOPED_TRACE(e.file);
    Read r;
    ReadTiff((root / e.file).string(), r);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.bmp.Width(), e.w);
    EXPECT_EQ(r.bmp.Height(), e.h);
    if (e.hash) {
      EXPECT_EQ(RgbHash(r.bmp), e.hash);
    }
  }
  g.UseCMYKProfile = profile;
  for (const char* f : kDamaged) {
    SCOPED_TRACE(f);
    Read r;
    EXPECT_NO_THROW(ReadTiff((root / f).string(), r));
  }
}

}  // namespace
}  // namespace lightbox
