// The composer's state, shared by the load body and the multi-image loader.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "formats/gif/gif_internal.h"
#include "image/iebitmap.h"

namespace lightbox {

class TStream;
class TIOParams;

namespace gif {

struct ComposeState {
  std::unique_ptr<TIEBitmap> canvas;  // ie24RGB; empty before the first frame
  std::unique_ptr<TIEBitmap> saved;   // the copy restore-previous goes back to (null = none)
  uint8_t prevDisposal = 0;
  int32_t prevX = 0, prevY = 0, prevW = 0, prevH = 0;
  TIEPixelFormat resultFormat = ieNull;
  int32_t frame = -1;  // the last frame composed

  ComposeState();
  size_t Bytes() const;
};

// Working buffers reused from frame to frame.
struct FrameBuffers {
  std::vector<uint8_t> codes;
  IndexBuffer indices;
};

// Reads frame st.frame + 1 of an animation (index.frames.size() > 1), fills its params and draws it onto the
// canvas after disposing of the previous frame. False when its data cannot be decoded or a buffer cannot
// be had, or the screen is far larger than the frames (ScreenIsBacked); the state is then unchanged and
// *why (when given) says why.
bool ComposeNext(ComposeState& st, const FileIndex& index, TStream& s, TIOParams& params, FrameBuffers& buf,
                 const char** why = nullptr);

// Stores the composite, converted to the result pixel format, in target. Unless keepCanvas, the canvas is
// moved rather than copied where the format allows and is left empty: the caller is done with it.
bool StoreComposite(ComposeState& st, TIEBitmap& target, bool keepCanvas);

}  // namespace gif
}  // namespace lightbox
