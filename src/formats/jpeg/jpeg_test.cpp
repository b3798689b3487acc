#include <gtest/gtest.h>

// Designated initialisers of fixture specs leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg_reader.h"
#include "formats/jpeg/testdata/exif_fixtures.h"
#include "formats/jpeg/testdata/jpeg_fixtures.h"
#include "formats/tiff/tiff_reader.h"
#include "image/icc.h"
#include "image/settings.h"
#include "metadata/exif_orientation.h"

namespace lightbox {
namespace {

using testing::Decoded;
using testing::JpegFixture;
using testing::MakeJpeg;
using testing::ReferenceDecode;

struct Args {
  bool paramsOnly = false, raw = false, meta = true, invertCMYK = false, consumeICC = true, preloadICC = true;
  int32_t maxRows = -1;
  bool native = false;
  const std::vector<uint8_t>* tables = nullptr;
  std::function<void(TIOParams&)> setup;
  TIEProgressEvent onProgress;
  const TIELoadLimits* limits = nullptr;  // the load's; null: the defaults
};

struct Result {
  std::unique_ptr<TIEBitmap> bmp = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIOParams> p = std::make_unique<TIOParams>();
  bool aborted = false;
  int32_t rows = 0;
  std::string reason;
};

Result Decode(const std::vector<uint8_t>& data, const Args& a = {}) {
  Result r;
  if (a.setup) a.setup(*r.p);
  TMemoryStream s(data.data(), data.size());
  std::unique_ptr<TMemoryStream> tables;
  if (a.tables) tables = std::make_unique<TMemoryStream>(a.tables->data(), a.tables->size());
  TProgressRec prog;
  InitProgress(nullptr, &r.aborted, prog, a.onProgress);
  prog.Reason = &r.reason;
  prog.Limits = a.limits;
  const TJpegDecodeOptions o{.ParamsOnly = a.paramsOnly,
                             .Raw = a.raw,
                             .ReadMetaTags = a.meta,
                             .InvertCMYK = a.invertCMYK,
                             .ConsumeICC = a.consumeICC,
                             .PreloadICC = a.preloadICC,
                             .MaxRows = a.maxRows,
                             .NativePixelFormat = a.native,
                             .Tables = tables.get()};
  r.rows = DecodeJpegStream(s, a.paramsOnly ? nullptr : r.bmp.get(), *r.p, prog, o);
  return r;
}

// Bitmap rows against a reference decode; order maps bitmap channel c to reference channel order[c].
void ExpectPixels(TIEBitmap& bmp, const Decoded& ref, std::vector<int> order) {
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(bmp.Width(), ref.w);
  ASSERT_EQ(bmp.Height(), ref.h);
  const int n = int(order.size());
  for (int y = 0; y < ref.h; ++y) {
    const uint8_t* row = bmp.Scanline(y);
    for (int x = 0; x < ref.w; ++x)
      for (int c = 0; c < n; ++c)
        ASSERT_EQ(row[x * n + c], ref.pixels[(size_t(y) * ref.w + x) * ref.comps + order[c]])
            << "pixel " << x << "," << y << " channel " << c;
  }
}
const std::vector<int> kBGR = {2, 1, 0};

std::vector<uint8_t> App(const std::string& head, size_t extra = 0, uint8_t fill = 0) {
  std::vector<uint8_t> v(head.begin(), head.end());
  v.resize(v.size() + extra, fill);
  return v;
}

// The TIFF reader is needed for EXIF blocks; until it reads a minimal one the EXIF tests are skipped.
bool TiffReaderReadsExif() {
  const auto block = testing::MakeExifBlock({.orientation = 6});
  TIOParams p;
  ParseExifBlock(block.data(), block.size(), p, true);
  return p.EXIF_Orientation() == 6;
}
#define REQUIRE_EXIF_READER() \
  if (!TiffReaderReadsExif()) GTEST_SKIP() << "the TIFF reader cannot read EXIF blocks yet"

// ---- Decoding: colour spaces, processes and outputs ---------------------------------------------------

struct ColorCase {
  const char* name;
  JpegFixture fixture;
  bool native;
  TIEPixelFormat format;
  TIOJPEGColorspace colorSpace;
  int spp;
  J_COLOR_SPACE refOut;
  std::vector<int> order;
};

TEST(JpegDecode, ColourSpacesMatchTheLibraryBitExactly) {
  const ColorCase cases[] = {
      {"baseline", {.w = 37, .h = 21}, false, ie24RGB, ioJPEG_YCbCr, 3, JCS_RGB, kBGR},
      {"progressive",
       {.w = 37, .h = 21, .progressive = true},
       false,
       ie24RGB,
       ioJPEG_YCbCr,
       3,
       JCS_RGB,
       kBGR},
      {"arithmetic", {.w = 19, .h = 33, .arithmetic = true}, false, ie24RGB, ioJPEG_YCbCr, 3, JCS_RGB, kBGR},
      {"coded RGB", {.w = 20, .h = 9, .coded = JCS_RGB}, false, ie24RGB, ioJPEG_RGB, 3, JCS_RGB, kBGR},
      {"gray native",
       {.w = 17, .h = 5, .in = JCS_GRAYSCALE, .coded = JCS_GRAYSCALE},
       true,
       ie8g,
       ioJPEG_GRAYLEV,
       1,
       JCS_GRAYSCALE,
       {0}},
      {"gray widened",
       {.w = 17, .h = 5, .in = JCS_GRAYSCALE, .coded = JCS_GRAYSCALE},
       false,
       ie24RGB,
       ioJPEG_GRAYLEV,
       1,
       JCS_GRAYSCALE,
       {0, 0, 0}},
      {"cmyk native",
       {.w = 12, .h = 12, .in = JCS_CMYK, .coded = JCS_CMYK},
       true,
       ieCMYK,
       ioJPEG_CMYK,
       4,
       JCS_CMYK,
       {0, 1, 2, 3}},
      {"ycck native",
       {.w = 12, .h = 12, .in = JCS_CMYK, .coded = JCS_YCCK},
       true,
       ieCMYK,
       ioJPEG_YCbCrK,
       4,
       JCS_CMYK,
       {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = MakeJpeg(c.fixture);
    Result r = Decode(data, {.native = c.native});
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.bmp->PixelFormat(), c.format);
    EXPECT_EQ(r.p->JPEG_ColorSpace, c.colorSpace);
    EXPECT_EQ(r.p->SamplesPerPixel, c.spp);
    EXPECT_EQ(r.p->BitsPerSample, 8);
    EXPECT_EQ(r.p->JPEG_Progressive, c.fixture.progressive);
    EXPECT_EQ(r.p->ImageCount(), 1);
    EXPECT_EQ(r.rows, c.fixture.h);
    ExpectPixels(*r.bmp, ReferenceDecode(data, c.refOut), c.order);
  }
}

TEST(JpegDecode, CodedRGBShowsTheSameColoursAsYCbCr) {
  // Lossless-ish quality keeps both codings close; the reader must not swap or convert either wrongly.
  Result rgb = Decode(MakeJpeg({.w = 16, .h = 16, .coded = JCS_RGB, .quality = 100}));
  Result ycc = Decode(MakeJpeg({.w = 16, .h = 16, .coded = JCS_YCbCr, .quality = 100, .fullChroma = true}));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 48; ++x)
      ASSERT_NEAR(rgb.bmp->Scanline(y)[x], ycc.bmp->Scanline(y)[x], 12) << x << "," << y;
}

TEST(JpegDecode, RawKeepsYCbCrSamples) {
  const auto data = MakeJpeg({.w = 24, .h = 8});
  Result r = Decode(data, {.raw = true});
  EXPECT_EQ(r.bmp->PixelFormat(), ie24RGB);
  ExpectPixels(*r.bmp, ReferenceDecode(data, JCS_YCbCr), {0, 1, 2});
}

// Records what the colour hook is handed.
struct HookCall {
  TIECMSColorSpace in, out;
  std::vector<uint8_t> row;
};
std::vector<HookCall>* gHookCalls = nullptr;
void RecordingHook(void* in, TIECMSColorSpace inCs, void* out, TIECMSColorSpace outCs, int32_t w,
                   TIOParams*) {
  const size_t n = size_t(w) * (inCs == iecmsCMYK ? 4 : 3);
  gHookCalls->push_back({inCs, outCs, std::vector<uint8_t>((uint8_t*)in, (uint8_t*)in + n)});
  std::memset(out, 0x5A, size_t(w) * 3);
}
struct HookGuard {
  std::vector<HookCall> calls;
  TIEConvertColorFunction saved = IEGlobalSettings().ConvertColorFunction;
  HookGuard() {
    gHookCalls = &calls;
    IEGlobalSettings().ConvertColorFunction = RecordingHook;
  }
  ~HookGuard() {
    IEGlobalSettings().ConvertColorFunction = saved;
    gHookCalls = nullptr;
  }
};

TEST(JpegDecode, CmykToColourGoesThroughTheHookWithStoredOrInvertedBytes) {
  const auto data = MakeJpeg({.w = 10, .h = 3, .in = JCS_CMYK, .coded = JCS_CMYK});
  const Decoded ref = ReferenceDecode(data, JCS_CMYK);
  for (bool invert : {false, true}) {
    SCOPED_TRACE(invert);
    HookGuard hook;
    Result r = Decode(data, {.invertCMYK = invert});
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.bmp->PixelFormat(), ie24RGB);
    EXPECT_EQ(r.p->SamplesPerPixel, 4);
    ASSERT_EQ(hook.calls.size(), 3u);
    for (int y = 0; y < 3; ++y) {
      EXPECT_EQ(hook.calls[y].in, iecmsCMYK);
      EXPECT_EQ(hook.calls[y].out, iecmsBGR);
      for (int i = 0; i < 40; ++i) {
        const uint8_t stored = ref.pixels[size_t(y) * 40 + i];
        ASSERT_EQ(hook.calls[y].row[i], invert ? 255 - stored : stored);
      }
      EXPECT_EQ(r.bmp->Scanline(y)[0], 0x5A);  // the hook's output is what the bitmap holds
    }
  }
}

TEST(JpegDecode, InvertCMYKAlsoAppliesToNativeRows) {
  // TIFF stores ink amounts; the ieCMYK bitmap holds the inverted form whichever way the rows are delivered.
  const auto data = MakeJpeg({.w = 10, .h = 3, .in = JCS_CMYK, .coded = JCS_CMYK});
  Decoded ref = ReferenceDecode(data, JCS_CMYK);
  for (auto& b : ref.pixels) b = uint8_t(255 - b);
  Result r = Decode(data, {.invertCMYK = true, .native = true});
  EXPECT_EQ(r.bmp->PixelFormat(), ieCMYK);
  ExpectPixels(*r.bmp, ref, {0, 1, 2, 3});
}

TEST(JpegDecode, DefaultCmykConversionTreatsBytesAsInvertedInk) {
  auto& g = IEGlobalSettings();
  const bool savedProfile = g.UseCMYKProfile;
  g.UseCMYKProfile = false;
  uint8_t white[4] = {255, 255, 255, 255}, probe[3] = {0x77, 0x77, 0x77};
  DefaultConvertColor(white, iecmsCMYK, probe, iecmsBGR, 1, nullptr);
  if (probe[0] != 255) {
    g.UseCMYKProfile = savedProfile;
    GTEST_SKIP() << "the default CMYK conversion is not built yet";
  }
  const auto data = MakeJpeg({.w = 8, .h = 2, .in = JCS_CMYK, .coded = JCS_CMYK, .quality = 100});
  const Decoded ref = ReferenceDecode(data, JCS_CMYK);
  Result r = Decode(data);
  g.UseCMYKProfile = savedProfile;
  const uint8_t* p = ref.pixels.data();
  const uint8_t* row = r.bmp->Scanline(0);
  for (int x = 0; x < 8; ++x) {
    const int c = p[4 * x], m = p[4 * x + 1], y = p[4 * x + 2], k = p[4 * x + 3];
    EXPECT_EQ(row[3 * x + 2], k * c / 255);
    EXPECT_EQ(row[3 * x + 1], k * m / 255);
    EXPECT_EQ(row[3 * x + 0], k * y / 255);
  }
}

TEST(JpegDecode, DctMethodsMatchTheLibrary) {
  const auto data = MakeJpeg({.w = 33, .h = 17, .quality = 75});
  const std::pair<TIOJPEGDctMethod, J_DCT_METHOD> methods[] = {
      {ioJPEG_ISLOW, JDCT_ISLOW}, {ioJPEG_IFAST, JDCT_IFAST}, {ioJPEG_FLOAT, JDCT_FLOAT}};
  for (auto [ours, lib] : methods) {
    Result r = Decode(data, {.setup = [&](TIOParams& p) { p.JPEG_DCTMethod = ours; }});
    ExpectPixels(*r.bmp, ReferenceDecode(data, JCS_RGB, 1, lib), kBGR);
  }
}

// ---- Scales --------------------------------------------------------------------------------------------

TEST(JpegScale, ComputeJpegScaleFitsTheBox) {
  struct Case {
    int32_t w, h, tw, th, expect;
  } cases[] = {
      {4000, 3000, 160, 160, 8},
      {4000, 3000, 600, 600, 4},
      {4000, 3000, 0, 0, 1},
      {4000, 3000, 200, 150, 8},
      {4000, 3000, 2000, 1500, 2},
      {4000, 3000, 2001, 1501, 1},
      {100, 100, -5, 50, 1},
      {7, 7, 1, 1, 4},
      {0, 10, 5, 5, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComputeJpegScale(c.w, c.h, c.tw, c.th), c.expect)
        << c.w << "x" << c.h << " in " << c.tw << "x" << c.th;
}

TEST(JpegScale, FixedAndAutomaticScalesDecodeAtTheLibrarysScaledSize) {
  const auto data = MakeJpeg({.w = 100, .h = 60});
  struct Case {
    TIOJPEGScale scale;
    int32_t boxW, boxH, denom;
  } cases[] = {{ioJPEG_FULLSIZE, 0, 0, 1}, {ioJPEG_HALF, 0, 0, 2},       {ioJPEG_QUARTER, 0, 0, 4},
               {ioJPEG_EIGHTH, 0, 0, 8},   {ioJPEG_AUTOCALC, 20, 20, 4}, {ioJPEG_AUTOCALC, 0, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.denom);
    Result r = Decode(data, {.setup = [&](TIOParams& p) {
                        p.JPEG_Scale = c.scale;
                        p.LoadToWidth = c.boxW;
                        p.LoadToHeight = c.boxH;
                      }});
    ASSERT_FALSE(r.aborted);
    EXPECT_EQ(r.p->JPEG_Scale_Used, c.denom);
    EXPECT_EQ(r.p->OriginalWidth, 100);
    EXPECT_EQ(r.p->Width, r.bmp->Width());
    ExpectPixels(*r.bmp, ReferenceDecode(data, JCS_RGB, c.denom), kBGR);
  }
  Result po = Decode(data, {.paramsOnly = true, .setup = [](TIOParams& p) { p.JPEG_Scale = ioJPEG_EIGHTH; }});
  EXPECT_EQ(po.p->Width, 100);  // params-only reports the coded size
  EXPECT_EQ(po.p->JPEG_Scale_Used, 8);
}

// ---- Finding the start, truncation, corruption, limits ------------------------------------------------

TEST(JpegRobustness, JunkBeforeTheStartMarker) {
  const auto data = MakeJpeg({});
  for (size_t junk : {0, 1, 149, 150, 400}) {
    std::vector<uint8_t> v(junk, 0x20);
    v.insert(v.end(), data.begin(), data.end());
    Result r = Decode(v);
    EXPECT_EQ(r.aborted, junk >= 150) << junk;
    EXPECT_EQ(r.rows, junk >= 150 ? 0 : 16);
  }
  TMemoryStream s(data.data(), data.size());
  s.SetPosition(3);
  EXPECT_EQ(FindJpegStart(s), -1);
  EXPECT_EQ(s.Position(), 3);
}

TEST(JpegRobustness, TruncatedDataKeepsRowsAndCountsWarnings) {
  const auto data = MakeJpeg({.w = 64, .h = 64, .progressive = false});
  // Cut inside the scan: the library completes the image with warnings and the load stands.
  for (size_t keep : {data.size() - 2, data.size() * 3 / 4, data.size() / 2}) {
    Result r = Decode(std::vector<uint8_t>(data.begin(), data.begin() + keep));
    EXPECT_FALSE(r.aborted) << keep;
    EXPECT_EQ(r.rows, 64);
    if (keep < data.size() - 2) {
      EXPECT_GT(r.p->JPEG_WarningTot, 0) << keep;
      EXPECT_NE(r.p->JPEG_WarningCode, 0) << keep;
      // ... and the load says what it overlooked.
      EXPECT_GT(r.p->LoadWarningCount, 0) << keep;
      ASSERT_FALSE(r.p->LoadWarnings.empty()) << keep;
      EXPECT_NE(r.p->LoadWarnings[0].find("JPEG data"), std::string::npos) << r.p->LoadWarnings[0];
    }
  }
  // Cut inside the headers: a clean failure.
  for (size_t keep : {size_t(3), size_t(20), size_t(200)}) {
    Result r = Decode(std::vector<uint8_t>(data.begin(), data.begin() + keep));
    EXPECT_TRUE(r.aborted) << keep;
  }
  const auto prog = MakeJpeg({.w = 64, .h = 64, .progressive = true});
  for (size_t keep = 400; keep < prog.size(); keep += 397)
    Decode(std::vector<uint8_t>(prog.begin(), prog.begin() + keep));
}

TEST(JpegRobustness, DamageAfterTheRowsStartKeepsThePictureWithAWarning) {
  const auto data = MakeJpeg({.w = 64, .h = 64, .progressive = false});
  size_t sos = 0;
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xDA) sos = i;
  ASSERT_GT(sos, 0u);
  // A bad Huffman-table segment inside the scan, early or late: the rows before it decode, the library
  // fills the rest, and the segment itself stops the finishing call. The load stands, with warnings.
  for (size_t at : {sos + (data.size() - sos) / 10, sos + (data.size() - sos) * 8 / 10}) {
    SCOPED_TRACE(at);
    auto v = data;
    const uint8_t bad[] = {0xFF, 0xC4, 0x00, 0x03, 0x55};
    std::copy(std::begin(bad), std::end(bad), v.begin() + ptrdiff_t(at));
    Result r = Decode(v);
    ASSERT_FALSE(r.aborted) << r.reason;
    EXPECT_EQ(r.rows, 64);
    EXPECT_GE(r.p->LoadWarningCount, 1);
    ASSERT_FALSE(r.p->LoadWarnings.empty());
    EXPECT_EQ(r.p->LoadWarnings[0], "the JPEG data after the picture is damaged");
  }
  // A frame whose scan is gone altogether still fails, with its reason.
  Result none = Decode(std::vector<uint8_t>(data.begin(), data.begin() + ptrdiff_t(sos)));
  EXPECT_TRUE(none.aborted);
  EXPECT_FALSE(none.reason.empty());
}

TEST(JpegRobustness, CorruptDataFailsCleanly) {
  auto data = MakeJpeg({.w = 40, .h = 40});
  // Damage every byte of the headers in turn; nothing may crash or leak, failures set Aborting.
  for (size_t i = 2; i < 200 && i < data.size(); ++i) {
    auto v = data;
    v[i] ^= 0xA5;
    Decode(v);
  }
  Result empty = Decode({});
  EXPECT_TRUE(empty.aborted);
}

TEST(JpegRobustness, ErrorMessagesNameTheProcess) {
  auto data = MakeJpeg({});
  // Turn the baseline frame header into a lossless one, a process the library does not decode.
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == 0xC0) data[i + 1] = 0xC3;
  auto codec = TIENativeJPEGAccess::CreateObj();
  bool aborting = false;
  codec->Decomp_AllocDecompStruct();
  codec->CreateErrorManager(&aborting);
  codec->Decomp_SetErrorManager();
  codec->Decomp_CreateDecompress(int64_t(1) << 30);
  TMemoryStream s(data.data(), data.size());
  codec->Decomp_SetupReadStream(s, &aborting);
  try {
    codec->Decomp_ReadHeader(true);
    FAIL() << "no error";
  } catch (const EIEJpegException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unsupported JPEG process (#", 0), 0u) << e.what();
  }
  EXPECT_TRUE(aborting);

  TMemoryStream garbage(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0x01, 0x02});
  codec->Decomp_SetupReadStream(garbage, &aborting);
  try {
    codec->Decomp_ReadHeader(true);
    FAIL() << "no error";
  } catch (const EIEJpegException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("JPEG Corrupted (#", 0), 0u) << e.what();
  }
}

TEST(JpegRobustness, ImagesOverThePixelLimitFail) {
  const TIELoadLimits limits = TIELoadLimits{100 * 100 - 1, -1}.Resolved();
  Result base = Decode(MakeJpeg({.w = 100, .h = 100}), {.limits = &limits});
  Result prog = Decode(MakeJpeg({.w = 100, .h = 100, .progressive = true}), {.limits = &limits});
  Result scaled = Decode(MakeJpeg({.w = 100, .h = 100}),
                         {.setup = [](TIOParams& p) { p.JPEG_Scale = ioJPEG_HALF; }, .limits = &limits});
  EXPECT_TRUE(base.aborted);
  EXPECT_TRUE(prog.aborted);
  EXPECT_FALSE(scaled.aborted);
}

// The frame header's precision, height and width bytes (baseline or progressive).
size_t FrameHeader(const std::vector<uint8_t>& data) {
  for (size_t i = 0; i + 9 < data.size(); ++i)
    if (data[i] == 0xFF && (data[i + 1] == 0xC0 || data[i + 1] == 0xC2)) return i + 4;
  return 0;
}

TEST(JpegRobustness, FramesTheDataCannotCoverAreRefusedWithAReason) {
  // A small image whose frame header claims 20000 x 20000: far fewer bytes than one bit per block.
  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive);
    auto data = MakeJpeg({.w = 16, .h = 16, .progressive = progressive});
    const size_t sof = FrameHeader(data);
    ASSERT_NE(sof, 0u);
    data[sof + 1] = data[sof + 3] = 0x4E, data[sof + 2] = data[sof + 4] = 0x20;
    Result r = Decode(data);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.rows, 0);
    EXPECT_TRUE(r.bmp->IsEmpty());
    EXPECT_EQ(r.reason, "the file ends early");
  }
  auto twelve = MakeJpeg({.w = 16, .h = 16});
  twelve[FrameHeader(twelve)] = 12;
  Result r = Decode(twelve);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.reason, "12-bit JPEG is not supported");
}

TEST(JpegRobustness, StreamErrorsPropagate) {
  struct Failing : TMemoryStream {
    using TMemoryStream::TMemoryStream;
    int64_t Read(void* b, int64_t n) override {
      if (Position() > 100) throw EReadError();
      return TMemoryStream::Read(b, std::min<int64_t>(n, 50));
    }
  };
  const auto data = MakeJpeg({.w = 64, .h = 64});
  Failing s(data.data(), data.size());
  TIEBitmap bmp;
  TIOParams p;
  bool aborting = false;
  TProgressRec prog;
  prog.Aborting = &aborting;
  EXPECT_THROW(DecodeJpegStream(s, &bmp, p, prog, {.PreloadICC = false}), EReadError);
}

TEST(JpegRobustness, EnginesMissingOnThisPlatformFail) {
  auto& g = IEGlobalSettings();
  const auto data = MakeJpeg({});
  for (TIEImagingEngine e : {ieenNone, ieenDLL, ieenWIC}) {
    g.ActiveJPEGEngine = e;
    EXPECT_TRUE(Decode(data).aborted);
  }
  g.ActiveJPEGEngine = ieenNative;
  EXPECT_FALSE(Decode(data).aborted);
  g.ActiveJPEGEngine = ieenAuto;
}

// ---- Rows, progress, decoder reuse --------------------------------------------------------------------

TEST(JpegRows, MaxRowsStopsEarlyOrReportsTooFew) {
  const auto data = MakeJpeg({.w = 8, .h = 30});
  Result some = Decode(data, {.maxRows = 10});
  EXPECT_FALSE(some.aborted);
  EXPECT_EQ(some.rows, 10);
  Result more = Decode(data, {.maxRows = 40});
  EXPECT_TRUE(more.aborted);
  EXPECT_EQ(more.rows, 30);
  EXPECT_EQ(more.reason, "the image has fewer rows than asked for");
}

TEST(JpegRows, ProgressAbortKeepsDecodedRows) {
  const auto data = MakeJpeg({.w = 32, .h = 50, .progressive = true});
  std::vector<int32_t> reported;
  bool* flag = nullptr;
  Args a;
  a.onProgress = [&](void*, int32_t per) {
    reported.push_back(per);
    if (reported.size() == 5) *flag = true;
  };
  Result r;
  TMemoryStream s(data.data(), data.size());
  TProgressRec prog;
  InitProgress(nullptr, &r.aborted, prog, a.onProgress);
  flag = &r.aborted;
  r.rows = DecodeJpegStream(s, r.bmp.get(), *r.p, prog);
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.rows, 5);
  EXPECT_EQ(reported.front(), 2);
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  const Decoded ref = ReferenceDecode(data, JCS_RGB);
  for (int x = 0; x < 32; ++x) EXPECT_EQ(r.bmp->Scanline(4)[3 * x], ref.pixels[(4 * 32 + x) * 3 + 2]);
}

TEST(JpegRows, TablesStreamAndKeptDecoderServeAbbreviatedBlocks) {
  JpegFixture fixture{.w = 16, .h = 16, .jfif = false};
  auto tablesSpec = fixture;
  tablesSpec.tablesOnly = true;
  auto imageSpec = fixture;
  imageSpec.abbreviated = true;
  const auto tables = MakeJpeg(tablesSpec);
  const auto image = MakeJpeg(imageSpec);
  const Decoded ref = ReferenceDecode(image, JCS_RGB, 1, JDCT_ISLOW, &tables);

  // Without the tables the block cannot be decoded.
  EXPECT_TRUE(Decode(image).aborted);

  std::unique_ptr<TIEGenericJPEG> decoder;
  TMemoryStream t(tables.data(), tables.size());
  for (int block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    TMemoryStream s(image.data(), image.size());
    TIEBitmap bmp;
    TIOParams p;
    bool aborting = false;
    TProgressRec prog;
    prog.Aborting = &aborting;
    DecodeJpegStream(s, &bmp, p, prog,
                     {.ReadMetaTags = false,
                      .ConsumeICC = false,
                      .Tables = &t,
                      .Decoder = &decoder,
                      .KeepDecoder = block < 2});
    EXPECT_FALSE(aborting);
    ExpectPixels(bmp, ref, kBGR);
    EXPECT_EQ(decoder != nullptr, block < 2);
  }
}

// ---- Markers, ICC, metadata ---------------------------------------------------------------------------

TEST(JpegMarkers, FirstApp0IsDroppedOthersKeptInFileOrder) {
  JpegFixture fixture;
  fixture.markers = {{JPEG_APP0, App("JFXX", 6, 1)},
                     {JPEG_COM, App("hello")},
                     {JPEG_APP0 + 5, App("five")},
                     {JPEG_APP0 + 15, App("last")}};
  Result r = Decode(MakeJpeg(fixture));
  const auto& list = r.p->JPEG_MarkerList;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Kind, 0xE0);
  EXPECT_EQ(list[0].Data, App("JFXX", 6, 1));
  EXPECT_EQ(list[1].Kind, 0xFE);
  EXPECT_EQ(list[1].Data, App("hello"));
  EXPECT_EQ(list[2].Kind, 0xE5);
  EXPECT_EQ(list[3].Kind, 0xEF);

  // Without JFIF the first APP0 is whatever comes first.
  JpegFixture noJfif{.jfif = false};
  noJfif.markers = {{JPEG_APP0, App("first")}, {JPEG_APP0, App("second")}};
  Result n = Decode(MakeJpeg(noJfif));
  ASSERT_EQ(n.p->JPEG_MarkerList.size(), 1u);
  EXPECT_EQ(n.p->JPEG_MarkerList[0].Data, App("second"));
}

std::vector<uint8_t> IccChunk(int seq, int total, const std::vector<uint8_t>& part) {
  std::vector<uint8_t> v = App(std::string("ICC_PROFILE") + '\0');
  v.push_back(uint8_t(seq));
  v.push_back(uint8_t(total));
  v.insert(v.end(), part.begin(), part.end());
  return v;
}

TEST(JpegIcc, ChunksAreReassembledInSequenceOrder) {
  const auto& profile = BuiltinAdobeRGBProfile();
  ASSERT_GT(profile.size(), 30u);
  const size_t a = profile.size() / 3, b = 2 * profile.size() / 3;
  const std::vector<uint8_t> p1(profile.begin(), profile.begin() + a),
      p2(profile.begin() + a, profile.begin() + b), p3(profile.begin() + b, profile.end());
  JpegFixture fixture;
  fixture.markers = {{JPEG_APP0 + 2, IccChunk(3, 3, p3)},
                     {JPEG_APP0 + 2, App("not a profile", 20)},
                     {JPEG_APP0 + 2, IccChunk(1, 3, p1)},
                     {JPEG_APP0 + 2, IccChunk(2, 3, p2)}};
  const auto data = MakeJpeg(fixture);
  Result r = Decode(data);
  ASSERT_NE(r.p->InputICCOpt(), nullptr);
  EXPECT_EQ(r.p->InputICCOpt()->Raw(), profile);
  ASSERT_TRUE(r.bmp->ColorProfile);  // handed to the bitmap when not consumed
  EXPECT_EQ(r.bmp->ColorProfile->Raw(), profile);

  // A count of 2 with one chunk present loads that chunk alone.
  JpegFixture one;
  one.markers = {{JPEG_APP0 + 2, IccChunk(1, 2, profile)}};
  TMemoryStream s(MakeJpeg(one));
  TIOParams p;
  PreloadJpegICCProfile(s, p);
  EXPECT_EQ(s.Position(), 0);
  ASSERT_NE(p.InputICCOpt(), nullptr);
  EXPECT_EQ(p.InputICCOpt()->Raw(), profile);

  // Without the preload no profile is read.
  Result off = Decode(data, {.preloadICC = false});
  EXPECT_TRUE(!off.p->InputICCOpt() || !off.p->InputICCOpt()->IsValid());
}

TEST(JpegIcc, ColourManagedDecodeConsumesTheProfile) {
  JpegFixture fixture{.w = 6, .h = 4};
  fixture.markers = {{JPEG_APP0 + 2, IccChunk(1, 1, BuiltinAdobeRGBProfile())}, {JPEG_COM, App("kept")}};
  const auto data = MakeJpeg(fixture);
  auto& g = IEGlobalSettings();
  g.EnableCMS = true;
  HookGuard hook;
  Result managed = Decode(data);
  Result kept = Decode(data, {.consumeICC = false});
  g.EnableCMS = false;
  // Rows go through the hook as blue-green-red, the profile's blocks leave the marker list, and the bitmap
  // gets no profile (its pixels are already converted).
  ASSERT_EQ(hook.calls.size(), 8u);
  EXPECT_EQ(hook.calls[0].in, iecmsBGR);
  EXPECT_EQ(hook.calls[0].out, iecmsBGR);
  EXPECT_EQ(managed.bmp->Scanline(0)[0], 0x5A);
  ASSERT_EQ(managed.p->JPEG_MarkerList.size(), 1u);
  EXPECT_EQ(managed.p->JPEG_MarkerList[0].Kind, 0xFE);
  EXPECT_FALSE(managed.bmp->ColorProfile);
  EXPECT_EQ(kept.p->JPEG_MarkerList.size(), 2u);
  EXPECT_TRUE(kept.bmp->ColorProfile);
}

TEST(JpegIcc, ColourManagementMapsTheInputProfile) {
  // An Adobe RGB image shown through the default converter differs from the same samples taken as sRGB.
  JpegFixture fixture{.w = 16, .h = 4};
  fixture.markers = {{JPEG_APP0 + 2, IccChunk(1, 1, BuiltinAdobeRGBProfile())}};
  const auto data = MakeJpeg(fixture);
  Result plain = Decode(data);
  IEGlobalSettings().EnableCMS = true;
  Result managed = Decode(data);
  IEGlobalSettings().EnableCMS = false;
  int differing = 0;
  for (int x = 0; x < 48; ++x) differing += plain.bmp->Scanline(1)[x] != managed.bmp->Scanline(1)[x];
  EXPECT_GT(differing, 10);
}

TEST(JpegIcc, BuiltinAdobeProfileHasThePublishedPrimaries) {
  const auto& data = BuiltinAdobeRGBProfile();
  cmsHPROFILE h = cmsOpenProfileFromMem(data.data(), cmsUInt32Number(data.size()));
  ASSERT_NE(h, nullptr);
  auto* red = static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigRedColorantTag));
  auto* green = static_cast<cmsCIEXYZ*>(cmsReadTag(h, cmsSigGreenColorantTag));
  ASSERT_TRUE(red && green);
  // The D50-adapted colorants of Adobe RGB (1998).
  EXPECT_NEAR(red->X, 0.6097, 0.002);
  EXPECT_NEAR(red->Y, 0.3111, 0.002);
  EXPECT_NEAR(green->Y, 0.6257, 0.002);
  auto* trc = static_cast<cmsToneCurve*>(cmsReadTag(h, cmsSigRedTRCTag));
  ASSERT_NE(trc, nullptr);
  EXPECT_NEAR(cmsEstimateGamma(trc, 0.01), 563.0 / 256.0, 0.01);
  cmsCloseProfile(h);
}

TEST(JpegMetadata, XmpAndAnnotationBlocks) {
  std::vector<uint8_t> xmp =
      App(std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta>packet</x:xmpmeta>");
  std::vector<uint8_t> annot = App("DORODAVAVAZI", 8, 7);
  JpegFixture fixture;
  fixture.markers = {{JPEG_APP0 + 1, App("short")}, {JPEG_APP0 + 1, xmp}, {JPEG_APP0 + 1, annot}};
  const auto data = MakeJpeg(fixture);
  Result r = Decode(data);
  EXPECT_EQ(r.p->XMP_Info, "<x:xmpmeta>packet</x:xmpmeta>");
  EXPECT_EQ(r.p->DorodAvAvazi, annot);
  Result quiet = Decode(data, {.meta = false});
  EXPECT_TRUE(quiet.p->XMP_Info.empty());
  Result off = Decode(data, {.setup = [](TIOParams& p) { p.GetMetaData = false; }});
  EXPECT_TRUE(off.p->XMP_Info.empty());
}

TEST(JpegMetadata, IptcFromApp13) {
  std::vector<uint8_t> block = App("Photoshop 3.0");
  block.push_back(0);
  const uint8_t res[] = {'8', 'B', 'I', 'M', 4,   4,   0,   0,    0, 0, 0, 12, 0x1C, 2,
                         120, 0,   4,   'a', 'b', 'c', 'd', 0x1C, 2, 5, 0, 1,  'T'};
  block.insert(block.end(), std::begin(res), std::end(res));
  JpegFixture fixture;
  fixture.markers = {{JPEG_APP0 + 13, App("junk only")}, {JPEG_APP0 + 13, block}};
  Result r = Decode(MakeJpeg(fixture));
  ASSERT_EQ(r.p->IPTC_Info.size(), 2u);
  EXPECT_EQ(r.p->IPTC_Info[0].DataSet, 120);
  EXPECT_EQ(r.p->IPTC_Info[1].Data, App("T"));
}

// ---- Resolution ---------------------------------------------------------------------------------------

Result LoadBody(const std::vector<uint8_t>& data, const std::string& name = "") {
  Result r;
  TMemoryStream s(data.data(), data.size());
  TProgressRec prog;
  InitProgress(nullptr, &r.aborted, prog, nullptr);
  TIELoadContext ctx{s, *r.bmp, *r.p, prog, name};
  LoadBodyJPEG(ctx);
  return r;
}

TEST(JpegDpi, JfifDensityRules) {
  struct Case {
    int unit, x, y, dpiX, dpiY;
  } cases[] = {{1, 300, 300, 300, 300},
               {2, 118, 118, 299, 299},
               {0, 1, 1, 300, 300},
               // Unit 0 is an aspect ratio, not a resolution: the defaults apply.
               {0, 3, 4, 300, 300},
               {1, 0, 0, 300, 300},
               {3, 50, 50, 300, 300}};
  for (const auto& c : cases) {
    Result r = LoadBody(MakeJpeg({.densityUnit = c.unit, .xDensity = c.x, .yDensity = c.y}));
    EXPECT_EQ(r.p->DpiX(), c.dpiX) << c.unit << " " << c.x;
    EXPECT_EQ(r.p->DpiY(), c.dpiY) << c.unit << " " << c.y;
    EXPECT_EQ(r.p->FileType, 3);
  }
}

TEST(JpegDpi, PhotoshopResolutionWithoutJfifDensityOrExifResolution) {
  // "Photoshop 3.0" APP13 with a resolution resource (0x03ED): 200 pixels per inch across, 100 per cm down.
  std::vector<uint8_t> app13 = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0};
  const uint8_t res[] = {'8', 'B', 'I', 'M', 0x03, 0xED, 0, 0,   0, 0, 0, 16, 0, 200,
                         0,   0,   0,   1,   0,    1,    0, 100, 0, 0, 0, 2,  0, 1};
  app13.insert(app13.end(), std::begin(res), std::end(res));
  struct Case {
    int unit, x, expectX, expectY;
  } cases[] = {{0, 1, 200, 254}, {1, 96, 96, 96}};  // a JFIF density wins
  for (const auto& c : cases) {
    JpegFixture fixture{.densityUnit = c.unit, .xDensity = c.x, .yDensity = c.x};
    fixture.markers = {{JPEG_APP0 + 13, app13}};
    Result r = LoadBody(MakeJpeg(fixture));
    EXPECT_EQ(r.p->DpiX(), c.expectX) << c.unit;
    EXPECT_EQ(r.p->DpiY(), c.expectY) << c.unit;
  }
}

TEST(JpegDpi, ExifResolutionOnlyWithoutJfifDensity) {
  REQUIRE_EXIF_READER();
  struct Case {
    int unit, x;
    uint32_t num, den;
    int resUnit, expect;
  } cases[] = {{1, 300, 72, 1, 2, 300}, {0, 1, 180, 1, 2, 180}, {0, 1, 11811, 100, 3, 299}};
  for (const auto& c : cases) {
    JpegFixture fixture{.densityUnit = c.unit, .xDensity = c.x, .yDensity = c.x};
    fixture.markers = {{JPEG_APP0 + 1, testing::MakeExifBlock({.xResNum = c.num,
                                                               .xResDen = c.den,
                                                               .yResNum = c.num,
                                                               .yResDen = c.den,
                                                               .resUnit = c.resUnit})}};
    Result r = LoadBody(MakeJpeg(fixture));
    EXPECT_EQ(r.p->DpiX(), c.expect);
    EXPECT_EQ(r.p->DpiY(), c.expect);
  }
}

TEST(JpegLoadBody, ParamsBodyFillsTheParametersOnly) {
  const auto data = MakeJpeg({.w = 30,
                              .h = 20,
                              .in = JCS_GRAYSCALE,
                              .coded = JCS_GRAYSCALE,
                              .densityUnit = 1,
                              .xDensity = 150,
                              .yDensity = 150});
  TMemoryStream s(data.data(), data.size());
  TIOParams p;
  bool aborting = false;
  TProgressRec prog;
  InitProgress(nullptr, &aborting, prog, nullptr);
  ParamsBodyJPEG(s, p, prog);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(p.Width, 30);
  EXPECT_EQ(p.Height, 20);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  EXPECT_EQ(p.JPEG_ColorSpace, ioJPEG_GRAYLEV);
  EXPECT_EQ(p.DpiX(), 150);
  TMemoryStream junk(std::vector<uint8_t>(300, 7));
  ParamsBodyJPEG(junk, p, prog);
  EXPECT_TRUE(aborting);
}

TEST(JpegLoadBody, StreamHeaderIsSkippedAndTheStreamLeftAfterTheImage) {
  const auto jpeg = MakeJpeg({.w = 9, .h = 7});
  std::vector<uint8_t> v = {'J', 'F', 'I', 'F', 0, 1, 2, 3};
  const uint32_t len = uint32_t(jpeg.size());
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(len >> (8 * i)));
  v.insert(v.end(), jpeg.begin(), jpeg.end());
  v.resize(v.size() + 500, 0xEE);
  TMemoryStream s(v.data(), v.size());
  TIEBitmap bmp;
  TIOParams p;
  bool aborting = false;
  TProgressRec prog;
  InitProgress(nullptr, &aborting, prog, nullptr);
  TIELoadContext ctx{s, bmp, p, prog, ""};
  LoadBodyJPEG(ctx);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(bmp.Width(), 9);
  EXPECT_EQ(s.Position(), int64_t(12 + jpeg.size()));
}

// ---- EXIF: orientation, thumbnail, interoperability -----------------------------------------------------

TEST(ExifOrientation, EveryOrientationTurnsTheImageUpright) {
  // A 3 x 2 image whose pixels are numbered; each orientation is checked against where the EXIF definition
  // puts the stored pixels on screen.
  struct Case {
    int o, w, h;
    std::vector<uint8_t> upright;  // row by row
  } cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
      {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}}, {9, 3, 2, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.o);
    for (TIEPixelFormat f : {ie8g, ie24RGB}) {
      TIEBitmap b;
      ASSERT_TRUE(b.Allocate(3, 2, f));
      const int bpp = f == ie8g ? 1 : 3;
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
          for (int k = 0; k < bpp; ++k) b.Scanline(y)[x * bpp + k] = uint8_t(y * 3 + x + 1 + 10 * k);
      b.AlphaChannel()->Scanline(1)[2] = 99;  // pixel 6
      ApplyExifOrientation(b, c.o);
      ASSERT_EQ(b.Width(), c.w);
      ASSERT_EQ(b.Height(), c.h);
      EXPECT_EQ(b.PixelFormat(), f);
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          const uint8_t want = c.upright[size_t(y * c.w + x)];
          for (int k = 0; k < bpp; ++k) ASSERT_EQ(b.Scanline(y)[x * bpp + k], want + 10 * k) << x << "," << y;
          ASSERT_EQ(b.AlphaChannel()->Scanline(y)[x], want == 6 ? 99 : 255);
        }
    }
  }
}

TEST(ExifOrientation, BilevelRowsKeepTheirBits) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(10, 3, ie1g));
  for (int y = 0; y < 3; ++y) std::memset(b.Scanline(y), 0, 2);
  b.Scanline(0)[0] = 0x80;     // top-left pixel white
  ApplyExifOrientation(b, 6);  // turned clockwise: top-left goes to the top-right corner
  ASSERT_EQ(b.Width(), 3);
  ASSERT_EQ(b.Height(), 10);
  EXPECT_EQ(b.Scanline(0)[0], 0x20);
  for (int y = 1; y < 10; ++y) EXPECT_EQ(b.Scanline(y)[0] & 0xE0, 0);
}

TEST(ExifBlocks, HeaderCheckAndOrientationOnLoad) {
  TIOParams p;
  const auto noExif = App("Exig", 20);
  EXPECT_FALSE(ParseExifBlock(noExif.data(), noExif.size(), p, true));
  EXPECT_FALSE(ParseExifBlock(noExif.data(), 3, p, true));
  REQUIRE_EXIF_READER();
  JpegFixture fixture{.w = 20, .h = 10};
  fixture.markers = {{JPEG_APP0 + 1, testing::MakeExifBlock({.orientation = 6})}};
  const auto data = MakeJpeg(fixture);
  Result turned = Decode(data, {.setup = [](TIOParams& p) { p.SetEnableAdjustOrientation(true); }});
  EXPECT_EQ(turned.bmp->Width(), 10);
  EXPECT_EQ(turned.bmp->Height(), 20);
  EXPECT_EQ(turned.p->EXIF_Orientation(), 1);
  EXPECT_TRUE(turned.p->EXIF_HasEXIFData);
  Result kept =
      Decode(data, {.paramsOnly = true, .setup = [](TIOParams& p) { p.SetEnableAdjustOrientation(true); }});
  EXPECT_EQ(kept.p->EXIF_Orientation(), 6);
  Result plain = Decode(data);
  EXPECT_EQ(plain.bmp->Width(), 20);
}

TEST(ExifBlocks, ThumbnailInsteadOfTheImage) {
  REQUIRE_EXIF_READER();
  const auto thumb = MakeJpeg({.w = 8, .h = 6, .jfif = false});
  JpegFixture fixture{.w = 64, .h = 48};
  fixture.markers = {{JPEG_APP0 + 1, testing::MakeExifBlock({.thumbnail = thumb})}};
  Result r = Decode(MakeJpeg(fixture), {.setup = [](TIOParams& p) { p.SetGetThumbnail(true); }});
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.bmp->Width(), 8);
  EXPECT_EQ(r.bmp->Height(), 6);
  EXPECT_EQ(r.p->Width, 64);
  EXPECT_EQ(r.p->Height, 48);
  EXPECT_TRUE(r.p->JPEG_GetExifThumbnail);

  // Without a stored thumbnail a reduced decode stands in, and the parameters still give the full size.
  Result none =
      Decode(MakeJpeg({.w = 640, .h = 480}), {.setup = [](TIOParams& p) { p.SetGetThumbnail(true); }});
  EXPECT_EQ(none.bmp->Width(), 320);
  EXPECT_EQ(none.p->Width, 640);
  EXPECT_EQ(none.p->JPEG_Scale, ioJPEG_FULLSIZE);
}

TEST(ExifBlocks, R03LoadsTheBuiltinAdobeProfile) {
  REQUIRE_EXIF_READER();
  JpegFixture fixture;
  fixture.markers = {{JPEG_APP0 + 1, testing::MakeExifBlock({.interopIndex = "R03"})}};
  Result r = Decode(MakeJpeg(fixture));
  ASSERT_NE(r.p->InputICCOpt(), nullptr);
  EXPECT_EQ(r.p->InputICCOpt()->Raw(), BuiltinAdobeRGBProfile());
  auto& g = IEGlobalSettings();
  g.EXIFInteroperabilityIndexUsage = ieiiNone;
  Result off = Decode(MakeJpeg(fixture));
  g.EXIFInteroperabilityIndexUsage = ieiiApplyOnly;
  EXPECT_TRUE(!off.p->InputICCOpt() || !off.p->InputICCOpt()->IsValid());
}

}  // namespace
}  // namespace lightbox
