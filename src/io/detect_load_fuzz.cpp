// Sniffs arbitrary bytes and loads every frame through the dispatch, as a dropped file would be.
#include <cstddef>
#include <cstdint>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/detect.h"
#include "io/zizirarize.h"
#include "streams/fuzz_support.h"
#include "streams/streams.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemoryView stream(data, size);
  TIOFileType id = DetectStreamFormat(stream);
  if (stream.Position() != 0) __builtin_trap();  // detection must leave the stream where it was
  uint64_t sum = uint64_t(id);
  ZIziraRiZE io;
  try {
    io.ParamsFromStream(stream, id);
  } catch (...) {
  }
  int32_t frames = 1;
  for (int32_t i = 0; i < frames && i < 8; ++i) {
    stream.SetPosition(0);
    io.Params().SetImageIndex(i);
    try {
      if (io.LoadFromStream(stream, id)) sum += lightbox::FuzzChecksum(*io.IEBitmap());
    } catch (...) {
      // Stream errors may propagate from a load; they must not crash or leak.
    }
    if (i == 0) frames = io.Params().ImageCount();
  }
  return sum == 0x1234567 ? 1 : 0;
}
