// Every JPEG of the shared corpus decodes to the pixels libjpeg gives for the same datastream (the library
// the reader is built on, driven directly here), at full and reduced scale. CMYK files are compared as
// stored and, converted to RGB, against the colour converter applied to the library's CMYK samples (the
// conversion the reader is bound to). Skipped without the corpus, failed without it under CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "conformance_support.h"
#include "formats/jpeg/jpeg_reader.h"
#include "formats/jpeg/testdata/jpeg_fixtures.h"
#include "image/icc.h"
#include "image/settings.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusJpegs() {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path root = conformance::CorpusRoot();
  if (!fs::is_directory(root, ec)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Ours {
  bool aborted = false;
  TIEBitmap bmp;
  TIOParams params;
};

void DecodeOurs(const std::vector<uint8_t>& data, bool native, int32_t denom, Ours& o) {
  TIEMemoryView s(data.data(), data.size());
  o.params.NativePixelFormat = native;
  o.params.JPEG_Scale = denom == 1   ? ioJPEG_FULLSIZE
                        : denom == 2 ? ioJPEG_HALF
                        : denom == 4 ? ioJPEG_QUARTER
                                     : ioJPEG_EIGHTH;
  TProgressRec prog;
  InitProgress(nullptr, &o.aborted, prog, nullptr);
  DecodeJpegStream(s, &o.bmp, o.params, prog, {.NativePixelFormat = native});
}

// Compares the bitmap with the reference rows; order maps bitmap channels to reference channels.
::testing::AssertionResult SamePixels(TIEBitmap& bmp, const testing::Decoded& ref,
                                      const std::vector<int>& order) {
  if (bmp.Width() != ref.w || bmp.Height() != ref.h)
    return ::testing::AssertionFailure()
           << "size " << bmp.Width() << "x" << bmp.Height() << " vs " << ref.w << "x" << ref.h;
  const int n = int(order.size());
  for (int y = 0; y < ref.h; ++y) {
    const uint8_t* row = bmp.Scanline(y);
    const uint8_t* r = ref.pixels.data() + size_t(y) * ref.w * ref.comps;
    for (int x = 0; x < ref.w; ++x)
      for (int c = 0; c < n; ++c)
        if (row[x * n + c] != r[x * ref.comps + order[c]])
          return ::testing::AssertionFailure() << "pixel " << x << "," << y << " channel " << c;
  }
  return ::testing::AssertionSuccess();
}

TEST(JpegConformance, CorpusDecodesAsTheLibraryDoes) {
  LB_REQUIRE_CORPUS("libjpeg-turbo");
  const auto files = CorpusJpegs();
  int decoded = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const auto data = ReadFile(f);
    TIEMemoryView probe(data.data(), data.size());
    const int64_t start = FindJpegStart(probe);
    if (start < 0) continue;  // not a JPEG datastream at all (the reader aborts, tested elsewhere)
    const std::vector<uint8_t> stream(data.begin() + start, data.end());

    // The library's verdict on the coded colour space decides the output to compare.
    const testing::Decoded gray = testing::ReferenceDecode(stream, JCS_GRAYSCALE);
    const testing::Decoded cmyk = testing::ReferenceDecode(stream, JCS_CMYK);
    const testing::Decoded rgb = testing::ReferenceDecode(stream, JCS_RGB);

    Ours full;
    DecodeOurs(data, false, 1, full);
    if (!rgb.ok && !cmyk.ok) {
      EXPECT_TRUE(full.aborted) << "the library refuses this file";
      continue;
    }
    ASSERT_FALSE(full.aborted);
    ++decoded;
    if (cmyk.ok && !rgb.ok) {
      // CMYK and YCCK: compare the stored samples in the native layout.
      Ours native;
      DecodeOurs(data, true, 1, native);
      EXPECT_EQ(native.bmp.PixelFormat(), ieCMYK);
      EXPECT_TRUE(SamePixels(native.bmp, cmyk, {0, 1, 2, 3}));
      // As RGB: the converter on the library's samples, row by row, with the file's own parameters.
      testing::Decoded converted = cmyk;
      converted.comps = 3;
      converted.pixels.assign(size_t(cmyk.w) * cmyk.h * 3, 0);
      TIEConvertColorFunction convert = IEGlobalSettings().ConvertColorFunction;
      if (!convert) convert = DefaultConvertColor;
      for (int y = 0; y < cmyk.h; ++y) {
        std::vector<uint8_t> in(cmyk.pixels.begin() + ptrdiff_t(size_t(y) * cmyk.w * 4),
                                cmyk.pixels.begin() + ptrdiff_t(size_t(y + 1) * cmyk.w * 4));
        convert(in.data(), iecmsCMYK, converted.pixels.data() + size_t(y) * cmyk.w * 3, iecmsBGR, cmyk.w,
                &full.params);
      }
      EXPECT_TRUE(SamePixels(full.bmp, converted, {0, 1, 2}));
      continue;
    }
    EXPECT_TRUE(SamePixels(full.bmp, rgb, {2, 1, 0}));
    if (full.params.SamplesPerPixel == 1) {
      Ours native;
      DecodeOurs(data, true, 1, native);
      EXPECT_EQ(native.bmp.PixelFormat(), ie8g);
      EXPECT_TRUE(SamePixels(native.bmp, gray, {0}));
    }
    for (int32_t denom : {2, 8}) {
      Ours scaled;
      DecodeOurs(data, false, denom, scaled);
      EXPECT_EQ(scaled.params.JPEG_Scale_Used, denom);
      EXPECT_TRUE(SamePixels(scaled.bmp, testing::ReferenceDecode(stream, JCS_RGB, denom), {2, 1, 0}))
          << denom;
    }
  }
  EXPECT_GT(decoded, 0);
}

// Metadata of the corpus files as their marker segments give it (jpeg_metadata_table.py): ICC profile length,
// XMP packet length (with any extended packet joined), IPTC dataset count, EXIF orientation (0: none).
struct MetaCase {
  const char* file;
  size_t icc, xmp, iptc;
  int32_t orientation;
};
const MetaCase kMetadata[] = {
    {"libjpeg-turbo/monkey12.jpg", 3024, 0, 0, 0},
    {"libjpeg-turbo/testimgari.jpg", 0, 0, 0, 0},
    {"libjpeg-turbo/testimgint.jpg", 0, 0, 0, 0},
    {"libjpeg-turbo/testorig.jpg", 0, 0, 0, 0},
    {"pillow/app13-multiple.jpg", 0, 0, 3, 0},
    {"pillow/app13.jpg", 0, 0, 0, 0},
    {"pillow/broken_exif_dpi.jpg", 0, 0, 0, 1},
    {"pillow/empty_gps_ifd.jpg", 0, 0, 0, 6},
    {"pillow/exif-200dpcm.jpg", 0, 3522, 0, 1},
    {"pillow/exif-72dpi-int.jpg", 0, 0, 0, 0},
    {"pillow/exif-dpi-zerodivision.jpg", 0, 3522, 0, 1},
    {"pillow/exif-ifd-offset.jpg", 0, 3522, 0, 1},
    {"pillow/exif_gps.jpg", 0, 0, 0, 0},
    {"pillow/exif_gps_typeerror.jpg", 0, 4024, 0, 0},
    {"pillow/exif_typeerror.jpg", 0, 4024, 0, 0},
    {"pillow/flower.jpg", 0, 0, 0, 1},
    {"pillow/flower2.jpg", 3144, 3467, 2, 1},
    {"pillow/hopper.jpg", 0, 0, 0, 0},
    {"pillow/hopper_16bit_qtables.jpg", 0, 0, 0, 0},
    {"pillow/hopper_bad_exif.jpg", 0, 0, 0, 1},
    {"pillow/hopper_gray.jpg", 0, 0, 0, 0},
    {"pillow/hopper_orientation_2.jpg", 0, 0, 0, 2},
    {"pillow/hopper_orientation_3.jpg", 0, 0, 0, 3},
    {"pillow/hopper_orientation_4.jpg", 0, 0, 0, 4},
    {"pillow/hopper_orientation_5.jpg", 0, 0, 0, 5},
    {"pillow/hopper_orientation_6.jpg", 0, 0, 0, 6},
    {"pillow/hopper_orientation_7.jpg", 0, 0, 0, 7},
    {"pillow/hopper_orientation_8.jpg", 0, 0, 0, 8},
    {"pillow/icc-after-SOF.jpg", 7, 0, 0, 0},
    {"pillow/icc_profile_big.jpg", 399788, 0, 0, 0},
    {"pillow/imageops_pad_h_0.jpg", 0, 0, 0, 0},
    {"pillow/imageops_pad_h_1.jpg", 0, 0, 0, 0},
    {"pillow/imageops_pad_h_2.jpg", 0, 0, 0, 0},
    {"pillow/imageops_pad_v_0.jpg", 0, 0, 0, 0},
    {"pillow/imageops_pad_v_1.jpg", 0, 0, 0, 0},
    {"pillow/imageops_pad_v_2.jpg", 0, 0, 0, 0},
    {"pillow/invalid-exif-without-x-resolution.jpg", 0, 1216, 5, 0},
    {"pillow/invalid-exif.jpg", 0, 3522, 0, 0},
    {"pillow/iptc.jpg", 0, 0, 9, 1},
    {"pillow/iptc_roundUp.jpg", 0, 0, 9, 1},
    {"pillow/jfif_unit_cm.jpg", 0, 0, 0, 0},
    {"pillow/jpeg_ff00_header.jpg", 3144, 3467, 2, 1},
    {"pillow/junk_jpeg_header.jpg", 0, 0, 0, 0},
    {"pillow/multiple_exif.jpg", 0, 0, 0, 0},
    {"pillow/no-dpi-in-exif.jpg", 0, 3522, 0, 1},
    {"pillow/orientation_rectangle.jpg", 0, 0, 0, 8},
    {"pillow/photoshop-200dpi-broken.jpg", 0, 3522, 0, 1},
    {"pillow/photoshop-200dpi.jpg", 0, 3522, 0, 1},
    {"pillow/pil_sample_cmyk.jpg", 0, 6118, 0, 1},
    {"pillow/pil_sample_rgb.jpg", 3144, 6109, 0, 1},
    {"pillow/rgb.jpg", 3144, 4566, 0, 1},
    {"pillow/sugarshack_bad_mpo_header.jpg", 0, 0, 0, 0},
    {"pillow/truncated_app14.jpg", 3144, 6109, 0, 1},
    {"pillow/truncated_exif_dpi.jpg", 1992, 0, 0, 0},
    {"pillow/truncated_jpeg.jpg", 0, 0, 0, 0},
    {"pillow/ultrahdr.jpg", 596, 39306, 0, 1},  // the 1033-byte packet with its extended packet joined
    {"pillow/xmp_no_prefix.jpg", 0, 124, 0, 0},
    {"pillow/xmp_padded.jpg", 0, 114, 0, 0},
};

TEST(JpegConformance, CorpusMetadataBlocks) {
  LB_REQUIRE_CORPUS("libjpeg-turbo");
  const fs::path root = conformance::CorpusRoot();
  for (const auto& e : kMetadata) {
    SCOPED_TRACE(e.file);
    const auto data = ReadFile(root / e.file);
    TIEMemoryView s(data.data(), data.size());
    TIOParams p;
    bool aborted = false;
    TProgressRec prog;
    InitProgress(nullptr, &aborted, prog, nullptr);
    DecodeJpegStream(s, nullptr, p, prog, {.ParamsOnly = true});
    const TIEICC* icc = p.InputICCOpt();
    // Profiles shorter than an ICC header are not kept.
    EXPECT_EQ(icc ? icc->Raw().size() : 0u, e.icc >= 128 ? e.icc : 0u);
    EXPECT_EQ(p.XMP_Info.size(), e.xmp);
    EXPECT_EQ(p.IPTC_Info.size(), e.iptc);
    EXPECT_EQ(p.EXIF_Orientation(), e.orientation ? e.orientation : 1);
  }
}

}  // namespace
}  // namespace lightbox
