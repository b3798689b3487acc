#include "platform/pdf_engine.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "platform/format_services.h"
#include "platform/service_image.h"
#include "streams/probe_view.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

void Quiet(const std::string&, void*) {}

// poppler prints its complaints about damaged files to stderr unless told otherwise; once per process.
void SilenceEngine() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(Quiet, nullptr); });
}

// Documents larger than this are not read into memory (poppler takes an int length).
constexpr int64_t kMaxDocumentBytes = int64_t(INT_MAX);

constexpr int kRenderMs = 1500;
constexpr uint64_t kPixelsPerExtraMs = 10000;
constexpr uint64_t kRenderWorkingSet = uint64_t(256) << 20;
constexpr uint64_t kRenderBytesPerPixel = 12;  // poppler's page bitmap and the picture copied from it

constexpr bool kInChild = kIsolateInChild;

enum RenderExit : int { kRendered = 0, kNotRendered = 20, kWrongSize = 21 };

struct PageJob {
  poppler::page* page;
  double dpi;
  int32_t width, height;  // the size the page's box gives at dpi
  uint8_t* rows;          // height rows of width x 3 bytes, blue first
};

int RenderInChild(void* context) {
  const auto& job = *static_cast<const PageJob*>(context);
  try {
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_bgr24);
    renderer.set_paper_color(0xFFFFFFFF);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    poppler::image img = renderer.render_page(job.page, job.dpi, job.dpi);
    if (!img.is_valid() || img.format() != poppler::image::format_bgr24) return kNotRendered;
    // Any other size is poppler's stand-in for a page it could not allocate.
    if (img.width() != job.width || img.height() != job.height) return kWrongSize;
    const size_t rowBytes = size_t(job.width) * 3;
    const char* src = img.const_data();
    for (int32_t y = 0; y < job.height; ++y)
      std::memcpy(job.rows + size_t(y) * rowBytes, src + size_t(y) * size_t(img.bytes_per_row()), rowBytes);
    return kRendered;
  } catch (const std::bad_alloc&) {
    return kWrongSize;
  }
}

std::unique_ptr<poppler::document> OpenDocument(TStream& stream, std::string& why) {
  SilenceEngine();
  const int64_t size = stream.Remaining();
  if (size < 8) {
    why = "the PDF file is too short";
    return nullptr;
  }
  if (size > kMaxDocumentBytes) {
    why = "the PDF file is too large to open";
    return nullptr;
  }
  poppler::byte_array data(size_t(size), 0);
  if (stream.Read(data.data(), size) != size) {
    why = "the PDF file ends early";
    return nullptr;
  }
  // load_from_data takes the bytes over (it swaps the buffer in).
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&data));
  if (!doc) {
    why = "the PDF document is damaged or is not a PDF";
    return nullptr;
  }
  if (doc->is_locked()) {
    why = "the PDF document is protected by a password";
    return nullptr;
  }
  return doc;
}

std::string Utf8(const poppler::ustring& s) {
  poppler::byte_array b = s.to_utf8();
  return std::string(b.begin(), b.end());
}

}  // namespace

bool IEPDFEngineAvailable() {
  return true;
}

int32_t IEPDFPageCount(TStream& stream) {
  try {
    KeepPosition keep(stream);
    std::string why;
    std::unique_ptr<poppler::document> doc = OpenDocument(stream, why);
    return doc ? std::max(0, doc->pages()) : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void IEPDFRenderPage(TStream& stream, int32_t pageIndex, double dpi, TIEBitmap* bitmap, TIOParams& params,
                     TProgressRec& progress) {
  std::string why;
  std::unique_ptr<poppler::document> doc = OpenDocument(stream, why);
  if (!doc) return SetAborting(progress, why);
  const int pages = doc->pages();
  params.SetImageCount(pages);
  if (pages <= 0) return SetAborting(progress, "the PDF document has no pages");
  if (pageIndex < 0 || pageIndex >= pages) return SetAborting(progress, "the PDF document has no such page");
  std::unique_ptr<poppler::page> page(doc->create_page(pageIndex));
  if (!page) return SetAborting(progress, "the PDF page cannot be read");

  // Size in pixels of the rendered page: its crop box at dpi, turned by its rotation.
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  double wPt = std::fabs(box.width()), hPt = std::fabs(box.height());
  const poppler::page::orientation_enum o = page->orientation();
  if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(wPt, hPt);
  // A page too large to draw at dpi is drawn at the lower resolution that fits the default drawing size
  // (whole dots per inch where it can: the renderer sizes its picture from the resolution, and ours must
  // come out the same).
  if (const double scale = DefaultDrawingScale(wPt * dpi / 72.0, hPt * dpi / 72.0); scale < 1)
    dpi = dpi * scale >= 1 ? std::floor(dpi * scale) : dpi * scale;
  const double wPx = std::ceil(wPt * dpi / 72.0), hPx = std::ceil(hPt * dpi / 72.0);
  if (!(wPx >= 1 && hPx >= 1) || wPx > INT_MAX || hPx > INT_MAX ||
      !FitsPixelLimit(progress, int64_t(wPx), int64_t(hPx)))
    return SetAborting(progress, "the PDF page is too large to render");

  params.Width = int32_t(wPx);
  params.Height = int32_t(hPx);
  params.OriginalWidth = params.Width;
  params.OriginalHeight = params.Height;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.SetDpi(dpi);
  params.PDF_PaperWidth = int32_t(std::lround(wPt));
  params.PDF_PaperHeight = int32_t(std::lround(hPt));
  params.PDF_Title = Utf8(doc->info_key("Title"));
  params.PDF_Author = Utf8(doc->info_key("Author"));
  params.PDF_Subject = Utf8(doc->info_key("Subject"));
  params.PDF_Keywords = Utf8(doc->info_key("Keywords"));
  params.PDF_Creator = Utf8(doc->info_key("Creator"));
  params.PDF_Producer = Utf8(doc->info_key("Producer"));
  if (!bitmap) return;

  // The drawing runs in a child process with a memory budget and a time limit: poppler has no limit of its
  // own for what a page's content can make it allocate (an image of 65535 x 65535 on a small page), and a
  // page it cannot allocate comes back as a 1 x 1 picture rather than an error.
  const int32_t w = int32_t(wPx), h = int32_t(hPx);
  const size_t rowBytes = size_t(w) * 3;
  SharedPixels shared(size_t(h) * rowBytes);
  if (!shared.Data()) return SetAborting(progress, "out of memory: no room for the PDF page");
  PageJob job{page.get(), dpi, w, h, shared.Data()};
  const uint64_t pixels = uint64_t(w) * uint64_t(h);
  const int timeoutMs = kRenderMs + int(pixels / kPixelsPerExtraMs);
  const IsolatedResult r = kInChild ? RunIsolated(RenderInChild, &job, timeoutMs,
                                                  kRenderWorkingSet + kRenderBytesPerPixel * pixels)
                                    : IsolatedResult{IsolatedOutcome::kExited, RenderInChild(&job)};
  switch (r.outcome) {
    case IsolatedOutcome::kNotStarted:
      return SetAborting(progress, "the PDF renderer could not start");
    case IsolatedOutcome::kTimedOut:
      return SetAborting(progress, "the PDF page takes too long to render");
    case IsolatedOutcome::kFailed:
      return SetAborting(progress, "the PDF renderer crashed or ran out of memory");
    case IsolatedOutcome::kExited:
      break;
  }
  if (r.exitCode == kWrongSize)
    return SetAborting(progress, "out of memory: the PDF page was not rendered at its size");
  if (r.exitCode != kRendered) return SetAborting(progress, "the PDF page cannot be rendered");
  if (!bitmap->Allocate(w, h, ie24RGB))
    return SetAborting(progress, "there is not enough memory for the PDF page");
  int32_t last = -99;
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(bitmap->Scanline(y), shared.Data() + size_t(y) * rowBytes, rowBytes);
    if (!ReportProgress(progress, int32_t(int64_t(y) * 100 / h), last)) return;
  }
}

}  // namespace lightbox
