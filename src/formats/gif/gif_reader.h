// GIF reader: one frame of a GIF87a/GIF89a file into a TIEBitmap, and the frame counter.
#pragma once

#include <cstdint>
#include <memory>

#include "image/iemask.h"
#include "streams/load_context.h"
#include "streams/progress.h"

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;

// How ReadGIFFrame reads; the defaults are those of a file load.
struct TGIFReadOptions {
  bool ParamsOnly = false;   // no pixels are decoded; the bitmap may be null
  bool IgnoreAlpha = false;  // the frame's transparency is not returned in AlphaMask
};

// Reads frame Params.GIF_ImageIndex() at its own size, walking the whole file so that ImageCount and
// GIF_Comments cover every frame. FrameCount receives the number of image descriptors. With ParamsOnly no
// pixels are decoded (Bitmap may be null). AlphaMask receives the transparency mask of the frame, if any,
// unless IgnoreAlpha. Failures set Progress.Aborting with a reason; stream errors propagate.
//
// A frame that yields no pixels (zero width or height, an index past the last frame, a buffer that cannot
// be had) is a failure of a pixel load: the bitmap would otherwise be stale or empty.
void ReadGIFFrame(TStream& Stream, TIEBitmap* Bitmap, int32_t& FrameCount, TIOParams& Params,
                  TProgressRec& Progress, std::unique_ptr<TIEMask>& AlphaMask,
                  const TGIFReadOptions& Options = {});

// Frame counter of GIF files (walks the blocks; 0 when not a GIF).
int CountGIFFrames(TStream& stream);

// Load and params-only bodies, as the dispatch table calls them.
int LoadBodyGIF(TIELoadContext& ctx);
void ParamsBodyGIF(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
