// What a format's load body receives from the dispatcher.
//
// The dispatcher runs the common steps of every load (clear Aborting, progress record, start notification,
// ResetInfo, Filename/FileType afterwards, finish notification); a format's load body does the rest:
// its preparation, the reader call with ParamsOnly false, and its completion (mask into the alpha channel,
// DPI validity, ...).
#pragma once

#include <string>

#include "image/ie_types.h"
#include "streams/load_limits.h"
#include "streams/progress.h"

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;

// Composite cache of animated GIF loads (iefcAllFrames needs an attached view; unused here).
enum TIEGIFFrameCaching : uint8_t { iefcNever = 0, iefcAuto = 1, iefcAlways = 2, iefcAllFrames = 3 };

struct TIELoadContext {
  TStream& Stream;
  TIEBitmap& Bitmap;
  TIOParams& Params;
  TProgressRec& Progress;
  std::string FileName;                           // empty for stream loads
  TColor Background = 0xFFFFFF;                   // the component's background colour (PNG)
  bool StreamHeaders = false;                     // stream loads expect the 12-byte header
  TIEGIFFrameCaching GIFFrameCaching = iefcAuto;  // the component's GIFFrameCaching
  TIELoadLimits Limits{};                         // resolved; Progress.Limits points here
};

// Format-specific load body. Returns the page count for TIFF (-1 on failure), the frame count for GIF,
// and 0 for the other formats (their outcome is the Aborting flag).
using TIELoadBody = int (*)(TIELoadContext& ctx);

// Params-only body: fills Params from the stream without decoding pixels; bad data sets Aborting.
using TIEParamsBody = void (*)(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
