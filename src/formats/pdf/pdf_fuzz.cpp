// Fuzz target: PDF documents through the PDF engine (page count, parameters and a low-resolution render).
#include <cstddef>
#include <cstdint>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/format_services.h"
#include "platform/pdf_engine.h"
#include "streams/fuzz_support.h"
#include "streams/progress.h"
#include "streams/streams.h"

using namespace lightbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TIELoadLimits limits = TIELoadLimits{}.Resolved();
  TIEMemoryView s(data, size);
  uint64_t sum = uint64_t(IEPDFPageCount(s));
  for (int32_t page : {0, 1}) {
    s.SetPosition(0);
    TIEBitmap bmp;
    bmp.SetPixelLimit(limits.MaxImagePixels);
    TIOParams params;
    bool aborting = false;
    TProgressRec p;
    p.Aborting = &aborting;
    p.Limits = &limits;
    IEPDFRenderPage(s, page, 18, &bmp, params, p);
    sum += FuzzChecksum(bmp) + uint64_t(params.Width) + params.PDF_Title.size();
  }
  volatile uint64_t sink = sum;
  (void)sink;
  return 0;
}
