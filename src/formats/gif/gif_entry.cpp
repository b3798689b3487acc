// Entry points of the GIF reader family for the load dispatcher.
#include "formats/format_row.h"
#include "formats/gif/gif_compose.h"
#include "formats/gif/gif_reader.h"
#include "streams/probe_view.h"
#include "streams/streams.h"

namespace lightbox {

int LoadBodyGIF(TIELoadContext& ctx) {
  return ComposeGIFFrames(ctx);
}

void ParamsBodyGIF(TStream& stream, TIOParams& params, TProgressRec& progress) {
  int32_t frames = 0;
  std::unique_ptr<TIEMask> mask;
  ReadGIFFrame(stream, nullptr, frames, params, progress, mask, {.ParamsOnly = true, .IgnoreAlpha = true});
}

namespace {

// A GIF whose blocks cannot be walked, or that cannot be opened, holds no frame.
int32_t CountGIFFile(const std::string& fileName) {
  try {
    TFileStream file(fileName);
    TIEBufferedReadStream buffered(file, 8192);
    return CountGIFFrames(buffered);
  } catch (...) {
    return 0;
  }
}

}  // namespace

namespace {

TIOFileType ProbeGIF(TStream& s) {
  ProbeView p(s);
  return p.Size() >= 14 && p.Equals(0, "GIF", 3) ? ioGIF : ioUnknown;
}

}  // namespace

TIEFormatRows GIFFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioGIF, "GIF Image", "GIF", true, true, ielkGIF, LoadBodyGIF, ParamsBodyGIF, nullptr, CountGIFFile,
       ProbeGIF},
  };
  return kRows;
}

}  // namespace lightbox
