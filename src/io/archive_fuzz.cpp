// Fuzz target: archives through the archive library, each image entry decoded through the dispatch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/archive_frames.h"
#include "streams/fuzz_support.h"
#include "streams/progress.h"
#include "streams/streams.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TIELoadLimits limits = TIELoadLimits{}.Resolved();
  TIEMemoryView s(data, size);
  std::vector<int32_t> entries;
  std::string why;
  ArchiveImageEntries(s, entries, why);
  uint64_t sum = entries.size();
  for (int32_t index = 0; index < int32_t(entries.size()) && index < 4; ++index) {
    s.SetPosition(0);
    TIEBitmap bmp;
    bmp.SetPixelLimit(limits.MaxImagePixels);
    TIOParams params;
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    p.Limits = &limits;
    LoadArchiveImage(s, index, bmp, params, p);
    sum += FuzzChecksum(bmp);
  }
  volatile uint64_t sink = sum;
  (void)sink;
  return 0;
}
