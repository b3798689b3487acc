// Minimal EXIF blocks (little-endian TIFF structures) for the reader's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lightbox::testing {

struct ExifSpec {
  int orientation = 1;
  uint32_t xResNum = 72, xResDen = 1, yResNum = 72, yResDen = 1;
  int resUnit = 2;
  std::string interopIndex = {};        // empty: no interoperability IFD
  std::vector<uint8_t> thumbnail = {};  // JPEG thumbnail in IFD1 (empty: none)
};

// "Exif\0\0" followed by the TIFF structure.
inline std::vector<uint8_t> MakeExifBlock(const ExifSpec& s) {
  std::vector<uint8_t> t;
  auto u16 = [&](uint32_t v) {
    t.push_back(uint8_t(v));
    t.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + i] = uint8_t(v >> (8 * i));
  };
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // Writes an IFD at the end; returns the offset of its next-IFD field.
  auto ifd = [&](const std::vector<Entry>& es) {
    u16(uint32_t(es.size()));
    for (const auto& e : es) {
      u16(e.tag);
      u16(e.type);
      u32(e.count);
      u32(e.value);
    }
    const size_t next = t.size();
    u32(0);
    return next;
  };

  t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // IFD0 at 8: orientation, resolution (values placed after the IFD), EXIF pointer.
  const bool interop = !s.interopIndex.empty();
  const size_t n0 = interop ? 6 : 5;
  const uint32_t after0 = uint32_t(8 + 2 + 12 * n0 + 4);
  std::vector<Entry> e0 = {{274, 3, 1, uint32_t(s.orientation)},
                           {282, 5, 1, after0},
                           {283, 5, 1, after0 + 8},
                           {296, 3, 1, uint32_t(s.resUnit)}};
  e0.push_back({0x0131, 2, 4, 0x00747365});  // Software "est"
  if (interop) e0.push_back({34665, 4, 1, 0});
  const size_t next0 = ifd(e0);
  u32(s.xResNum);
  u32(s.xResDen);
  u32(s.yResNum);
  u32(s.yResDen);
  if (interop) {
    const uint32_t exifAt = uint32_t(t.size());
    put32(8 + 2 + 12 * 5 + 8, exifAt);
    ifd({{40965, 4, 1, uint32_t(exifAt + 2 + 12 + 4)}});
    uint32_t text = 0;
    std::memcpy(&text, s.interopIndex.c_str(), std::min<size_t>(4, s.interopIndex.size() + 1));
    ifd({{1, 2, 4, text}});
  }
  if (!s.thumbnail.empty()) {
    put32(next0, uint32_t(t.size()));
    const uint32_t dataAt = uint32_t(t.size() + 2 + 12 * 3 + 4);
    ifd({{259, 3, 1, 6}, {513, 4, 1, dataAt}, {514, 4, 1, uint32_t(s.thumbnail.size())}});
    t.insert(t.end(), s.thumbnail.begin(), s.thumbnail.end());
  }
  t.insert(t.begin(), 6, uint8_t(0));
  std::memcpy(t.data(), "Exif", 4);
  return t;
}

}  // namespace lightbox::testing
