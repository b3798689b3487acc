// Colour of JPEG XL images: files made here with libjxl's encoder in the colour spaces that matter, each
// decoded to sRGB or given the profile of the space its pixels stay in.
#include <gtest/gtest.h>
#include <jxl/encode_cxx.h>
#include <lcms2.h>

#include <cmath>
#include <string>
#include <vector>

#include "io/zizirarize.h"
#include "platform/jxl_service.h"
#include "platform/service_test_util.h"

namespace lightbox {
namespace {

using testing::DecodeWith;

struct JxlOptions {
  bool lossless = false;
  bool gray = false;
  bool gammaIcc = false;  // an ICC profile (sRGB primaries, gamma 2.2) instead of a named colour space
  JxlTransferFunction transfer = JXL_TRANSFER_FUNCTION_SRGB;
};

// An 8 x 8 image of one colour (samples 0-255 in the file's own space).
std::vector<uint8_t> EncodeFlat(const JxlOptions& o, std::vector<uint8_t> colour) {
  JxlEncoderPtr enc = JxlEncoderMake(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = info.ysize = 8;
  info.bits_per_sample = 8;
  info.num_color_channels = o.gray ? 1 : 3;
  info.uses_original_profile = o.lossless;
  EXPECT_EQ(JxlEncoderSetBasicInfo(enc.get(), &info), JXL_ENC_SUCCESS);
  if (o.gammaIcc) {
    cmsCIExyY white;
    cmsWhitePointFromTemp(&white, 6504);
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsToneCurve* curves[3] = {gamma, gamma, gamma};
    cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(gamma);
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    std::vector<uint8_t> icc(n);
    cmsSaveProfileToMem(p, icc.data(), &n);
    cmsCloseProfile(p);
    EXPECT_EQ(JxlEncoderSetICCProfile(enc.get(), icc.data(), icc.size()), JXL_ENC_SUCCESS);
  } else {
    JxlColorEncoding c;
    JxlColorEncodingSetToSRGB(&c, o.gray);
    c.transfer_function = o.transfer;
    EXPECT_EQ(JxlEncoderSetColorEncoding(enc.get(), &c), JXL_ENC_SUCCESS);
  }
  JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (o.lossless)
    JxlEncoderSetFrameLossless(frame, JXL_TRUE);
  else
    JxlEncoderSetFrameDistance(frame, 0.5f);
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 64; ++i) pixels.insert(pixels.end(), colour.begin(), colour.end());
  JxlPixelFormat format{info.num_color_channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  EXPECT_EQ(JxlEncoderAddImageFrame(frame, &format, pixels.data(), pixels.size()), JXL_ENC_SUCCESS);
  JxlEncoderCloseInput(enc.get());
  std::vector<uint8_t> out(4096);
  uint8_t* next = out.data();
  size_t avail = out.size();
  JxlEncoderStatus s;
  while ((s = JxlEncoderProcessOutput(enc.get(), &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    const size_t used = size_t(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  EXPECT_EQ(s, JXL_ENC_SUCCESS);
  out.resize(size_t(next - out.data()));
  return out;
}

double LinearToSRGB(double v) {
  v /= 255;
  return 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}
double Gamma22ToSRGB(double v) {
  return LinearToSRGB(255 * std::pow(v / 255, 2.2));
}
double BT709ToSRGB(double v) {
  v /= 255;
  const double linear = v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
  return LinearToSRGB(255 * linear);
}

// Lossy files come out in sRGB whatever space they were made in (an ICC profile used to give linear light,
// a named space its own samples, both shown as if sRGB); lossless ones keep their samples and carry the
// profile of their space unless that is sRGB.
TEST(JxlColour, LossyImagesAreSRGBAndOthersCarryTheirProfile) {
  struct Case {
    const char* name;
    JxlOptions options;
    std::vector<uint8_t> colour;
    std::vector<double> expected;  // B, G, R as the bitmap holds them
    bool profile;
  };
  const Case cases[] = {
      {"lossy, gamma 2.2 ICC profile",
       {false, false, true},
       {200, 120, 60},
       {Gamma22ToSRGB(60), Gamma22ToSRGB(120), Gamma22ToSRGB(200)},
       false},
      {"lossy, linear light",
       {false, false, false, JXL_TRANSFER_FUNCTION_LINEAR},
       {51, 128, 13},
       {LinearToSRGB(13), LinearToSRGB(128), LinearToSRGB(51)},
       false},
      {"lossy grey, linear light",
       {false, true, false, JXL_TRANSFER_FUNCTION_LINEAR},
       {51},
       {LinearToSRGB(51), LinearToSRGB(51), LinearToSRGB(51)},
       false},
      {"lossy, BT.709 transfer",
       {false, false, false, JXL_TRANSFER_FUNCTION_709},
       {90, 150, 30},
       {BT709ToSRGB(30), BT709ToSRGB(150), BT709ToSRGB(90)},
       false},
      {"lossless sRGB", {true}, {200, 120, 60}, {60, 120, 200}, false},
      {"lossless, linear light",
       {true, false, false, JXL_TRANSFER_FUNCTION_LINEAR},
       {51, 128, 13},
       {13, 128, 51},
       true},
      {"lossless, PQ", {true, false, false, JXL_TRANSFER_FUNCTION_PQ}, {51, 128, 13}, {13, 128, 51}, true},
      {"lossless, HLG", {true, false, false, JXL_TRANSFER_FUNCTION_HLG}, {51, 128, 13}, {13, 128, 51}, true},
      {"lossless, BT.709 transfer",
       {true, false, false, JXL_TRANSFER_FUNCTION_709},
       {90, 150, 30},
       {30, 150, 90},
       true},
  };
  for (const Case& c : cases) {
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEJxlDecode, EncodeFlat(c.options, c.colour), &bmp, params);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.reason;
    const uint8_t* px = bmp.Scanline(4) + 3 * 4;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.expected[size_t(k)], 3) << c.name << " channel " << k;
    EXPECT_EQ(bmp.ColorProfile != nullptr, c.profile) << c.name;
  }
}

// Samples of an 8-bit picture loaded through the dispatch, as blue, green, red.
std::vector<uint8_t> Samples(TIEBitmap& bmp) {
  if (bmp.PixelFormat() != ie24RGB) bmp.SetPixelFormat(ie24RGB);
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < bmp.Height(); ++y)
    out.insert(out.end(), bmp.Scanline(y), bmp.Scanline(y) + 3 * bmp.Width());
  return out;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255 * double(a.size()) / sum);
}

// Lossy files in other spaces against djxl's sRGB decode of them (make_colour.sh): a wide-gamut ICC profile,
// grey with and without a profile, progressive, and PQ and HLG (tone-mapped for a 255-nit display, as djxl
// --display_nits=255). The HDR ones are also far from the same picture encoded as sRGB: their samples are not
// shown as if they were.
TEST(JxlColour, LossyFilesInOtherSpacesMatchTheReferenceDecode) {
  const std::string dir = std::string(LB_SOURCE_DIR) + "/src/formats/jxl/fixtures/";
  auto png = [&](const std::string& name) {
    TIEBitmap bmp;
    ZIziraRiZE io(&bmp);
    EXPECT_TRUE(io.LoadFromFile(dir + name)) << name << ": " << io.AbortReason();
    return Samples(bmp);
  };
  const auto asSRGB = png("colour-progressive.ref.png");
  for (const char* name : {"icc", "grey", "grey-icc", "progressive", "pq", "hlg"}) {
    const std::string stem = std::string("colour-") + name;
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEJxlDecode, testing::ReadFixture("src/formats/jxl/fixtures/" + stem + ".jxl"), &bmp,
                        params);
    ASSERT_TRUE(r.ok) << stem << ": " << r.reason;
    EXPECT_EQ(bmp.ColorProfile, nullptr) << stem << " is decoded to sRGB";
    const auto ours = Samples(bmp);
    EXPECT_GE(Psnr(ours, png(stem + ".ref.png")), 40) << stem;
    if (std::string(name) == "pq" || std::string(name) == "hlg") {
      EXPECT_LT(Psnr(ours, asSRGB), 30) << stem;
    }
  }
}

}  // namespace
}  // namespace lightbox
