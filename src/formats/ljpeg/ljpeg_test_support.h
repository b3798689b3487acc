// Helpers shared by the lossless and 12-bit JPEG tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/ljpeg/ljpeg.h"

namespace lightbox::ljpeg_test {

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(LB_SOURCE_DIR) / "src/formats/ljpeg/testdata" / name;
}

// The picture every fixture holds (testdata/make_fixtures.py, sample()).
inline uint16_t Sample(uint32_t x, uint32_t y, uint32_t c, int bits) {
  const uint32_t maxv = (1u << bits) - 1;
  if (y % 11 == 5) return uint16_t((x + c) % 2 ? maxv : 0);
  if (y % 11 == 8) return uint16_t((x + c) % 2 ? 1u << (bits - 1) : 0);
  uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ ((c + 1) * 83492791u);
  h ^= h >> 13;
  h *= 0x5BD1E995u;
  h ^= h >> 15;
  const uint32_t smooth = (x * x * 3 + y * y * 2 + x * y + c * 977) >> 3;
  const uint32_t noise = (h >> 7) & ((1u << (bits > 6 ? bits - 6 : 0)) - 1);
  return uint16_t((smooth + noise) & maxv);
}

// A decode into a buffer with a few guard samples after every row.
struct Decoded {
  JpegFrameInfo info;
  std::vector<uint16_t> samples;
  size_t stride = 0;
  bool ok = false;
  int32_t rows = -1;
  std::string reason;
};

inline constexpr uint16_t kGuard = 0xA5A5;
inline constexpr size_t kGuardSamples = 3;

// The limits the decoders run under in these tests: the default pixel limit, one thread unless a test asks.
inline TIELoadLimits TestLimits(int32_t threads = 1, int64_t pixels = int64_t(1) << 30) {
  return TIELoadLimits{pixels, threads}.Resolved();
}

template <typename DecodeFn>
Decoded DecodeWith(const std::vector<uint8_t>& data, DecodeFn decode) {
  Decoded d;
  if (!ReadJpegFrameInfo(data, d.info, d.reason, TestLimits())) return d;
  d.stride = size_t(d.info.Width) * d.info.Components + kGuardSamples;
  d.samples.assign(d.stride * d.info.Height, kGuard);
  JpegSampleOutput out{d.samples.data(), d.samples.size(), d.stride};
  d.ok = decode(std::span<const uint8_t>(data), out, d.reason, &d.rows);
  return d;
}

inline Decoded Decode(const std::vector<uint8_t>& data, int32_t threads = 1) {
  return DecodeWith(data, [threads](std::span<const uint8_t> in, const JpegSampleOutput& out,
                                    std::string& reason, int32_t* rows) {
    return DecodeJpegSamples(in, out, reason, TestLimits(threads), rows);
  });
}

// Whether no guard sample was written.
inline bool GuardsIntact(const Decoded& d) {
  for (int32_t y = 0; y < d.info.Height; ++y)
    for (size_t i = d.stride - kGuardSamples; i < d.stride; ++i)
      if (d.samples[y * d.stride + i] != kGuard) return false;
  return true;
}

}  // namespace lightbox::ljpeg_test
