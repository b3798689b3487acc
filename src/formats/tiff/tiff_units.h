// Where a TIFF image's strips or tiles lie, and their decoding in file order or on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/tiff/tiff_context.h"
#include "image/iebitmap.h"
#include "streams/progress.h"

namespace lightbox {

// Where the strips or tiles of an image lie, in the file and in the image. Unit i of plane j is entry
// i + j x count of the offset and byte-count tables.
struct TIFFUnits {
  const std::vector<uint64_t>* offsets = nullptr;
  const std::vector<uint64_t>* counts = nullptr;
  bool tiled = false, planar = false;
  int32_t unitW = 0, unitH = 0;
  size_t first = 0, count = 0;  // units per plane, and the first one decoded
  size_t planes = 1;            // planes held (at most kTIFFMaxPlanes)
  int64_t across = 1, down = 1;
  uint64_t fullUnit = 0;  // bytes of an uncompressed unit (one plane)

  static TIFFUnits Make(const TTIFFReaderContext& c, bool tiled);
  size_t PerPlane(const TTIFFReaderContext& c) const;
  // Image position of unit i: strips go down; tiles go across, then down, from the first one decoded.
  void Place(size_t i, int32_t& x, int32_t& y) const;
  // Where plane j of unit i starts and how many bytes of it the stream holds; 0 for none.
  uint64_t Bytes(const TTIFFReaderContext& c, size_t i, size_t j, int64_t size, int64_t& pos) const;
};

// Pixels of the image the file's data can reach; 0 means there is nothing to decode.
int64_t TIFFPixelsReachable(const TTIFFReaderContext& c, const TIFFUnits& u);

// Decodes every strip or tile, in file order or on the load's decode threads with the outcome of file
// order; rows that no unit wrote are cleared when clearUnwritten is set (a fresh large bitmap is already
// zero, and touching it would cost the memory a file with little data never needed).
void DecodeTIFFUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u,
                     bool clearUnwritten);

// The same for JPEG strips and tiles (compression 7), chunky or planar.
void DecodeTIFFJpegUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u);

// The same for WebP strips and tiles (compression 50001): each one a WebP file, RGB or RGBA.
void DecodeTIFFWebPUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u);

}  // namespace lightbox
