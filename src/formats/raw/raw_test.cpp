// Camera-raw reader: engine decodes of small DNGs built here, the preview choices, CIFF metadata, limits,
// bad input and the engine probe.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/jpeg/testdata/jpeg_fixtures.h"
#include "formats/raw/raw_reader.h"
#include "formats/raw/testdata/raw_fixtures.h"
#include "image/settings.h"
#include "io/detect.h"
#include "io/format_registry.h"
#include "io/zizirarize.h"
#include "platform/camera_raw_engine.h"
#include "platform/format_services.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using testing::CiffBuilder;
using testing::MakeDng;
using testing::Text;

struct Result {
  bool aborting = false;
  std::unique_ptr<TIOParams> params = std::make_unique<TIOParams>();
  std::unique_ptr<TIEBitmap> bmp = std::make_unique<TIEBitmap>();
};

template <typename Setup>
Result Decode(const std::vector<uint8_t>& data, Setup setup, bool paramsOnly = false,
              const TIELoadLimits* limits = nullptr) {
  Result r;
  setup(*r.params);
  TIEMemoryView s(data.data(), data.size());
  TProgressRec progress;
  progress.Aborting = &r.aborting;
  progress.Limits = limits;
  DecodeCameraRawStream(s, paramsOnly ? nullptr : r.bmp.get(), *r.params, paramsOnly, progress);
  return r;
}
Result Decode(const std::vector<uint8_t>& data) {
  return Decode(data, [](TIOParams&) {});
}

// Restores the global settings a test changes.
class RawTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = IEGlobalSettings().ActiveCameraRawEngine; }
  void TearDown() override { IEGlobalSettings().ActiveCameraRawEngine = engine_; }

 private:
  TIEImagingEngine engine_ = ieenAuto;
};

TEST(RawReader, FullDecodeOfADngKeepsItsPictureAndFillsTheParameters) {
  Result r = Decode(MakeDng());
  ASSERT_FALSE(r.aborting);
  ASSERT_EQ(r.bmp->PixelFormat(), ie24RGB);
  ASSERT_EQ(r.bmp->Width(), 64);
  ASSERT_EQ(r.bmp->Height(), 64);
  const uint8_t* row = r.bmp->Scanline(32);
  const uint8_t* left = row + 3 * 8;  // TRGB: b, g, r
  const uint8_t* right = row + 3 * 56;
  EXPECT_GT(left[2], left[0] + 40) << "left half is red";
  EXPECT_GT(left[2], left[1] + 40);
  EXPECT_GT(int(left[2]), int(right[2]) + 40) << "right half is dark";
  EXPECT_EQ(r.params->Width, 64);
  EXPECT_EQ(r.params->Height, 64);
  EXPECT_EQ(r.params->BitsPerSample, 8);
  EXPECT_EQ(r.params->SamplesPerPixel, 3);
  EXPECT_EQ(r.params->ImageCount(), 1);
  EXPECT_NE(r.params->RAW_Camera.find("Lightbox"), std::string::npos);
  EXPECT_EQ(r.params->EXIF_Make, "Lightbox");  // from the TIFF structure
  EXPECT_TRUE(r.params->EXIF_HasEXIFData);
}

TEST(RawReader, EngineOptionsReachTheEngine) {
  struct Case {
    const char* name;
    void (*setup)(TIOParams&);
    TIEPixelFormat format;
    int w, h;
  };
  const Case cases[] = {
      {"half size", [](TIOParams& p) { p.RAW_HalfSize = true; }, ie24RGB, 32, 32},
      {"16-bit output", [](TIOParams& p) { p.RAW_ExtraParams = "-6 -W unknown -n x"; }, ie48RGB, 64, 64},
      {"AHD, camera matrix, highlights",
       [](TIOParams& p) {
         p.RAW_Interpolation = ieRAWInterpolationAHD;
         p.RAW_Highlight = ieRAWHighlightBlend;
         p.RAW_OutputColorSpace = iercsADOBE;
         p.RAW_UserWhiteBalance[0] = 2;
         p.RAW_UserWhiteBalance[1] = p.RAW_UserWhiteBalance[2] = p.RAW_UserWhiteBalance[3] = 1;
       },
       ie24RGB, 64, 64},
      {"nonsense values fall back to defaults",
       [](TIOParams& p) {
         p.RAW_Gamma = 0;
         p.RAW_Bright = -1;
         p.RAW_RedScale = 0;
         p.RAW_Interpolation = 99;
         p.RAW_Highlight = -5;
       },
       ie24RGB, 64, 64},
  };
  const std::vector<uint8_t> dng = MakeDng();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Decode(dng, c.setup);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.bmp->PixelFormat(), c.format);
    EXPECT_EQ(r.bmp->Width(), c.w);
    EXPECT_EQ(r.bmp->Height(), c.h);
    EXPECT_EQ(r.params->Width, c.w);
  }
  // 16-bit output is red on the left too, in TRGB48 order.
  Result r = Decode(dng, [](TIOParams& p) { p.RAW_ExtraParams = "-6"; });
  const auto* px = reinterpret_cast<const TRGB48*>(r.bmp->Scanline(32)) + 8;
  EXPECT_GT(px->r, px->b + 10000);
  EXPECT_EQ(r.params->BitsPerSample, 16);
}

TEST(RawReader, ParamsOnlyReadsSizesAndMetadataWithoutPixels) {
  Result r = Decode(
      MakeDng(), [](TIOParams& p) { p.RAW_HalfSize = true; }, true);
  ASSERT_FALSE(r.aborting);
  EXPECT_TRUE(r.bmp->IsEmpty());
  EXPECT_EQ(r.params->Width, 32);
  EXPECT_EQ(r.params->Height, 32);
  EXPECT_EQ(r.params->EXIF_Model, "Bench One");
}

TEST(RawReader, EmbeddedPreviewIsUsedWhenLargeEnoughOrAskedFor) {
  const std::vector<uint8_t> dng = MakeDng(64, 64, 48, 40);
  struct Case {
    const char* name;
    void (*setup)(TIOParams&);
    int w, h;
  };
  const Case cases[] = {
      {"preview meets the minimum",
       [](TIOParams& p) {
         p.RAW_GetEmbeddedJpeg = 1;
         p.RAW_EmbeddedJpegMinWidth = 40;
         p.RAW_EmbeddedJpegMinHeight = 40;
       },
       48, 40},
      {"preview narrower than the minimum: full decode",
       [](TIOParams& p) {
         p.RAW_GetEmbeddedJpeg = 1;
         p.RAW_EmbeddedJpegMinWidth = 800;
       },
       64, 64},
      {"preview not asked for", [](TIOParams&) {}, 64, 64},
      {"thumbnail asked for",
       [](TIOParams& p) {
         p.SetGetThumbnail(true);
         p.RAW_GetExifThumbnail = false;
       },
       48, 40},
      {"scaled preview for a small box",
       [](TIOParams& p) {
         p.RAW_GetEmbeddedJpeg = 1;
         p.RAW_EmbeddedJpegMinWidth = p.RAW_EmbeddedJpegMinHeight = 10;
         p.RAW_EmbeddedJpegLoading = ierlScaled;
       },
       12, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Decode(dng, c.setup);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.bmp->Width(), c.w);
    EXPECT_EQ(r.bmp->Height(), c.h);
  }
  Result scaled = Decode(dng, cases[4].setup);
  EXPECT_EQ(scaled.params->JPEG_Scale_Used, 4);
}

TEST(RawReader, ExifThumbnailShortcutGivesTheThumbnail) {
  Result r = Decode(MakeDng(64, 64, 48, 40), [](TIOParams& p) { p.RAW_GetExifThumbnail = true; });
  ASSERT_FALSE(r.aborting);
  EXPECT_EQ(r.bmp->Width(), 48);
  EXPECT_EQ(r.bmp->Height(), 40);
  EXPECT_TRUE(r.params->RAW_GetExifThumbnail) << "option set back";
  EXPECT_EQ(r.params->Width, 64) << "parameters keep the raw image's size";

  // Without a preview directory the only directory is the sensor data: no thumbnail, a real decode.
  Result full = Decode(MakeDng(), [](TIOParams& p) { p.RAW_GetExifThumbnail = true; });
  ASSERT_FALSE(full.aborting);
  EXPECT_TRUE(full.params->EXIF_Bitmap == nullptr || full.params->EXIF_Bitmap->IsEmpty());
  const uint8_t* px = full.bmp->Scanline(32) + 3 * 8;
  EXPECT_GT(px[2], px[0] + 40) << "demosaiced colour, not grey sensor values";
}

TEST(RawReader, OrientationTurnsFullDecodesAndPreviewsUpright) {
  const std::vector<uint8_t> dng = MakeDng(64, 48, 48, 40, 6);  // turned 90 degrees clockwise
  struct Case {
    const char* name;
    void (*setup)(TIOParams&);
    int w, h;
  };
  const Case cases[] = {
      {"full decode", [](TIOParams&) {}, 48, 64},
      {"preview, adjusted",
       [](TIOParams& p) {
         p.SetGetThumbnail(true);
         p.RAW_GetExifThumbnail = false;
         p.SetEnableAdjustOrientation(true);
       },
       40, 48},
      {"preview as stored",
       [](TIOParams& p) {
         p.SetGetThumbnail(true);
         p.RAW_GetExifThumbnail = false;
       },
       48, 40},
      {"EXIF thumbnail", [](TIOParams& p) { p.RAW_GetExifThumbnail = true; }, 40, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Decode(dng, c.setup);
    ASSERT_FALSE(r.aborting);
    EXPECT_EQ(r.bmp->Width(), c.w);
    EXPECT_EQ(r.bmp->Height(), c.h);
  }
  Result info = Decode(
      dng, [](TIOParams&) {}, true);
  EXPECT_EQ(info.params->Width, 48);
  EXPECT_EQ(info.params->Height, 64);
}

TEST(RawReader, LoadsThroughTheDispatcher) {
  const std::vector<uint8_t> dng = MakeDng();
  TIEMemoryView s(dng.data(), dng.size());
  ZIziraRiZE io;
  ASSERT_TRUE(io.LoadFromStream(s));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, ioRAW);
  EXPECT_EQ(io.IEBitmap()->Width(), 64);
  const std::vector<uint8_t> junk(100, 0x11);
  TIEMemoryView j(junk.data(), junk.size());
  EXPECT_FALSE(io.LoadFromStreamFormat(j, ioRAW));
  EXPECT_TRUE(io.Aborting());
}

TEST_F(RawTest, ImagesOverThePixelLimitAreRefusedBeforeProcessing) {
  const TIELoadLimits limits = TIELoadLimits{64 * 64 - 1, -1}.Resolved();
  auto plain = [](TIOParams&) {};
  Result r = Decode(MakeDng(), plain, false, &limits);
  EXPECT_TRUE(r.aborting);
  EXPECT_TRUE(r.bmp->IsEmpty());
  // ... but its preview still shows when one is there.
  Result p = Decode(MakeDng(64, 64, 48, 40), plain, false, &limits);
  EXPECT_FALSE(p.aborting);
  EXPECT_EQ(p.bmp->Width(), 48);
  Result none = Decode(
      MakeDng(64, 64, 48, 40), [](TIOParams& q) { q.RAW_FallbackToEmbeddedJpeg = false; }, false, &limits);
  EXPECT_TRUE(none.aborting);
}

TEST(RawReader, GarbageAndTruncatedFilesFailCleanly) {
  const std::vector<uint8_t> dng = MakeDng(64, 64, 48, 40);
  std::vector<std::vector<uint8_t>> bad = {{}, {'I', 'I', 42, 0}, std::vector<uint8_t>(5000, 0xA5)};
  for (size_t cut : {size_t(8), size_t(64), size_t(200), dng.size() / 2, dng.size() - 1})
    bad.emplace_back(dng.begin(), dng.begin() + ptrdiff_t(cut));
  std::vector<uint8_t> badIfd = dng;
  badIfd[4] = 0xF0;  // first directory past the end
  bad.push_back(badIfd);
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    Result r = Decode(bad[i]);
    if (i < 3 || i == bad.size() - 1) {
      EXPECT_TRUE(r.aborting);
    }
    if (r.aborting) {
      EXPECT_TRUE(r.bmp->IsEmpty());
    } else {
      EXPECT_FALSE(r.bmp->IsEmpty());
    }
  }
}

TEST(RawReader, FrameIndexBeyondTheFileFails) {
  Result r = Decode(MakeDng(), [](TIOParams& p) { p.SetImageIndex(3); });
  EXPECT_TRUE(r.aborting);
  EXPECT_EQ(r.params->ImageCount(), 1);
}

TEST_F(RawTest, EngineSelection) {
  const std::vector<uint8_t> dng = MakeDng();
  IEGlobalSettings().ActiveCameraRawEngine = ieenNative;
  EXPECT_THROW(Decode(dng), EIEException);
  for (TIEImagingEngine e : {ieenNone, ieenWIC}) {
    IEGlobalSettings().ActiveCameraRawEngine = e;
    EXPECT_TRUE(Decode(dng).aborting);
  }
  for (TIEImagingEngine e : {ieenAuto, ieenDLL, ieenLegacy}) {
    IEGlobalSettings().ActiveCameraRawEngine = e;
    EXPECT_FALSE(Decode(dng).aborting);
  }
}

TEST_F(RawTest, EngineProbeRecognisesRawDataAndKeepsThePosition) {
  const std::vector<uint8_t> dng = MakeDng();
  std::vector<uint8_t> embedded(7, 0);
  embedded.insert(embedded.end(), dng.begin(), dng.end());
  TIEMemoryView s(embedded.data(), embedded.size());
  s.SetPosition(7);
  EXPECT_TRUE(IECameraRawEngineProbe(s));
  EXPECT_EQ(s.Position(), 7);
  s.SetPosition(7);
  EXPECT_EQ(DetectStreamFormat(s), ioRAW) << "a DNG is left to the engine probe";

  const std::vector<uint8_t> text(3000, 'x');
  TIEMemoryView t(text.data(), text.size());
  EXPECT_FALSE(IECameraRawEngineProbe(t));
  EXPECT_EQ(t.Position(), 0);

  IEGlobalSettings().ActiveCameraRawEngine = ieenNone;
  TIEMemoryView d(dng.data(), dng.size());
  EXPECT_FALSE(IECameraRawEngineProbe(d));
  EXPECT_EQ(DetectStreamFormat(d), 0);
}

TEST(RawEngineBudget, ReadsPastTheEndFailOnceTheBudgetIsSpent) {
  const std::vector<uint8_t> data(64, 7);
  TIEMemoryView s(data.data(), data.size());
  TCameraRawStreamSource source(s, TCameraRawReadBudget{10, std::chrono::milliseconds(60000)});
  uint8_t b[4];
  // Reads inside the data cost nothing; a short read at the end is still an answer.
  for (int i = 0; i < 1000; ++i) {
    source.seek(0, SEEK_SET);
    EXPECT_EQ(source.read(b, 1, 4), 4);
  }
  source.seek(62, SEEK_SET);
  EXPECT_EQ(source.read(b, 1, 4), 2);
  int answered = 0;
  try {
    for (int i = 0; i < 100; ++i, ++answered) source.read(b, 1, 4);
    ADD_FAILURE() << "reads past the end never failed";
  } catch (LibRaw_exceptions e) {
    EXPECT_EQ(e, LIBRAW_EXCEPTION_IO_EOF);
  }
  EXPECT_EQ(answered, 10);

  // The same for the in-memory source the reader gives the engine.
  std::vector<uint8_t> copy = data;
  TCameraRawBufferSource buffer(copy.data(), copy.size(),
                                TCameraRawReadBudget{3, std::chrono::milliseconds(60000)});
  buffer.seek(64, SEEK_SET);
  EXPECT_THROW(for (int i = 0; i < 10; ++i) buffer.get_char(), LibRaw_exceptions);
  EXPECT_TRUE(buffer.Guard().Spent());
}

TEST(RawEngineBudget, HeadersThatCountPastTheirDataFailQuicklyWithAReason) {
  // Phase One headers whose entry counts run far past a 2-3 KB file: the engine's parser used to read on
  // for a minute or more in detection and in the load.
  for (const char* name : {"phaseone_entrycount.iiq", "phaseone_truncated.iiq"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(LB_SOURCE_DIR) + "/src/formats/raw/fuzz/regress/raw/" + name;
    TFileStream s(path);
    EXPECT_FALSE(IECameraRawEngineProbe(s));
    ZIziraRiZE io;
    EXPECT_FALSE(io.LoadFromFileFormat(path, ioRAW));
    EXPECT_FALSE(io.AbortReason().empty());
  }
}

// ---- CIFF ----

TEST(CiffHeap, MetadataAndTheSmallestJpegComeFromNestedHeaps) {
  for (bool le : {true, false}) {
    SCOPED_TRACE(le);
    CiffBuilder c(le);
    testing::JpegFixture small, large;
    small.w = 40, small.h = 30;
    large.w = 96, large.h = 64;
    std::vector<uint8_t> makeModel = Text("Lightbox");
    const std::vector<uint8_t> model = Text("Bench Two");
    makeModel.insert(makeModel.end(), model.begin(), model.end());
    CiffBuilder::Rec focal{0x5029, {}, {0, 0}};
    focal.inl[0] = le ? (uint32_t(50 * 32) << 16) : uint32_t(50 * 32);  // second of four words
    std::vector<uint8_t> exposure;
    for (float f : {0.0f, 7.0f, 4.5f}) {
      uint32_t u;
      std::memcpy(&u, &f, 4);
      c.Put(exposure, u, 4);
    }
    std::vector<uint8_t> inner = c.Heap({{0x0805, Text("a bench test"), {}},
                                         {0x2008, testing::MakeJpeg(large), {}},
                                         {0x102A, c.Words({1, 2, 3, 4}), {}},
                                         {0x5029, {}, {focal.inl[0], 0}},
                                         {0x1818, exposure, {}},
                                         {0x2007, testing::MakeJpeg(small), {}}},
                                        2);
    std::vector<uint8_t> root = c.Heap(
        {{0x080A, makeModel, {}}, {0x300A, inner, {}}, {0x101C | 0x4000, {}, {le ? 400u : 400u << 16, 0}}});
    std::vector<uint8_t> file = c.File(root);
    TIEMemoryView s(file.data(), file.size());
    TIOParams p;
    ASSERT_TRUE(ReadCiffHeap(s, p));
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(p.EXIF_Make, "Lightbox");
    EXPECT_EQ(p.EXIF_Model, "Bench Two");
    EXPECT_EQ(p.EXIF_ImageDescription, "a bench test");
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 400);
    EXPECT_DOUBLE_EQ(p.EXIF_FocalLength, 50);
    EXPECT_DOUBLE_EQ(p.EXIF_ShutterSpeedValue, 7);
    EXPECT_DOUBLE_EQ(p.EXIF_ApertureValue, 4.5);
    ASSERT_TRUE(p.EXIF_Bitmap);
    EXPECT_EQ(p.EXIF_Bitmap->Width(), 40);
    EXPECT_EQ(p.EXIF_Bitmap->Height(), 30);
    // Maker note: one SHORT entry of four values stored after the entries, in the file's order.
    const TIETagsHandler& mn = p.EXIF_MakerNote;
    EXPECT_EQ(mn.EntryCount, 1);
    EXPECT_EQ(mn.LittleEndian, le);
    const std::vector<uint8_t> expected = [&] {
      std::vector<uint8_t> o;
      c.Put(o, 1, 2);
      c.Put(o, 4, 2);
      c.Put(o, 3, 2);
      c.Put(o, 4, 4);
      c.Put(o, 14, 4);
      for (uint16_t w : {1, 2, 3, 4}) c.Put(o, w, 2);
      return o;
    }();
    EXPECT_EQ(mn.Ifd, expected);
  }
}

TEST(CiffHeap, BadHeapsEndTheWalkWithoutHarm) {
  CiffBuilder c(true);
  std::vector<uint8_t> good = c.File(c.Heap({{0x080A, Text("Maker"), {}}}));
  TIOParams p;
  const std::vector<uint8_t> dng = MakeDng();
  TIEMemoryView notCiff(dng.data(), 100);
  EXPECT_FALSE(ReadCiffHeap(notCiff, p));
  // A record whose data runs past the end, a table offset past the end, every truncation.
  std::vector<uint8_t> pastEnd = c.File(c.Heap({{0x080A, Text("Maker"), {}}}));
  pastEnd[pastEnd.size() - 4 - 10 + 2] = 0xFF;  // size field of the record
  std::vector<uint8_t> tableOut = good;
  tableOut[tableOut.size() - 1] = 0x7F;
  for (const auto& f : {pastEnd, tableOut}) {
    TIOParams q;
    TIEMemoryView s(f.data(), f.size());
    EXPECT_TRUE(ReadCiffHeap(s, q));
    EXPECT_EQ(q.EXIF_Make, "");
  }
  for (size_t cut = 14; cut < good.size(); ++cut) {
    TIOParams q;
    TIEMemoryView s(good.data(), cut);
    ReadCiffHeap(s, q);
  }
}

TEST(RawReader, CrwWithoutRawDataStillGivesItsMetadataInParamsOnly) {
  CiffBuilder c(true);
  std::vector<uint8_t> file = c.File(c.Heap({{0x080A, Text("Lightbox\0X"), {}}}));
  Result r = Decode(
      file, [](TIOParams&) {}, true);
  EXPECT_EQ(r.params->EXIF_Make, "Lightbox");
}

}  // namespace
}  // namespace lightbox

namespace lightbox {
namespace {

// The engine reads the camera's time text in the local zone; turned back, it must read the same in any zone.
TEST(RawReader, CaptureTimeReadsAsTheCameraWroteItInAnyTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const char* zone : {"America/New_York", "Asia/Tokyo", "UTC"}) {
    setenv("TZ", zone, 1);
    tzset();
    std::tm camera{};
    camera.tm_year = 2021 - 1900, camera.tm_mon = 6, camera.tm_mday = 4, camera.tm_hour = 23;
    camera.tm_min = 30, camera.tm_sec = 5, camera.tm_isdst = -1;
    EXPECT_EQ(RawEngineTimeText(std::mktime(&camera)), "2021:07:04 23:30:05") << zone;
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace lightbox
