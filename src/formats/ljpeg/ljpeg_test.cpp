#include "formats/ljpeg/ljpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "formats/ljpeg/ljpeg_test_support.h"
#include "image/settings.h"

namespace lightbox {
namespace {

using ljpeg_test::Decode;
using ljpeg_test::Fixture;
using ljpeg_test::ReadBytes;
using ljpeg_test::Sample;
using ljpeg_test::TestLimits;

struct LosslessCase {
  const char* name;
  int32_t width, height, components;
  int32_t precision;  // as coded in the frame header
  int bits;           // of the picture
  int pt;
};

// Streams from dcmtk's encoder and from the test encoder (testdata/make_fixtures.py); dcmtk's decoder
// gives the same picture back for every one of them.
const LosslessCase kLossless[] = {
    {"ll_dcmtk_p1_16", 37, 23, 1, 16, 16, 0},
    {"ll_dcmtk_p2_12", 37, 23, 1, 16, 12, 0},
    {"ll_dcmtk_p3_16", 37, 23, 1, 16, 16, 0},
    {"ll_dcmtk_p4_16", 37, 23, 1, 16, 16, 0},
    {"ll_dcmtk_p5_10", 37, 23, 1, 16, 10, 0},
    {"ll_dcmtk_p6_16", 37, 23, 1, 16, 16, 0},
    {"ll_dcmtk_p7_16", 37, 23, 1, 16, 16, 0},
    {"ll_dcmtk_p6_16_pt3", 37, 23, 1, 16, 16, 3},
    {"ll_dcmtk_p1_8_pt2", 37, 23, 1, 8, 8, 2},
    {"ll_dcmtk_p4_8_rgb", 29, 17, 3, 8, 8, 0},
    {"ll_own_restart_p7_16", 31, 20, 1, 16, 16, 0},
    {"ll_own_planes_p5_12", 19, 13, 3, 12, 12, 1},
    {"ll_own_planes_restart_p2_16", 19, 13, 3, 16, 16, 0},
    {"ll_own_four_p4_9", 17, 11, 4, 9, 9, 0},
    {"ll_own_two_bits_p6", 23, 9, 1, 2, 2, 0},
    {"ll_own_long_codes_p1_16", 33, 12, 2, 16, 16, 0},
    {"ll_own_threads_p4_2", 256, 256, 1, 2, 2, 0},
};

// Position of the first marker `m` (its 0xFF byte), or npos.
size_t FindMarker(const std::vector<uint8_t>& d, uint8_t m, size_t from = 0) {
  for (size_t i = from; i + 1 < d.size(); ++i)
    if (d[i] == 0xFF && d[i + 1] == m) return i;
  return std::string::npos;
}

std::vector<uint8_t> LoadFixture(const std::string& name) {
  std::vector<uint8_t> data = ReadBytes(Fixture(name + ".jpg"));
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

TEST(LosslessJpeg, DecodesEveryFixtureExactly) {
  for (const LosslessCase& c : kLossless) {
    SCOPED_TRACE(c.name);
    const auto d = Decode(LoadFixture(c.name));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.info.Width, c.width);
    EXPECT_EQ(d.info.Height, c.height);
    EXPECT_EQ(d.info.Components, c.components);
    EXPECT_EQ(d.info.Precision, c.precision);
    EXPECT_TRUE(d.info.Lossless());
    EXPECT_EQ(d.rows, c.height);
    EXPECT_TRUE(ljpeg_test::GuardsIntact(d));
    int mismatches = 0;
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x)
        for (int32_t k = 0; k < c.components; ++k) {
          const uint16_t want = uint16_t((Sample(x, y, k, c.bits) >> c.pt) << c.pt);
          const uint16_t got = d.samples[y * d.stride + x * c.components + k];
          if (got != want && ++mismatches <= 3)
            ADD_FAILURE() << "x " << x << " y " << y << " c " << k << ": " << got << " != " << want;
        }
    EXPECT_EQ(mismatches, 0);
  }
}

// Start of the first scan's entropy-coded data.
size_t ScanData(const std::vector<uint8_t>& d) {
  const size_t sos = FindMarker(d, 0xDA);
  return sos + 2 + (size_t(d[sos + 2]) << 8 | d[sos + 3]);
}

TEST(LosslessJpeg, CutStreamsFailKeepingTheRowsBeforeTheCut) {
  for (const LosslessCase& c : kLossless) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> full = LoadFixture(c.name);
    const size_t start = ScanData(full);
    for (double at : {0.0, 0.3, 0.6, 0.9}) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + start + size_t((full.size() - 2 - start) * at));
      const auto d = Decode(cut);
      EXPECT_FALSE(d.ok) << "cut at " << at;
      EXPECT_FALSE(d.reason.empty());
      if (d.info.Width == 0) continue;  // the plausibility check already refused it
      ASSERT_GE(d.rows, 0);
      EXPECT_LT(d.rows, c.height);
      for (size_t i = size_t(d.rows) * d.stride; i < d.samples.size(); ++i)
        if (i % d.stride < d.stride - ljpeg_test::kGuardSamples) {
          ASSERT_EQ(d.samples[i], 0) << "sample " << i;
        }
      EXPECT_TRUE(ljpeg_test::GuardsIntact(d));
    }
  }
}

TEST(LosslessJpeg, TablesMayPrecedeTheFrameHeader) {
  std::vector<uint8_t> d = LoadFixture("ll_dcmtk_p7_16");
  const size_t sof = FindMarker(d, 0xC3), dht = FindMarker(d, 0xC4);
  ASSERT_LT(sof, dht);
  const size_t dhtLen = 2 + (size_t(d[dht + 2]) << 8 | d[dht + 3]);
  std::vector<uint8_t> table(d.begin() + dht, d.begin() + dht + dhtLen);
  d.erase(d.begin() + dht, d.begin() + dht + dhtLen);
  d.insert(d.begin() + sof, table.begin(), table.end());
  const auto r = Decode(d);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.samples[5 * r.stride + 3], Sample(3, 5, 0, 16));
}

// Restart intervals decode on several threads; the result, and where a damaged interval stops the
// image, must not depend on it.
TEST(LosslessJpeg, ThreadedRestartIntervalsMatchTheOrderedDecode) {
  const std::vector<uint8_t> good = LoadFixture("ll_own_threads_p4_2");
  std::vector<uint8_t> damaged = good;
  const size_t rst3 = FindMarker(damaged, 0xD3);
  damaged.erase(damaged.begin() + rst3 - 20, damaged.begin() + rst3);  // interval 3 (rows 48..63) ends early
  std::vector<ljpeg_test::Decoded> results;
  for (int32_t t : {1, 4}) {
    results.push_back(Decode(good, t));
    results.push_back(Decode(damaged, t));
  }
  EXPECT_TRUE(results[0].ok) << results[0].reason;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].samples, results[i + 2].samples);
    EXPECT_EQ(results[i].rows, results[i + 2].rows);
    EXPECT_EQ(results[i].reason, results[i + 2].reason);
  }
  EXPECT_FALSE(results[1].ok);
  EXPECT_GE(results[1].rows, 48);
  EXPECT_LT(results[1].rows, 64);
  EXPECT_NE(results[1].reason.find("ends early"), std::string::npos) << results[1].reason;
}

// Threads are started only for work that pays for them, and never more than the load allows.
TEST(LosslessJpeg, ThreadCountFitsTheFrame) {
  const struct {
    JpegFrameInfo info;
    int32_t allowed, want;
  } cases[] = {
      {{64, 64, 16, 1, 3}, 8, 1},      // a few thousand samples: the calling thread
      {{1024, 1024, 16, 1, 3}, 8, 4},  // 2^20 samples: four threads' worth
      {{4096, 4096, 16, 3, 3}, 8, 8},  // far more: all that are allowed
      {{4096, 4096, 16, 3, 3}, 1, 1}, {{0, 4096, 16, 1, 3}, 8, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LosslessJpegThreads(c.info, c.allowed), c.want) << c.info.Width << "x" << c.info.Height;
}

TEST(LosslessJpeg, AMissingEndOfImageIsNoError) {
  std::vector<uint8_t> d = LoadFixture("ll_dcmtk_p1_16");
  d.resize(d.size() - 2);
  EXPECT_TRUE(Decode(d).ok);
}

// Corruptions of a good stream, each of which must fail with a reason and without touching memory
// outside the output (the sanitizer run sees to the rest).
struct Corruption {
  const char* what;
  const char* fixture;
  void (*edit)(std::vector<uint8_t>&);
  const char* reasonPart;
};

void SetScanByte(std::vector<uint8_t>& d, int fromEnd, uint8_t v) {
  d[ScanData(d) - fromEnd] = v;
}

const Corruption kCorruptions[] = {
    {"predictor 0", "ll_dcmtk_p1_16", [](auto& d) { SetScanByte(d, 3, 0); }, "predictor"},
    {"predictor 8", "ll_dcmtk_p1_16", [](auto& d) { SetScanByte(d, 3, 8); }, "predictor"},
    {"point transform of all 8 bits", "ll_dcmtk_p1_8_pt2", [](auto& d) { SetScanByte(d, 1, 8); },
     "point transform"},
    {"successive approximation", "ll_dcmtk_p1_16", [](auto& d) { SetScanByte(d, 1, 0x10); },
     "point transform"},
    {"undefined table", "ll_dcmtk_p1_16", [](auto& d) { SetScanByte(d, 4, 0x30); }, "not defined"},
    {"unknown component", "ll_dcmtk_p1_16", [](auto& d) { SetScanByte(d, 5, 9); }, "component"},
    {"overfull Huffman table", "ll_dcmtk_p1_16",
     [](auto& d) { d[FindMarker(d, 0xC4) + 5] = 3; },  // three codes of one bit
     "Huffman table"},
    {"category 17", "ll_dcmtk_p1_16",
     [](auto& d) {
       const size_t dht = FindMarker(d, 0xC4);
       d[dht + 5 + 16] = 17;  // the first symbol
     },
     "category"},
    {"arithmetic coding", "ll_dcmtk_p1_16", [](auto& d) { d[FindMarker(d, 0xC3) + 1] = 0xCB; }, "arithmetic"},
    {"hierarchical", "ll_dcmtk_p1_16", [](auto& d) { d[FindMarker(d, 0xC3) + 1] = 0xC7; }, "hierarchical"},
    {"height given later", "ll_dcmtk_p1_16",
     [](auto& d) {
       const size_t sof = FindMarker(d, 0xC3);
       d[sof + 5] = d[sof + 6] = 0;
     },
     "DNL"},
    {"subsampled component", "ll_dcmtk_p4_8_rgb", [](auto& d) { d[FindMarker(d, 0xC3) + 11] = 0x21; },
     "subsampled"},
    {"restart marker removed", "ll_own_restart_p7_16",
     [](auto& d) {
       const size_t rst = FindMarker(d, 0xD1);
       d.erase(d.begin() + rst, d.begin() + rst + 2);
     },
     "restart"},
    {"restart markers out of order", "ll_own_restart_p7_16",
     [](auto& d) { d[FindMarker(d, 0xD1) + 1] = 0xD2; }, "restart"},
    {"restart interval not a row", "ll_own_restart_p7_16", [](auto& d) { d[FindMarker(d, 0xDD) + 5] += 1; },
     "restart"},
    {"a plane without its scan", "ll_own_planes_p5_12",
     [](auto& d) {
       const size_t second = FindMarker(d, 0xC4, ScanData(d));
       d.resize(second);
       d.insert(d.end(), {0xFF, 0xD9});
     },
     "components"},
    {"segment longer than the data", "ll_dcmtk_p1_16",
     [](auto& d) {
       const size_t dht = FindMarker(d, 0xC4);
       d[dht + 2] = 0xFF;
     },
     "past the end"},
    {"an invalid Huffman code", "ll_own_long_codes_p1_16",
     [](auto& d) {
       // All-ones bytes (stuffed) where the data starts: no code of the table is all ones.
       const size_t s = ScanData(d);
       d.insert(d.begin() + s, {0xFF, 0x00, 0xFF, 0x00});
     },
     "corrupt"},
    {"not JPEG", "ll_dcmtk_p1_16", [](auto& d) { d[1] = 0xD9; }, "not a JPEG"},
    {"JPEG-LS", "ll_dcmtk_p1_16", [](auto& d) { d[FindMarker(d, 0xC3) + 1] = 0xF7; }, "JPEG-LS"},
};

TEST(LosslessJpeg, CorruptStreamsFailWithAReason) {
  for (const Corruption& c : kCorruptions) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> d = LoadFixture(c.fixture);
    c.edit(d);
    const auto r = Decode(d);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find(c.reasonPart), std::string::npos) << r.reason;
    if (r.info.Width) {
      EXPECT_TRUE(ljpeg_test::GuardsIntact(r));
    }
  }
}

TEST(LosslessJpeg, SizeClaimsAreCheckedBeforeAnyAllocation) {
  // A stream of a few hundred bytes that claims 65535 x 65535 samples.
  std::vector<uint8_t> d = LoadFixture("ll_own_two_bits_p6");
  const size_t sof = FindMarker(d, 0xC3);
  for (int i : {5, 6, 7, 8}) d[sof + i] = 0xFF;
  JpegFrameInfo info;
  std::string reason;
  EXPECT_FALSE(ReadJpegFrameInfo(d, info, reason, TestLimits()));
  EXPECT_NE(reason.find("too short"), std::string::npos) << reason;

  // The pixel limit applies as well, on the boundary.
  d = LoadFixture("ll_dcmtk_p1_16");
  EXPECT_TRUE(ReadJpegFrameInfo(d, info, reason, TestLimits(1, 37 * 23))) << reason;
  EXPECT_FALSE(ReadJpegFrameInfo(d, info, reason, TestLimits(1, 37 * 23 - 1)));
  EXPECT_NE(reason.find("pixel limit"), std::string::npos) << reason;
}

TEST(LosslessJpeg, RefusesABufferTooSmall) {
  const std::vector<uint8_t> d = LoadFixture("ll_dcmtk_p4_8_rgb");
  std::vector<uint16_t> buf(29 * 3 * 17, 0);
  std::string reason;
  EXPECT_FALSE(DecodeLosslessJpeg(d, {buf.data(), buf.size() - 1, 29 * 3}, reason, TestLimits()));
  EXPECT_FALSE(DecodeLosslessJpeg(d, {buf.data(), buf.size(), 29 * 3 - 1}, reason, TestLimits()));
  EXPECT_FALSE(DecodeLosslessJpeg(d, {nullptr, buf.size(), 29 * 3}, reason, TestLimits()));
  EXPECT_TRUE(DecodeLosslessJpeg(d, {buf.data(), buf.size(), 29 * 3}, reason, TestLimits())) << reason;
}

// 12-bit DCT: dcmtk's own decode of each fixture is kept beside it.
TEST(Jpeg12, MatchesDcmtkWithinOne) {
  for (const char* name : {"dct12_extended_gray", "dct12_progressive_gray", "dct12_extended_ycbcr422"}) {
    SCOPED_TRACE(name);
    const auto d = Decode(LoadFixture(name));
    ASSERT_TRUE(d.ok) << d.reason;
    EXPECT_EQ(d.info.Precision, 12);
    EXPECT_FALSE(d.info.Lossless());
    EXPECT_TRUE(ljpeg_test::GuardsIntact(d));
    const std::vector<uint8_t> want = ReadBytes(Fixture(std::string(name) + ".expected"));
    const size_t n = size_t(d.info.Width) * d.info.Components;
    ASSERT_EQ(want.size(), n * d.info.Height * 2);
    int worst = 0;
    for (int32_t y = 0; y < d.info.Height; ++y)
      for (size_t x = 0; x < n; ++x) {
        const size_t i = y * n + x;
        const int w = want[2 * i] | want[2 * i + 1] << 8;
        worst = std::max(worst, std::abs(w - int(d.samples[y * d.stride + x])));
      }
    EXPECT_LE(worst, 1);
  }
}

TEST(Jpeg12, CutAndCorruptStreamsFail) {
  const std::vector<uint8_t> full = LoadFixture("dct12_extended_gray");
  const size_t start = ScanData(full);
  for (double at : {0.0, 0.5, 0.9}) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + start + size_t((full.size() - 2 - start) * at));
    const auto d = Decode(cut);
    EXPECT_FALSE(d.ok) << at;
    EXPECT_FALSE(d.reason.empty());
    if (d.info.Width) {
      EXPECT_LT(d.rows, d.info.Height);
    }
  }
  std::vector<uint8_t> bad = full;
  bad[FindMarker(bad, 0xC4) + 5] = 3;  // overfull Huffman table
  const auto d = Decode(bad);
  EXPECT_FALSE(d.ok);
  EXPECT_FALSE(d.reason.empty());
}

TEST(Jpeg12, TwelveBitsMarkedBaselineDecodeAsExtended) {
  const std::vector<uint8_t> extended = LoadFixture("dct12_extended_gray");
  std::vector<uint8_t> baseline = extended;
  baseline[FindMarker(baseline, 0xC1) + 1] = 0xC0;
  const auto a = Decode(extended), b = Decode(baseline);
  ASSERT_TRUE(b.ok) << b.reason;
  EXPECT_EQ(a.samples, b.samples);
}

TEST(Jpeg12, EightBitDctIsLeftToTheJpegReader) {
  std::vector<uint8_t> d = LoadFixture("dct12_extended_gray");
  d[FindMarker(d, 0xC1) + 4] = 8;  // precision
  const auto r = Decode(d);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.reason.find("8-bit"), std::string::npos) << r.reason;
}

}  // namespace
}  // namespace lightbox
