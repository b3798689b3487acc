// The WebP engine: still and animated WebP through libwebp and libwebpdemux. Animation frames come out
// composited on the canvas (each frame's blend and dispose rules applied), as a viewer shows them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lightbox {

class TIEBitmap;
class TIOParams;
struct TProgressRec;

// Frames of a WebP file in memory (1 for a still image); 0 when it is not a complete WebP file.
int32_t IEWebPFrameCount(const uint8_t* data, size_t size);

// Decodes frame params.ImageIndex() of the file (its size, frame count and delay into params). With
// paramsOnly, or a null bitmap, only the parameters. Bad data fails the load with the reason. An animation's
// canvas is kept at the frame loaded, so that loading the next frame decodes only that one.
void IEWebPDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                  TProgressRec& progress, bool paramsOnly);

// Animation frames the engine has decoded in this process (for tests and benchmarks), and a way to drop the
// canvases kept for stepping through animations frame by frame.
int64_t IEWebPAnimationFramesDecoded();
void IEWebPClearAnimationCache();

}  // namespace lightbox
