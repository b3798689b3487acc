// Conversion of decompressed TIFF rows, of every supported sample layout, into the bitmap and its mask.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "formats/tiff/tiff_classify.h"
#include "formats/tiff/tiff_context.h"
#include "formats/tiff/tiff_decompress.h"
#include "formats/tiff/tiff_ycbcr.h"
#include "image/iebitmap.h"
#include "image/settings.h"
#include "streams/progress.h"

namespace lightbox {

// Working buffers of one strip or tile decode. Units decoded at the same time each need their own.
struct TIFFUnitScratch {
  TIFFBlockState block;
  std::vector<TIFFBlockState> planes;
  std::vector<std::vector<uint8_t>> data;  // the unit's bytes, one buffer per plane
  std::vector<uint8_t> tmp, pixels;
  std::vector<uint16_t> samples;
  uint8_t* Tmp(size_t n) {
    if (tmp.size() < n) tmp.resize(n);
    return tmp.data();
  }
};

// Reads the samples of one row into 16-bit values: integers scaled to the full range (signed ones moved up
// by half of it), floats clamped to 0..1. Palette indices (rawFirst, sample 0 of each pixel) stay as they
// are.
struct TIFFSampleReader {
  int bps = 8, format = 1, spp = 1;
  bool le = true, rawFirst = false;

  bool WordOrder() const { return bps == 16 || bps == 32 || bps == 64 || (bps == 24 && format == 3); }
  uint16_t Norm(uint64_t raw) const;
  // count pixels of one plane (plane >= 0, stored one sample per pixel) or of all samples (plane < 0) into
  // out, spp values per pixel.
  void Read(const uint8_t* row, size_t count, int plane, uint16_t* out) const;
};

// Decompresses and converts the rows of strips and tiles into the bitmap. Everything it holds is fixed when
// it is made (the colour converter and the colour management setting are read then), so units may be
// decoded in any order, each with its own scratch.
class TIFFRowDecoder {
 public:
  TIFFRowDecoder(TTIFFReaderContext& ctx, TIEBitmap& bmp, TProgressRec& pr, bool planar);

  TIFFRowKind Kind() const { return kind_; }
  bool Planar() const { return planar_; }

  // Decodes one chunky strip or tile of rows x cols pixels at (x0, y0). rowsDone: image rows written from
  // y0 on. False when the load is to stop.
  bool DecodeBlock(int32_t y0, int32_t rows, int32_t cols, std::span<const uint8_t> data, int32_t x0,
                   TIFFUnitScratch& sc, int32_t& rowsDone) const;

  // The planar counterpart: one buffer per plane (at most kTIFFMaxPlanes; the samples of planes not held
  // stay 0).
  bool DecodePlanarBlock(int32_t y0, int32_t rows, int32_t cols,
                         const std::vector<std::span<const uint8_t>>& planes, int32_t x0, TIFFUnitScratch& sc,
                         int32_t& rowsDone) const;

 private:
  // Where one converted row goes: the bitmap row, its mask row (null without one) from x0, and the 24-bit
  // destination of pixel x0.
  struct Dest {
    uint8_t* line;
    uint8_t* mask;
    uint8_t* d24;
    int32_t x0, w;
    TIFFUnitScratch& sc;
  };

  // The caller's colour converter, or the row reordering it amounts to by default.
  void Convert(const void* src, TIECMSColorSpace cs, uint8_t* dst, int32_t w) const;
  // One row of sample blocks of subsampled YCbCr: each block holds h x v lumas, then Cb and Cr, for h x v
  // pixels over n image rows from y. Chroma is repeated over its block.
  bool ConvertYCbCr(const uint8_t* s, size_t len, int32_t y, int32_t n, int32_t x0, int32_t w,
                    TIFFUnitScratch& sc) const;
  // Rows read sample by sample, as 16-bit values (palette indices as they are).
  void ConvertGeneric(const uint16_t* v, int32_t y, int32_t x0, int32_t w, TIFFUnitScratch& sc) const;
  // The one check between every decompressor and every conversion: a row shorter than what its
  // conversion reads fails the load instead of being read past its end.
  bool RowHolds(size_t len, size_t need) const;
  // Bytes the conversion of the row kind reads for w pixels.
  size_t BytesRead(int32_t w) const;
  // A decompressed row of a specialised kind into row y from x0: the kind's conversion below.
  bool ConvertRow(const uint8_t* s, size_t len, int32_t y, int32_t x0, int32_t w, TIFFUnitScratch& sc) const;

  // One conversion per row kind.
  void RowRGB8(const uint8_t* s, const Dest& d) const;
  void RowRGB8Extra(const uint8_t* s, const Dest& d) const;
  void RowRGB16(const uint8_t* s, const Dest& d) const;
  void RowRGBF32(const uint8_t* s, const Dest& d) const;
  void RowRGB555(const uint8_t* s, const Dest& d) const;
  void RowPal1(const uint8_t* s, const Dest& d) const;
  void RowPalAlpha8(const uint8_t* s, const Dest& d) const;
  void RowPal(const uint8_t* s, const Dest& d) const;
  void RowGray8(const uint8_t* s, const Dest& d) const;
  void RowGrayAlpha8(const uint8_t* s, const Dest& d) const;
  void RowGray16(const uint8_t* s, const Dest& d) const;
  void RowGray12(const uint8_t* s, const Dest& d) const;
  void RowGrayF32(const uint8_t* s, const Dest& d) const;
  void RowBilevel(const uint8_t* s, const Dest& d) const;
  void RowCMYK8(const uint8_t* s, const Dest& d) const;
  void RowCMYK16(const uint8_t* s, const Dest& d) const;
  void RowLogLuv(const uint8_t* s, const Dest& d) const;

  TTIFFReaderContext& c_;
  TIEBitmap& bmp_;
  TProgressRec& pr_;
  TIEPixelFormat fmt_ = ieNull;
  TIFFRowKind kind_ = TIFFRowKind::None;
  TIEMask* mask_ = nullptr;
  bool be_ = false, invertBits_ = false, plainDefault_ = false;
  bool rowsWritable_ = true;  // rows are changed in place after decompression
  bool predictor_ = false;    // a predictor to undo after decompression
  int grayShift_ = 8;
  TIEConvertColorFunction ccf_ = nullptr;
  TIOParams* params_ = nullptr;
  TRGB pal_[256]{};
  bool planar_ = false;
  TIFFSampleReader reader_;
  TIFFYCbCrCodes ycc_;       // the codes of subsampled YCbCr rows, moved to the full range
  int alphaAt_ = 0;          // sample that goes into the mask in generic rows; 0 for none
  bool associated_ = false;  // the alpha that goes into the mask is associated (premultiplied)
};

}  // namespace lightbox
