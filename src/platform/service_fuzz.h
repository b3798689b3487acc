// The body of the fuzz targets of the library adapters: every frame of a small input (at most eight)
// decoded through the adapter's glue and read to the last byte, at the default pixel limit: an input that
// makes a library allocate far more than its data backs is a finding (the fuzzer's memory limit sees it).
// Drawings have no counter (nullptr): one image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/service_image.h"
#include "streams/fuzz_support.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

inline uint64_t FuzzServiceFrames(const uint8_t* data, size_t size, ServiceCountFn count,
                                  ServiceDecodeFn decode) {
  static const TIELoadLimits limits = TIELoadLimits{}.Resolved();
  const int32_t frames = count ? count(data, size) : 1;
  uint64_t sum = 0;
  for (int32_t i = 0; i < (frames < 1 ? 1 : frames) && i < 8; ++i) {
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    rec.Limits = &limits;
    TIOParams params;
    params.SetImageIndex(i);
    TIEBitmap bmp;
    bmp.SetPixelLimit(limits.MaxImagePixels);
    TIEMemoryView view(data, size);
    RunServiceDecode(decode, view, &bmp, params, rec, false);
    sum += FuzzChecksum(bmp);
  }
  return sum;
}

}  // namespace lightbox
