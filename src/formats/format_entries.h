// The load and params-only bodies of every built-in reader. The dispatch table in io/ points at these;
// each reader family defines its own in its folder.
#pragma once

#include "io/load_context.h"

namespace lightbox {

#define LIGHTBOX_FORMAT_ENTRY(NAME)          \
  int LoadBody##NAME(TIELoadContext& ctx); \
  void ParamsBody##NAME(TStream& stream, TIOParams& params, TProgressRec& progress);

LIGHTBOX_FORMAT_ENTRY(TIFF)   // 1
LIGHTBOX_FORMAT_ENTRY(GIF)    // 2
LIGHTBOX_FORMAT_ENTRY(JPEG)   // 3
LIGHTBOX_FORMAT_ENTRY(PCX)    // 4
LIGHTBOX_FORMAT_ENTRY(BMP)    // 5
LIGHTBOX_FORMAT_ENTRY(ICO)    // 6
LIGHTBOX_FORMAT_ENTRY(CUR)    // 7
LIGHTBOX_FORMAT_ENTRY(PNG)    // 8
LIGHTBOX_FORMAT_ENTRY(TGA)    // 11
LIGHTBOX_FORMAT_ENTRY(PXM)    // 12
LIGHTBOX_FORMAT_ENTRY(JP2)    // 13
LIGHTBOX_FORMAT_ENTRY(J2K)    // 14
LIGHTBOX_FORMAT_ENTRY(WBMP)   // 16
LIGHTBOX_FORMAT_ENTRY(DCX)    // 19
LIGHTBOX_FORMAT_ENTRY(RAW)    // 20
LIGHTBOX_FORMAT_ENTRY(PSD)    // 24
LIGHTBOX_FORMAT_ENTRY(DICOM)  // 28

#undef LIGHTBOX_FORMAT_ENTRY

// Frame counter of GIF files (walks the blocks; 0 when not a GIF).
int CountGIFFrames(TStream& stream);

}  // namespace lightbox
