// The PNG reader, also used for PNG-compressed icon entries.
#pragma once

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/progress.h"
#include "io/streams.h"

namespace lightbox {

// Follows the common reader contract: reads from the stream's position, allocates Bitmap, reports progress
// and signals failure through Progress.Aborting.
void DecodePngStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                     bool ParamsOnly);

}  // namespace lightbox
