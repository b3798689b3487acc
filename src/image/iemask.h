// Transparency mask returned by readers: width x height, 1 or 8 bits per pixel, stored bottom-up.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "image/ie_types.h"

namespace lightbox {

// Storage from std::malloc/std::calloc, released with std::free.
struct TIEFreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using TIEMallocBlock = std::unique_ptr<uint8_t, TIEFreeDeleter>;

class TIEMask {
 public:
  TIEMask() = default;
  TIEMask(const TIEMask& other);
  TIEMask& operator=(const TIEMask& other);
  TIEMask(TIEMask&&) noexcept = default;
  TIEMask& operator=(TIEMask&&) noexcept = default;
  // Allocates width x height at 1 or 8 bits per pixel; false (and an empty mask) when the size is invalid or
  // over pixelLimit (negative: the global MaxImagePixels; readers pass their load's limit).
  bool AllocateBits(int32_t width, int32_t height, int32_t bitsPerPixel, int64_t pixelLimit = -1);
  void Fill(uint8_t value);
  void Free();

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t BitsPerPixel() const { return bits_; }
  int64_t RowLen() const { return rowLen_; }
  bool IsEmpty() const { return width_ == 0 || height_ == 0; }

  // Row r counted from the top; rows are stored bottom-up.
  uint8_t* Scanline(int32_t row) { return data_.get() + size_t(height_ - 1 - row) * size_t(rowLen_); }
  const uint8_t* Scanline(int32_t row) const {
    return data_.get() + size_t(height_ - 1 - row) * size_t(rowLen_);
  }
  // Hands the rows (bottom-up, RowLen bytes apart, RowLen x Height in all) to a new owner; the mask is left
  // empty.
  TIEMallocBlock ReleaseRows();

  uint8_t GetPixel(int32_t x, int32_t y) const;
  void SetPixel(int32_t x, int32_t y, uint8_t v);

  // True when every value is the maximum (fully opaque).
  bool Full() const { return full_; }
  void SetFull(bool f) { full_ = f; }
  // Scans the mask, sets Full and the bounding rectangle of non-zero values; returns Full.
  bool SyncFull();
  // True when no value is non-zero (entirely transparent).
  bool IsAllZero() const;
  const TRect& NonZeroRect() const { return rect_; }

 private:
  int32_t width_ = 0, height_ = 0, bits_ = 0;
  int64_t rowLen_ = 0;
  bool full_ = false;
  TRect rect_{};
  size_t size_ = 0;
  TIEMallocBlock data_;
};

}  // namespace lightbox
