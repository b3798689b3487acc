#include "io/archive_frames.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/detect.h"
#include "io/frame_count.h"
#include "io/io_test_support.h"
#include "io/service_test_support.h"
#include "io/zip_test_support.h"
#include "io/zizirarize.h"
#include "streams/progress.h"
#include "streams/spill_buffer.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using testing::Bytes;

std::string Fixture(const std::string& name) {
  return std::string(LB_SOURCE_DIR) + "/src/io/testdata/archive/" + name;
}

class ArchiveFrames : public testing::RegistryFixture {};

// Every fixture holds the same entries (make_archives.sh): four images among a text file, a resource-fork
// sidecar and an archive inside; frame N is the N-th image, decoded as the image file itself would be.
TEST_F(ArchiveFrames, ImageEntriesAreFramesDecodedThroughTheDispatch) {
  struct Frame {
    int32_t width, height;
    TIOFileType entryType;
    uint8_t b, g, r;
  };
  const Frame frames[] = {{6, 4, ioPNG, 0, 0, 255},
                          {5, 3, ioBMP, 255, 0, 0},
                          {3, 2, ioPNG, 0, 255, 255},
                          {4, 4, ioGIF, 0, 255, 0}};
  for (const char* name :
       {"pics.zip", "pics.tar", "pics.7z", "pics.tar.gz", "pics.tar.bz2", "pics.cbt", "pics.tar.zst"}) {
    const std::string file = Fixture(name);
    EXPECT_EQ(DetectFileFormat(file, iedmContent), ioArchive) << name;
    ASSERT_EQ(CountFileFrames(file), 4) << name;
    for (int32_t i = 0; i < 4; ++i) {
      ZIziraRiZE io;
      ASSERT_TRUE(io.LoadFromFile(file + "::" + std::to_string(i)))
          << name << " " << i << ": " << io.AbortReason();
      const TIEBitmap& b = *io.IEBitmap();
      EXPECT_EQ(b.Width(), frames[i].width) << name << " " << i;
      EXPECT_EQ(b.Height(), frames[i].height) << name << " " << i;
      TIEBitmap rgb;
      rgb.Assign(b);
      rgb.SetPixelFormat(ie24RGB);
      const uint8_t* px = rgb.Scanline(rgb.Height() - 1) + 3 * (rgb.Width() - 1);
      EXPECT_EQ(px[0], frames[i].b) << name << " " << i;
      EXPECT_EQ(px[1], frames[i].g) << name << " " << i;
      EXPECT_EQ(px[2], frames[i].r) << name << " " << i;
      EXPECT_EQ(io.Params().FileType, ioArchive);
      EXPECT_EQ(io.Params().Filename, file);
      EXPECT_EQ(io.Params().ImageIndex(), i);
      EXPECT_EQ(io.Params().ImageCount(), 4);
    }
    ZIziraRiZE io;
    EXPECT_FALSE(io.LoadFromFile(file + "::4"));
    EXPECT_NE(io.AbortReason().find("no such image"), std::string::npos) << io.AbortReason();
  }
}

TEST_F(ArchiveFrames, DamagedArchivesAndEntriesFailWithAReason) {
  const Bytes zip = testing::ReadWholeFile(Fixture("pics.zip"));
  testing::TempDir dir;
  EXPECT_EQ(CountFileFrames(dir.Write("text.zip", testing::Str("PK is how this text starts.\n"))), 0);
  EXPECT_EQ(CountFileFrames(dir.Write("cut.zip", Bytes(zip.begin(), zip.begin() + 30))), 0);
  EXPECT_NE(DetectFileFormat(Fixture("notes.py.gz"), iedmContent), ioArchive)
      << "compressed, but no tar in it";
  EXPECT_EQ(CountFileFrames(Fixture("notes.py.gz")), 0);

  Bytes damaged = zip;
  for (size_t i = 40; i < 200 && i < damaged.size(); ++i) damaged[i] ^= 0x5A;  // inside the first entry
  const std::string bad = dir.Write("damaged.zip", damaged);
  ZIziraRiZE io;
  EXPECT_FALSE(io.LoadFromFile(bad + "::0"));
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.AbortReason().empty());

  ZIziraRiZE big;
  big.Limits.MaxImagePixels = 6 * 4 - 1;
  EXPECT_FALSE(big.LoadFromFile(Fixture("pics.zip::0")));
  EXPECT_NE(big.AbortReason().find("red.png"), std::string::npos) << big.AbortReason();
  EXPECT_TRUE(big.LoadFromFile(Fixture("pics.zip::2"))) << "3 x 2 fits: " << big.AbortReason();
}

using testing::ZipOf;

// 24-bit BMP whose pixel (x, y) (y = 0 at the top) is blue x, green y, red x + y.
Bytes PatternBmp(int32_t w, int32_t h) {
  const uint32_t row = uint32_t(w * 3 + 3) & ~3u, size = 54 + row * uint32_t(h);
  Bytes b(size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, size), put32(10, 54), put32(14, 40), put32(18, uint32_t(w)), put32(22, uint32_t(h));
  b[26] = 1, b[28] = 24;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = b.data() + 54 + size_t(h - 1 - y) * row;  // bottom-up
    for (int32_t x = 0; x < w; ++x)
      p[3 * x] = uint8_t(x), p[3 * x + 1] = uint8_t(y), p[3 * x + 2] = uint8_t(x + y);
  }
  return b;
}

TEST_F(ArchiveFrames, EntriesAreJudgedByTheirFirstBytesBeforeTheRestIsRead) {
  // A named image of nothing but zeros is refused from its first bytes; an image larger than that first
  // read arrives whole.
  testing::TempDir dir;
  const std::string zip =
      dir.Write("mixed.zip", ZipOf({{"zeros.png", Bytes(8 << 20, 0)}, {"big.bmp", PatternBmp(300, 200)}}));
  ASSERT_EQ(CountFileFrames(zip), 2);
  ZIziraRiZE io;
  EXPECT_FALSE(io.LoadFromFile(zip + "::0"));
  EXPECT_NE(io.AbortReason().find("zeros.png is not an image"), std::string::npos) << io.AbortReason();
  TIESpillBuffer data;
  std::string why;
  EXPECT_FALSE(ReadArchiveEntry(zip, "zeros.png", data, why));
  EXPECT_NE(why.find("not an image"), std::string::npos) << why;

  ASSERT_TRUE(io.LoadFromFile(zip + "::1")) << io.AbortReason();
  TIEBitmap rgb;
  rgb.Assign(*io.IEBitmap());
  rgb.SetPixelFormat(ie24RGB);
  ASSERT_EQ(rgb.Width(), 300);
  ASSERT_EQ(rgb.Height(), 200);
  int wrong = 0;
  for (int32_t y = 0; y < 200; ++y) {
    const uint8_t* p = rgb.Scanline(y);
    for (int32_t x = 0; x < 300; ++x)
      wrong += p[3 * x] != uint8_t(x) || p[3 * x + 1] != uint8_t(y) || p[3 * x + 2] != uint8_t(x + y);
  }
  EXPECT_EQ(wrong, 0);
  ASSERT_TRUE(ReadArchiveEntry(zip, "big.bmp", data, why)) << why;
  EXPECT_EQ(data.Bytes(), PatternBmp(300, 200));
  EXPECT_FALSE(data.Spilled());
}

TEST_F(ArchiveFrames, LargeEntriesGoToTheFileStore) {
  testing::TempDir dir;
  const Bytes bmp = PatternBmp(2400, 2400);  // 17 MB, past the memory threshold
  ASSERT_GT(int64_t(bmp.size()), TIESpillBuffer::kDefaultSpillBytes);
  const std::string zip = dir.Write("large.zip", ZipOf({{"large.bmp", bmp}}));
  TIESpillBuffer data;
  std::string why;
  ASSERT_TRUE(ReadArchiveEntry(zip, "large.bmp", data, why)) << why;
  EXPECT_TRUE(data.Spilled());
  EXPECT_TRUE(data.Bytes() == bmp);
  ZIziraRiZE io;
  ASSERT_TRUE(io.LoadFromFile(zip + "/large.bmp")) << io.AbortReason();
  EXPECT_EQ(io.IEBitmap()->Width(), 2400);
}

// A 1x1 RGB PNG (red), with a text chunk of `text` bytes after its header when asked for.
Bytes TinyPng(size_t text = 0) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, Bytes data) {
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    const uint32_t n = uint32_t(data.size()), crc = uint32_t(crc32(0, body.data(), uInt(body.size())));
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(n >> s));
    out.insert(out.end(), body.begin(), body.end());
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(crc >> s));
  };
  chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
  if (text > 0) {
    Bytes words(text, 'a');
    words[0] = 'K', words[1] = 0;
    chunk("tEXt", words);
  }
  const uint8_t raw[4] = {0, 255, 0, 0};
  Bytes packed(64);
  uLongf size = packed.size();
  compress(packed.data(), &size, raw, sizeof raw);
  packed.resize(size);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return out;
}

// An entry of a format whose data is bounded by its pixels is read only as far as its header's image can
// need, and a PNG only up to its IEND chunk: a small bitmap or PNG followed by 40 MB of anything loads, and
// the rest is never read. Bytes that are no PNG chunks after a PNG signature are read whole.
TEST_F(ArchiveFrames, EntriesAreReadOnlyAsFarAsTheirImageCanNeed) {
  testing::TempDir dir;
  const Bytes bmp = PatternBmp(4, 3);
  Bytes padded = bmp;
  padded.resize(bmp.size() + (40 << 20), 0);
  Bytes pngLike = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  pngLike.resize(20 << 20, 0);
  // The second's image data header straddles the first 64 KB read and the next.
  std::vector<Bytes> pngs = {TinyPng(), TinyPng(65536 - 3 - 45)};
  std::vector<size_t> pngSizes;
  for (Bytes& png : pngs) {
    pngSizes.push_back(png.size());
    png.resize(png.size() + (40 << 20), 0);
  }
  const std::string zip = dir.Write(
      "padded.zip",
      ZipOf({{"tiny.bmp", padded}, {"long.png", pngLike}, {"tiny.png", pngs[0]}, {"texts.png", pngs[1]}}));
  TIESpillBuffer data;
  std::string why;
  ASSERT_TRUE(ReadArchiveEntry(zip, "tiny.bmp", data, why)) << why;
  EXPECT_LT(data.Size(), int64_t(17) << 20);
  const Bytes head = data.Bytes();
  EXPECT_TRUE(std::equal(bmp.begin(), bmp.end(), head.begin()));
  ZIziraRiZE io;
  ASSERT_TRUE(io.LoadFromFile(zip + "/tiny.bmp")) << io.AbortReason();
  EXPECT_EQ(io.IEBitmap()->Width(), 4);
  ASSERT_TRUE(ReadArchiveEntry(zip, "long.png", data, why)) << why;
  EXPECT_EQ(data.Size(), int64_t(pngLike.size()));
  for (int k = 0; k < 2; ++k) {
    const std::string name = k == 0 ? "tiny.png" : "texts.png";
    SCOPED_TRACE(name);
    ASSERT_TRUE(ReadArchiveEntry(zip, name, data, why)) << why;
    EXPECT_EQ(data.Size(), int64_t(pngSizes[size_t(k)]));
    ASSERT_TRUE(io.LoadFromFile(zip + "/" + name)) << io.AbortReason();
    EXPECT_EQ(io.IEBitmap()->Width(), 1);
  }
}

TEST_F(ArchiveFrames, AnArchiveReadFromAStreamFromItsPosition) {
  TMemoryStream s(testing::Cat(testing::Str("lead"), testing::ReadWholeFile(Fixture("pics.7z"))));
  s.SetPosition(4);
  TIEBitmap b;
  TIOParams p;
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  LoadArchiveImage(s, 3, b, p, rec);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(p.ImageCount(), 4);

  // The same through the dispatch's stream load.
  s.SetPosition(4);
  ZIziraRiZE io;
  io.Params().SetImageIndex(1);
  ASSERT_TRUE(io.LoadFromStream(s)) << io.AbortReason();
  EXPECT_EQ(io.IEBitmap()->Width(), 5);
  EXPECT_EQ(io.Params().FileType, ioArchive);
}

}  // namespace
}  // namespace lightbox
