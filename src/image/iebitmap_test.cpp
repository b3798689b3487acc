#include "image/iebitmap.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "image/iemask.h"
#include "image/settings.h"
#include "os/parallel.h"

namespace lightbox {

// Lets tests limit the contiguous block size so the fragment path can be reached.
struct TIEBitmapAccess {
  static void SetMaxBlock(TIEBitmap& b, int64_t v) { b.maxBlock_ = v; }
};

namespace {

// Restores the global settings a test changed.
class SettingsGuard {
 public:
  SettingsGuard() : saved_(IEGlobalSettings()) {}
  ~SettingsGuard() { IEGlobalSettings() = saved_; }

 private:
  TIEGlobalSettings saved_;
};

TEST(IEBitmapGeometry, RowLengths) {
  struct Case {
    TIEPixelFormat f;
    int32_t width, alignment;
    int64_t rowLen;
  } cases[] = {
      {ie1g, 1, 32, 4},    {ie1g, 33, 32, 8},    {ie24RGB, 1, 32, 4},  {ie24RGB, 3, 32, 12},
      {ie48RGB, 1, 32, 8}, {ie16g, 3, 32, 8},    {ie32RGB, 5, 32, 20}, {ie24RGB, 3, 8, 9},
      {ie1g, 9, 8, 2},     {ie24RGB, 3, 16, 10}, {ieCIELab, 2, 32, 8}, {ie8p, 5, 32, 8},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    b.SetBitAlignment(c.alignment);
    ASSERT_TRUE(b.Allocate(c.width, 2, c.f));
    EXPECT_EQ(b.RowLen(), c.rowLen) << int(c.f) << " w=" << c.width << " a=" << c.alignment;
    EXPECT_EQ(b.BitCount(), kPixelFormatBitCount[c.f]);
    EXPECT_EQ(b.ChannelCount(), kPixelFormatChannels[c.f]);
  }
}

TEST(IEBitmapGeometry, RefusesInvalidAndOversizedImages) {
  SettingsGuard guard;
  TIEBitmap b;
  EXPECT_FALSE(b.Allocate(0, 5, ie24RGB));
  EXPECT_FALSE(b.Allocate(5, -1, ie24RGB));
  EXPECT_FALSE(b.Allocate(5, 5, ieNull));
  EXPECT_TRUE(b.IsEmpty());

  // The pixel gate: exactly the limit passes, one pixel more fails and leaves an empty bitmap.
  b.SetPixelLimit(100);
  EXPECT_TRUE(b.Allocate(10, 10, ie24RGB));
  EXPECT_FALSE(b.Allocate(101, 1, ie24RGB));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Scanline(0), nullptr);

  // A row that does not fit in 32 bits fails cleanly even with the gate open.
  b.SetPixelLimit(INT64_MAX);
  EXPECT_EQ(IERowLen(INT32_MAX, 48, 32), -1);
  EXPECT_FALSE(b.Allocate(INT32_MAX, 1, ie48RGB));
  EXPECT_TRUE(b.IsEmpty());
}

TEST(IEBitmapGeometry, OwnPixelLimitOverridesTheGlobalAndReachesTheAlphaChannel) {
  SettingsGuard guard;
  IEGlobalSettings().MaxImagePixels = 100;
  TIEBitmap b;
  b.SetPixelLimit(400);  // larger than the global: a load with a higher limit
  ASSERT_TRUE(b.Allocate(20, 20, ie24RGB, -1, 128));
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 20);
  EXPECT_FALSE(b.Allocate(21, 20, ie24RGB));
  EXPECT_EQ(b.AllocateFailure(), "the image is too large");

  b.SetPixelLimit(10);  // smaller than the global
  EXPECT_FALSE(b.Allocate(4, 3, ie8g));
  EXPECT_TRUE(b.Allocate(5, 2, ie8g));

  b.SetPixelLimit(400);
  ASSERT_TRUE(b.Allocate(20, 20, ie8g));
  TIEBitmap copy;  // copying an existing image is not held to the limit, and the limit is not copied
  copy.Assign(b);
  EXPECT_EQ(copy.Width(), 20);
  EXPECT_NE(copy.AlphaChannel(), nullptr);
  EXPECT_EQ(copy.AlphaChannelOpt()->Width(), 20);
  EXPECT_EQ(copy.PixelLimit(), -1);
  EXPECT_FALSE(copy.Allocate(20, 19, ie24RGB));
  copy.AssignRect(b, 0, 0, 20, 10);
  EXPECT_EQ(copy.Height(), 10);

  TIEMask m;
  EXPECT_FALSE(m.AllocateBits(20, 20, 8));
  EXPECT_TRUE(m.AllocateBits(20, 20, 8, 400));
  EXPECT_FALSE(m.AllocateBits(20, 20, 1, 399));
}

TEST(IEBitmapGeometry, DefaultPixelLimitBoundary) {
  // 2^30 one-bit pixels take 128 MiB of untouched address space; one more pixel is refused.
  TIEBitmap b;
  EXPECT_TRUE(b.Allocate(1 << 15, 1 << 15, ie1g));
  b.FreeImage(true);
  EXPECT_FALSE(b.Allocate((1 << 30) + 1, 1, ie1g));
}

TEST(IEBitmapStorage, ReallocationKeepsPixelsAndAlpha) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(7, 3, ie24RGB, -1, 255));
  b.Scanline(1)[4] = 0x5A;
  b.AlphaChannel()->Scanline(2)[6] = 9;
  ASSERT_TRUE(b.Allocate(7, 3, ie24RGB, -1, 255));
  EXPECT_EQ(b.Scanline(1)[4], 0x5A);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.Alpha(6, 2), 9);
  // A fill value or another format does reallocate.
  ASSERT_TRUE(b.Allocate(7, 3, ie24RGB, 0, 255));
  EXPECT_EQ(b.Scanline(1)[4], 0);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

TEST(IEBitmapStorage, WhiteFillWithTransparentAlpha) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(5, 4, ie24RGB, kIEFillWhiteTransparent, 255));
  EXPECT_EQ(b.Pixels(4, 3), (TRGB{255, 255, 255}));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.Alpha(0, 0), 0);
  EXPECT_EQ(b.Alpha(4, 3), 0);
  EXPECT_FALSE(b.AlphaChannel()->SyncFull());
  // An alpha argument below 255 fills the channel with it.
  ASSERT_TRUE(b.Allocate(2, 2, ie8g, 7, 128));
  EXPECT_EQ(b.Pixels_ie8(1, 1), 7);
  EXPECT_EQ(b.Alpha(1, 1), 128);
}

TEST(IEBitmapStorage, RowAddressingFollowsOrigin) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(3, 4, ie8g));
  ASSERT_EQ(b.Location(), ieMemory);
  // Bottom-up: row 0 is the last row of the block.
  EXPECT_EQ(b.Scanline(0) - b.Scanline(3), 3 * b.RowLen());
  EXPECT_EQ(uintptr_t(b.Scanline(3)) % 64, 0u);
  b.Scanline(0)[0] = 11;
  b.SetOrigin(ieboTOPLEFT);
  EXPECT_EQ(b.Scanline(1) - b.Scanline(0), b.RowLen());
  EXPECT_EQ(b.Scanline(3)[0], 11);  // the same memory, now seen as the bottom row
}

TEST(IEBitmapStorage, MinFileSizeBoundary) {
  const int32_t w = 10, h = 6;
  const int64_t size = IERowLen(w, 24, 32) * h;
  struct Case {
    int64_t minFileSize;
    TIELocation expected;
  } cases[] = {{size, ieMemory}, {size - 1, ieFile}, {size + 1, ieMemory}};
  for (const Case& c : cases) {
    TIEBitmap b;
    b.SetMinFileSize(c.minFileSize);
    ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
    EXPECT_EQ(b.Location(), c.expected) << c.minFileSize;
  }
  // Both directions apply on every allocation.
  TIEBitmap b;
  b.SetMinFileSize(size - 1);
  ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
  EXPECT_EQ(b.Location(), ieFile);
  ASSERT_TRUE(b.Allocate(w, h - 1, ie24RGB));
  EXPECT_EQ(b.Location(), ieMemory);
  ASSERT_TRUE(b.Allocate(w, h, ie24RGB));
  EXPECT_EQ(b.Location(), ieFile);
}

TEST(IEBitmapStorage, DefaultMinFileSizeFromSettings) {
  SettingsGuard guard;
  IEGlobalSettings().DefMinFileSize = 12345;
  EXPECT_EQ(TIEBitmap().MinFileSize(), 12345);
  IEGlobalSettings().DefMinFileSize = -1;
  EXPECT_GT(TIEBitmap().MinFileSize(), 33554432 / 2);
}

void WritePattern(TIEBitmap& b) {
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* r = b.Scanline(y);
    ASSERT_NE(r, nullptr);
    for (int64_t i = 0; i < b.RowLen(); ++i) r[i] = uint8_t(y * 31 + i * 7);
  }
}

void CheckPattern(TIEBitmap& b) {
  for (int32_t y = b.Height() - 1; y >= 0; --y) {
    const uint8_t* r = b.Scanline(y);
    ASSERT_NE(r, nullptr);
    for (int64_t i = 0; i < b.RowLen(); ++i) ASSERT_EQ(r[i], uint8_t(y * 31 + i * 7)) << y << "," << i;
  }
}

TEST(IEBitmapStorage, FileStoreRoundTrip) {
  // Rows of 6000 bytes over 4.2 MB: larger than the small MinFileSize and than one mapping window.
  TIEBitmap b;
  b.SetMinFileSize(1000);
  ASSERT_TRUE(b.Allocate(2000, 700, ie24RGB));
  ASSERT_EQ(b.Location(), ieFile);
  WritePattern(b);
  CheckPattern(b);
  // GetRow keeps several rows mapped at once.
  uint8_t* r1 = b.GetRow(1);
  uint8_t* r600 = b.GetRow(600);
  ASSERT_TRUE(r1 && r600);
  EXPECT_EQ(r1[5], uint8_t(31 + 35));
  EXPECT_EQ(r600[5], uint8_t(600 * 31 + 35));
  b.FreeRow(1);
  b.FreeRow(600);
  // Copies out of and into the store keep every byte.
  TIEBitmap m;
  m.Assign(b);
  EXPECT_EQ(m.Location(), ieMemory);
  CheckPattern(m);
  b.Fill(0x00FF00);
  EXPECT_EQ(b.Pixels(1999, 699), (TRGB{0, 255, 0}));
}

// Mappings of unlinked file-store files in this process.
int StoreMappings() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/IMG") != std::string::npos && line.find("(deleted)") != std::string::npos) ++n;
  return n;
}

TEST(IEBitmapStorage, FileStoreRowsFromSeveralThreadsAtOnce) {
  // Each thread writes its own bands of rows through its own window, bands far smaller than a window, so
  // neighbouring threads' windows overlap; every byte must land where the one-thread walk puts it.
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(1500, 2000, ie8g));
  ASSERT_EQ(b.Location(), ieFile);
  EXPECT_FALSE(b.FileStoreFolder().empty());
  constexpr int32_t kBand = 5;
  PlatformParallelFor(b.Height() / kBand, 6, [&](int64_t band) {
    for (int32_t y = int32_t(band) * kBand; y < int32_t(band + 1) * kBand; ++y) {
      uint8_t* r = b.Scanline(y);
      ASSERT_NE(r, nullptr);
      for (int64_t i = 0; i < b.RowLen(); ++i) r[i] = uint8_t(y * 31 + i * 7);
    }
    b.ReleaseScanlines();
  });
  // Every worker's window is gone; reading maps one for this thread.
  EXPECT_EQ(StoreMappings(), 0);
  CheckPattern(b);  // on this thread, bottom-up
  EXPECT_EQ(StoreMappings(), 1);
}

TEST(IEBitmapStorage, NoRoomAnywhereFailsWithTheReason) {
  SettingsGuard guard;
  IEGlobalSettings().AutoFragmentBitmap = false;
  // 2 PB: no folder has the room and no memory block may be had.
  TIEBitmap b;
  b.SetPixelLimit(int64_t(1) << 62);
  b.SetMinFileSize(0);
  TIEBitmapAccess::SetMaxBlock(b, 1 << 20);
  EXPECT_FALSE(b.Allocate(500'000'000, 1'000'000, ie32RGB));
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_NE(b.AllocateFailure().find("in memory nor in a temporary folder"), std::string::npos)
      << b.AllocateFailure();
  EXPECT_NE(b.AllocateFailure().find("MB free"), std::string::npos) << b.AllocateFailure();
  // The store's failure leaves the image in memory when memory has the room.
  ASSERT_TRUE(b.Allocate(100, 100, ie8g));
  EXPECT_TRUE(b.AllocateFailure().empty());
  b.SetPixelLimit(100);
  EXPECT_FALSE(b.Allocate(100, 99, ie8g));
  EXPECT_EQ(b.AllocateFailure(), "the image is too large");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LB_SANITIZER_RESERVES_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LB_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif

// Runs body in a child process whose address space may grow by only `headroom` bytes; the child's exit code
// (or 128 + signal) is returned.
[[maybe_unused]] int InChildWithAddressSpaceHeadroom(int64_t headroom, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(headroom);
    if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(IEBitmapStorage, RowsThatCannotBeMappedAreSpareRowsAndMarkTheBitmap) {
#ifdef LB_SANITIZER_RESERVES_ADDRESS_SPACE
  GTEST_SKIP() << "the sanitizer's own reservations need the address space this test takes away";
#else
  // Once the address space is exhausted no file-store window can be mapped: every row must still be
  // writable, and the bitmap (and what is copied from it) must say that its pixels were lost.
  const int code = InChildWithAddressSpaceHeadroom(1 << 20, [] {
    TIEBitmap b;
    b.SetMinFileSize(0);
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    const rlimit tight = lim;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_AS, &lim);
    if (!b.Allocate(3000, 4000, ie24RGB) || b.Location() != ieFile) return 10;
    setrlimit(RLIMIT_AS, &tight);
    if (b.StorageFailed()) return 11;
    for (int32_t y = 0; y < b.Height(); ++y) {
      uint8_t* r = b.Scanline(y);
      if (!r) return 12;
      std::memset(r, 0x5A, size_t(b.RowLen()));
    }
    uint8_t* held = b.GetRow(7);
    if (!held) return 13;
    held[0] = 1;
    b.FreeRow(7);
    if (!b.StorageFailed()) return 14;
    setrlimit(RLIMIT_AS, &lim);
    TIEBitmap copy;
    copy.AssignImage(b);
    if (copy.IsEmpty() || !copy.StorageFailed()) return 15;
    b.FreeImage(true);
    if (!b.StorageFailed()) return 16;  // the mark outlives the storage until cleared
    b.ClearStorageFailure();
    if (b.StorageFailed()) return 17;
    return 0;
  });
  EXPECT_EQ(code, 0);
#endif
}

TEST(IEBitmapStorage, ParallelRowsStillRunWhenNoThreadCanStart) {
#ifdef LB_SANITIZER_RESERVES_ADDRESS_SPACE
  GTEST_SKIP() << "the sanitizer's own reservations need the address space this test takes away";
#else
  // No 8 MB thread stack fits in 1 MB of address space: the work must still be done, on this thread.
  const int code = InChildWithAddressSpaceHeadroom(1 << 20, [] {
    std::atomic<int> done{0};
    try {
      PlatformParallelFor(64, 8, [&](int64_t) { ++done; });
    } catch (...) {
      return 20;
    }
    return done == 64 ? 0 : 21;
  });
  EXPECT_EQ(code, 0);
#endif
}

TEST(IEBitmapStorage, FragmentsWhenNoContiguousBlock) {
  TIEBitmap b;
  TIEBitmapAccess::SetMaxBlock(b, 4000);
  ASSERT_TRUE(b.Allocate(1000, 8, ie8g));  // 8000 bytes: too big for one block, 4 fragments of 2000
  EXPECT_TRUE(b.IsFragmented());
  EXPECT_EQ(b.FragmentsCount(), 4);
  EXPECT_EQ(b.Location(), ieMemory);
  WritePattern(b);
  CheckPattern(b);
  b.SetOrigin(ieboTOPLEFT);
  EXPECT_EQ(b.Scanline(7)[3], uint8_t(0 * 31 + 21));
}

TEST(IEBitmapStorage, LocationAndAlignmentMovesKeepPixels) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(9, 5, ie24RGB));
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 9; ++x) *b.PPixels_ie24RGB(x, y) = TRGB{uint8_t(x), uint8_t(y), 7};
  b.AlphaChannel()->Scanline(4)[8] = 3;
  b.SetBitAlignment(8);
  EXPECT_EQ(b.RowLen(), 27);
  b.SetMinFileSize(10);
  b.SetLocation(ieMemory);  // unchanged: nothing happens
  b.SetLocation(ieFile);
  EXPECT_EQ(b.Location(), ieFile);
  for (int32_t y = 0; y < 5; ++y)
    for (int32_t x = 0; x < 9; ++x) ASSERT_EQ(b.Pixels(x, y), (TRGB{uint8_t(x), uint8_t(y), 7}));
  EXPECT_EQ(b.Alpha(8, 4), 3);
}

TEST(IEBitmapStorage, PlatformLocationLimits) {
  TIEBitmap b;
  b.SetLocation(ieTBitmap);
  try {
    b.Allocate(2, 2, ieCMYK);
    FAIL() << "expected an exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap");
  }
  EXPECT_THROW(b.Allocate(2, 2, ie48RGB), EIEException);
  ASSERT_TRUE(b.Allocate(2, 2, ie16g));
  EXPECT_EQ(b.PixelFormat(), ie8g);  // lowered, with a gray palette
  EXPECT_EQ(b.Palette(200), (TRGB{200, 200, 200}));
}

TEST(IEBitmapFill, EveryFormat) {
  struct Case {
    TIEPixelFormat f;
    double value;
    TRGB shown;
    bool full;
  } cases[] = {
      {ie1g, 0, {0, 0, 0}, false},
      {ie1g, 1, {255, 255, 255}, true},
      {ie8g, 255, {255, 255, 255}, true},
      {ie8g, 40, {40, 40, 40}, false},
      {ie16g, 65535, {255, 255, 255}, true},
      {ie16g, 0x1234, {0x12, 0x12, 0x12}, false},
      {ie32f, 1.0, {255, 255, 255}, true},
      {ie32f, 0.5, {127, 127, 127}, false},
      {ie24RGB, 0x0000FF, {0, 0, 255}, false},  // red in the low byte
      {ie24RGB, 0xFFFFFF, {255, 255, 255}, true},
      {ie32RGB, 0xFF0000, {255, 0, 0}, false},
      {ie48RGB, 0x00FF00, {0, 255, 0}, false},
      {ieCIELab, 0xFFFFFF, {255, 255, 255}, true},
  };
  for (const Case& c : cases) {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(9, 2, c.f, c.value));
    EXPECT_EQ(b.Pixels(8, 1), c.shown) << int(c.f) << " " << c.value;
    EXPECT_EQ(b.Full(), c.full) << int(c.f) << " " << c.value;
  }
  SettingsGuard guard;
  IEGlobalSettings().UseCMYKProfile = false;
  TIEBitmap k(2, 2, ieCMYK, 0x0000FF);
  EXPECT_EQ(k.Pixels_ieCMYK(1, 1), (TCMYK{255, 0, 0, 255}));
  EXPECT_EQ(k.Pixels(1, 1), (TRGB{0, 0, 255}));
}

TEST(IEBitmapConvert, ValuesFromColour) {
  auto red = [] {
    auto b = std::make_unique<TIEBitmap>();
    b->Allocate(2, 1, ie24RGB, 0x0000FF);
    return b;
  };
  auto b = red();
  b->SetPixelFormat(ie8g);
  EXPECT_EQ(b->Pixels_ie8(0, 0), 53);
  b = red();
  b->SetPixelFormat(ie16g);
  EXPECT_EQ(b->Pixels_ie16g(1, 0), 13893);
  b = red();
  b->SetPixelFormat(ie32f);
  EXPECT_NEAR(b->Pixels_ie32f(0, 0), 0.2126, 1e-6);
  b = red();
  b->SetPixelFormat(ie48RGB);
  EXPECT_EQ(b->Pixels_ie48RGB(0, 0), (TRGB48{65535, 0, 0}));
  b = red();
  b->SetPixelFormat(ie32RGB);
  EXPECT_EQ(b->Pixels_ie32RGB(0, 0), (TRGBA{0, 0, 255, 255}));
  b = red();
  b->SetPixelFormat(ieCIELab);
  EXPECT_EQ(b->Pixels_ieCIELab(0, 0), (TCIELab{135, 80, 67}));  // L* 53.2, a* 80.1, b* 67.2, truncated
  EXPECT_GE(b->Pixels(0, 0).r, 250);
}

TEST(IEBitmapConvert, ValuesToColour) {
  TIEBitmap b(1, 1, ie48RGB);
  *b.PPixels_ie48RGB(0, 0) = TRGB48{0x1234, 0x5678, 0x9ABC};
  b.SetPixelFormat(ie24RGB);
  EXPECT_EQ(b.Scanline(0)[2], 0x12);  // red word's high byte in the third byte
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{0x9A, 0x56, 0x12}));

  TIEBitmap lab(1, 1, ieCIELab);
  std::memcpy(lab.Scanline(0), "\xFF\x00\x00", 3);
  EXPECT_EQ(lab.Pixels(0, 0), (TRGB{255, 255, 255}));

  TIEBitmap f(3, 1, ie32f);
  const float vals[3] = {-0.5f, 2.0f, NAN};  // out of range and NaN saturate, never wrap
  std::memcpy(f.Scanline(0), vals, sizeof vals);
  f.SetPixelFormat(ie8g);
  EXPECT_EQ(f.Pixels_ie8(0, 0), 0);
  EXPECT_EQ(f.Pixels_ie8(1, 0), 255);
  EXPECT_EQ(f.Pixels_ie8(2, 0), 0);
}

// One pixel through each direct rule of the conversion table (and a few that go through ie24RGB).
TEST(IEBitmapConvert, TableOfDirectRules) {
  SettingsGuard guard;
  IEGlobalSettings().UseCMYKProfile = false;
  auto f32 = [](float v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  struct Case {
    TIEPixelFormat from;
    std::vector<uint8_t> src;
    TIEPixelFormat to;
    std::vector<uint8_t> want;
  } cases[] = {
      {ie16g, {0x00, 0xAB}, ie8g, {0xAB}},
      {ie1g, {0x80}, ie8g, {255}},
      {ie1g, {0x80}, ie16g, {0xFF, 0xFF}},
      {ie1g, {0x00}, ie48RGB, {0, 0, 0, 0, 0, 0}},
      {ie1g, {0x80}, ie24RGB, {255, 255, 255}},
      {ie1g, {0x80}, ie32f, f32(1.0f)},
      {ie8g, {100}, ie16g, {0x64, 0x64}},
      {ie8g, {100}, ie48RGB, {0x64, 0x64, 0x64, 0x64, 0x64, 0x64}},
      {ie8g, {100}, ie8p, {100}},
      {ie8g, {51}, ie32f, f32(0.2f)},
      {ie16g, {0xFF, 0xFF}, ie32f, f32(1.0f)},
      {ie16g, {0x34, 0x12}, ie48RGB, {0x34, 0x12, 0x34, 0x12, 0x34, 0x12}},
      {ie16g, {0x34, 0x12}, ie8p, {0x12}},
      {ie32f, f32(0.5f), ie16g, {0xFF, 0x7F}},
      {ie32f, f32(0.5f), ie8g, {127}},
      {ie32f, f32(0.5f), ie8p, {127}},
      {ie32f, f32(0.5f), ie48RGB, {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F}},
      {ie32f, f32(0.5f), ie24RGB, {127, 127, 127}},
      {ie48RGB, {0x00, 0x80, 0, 0, 0, 0}, ie16g, {0x23, 0x1B}},  // 0.212 x 32768 = 6947
      {ie48RGB, {0x00, 0x80, 0, 0, 0, 0}, ie8g, {26}},           // gray of the high bytes
      {ie24RGB, {255, 255, 255}, ie16g, {0xFF, 0xFF}},
      {ie24RGB, {255, 255, 255}, ie32f, f32(1.0f)},
      {ie24RGB, {1, 2, 3}, ie48RGB, {0x03, 0x03, 0x02, 0x02, 0x01, 0x01}},
      {ie32RGB, {10, 20, 30, 40}, ie24RGB, {10, 20, 30}},
      {ie32RGB, {10, 20, 30, 40}, ie48RGB, {30, 30, 20, 20, 10, 10}},
      {ie24RGB, {10, 20, 30}, ie32RGB, {10, 20, 30, 255}},
      {ieCMYK, {255, 255, 255, 255}, ie8g, {255}},
      {ieCMYK, {255, 255, 255, 128}, ie48RGB, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {ieCIELab, {255, 0, 0}, ie8g, {255}},
      {ie48RGB, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ieCMYK, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    TIEBitmap b(1, 1, c.from);
    std::memcpy(b.Scanline(0), c.src.data(), c.src.size());
    b.SetPixelFormat(c.to);
    ASSERT_EQ(b.PixelFormat(), c.to);
    const std::vector<uint8_t> got(b.Scanline(0), b.Scanline(0) + c.want.size());
    if (c.to == ie32f) {
      float g, w;
      std::memcpy(&g, got.data(), 4);
      std::memcpy(&w, c.want.data(), 4);
      EXPECT_NEAR(g, w, 1e-6) << int(c.from) << " -> " << int(c.to);
    } else {
      EXPECT_EQ(got, c.want) << int(c.from) << " -> " << int(c.to);
    }
  }
}

TEST(IEBitmapConvert, GrayWindowWidensThenResets) {
  TIEBitmap b(5, 1, ie8g);
  const uint8_t v[5] = {100, 150, 200, 201, 0};
  std::memcpy(b.Scanline(0), v, 5);
  b.SetBlackValue(100);
  b.SetWhiteValue(200);
  b.SetPixelFormat(ie24RGB);
  const uint8_t expect[5] = {0, 128, 255, 255, 0};
  for (int x = 0; x < 5; ++x) EXPECT_EQ(b.Pixels(x, 0).g, expect[x]) << x;
  EXPECT_EQ(b.BlackValue(), 0);
  EXPECT_EQ(b.WhiteValue(), 0);
}

TEST(IEBitmapConvert, PaletteTargets) {
  // Few colours: the palette is exactly those colours and the round trip is lossless.
  TIEBitmap b(4, 2, ie24RGB);
  const TRGB colors[3] = {{10, 20, 30}, {200, 100, 0}, {0, 0, 255}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) *b.PPixels_ie24RGB(x, y) = colors[(x + y) % 3];
  b.SetPixelFormat(ie8p);
  ASSERT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.PaletteLength(), 256);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(b.Pixels(x, y), colors[(x + y) % 3]);

  // Many colours: median cut keeps every pixel close.
  TIEBitmap g(64, 64, ie24RGB);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      *g.PPixels_ie24RGB(x, y) = TRGB{uint8_t(x * 4), uint8_t(y * 4), uint8_t((x + y) * 2)};
  TIEBitmap orig;
  orig.Assign(g);
  g.SetPixelFormat(ie8p);
  int worst = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      TRGB a = orig.Pixels(x, y), c = g.Pixels(x, y);
      worst = std::max({worst, std::abs(a.r - c.r), std::abs(a.g - c.g), std::abs(a.b - c.b)});
    }
  EXPECT_LE(worst, 24);

  TIEBitmap one(9, 1, ie1g);
  one.Scanline(0)[0] = 0xA0;
  one.SetPixelFormat(ie8p);
  EXPECT_EQ(one.Pixels_ie8(0, 0), 1);
  EXPECT_EQ(one.Pixels_ie8(1, 0), 0);
  EXPECT_EQ(one.Palette(1), (TRGB{255, 255, 255}));
}

TEST(IEBitmapConvert, BilevelByThresholdAndOrderedDither) {
  TIEBitmap b(16, 8, ie8g);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) b.Scanline(y)[x] = x < 8 ? 20 : 220;
  TIEBitmap mid(16, 8, ie8g, 128);
  b.SetPixelFormat(ie1g);  // threshold on the mean gray (120)
  EXPECT_FALSE(b.Pixels_ie1g(7, 3));
  EXPECT_TRUE(b.Pixels_ie1g(8, 3));
  mid.SetDefaultDitherMethod(ieOrdered);
  mid.SetPixelFormat(ie1g);
  int on = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) on += mid.Pixels_ie1g(x, y);
  EXPECT_EQ(on, 64);  // half of the pixels
}

TEST(IEBitmapConvert, CMYKRulesWithProfileOffAndOn) {
  SettingsGuard guard;
  IEGlobalSettings().UseCMYKProfile = false;
  TIEBitmap k(2, 1, ieCMYK);
  std::memcpy(k.Scanline(0), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8);
  EXPECT_EQ(k.Pixels(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(k.Pixels(1, 0), (TRGB{0, 0, 0}));
  TIEBitmap c(2, 1, ie24RGB);
  *c.PPixels_ie24RGB(0, 0) = TRGB{0, 0, 0};
  *c.PPixels_ie24RGB(1, 0) = TRGB{0, 128, 255};
  c.SetPixelFormat(ieCMYK);
  EXPECT_EQ(c.Pixels_ieCMYK(0, 0), (TCMYK{255, 255, 255, 0}));
  EXPECT_EQ(c.Pixels_ieCMYK(1, 0), (TCMYK{255, 128, 0, 255}));

  // Through the press profile: paper white stays near white, full black ink is dark, and colours survive
  // a round trip approximately.
  IEGlobalSettings().UseCMYKProfile = true;
  TRGB shown[2];
  k.RowToRGB(0, shown);
  EXPECT_GE(shown[0].r, 245);
  EXPECT_LE(shown[1].g, 80);
  TIEBitmap rgb(1, 1, ie24RGB, 0x3070C0);  // a mid blue-ish colour, inside the press gamut
  rgb.SetPixelFormat(ieCMYK);
  TRGB back = rgb.Pixels(0, 0);
  EXPECT_NEAR(back.r, 0xC0, 24);
  EXPECT_NEAR(back.g, 0x70, 24);
  EXPECT_NEAR(back.b, 0x30, 24);
}

TEST(IEBitmapConvert, CheckFormatPreference) {
  TIEBitmap b(3, 3, ie1g);
  EXPECT_TRUE(b.CheckFormat({}, true));
  EXPECT_FALSE(b.CheckFormat({ie24RGB, ie8g}, true));
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_FALSE(b.CheckFormat({ie32f, ie16g}, false));
  EXPECT_EQ(b.PixelFormat(), ie8g);
  TIEBitmap c(3, 3, ieCMYK);
  EXPECT_FALSE(c.CheckFormat({ie1g, ie48RGB, ie24RGB}, true));
  EXPECT_EQ(c.PixelFormat(), ie24RGB);
}

TEST(IEBitmapAlpha, ValidateDropsOpaqueChannel) {
  TIEBitmap b(4, 4, ie24RGB);
  b.AlphaChannel();
  EXPECT_TRUE(b.HasAlphaChannel(false));
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  b.SetAlpha(3, 3, 0);
  EXPECT_TRUE(b.HasAlphaChannel(true));
  EXPECT_FALSE(b.AlphaChannelOpt()->Full());
}

TEST(IEBitmapAlpha, RGBALocationSwitchesCarryValues) {
  TIEBitmap b(3, 2, ie32RGB);
  b.SetAlpha(2, 1, 77);
  b.SetAlphaLocation(iaRGBA);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.Pixels_ie32RGB(2, 1).a, 77);
  EXPECT_EQ(b.Pixels_ie32RGB(0, 0).a, 255);
  b.Scanline(0)[3] = 5;
  b.SetAlphaLocation(iaAlphaChannel);
  EXPECT_EQ(b.Alpha(0, 0), 5);
  EXPECT_EQ(b.Alpha(2, 1), 77);
  TIEBitmap g(3, 2, ie24RGB);
  g.SetAlphaLocation(iaRGBA);
  EXPECT_EQ(g.AlphaLocation(), iaAlphaChannel);
}

TEST(IEBitmapAlpha, RemoveWithMergeComposites) {
  TIEBitmap b(2, 1, ie24RGB, 0x000000);
  b.SetAlpha(0, 0, 0);
  b.SetAlpha(1, 0, 255);
  b.RemoveAlphaChannel(true, 0xFFFFFF);
  EXPECT_FALSE(b.HasAlphaChannel());
  EXPECT_EQ(b.Pixels(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(b.Pixels(1, 0), (TRGB{0, 0, 0}));
}

TEST(IEBitmapAlpha, CopyFromMask) {
  TIEBitmap b(10, 2, ie24RGB);
  TIEMask one;
  ASSERT_TRUE(one.AllocateBits(10, 2, 1));
  one.SetPixel(9, 1, 255);
  b.CopyFromTIEMask(&one);
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannelOpt()->PixelFormat(), ie8g);
  EXPECT_EQ(b.Alpha(9, 1), 255);
  EXPECT_EQ(b.Alpha(8, 1), 0);
  TIEMask eight;
  ASSERT_TRUE(eight.AllocateBits(10, 2, 8));
  eight.Fill(255);
  b.CopyFromTIEMask(&eight);
  EXPECT_TRUE(b.AlphaChannelOpt()->Full());
  EXPECT_FALSE(b.HasAlphaChannel(true));
  b.CopyFromTIEMask(nullptr);
  EXPECT_EQ(b.Alpha(3, 1), 255);
  // A mask of another size never leaves the channel a different size from the image.
  TIEMask small;
  ASSERT_TRUE(small.AllocateBits(3, 1, 8));
  b.CopyFromTIEMask(&small);
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 10);
  EXPECT_EQ(b.Alpha(2, 0), 0);
  EXPECT_EQ(b.Alpha(5, 1), 255);
}

TEST(IEBitmapAlpha, TakeFromMask) {
  // An 8-bit mask of the image's size becomes the channel itself.
  TIEBitmap b(10, 3, ie24RGB);
  TIEMask eight;
  ASSERT_TRUE(eight.AllocateBits(10, 3, 8));
  eight.Fill(255);
  eight.SetPixel(9, 2, 40);
  const uint8_t* rows = eight.Scanline(0);
  b.TakeFromTIEMask(eight);
  EXPECT_TRUE(eight.IsEmpty());
  ASSERT_TRUE(b.HasAlphaChannel());
  TIEBitmap* a = b.AlphaChannelOpt();
  EXPECT_EQ(a->Scanline(0), rows);
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_EQ(a->RowLen(), 12);
  EXPECT_EQ(b.Alpha(9, 2), 40);
  EXPECT_EQ(b.Alpha(0, 0), 255);
  EXPECT_FALSE(a->Full());
  // The taken channel behaves as an allocated one: it resizes with the image.
  b.SetWidth(12);
  EXPECT_EQ(b.Alpha(9, 2), 40);
  EXPECT_EQ(b.Alpha(11, 0), 255);

  // A 1-bit mask, one of another size, or a channel bound for the file store: copied as CopyFromTIEMask.
  struct Case {
    int32_t w, h, bits;
    int64_t minFileSize;
  };
  for (const Case& c : {Case{10, 3, 1, -1}, Case{4, 2, 8, -1}, Case{10, 3, 8, 16}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.bits << " " << c.minFileSize);
    TIEBitmap t;
    if (c.minFileSize >= 0) {
      t.SetLocation(ieFile);
      t.SetMinFileSize(c.minFileSize);
    }
    ASSERT_TRUE(t.Allocate(10, 3, ie24RGB));
    TIEMask m;
    ASSERT_TRUE(m.AllocateBits(c.w, c.h, c.bits));
    m.SetPixel(1, 1, 255);
    TIEBitmap copied;
    copied.Allocate(10, 3, ie24RGB);
    copied.CopyFromTIEMask(&m);
    t.TakeFromTIEMask(m);
    EXPECT_TRUE(m.IsEmpty());
    for (int32_t y = 0; y < 3; ++y)
      for (int32_t x = 0; x < 10; ++x) ASSERT_EQ(t.Alpha(x, y), copied.Alpha(x, y)) << x << "," << y;
    EXPECT_EQ(t.AlphaChannelOpt()->Full(), copied.AlphaChannelOpt()->Full());
    EXPECT_EQ(t.AlphaChannelOpt()->FileStoreFolder().empty(), c.minFileSize < 0);
  }
}

TEST(IEBitmapCopies, ResizeAlignsAndFills) {
  TIEBitmap b(2, 2, ie24RGB, 0x0000FF);
  b.Resize(4, 4, ievCenter, iehCenter, 0, 0xFF0000);
  EXPECT_EQ(b.Pixels(1, 1), (TRGB{0, 0, 255}));
  EXPECT_EQ(b.Pixels(2, 2), (TRGB{0, 0, 255}));
  EXPECT_EQ(b.Pixels(0, 0), (TRGB{255, 0, 0}));
  EXPECT_EQ(b.Pixels(3, 3), (TRGB{255, 0, 0}));
  EXPECT_EQ(b.Alpha(0, 0), 0);
  EXPECT_EQ(b.Alpha(1, 2), 255);
  b.Resize(1, 1, ievBottom, iehRight);
  EXPECT_EQ(b.Pixels(0, 0), (TRGB{255, 0, 0}));
  EXPECT_THROW(b.Resize(-1, 2), EIEException);

  TIEBitmap t(3, 2, ie8g);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) t.Scanline(y)[x] = uint8_t(10 * y + x);
  t.SetWidth(5);
  t.SetHeight(3);
  EXPECT_EQ(t.Pixels_ie8(2, 1), 12);  // anchored top-left
  t.SetWidth(2);
  EXPECT_EQ(t.Width(), 2);
  EXPECT_EQ(t.Pixels_ie8(1, 1), 11);
}

TEST(IEBitmapCopies, AssignAndAssignRect) {
  TIEBitmap s(6, 4, ie8p);
  s.SetPalette(3, TRGB{1, 2, 3});
  s.Scanline(2)[4] = 3;
  s.SetAlpha(4, 2, 50);
  s.Filename = "a.bmp";
  TIEBitmap d;
  d.Assign(s);
  EXPECT_EQ(d.Pixels(4, 2), (TRGB{1, 2, 3}));
  EXPECT_EQ(d.Alpha(4, 2), 50);
  EXPECT_EQ(d.Filename, "a.bmp");
  TIEBitmap r;
  r.AssignRect(s, 3, 1, 10, 10);  // clipped to 3 x 3
  EXPECT_EQ(r.Width(), 3);
  EXPECT_EQ(r.Height(), 3);
  EXPECT_EQ(r.Pixels(1, 1), (TRGB{1, 2, 3}));
  EXPECT_EQ(r.Alpha(1, 1), 50);
  TIEBitmap bits(20, 1, ie1g, 0);
  bits.Scanline(0)[1] = 0x80;  // pixel 8
  TIEBitmap sub;
  sub.AssignRect(bits, 5, 0, 6, 1);
  EXPECT_TRUE(sub.Pixels_ie1g(3, 0));
  EXPECT_FALSE(sub.Pixels_ie1g(2, 0));
}

TEST(IEBitmapCopies, TakeImageMovesStorageOrCopies) {
  TIEBitmap s(6, 4, ie24RGB, 0x102030);
  s.SetAlpha(4, 2, 50);
  const TRGB colour = s.Pixels(5, 3);
  const uint8_t* rows = s.Scanline(0);
  const uint8_t* alphaRows = s.AlphaChannelOpt()->Scanline(0);
  TIEBitmap d;
  d.SetLocation(ieMemory);
  d.TakeImage(s);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(s.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(d.Scanline(0), rows);  // moved, not copied
  EXPECT_EQ(d.AlphaChannelOpt()->Scanline(0), alphaRows);
  EXPECT_EQ(d.Pixels(5, 3), colour);
  EXPECT_EQ(d.Alpha(4, 2), 50);
  EXPECT_FALSE(d.AlphaChannelOpt()->Full());
  EXPECT_EQ(d.Location(), ieMemory);

  // Storage laid out otherwise (here: the other origin) is copied; the rows read the same.
  TIEBitmap top;
  top.SetOrigin(ieboTOPLEFT);
  top.TakeImage(d);
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_NE(top.Scanline(0), rows);
  EXPECT_EQ(top.Pixels(5, 3), colour);
  EXPECT_EQ(top.Alpha(4, 2), 50);
  // An image above the target's file-store threshold is not pulled into memory.
  TIEBitmap big(64, 64, ie8g, 7);
  TIEBitmap store;
  store.SetMinFileSize(1024);
  store.SetLocation(ieFile);
  store.TakeImage(big);
  EXPECT_TRUE(big.IsEmpty());
  EXPECT_EQ(store.Pixels_ie8(63, 63), 7);
  EXPECT_FALSE(store.FileStoreFolder().empty());
}

TEST(IEBitmapCopies, ChangedNotifies) {
  TIEBitmap b;
  int calls = 0;
  b.OnChanged = [&](TIEBitmap&) { ++calls; };
  b.Allocate(2, 2, ie8g);
  b.Fill(3);
  b.SetPixelFormat(ie24RGB);
  EXPECT_GE(calls, 3);
  EXPECT_TRUE(b.Modified());
}

}  // namespace
}  // namespace lightbox
