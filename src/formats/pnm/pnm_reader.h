// PBM/PGM/PPM (plain and binary) and WBMP readers.
#pragma once

#include "io/progress.h"

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;

// Decodes a P1..P6 image; header comments go to IOParams.PXM_Comments. Bitmap may be null when ParamsOnly
// is set.
void ReadPXMStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly);

// Decodes a type-0 wireless bitmap.
void ReadWBMPStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                    bool ParamsOnly);

}  // namespace lightbox
