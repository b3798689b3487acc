#include "formats/jpeg2000/jpeg2000_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "formats/jpeg2000/jpeg2000_engine.h"
#include "formats/jpeg2000/jpeg2000_test_util.h"
#include "image/settings.h"
#include "io/zizirarize.h"

namespace lightbox {
namespace {

using j2ktest::Comp;
using j2ktest::Encode;
using j2ktest::Fixture;

struct Result {
  bool aborting = false;
  TIEBitmap bmp;
  TIOParams params;
  std::string reason;
};

void Decode(const std::vector<uint8_t>& data, Result& r, bool paramsOnly = false,
            const TIELoadLimits* limits = nullptr) {
  TProgressRec rec;
  rec.Limits = limits;
  rec.Aborting = &r.aborting;
  rec.Reason = &r.reason;
  DecodeJpeg2000Buffer(data.data(), data.size(), paramsOnly ? nullptr : &r.bmp, r.params, rec,
                       {.ParamsOnly = paramsOnly});
}

int32_t Ramp(uint32_t x, uint32_t y, uint32_t prec) {
  return int32_t((x * 7 + y * 13) % (1u << prec));
}

Comp RampComp(uint32_t prec, uint32_t salt = 0) {
  return Comp{prec, 1, 1, false, [prec, salt](uint32_t x, uint32_t y) { return Ramp(x + salt, y, prec); }};
}

// Every behaviour holds with either library: OpenJPEG (ieenNative) and Grok (ieenDLL; the test's loads
// may use every core, which is what Grok's pool has).
class Jpeg2000Engines : public ::testing::TestWithParam<TIEImagingEngine> {
 protected:
  void SetUp() override { IEGlobalSettings().ActiveJPEG2000Engine = GetParam(); }
  void TearDown() override { IEGlobalSettings().ActiveJPEG2000Engine = ieenAuto; }
};

INSTANTIATE_TEST_SUITE_P(Library, Jpeg2000Engines, ::testing::Values(ieenNative, ieenDLL),
                         [](const ::testing::TestParamInfo<TIEImagingEngine>& i) {
                           return std::string(i.param == ieenNative ? "OpenJPEG" : "Grok");
                         });

// Gray precisions map to ie1g / ie8g / ie24RGB / ie16g with the sample's top bits.
TEST_P(Jpeg2000Engines, GrayPrecisionsPickFormatAndScaleSamples) {
  struct Case {
    uint32_t prec;
    bool jp2;
    TIEPixelFormat fmt;
  };
  for (const Case& c : {Case{1, false, ie1g}, Case{4, true, ie24RGB}, Case{8, false, ie8g},
                        Case{12, false, ie16g}, Case{16, true, ie16g}}) {
    SCOPED_TRACE("prec " + std::to_string(c.prec));
    Fixture s;
    s.width = 19;  // odd width: ie1g packing and row padding
    s.height = 5;
    s.jp2 = c.jp2;
    s.comps = {RampComp(c.prec)};
    const auto data = Encode(s);
    ASSERT_FALSE(data.empty());
    Result r;
    Decode(data, r);
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.bmp.PixelFormat(), c.fmt);
    EXPECT_EQ(r.params.BitsPerSample, int32_t(c.prec));
    EXPECT_EQ(r.params.SamplesPerPixel, 1);
    EXPECT_EQ(r.params.Width, 19);
    EXPECT_EQ(r.params.OriginalHeight, 5);
    EXPECT_EQ(r.params.ImageCount(), 1);
    EXPECT_EQ(r.params.DpiX(), IEGlobalSettings().DefaultDpiX);
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 19; ++x) {
        const uint32_t v = uint32_t(Ramp(uint32_t(x), uint32_t(y), c.prec));
        switch (c.fmt) {
          case ie1g:
            ASSERT_EQ(r.bmp.Pixels_ie1g(x, y), v == 1) << x << "," << y;
            break;
          case ie8g:
            ASSERT_EQ(r.bmp.Pixels_ie8(x, y), v) << x << "," << y;
            break;
          case ie16g:
            ASSERT_EQ(r.bmp.Pixels_ie16g(x, y), v << (16 - c.prec)) << x << "," << y;
            break;
          default: {
            const TRGB p = r.bmp.Pixels_ie24RGB(x, y);
            ASSERT_EQ(p.r, v << (8 - c.prec));
            ASSERT_EQ(p.g, p.r);
            ASSERT_EQ(p.b, p.r);
          }
        }
      }
  }
}

// Signed components centre on 0: they are offset by 2^(p-1) before scaling, so they do not wrap around.
TEST_P(Jpeg2000Engines, SignedComponentsAreOffsetByHalfTheirRange) {
  for (uint32_t prec : {8u, 12u}) {
    SCOPED_TRACE(prec);
    const int32_t half = int32_t(1) << (prec - 1);
    Fixture s;
    s.width = 16, s.height = 4;
    Comp c{prec, 1, 1, false, [half](uint32_t x, uint32_t y) { return int32_t(x * 16 + y) - half; }};
    c.sgnd = true;
    s.comps = {c};
    Result r;
    Decode(Encode(s), r);
    ASSERT_FALSE(r.aborting);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        const uint32_t v = uint32_t(x * 16 + y);  // the sample plus half the range
        if (prec == 8)
          ASSERT_EQ(r.bmp.Pixels_ie8(x, y), v) << x << "," << y;
        else
          ASSERT_EQ(r.bmp.Pixels_ie16g(x, y), v << 4) << x << "," << y;
      }
    // Pixel data with a representation of its own (DICOM frames) keeps the stored bits.
    const auto data = Encode(s);
    TIEBitmap raw;
    TIOParams params;
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    DecodeJpeg2000Buffer(data.data(), data.size(), &raw, params, rec, {.OffsetSigned = false});
    ASSERT_FALSE(aborting);
    const uint32_t stored = uint32_t(-half) & ((1u << prec) - 1);  // sample at (0, 0)
    if (prec == 8)
      EXPECT_EQ(raw.Pixels_ie8(0, 0), stored);
    else
      EXPECT_EQ(raw.Pixels_ie16g(0, 0), stored << 4);
  }
}

// RGB (with and without the colour transform, with an alpha channel that is left out) lands as
// blue, green, red bytes.
TEST_P(Jpeg2000Engines, RgbAndRgbaGive24BitColour) {
  struct Case {
    const char* name;
    bool jp2, mct, alpha;
  };
  for (const Case& c : {Case{"j2k rgb", false, false, false}, Case{"j2k rgb mct", false, true, false},
                        Case{"jp2 rgba", true, true, true}}) {
    SCOPED_TRACE(c.name);
    Fixture s;
    s.space = OPJ_CLRSPC_SRGB;
    s.jp2 = c.jp2;
    s.mct = c.mct;
    s.comps = {RampComp(8, 0), RampComp(8, 3), RampComp(8, 9)};
    if (c.alpha) s.comps.push_back(Comp{8, 1, 1, true, [](uint32_t, uint32_t) { return 0; }});
    const auto data = Encode(s);
    ASSERT_FALSE(data.empty());
    Result r;
    r.bmp.Allocate(4, 4, ie24RGB);
    r.bmp.AlphaChannel();
    Decode(data, r);
    ASSERT_FALSE(r.aborting);
    ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
    EXPECT_EQ(r.params.SamplesPerPixel, 3);
    EXPECT_EQ(r.params.BitsPerSample, 8);
    for (int32_t y = 0; y < int32_t(s.height); ++y)
      for (int32_t x = 0; x < int32_t(s.width); ++x) {
        const TRGB p = r.bmp.Pixels_ie24RGB(x, y);
        ASSERT_EQ(p.r, Ramp(uint32_t(x), uint32_t(y), 8));
        ASSERT_EQ(p.g, Ramp(uint32_t(x) + 3, uint32_t(y), 8));
        ASSERT_EQ(p.b, Ramp(uint32_t(x) + 9, uint32_t(y), 8));
      }
  }
}

// 4:2:0 YCbCr: full-size colour image, each chroma sample covering 2 x 2 pixels.
TEST_P(Jpeg2000Engines, SubsampledYccIsUpsampledAndConverted) {
  Fixture s;
  s.jp2 = true;
  s.space = OPJ_CLRSPC_SYCC;
  s.width = 9;  // odd: the last column and row have chroma of their own
  s.height = 7;
  auto luma = [](uint32_t x, uint32_t y) { return int32_t(60 + x * 10 + y); };
  auto cb = [](uint32_t x, uint32_t y) { return int32_t(128 + (x % 2 ? 40 : -40) + int32_t(y)); };
  auto cr = [](uint32_t x, uint32_t y) { return int32_t(128 + (y % 2 ? 30 : -30) + int32_t(x)); };
  s.comps = {Comp{8, 1, 1, false, luma}, Comp{8, 2, 2, false, cb}, Comp{8, 2, 2, false, cr}};
  const auto data = Encode(s);
  ASSERT_FALSE(data.empty());
  Result r;
  Decode(data, r);
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.bmp.PixelFormat(), ie24RGB);
  ASSERT_EQ(r.bmp.Width(), 9);
  ASSERT_EQ(r.bmp.Height(), 7);
  for (uint32_t y = 0; y < 7; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      const double Y = luma(x, y), Cb = cb(x / 2, y / 2) - 128.0, Cr = cr(x / 2, y / 2) - 128.0;
      auto clamp = [](double v) { return v < 0 ? 0.0 : v > 255 ? 255.0 : v; };
      const TRGB p = r.bmp.Pixels_ie24RGB(int32_t(x), int32_t(y));
      EXPECT_NEAR(p.r, clamp(Y + 1.402 * Cr), 1.0) << x << "," << y;
      EXPECT_NEAR(p.g, clamp(Y - 0.344136 * Cb - 0.714136 * Cr), 1.0) << x << "," << y;
      EXPECT_NEAR(p.b, clamp(Y + 1.772 * Cb), 1.0) << x << "," << y;
    }
}

TEST_P(Jpeg2000Engines, ParamsOnlyReadsHeaderWithoutBitmap) {
  Fixture s;
  s.width = 33;
  s.height = 21;
  s.comps = {RampComp(12)};
  Result r;
  Decode(Encode(s), r, true);
  EXPECT_FALSE(r.aborting);
  EXPECT_EQ(r.params.Width, 33);
  EXPECT_EQ(r.params.Height, 21);
  EXPECT_EQ(r.params.BitsPerSample, 12);
  EXPECT_EQ(r.params.SamplesPerPixel, 1);
}

// The data may sit inside a larger stream: decoding starts at the position.
TEST_P(Jpeg2000Engines, ReadsFromStreamPosition) {
  Fixture s;
  s.jp2 = true;
  s.comps = {RampComp(8)};
  auto data = Encode(s);
  std::vector<uint8_t> wrapped(100 + data.size() + 50, 0xCD);
  std::fill(wrapped.begin(), wrapped.begin() + 100, 0xAB);
  std::copy(data.begin(), data.end(), wrapped.begin() + 100);
  TMemoryStream ms(wrapped);
  ms.SetPosition(100);
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  TIEBitmap bmp;
  TIOParams params;
  DecodeJpeg2000Stream(ms, &bmp, params, rec, {.OffsetSigned = false});
  ASSERT_FALSE(aborting);
  EXPECT_EQ(bmp.Pixels_ie8(5, 3), Ramp(5, 3, 8));
}

// A stream error inside the decoder's callbacks is not lost in the C library: it reaches the caller.
TEST_P(Jpeg2000Engines, StreamErrorsPropagate) {
  struct FailingStream : TMemoryStream {
    using TMemoryStream::TMemoryStream;
    int64_t reads = 0;
    int64_t Read(void* buffer, int64_t count) override {
      if (++reads > 2) throw EReadError();
      return TMemoryStream::Read(buffer, count);
    }
  };
  Fixture s;
  s.comps = {RampComp(8)};
  FailingStream fs(Encode(s));
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  TIEBitmap bmp;
  TIOParams params;
  EXPECT_THROW(DecodeJpeg2000Stream(fs, &bmp, params, rec, {.OffsetSigned = false}), EReadError);
}

TEST_P(Jpeg2000Engines, RejectsWithoutDecoding) {
  Fixture s;
  s.comps = {RampComp(8)};
  const auto good = Encode(s);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> noSiz = good;
  noSiz[3] = 0x52;  // SOC followed by something other than SIZ
  const std::vector<Case> cases = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}},
      {"soc without siz", noSiz},
      {"jp2 signature only", {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    Decode(c.data, r);
    EXPECT_TRUE(r.aborting);
    EXPECT_TRUE(r.bmp.IsEmpty());
  }
}

// A file whose header claims more pixels than allowed fails before any decoding, in a pixel-limited
// configuration as well as for a tiny file that claims an enormous image.
TEST_P(Jpeg2000Engines, PixelLimitIsCheckedFromHeader) {
  Fixture s;
  s.width = 64;
  s.height = 64;
  s.comps = {RampComp(8)};
  auto data = Encode(s);
  const TIELoadLimits limits = TIELoadLimits{64 * 63, -1}.Resolved();
  Result r;
  Decode(data, r, false, &limits);
  EXPECT_TRUE(r.aborting);
  EXPECT_TRUE(r.bmp.IsEmpty());

  // SIZ: Xsiz at offset 8, Ysiz at 12 (after SOC, SIZ marker, Lsiz, Rsiz); tile size at 24/28.
  auto huge = data;
  for (size_t off : {size_t(8), size_t(12), size_t(24), size_t(28)}) {
    huge[off] = 0x7F;
    huge[off + 1] = huge[off + 2] = huge[off + 3] = 0xFF;
  }
  Result h;
  Decode(huge, h);
  EXPECT_TRUE(h.aborting);
  EXPECT_TRUE(h.bmp.IsEmpty());

  // 200 x 200 pixels in 1 x 1 tiles: 40,000 tiles would cost the decoder hundreds of megabytes of tile
  // bookkeeping; refused before the decoder reads the header, in params-only mode too.
  auto tiny = data;
  for (auto [off, v] : {std::pair{size_t(8), 200}, {size_t(12), 200}, {size_t(24), 1}, {size_t(28), 1}}) {
    tiny[off] = tiny[off + 1] = tiny[off + 2] = 0;
    tiny[off + 3] = uint8_t(v);
  }
  Result t;
  Decode(tiny, t, true);
  EXPECT_TRUE(t.aborting);

  // 20000 x 20000 in one tile from a few hundred bytes: more samples than any real stream codes in so
  // little data, refused before decoding.
  auto claim = data;
  for (size_t off : {size_t(8), size_t(12), size_t(24), size_t(28)})
    claim[off] = 0, claim[off + 1] = 0, claim[off + 2] = 0x4E, claim[off + 3] = 0x20;
  Result c;
  Decode(claim, c);
  EXPECT_TRUE(c.aborting);
  EXPECT_TRUE(c.bmp.IsEmpty());
  EXPECT_EQ(c.reason, "the file is too small for the image it claims");
}

// Cut or damaged streams never crash; whatever decodes matches its parameters.
TEST_P(Jpeg2000Engines, TruncatedAndCorruptStreamsFailCleanly) {
  for (bool jp2 : {false, true}) {
    Fixture s;
    s.jp2 = jp2;
    s.width = 40;
    s.height = 24;
    s.space = OPJ_CLRSPC_SRGB;
    s.mct = true;
    s.comps = {RampComp(8, 0), RampComp(8, 1), RampComp(8, 2)};
    const auto good = Encode(s);
    ASSERT_GT(good.size(), 100u);
    for (size_t cut : {size_t(2), size_t(11), size_t(30), size_t(60), good.size() / 2, good.size() - 2}) {
      Result r;
      Decode(std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(cut)), r);
      EXPECT_EQ(r.aborting, !r.reason.empty()) << cut;
      if (!r.aborting) {
        EXPECT_EQ(r.bmp.Width(), 40) << cut;
        EXPECT_EQ(r.bmp.Height(), 24) << cut;
      }
    }
    for (size_t at = 4; at < good.size(); at += 7) {
      auto bad = good;
      bad[at] ^= 0x5A;
      Result r;
      Decode(bad, r);
      EXPECT_EQ(r.aborting, !r.reason.empty()) << at;
      if (!r.aborting) {  // a damaged SIZ may legitimately change the size; bitmap and params agree
        EXPECT_EQ(r.bmp.Width(), r.params.Width) << at;
        EXPECT_EQ(r.bmp.Height(), r.params.Height) << at;
      }
    }
  }
}

// Where OpenJPEG complains but still decodes (a colour transform flagged for one component, which it skips),
// the image is shown and the complaint kept as a warning.
TEST_P(Jpeg2000Engines, RecoveredDecoderErrorBecomesAWarning) {
  Fixture s;
  s.width = 40, s.height = 24;
  s.comps = {RampComp(8)};
  auto data = Encode(s);
  const uint8_t cod[2] = {0xFF, 0x52};
  const auto at = std::search(data.begin(), data.end(), cod, cod + 2);
  ASSERT_NE(at, data.end());
  at[8] = 1;  // COD: marker (2), length (2), style (1), progression (1), layers (2), then the transform flag
  Result r;
  Decode(data, r);
  ASSERT_FALSE(r.aborting) << r.reason;
  EXPECT_EQ(r.bmp.Pixels_ie8(17, 9), Ramp(17, 9, 8));
  if (GetParam() == ieenNative) {
    EXPECT_EQ(r.params.LoadWarningCount, 1);
    ASSERT_EQ(r.params.LoadWarnings.size(), 1u);
    EXPECT_NE(r.params.LoadWarnings[0].find("MCT"), std::string::npos) << r.params.LoadWarnings[0];
  }
}

// A colour space the reader does not map is named in the reason, not taken for damage.
TEST_P(Jpeg2000Engines, UnsupportedColourSpaceIsNamed) {
  struct Case {
    uint8_t enumerated;
    const char* reason;
  };
  for (const Case& c : {Case{12, "the JPEG 2000 colour space CMYK is not supported"},
                        Case{24, "the JPEG 2000 colour space e-sYCC is not supported"}}) {
    SCOPED_TRACE(c.reason);
    Fixture s;
    s.jp2 = true;
    s.space = OPJ_CLRSPC_SRGB;
    s.comps = {RampComp(8, 0), RampComp(8, 3), RampComp(8, 9), RampComp(8, 5)};
    auto data = Encode(s);
    const char colr[4] = {'c', 'o', 'l', 'r'};
    const auto at = std::search(data.begin(), data.end(), colr, colr + 4);
    ASSERT_NE(at, data.end());
    ASSERT_EQ(at[4], 1);  // enumerated method; the space is the last byte of the 4-byte value
    at[10] = c.enumerated;
    Result r;
    Decode(data, r);
    EXPECT_TRUE(r.aborting);
    EXPECT_EQ(r.reason, c.reason);
  }
}

// Under memory pressure the reason says so, whichever library ran out.
TEST_P(Jpeg2000Engines, OutOfMemoryIsReportedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own reservations need the address space this test takes away";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's own reservations need the address space this test takes away";
#endif
#endif
  // A 64 x 64 stream that claims 8192 x 8192 pixels, with padding enough for the claim to be believed:
  // the decoder's samples (256 MB) cannot be had within the cap.
  Fixture s;
  s.width = 64, s.height = 64;
  s.comps = {RampComp(8)};
  auto data = Encode(s);
  ASSERT_FALSE(data.empty());
  for (size_t off : {size_t(8), size_t(12), size_t(24), size_t(28)})  // SIZ: width, height, tile size
    data[off] = 0, data[off + 1] = 0, data[off + 2] = 0x20, data[off + 3] = 0;
  data.resize(data.size() + (64 << 10));
  Result warm;  // Grok's pool and the libraries' first-use state are in place before the cap
  Decode(Encode(s), warm);
  ASSERT_FALSE(warm.aborting) << warm.reason;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (32 << 20);
    if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(99);
    Result r;
    try {
      Decode(data, r);
    } catch (const std::bad_alloc&) {
      r.reason = "out of memory (thrown)";
    }
    const ssize_t n = write(pipeEnds[1], r.reason.data(), r.reason.size());
    _exit(n >= 0 && r.aborting ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::string reason;
  char buf[256];
  for (ssize_t n; (n = read(pipeEnds[0], buf, sizeof buf)) > 0;) reason.append(buf, size_t(n));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << reason;
  EXPECT_EQ(reason.rfind("out of memory", 0), 0u) << reason;
}

// Grok's pool is shared by the whole process and cannot be narrowed: a load allowed fewer threads than
// it has stays on OpenJPEG, whatever the setting; one thread is OpenJPEG's (the faster there).
TEST(Jpeg2000Reader, EngineChoiceKeepsToTheLoadsThreads) {
  const int32_t pool = j2k::GrokPoolThreads();
  ASSERT_GE(pool, 1);
  EXPECT_FALSE(j2k::UseGrok(ieenNative, pool));
  EXPECT_TRUE(j2k::UseGrok(ieenDLL, pool));
  EXPECT_EQ(j2k::UseGrok(ieenAuto, pool), pool > 1);
  EXPECT_FALSE(j2k::UseGrok(ieenAuto, 1));
  if (pool > 1) {
    EXPECT_FALSE(j2k::UseGrok(ieenDLL, pool - 1));
  }
}

// Loads on several threads at once, some on Grok's shared pool and some (one thread each) on OpenJPEG,
// each get their own pixels and messages.
TEST(Jpeg2000Reader, ThreadedLoadsShareGrokSafely) {
  IEGlobalSettings().ActiveJPEG2000Engine = ieenDLL;
  Fixture s;
  s.width = 64, s.height = 48;
  s.space = OPJ_CLRSPC_SRGB;
  s.mct = true;
  s.comps = {RampComp(8, 0), RampComp(8, 3), RampComp(8, 9)};
  const auto data = Encode(s);
  ASSERT_FALSE(data.empty());
  const TIELoadLimits one = TIELoadLimits{-1, 1}.Resolved();
  std::vector<int> wrong(6, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        Result r;
        Decode(data, r, false, t % 2 ? &one : nullptr);
        if (r.aborting || r.bmp.Width() != 64 || r.bmp.Pixels_ie24RGB(21, 13).g != Ramp(24, 13, 8) ||
            !r.params.LoadWarnings.empty())
          ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  IEGlobalSettings().ActiveJPEG2000Engine = ieenAuto;
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

TEST(Jpeg2000Reader, EngineNoneAborts) {
  Fixture s;
  s.comps = {RampComp(8)};
  const auto data = Encode(s);
  auto& g = IEGlobalSettings();
  g.ActiveJPEG2000Engine = ieenNone;
  Result r;
  Decode(data, r);
  g.ActiveJPEG2000Engine = ieenAuto;
  EXPECT_TRUE(r.aborting);
  EXPECT_TRUE(r.bmp.IsEmpty());
}

TEST_P(Jpeg2000Engines, ProgressAnswerStopsTheLoad) {
  Fixture s;
  s.width = 8;
  s.height = 50;
  s.comps = {RampComp(8)};
  const auto data = Encode(s);
  bool aborting = false;
  std::vector<int32_t> seen;
  TProgressRec rec;
  rec.Aborting = &aborting;
  rec.OnProgress = [&](void*, int32_t per) {
    seen.push_back(per);
    if (per >= 10) aborting = true;
  };
  TIEBitmap bmp;
  TIOParams params;
  DecodeJpeg2000Buffer(data.data(), data.size(), &bmp, params, rec, {.OffsetSigned = false});
  EXPECT_TRUE(aborting);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 10);  // nothing reported after the stop
}

// A large image's rows are converted on several threads: the same pixels as on one, and a stop asked
// for by the progress answer still ends the load with nothing reported after it.
TEST(Jpeg2000Reader, RowsConvertedOnSeveralThreadsMatchOneThread) {
  Fixture s;
  s.width = 1031, s.height = 1024;  // past the size where rows are shared out
  s.space = OPJ_CLRSPC_SRGB;
  s.mct = true;
  s.comps = {RampComp(8, 0), RampComp(8, 3), RampComp(8, 9)};
  const auto data = Encode(s);
  ASSERT_FALSE(data.empty());
  const TIELoadLimits one = TIELoadLimits{-1, 1}.Resolved(), four = TIELoadLimits{-1, 4}.Resolved();
  Result serial, shared;
  Decode(data, serial, false, &one);
  Decode(data, shared, false, &four);
  ASSERT_FALSE(serial.aborting || shared.aborting);
  for (int32_t y = 0; y < 1024; ++y)
    ASSERT_EQ(std::memcmp(serial.bmp.Scanline(y), shared.bmp.Scanline(y), 3 * 1031), 0) << y;
  EXPECT_EQ(shared.bmp.Pixels_ie24RGB(1030, 1023).b, Ramp(1030 + 9, 1023, 8));

  bool aborting = false;
  std::vector<int32_t> seen;
  TProgressRec rec;
  rec.Limits = &four;
  rec.Aborting = &aborting;
  rec.OnProgress = [&](void*, int32_t per) {
    seen.push_back(per);
    if (per >= 50) aborting = true;
  };
  TIEBitmap bmp;
  TIOParams params;
  DecodeJpeg2000Buffer(data.data(), data.size(), &bmp, params, rec);
  EXPECT_TRUE(aborting);
  ASSERT_FALSE(seen.empty());
  // The other threads may have finished every row by the time the calling thread reports (so the one
  // answer may come at 100): no report follows it either way.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](int32_t p) { return p >= 50; }), 1);
}

// Through the load dispatcher: content detection picks the right id and a stale alpha channel goes.
TEST_P(Jpeg2000Engines, LoadsThroughDispatcher) {
  for (bool jp2 : {true, false}) {
    Fixture s;
    s.jp2 = jp2;
    s.comps = {RampComp(8)};
    TMemoryStream ms(Encode(s));
    TIEBitmap bmp;
    bmp.Allocate(2, 2, ie24RGB);
    bmp.AlphaChannel();
    ZIziraRiZE io(&bmp);
    ASSERT_TRUE(io.LoadFromStream(ms, 0));
    EXPECT_EQ(io.Params().FileType, jp2 ? 13 : 14);
    EXPECT_EQ(bmp.PixelFormat(), ie8g);
    EXPECT_EQ(bmp.AlphaChannelOpt(), nullptr);
  }
}

}  // namespace
}  // namespace lightbox
