// The camera-raw reader: metadata and previews read by us, demosaicing by the platform's raw engine.
#pragma once

#include <ctime>
#include <string>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/load_context.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

// Interpolation and highlight choices of RAW_Interpolation and RAW_Highlight.
enum TIERAWInterpolation : int32_t {
  ieRAWInterpolationLinear,
  ieRAWInterpolationVNG,
  ieRAWInterpolationPPG,
  ieRAWInterpolationAHD,
  ieRAWInterpolationDCB
};
enum TIERAWHighlight : int32_t {
  ieRAWHighlightClip,
  ieRAWHighlightUnclip,
  ieRAWHighlightBlend,
  ieRAWHighlightRebuild1,
  ieRAWHighlightRebuild2,
  ieRAWHighlightRebuild3,
  ieRAWHighlightRebuild4,
  ieRAWHighlightRebuild5,
  ieRAWHighlightRebuild6,
  ieRAWHighlightRebuild7
};
// How an embedded JPEG preview is decoded (RAW_EmbeddedJpegLoading).
enum TIERAWEmbeddedJpegLoading : int32_t { ierlDefault, ierlScaled, ierlWIC };

// Reads the camera raw file at the stream's position (the common reader contract). Bad or unsupported
// data sets Progress.Aborting; with ieenNative selected it raises EIEException.
void DecodeCameraRawStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                           TProgressRec& Progress);

// Reads the metadata of a CIFF (CRW) file at the stream's position into the EXIF fields, its smallest
// embedded JPEG into EXIF_Bitmap and its shot information and camera settings into EXIF_MakerNote.
// False when the stream does not start with a CIFF header. Never raises on bad data. The JPEG decodes
// under `limits` (a load's, resolved; null: the defaults).
bool ReadCiffHeap(TStream& Stream, TIOParams& IOParams, const TIELoadLimits* limits = nullptr);

// The capture time the raw engine read, as the camera wrote it ("YYYY:MM:DD HH:MM:SS").
std::string RawEngineTimeText(std::time_t stamp);

// Load and params-only bodies, as the dispatch table calls them.
int LoadBodyRAW(TIELoadContext& ctx);
void ParamsBodyRAW(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
