// The JPEG 2000 reader: JP2 files (box format) and bare J2K code streams, decoded through OpenJPEG.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/load_context.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

// How DecodeJpeg2000Stream decodes; the defaults are those of a file load.
struct TJpeg2000DecodeOptions {
  bool ParamsOnly = false;  // only the headers are read; the bitmap may be null
  // Signed components are shown as pictures are: offset by 2^(p-1) so that they do not wrap around. Off,
  // they keep their two's-complement bits (pixel data that carries its own representation, as DICOM
  // frames do).
  bool OffsetSigned = true;
};

// Follows the common reader contract: reads from the stream's position (the data may be embedded in a
// larger stream), fills IOParams (ImageCount 1, BitsPerSample = precision of the first colour component,
// SamplesPerPixel 1 or 3, Width/Height, Original*, default DPI, no colour map), allocates Bitmap and
// writes it. Pixel formats: gray 1 bit -> ie1g, gray 8 bits -> ie8g, gray 2..7 bits -> ie24RGB,
// gray above 8 bits -> ie16g (samples scaled to 16 bits), RGB and YCbCr -> ie24RGB. Extra components
// (alpha) are not used. Bad data sets Progress.Aborting with a reason; errors raised by the stream
// propagate.
void DecodeJpeg2000Stream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                          const TJpeg2000DecodeOptions& Options = {});

// The same over a JP2 file or J2K code stream held in memory (e.g. one encapsulated DICOM frame).
void DecodeJpeg2000Buffer(const uint8_t* Data, size_t Size, TIEBitmap* Bitmap, TIOParams& IOParams,
                          TProgressRec& Progress, const TJpeg2000DecodeOptions& Options = {});

// True when the bytes at the stream's position start with the JP2 signature box or with SOC + SIZ
// markers; the position is restored.
bool IsJpeg2000Signature(TStream& Stream);

// Load and params-only bodies, as the dispatch table calls them.
int LoadBodyJP2(TIELoadContext& ctx);
void ParamsBodyJP2(TStream& stream, TIOParams& params, TProgressRec& progress);
int LoadBodyJ2K(TIELoadContext& ctx);
void ParamsBodyJ2K(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
