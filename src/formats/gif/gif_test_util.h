// Builders of LZW code streams and GIF files for the tests of this folder.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lightbox::giftest {

using Bytes = std::vector<uint8_t>;
using RGB = std::array<uint8_t, 3>;

class BitWriter {
 public:
  void Put(int code, int width) {
    acc_ |= uint64_t(code) << bits_;
    bits_ += width;
    while (bits_ >= 8) {
      out.push_back(uint8_t(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
  }
  Bytes Finish() {
    if (bits_ > 0) out.push_back(uint8_t(acc_));
    acc_ = 0, bits_ = 0;
    return out;
  }
  Bytes out;

 private:
  uint64_t acc_ = 0;
  int bits_ = 0;
};

struct LzwOptions {
  bool leadingClear = true;
  bool endCode = true;
  // When the table is full: true = keep coding at width 12 without new entries (deferred clear).
  bool deferClear = false;
};

// A GIF-style LZW encoder whose code widths follow the decoder's table exactly.
inline Bytes EncodeLzw(const Bytes& pixels, int cs, LzwOptions o = {}) {
  BitWriter w;
  const int clear = 1 << cs, end = clear + 1;
  std::map<std::pair<int, int>, int> dict;
  int encNext = 0, decNext = 0, width = 0;
  bool firstAfterClear = true;
  auto reset = [&] {
    dict.clear();
    encNext = clear + 2;
    decNext = clear + 2;
    width = cs + 1;
    firstAfterClear = true;
  };
  auto emit = [&](int code) {
    w.Put(code, width);
    if (firstAfterClear) {
      firstAfterClear = false;
      return;
    }
    if (decNext < 4096) {
      ++decNext;
      if (decNext == (1 << width) && width < 12) ++width;
    }
  };
  reset();
  if (o.leadingClear) w.Put(clear, width);
  int cur = -1;
  for (uint8_t p : pixels) {
    if (cur < 0) {
      cur = p;
      continue;
    }
    auto it = dict.find({cur, p});
    if (it != dict.end()) {
      cur = it->second;
      continue;
    }
    emit(cur);
    if (encNext < 4096) {
      dict[{cur, p}] = encNext++;
    } else if (!o.deferClear) {
      w.Put(clear, width);
      reset();
    }
    cur = p;
  }
  if (cur >= 0) emit(cur);
  if (o.endCode) w.Put(end, width);
  return w.Finish();
}

// Wraps a code stream in data sub-blocks (minimum code size first, terminator last).
inline Bytes SubBlocks(int cs, const Bytes& codes) {
  Bytes out{uint8_t(cs)};
  for (size_t i = 0; i < codes.size(); i += 255) {
    const size_t n = std::min<size_t>(255, codes.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), codes.begin() + std::ptrdiff_t(i), codes.begin() + std::ptrdiff_t(i + n));
  }
  out.push_back(0);
  return out;
}

// Rows in the order an interlaced frame stores them.
inline Bytes InterlaceRows(const Bytes& px, int w, int h) {
  Bytes out;
  for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
    for (int y = start; y < h; y += step) out.insert(out.end(), px.begin() + y * w, px.begin() + (y + 1) * w);
  return out;
}

struct Frame {
  int x = 0, y = 0, w = 0, h = 0;
  Bytes pixels;  // w x h indices, rows top to bottom
  std::vector<RGB> local;
  bool interlaced = false;
  bool gce = false;
  int disposal = 0;
  int delay = 0;
  int transparent = -1;
  int cs = 0;     // 0 = from the table size
  Bytes rawData;  // when set, written instead of the encoded pixels (code size byte included)
  std::vector<std::string> commentsBefore;
};

struct File {
  std::string version = "GIF89a";
  int width = 0, height = 0;
  std::vector<RGB> global;
  int background = 0;
  std::vector<Frame> frames;
  std::vector<std::string> trailingComments;
  bool trailer = true;
};

inline int TableBits(size_t n) {
  int bits = 1;
  while ((size_t(1) << bits) < n) ++bits;
  return bits;
}

inline void PutTable(Bytes& out, const std::vector<RGB>& t) {
  const size_t n = size_t(1) << TableBits(t.size());
  for (size_t i = 0; i < n; ++i) {
    const RGB c = i < t.size() ? t[i] : RGB{0, 0, 0};
    out.insert(out.end(), c.begin(), c.end());
  }
}

inline void PutU16(Bytes& out, int v) {
  out.push_back(uint8_t(v & 0xFF));
  out.push_back(uint8_t((v >> 8) & 0xFF));
}

inline void PutComment(Bytes& out, const std::string& text) {
  out.insert(out.end(), {0x21, 0xFE, uint8_t(text.size())});
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

inline Bytes Build(const File& f) {
  Bytes out(f.version.begin(), f.version.end());
  PutU16(out, f.width);
  PutU16(out, f.height);
  out.push_back(uint8_t(f.global.empty() ? 0 : 0x80 | (TableBits(f.global.size()) - 1)));
  out.push_back(uint8_t(f.background));
  out.push_back(0);
  if (!f.global.empty()) PutTable(out, f.global);
  for (const Frame& fr : f.frames) {
    for (const auto& c : fr.commentsBefore) PutComment(out, c);
    if (fr.gce) {
      out.insert(out.end(), {0x21, 0xF9, 4});
      out.push_back(uint8_t((fr.disposal << 2) | (fr.transparent >= 0 ? 1 : 0)));
      PutU16(out, fr.delay);
      out.push_back(uint8_t(fr.transparent >= 0 ? fr.transparent : 0));
      out.push_back(0);
    }
    out.push_back(0x2C);
    PutU16(out, fr.x);
    PutU16(out, fr.y);
    PutU16(out, fr.w);
    PutU16(out, fr.h);
    uint8_t packed = fr.interlaced ? 0x40 : 0;
    if (!fr.local.empty()) packed |= uint8_t(0x80 | (TableBits(fr.local.size()) - 1));
    out.push_back(packed);
    if (!fr.local.empty()) PutTable(out, fr.local);
    if (!fr.rawData.empty()) {
      out.insert(out.end(), fr.rawData.begin(), fr.rawData.end());
      continue;
    }
    const size_t tableSize = fr.local.empty() ? f.global.size() : fr.local.size();
    const int cs = fr.cs ? fr.cs : std::max(2, TableBits(tableSize));
    const Bytes px = fr.interlaced ? InterlaceRows(fr.pixels, fr.w, fr.h) : fr.pixels;
    const Bytes sb = SubBlocks(cs, EncodeLzw(px, cs));
    out.insert(out.end(), sb.begin(), sb.end());
  }
  for (const auto& c : f.trailingComments) PutComment(out, c);
  if (f.trailer) out.push_back(0x3B);
  return out;
}

// A frame of one colour index.
inline Frame Solid(int x, int y, int w, int h, uint8_t index) {
  Frame fr;
  fr.x = x, fr.y = y, fr.w = w, fr.h = h;
  fr.pixels.assign(size_t(w * h), index);
  return fr;
}

}  // namespace lightbox::giftest
