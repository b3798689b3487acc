// DICOM pixel layouts. A frame's samples come from a sample source (rows read from the stream for native
// data, byte planes for RLE) as interleaved host-order values; one function per layout turns those rows
// into bitmap rows, and the classifiers pick the layout once per frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/packbits.h"
#include "formats/dicom/dicom_context.h"
#include "formats/dicom/dicom_reader.h"
#include "image/settings.h"
#include "streams/endian.h"

namespace lightbox::dicom {

int64_t SignExtend(uint32_t raw, int bits, bool isSigned) {
  if (bits <= 0 || bits >= 32) return isSigned ? int64_t(int32_t(raw)) : int64_t(raw);
  uint32_t mask = (1u << bits) - 1;
  raw &= mask;
  if (isSigned && (raw & (1u << (bits - 1)))) return int64_t(raw) - (int64_t(1) << bits);
  return raw;
}

int64_t NativeFrameBytes(const Context& c) {
  // 4:2:2 data holds two samples per pixel on average: Y0 Y1 Cb Cr for each pair.
  if (c.spp == 3 && c.bitsAllocated == 8 && c.photometric == "YBR_FULL_422")
    return int64_t(c.height) * ((int64_t(c.width) + 1) / 2 * 4);
  // 1-bit samples run on through the rows and frames without padding.
  if (c.bitsAllocated == 1) return (int64_t(c.width) * c.height * c.spp + 7) / 8;
  return int64_t(c.height) * c.spp * ((int64_t(c.width) * c.bitsAllocated + 7) / 8);
}

namespace {

uint8_t Clamp8(double v) {
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

void YbrToBgr(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* bgr) {
  double Y = y, B = cb - 128.0, R = cr - 128.0;
  bgr[2] = Clamp8(Y + 1.402 * R);
  bgr[1] = Clamp8(Y - 0.344136 * B - 0.714136 * R);
  bgr[0] = Clamp8(Y + 1.772 * B);
}

// Palette lookups, with the first mapped value and clamping at both ends of the table.
struct Palette {
  std::vector<uint16_t> m[3];
  int64_t first[3] = {0, 0, 0};
  bool Empty() const { return m[0].empty() || m[1].empty() || m[2].empty(); }
  uint16_t At(int k, int64_t index) const {
    const auto& t = m[k];
    int64_t i = std::clamp<int64_t>(index - first[k], 0, int64_t(t.size()) - 1);
    return t[size_t(i)];
  }
};

Palette BuildPalette(const Context& c) {
  Palette p;
  for (int k = 0; k < 3; ++k) {
    size_t count = size_t(std::clamp<int64_t>(c.palCount[k], 1, 65536));
    p.m[k] = !c.segmented[k].empty() ? DecodeSegmentedPalette(c.segmented[k], count) : c.map[k];
    if (p.m[k].size() > count) p.m[k].resize(count);
    p.first[k] = c.palFirst[k];
    if (c.palDepth[k] == 8) {
      // 8-bit entries: scale to the 16-bit range the rest of the reader works in.
      bool small = std::all_of(p.m[k].begin(), p.m[k].end(), [](uint16_t v) { return v <= 255; });
      if (small)
        for (uint16_t& v : p.m[k]) v = uint16_t(v * 257);
    }
  }
  return p;
}

// ---- sample sources --------------------------------------------------------------------------------------

// Rows of one frame: width x samples values, interleaved, each in a host-order container of Bytes() bytes.
class SampleSource {
 public:
  explicit SampleSource(int bytes) : bytes_(bytes) {}
  virtual ~SampleSource() = default;
  int Bytes() const { return bytes_; }
  // Row y; valid until the next call.
  virtual const uint8_t* Row(int32_t y) = 0;

 private:
  int bytes_;
};

// Native data: rows read from the stream one at a time, or, for planar data and 8-bit samples that a
// big-endian file stored as 16-bit words, the whole frame read once and served from memory.
class NativeSource : public SampleSource {
 public:
  NativeSource(Context& c, int64_t framePos) : SampleSource(std::max(1, c.bitsAllocated / 8)), c_(c) {
    const int bpc = Bytes();
    spp_ = c.spp;
    w_ = c.width;
    rowBytes_ = int64_t(w_) * bpc * spp_;
    planar_ = c.planar == 1 && spp_ > 1;
    bool swapWords = bpc == 1 && !c.little && c.pixelOW;
    swap_ = !c.little && bpc > 1;
    row_.assign(size_t(rowBytes_), 0);
    c.s.SetPosition(framePos);
    if (planar_ || swapWords) {
      // Swapped words take the frame's padding byte along when its length is odd.
      frame_.assign((size_t(rowBytes_) * size_t(c.height) + 1) & ~size_t(1), 0);
      c.s.Read(frame_.data(), int64_t(frame_.size()));  // missing bytes (padded files) stay 0
      if (swapWords)
        for (size_t i = 0; i + 1 < frame_.size(); i += 2) std::swap(frame_[i], frame_[i + 1]);
    }
    inMemory_ = planar_ || swapWords;
  }

  const uint8_t* Row(int32_t y) override {
    const int bpc = Bytes();
    if (!inMemory_) {
      std::fill(row_.begin(), row_.end(), 0);
      c_.s.Read(row_.data(), rowBytes_);  // the last bytes may be missing (padded files); they stay 0
    } else if (!planar_) {
      std::memcpy(row_.data(), &frame_[size_t(y) * size_t(rowBytes_)], size_t(rowBytes_));
    } else {
      const size_t plane = size_t(rowBytes_ / spp_) * size_t(c_.height), sampleRow = size_t(w_) * bpc;
      for (int s = 0; s < spp_; ++s) {
        const uint8_t* p = &frame_[size_t(s) * plane + size_t(y) * sampleRow];
        for (int32_t x = 0; x < w_; ++x)
          std::memcpy(&row_[(size_t(x) * spp_ + s) * bpc], p + size_t(x) * bpc, bpc);
      }
    }
    if (swap_) {
      for (size_t i = 0; i + bpc <= row_.size(); i += bpc) std::reverse(&row_[i], &row_[i + bpc]);
    }
    return row_.data();
  }

 private:
  Context& c_;
  int spp_ = 1;
  int32_t w_ = 0;
  int64_t rowBytes_ = 0;
  bool planar_ = false, swap_ = false, inMemory_ = false;
  std::vector<uint8_t> row_, frame_;
};

// RLE data: one decoded byte plane per segment, most significant byte of each sample first.
class RlePlanesSource : public SampleSource {
 public:
  RlePlanesSource(const std::vector<uint8_t>& planes, int32_t w, int32_t h, int spp, int bpc)
      : SampleSource(bpc), planes_(planes), w_(w), spp_(spp), plane_(size_t(w) * size_t(h)) {
    row_.resize(size_t(w) * spp * bpc);
  }
  const uint8_t* Row(int32_t y) override {
    const int bpc = Bytes();
    const size_t at = size_t(y) * w_;
    if (spp_ == 1 && bpc == 1) return &planes_[at];
    for (int s = 0; s < spp_; ++s) {
      for (int32_t x = 0; x < w_; ++x) {
        uint32_t v = 0;
        for (int b = 0; b < bpc; ++b) v = v << 8 | planes_[(size_t(s) * bpc + b) * plane_ + at + x];
        uint8_t* d = &row_[(size_t(x) * spp_ + s) * bpc];
        if (bpc == 1)
          *d = uint8_t(v);
        else if (bpc == 2) {
          uint16_t u = uint16_t(v);
          std::memcpy(d, &u, 2);
        } else {
          std::memcpy(d, &v, 4);
        }
      }
    }
    return row_.data();
  }

 private:
  const std::vector<uint8_t>& planes_;
  int32_t w_;
  int spp_;
  size_t plane_;
  std::vector<uint8_t> row_;
};

// Samples a codec decoded into memory: rows of interleaved samples, or (planar) one plane per sample.
class BufferSource : public SampleSource {
 public:
  BufferSource(const uint8_t* data, int32_t w, int32_t h, int spp, int bpc, bool planar)
      : SampleSource(bpc), data_(data), w_(w), h_(h), spp_(spp), planar_(planar && spp > 1) {
    if (planar_) row_.resize(size_t(w) * spp * bpc);
  }
  const uint8_t* Row(int32_t y) override {
    const size_t bpc = size_t(Bytes()), sampleRow = size_t(w_) * bpc;
    if (!planar_) return data_ + size_t(y) * sampleRow * spp_;
    for (int s = 0; s < spp_; ++s) {
      const uint8_t* p = data_ + (size_t(s) * size_t(h_) + size_t(y)) * sampleRow;
      for (int32_t x = 0; x < w_; ++x)
        std::memcpy(&row_[(size_t(x) * spp_ + s) * bpc], p + size_t(x) * bpc, bpc);
    }
    return row_.data();
  }

 private:
  const uint8_t* data_;
  int32_t w_, h_;
  int spp_;
  bool planar_;
  std::vector<uint8_t> row_;
};

template <int B>
uint32_t SampleAt(const uint8_t* row, size_t i) {
  if constexpr (B == 1) {
    return row[i];
  } else if constexpr (B == 2) {
    uint16_t v;
    std::memcpy(&v, row + 2 * i, 2);
    return v;
  } else {
    uint32_t v;
    std::memcpy(&v, row + 4 * i, 4);
    return v;
  }
}

// Runs f with the container size as a constant, so that the per-sample loads are not branches.
template <class F>
void WithBytes(int bpc, F&& f) {
  if (bpc == 1)
    f(std::integral_constant<int, 1>{});
  else if (bpc == 2)
    f(std::integral_constant<int, 2>{});
  else
    f(std::integral_constant<int, 4>{});
}

// ---- layouts: one loop each, from sample rows into bitmap rows
// -----------------------------------------------

class RowProgress {
 public:
  RowProgress(Context& c, int32_t h) : c_(c), h_(h) {}
  bool operator()(int32_t y) { return ReportProgress(c_.progress, int32_t(int64_t(y) * 100 / h_), last_); }

 private:
  Context& c_;
  int32_t h_;
  int32_t last_ = -99;
};

// ie8g: each sample's low byte shifted left by `shift`.
bool Gray8(Context& c, SampleSource& src, TIEBitmap& bmp, int shift) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie8g)) return false;
  RowProgress progress(c, h);
  WithBytes(src.Bytes(), [&](auto bytes) {
    constexpr int B = decltype(bytes)::value;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = src.Row(y);
      uint8_t* d = bmp.Scanline(y);
      for (int32_t x = 0; x < w; ++x) d[x] = uint8_t(SampleAt<B>(r, size_t(x)) << shift);
      if (!progress(y)) return;
    }
  });
  return true;
}

// ie24RGB through the lookup tables: index = the sample's low byte shifted left by `shift`.
bool Palette8(Context& c, SampleSource& src, TIEBitmap& bmp, int shift, const Palette& pal) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie24RGB)) return false;
  RowProgress progress(c, h);
  WithBytes(src.Bytes(), [&](auto bytes) {
    constexpr int B = decltype(bytes)::value;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = src.Row(y);
      uint8_t* d = bmp.Scanline(y);
      for (int32_t x = 0; x < w; ++x) {
        uint8_t b = uint8_t(SampleAt<B>(r, size_t(x)) << shift);
        d[3 * x + 2] = uint8_t(pal.At(0, b) / 257);
        d[3 * x + 1] = uint8_t(pal.At(1, b) / 257);
        d[3 * x + 0] = uint8_t(pal.At(2, b) / 257);
      }
      if (!progress(y)) return;
    }
  });
  return true;
}

// ie16g: samples sign-extended from `bits` into 16-bit patterns.
bool Gray16(Context& c, SampleSource& src, TIEBitmap& bmp, int bits) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie16g)) return false;
  const bool isSigned = c.pixrep == 1;
  RowProgress progress(c, h);
  WithBytes(src.Bytes(), [&](auto bytes) {
    constexpr int B = decltype(bytes)::value;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = src.Row(y);
      uint16_t* o = reinterpret_cast<uint16_t*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x) o[x] = uint16_t(SignExtend(SampleAt<B>(r, size_t(x)), bits, isSigned));
      if (!progress(y)) return;
    }
  });
  return true;
}

// ie48RGB through the lookup tables, 16-bit indices.
bool Palette16(Context& c, SampleSource& src, TIEBitmap& bmp, int bits, const Palette& pal) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie48RGB)) return false;
  const bool isSigned = c.pixrep == 1;
  RowProgress progress(c, h);
  WithBytes(src.Bytes(), [&](auto bytes) {
    constexpr int B = decltype(bytes)::value;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = src.Row(y);
      TRGB48* o = reinterpret_cast<TRGB48*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x) {
        int64_t i = SignExtend(SampleAt<B>(r, size_t(x)), bits, isSigned);
        o[x].r = pal.At(0, i);
        o[x].g = pal.At(1, i);
        o[x].b = pal.At(2, i);
      }
      if (!progress(y)) return;
    }
  });
  return true;
}

// ie32f: samples sign-extended from `bits`, as stored.
bool Float32(Context& c, SampleSource& src, TIEBitmap& bmp, int bits) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie32f)) return false;
  const bool isSigned = c.pixrep == 1;
  RowProgress progress(c, h);
  WithBytes(src.Bytes(), [&](auto bytes) {
    constexpr int B = decltype(bytes)::value;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = src.Row(y);
      float* o = reinterpret_cast<float*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x) o[x] = float(SignExtend(SampleAt<B>(r, size_t(x)), bits, isSigned));
      if (!progress(y)) return;
    }
  });
  return true;
}

// ie24RGB from red, green, blue samples shifted left by `shift`; YBR_FULL data converted from YCbCr.
bool Rgb24(Context& c, SampleSource& src, TIEBitmap& bmp, int shift, bool ybr) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie24RGB)) return false;
  RowProgress progress(c, h);
  WithBytes(src.Bytes(), [&](auto bytes) {
    constexpr int B = decltype(bytes)::value;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = src.Row(y);
      uint8_t* d = bmp.Scanline(y);
      for (int32_t x = 0; x < w; ++x) {
        const size_t i = size_t(3) * x;
        uint8_t R = uint8_t(SampleAt<B>(r, i) << shift), G = uint8_t(SampleAt<B>(r, i + 1) << shift),
                Bl = uint8_t(SampleAt<B>(r, i + 2) << shift);
        if (ybr) {
          YbrToBgr(R, G, Bl, d + 3 * x);
        } else {
          d[3 * x] = Bl;
          d[3 * x + 1] = G;
          d[3 * x + 2] = R;
        }
      }
      if (!progress(y)) return;
    }
  });
  return true;
}

// ie48RGB from deeper colour: the low `bits` bits of each sample, brought to 16 bits.
bool Rgb48(Context& c, SampleSource& src, TIEBitmap& bmp, int bits) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie48RGB)) return false;
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  auto to16 = [&](uint32_t v) {
    v &= mask;
    return uint16_t(bits >= 16 ? v >> (bits - 16) : v << (16 - bits));
  };
  RowProgress progress(c, h);
  WithBytes(src.Bytes(), [&](auto bytes) {
    constexpr int B = decltype(bytes)::value;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* r = src.Row(y);
      TRGB48* o = reinterpret_cast<TRGB48*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x) {
        const size_t i = size_t(3) * x;
        o[x].r = to16(SampleAt<B>(r, i));
        o[x].g = to16(SampleAt<B>(r, i + 1));
        o[x].b = to16(SampleAt<B>(r, i + 2));
      }
      if (!progress(y)) return;
    }
  });
  return true;
}

// ---- layouts read straight from the stream -------------------------------------------------------------

// Y0 Y1 Cb Cr for each pair of pixels.
bool Ybr422(Context& c, TIEBitmap& bmp) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie24RGB)) return false;
  const int64_t n = (int64_t(w) + 1) / 2 * 4;
  std::vector<uint8_t> row(static_cast<size_t>(n));
  RowProgress progress(c, h);
  for (int32_t y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), 0);
    c.s.Read(row.data(), n);
    uint8_t* d = bmp.Scanline(y);
    for (int32_t x = 0; x < w; x += 2) {
      const uint8_t* q = &row[size_t(x / 2 * 4)];
      YbrToBgr(q[0], q[2], q[3], d + 3 * x);
      if (x + 1 < w) YbrToBgr(q[1], q[2], q[3], d + 3 * (x + 1));
    }
    if (!progress(y)) return true;
  }
  return true;
}

// Bits packed through the whole frame, least significant bit first, the first one `bitOffset` bits into
// the first byte.
bool Bits1(Context& c, TIEBitmap& bmp, int bitOffset) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie1g)) return false;
  const int64_t bitsTotal = int64_t(w) * h + bitOffset;
  std::vector<uint8_t> all(size_t((bitsTotal + 7) / 8), 0);
  c.s.Read(all.data(), int64_t(all.size()));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* d = bmp.Scanline(y);
    std::memset(d, 0, size_t((w + 7) / 8));
    for (int32_t x = 0; x < w; ++x) {
      int64_t bit = int64_t(y) * w + x + bitOffset;
      if (all[size_t(bit >> 3)] & (1u << (bit & 7))) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
  if (Monochrome1(c)) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* d = bmp.Scanline(y);
      for (int32_t i = 0; i < (w + 7) / 8; ++i) d[i] = uint8_t(~d[i]);
    }
    c.params.DICOM_RangeAdjusted = 1;
  }
  return true;
}

// 12-bit samples packed in pairs over the frame: b0 b1 b2 give b0 + (b1 & 0x0F) * 256 and (b1 >> 4) + b2
// * 16.
bool Packed12(Context& c, TIEBitmap& bmp) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie16g)) return false;
  std::vector<uint8_t> all(size_t((int64_t(w) * h * 12 + 7) / 8 + 2), 0);
  c.s.Read(all.data(), int64_t(all.size()) - 2);
  for (int32_t y = 0; y < h; ++y) {
    uint16_t* d = reinterpret_cast<uint16_t*>(bmp.Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      int64_t i = int64_t(y) * w + x;
      const uint8_t* q = &all[size_t(i / 2 * 3)];
      uint32_t raw = (i & 1) == 0 ? uint32_t(q[0] + (q[1] & 0x0F) * 256) : uint32_t((q[1] >> 4) + q[2] * 16);
      d[x] = uint16_t(SignExtend(raw, 12, c.pixrep == 1));
    }
  }
  return true;
}

// Grey samples of up to 16 bits a codec left in memory, sign-extended and windowed into the bitmap's rows
// in one pass (the codecs' output is read once more only when the window needs the image's range).
bool WindowedGray16(Context& c, TIEBitmap& bmp, const uint16_t* samples, int bits) {
  const int32_t w = c.width, h = c.height;
  if (!bmp.Allocate(w, h, ie16g)) return false;
  const size_t n = size_t(w) * size_t(h);
  const int up = 16 - bits;
  const uint16_t mask = uint16_t((1u << bits) - 1);
  const bool isSigned = c.pixrep == 1;
  auto stored = [&](uint16_t raw) -> uint16_t {
    raw &= mask;
    return isSigned ? uint16_t(int16_t(uint16_t(raw << up)) >> up) : raw;
  };
  const std::vector<uint16_t> lut = Window16Table(c, bmp, [&](int64_t& lo, int64_t& hi) {
    int32_t mn = 65535, mx = -65536;
    for (size_t i = 0; i < n; ++i) {
      const int32_t v = isSigned ? int32_t(int16_t(stored(samples[i]))) : int32_t(stored(samples[i]));
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
    lo = mn;
    hi = mx;
  });
  RowProgress progress(c, h);
  for (int32_t y = 0; y < h; ++y) {
    const uint16_t* r = samples + size_t(y) * w;
    uint16_t* d = reinterpret_cast<uint16_t*>(bmp.Scanline(y));
    for (int32_t x = 0; x < w; ++x) d[x] = lut[stored(r[x])];
    if (!progress(y)) return true;
  }
  return true;
}

}  // namespace

bool DecodeNative(Context& c, TIEBitmap& bmp, int64_t framePos, int bitOffset) {
  const int32_t spp = c.spp, ba = c.bitsAllocated, bs = c.bitsStored;
  const std::string& pi = c.photometric;
  const bool palette = pi == "PALETTE COLOR";
  if (framePos + NativeFrameBytes(c) > c.size + 2) return false;
  if (!FitsPixelLimit(c.progress, c.width, c.height)) return false;
  c.s.SetPosition(framePos);

  if (spp == 3 && bs == 8 && ba == 8 && c.planar == 0 && pi == "YBR_FULL_422") return Ybr422(c, bmp);
  if (spp == 1 && bs == 1) return Bits1(c, bmp, bitOffset);
  if (spp == 1 && bs == 12 && ba == 12 && !palette) {
    if (!Packed12(c, bmp)) return false;
    Window16(c, bmp);
    return true;
  }
  const int shift8 = 8 - std::max(bs, 1);
  if (spp == 1 && bs >= 9 && bs <= 16 && ba == 16) {
    NativeSource src(c, framePos);
    if (palette) {
      Palette pal = BuildPalette(c);
      return !pal.Empty() && Palette16(c, src, bmp, bs, pal);
    }
    if (!Gray16(c, src, bmp, bs)) return false;
    Window16(c, bmp);
    return true;
  }
  if (spp == 1 && bs >= 17 && bs <= 32 && ba == 32 && (pi == "MONOCHROME2" || pi == "MONOCHROME1")) {
    NativeSource src(c, framePos);
    if (!Float32(c, src, bmp, bs)) return false;
    WindowFloat(c, bmp);
    return true;
  }
  if (spp == 1 && bs <= 8 && (ba == 8 || ba == 16)) {
    NativeSource src(c, framePos);
    if (palette) {
      // Colour is shown as stored (mapped): no window.
      Palette pal = BuildPalette(c);
      return !pal.Empty() && Palette8(c, src, bmp, shift8, pal);
    }
    if (!Gray8(c, src, bmp, shift8)) return false;
    Window8(c, bmp, true);
    return true;
  }
  if (spp == 3 && bs <= 8 && ba == 8) {
    NativeSource src(c, framePos);
    return Rgb24(c, src, bmp, shift8, pi == "YBR_FULL");
  }
  if (spp == 3 && (ba == 16 || ba == 32) && bs > 8) {
    NativeSource src(c, framePos);
    return Rgb48(c, src, bmp, std::min(bs, ba));
  }
  return false;
}

bool DecodeGray16Into(Context& c, TIEBitmap& bmp, int bits,
                      const std::function<bool(uint8_t* to, size_t bytes, size_t stride)>& decode) {
  const int32_t w = c.width, h = c.height;
  if (c.bitsStored <= 0) c.bitsStored = bits;
  if (!FitsPixelLimit(c.progress, w, h) || !bmp.Allocate(w, h, ie16g)) return false;
  const int64_t rowLen = bmp.RowLen();
  uint8_t* bottom = bmp.Scanline(h - 1);
  const bool block = reinterpret_cast<uintptr_t>(bmp.Scanline(0)) ==
                     reinterpret_cast<uintptr_t>(bottom) + uintptr_t(h - 1) * uintptr_t(rowLen);
  if (!block) {
    std::vector<uint16_t> samples(size_t(w) * size_t(h));
    return decode(reinterpret_cast<uint8_t*>(samples.data()), samples.size() * 2, size_t(w) * 2) &&
           WindowedGray16(c, bmp, samples.data(), bits);
  }
  // The block holds the rows bottom-up: the codec writes them top-down from its start, and the window
  // pass puts each row in its place.
  if (!decode(bottom, size_t(rowLen) * size_t(h), size_t(rowLen))) return false;
  const int up = 16 - bits;
  const uint16_t mask = uint16_t((1u << bits) - 1);
  const bool isSigned = c.pixrep == 1;
  auto row = [&](int32_t i) { return reinterpret_cast<uint16_t*>(bottom + i * rowLen); };
  const std::vector<uint16_t> lut = Window16Table(c, bmp, [&](int64_t& lo, int64_t& hi) {
    // One loop per signedness, so that it runs on whole vectors.
    int32_t mn = 65535, mx = -65536;
    for (int32_t i = 0; i < h; ++i) {
      const uint16_t* r = row(i);
      if (isSigned) {
        int16_t a = 32767, b = -32768;
        for (int32_t x = 0; x < w; ++x) {
          const int16_t v = int16_t(int16_t(uint16_t(r[x] << up)) >> up);
          a = std::min(a, v);
          b = std::max(b, v);
        }
        mn = std::min<int32_t>(mn, a);
        mx = std::max<int32_t>(mx, b);
      } else {
        uint16_t a = 65535, b = 0;
        for (int32_t x = 0; x < w; ++x) {
          const uint16_t v = uint16_t(r[x] & mask);
          a = std::min(a, v);
          b = std::max(b, v);
        }
        mn = std::min<int32_t>(mn, a);
        mx = std::max<int32_t>(mx, b);
      }
    }
    lo = mn;
    hi = mx;
  });
  // From the codec's words (bits above Bits Stored ignored, sign extended) straight to shown values, a loop
  // per signedness.
  auto finish = [&](auto sign) {
    constexpr bool kSigned = decltype(sign)::value;
    auto value = [&](uint16_t raw) -> uint16_t {
      if constexpr (kSigned) return uint16_t(int16_t(uint16_t(raw << up)) >> up);
      return uint16_t(raw & mask);
    };
    for (int32_t i = 0, j = h - 1; i <= j; ++i, --j) {
      uint16_t *a = row(i), *b = row(j);
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t va = lut[value(a[x])], vb = lut[value(b[x])];
        a[x] = vb;
        b[x] = va;
      }
    }
  };
  if (isSigned)
    finish(std::true_type{});
  else
    finish(std::false_type{});
  return true;
}

bool DecodeBytesInto(Context& c, TIEBitmap& bmp, int bits,
                     const std::function<bool(uint8_t* to, size_t bytes, size_t stride)>& decode) {
  const int32_t w = c.width, h = c.height;
  const bool rgb = c.spp == 3;
  if ((c.spp != 1 && !rgb) || bits > 8 || (rgb && bits != 8)) return false;
  if (c.bitsStored <= 0) c.bitsStored = bits;
  if (!FitsPixelLimit(c.progress, w, h) || !bmp.Allocate(w, h, rgb ? ie24RGB : ie8g)) return false;
  const int64_t rowLen = bmp.RowLen();
  uint8_t* bottom = bmp.Scanline(h - 1);
  const bool block = reinterpret_cast<uintptr_t>(bmp.Scanline(0)) ==
                     reinterpret_cast<uintptr_t>(bottom) + uintptr_t(h - 1) * uintptr_t(rowLen);
  if (!block) {
    std::vector<uint8_t> samples(size_t(w) * size_t(h) * size_t(c.spp));
    return decode(samples.data(), samples.size(), size_t(w) * size_t(c.spp)) &&
           DecodeSamples(c, bmp, samples.data(), 1, false, bits);
  }
  // As with 16-bit grey: rows land top-down from the block's start and one pass puts them in place.
  if (!decode(bottom, size_t(rowLen) * size_t(h), size_t(rowLen))) return false;
  const size_t rowBytes = size_t(w) * size_t(c.spp);
  const int shift = 8 - std::clamp(bits, 1, 8);
  const bool ybr = c.photometric == "YBR_FULL";
  std::vector<uint8_t> tmp(rowBytes);
  auto fix = [&](uint8_t* r) {
    if (!rgb) {
      if (shift)
        for (size_t x = 0; x < rowBytes; ++x) r[x] = uint8_t(r[x] << shift);
      return;
    }
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = r + 3 * size_t(x);
      if (ybr)
        YbrToBgr(p[0], p[1], p[2], p);
      else
        std::swap(p[0], p[2]);
    }
  };
  for (int32_t i = 0, j = h - 1; i <= j; ++i, --j) {
    uint8_t *a = bottom + i * rowLen, *b = bottom + j * rowLen;
    if (i != j) {
      std::memcpy(tmp.data(), a, rowBytes);
      std::memcpy(a, b, rowBytes);
      std::memcpy(b, tmp.data(), rowBytes);
      fix(b);
    }
    fix(a);
  }
  if (!rgb) Window8(c, bmp, true);
  return true;
}

bool DecodeRLE(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& data) {
  const int32_t w = c.width, h = c.height;
  const int bpc = std::max(1, c.bitsAllocated / 8);
  if (data.size() < 64 || c.bitsAllocated % 8 != 0) return false;
  uint32_t count = LoadLE32(data.data());
  if (count == 0 || count > 15 || int64_t(count) != int64_t(c.spp) * bpc) return false;
  if (!FitsPixelLimit(c.progress, w, h)) return false;
  const size_t plane = size_t(w) * size_t(h);
  // A PackBits run gives at most 128 bytes for 2 read: data too short for the planes is refused before
  // they are allocated.
  if ((data.size() - 64) / 2 < uint64_t(count) * ((plane + 127) / 128)) return false;
  std::vector<uint8_t> planes(plane * count);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t off = LoadLE32(data.data() + 4 + 4 * k);
    uint32_t next = k + 1 < count ? LoadLE32(data.data() + 8 + 4 * k) : uint32_t(data.size());
    if (off < 64 || off > data.size() || next < off || next > data.size()) next = uint32_t(data.size());
    if (off < 64 || off >= data.size()) return false;
    size_t got = DecodeDicomRLESegment(data.data() + off, next - off, &planes[k * plane], plane);
    if (got < plane) return false;
  }
  RlePlanesSource src(planes, w, h, c.spp, bpc);
  const std::string& pi = c.photometric;
  if (c.spp == 1 && bpc == 1) {
    bool palette = pi == "PALETTE COLOR";
    if (palette) {
      Palette pal = BuildPalette(c);
      return !pal.Empty() && Palette8(c, src, bmp, 0, pal);
    }
    if (!Gray8(c, src, bmp, 0)) return false;
    Window8(c, bmp, true);
    return true;
  }
  if (c.spp == 1 && bpc == 2) {
    if (!Gray16(c, src, bmp, std::clamp(c.bitsStored, 1, 16))) return false;
    Window16(c, bmp);
    return true;
  }
  if (c.spp == 1 && bpc == 4) {
    if (!Float32(c, src, bmp, std::clamp(c.bitsStored, 1, 32))) return false;
    WindowFloat(c, bmp);
    return true;
  }
  if (c.spp == 3 && bpc == 1) return Rgb24(c, src, bmp, 0, pi == "YBR_FULL");
  if (c.spp == 3 && bpc >= 2) return Rgb48(c, src, bmp, bpc * 8);
  return false;
}

bool DecodeSamples(Context& c, TIEBitmap& bmp, const uint8_t* samples, int bpc, bool planar, int bits) {
  if (c.spp != 1 && c.spp != 3) return false;
  // The window covers the values of Bits Stored: without one, the codec's depth stands in.
  if (c.bitsStored <= 0) c.bitsStored = bits;
  BufferSource src(samples, c.width, c.height, c.spp, bpc, planar);
  const bool palette = c.photometric == "PALETTE COLOR";
  bits = std::clamp(bits, 1, 16);
  if (c.spp == 1 && bits <= 8) {
    if (palette) {
      Palette pal = BuildPalette(c);
      return !pal.Empty() && Palette8(c, src, bmp, 8 - bits, pal);
    }
    if (!Gray8(c, src, bmp, 8 - bits)) return false;
    Window8(c, bmp, true);
    return true;
  }
  if (c.spp == 1) {
    if (palette) {
      Palette pal = BuildPalette(c);
      return !pal.Empty() && Palette16(c, src, bmp, bits, pal);
    }
    if (bpc == 2) return WindowedGray16(c, bmp, reinterpret_cast<const uint16_t*>(samples), bits);
    if (!Gray16(c, src, bmp, bits)) return false;
    Window16(c, bmp);
    return true;
  }
  if (bits <= 8) return Rgb24(c, src, bmp, 8 - bits, c.photometric == "YBR_FULL");
  return Rgb48(c, src, bmp, bits);
}

}  // namespace lightbox::dicom

namespace lightbox {

size_t DecodeDicomRLESegment(const uint8_t* src, size_t srcLen, uint8_t* plane, size_t planeSize) {
  size_t cursor = 0;
  return UnpackBits({src, srcLen}, cursor, plane, planeSize);
}

}  // namespace lightbox
