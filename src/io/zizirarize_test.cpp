#include "io/zizirarize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "io/io_test_support.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"

namespace lightbox {
namespace {

using testing::Bytes;
using testing::MakeTestImage;
using testing::Pad;
using testing::Str;

TEST(SplitFrameSuffix, Names) {
  struct Case {
    const char* in;
    const char* name;
    int32_t index;
    bool suffix;
  };
  const Case cases[] = {
      {"a.tif::7", "a.tif", 7, true},   {"a.tif::x", "a.tif", 0, true},
      {"a.tif", "a.tif", 0, false},     {"::3", "", 3, true},
      {"a.tif::", "a.tif", 0, true},    {"a::b::2", "a", 0, true},
      {"a.tif::12x", "a.tif", 0, true}, {"a.tif::99999999999", "a.tif", 0, true},
      {"a.tif:7", "a.tif:7", 0, false}, {"a.tif:: 4", "a.tif", 0, true},
      {"a.tif::-2", "a.tif", 0, true},
  };
  for (const Case& c : cases) {
    int32_t index = -5;
    bool suffix = !c.suffix;
    EXPECT_EQ(SplitFrameSuffix(c.in, index, &suffix), c.name) << c.in;
    EXPECT_EQ(index, c.index) << c.in;
    EXPECT_EQ(suffix, c.suffix) << c.in;
  }
}

// Records what a component reports.
struct Recorder {
  std::vector<int32_t> progress;
  int finished = 0;
  std::vector<TIETask> taskAtFinish;
  void Attach(ZIziraRiZE& io) {
    io.OnProgress = [this](void*, int32_t per) { progress.push_back(per); };
    io.OnFinishWork = [this, &io](void* sender) {
      EXPECT_EQ(sender, &io);
      ++finished;
      taskAtFinish.push_back(io.ProgressTask());
    };
  }
};

class Dispatch : public testing::RegistryFixture {
 protected:
  testing::TempDir dir;
};

TEST_F(Dispatch, PluginLoadEndToEndWithProgress) {
  RegisterTestFormat();
  std::string path = dir.Write("img.tst", MakeTestImage(3, 100));
  ZIziraRiZE io;
  Recorder rec;
  rec.Attach(io);
  ASSERT_TRUE(io.LoadFromFile(path));
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  EXPECT_EQ(io.IEBitmap()->Height(), 100);
  EXPECT_EQ(io.IEBitmap()->Scanline(1)[0], uint8_t(3 * 3));
  EXPECT_EQ(io.Params().Filename, path);
  EXPECT_EQ(io.Params().FileType, testing::kTestFormat);
  ASSERT_EQ(rec.finished, 1);
  EXPECT_EQ(rec.taskAtFinish[0], ietLoading);
  EXPECT_EQ(io.ProgressTask(), ietUnknown);
  ASSERT_GE(rec.progress.size(), 2u);
  EXPECT_EQ(rec.progress.front(), 0);
  EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
  EXPECT_EQ(rec.progress.back(), 100) << "the finish notification reports 100";
  EXPECT_EQ(rec.progress[rec.progress.size() - 2], 99);
}

TEST_F(Dispatch, FrameSuffixSetsTheIndexOnlyWhenPresent) {
  RegisterTestFormat();
  std::string path = dir.Write("x.tst", MakeTestImage(2, 2));
  ZIziraRiZE io;
  ASSERT_TRUE(io.LoadFromFile(path + "::2"));
  EXPECT_EQ(io.Params().Filename, path);
  EXPECT_EQ(io.Params().ImageIndex(), 2);
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromFile(path));
  EXPECT_EQ(io.Params().ImageIndex(), 1) << "no suffix: the caller's index stays";
  ASSERT_TRUE(io.LoadFromFile(path + "::abc"));
  EXPECT_EQ(io.Params().ImageIndex(), 0);
}

TEST_F(Dispatch, FailuresWithoutExceptions) {
  RegisterTestFormat();
  std::string text = dir.Write("notes.txt", Str("just some text\n"));
  Bytes image = MakeTestImage(4, 4);
  std::string truncated = dir.Write("cut.tst", Bytes(image.begin(), image.end() - 3));
  struct Case {
    const char* what;
    std::string name;
    int finishes;
  };
  const Case cases[] = {
      {"text file", text, 1},
      {"missing file", dir.Path("missing.png"), 1},
      {"only a suffix", "::3", 1},
      {"empty name", "", 1},
      {"a folder", dir.Path(""), 1},
      {"a download from nowhere", "http://127.0.0.1:9/a.png", 1},
      {"truncated plug-in image", truncated, 1},
  };
  for (const Case& c : cases) {
    ZIziraRiZE io;
    Recorder rec;
    rec.Attach(io);
    bool ok = true;
    EXPECT_NO_THROW(ok = io.LoadFromFile(c.name)) << c.what;
    EXPECT_FALSE(ok) << c.what;
    EXPECT_TRUE(io.Aborting()) << c.what;
    EXPECT_EQ(rec.finished, c.finishes) << c.what;
    EXPECT_EQ(io.ProgressTask(), ietUnknown) << c.what;
  }
}

TEST_F(Dispatch, ReaderThatAbortsStillSetsNameAndType) {
  RegisterTestFormat();
  std::string path = dir.Write("half.tst", MakeTestImage(2, 10, 1));
  ZIziraRiZE io;
  Recorder rec;
  rec.Attach(io);
  EXPECT_FALSE(io.LoadFromFile(path));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().Filename, path);
  EXPECT_EQ(io.Params().FileType, testing::kTestFormat);
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(rec.progress.back(), 100);
}

TEST_F(Dispatch, ReaderErrorsPropagateAfterTheFinishNotification) {
  RegisterTestFormat();
  std::string path = dir.Write("raise.tst", MakeTestImage(2, 10, 2));
  ZIziraRiZE io;
  Recorder rec;
  rec.Attach(io);
  EXPECT_THROW(io.LoadFromFile(path), std::runtime_error);
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(io.ProgressTask(), ietUnknown);
}

// A load that raises (the file cannot be opened, the reader throws, no vector component) still ends as a
// load: failed, with the error's message as the reason, and with exactly one finish notification, on the
// caller's thread or on a worker.
TEST_F(Dispatch, RaisingLoadsFailWithOneFinishNotification) {
  RegisterTestFormat();
  const std::string missing = dir.Path("missing.bmp");
  const std::string raising = dir.Write("raise.tst", MakeTestImage(2, 10, 2));
  Bytes data = Str("anything");
  struct Case {
    const char* what;
    std::function<void(ZIziraRiZE&, TMemoryStream&)> load;
    bool async;
  };
  const Case cases[] = {
      {"built-in file form, missing file",
       [&](ZIziraRiZE& io, TMemoryStream&) { io.LoadFromFileBMP(missing); }, false},
      {"built-in id by name, missing file",
       [&](ZIziraRiZE& io, TMemoryStream&) { io.LoadFromFile(missing, ioBMP); }, false},
      {"TIFF int form, missing file", [&](ZIziraRiZE& io, TMemoryStream&) { io.LoadFromFileTIFF(missing); },
       false},
      {"plug-in id by name, missing file",
       [&](ZIziraRiZE& io, TMemoryStream&) { io.LoadFromFile(missing, testing::kTestFormat); }, false},
      {"plug-in reader throws", [&](ZIziraRiZE& io, TMemoryStream&) { io.LoadFromFile(raising); }, false},
      {"vector file", [&](ZIziraRiZE& io, TMemoryStream& s) { io.LoadFromStreamFormat(s, 25); }, false},
      {"worker thread, missing file", [&](ZIziraRiZE& io, TMemoryStream&) { io.LoadFromFileBMP(missing); },
       true},
      {"worker thread, reader throws", [&](ZIziraRiZE& io, TMemoryStream&) { io.LoadFromFile(raising); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIEBitmap target;
    ZIziraRiZE io(&target);
    io.AsyncMode = c.async;
    std::atomic<int> finished{0};
    std::atomic<bool> failedAtFinish{false};
    io.OnFinishWork = [&](void*) {
      ++finished;
      failedAtFinish = io.Aborting();
    };
    TMemoryStream s(data);
    if (c.async) {
      EXPECT_NO_THROW(c.load(io, s));
      io.WaitForThreads();
    } else {
      EXPECT_ANY_THROW(c.load(io, s));
    }
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(failedAtFinish) << "the finish notification already sees the failure";
    EXPECT_TRUE(io.Aborting());
    EXPECT_FALSE(io.AbortReason().empty());
    EXPECT_EQ(io.ProgressTask(), ietUnknown);
  }
}

// A finish event that raises: its error reaches the caller, the event is not sent again, and the component
// is ready for the next load.
TEST_F(Dispatch, AFinishEventThatRaisesIsSentOnce) {
  RegisterTestFormat();
  const std::string path = dir.Write("ok.tst", MakeTestImage(2, 2));
  ZIziraRiZE io;
  int finished = 0;
  io.OnFinishWork = [&](void*) {
    ++finished;
    throw std::logic_error("handler failure");
  };
  EXPECT_THROW(io.LoadFromFile(path), std::logic_error);
  EXPECT_THROW(io.LoadFromFileBMP(dir.Path("missing.bmp")), EFOpenError) << "the load's own error wins";
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(io.ProgressTask(), ietUnknown);
  io.OnFinishWork = nullptr;
  EXPECT_TRUE(io.LoadFromFile(path));
  EXPECT_FALSE(io.Aborting());
}

TEST_F(Dispatch, BuiltInIdsGoToTheirLoadBodyAndFailCleanlyOnBadData) {
  // PNG data named .jpg goes to the PNG body (the content decides); a stub or a real reader, bad data
  // fails with Filename and FileType set.
  std::string path = dir.Write("png.jpg", Pad(testing::PngSignature(), 30));
  ZIziraRiZE io;
  Recorder rec;
  rec.Attach(io);
  EXPECT_FALSE(io.LoadFromFile(path));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, 8);
  EXPECT_EQ(io.Params().Filename, path);
  EXPECT_EQ(rec.finished, 1);

  // Every id of the dispatch table, forced onto garbage, fails cleanly.
  const TIOFileType ids[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                             13, 14, 16, 18, 19, 20, 21, 24, 26, 28, 31, 34};
  Bytes garbage = Pad(Str("\x01\x02garbage"), 300, 0x5A);
  for (TIOFileType id : ids) {
    ZIziraRiZE c;
    TMemoryStream s(garbage);
    bool ok = true;
    EXPECT_NO_THROW(ok = c.LoadFromStreamFormat(s, id)) << id;
    EXPECT_FALSE(ok) << id;
    EXPECT_TRUE(c.Aborting()) << id;
    EXPECT_EQ(c.Params().FileType, id) << id;
    TMemoryStream s2(garbage);
    EXPECT_NO_THROW(ok = c.ParamsFromStream(s2, id)) << id;
    EXPECT_FALSE(ok) << id;
    EXPECT_EQ(c.Params().FileType, 0) << id;
  }
}

TEST_F(Dispatch, FailureTable) {
  ZIziraRiZE io;
  Recorder rec;
  rec.Attach(io);
  Bytes data = Str("anything");
  TMemoryStream s(data);
  // An id without a registry entry: no notification.
  EXPECT_FALSE(io.LoadFromStreamFormat(s, 4242));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(rec.finished, 0);
  // Vector-object files without the vector component.
  for (TIOFileType id : {25, 27}) {
    try {
      io.LoadFromStreamFormat(s, id);
      ADD_FAILURE() << id << " did not raise";
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), "ZidorErVect is Unavailable");
    }
  }
  EXPECT_EQ(rec.finished, 2);
  // A file that cannot be opened: the open error propagates, Aborting stays set.
  EXPECT_THROW(io.LoadFromFileBMP(dir.Path("missing.bmp")), EFOpenError);
  EXPECT_TRUE(io.Aborting());
}

// A plug-in entry without a reader, and a built-in id registered without a dispatch handler: neither
// reports success for a load that read nothing.
TEST_F(Dispatch, EntriesWithoutARealReader) {
  RegisterFileFormat(
      std::make_unique<TIEFileFormatInfo>(6100, "No reader", "NRD", nullptr, nullptr, nullptr, nullptr));
  RegisterFormat(6200, "Marker only", "MKO", true, false);
  std::string path = dir.Write("a.nrd", Str("data"));
  std::string marker = dir.Write("a.mko", Str("data"));
  ZIziraRiZE io;
  Recorder rec;
  rec.Attach(io);
  EXPECT_FALSE(io.LoadFromFile(path));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.LoadFromFile(marker, 6200));
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(rec.finished, 2);
  TMemoryStream s(Str("data"));
  EXPECT_FALSE(io.LoadFromStreamFormat(s, 6100));
  EXPECT_TRUE(io.Aborting());
}

TEST_F(Dispatch, StreamLoadsDetectAndKeepNoName) {
  RegisterTestFormat();
  Bytes img = testing::Cat(Str("xx"), MakeTestImage(5, 4));
  TMemoryStream s(img);
  s.SetPosition(2);
  ZIziraRiZE io;
  ASSERT_TRUE(io.LoadFromStream(s));
  EXPECT_EQ(io.Params().FileType, testing::kTestFormat);
  EXPECT_EQ(io.Params().Filename, "");
  EXPECT_EQ(io.IEBitmap()->Width(), 5);
  Bytes text = Str("no format here");
  TMemoryStream t(text);
  EXPECT_FALSE(io.LoadFromStream(t));
  EXPECT_TRUE(io.Aborting());
}

TEST_F(Dispatch, ParamsOnly) {
  RegisterTestFormat();
  std::string path = dir.Write("p.tst", MakeTestImage(7, 9));
  ZIziraRiZE io;
  Recorder rec;
  rec.Attach(io);
  ASSERT_TRUE(io.ParamsFromFile(path));
  EXPECT_EQ(io.Params().Width, 7);
  EXPECT_EQ(io.Params().Height, 9);
  EXPECT_EQ(io.Params().FileType, testing::kTestFormat);
  EXPECT_EQ(io.Params().Filename, path);
  EXPECT_TRUE(io.IEBitmap()->IsEmpty()) << "no pixels are decoded";
  EXPECT_TRUE(rec.progress.empty());
  EXPECT_EQ(rec.finished, 0);

  std::string bad = dir.Write("bad.tst", Str("LBT"));
  EXPECT_FALSE(io.ParamsFromFile(bad));
  EXPECT_EQ(io.Params().FileType, 0);
  EXPECT_FALSE(io.ParamsFromFile(dir.Path("missing.tst")));
  EXPECT_FALSE(io.ParamsFromFile(dir.Write("t.txt", Str("text"))));
  EXPECT_TRUE(io.Aborting());

  Bytes img = MakeTestImage(3, 2);
  TMemoryStream s(img);
  ASSERT_TRUE(io.ParamsFromStream(s));
  EXPECT_EQ(io.Params().Width, 3);
}

TEST_F(Dispatch, ParamsOfTheTargetBitmapAreUsedWhenItCarriesThem) {
  RegisterTestFormat();
  std::string path = dir.Write("b.tst", MakeTestImage(6, 2));
  TIEBitmap target;
  target.IOParams();  // the bitmap now carries parameters of its own
  ZIziraRiZE io(&target);
  ASSERT_TRUE(io.LoadFromFile(path));
  EXPECT_EQ(target.Width(), 6);
  EXPECT_EQ(&io.Params(), &target.IOParams());
  EXPECT_EQ(target.IOParams().Width, 6);
}

TEST_F(Dispatch, AutoAdjustDPIStretchesTheCoarserAxis) {
  RegisterTestFormat();
  std::string path = dir.Write("dpi.tst", MakeTestImage(3, 2, 4));
  ZIziraRiZE io;
  ASSERT_TRUE(io.LoadFromFile(path));
  EXPECT_EQ(io.IEBitmap()->Width(), 3) << "off by default";
  io.AutoAdjustDPI = true;
  ASSERT_TRUE(io.LoadFromFile(path));
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_EQ(b.Width(), 6);
  ASSERT_EQ(b.Height(), 2);
  EXPECT_EQ(io.Params().DpiX(), 200);
  EXPECT_EQ(io.Params().DpiY(), 200);
  for (int x = 0; x < 6; ++x) EXPECT_EQ(b.Pixels(x, 1).g, uint8_t(3 * (3 + x / 2))) << x;
}

TEST_F(Dispatch, AsyncModeLoadsOnAWorkerThread) {
  RegisterTestFormat();
  std::string path = dir.Write("async.tst", MakeTestImage(8, 8));
  TIEBitmap target;
  ZIziraRiZE io(&target);
  io.AsyncMode = true;
  std::atomic<int> finished{0};
  std::atomic<bool> otherThread{false};
  const auto caller = std::this_thread::get_id();
  io.OnFinishWork = [&](void*) {
    otherThread = std::this_thread::get_id() != caller;
    ++finished;
  };
  EXPECT_TRUE(io.LoadFromFile(path));
  io.WaitForThreads();
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(otherThread);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(target.Width(), 8);

  // A component that owns its bitmap loads synchronously whatever AsyncMode says.
  ZIziraRiZE own;
  own.AsyncMode = true;
  EXPECT_TRUE(own.LoadFromFile(path));
  EXPECT_EQ(own.IEBitmap()->Width(), 8);
}

TEST_F(Dispatch, SetAbortingDuringALoadStopsIt) {
  RegisterTestFormat();
  std::string path = dir.Write("stop.tst", MakeTestImage(4, 100));
  ZIziraRiZE io;
  int reports = 0;
  io.OnProgress = [&](void*, int32_t per) {
    if (per < 100) ++reports;
    if (per >= 10) io.SetAborting(true);
  };
  EXPECT_FALSE(io.LoadFromFile(path));
  EXPECT_TRUE(io.Aborting());
  EXPECT_LT(reports, 20) << "the reader stops at the next progress report";
  // The next load starts afresh.
  io.OnProgress = nullptr;
  EXPECT_TRUE(io.LoadFromFile(path));
  EXPECT_FALSE(io.Aborting());
}

TEST_F(Dispatch, AsyncLoadsPublishTheirOutcomeWhileTheCallerReadsIt) {
  RegisterTestFormat();
  std::string path = dir.Write("race.tst", MakeTestImage(64, 64));
  TIEBitmap target;
  ZIziraRiZE io(&target);
  io.AsyncMode = true;
  ASSERT_TRUE(io.LoadFromFile(path));
  // The caller may look at the flag while the worker runs (ThreadSanitizer checks this is no race).
  bool seen = false;
  for (int i = 0; i < 1000; ++i) seen = seen || io.Aborting();
  io.WaitForThreads();
  EXPECT_FALSE(io.Aborting());
  (void)seen;
}

// What the reader of the last load saw in its record: the limits it runs under.
struct SeenLimits {
  static inline int64_t pixels = 0;
  static inline int32_t threads = 0;
  static void Read(TStream& s, TIEBitmap* b, TIOParams& p, TProgressRec& rec, bool paramsOnly) {
    pixels = PixelLimit(rec);
    threads = DecodeThreadCount(rec);
    testing::ReadTestImage(s, b, p, rec, paramsOnly);
  }
};

// Each component's loads run under its own limits, resolved once per load, whatever another component in
// the same process uses; the bitmap holds allocations to the load's pixel limit only while it runs.
TEST_F(Dispatch, EachComponentLoadsUnderItsOwnLimits) {
  RegisterTestFormat(SeenLimits::Read);
  const std::string path = dir.Write("4x4.tst", MakeTestImage(4, 4));
  const Bytes wbmp = {0, 0, 9, 2, 0xFF, 0x80, 0x00, 0x00};  // 18 pixels, a built-in body
  const std::string wbmpPath = dir.Write("face.wbmp", wbmp);
  TIEBitmap smallTarget, largeTarget;
  ZIziraRiZE small(&smallTarget), large(&largeTarget);
  small.Limits.MaxImagePixels = 15;
  small.Limits.DecodeThreads = 1;
  large.Limits.MaxImagePixels = 16;

  EXPECT_FALSE(small.LoadFromFile(path));
  EXPECT_TRUE(small.Aborting());
  EXPECT_EQ(SeenLimits::pixels, 15);
  EXPECT_EQ(SeenLimits::threads, 1);
  EXPECT_EQ(smallTarget.PixelLimit(), -1) << "the load's limit ends with the load";
  EXPECT_FALSE(small.LoadFromFile(wbmpPath));
  EXPECT_FALSE(small.AbortReason().empty());

  ASSERT_TRUE(large.LoadFromFile(path));
  EXPECT_EQ(largeTarget.Width(), 4);
  EXPECT_EQ(SeenLimits::pixels, 16);
  EXPECT_FALSE(large.LoadFromFile(wbmpPath));
  large.Limits.MaxImagePixels = 18;
  EXPECT_TRUE(large.LoadFromFile(wbmpPath));

  // -1 fields take the global settings' values when the load starts.
  ZIziraRiZE defaults;
  ASSERT_TRUE(defaults.LoadFromFile(path));
  EXPECT_EQ(SeenLimits::pixels, IEGlobalSettings().MaxImagePixels);
  EXPECT_GE(SeenLimits::threads, 1);
  // Params-only reads carry them too.
  ASSERT_TRUE(small.ParamsFromFile(path));
  EXPECT_EQ(SeenLimits::pixels, 15);
}

TEST_F(Dispatch, FormatsWithoutAMagicNumberAreTriedByTheirExtension) {
  // A 9 x 2 WBMP (type 0, fixed header 0, width, height, rows of 2 bytes) has nothing to probe for.
  const Bytes wbmp = {0, 0, 9, 2, 0xFF, 0x80, 0x00, 0x00};
  ZIziraRiZE io;
  EXPECT_TRUE(io.LoadFromFile(dir.Write("face.wbmp", wbmp)));
  EXPECT_EQ(io.Params().FileType, ioWBMP);
  EXPECT_EQ(io.IEBitmap()->Width(), 9);
  // Under another extension the content alone decides, and it is not recognised.
  EXPECT_FALSE(io.LoadFromFile(dir.Write("face.bin", wbmp)));
  // Other data under those extensions is refused by the reader, not mistaken for an image.
  const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  for (const char* name : {"text.wbmp", "text.dcm"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(io.LoadFromFile(dir.Write(name, text)));
    EXPECT_TRUE(io.Aborting());
  }
}

}  // namespace
}  // namespace lightbox
