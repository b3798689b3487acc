// The state of one TIFF read: the selected IFD's fields, as the container reads them and the image decoder
// uses them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/ie_types.h"
#include "image/iemask.h"
#include "metadata/tiff_ifd_reader.h"

namespace lightbox {

class TStream;
class TIOParams;

struct TTIFFReaderContext {
  TIETIFFIFDReader MainIFD, ExifIFD, GpsIFD, InteropIFD;
  TStream* Stream = nullptr;  // not owned
  int64_t StreamBase = 0;

  int32_t ImageWidth = 0, ImageHeight = 0;
  int32_t TileWidth = -1, TileLength = -1;
  int32_t SamplesPerPixel = 1;
  int32_t BitsPerSample = 1;
  int32_t RowsPerStrip = 0;
  int32_t SampleFormat = 1;
  int32_t PhotometricInterpretation = 2;
  int32_t PlanarConfiguration = 1;
  int32_t Orientation = 1;
  int32_t Compression = 1;
  int32_t Predictor = 1;
  int32_t T4Options = 0, T6Options = 0;
  int32_t FillOrder = 1;
  std::string Software;
  int64_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0, JPEGRestartInterval = 0;
  int64_t JPEGLosslessPredictors[7]{}, JPEGPointTransforms[7]{}, JPEGQTables[7]{}, JPEGDCTables[7]{},
      JPEGACTables[7]{};
  int32_t ExtraSamples = 0;
  int32_t ExtraSamplesCount = 0;
  int32_t ExtraSamplesVal[10]{};
  int32_t YCbCrSubSampling[2]{2, 2};
  double ReferenceBlackWhite[6]{0, 255, 128, 255, 128, 255};  // black and white code of Y, Cb, Cr
  std::vector<uint64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<TRGB> ColorMap;  // 2^BitsPerSample entries when present
  std::vector<uint16_t> TransferFunction;
  std::vector<uint8_t> JPEGTables;
  bool LittleEndian = true;

  TIOParams* RefParams = nullptr;
  std::unique_ptr<TIEMask>* AlphaMask = nullptr;
  bool IgnoreAlpha = false;
  bool IsExifThumb = false;
  std::string_view LoadName;  // see TTIFFReadOptions
  // JPEG decoder kept between the blocks of one image (owned by the JPEG hand-off).
  std::shared_ptr<void> jpgDecompressor;
};

}  // namespace lightbox
