// The composer's state, shared by the load body and the multi-image loader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "formats/gif/gif_internal.h"
#include "image/iebitmap.h"

namespace lightbox {

class TStream;
class TIOParams;

namespace gif {

// What a "restore previous" frame covers, kept from before it was drawn: only its rectangle, since the rest
// of the canvas does not change until the restore (a whole-canvas copy per frame made long animations
// quadratic).
struct SavedArea {
  int32_t x = 0, y = 0, w = 0, h = 0;  // clipped to the canvas
  std::vector<TRGB> rgb;               // w * h
  std::vector<uint8_t> alpha;          // w * h when the canvas had an alpha channel, else empty
  bool alphaFull = true;

  size_t Bytes() const { return rgb.size() * sizeof(TRGB) + alpha.size(); }
};

struct ComposeState {
  std::unique_ptr<TIEBitmap> canvas;  // ie24RGB; empty before the first frame
  // The copy restore-previous goes back to: the whole canvas when the frame enlarged it (null = none),
  // else the frame's area.
  std::unique_ptr<TIEBitmap> saved;
  std::optional<SavedArea> savedArea;
  uint8_t prevDisposal = 0;
  int32_t prevX = 0, prevY = 0, prevW = 0, prevH = 0;
  TIEPixelFormat resultFormat = ieNull;
  int32_t frame = -1;  // the last frame composed
  // The pixel limit of the load composing (frames and canvases); each load sets its own.
  int64_t pixelLimit = 0;
  // Frames composed so far whose data decoded only in part (drawn as far as it went), for the load
  // warnings of every composite that includes them; the first few only.
  std::vector<std::pair<int32_t, FrameDecoded>> partial;
  int32_t partialCount = 0;
  bool drewPixels = false;  // some frame put pixels on the canvas: there is a picture

  ComposeState();
  size_t Bytes() const;
};

// Working buffers reused from frame to frame.
struct FrameBuffers {
  std::vector<uint8_t> codes;
  IndexBuffer indices;
};

// Reads frame st.frame + 1 of an animation (index.frames.size() > 1), fills its params and draws it onto the
// canvas after disposing of the previous frame. A frame whose data is damaged or ends early is drawn as far
// as it decodes (and noted in st.partial). False when its data cannot be decoded or a buffer cannot be had,
// or the screen is far larger than the frames (ScreenIsBacked); the state is then unchanged and *why (when
// given) says why.
bool ComposeNext(ComposeState& st, const FileIndex& index, TStream& s, TIOParams& params, FrameBuffers& buf,
                 const char** why = nullptr);

// Adds a load warning to params for every frame of the composite that decoded only in part. False when no
// frame drew any pixel while one was damaged: the composite shows nothing of the file.
bool ReportPartialFrames(const ComposeState& st, TIOParams& params, const char** why);

// Stores the composite, converted to the result pixel format, in target. Unless keepCanvas, the canvas is
// moved rather than copied where the format allows and is left empty: the caller is done with it.
bool StoreComposite(ComposeState& st, TIEBitmap& target, bool keepCanvas);

}  // namespace gif
}  // namespace lightbox
