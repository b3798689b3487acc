// The public interface: layouts of the decoded buffer, per-call options, errors and threads.
#include "lightbox/lightbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/resample.h"
#include "formats/jpeg/testdata/exif_fixtures.h"
#include "formats/jpeg/testdata/jpeg_fixtures.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;
using Buf = std::vector<uint8_t>;

// Each test gets a directory of its own, named by process id and test name, so runs side by side
// do not share files. Build it inside a running test: current_test_info() is null elsewhere.
struct TempDir {
  fs::path dir;
  TempDir() {
    dir = fs::temp_directory_path() / ("lightbox_api_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  ~TempDir() {
    // With an error_code, remove_all reports a failure instead of throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Write(const std::string& name, const Buf& data) const {
    const fs::path p = dir / name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before its path is handed to a loader.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p.string();
  }
};

// The header must end with the single whitespace byte that PNM puts before binary samples; nothing
// is added between the two parts.
Buf Pnm(const std::string& header, const Buf& pixels) {
  Buf b(header.begin(), header.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// 32-bit uncompressed TGA, top-left origin, pixels given as blue, green, red, alpha.
Buf Tga32(uint16_t w, uint16_t h, const Buf& bgra) {
  // 18 header bytes: type 2 is uncompressed true colour, the sizes are little-endian, and 0x28
  // combines the top-left origin (0x20) with 8 alpha bits.
  Buf b = {0,  0,   2, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8),
           32, 0x28};
  b.insert(b.end(), bgra.begin(), bgra.end());
  return b;
}

// A little-endian TIFF of 8-bit grey pages, each w x h filled with its value, one strip per page.
Buf GrayTiff(uint16_t w, uint16_t h, const std::vector<uint8_t>& pageValues) {
  // Bytes 4 to 7 hold the offset of the first directory, zero until the first page is placed.
  Buf b = {'I', 'I', 42, 0, 0, 0, 0, 0};
  // Both writers index into b afresh on every call, so they stay valid when the vector
  // reallocates. They don't grow it: the bytes must already exist.
  auto put16 = [&](size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  size_t link = 4;  // where the offset of the next directory goes
  for (uint8_t value : pageValues) {
    // For 3 x 2 pages the first data starts at 8 and ends at 14, where the directory goes; its
    // link field is at 14 + 2 + 108 = 124, and the second page's data starts at 128.
    const uint32_t data = uint32_t(b.size());
    b.insert(b.end(), size_t(w) * h, value);
    // TIFF directories must start at an even offset, so an odd amount of pixel data gets a padding
    // byte.
    if (b.size() % 2) b.push_back(0);
    const uint32_t ifd = uint32_t(b.size());
    put32(link, ifd);
    // Tag, field type (3 is 16-bit, 4 is 32-bit) and value, in the ascending tag order TIFF
    // requires. The zeros for 273 and 279, strip offset and byte count, are replaced in the loop.
    const uint16_t tags[][3] = {{256, 3, w}, {257, 3, h}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                                {273, 4, 0}, {277, 3, 1}, {278, 3, h}, {279, 4, 0}};
    // Entry count, nine 12-byte entries and the next-directory offset. Zero filling leaves that
    // offset 0, which ends the chain unless another page overwrites it.
    b.resize(b.size() + 2 + 9 * 12 + 4, 0);
    put16(ifd, 9);
    for (int i = 0; i < 9; ++i) {
      const size_t e = ifd + 2 + size_t(i) * 12;
      put16(e, tags[i][0]);
      put16(e + 2, tags[i][1]);
      put32(e + 4, 1);
      uint32_t v = tags[i][2];
      if (tags[i][0] == 273) v = data;
      if (tags[i][0] == 279) v = uint32_t(w) * h;
      // Four bytes serve the 16-bit fields too: in little-endian order the value lands in the
      // first two and the rest stay zero.
      put32(e + 8, v);
    }
    link = ifd + 2 + 9 * 12;
  }
  return b;
}

TEST(ApiLoad, LayoutsFollowTheChoiceOfNativeOrEightBit) {
  TempDir t;
  // 2 x 1 RGB: red, blue.
  const std::string ppm = t.Write("c.ppm", Pnm("P6 2 1 255\n", {255, 0, 0, 0, 0, 255}));
  // 2 x 1 grey, 16 bits, big-endian in the file: 0x0102, 0xFFFF.
  const std::string pgm16 = t.Write("g.pgm", Pnm("P5 2 1 65535\n", {1, 2, 0xFF, 0xFF}));
  // 2 x 1 with alpha: opaque green, transparent red.
  const std::string tga = t.Write("a.tga", Tga32(2, 1, {0, 255, 0, 255, 0, 0, 255, 0}));

  Image rgb = Load(ppm);
  EXPECT_EQ(rgb.Width(), 2);
  EXPECT_EQ(rgb.Height(), 1);
  EXPECT_EQ(rgb.Channels(), 3);
  EXPECT_EQ(rgb.Type(), SampleType::UInt8);
  EXPECT_EQ(rgb.Stride(), 6u);
  EXPECT_EQ(Buf(rgb.Data(), rgb.Data() + 6), (Buf{255, 0, 0, 0, 0, 255}));
  EXPECT_EQ(rgb.Format().Id, 12);
  EXPECT_EQ(rgb.Format().Mime, "image/x-portable-anymap");

  Image g = Load(pgm16, {.Native = true});
  ASSERT_EQ(g.Channels(), 1);
  ASSERT_EQ(g.Type(), SampleType::UInt16);
  EXPECT_EQ(g.BitsPerSample(), 16);
  uint16_t s[2];
  // Copying into uint16_t avoids an unaligned read and checks that samples arrive in the host's
  // byte order, not the file's.
  std::memcpy(s, g.Data(), 4);
  EXPECT_EQ(s[0], 0x0102);
  EXPECT_EQ(s[1], 0xFFFF);
  // The same file as 8-bit RGB: the top byte of each sample in every channel.
  Image g8 = Load(pgm16);
  EXPECT_EQ(g8.Channels(), 3);
  EXPECT_EQ(Buf(g8.Data(), g8.Data() + 6), (Buf{1, 1, 1, 0xFF, 0xFF, 0xFF}));

  Image a = Load(tga);
  ASSERT_TRUE(a.HasAlpha());
  ASSERT_EQ(a.Channels(), 4);
  // Blue-green-red-alpha comes out as red-green-blue-alpha, and the transparent pixel keeps its
  // red: colour is not multiplied by alpha.
  EXPECT_EQ(Buf(a.Data(), a.Data() + 8), (Buf{0, 255, 0, 255, 255, 0, 0, 0}));
}

TEST(ApiLoad, FramesByOptionOrSuffixAndFromBytes) {
  TempDir t;
  const Buf tiff = GrayTiff(3, 2, {10, 20, 30});
  const std::string path = t.Write("pages.tif", tiff);
  EXPECT_EQ(CountFrames(path), 3);
  EXPECT_EQ(CountFrames(Bytes(tiff)), 3);
  // The first and last pages, whose fill values are 10 and 30, so a wrong page shows in any pixel.
  for (int32_t frame : {0, 2}) {
    Image byOption = Load(path, {.Frame = frame, .Native = true});
    EXPECT_EQ(byOption.Frame(), frame);
    EXPECT_EQ(byOption.Data()[0], 10 * (frame + 1));
    EXPECT_EQ(byOption.FrameCount(), 3);
    Image bySuffix = Load(path + "::" + std::to_string(frame), {.Native = true});
    EXPECT_EQ(bySuffix.Data()[5], 10 * (frame + 1));
    Image fromBytes = Load(Bytes(tiff), {.Frame = frame, .Native = true});
    EXPECT_EQ(fromBytes.Data()[0], 10 * (frame + 1));
  }
  try {
    // Frames count from zero, so 3 is the first index past a three-page file.
    Load(path, {.Frame = 3});
    FAIL() << "frame past the last one loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::InvalidArgument);
    EXPECT_NE(std::string(e.what()).find("has 3"), std::string::npos) << e.what();
  }
}

TEST(ApiLoad, ErrorsSayWhatKindAndWhy) {
  TempDir t;
  const std::string text = t.Write("notes.txt", Buf(200, 'x'));
  const std::string bad = t.Write("bad.ppm", Pnm("P6 2 1 0\n", Buf(6, 1)));  // maximum value 0
  const std::string ok = t.Write("ok.ppm", Pnm("P6 2 1 255\n", Buf(6, 9)));
  const std::string fifo = (t.dir / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opened, it would wait for a writer
  // The last three cases use a well-formed file, so the error has to come from the options. A box
  // needs both sides: MaxWidth alone is refused.
  struct Case {
    std::string path;
    LoadOptions options;
    ErrorKind kind;
  } cases[] = {
      {(t.dir / "missing.png").string(), {}, ErrorKind::Open},
      {t.dir.string(), {}, ErrorKind::Open},
      {fifo, {}, ErrorKind::Open},
      {text, {}, ErrorKind::UnknownFormat},
      {bad, {}, ErrorKind::Decode},
      {ok, {.Frame = -1}, ErrorKind::InvalidArgument},
      {ok, {.MaxPixels = 0}, ErrorKind::InvalidArgument},
      {ok, {.MaxWidth = 10}, ErrorKind::InvalidArgument},
  };
  for (const Case& c : cases) {
    try {
      Load(c.path, c.options);
      // ADD_FAILURE records the problem and goes on, so the remaining cases still run.
      ADD_FAILURE() << c.path << " loaded";
    } catch (const Error& e) {
      EXPECT_EQ(e.Kind(), c.kind) << c.path << ": " << e.what();
      EXPECT_GT(std::strlen(e.what()), 5u);
    }
  }
  EXPECT_THROW(CountFrames(text), Error);
  EXPECT_THROW(ReadInfo(text), Error);
  EXPECT_THROW(Load(Bytes()), Error);
  // An unrecognised file is an answer for Detect, not an error; it throws only when the file
  // cannot be opened, as the missing path below shows.
  EXPECT_EQ(Detect(text).Id, 0);
  EXPECT_EQ(Detect(text).Name, "unknown");
  EXPECT_THROW(Detect((t.dir / "missing").string()), Error);
}

TEST(ApiLoad, ThumbnailFitsTheBoxAndJpegIsDecodedReduced) {
  testing::JpegFixture f;
  f.w = 640;
  f.h = 480;
  const Buf jpeg = testing::MakeJpeg(f);
  Image full = Load(Bytes(jpeg));
  Image thumb = Load(Bytes(jpeg), {.MaxWidth = 100, .MaxHeight = 100});
  // The width limits: 100 / 640 = 0.15625, and 480 * 0.15625 = 75. The original size is still
  // reported.
  EXPECT_EQ(thumb.Width(), 100);
  EXPECT_EQ(thumb.Height(), 75);
  EXPECT_EQ(thumb.OriginalWidth(), 640);
  EXPECT_EQ(thumb.OriginalHeight(), 480);
  // Never enlarged.
  Image big = Load(Bytes(jpeg), {.MaxWidth = 4000, .MaxHeight = 4000});
  EXPECT_EQ(big.Width(), 640);
  // The thumbnail shows the same picture: its mean colour matches the full decode's.
  auto mean = [](const Image& im) {
    double sum = 0;
    for (int32_t y = 0; y < im.Height(); ++y)
      for (size_t i = 0; i < size_t(im.Width()) * 3; ++i) sum += im.Row(y)[i];
    return sum / (double(im.Width()) * im.Height() * 3);
  };
  EXPECT_NEAR(mean(thumb), mean(full), 2.0);
}

TEST(ApiLoad, PhotosAreTurnedUprightUnlessAskedNotTo) {
  testing::JpegFixture f;
  f.w = 40;
  f.h = 20;
  // Exif travels in the APP1 marker. Orientation 6 is a quarter turn, so the stored 40 x 20
  // becomes 20 x 40, and a 10 x 10 box scales that by 10 / 40 to 5 x 10.
  f.markers = {{JPEG_APP0 + 1, testing::MakeExifBlock({.orientation = 6})}};
  const Buf jpeg = testing::MakeJpeg(f);
  struct Case {
    LoadOptions options;
    int32_t w, h;
  } cases[] = {
      {{}, 20, 40},
      {{.ApplyOrientation = false}, 40, 20},
      {{.MaxWidth = 10, .MaxHeight = 10}, 5, 10},  // the box holds the upright picture
  };
  for (const Case& c : cases) {
    Image im = Load(Bytes(jpeg), c.options);
    EXPECT_EQ(im.Width(), c.w);
    EXPECT_EQ(im.Height(), c.h);
  }
}

TEST(ApiResample, AreaAverageWeighsPartlyCoveredPixels) {
  // 3 pixels into 2: each output covers one and a half inputs.
  const uint8_t src[] = {0, 90, 180};
  uint8_t dst[2];
  // Strides are in bytes. The weights are 2/3 and 1/3 for the first output, 1/3 and 2/3 for the
  // second.
  ResampleArea(TResampleShape{3, 1, 1, 3, 2, 1, 2}, src, dst);
  EXPECT_EQ(dst[0], 30);   // (0 + 90 / 2) / 1.5
  EXPECT_EQ(dst[1], 150);  // (90 / 2 + 180) / 1.5
  const uint16_t wide[] = {0, 65535, 65535, 0};
  uint16_t one;
  ResampleArea(TResampleShape{2, 2, 1, 4, 1, 1, 2}, wide, &one);
  // The mean is 32767.5; adding 0.5 before truncation gives 32768.
  EXPECT_EQ(one, 32768);
}

TEST(ApiInfo, ParametersAndMetadataWithoutPixels) {
  TempDir t;
  const std::string path = t.Write("pages.tif", GrayTiff(5, 4, {1, 2}));
  Info info = ReadInfo(path, {.Frame = 1});
  EXPECT_EQ(info.Format.Id, 1);
  EXPECT_EQ(info.Format.Mime, "image/tiff");
  EXPECT_EQ(info.Width, 5);
  EXPECT_EQ(info.Height, 4);
  EXPECT_EQ(info.BitsPerSample, 8);
  EXPECT_EQ(info.SamplesPerPixel, 1);
  EXPECT_EQ(info.Frame, 1);
  EXPECT_EQ(info.FrameCount, 2);
  const Value* tiff = info.Metadata.Find("tiff");
  // ASSERT stops the test here, before the pointer is used below, and prints the metadata that was
  // found.
  ASSERT_NE(tiff, nullptr) << info.Metadata.ToJson();
  EXPECT_EQ(tiff->Find("image_index")->AsInt(), 1);
  EXPECT_EQ(tiff->Find("byte_order")->AsString(), "II");
  const std::vector<std::string> ext = Detect(path).Extensions;
  EXPECT_NE(std::find(ext.begin(), ext.end(), "tif"), ext.end());
}

TEST(ApiThreads, ManyThreadsWithTheirOwnLimits) {
  TempDir t;
  const std::string path = t.Write("c.ppm", Pnm("P6 40 30 255\n", Buf(40 * 30 * 3, 77)));
  std::vector<std::thread> threads;
  // Atomic because all eight threads add to them.
  std::atomic<int> good{0}, refused{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The image has 1200 pixels, so a limit of 100 refuses it while -1 lets it through: four
      // threads of 20 loads on each side give 80 and 80.
      for (int k = 0; k < 20; ++k) {
        try {
          // Every other thread asks for a limit below the image: only its own loads may fail.
          Image im = Load(path, {.MaxPixels = i % 2 ? 100 : -1, .Threads = 1});
          // Adds 1 only if the first sample is right, so a damaged load leaves the total short of
          // 80.
          good += im.Data()[0] == 77;
        } catch (const Error&) {
          ++refused;
        }
      }
    });
  // The threads hold references to the path and counters, so they must be joined before the totals
  // are read and those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 80);
  EXPECT_EQ(refused, 80);
}

}  // namespace
}  // namespace lightbox
