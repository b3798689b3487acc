// Test helpers shared by the tests of the service-decoded formats (PDF, video, archives).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/iebitmap.h"
#include "image/settings.h"

namespace lightbox::testing {

// FNV-1a 64 over the pixels as R, G, B bytes, rows top to bottom: the checksum the fixture scripts store
// for the reference decoders' output (pdftoppm, ffmpeg).
inline uint64_t RgbChecksum(const TIEBitmap& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](uint8_t v) { h = (h ^ v) * 0x100000001b3ull; };
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.Scanline(y);
    for (int32_t x = 0; x < b.Width(); ++x) {
      mix(row[3 * x + 2]);
      mix(row[3 * x + 1]);
      mix(row[3 * x]);
    }
  }
  return h;
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace lightbox::testing
