#include "image/colorconv.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstring>
#include <thread>
#include <vector>

#include "image/icc.h"
#include "image/ioparams.h"
#include "image/settings.h"

namespace lightbox {
namespace {

class SettingsGuard {
 public:
  SettingsGuard() : saved_(IEGlobalSettings()) {}
  ~SettingsGuard() { IEGlobalSettings() = saved_; }

 private:
  TIEGlobalSettings saved_;
};

std::vector<uint8_t> Convert(std::vector<uint8_t> in, TIECMSColorSpace inCs, TIECMSColorSpace outCs,
                             int32_t w, size_t outBytes, TIOParams* params = nullptr) {
  std::vector<uint8_t> out(outBytes, 0xAB);
  IEGlobalSettings().ConvertColorFunction(in.data(), inCs, out.data(), outCs, w, params);
  return out;
}

using Bytes = std::vector<uint8_t>;

TEST(DefaultConvertColor, IsTheInstalledConverter) {
  EXPECT_EQ(IEGlobalSettings().ConvertColorFunction, &DefaultConvertColor);
}

TEST(DefaultConvertColor, FixedConversionsToBGR) {
  SettingsGuard guard;
  IEGlobalSettings().UseCMYKProfile = false;
  struct Case {
    const char* name;
    TIECMSColorSpace in;
    Bytes src;
    int32_t width;
    Bytes bgr;
  } cases[] = {
      {"rgb swap", iecmsRGB, {1, 2, 3, 4, 5, 6}, 2, {3, 2, 1, 6, 5, 4}},
      {"bgr copy", iecmsBGR, {1, 2, 3}, 1, {1, 2, 3}},
      {"ycbcr gray", iecmsYCBCR, {128, 128, 128}, 1, {128, 128, 128}},
      {"ycbcr clamp", iecmsYCBCR, {255, 255, 255}, 1, {255, 120, 255}},
      {"ycbcr low", iecmsYCBCR, {0, 0, 0}, 1, {0, 135, 0}},
      {"cmyk white", iecmsCMYK, {255, 255, 255, 255}, 1, {255, 255, 255}},
      {"cmyk black", iecmsCMYK, {255, 255, 255, 0}, 1, {0, 0, 0}},
      {"cmyk mix", iecmsCMYK, {255, 0, 128, 200}, 1, {100, 0, 200}},
      {"lab white", iecmsCIELab, {255, 0, 0}, 1, {255, 255, 255}},
      {"lab black", iecmsCIELab, {0, 0, 0}, 1, {0, 0, 0}},
      {"gray8", iecmsGray8, {7, 9}, 2, {7, 7, 7, 9, 9, 9}},
      {"gray16", iecmsGray16, {0x34, 0x12}, 1, {0x12, 0x12, 0x12}},
      {"rgb48", iecmsRGB48, {0x11, 0xA1, 0x22, 0xB2, 0x33, 0xC3}, 1, {0xC3, 0xB2, 0xA1}},
      {"rgb48 swapped", iecmsRGB48_SE, {0xA1, 0x11, 0xB2, 0x22, 0xC3, 0x33}, 1, {0xC3, 0xB2, 0xA1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.src, c.in, iecmsBGR, c.width, c.bgr.size()), c.bgr) << c.name;
  }
}

TEST(DefaultConvertColor, FixedConversionsFromBGR) {
  SettingsGuard guard;
  IEGlobalSettings().UseCMYKProfile = false;
  const Bytes red = {0, 0, 255};
  EXPECT_EQ(Convert(red, iecmsBGR, iecmsGray8, 1, 1), Bytes{53});
  EXPECT_EQ(Convert(red, iecmsBGR, iecmsGray16, 1, 2), (Bytes{0, 53}));
  EXPECT_EQ(Convert(red, iecmsBGR, iecmsCMYK, 1, 4), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(Convert({0, 0, 0}, iecmsBGR, iecmsCMYK, 1, 4), (Bytes{255, 255, 255, 0}));
  EXPECT_EQ(Convert({255, 255, 255}, iecmsBGR, iecmsCIELab, 1, 3), (Bytes{255, 0, 0}));
  // Pairs the converter does not know leave the target as it was.
  EXPECT_EQ(Convert({5}, iecmsGray8, iecmsGray8, 1, 1), Bytes{0xAB});
  EXPECT_EQ(Convert({1, 2, 3}, iecmsRGB, iecmsCMYK, 1, 4), (Bytes{0xAB, 0xAB, 0xAB, 0xAB}));
}

TEST(DefaultConvertColor, CMYK6InvertsSourceInPlace) {
  SettingsGuard guard;
  IEGlobalSettings().UseCMYKProfile = false;
  Bytes src = {0, 0, 0, 0, 9, 9, 0, 0, 0, 255, 9, 9};  // no ink; full black ink
  Bytes out(6, 0);
  DefaultConvertColor(src.data(), iecmsCMYK6, out.data(), iecmsBGR, 2, nullptr);
  EXPECT_EQ(src, (Bytes{255, 255, 255, 255, 9, 9, 255, 255, 255, 0, 9, 9}));
  EXPECT_EQ(out, (Bytes{255, 255, 255, 0, 0, 0}));
}

TEST(DefaultConvertColor, CMYKThroughBuiltinProfile) {
  SettingsGuard guard;
  const TIEICC* cmyk = IEBuiltinCMYKProfile();
  const TIEICC* srgb = IEBuiltinSRGBProfile();
  ASSERT_NE(cmyk, nullptr);
  ASSERT_NE(srgb, nullptr);
  EXPECT_TRUE(cmyk->IsCompatible(iecmsCMYK));
  EXPECT_TRUE(srgb->IsCompatible(iecmsBGR));
  IEGlobalSettings().UseCMYKProfile = true;
  // Full cyan ink is a press cyan, not the pure (0, 255, 255) of the formula.
  const Bytes cyan = Convert({0, 255, 255, 255}, iecmsCMYK, iecmsBGR, 1, 3);
  EXPECT_LT(cyan[2], 60);
  EXPECT_LT(cyan[1], 200);
  EXPECT_GT(cyan[0], 180);
  const Bytes paper = Convert({255, 255, 255, 255}, iecmsCMYK, iecmsBGR, 1, 3);
  EXPECT_GE(paper[1], 245);
  // RGB to CMYK: white needs no ink; black takes ink on every plate.
  const Bytes inks = Convert({255, 255, 255, 0, 0, 0}, iecmsBGR, iecmsCMYK, 2, 8);
  EXPECT_GE(inks[0], 250);
  EXPECT_GE(inks[3], 250);
  EXPECT_LT(inks[7], 30);
  IEGlobalSettings().UseCMYKProfile = false;
  EXPECT_EQ(Convert({0, 255, 255, 255}, iecmsCMYK, iecmsBGR, 1, 3), (Bytes{255, 255, 0}));
}

TEST(DefaultConvertColor, FirstUseFromSeveralThreads) {
  SettingsGuard guard;
  IEGlobalSettings().UseCMYKProfile = true;
  std::vector<Bytes> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      Bytes in(4 * 64, 128), out(3 * 64);
      IECMYKToBGRRow(in.data(), out.data(), 64);
      results[i] = out;
    });
  for (auto& t : threads) t.join();
  for (const Bytes& r : results) EXPECT_EQ(r, results[0]);
}

TEST(DefaultConvertColor, ColourManagementWhenEnabled) {
  SettingsGuard guard;
  IEGlobalSettings().UseCMYKProfile = false;
  TIOParams p;
  const TIEICC* cmyk = IEBuiltinCMYKProfile();
  ASSERT_NE(cmyk, nullptr);
  p.InputICC().Assign(*cmyk);
  const Bytes cyanInk = {0, 255, 255, 255};
  // Off: the formula.
  EXPECT_EQ(Convert(cyanInk, iecmsCMYK, iecmsBGR, 1, 3, &p), (Bytes{255, 255, 0}));
  IEGlobalSettings().EnableCMS = true;
  const Bytes managed = Convert(cyanInk, iecmsCMYK, iecmsBGR, 1, 3, &p);
  EXPECT_NE(managed, (Bytes{255, 255, 0}));
  EXPECT_LT(managed[1], 200);
  // An applied profile, or rows the profile does not describe, fall back to the fixed rules.
  EXPECT_EQ(Convert({10, 20, 30}, iecmsRGB, iecmsBGR, 1, 3, &p), (Bytes{30, 20, 10}));
  p.InputICC().SetApplied(true);
  EXPECT_EQ(Convert(cyanInk, iecmsCMYK, iecmsBGR, 1, 3, &p), (Bytes{255, 255, 0}));
  // A default profile stands in when the input profile is not valid.
  p.InputICC().Clear();
  p.DefaultICC().Assign(*cmyk);
  EXPECT_EQ(Convert(cyanInk, iecmsCMYK, iecmsBGR, 1, 3, &p), managed);
}

TEST(TIEICC, LoadValidateAssign) {
  TIEICC icc;
  const uint8_t junk[200] = {1, 2, 3};
  EXPECT_FALSE(icc.LoadFromBuffer(junk, sizeof junk));
  EXPECT_FALSE(icc.IsValid());
  EXPECT_FALSE(icc.LoadFromBuffer(nullptr, 0));
  ASSERT_TRUE(icc.LoadSRGB());
  EXPECT_EQ(icc.ColorSpaceSignature(), 0x52474220u);  // 'RGB '
  EXPECT_FALSE(icc.Description().empty());
  TIEICC copy;
  copy.Assign(icc);
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(copy.Raw(), icc.Raw());
  // sRGB to sRGB is (nearly) the identity.
  const uint8_t rgb[6] = {200, 100, 50, 0, 0, 0};
  uint8_t bgr[6] = {};
  ASSERT_TRUE(icc.Transform(copy, iecmsRGB, iecmsBGR, rgb, bgr, 2));
  EXPECT_NEAR(bgr[0], 50, 1);
  EXPECT_NEAR(bgr[2], 200, 1);
  TIEICC empty;
  EXPECT_FALSE(icc.Transform(empty, iecmsRGB, iecmsBGR, rgb, bgr, 2));
  EXPECT_FALSE(icc.Transform(copy, iecmsCMYK, iecmsBGR, rgb, bgr, 1));  // not a CMYK profile
}

TEST(TIEICC, LabRowsUseSignedAB) {
  cmsHPROFILE h = cmsCreateLab4Profile(nullptr);
  ASSERT_NE(h, nullptr);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(h, nullptr, &n);
  std::vector<uint8_t> raw(n);
  cmsSaveProfileToMem(h, raw.data(), &n);
  cmsCloseProfile(h);
  TIEICC lab, srgb;
  ASSERT_TRUE(lab.LoadFromBuffer(raw.data(), raw.size()));
  ASSERT_TRUE(srgb.LoadSRGB());
  EXPECT_TRUE(lab.IsCompatible(iecmsCIELab));
  // L* 100, a* = b* = 0 is white; a* +60 (signed byte) is a red, not a green.
  const uint8_t in[6] = {255, 0, 0, 140, 60, 0};
  uint8_t bgr[6] = {};
  ASSERT_TRUE(lab.Transform(srgb, iecmsCIELab, iecmsBGR, in, bgr, 2));
  EXPECT_GE(bgr[0], 250);
  EXPECT_GE(bgr[2], 250);
  EXPECT_GT(bgr[5], bgr[4] + 60);
  const uint8_t white[3] = {255, 255, 255};
  uint8_t back[3] = {};
  ASSERT_TRUE(srgb.Transform(lab, iecmsBGR, iecmsCIELab, white, back, 1));
  EXPECT_GE(back[0], 253);
  EXPECT_LE(std::abs(int8_t(back[1])), 2);
  EXPECT_LE(std::abs(int8_t(back[2])), 2);
}

}  // namespace
}  // namespace lightbox
