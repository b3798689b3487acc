#include "formats/png/apng.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "formats/png/png_test_util.h"
#include "image/iebitmap.h"
#include "io/frame_count.h"
#include "io/zizirarize.h"
#include "platform/service_test_util.h"
#include "streams/endian.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;

const std::string kDir = std::string(LB_SOURCE_DIR) + "/src/formats/png/fixtures/";

struct Loaded {
  bool ok = false;
  std::string reason;
  int32_t count = 0, delay = -1;
  std::vector<std::string> warnings;
  std::vector<uint8_t> rgba;  // red, green, blue, alpha
  int32_t width = 0, height = 0;
};

Loaded Load(const std::string& file, int32_t frame) {
  TIEBitmap bmp;
  ZIziraRiZE io(&bmp);
  Loaded l;
  l.ok = io.LoadFromFile(file + "::" + std::to_string(frame));
  l.reason = io.AbortReason();
  if (!l.ok) return l;
  l.count = io.Params().ImageCount();
  l.delay = io.Params().ImageDelayTime();
  l.warnings = io.Params().LoadWarnings;
  l.width = bmp.Width(), l.height = bmp.Height();
  if (bmp.PixelFormat() != ie24RGB) bmp.SetPixelFormat(ie24RGB);
  TIEBitmap* alpha = bmp.AlphaChannelOpt();
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    const uint8_t* p = bmp.Scanline(y);
    for (int32_t x = 0; x < bmp.Width(); ++x)
      l.rgba.insert(l.rgba.end(),
                    {p[3 * x + 2], p[3 * x + 1], p[3 * x], alpha ? alpha->Scanline(y)[x] : uint8_t(255)});
  }
  return l;
}

// Largest difference between two RGBA frames, where either is visible (colour under alpha 0 is moot).
int MaxDifference(const uint8_t* a, const uint8_t* b, size_t pixels) {
  int worst = 0;
  for (size_t i = 0; i < pixels; ++i, a += 4, b += 4) {
    worst = std::max(worst, std::abs(a[3] - b[3]));
    if (a[3] == 0 && b[3] == 0) continue;
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(a[k] - b[k]));
  }
  return worst;
}

// Every frame, loaded the way the strip loads them (in order, through the dispatch), against ffmpeg's APNG
// decoder (make_apng.py): each blend meets each dispose, and the palette file's default image is not part
// of the animation, so it is frame 0 and the animation's frames follow it.
TEST(AnimatedPng, FramesMatchTheReferenceDecoder) {
  struct Case {
    const char* name;
    int32_t frames, firstAnimated;  // load index of the reference's first frame
    int32_t w, h;
    std::vector<int32_t> delays;
  };
  const Case cases[] = {
      {"apng-blend-dispose", 7, 0, 16, 16, {100, 200, 30, 333, 0, 140, 1000}},
      {"apng-hidden-default", 4, 1, 12, 10, {0, 50, 50, 50}},
  };
  for (const Case& c : cases) {
    ClearApngCompositeCache();
    const std::string file = kDir + c.name + ".png";
    const auto ref = testing::ReadFixture(std::string("src/formats/png/fixtures/") + c.name + ".rgba");
    const size_t frameBytes = size_t(c.w) * size_t(c.h) * 4;
    ASSERT_EQ(ref.size(), frameBytes * size_t(c.frames - c.firstAnimated)) << c.name;
    EXPECT_EQ(CountFileFrames(file), c.frames) << c.name;
    for (int32_t f = 0; f < c.frames; ++f) {
      const int64_t drawn = ApngFramesDrawn();
      const Loaded l = Load(file, f);
      ASSERT_TRUE(l.ok) << c.name << " frame " << f << ": " << l.reason;
      EXPECT_EQ(l.count, c.frames);
      EXPECT_EQ(l.delay, c.delays[size_t(f)]) << c.name << " frame " << f;
      EXPECT_TRUE(l.warnings.empty()) << c.name << " frame " << f << ": " << l.warnings[0];
      ASSERT_EQ(l.width, c.w);
      ASSERT_EQ(l.height, c.h);
      // In order, each load draws one frame at most: the composite is kept between loads.
      EXPECT_LE(ApngFramesDrawn() - drawn, 1) << c.name << " frame " << f;
      if (f < c.firstAnimated) continue;
      EXPECT_LE(MaxDifference(l.rgba.data(), ref.data() + size_t(f - c.firstAnimated) * frameBytes,
                              size_t(c.w) * size_t(c.h)),
                1)
          << c.name << " frame " << f;
    }
  }
}

// Frame 0 is the default image exactly as the still reader gives it, and a load out of order or from a
// fresh cache gives the same frame as one in order.
TEST(AnimatedPng, FrameZeroIsTheStillImageAndOrderDoesNotMatter) {
  const std::string file = kDir + "apng-blend-dispose.png";
  ClearApngCompositeCache();
  std::vector<Loaded> inOrder;
  for (int32_t f = 0; f < 7; ++f) inOrder.push_back(Load(file, f));
  // The still reader, with the animation chunks cut out.
  auto bytes = testing::ReadFixture("src/formats/png/fixtures/apng-blend-dispose.png");
  std::vector<uint8_t> still(bytes.begin(), bytes.begin() + 8);
  for (size_t pos = 8; pos + 12 <= bytes.size();) {
    const size_t len = size_t(bytes[pos]) << 24 | size_t(bytes[pos + 1]) << 16 | size_t(bytes[pos + 2]) << 8 |
                       bytes[pos + 3];
    const std::string type(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
    if (type != "acTL" && type != "fcTL" && type != "fdAT")
      still.insert(still.end(), bytes.begin() + long(pos), bytes.begin() + long(pos + 12 + len));
    pos += 12 + len;
  }
  const fs::path plain = fs::temp_directory_path() / ("lb_apng_still_" + std::to_string(getpid()) + ".png");
  std::ofstream(plain, std::ios::binary)
      .write(reinterpret_cast<const char*>(still.data()), long(still.size()));
  const Loaded s = Load(plain.string(), 0);
  fs::remove(plain);
  ASSERT_TRUE(s.ok) << s.reason;
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(inOrder[0].rgba, s.rgba);

  for (int32_t f : {5, 2, 6, 0, 3}) {
    EXPECT_EQ(Load(file, f).rgba, inOrder[size_t(f)].rgba) << "frame " << f << " after another";
    ClearApngCompositeCache();
    EXPECT_EQ(Load(file, f).rgba, inOrder[size_t(f)].rgba) << "frame " << f << " fresh";
  }
  const Loaded past = Load(file, 7);
  EXPECT_FALSE(past.ok);
  EXPECT_NE(past.reason.find("no frame 7"), std::string::npos) << past.reason;
}

}  // namespace
}  // namespace lightbox

namespace lightbox {
namespace {

// Chunk k of a PNG (k counts every chunk after the signature): where its body starts and its length.
struct ChunkAt {
  size_t body = 0, length = 0;
};
std::vector<std::pair<std::string, ChunkAt>> Chunks(const std::vector<uint8_t>& png) {
  std::vector<std::pair<std::string, ChunkAt>> out;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const size_t len = LoadBE32(&png[pos]);
    out.push_back({std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4), {pos + 8, len}});
    pos += 12 + len;
  }
  return out;
}

// The n-th chunk of a type (0 first).
ChunkAt Find(const std::vector<uint8_t>& png, const char* type, int n) {
  for (const auto& [t, c] : Chunks(png))
    if (t == type && n-- == 0) return c;
  ADD_FAILURE() << "no " << type;
  return {};
}

void SetBE32(std::vector<uint8_t>& png, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) png[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Checksums made right again, so that only the animation's own checks see the damage.
void FixChecksums(std::vector<uint8_t>& png) {
  for (const auto& [t, c] : Chunks(png)) {
    if (c.body + c.length + 4 > png.size()) break;
    SetBE32(png, c.body + c.length, uint32_t(crc32(0, &png[c.body - 4], uInt(c.length + 4))));
  }
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += w + "; ";
  return s;
}

// Damaged frames follow the lenient rules: the frame is not drawn (its load says why, and shows the canvas
// as the frames before left it), and every other frame still loads. Counts follow what the file holds.
TEST(AnimatedPng, DamagedFramesAreSkippedWithAWarning) {
  const auto good = testing::ReadFixture("src/formats/png/fixtures/apng-blend-dispose.png");
  const auto ref = testing::ReadFixture("src/formats/png/fixtures/apng-blend-dispose.rgba");
  // Frame 1 (8 x 8 at 4, 4) is disposed to the background: a frame 2 not drawn shows frame 1 without it.
  std::vector<uint8_t> frame1Disposed(ref.begin() + 1024, ref.begin() + 2048);
  for (int y = 4; y < 12; ++y)
    for (int x = 4; x < 12; ++x) frame1Disposed[size_t(y * 16 + x) * 4 + 3] = 0;

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int32_t count;
    int32_t frame;        // the frame whose load warns
    const char* warning;  // part of its warning
    bool showsFrame1Disposed;
  };
  const Case cases[] = {
      {"frame 2 outside the canvas", [](auto& p) { SetBE32(p, Find(p, "fcTL", 2).body + 12, 11); }, 7, 2,
       "outside the canvas", true},
      {"frame 2 of no width", [](auto& p) { SetBE32(p, Find(p, "fcTL", 2).body + 4, 0); }, 7, 2, "no size",
       true},
      {"frame 2 with an unknown blend", [](auto& p) { p[Find(p, "fcTL", 2).body + 25] = 2; }, 7, 2, "unknown",
       true},
      {"frame 2's data out of sequence", [](auto& p) { SetBE32(p, Find(p, "fdAT", 1).body, 99); }, 7, 2,
       "out of sequence", true},
      {"frame 2's data not deflate",
       [](auto& p) {
         const ChunkAt c = Find(p, "fdAT", 1);
         for (size_t i = 4; i < c.length; ++i) p[c.body + i] ^= 0x5A;
       },
       7, 2, "frame 2 is not drawn", true},
      {"more frames declared than held", [](auto& p) { SetBE32(p, Find(p, "acTL", 0).body, 9); }, 7, 6,
       "declares 9 frames", false},
      {"fewer frames declared than held", [](auto& p) { SetBE32(p, Find(p, "acTL", 0).body, 5); }, 5, 4,
       "left out", false},
      {"the file cut inside frame 5's data", [](auto& p) { p.resize(Find(p, "fdAT", 5).body + 10); }, 6, 5,
       "ends early", false},
  };
  const fs::path file = fs::temp_directory_path() / ("lb_apng_damaged_" + std::to_string(getpid()) + ".png");
  for (const Case& c : cases) {
    ClearApngCompositeCache();
    auto png = good;
    c.damage(png);
    FixChecksums(png);
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(png.data()), long(png.size()));
    EXPECT_EQ(CountFileFrames(file.string()), c.count) << c.what;
    for (int32_t f = 0; f < c.count; ++f) {
      const Loaded l = Load(file.string(), f);
      ASSERT_TRUE(l.ok) << c.what << ", frame " << f << ": " << l.reason;
      EXPECT_EQ(l.count, c.count) << c.what;
      const std::string said = Joined(l.warnings);
      if (f == c.frame) {
        EXPECT_NE(said.find(c.warning), std::string::npos) << c.what << ": " << said;
      }
      if (f == 2 && c.showsFrame1Disposed) {
        EXPECT_EQ(MaxDifference(l.rgba.data(), frame1Disposed.data(), 256), 0) << c.what;
      }
      // Frames before the damage are untouched.
      if (f < 2) {
        EXPECT_LE(MaxDifference(l.rgba.data(), ref.data() + size_t(f) * 1024, 256), 1) << c.what << " " << f;
      }
    }
  }
  fs::remove(file);
}

}  // namespace
}  // namespace lightbox

namespace lightbox {
namespace {

// A few kilobytes claiming a 20000 x 20000 canvas (within the pixel limit) are refused before the canvas
// is allocated, as the still reader refuses the default image: its image data cannot hold that picture.
TEST(AnimatedPng, ACanvasTheImageDataCannotHoldIsRefused) {
  auto png = testing::ReadFixture("src/formats/png/fixtures/apng-blend-dispose.png");
  SetBE32(png, 16, 20000);
  SetBE32(png, 20, 20000);
  FixChecksums(png);
  const fs::path file = fs::temp_directory_path() / ("lb_apng_claim_" + std::to_string(getpid()) + ".png");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), long(png.size()));
  for (int32_t frame : {0, 1, 6}) {
    const Loaded l = Load(file.string(), frame);
    EXPECT_FALSE(l.ok) << frame;
    EXPECT_EQ(l.reason, "the file ends early") << frame;
  }
  fs::remove(file);
}

}  // namespace
}  // namespace lightbox

namespace lightbox {
namespace {

// The strip loads frames on every core: threads stepping through one file at once each get every frame
// right (a load takes the file's composite out while it draws, so two never share one).
TEST(AnimatedPng, ThreadsLoadingOneFileAtOnceGetTheSameFrames) {
  const std::string file = kDir + "apng-blend-dispose.png";
  ClearApngCompositeCache();
  std::vector<std::vector<uint8_t>> expected;
  for (int32_t f = 0; f < 7; ++f) expected.push_back(Load(file, f).rgba);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int32_t f = 0; f < 7; ++f) {
          const int32_t frame = (f + t) % 7;
          if (Load(file, frame).rgba != expected[size_t(frame)]) ++wrong;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace lightbox
