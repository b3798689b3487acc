// Fuzz target: DICOM data sets; the first frames the parameters report are decoded one by one, then side
// by side through DecodeDicomFrames. Seeds: fuzz/corpus/dicom (make_seeds.py writes one per transfer
// syntax x bits allocated x samples).
#include <cstddef>
#include <cstdint>

#include "formats/dicom/dicom_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/fuzz_support.h"
#include "streams/streams.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small batch, so that a file of many frames stays quick when the sink stops early.
  static const TIELoadLimits limits = TIELoadLimits{-1, 2}.Resolved();
  volatile uint64_t sink = 0;
  TIEMemoryView s(data, size);
  int32_t frames = CountDICOMFrames(s);
  // Bounded so that a file claiming many small frames stays quick.
  for (int32_t f = 0; f < (frames < 8 ? frames : 8); ++f) {
    TIEBitmap bmp;
    TIOParams params;
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    p.Limits = &limits;
    params.SetImageIndex(f);
    s.SetPosition(0);
    DecodeDicomStream(s, params, &bmp, false, p);
    sink = sink + (FuzzChecksum(bmp) ^ uint64_t(params.Width) ^ params.DICOM_Tags.size());
  }
  TIOParams params;
  bool aborting = false;
  TProgressRec p;
  p.Aborting = &aborting;
  p.Limits = &limits;
  s.SetPosition(0);
  DecodeDicomFrames(s, params, p, [&](int32_t i, TIEBitmap& bmp, TIOParams&) {
    sink = sink + FuzzChecksum(bmp);
    return i < 7;
  });
  return 0;
}
