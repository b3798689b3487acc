#include "image/iemask.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/settings.h"

namespace lightbox {

TIEMask::TIEMask(const TIEMask& other) {
  *this = other;
}

TIEMask& TIEMask::operator=(const TIEMask& other) {
  if (&other == this) return *this;
  Free();
  if (other.size_) {
    data_.reset(static_cast<uint8_t*>(std::malloc(other.size_)));
    if (!data_) throw std::bad_alloc();
    std::memcpy(data_.get(), other.data_.get(), other.size_);
  }
  width_ = other.width_, height_ = other.height_, bits_ = other.bits_;
  rowLen_ = other.rowLen_;
  full_ = other.full_;
  rect_ = other.rect_;
  size_ = other.size_;
  return *this;
}

bool TIEMask::AllocateBits(int32_t width, int32_t height, int32_t bitsPerPixel, int64_t pixelLimit) {
  Free();
  if (width <= 0 || height <= 0 || (bitsPerPixel != 1 && bitsPerPixel != 8)) return false;
  if (!FitsPixelLimit(width, height, pixelLimit < 0 ? IEGlobalSettings().MaxImagePixels : pixelLimit))
    return false;
  int64_t rowLen = ((int64_t(width) * bitsPerPixel + 31) / 32) * 4;
  // calloc: one zeroed block a bitmap can later take over as its alpha channel (ReleaseRows).
  data_.reset(static_cast<uint8_t*>(std::calloc(size_t(rowLen) * size_t(height), 1)));
  if (!data_) return false;
  size_ = size_t(rowLen) * size_t(height);
  width_ = width;
  height_ = height;
  bits_ = bitsPerPixel;
  rowLen_ = rowLen;
  return true;
}

void TIEMask::Fill(uint8_t value) {
  if (bits_ == 1) value = value ? 0xFF : 0;
  if (size_) std::memset(data_.get(), value, size_);
  full_ = value == 255;
  rect_ = full_ ? TRect{0, 0, width_ - 1, height_ - 1} : TRect{};
}

TIEMallocBlock TIEMask::ReleaseRows() {
  TIEMallocBlock rows = std::move(data_);
  Free();
  return rows;
}

void TIEMask::Free() {
  data_.reset();
  size_ = 0;
  width_ = height_ = bits_ = 0;
  rowLen_ = 0;
  full_ = false;
  rect_ = {};
}

uint8_t TIEMask::GetPixel(int32_t x, int32_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* row = Scanline(y);
  if (bits_ == 8) return row[x];
  return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
}

void TIEMask::SetPixel(int32_t x, int32_t y, uint8_t v) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* row = Scanline(y);
  if (bits_ == 8) {
    row[x] = v;
  } else if (v) {
    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  } else {
    row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
  }
  if (v != 255) full_ = false;
}

bool TIEMask::SyncFull() {
  bool full = !IsEmpty();
  int32_t l = width_, t = height_, r = -1, b = -1;
  for (int32_t y = 0; y < height_; ++y) {
    for (int32_t x = 0; x < width_; ++x) {
      uint8_t v = GetPixel(x, y);
      if (v != 255) full = false;
      if (v) {
        l = std::min(l, x);
        r = std::max(r, x);
        t = std::min(t, y);
        b = std::max(b, y);
      }
    }
  }
  full_ = full;
  rect_ = r < 0 ? TRect{} : TRect{l, t, r, b};
  return full_;
}

bool TIEMask::IsAllZero() const {
  if (bits_ == 8) {
    for (int32_t y = 0; y < height_; ++y) {
      const uint8_t* row = Scanline(y);
      for (int32_t x = 0; x < width_; ++x)
        if (row[x]) return false;
    }
    return true;
  }
  for (int32_t y = 0; y < height_; ++y)
    for (int32_t x = 0; x < width_; ++x)
      if (GetPixel(x, y)) return false;
  return true;
}

}  // namespace lightbox
