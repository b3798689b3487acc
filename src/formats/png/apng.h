// Animated PNG: the frames that acTL, fcTL and fdAT chunks add to a PNG file, composed on the canvas with
// each frame's blend and dispose rules.
//
// Frame 0 is always the default image (the IDAT data), exactly as a reader that knows nothing of animation
// gives it. When the default image is the animation's first frame, frame N is the canvas after animation
// frame N; when it is not part of the animation (its fcTL comes after the IDAT data, or there is none before
// it), frame N is the canvas after animation frame N - 1, so such a file holds one frame more than its acTL
// says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streams/load_context.h"
#include "streams/streams.h"

namespace lightbox {

namespace apng {

enum : uint8_t { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
enum : uint8_t { kBlendSource = 0, kBlendOver = 1 };

struct Range {
  int64_t pos = 0;  // the compressed bytes in the file
  uint32_t size = 0;
};

struct Frame {
  uint32_t width = 0, height = 0, x = 0, y = 0;
  int32_t delayMs = 0;
  uint8_t dispose = kDisposeNone, blend = kBlendSource;
  std::vector<Range> data;  // fdAT payloads, sequence numbers left out; empty for the default image
  std::string damage;       // why the frame cannot be drawn; empty when it can
};

struct Index {
  uint32_t width = 0, height = 0;
  uint8_t ihdr[13] = {};
  std::vector<uint8_t> plte, trns;  // chunk bodies before the image data, which every frame shares
  bool animated = false;            // an acTL before the image data declared at least one frame
  bool defaultIsFrame = false;      // the first fcTL came before the image data
  uint32_t declared = 0;            // acTL's frame count
  uint64_t imageData = 0;           // bytes of IDAT data the file holds
  std::vector<Frame> frames;        // the animation's frames in order, at most `declared`
  std::vector<std::string> warnings;

  // Frames a load can address (1 for a still PNG).
  int32_t Count() const;
  // The animation frame that load index `i` (>= 1, or 0 when the default image is the first frame) ends on.
  size_t AnimationFrame(int32_t i) const { return size_t(defaultIsFrame ? i : i - 1); }
};

// Reads the chunk layout of the PNG whose signature is at `start`. False when it is not a PNG stream (its
// signature or IHDR missing). The stream's position is left anywhere.
bool BuildIndex(TStream& stream, int64_t start, Index& out);

}  // namespace apng

// Frames of the PNG at the stream's position: 1 for a still image or one whose chunks cannot be walked.
int32_t CountPngFrames(TStream& stream);

// The load of frame ctx.Params.ImageIndex() of an animated PNG. False when the file is not animated (the
// caller then loads the default image as usual); otherwise the load is done, failed with a reason or not.
bool LoadAnimatedPng(TIELoadContext& ctx);

// Composites kept for stepping through animations frame by frame (for tests and benchmarks): frames drawn in
// this process, and a way to drop what is kept.
int64_t ApngFramesDrawn();
void ClearApngCompositeCache();

}  // namespace lightbox
