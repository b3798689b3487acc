// Internal helpers of TIEBitmap shared by its implementation files.
#pragma once

#include <utility>

#include "image/iebitmap.h"

namespace lightbox {

// Moves the pixel data (not the settings) of this bitmap into another.
struct TIEBitmapPixels {
  static void Swap(TIEBitmap& a, TIEBitmap& b) {
    std::swap(a.palette_, b.palette_);
    std::swap(a.paletteUsed_, b.paletteUsed_);
    std::swap(a.alpha_, b.alpha_);
    std::swap(a.memory_, b.memory_);
    std::swap(a.block_, b.block_);
    std::swap(a.fragments_, b.fragments_);
    std::swap(a.rowsPerFragment_, b.rowsPerFragment_);
    std::swap(a.fileStore_, b.fileStore_);
    std::swap(a.width_, b.width_);
    std::swap(a.height_, b.height_);
    std::swap(a.bitCount_, b.bitCount_);
    std::swap(a.channelCount_, b.channelCount_);
    std::swap(a.rowLen_, b.rowLen_);
    std::swap(a.pixelFormat_, b.pixelFormat_);
    std::swap(a.full_, b.full_);
    std::swap(a.alphaLocation_, b.alphaLocation_);
    std::swap(a.location_, b.location_);
    std::swap(a.bitAlignment_, b.bitAlignment_);
    std::swap(a.storageFailed_, b.storageFailed_);
    a.UpdateScanlineCache();
    b.UpdateScanlineCache();
  }
  // tmp takes this bitmap's pixels, keeping the same origin so its rows read the same way.
  static void Take(TIEBitmap& self, TIEBitmap& tmp) {
    tmp.origin_ = self.origin_;
    tmp.access_ = self.access_;
    const TIELocation loc = self.location_;
    const int32_t align = self.bitAlignment_;
    Swap(self, tmp);
    self.storageFailed_ = tmp.StorageFailed();  // the pixels about to be rebuilt from tmp keep its mark
    self.location_ = loc;
    self.bitAlignment_ = align;
  }
};

}  // namespace lightbox
