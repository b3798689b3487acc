// PDF documents, one frame per page, rendered by the platform's PDF engine.
#include <exception>

#include "formats/format_row.h"
#include "formats/pdf/pdf_probe.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/format_services.h"
#include "platform/pdf_engine.h"

namespace lightbox {

namespace {

// The engine's own failures (out of memory inside it) end the load with a reason, never an exception.
void RenderGuarded(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress) {
  try {
    IEPDFRenderPage(stream, params.ImageIndex(), kPDFDefaultDpi, bitmap, params, progress);
  } catch (const std::bad_alloc&) {
    SetAborting(progress, "there is not enough memory for the PDF page");
  }
}

int LoadBodyPDF(TIELoadContext& ctx) {
  ctx.Bitmap.RemoveAlphaChannel();
  RenderGuarded(ctx.Stream, &ctx.Bitmap, ctx.Params, ctx.Progress);
  return 0;
}

void ParamsBodyPDF(TStream& stream, TIOParams& params, TProgressRec& progress) {
  RenderGuarded(stream, nullptr, params, progress);
}

int32_t CountPDFPages(TStream& stream) {
  return IEPDFPageCount(stream);
}

}  // namespace

namespace {

TIOFileType ProbePDF(TStream& s) {
  return IsPDFStream(s, IEPDFEngineAvailable()) ? ioPDF : ioUnknown;
}

}  // namespace

TIEFormatRows PDFFormatRows() {
  static const TIEFormatRow kRows[] = {
      {ioPDF, "Adobe PDF", "PDF;PDFA;EPDF", true, true, ielkPlatform, LoadBodyPDF, ParamsBodyPDF,
       CountPDFPages, nullptr, ProbePDF},
      // Ids of optional PDF plug-ins: counted like PDF when such a plug-in registers them.
      {ioPDFPlugin1, "", "", false, false, ielkPlatform, nullptr, nullptr, CountPDFPages},
      {ioPDFPlugin2, "", "", false, false, ielkPlatform, nullptr, nullptr, CountPDFPages},
  };
  return kRows;
}

}  // namespace lightbox
