// The JPEG reader: decoding over the codec interface, and the helpers other readers share with it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/jpeg/jpeg_codec.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/load_context.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

// How DecodeJpegStream decodes; the defaults are those of a JPEG file load.
struct TJpegDecodeOptions {
  bool ParamsOnly = false;         // fill IOParams only; the bitmap may be null
  bool Raw = false;                // YCbCr samples kept as coded, not turned into RGB
  bool ReadMetaTags = true;        // EXIF, XMP, IPTC and the other metadata blocks into IOParams
  bool InvertCMYK = false;         // CMYK samples are stored as ink amounts (inverted)
  bool ConsumeICC = true;          // a colour-managed decode uses up the input profile
  bool PreloadICC = true;          // collect the APP2 profile chunks before decoding
  int32_t MaxRows = -1;            // rows to store; < 0 means all
  bool NativePixelFormat = false;  // gray and CMYK stay as coded instead of becoming blue-green-red
  TStream* Tables = nullptr;       // a tables-only datastream a new decoder reads first
  // A decoder to reuse when it holds one; with KeepDecoder the decoder is left there afterwards.
  std::unique_ptr<TIEGenericJPEG>* Decoder = nullptr;
  bool KeepDecoder = false;
};

// Decodes the JPEG datastream at the stream's position into Bitmap (may be null with ParamsOnly) and fills
// IOParams. Returns the number of rows stored. Bad data sets Progress.Aborting with a reason; stream errors
// propagate.
int32_t DecodeJpegStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         const TJpegDecodeOptions& Options = {});

// Position of the first FF D8 FF within 150 bytes of the current position, or -1. The position is kept.
int64_t FindJpegStart(TStream& Stream);

// Collects the APP2 ICC profile chunks ahead of the first frame into IOParams' input profile. The stream
// position is kept.
void PreloadJpegICCProfile(TStream& Stream, TIOParams& IOParams);

// Scale denominator (1, 2, 4 or 8) so that a W x H image decodes no smaller than it would fill the
// TW x TH box; 1 when the box is empty.
int32_t ComputeJpegScale(int32_t W, int32_t H, int32_t TW, int32_t TH);

// A resolution from a file as whole dots per inch, truncated; out-of-range values saturate.
int32_t TruncDpi(double v);

// A profile compatible with Adobe RGB (1998): the published primaries, D65 white and gamma 563/256.
const std::vector<uint8_t>& BuiltinAdobeRGBProfile();

// Load and params-only bodies, as the dispatch table calls them.
int LoadBodyJPEG(TIELoadContext& ctx);
void ParamsBodyJPEG(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
