// The JPEG codec interface the reader talks to, and its implementation over the linked libjpeg.
//
// Every operation wraps one library call. Library errors surface as EIEJpegException (raised in C++ frames
// only: the library's error exit jumps back to the wrapper, which then throws); errors raised by the stream
// inside the library's callbacks are carried across the library and rethrown as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "image/ie_types.h"

namespace lightbox {

class TStream;

class EIEJpegException : public EIEException {
 public:
  using EIEException::EIEException;
  EIEJpegException(const std::string& message, std::string reason)
      : EIEException(message), Reason(std::move(reason)) {}
  // What went wrong in words for the user ("12-bit JPEG is not supported"); empty when not known.
  std::string Reason;
};

// Library colour spaces, by the library's own values; iejcsBGR is the blue-green-red output the bitmap
// stores, delivered directly by the library.
enum TIEJpegColorSpace : int32_t {
  iejcsUnknown = 0,
  iejcsGrayscale = 1,
  iejcsRGB = 2,
  iejcsYCbCr = 3,
  iejcsCMYK = 4,
  iejcsYCCK = 5,
  iejcsBGR = 100,
};

// Decoder half of the codec interface, in slot order.
class TIEGenericJPEG {
 public:
  virtual ~TIEGenericJPEG() = default;

  virtual void Decomp_AllocDecompStruct() = 0;
  virtual void Decomp_FreeDecompStruct() = 0;
  virtual void CreateErrorManager(bool* aborting) = 0;
  virtual void FreeErrorManager() = 0;
  virtual void Decomp_SetErrorManager() = 0;
  virtual void DisableAbortings() = 0;
  virtual int32_t GetNumWarnings() = 0;
  virtual int32_t GetErrMsgCode() = 0;
  // pixelLimit (the load's) bounds the library's memory for coefficients.
  virtual void Decomp_CreateDecompress(int64_t pixelLimit) = 0;
  virtual void Decomp_DestroyDecompress() = 0;
  virtual void Decomp_SetupReadStream(TStream& stream, bool* aborting) = 0;
  virtual void Decomp_CleanupReadStream() = 0;
  virtual int32_t Decomp_ReadHeader(bool requireImage) = 0;
  virtual void Decomp_SaveMarkers(int32_t markerCode, uint32_t lengthLimit) = 0;
  virtual bool Decomp_StartDecompress() = 0;
  virtual int32_t Decomp_GetOutputWidth() = 0;
  virtual int32_t Decomp_GetOutputHeight() = 0;
  virtual int32_t Decomp_GetOutputComponents() = 0;
  virtual int32_t Decomp_GetOutputScanline() = 0;
  virtual int32_t Decomp_ReadScanlines(uint8_t** scanlines, int32_t maxLines) = 0;
  virtual bool Decomp_FinishDecompress() = 0;
  virtual void Decomp_SetOutColorSpace(TIEJpegColorSpace cs) = 0;
  virtual TIEJpegColorSpace Decomp_GetOutColorSpace() = 0;
  virtual TIEJpegColorSpace Decomp_GetJpegColorSpace() = 0;
  virtual void Decomp_SetDCTMethod(int32_t method) = 0;
  virtual int32_t Decomp_GetDensityUnit() = 0;
  virtual int32_t Decomp_GetXDensity() = 0;
  virtual int32_t Decomp_GetYDensity() = 0;
  virtual bool Decomp_GetProgressiveMode() = 0;
  virtual int32_t Decomp_GetImageWidth() = 0;
  virtual int32_t Decomp_GetImageHeight() = 0;
  virtual void Decomp_SetScale(int32_t num, int32_t den) = 0;
  virtual void Decomp_GetMarkerList() = 0;
  virtual int32_t GetMarkerID() = 0;
  virtual const uint8_t* GetMarkerData() = 0;
  virtual int32_t GetMarkerLength() = 0;
  virtual void GetMarkerNext() = 0;
  virtual bool HasMarkers() = 0;
  // After the header: the number of 8x8 blocks the frame codes over all components, and whether the
  // entropy coding is arithmetic.
  virtual int64_t Decomp_GetCodedBlocks() = 0;
  virtual bool Decomp_GetArithmeticCoding() = 0;
};

// Creates a codec over the linked library (the only engine on this platform).
// What a load that went on past the library's warning `code` tells its user; empty for warnings that leave
// the picture whole (stray bytes between segments and the like).
std::string JpegWarningText(int32_t code);

struct TIENativeJPEGAccess {
  static std::unique_ptr<TIEGenericJPEG> CreateObj();
};

// Progressive files with more scans than this are refused: the format needs a handful, and corrupt files
// with thousands of tiny scans would otherwise take minutes to decode.
constexpr int32_t kJpegMaxScans = 500;

}  // namespace lightbox
