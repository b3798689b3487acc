#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstring>

#include "formats/webp/webp_probe.h"
#include "io/frame_count.h"
#include "io/io_test_support.h"
#include "io/zizirarize.h"
#include "platform/service_image.h"
#include "platform/service_test_util.h"
#include "platform/webp_engine.h"

namespace lightbox {
namespace {

using testing::DecodeWith;
using testing::ReadFixture;

const char kDir[] = "src/formats/webp/fixtures/";

std::vector<uint8_t> Fixture(const char* name) {
  return ReadFixture(std::string(kDir) + name);
}

struct Pixel {
  uint8_t b, g, r, a;
};
Pixel At(TIEBitmap& bmp, int x, int y) {
  const uint8_t* p = bmp.Scanline(y) + 3 * x;
  TIEBitmap* a = bmp.AlphaChannelOpt();
  return {p[0], p[1], p[2], a ? a->Scanline(y)[x] : uint8_t(255)};
}

TEST(WebPReader, LosslessWithAlphaMatchesTheSourcePattern) {
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEWebPDecode, Fixture("lossless-alpha.webp"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_EQ(bmp.Width(), 24);
  ASSERT_EQ(bmp.Height(), 16);
  EXPECT_EQ(params.SamplesPerPixel, 4);
  EXPECT_EQ(params.ImageCount(), 1);
  testing::ExpectPattern(bmp, true);
}

TEST(WebPReader, LossyMatchesTheLibraryDecoder) {
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEWebPDecode, Fixture("lossy.webp"), &bmp, params);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(bmp.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  // dwebp's output, from make_fixtures.sh.
  EXPECT_EQ(testing::PixelChecksum(bmp), 0xcf485820cc581facull);
}

// The animation of make_fixtures.sh: red; a half-transparent blue square blended at (8, 8) and then
// disposed to the background; an opaque green square at (0, 0).
TEST(WebPReader, AnimationFramesAreCompositedWithBlendAndDispose) {
  const auto data = Fixture("animated.webp");
  EXPECT_EQ(IEWebPFrameCount(data.data(), data.size()), 3);
  const int32_t delays[] = {100, 200, 300};
  for (int32_t frame = 0; frame < 3; ++frame) {
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEWebPDecode, data, &bmp, params, frame);
    ASSERT_TRUE(r.ok) << frame << ": " << r.reason;
    ASSERT_EQ(bmp.Width(), 16);
    EXPECT_EQ(params.ImageCount(), 3);
    EXPECT_EQ(params.WEBP_DelayTime, delays[frame]);
    Pixel corner = At(bmp, 1, 1), square = At(bmp, 12, 12), elsewhere = At(bmp, 12, 2);
    EXPECT_EQ(elsewhere.r, 255) << frame;
    EXPECT_EQ(elsewhere.a, 255) << frame;
    if (frame == 0) {
      EXPECT_EQ(square.r, 255);
    }
    if (frame == 1) {
      // Blended: half blue over red, opaque.
      EXPECT_NEAR(square.r, 127, 2);
      EXPECT_NEAR(square.b, 128, 2);
      EXPECT_EQ(square.a, 255);
    }
    if (frame == 2) {
      EXPECT_EQ(square.a, 0) << "disposed to the transparent background";
      EXPECT_EQ(corner.g, 255);
      EXPECT_EQ(corner.r, 0);
    } else {
      EXPECT_EQ(corner.r, 255) << frame;
    }
  }
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEWebPDecode, data, &bmp, params, 3);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("no frame 3"), std::string::npos) << r.reason;
}

TEST(WebPReader, ParamsOnlyReadsTheHeaderWithoutPixels) {
  TIOParams params;
  auto r = DecodeWith(IEWebPDecode, Fixture("animated.webp"), nullptr, params, 0, true);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(params.Width, 16);
  EXPECT_EQ(params.Height, 16);
  EXPECT_EQ(params.ImageCount(), 3);
}

TEST(WebPReader, TruncatedCorruptAndOversizedFilesFailWithAReason) {
  testing::ExpectTruncationsFail(IEWebPDecode, Fixture("lossy.webp"));
  testing::ExpectTruncationsFail(IEWebPDecode, Fixture("animated.webp"));
  testing::ExpectPixelLimitRefuses(IEWebPDecode, Fixture("lossy.webp"), 24 * 16);
  testing::ExpectPixelLimitRefuses(IEWebPDecode, Fixture("animated.webp"), 16 * 16);
  // The bitstream damaged behind an intact container.
  auto bad = Fixture("lossy.webp");
  for (size_t i = 30; i < bad.size(); ++i) bad[i] ^= 0x5A;
  TIEBitmap bmp;
  TIOParams params;
  auto r = DecodeWith(IEWebPDecode, bad, &bmp, params);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.reason.empty());
}

// A flat grey picture, losslessly encoded: a few hundred bytes for millions of pixels. The whole file.
std::vector<uint8_t> FlatLossless(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0x80);
  uint8_t* out = nullptr;
  const size_t n = WebPEncodeLosslessBGRA(px.data(), w, h, w * 4, &out);
  std::vector<uint8_t> file(out, out + n);
  WebPFree(out);
  return file;
}

void Put(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// An animation of one flat side x side frame at (0, 0) on a canvas x canvas canvas.
std::vector<uint8_t> OneFrameAnimation(int canvas, int side) {
  const auto still = FlatLossless(side, side);
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  Put(out, 10, 4);
  Put(out, 0x12, 4);  // animation and alpha
  Put(out, uint32_t(canvas - 1), 3);
  Put(out, uint32_t(canvas - 1), 3);
  out.insert(out.end(), {'A', 'N', 'I', 'M'});
  Put(out, 6, 4);
  Put(out, 0, 4);
  Put(out, 0, 2);
  out.insert(out.end(), {'A', 'N', 'M', 'F'});
  Put(out, uint32_t(16 + still.size() - 12), 4);
  Put(out, 0, 3);
  Put(out, 0, 3);
  Put(out, uint32_t(side - 1), 3);
  Put(out, uint32_t(side - 1), 3);
  Put(out, 100, 3);
  Put(out, 0, 1);
  out.insert(out.end(), still.begin() + 12, still.end());
  const uint32_t riff = uint32_t(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[size_t(4 + i)] = uint8_t(riff >> (8 * i));
  return out;
}

// A few hundred bytes may not make the library allocate gigabytes: past the allowance, a still must get
// through its first rows and an animation's frames must cover a quarter of its canvas before anything is
// allocated (make_claims.py writes the two refused files). Flat pictures that small files truly hold still
// load.
TEST(WebPReader, ClaimsTheDataCannotCoverAreRefusedBeforeAllocating) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool loads;
  };
  const Case cases[] = {
      {"16383 x 16383 canvas, three 1 x 1 frames", Fixture("claim-canvas.webp"), false},
      {"16384 x 16384 lossless header over zeros", Fixture("claim-vp8l.webp"), false},
      {"4800 x 4800 flat lossless still", FlatLossless(4800, 4800), true},
      {"4200 x 4200 canvas, one 2100 x 2100 frame", OneFrameAnimation(4200, 2100), true},
      {"4200 x 4200 canvas, one 2099 x 2099 frame", OneFrameAnimation(4200, 2099), false},
  };
  for (const Case& c : cases) {
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEWebPDecode, c.file, &bmp, params);
    EXPECT_EQ(r.ok, c.loads) << c.what << ": " << r.reason;
    if (c.loads) {
      EXPECT_EQ(bmp.Scanline(0)[0], 0x80) << c.what;
    } else {
      EXPECT_EQ(r.reason, kServiceUnbackedReason) << c.what;
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LB_CAPPED_ADDRESS_SPACE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LB_CAPPED_ADDRESS_SPACE 0
#endif
#endif
#ifndef LB_CAPPED_ADDRESS_SPACE
#define LB_CAPPED_ADDRESS_SPACE 1
#endif

// An animation whose canvas cannot be allocated says so; it is not reported as a damaged file. The load
// runs in a child whose address space leaves room for the bitmap but not for a canvas of the same size.
TEST(WebPReader, AnAnimationWithoutMemoryForItsCanvasesSaysSo) {
  if (!LB_CAPPED_ADDRESS_SPACE) GTEST_SKIP() << "the sanitizers need the address space the cap takes away";
  const auto file = OneFrameAnimation(6000, 6000);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // The bitmap and its alpha channel take 144 MB; the canvas as much again.
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(200) << 20);
    rlimit limit{cap, cap};
    setrlimit(RLIMIT_AS, &limit);
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEWebPDecode, file, &bmp, params);
    const std::string said = r.ok ? "decoded" : r.reason;
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
  EXPECT_EQ(said, "not enough memory for the WebP animation");
}

// Through the dispatch: sniffed, counted and addressed by frame like the built-in formats.
TEST(WebPReader, DispatchCountsAndLoadsFrames) {
  const std::string file = std::string(LB_SOURCE_DIR) + "/" + kDir + "animated.webp";
  EXPECT_EQ(CountFileFrames(file), 3);
  TIEBitmap bmp;
  ZIziraRiZE io(&bmp);
  ASSERT_TRUE(io.LoadFromFile(file + "::2"));
  EXPECT_EQ(io.Params().FileType, ioWEBP);
  EXPECT_EQ(io.Params().ImageIndex(), 2);
  EXPECT_EQ(io.Params().ImageDelayTime(), 300);
  EXPECT_EQ(bmp.Width(), 16);
  const std::string still = std::string(LB_SOURCE_DIR) + "/" + kDir + "lossy.webp";
  EXPECT_EQ(CountFileFrames(still), 1);
  TMemoryStream text(std::vector<uint8_t>{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'});
  EXPECT_TRUE(IsWebPStream(text));
  EXPECT_FALSE(io.LoadFromStream(text));
  EXPECT_FALSE(io.AbortReason().empty());
}

// Frames loaded one after the other (as the strip does) are each decoded once: the engine keeps the
// decoder where the last load left it. A frame before that one starts again from the first; a file whose
// bytes differ (here only a frame's delay) never continues another's decoder. Every frame is the one a fresh
// decoder gives.
TEST(WebPReader, FramesInOrderDecodeEachFrameOnce) {
  const auto data = Fixture("animated.webp");
  auto retimed = data;
  size_t anmf = 0;
  for (int seen = 0; seen < 2; ++anmf)
    if (std::memcmp(&retimed[anmf], "ANMF", 4) == 0) ++seen;
  ASSERT_EQ(retimed[anmf - 1 + 20], 200) << "frame 1's delay, low byte";
  retimed[anmf - 1 + 20] = 201;

  auto checksum = [](const std::vector<uint8_t>& file, int32_t frame, bool fresh) {
    if (fresh) IEWebPClearAnimationCache();
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEWebPDecode, file, &bmp, params, frame);
    EXPECT_TRUE(r.ok) << frame << ": " << r.reason;
    return testing::PixelChecksum(bmp) ^ testing::PixelChecksum(*bmp.AlphaChannel());
  };
  uint64_t expected[3];
  for (int32_t f = 0; f < 3; ++f) expected[f] = checksum(data, f, true);

  IEWebPClearAnimationCache();
  struct Step {
    const std::vector<uint8_t>* file;
    int32_t frame;
    int64_t decodes;
  };
  const Step steps[] = {{&data, 0, 1}, {&data, 1, 1},    {&data, 2, 1}, {&data, 2, 0},
                        {&data, 1, 2}, {&retimed, 2, 3}, {&data, 2, 1}};
  for (const Step& s : steps) {
    const int64_t before = IEWebPAnimationFramesDecoded();
    EXPECT_EQ(checksum(*s.file, s.frame, false), expected[s.frame]) << "frame " << s.frame;
    EXPECT_EQ(IEWebPAnimationFramesDecoded() - before, s.decodes)
        << "frame " << s.frame << (s.file == &retimed ? " of the retimed copy" : "");
  }
}

struct AnimFrame {
  int x, y, w, h;
  bool disposeBackground, blend, lossy;
  uint32_t seed;
  std::vector<int> alphas;  // the values the frame's alpha is drawn from; {255} for an opaque frame
};

// An animation of frames with random pixels: lossless frames carry their alpha exactly, lossy ones carry
// an alpha chunk unless they are opaque.
std::vector<uint8_t> RandomAnimation(int cw, int ch, const std::vector<AnimFrame>& frames) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  Put(out, 10, 4);
  Put(out, 0x12, 4);
  Put(out, uint32_t(cw - 1), 3);
  Put(out, uint32_t(ch - 1), 3);
  out.insert(out.end(), {'A', 'N', 'I', 'M'});
  Put(out, 6, 4);
  Put(out, 0, 4);
  Put(out, 0, 2);
  for (const AnimFrame& f : frames) {
    uint32_t state = f.seed;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    std::vector<uint8_t> px(size_t(f.w) * size_t(f.h) * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
      for (int k = 0; k < 3; ++k) px[i + size_t(k)] = uint8_t(next() >> 24);
      const int pick = int((next() >> 16) % f.alphas.size());
      px[i + 3] = uint8_t(f.alphas[size_t(pick)] < 0 ? next() >> 24 : uint32_t(f.alphas[size_t(pick)]));
    }
    uint8_t* enc = nullptr;
    const size_t n = f.lossy ? WebPEncodeBGRA(px.data(), f.w, f.h, f.w * 4, 90, &enc)
                             : WebPEncodeLosslessBGRA(px.data(), f.w, f.h, f.w * 4, &enc);
    std::vector<uint8_t> still(enc, enc + n);
    WebPFree(enc);
    // After the RIFF header, an extended still starts with its VP8X chunk, which a frame leaves out.
    const size_t skip = std::memcmp(&still[12], "VP8X", 4) == 0 ? 30 : 12;
    out.insert(out.end(), {'A', 'N', 'M', 'F'});
    Put(out, uint32_t(16 + still.size() - skip), 4);
    Put(out, uint32_t(f.x / 2), 3);
    Put(out, uint32_t(f.y / 2), 3);
    Put(out, uint32_t(f.w - 1), 3);
    Put(out, uint32_t(f.h - 1), 3);
    Put(out, 100, 3);
    Put(out, (f.disposeBackground ? 1u : 0u) | (f.blend ? 0u : 2u), 1);
    out.insert(out.end(), still.begin() + long(skip), still.end());
  }
  const uint32_t riff = uint32_t(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[size_t(4 + i)] = uint8_t(riff >> (8 * i));
  return out;
}

// Frames composed by the engine are those of libwebp's own animation decoder, to the bit: key frames by
// each of its rules, disposal to the background followed by a blended frame (not blended where the disposed
// frame was), translucent lossless and lossy frames, an opaque lossy frame, in order and out of order.
TEST(WebPReader, AnimationFramesAreTheLibraryDecodersExactly) {
  const std::vector<int> translucent = {0, 0, 255, 255, 128, -1};
  const std::vector<AnimFrame> frames = {
      {0, 0, 40, 30, false, true, false, 1, translucent},   // the first: a key frame
      {6, 4, 20, 16, true, true, false, 2, translucent},    // disposed to the background
      {10, 8, 24, 20, false, true, false, 3, translucent},  // blended, partly over the disposed area
      {2, 18, 16, 10, true, true, true, 4, translucent},    // lossy with alpha, disposed
      {0, 0, 40, 30, true, false, false, 5, translucent},   // full and not blended: a key frame
      {30, 20, 10, 10, true, true, false, 6, translucent},  // after a full disposed frame: a key frame
      {4, 4, 12, 12, false, true, false, 7, translucent},   // after a disposed key frame: a key frame
      {20, 2, 18, 14, false, true, false, 8, translucent},
      {8, 6, 12, 12, false, true, true, 9, {255}},  // opaque lossy
  };
  const auto file = RandomAnimation(40, 30, frames);
  std::vector<std::vector<uint8_t>> expected;
  {
    WebPAnimDecoderOptions options;
    ASSERT_TRUE(WebPAnimDecoderOptionsInit(&options));
    options.color_mode = MODE_BGRA;
    WebPData d{file.data(), file.size()};
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&d, &options);
    ASSERT_NE(dec, nullptr);
    uint8_t* canvas = nullptr;
    int timestamp = 0;
    while (WebPAnimDecoderGetNext(dec, &canvas, &timestamp))
      expected.emplace_back(canvas, canvas + 40 * 30 * 4);
    WebPAnimDecoderDelete(dec);
  }
  ASSERT_EQ(expected.size(), frames.size());
  auto ours = [&](int32_t frame) {
    TIEBitmap bmp;
    TIOParams params;
    auto r = DecodeWith(IEWebPDecode, file, &bmp, params, frame);
    EXPECT_TRUE(r.ok) << frame << ": " << r.reason;
    std::vector<uint8_t> bgra;
    for (int y = 0; y < bmp.Height(); ++y)
      for (int x = 0; x < bmp.Width(); ++x) {
        const Pixel p = At(bmp, x, y);
        bgra.insert(bgra.end(), {p.b, p.g, p.r, p.a});
      }
    return bgra;
  };
  IEWebPClearAnimationCache();
  for (int32_t f = 0; f < int32_t(frames.size()); ++f)
    EXPECT_EQ(ours(f), expected[size_t(f)]) << "frame " << f;
  for (int32_t f : {5, 2, 8, 3}) EXPECT_EQ(ours(f), expected[size_t(f)]) << "frame " << f << " out of order";
}

// lossless-alpha.webp (24 x 16, a simple VP8L file) in an extended container with an EXIF chunk whose
// only entry is the orientation.
std::vector<uint8_t> WithOrientation(uint16_t orientation) {
  const auto simple = Fixture("lossless-alpha.webp");
  auto put32 = [](std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  put32(out, 10);
  // Flags: EXIF (0x08) and alpha (0x10); canvas width - 1 and height - 1 in 24 bits each.
  for (uint8_t b : {0x18, 0, 0, 0, 23, 0, 0, 15, 0, 0}) out.push_back(b);
  out.insert(out.end(), simple.begin() + 12, simple.end());
  const uint8_t exif[] = {
      'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation),
      0,   0,   0,  0, 0, 0, 0};
  out.insert(out.end(), {'E', 'X', 'I', 'F'});
  put32(out, sizeof exif);
  out.insert(out.end(), std::begin(exif), std::end(exif));
  const uint32_t riff = uint32_t(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[size_t(4 + i)] = uint8_t(riff >> (8 * i));
  return out;
}

// The EXIF orientation turns the picture upright under the setting JPEG photos are turned by; without it
// the picture stays as stored and the orientation is reported.
TEST(WebPReader, ExifOrientationTurnsThePictureUpright) {
  TIEBitmap plain;
  {
    TIOParams params;
    ASSERT_TRUE(DecodeWith(IEWebPDecode, Fixture("lossless-alpha.webp"), &plain, params).ok);
  }
  struct Case {
    uint16_t orientation;
    bool adjust;
    int32_t w, h;
    // Where the stored pixel (x, y) lands.
    std::pair<int, int> (*to)(int x, int y);
  };
  const Case cases[] = {
      {6, true, 16, 24,
       [](int x, int y) {
         return std::pair{15 - y, x};
       }},
      {2, true, 24, 16,
       [](int x, int y) {
         return std::pair{23 - x, y};
       }},
      {6, false, 24, 16,
       [](int x, int y) {
         return std::pair{x, y};
       }},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string file = dir.Write("turned.webp", WithOrientation(c.orientation));
    TIEBitmap bmp;
    ZIziraRiZE io(&bmp);
    io.Params().SetEnableAdjustOrientation(c.adjust);
    ASSERT_TRUE(io.LoadFromFile(file)) << io.AbortReason();
    ASSERT_EQ(bmp.Width(), c.w) << c.orientation;
    ASSERT_EQ(bmp.Height(), c.h) << c.orientation;
    EXPECT_EQ(io.Params().EXIF_Orientation(), c.adjust ? 1 : c.orientation);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x) {
        const auto [tx, ty] = c.to(x, y);
        const Pixel a = At(plain, x, y), b = At(bmp, tx, ty);
        ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a)
            << "orientation " << c.orientation << " pixel " << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace lightbox
