#include "platform/svg_service.h"

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/service_image.h"
#include "streams/progress.h"

namespace lightbox {

namespace {

struct HandleDeleter {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

constexpr double kDpi = 96;

constexpr bool kInChild = kIsolateInChild;

// The document's own size in pixels: its width and height, else its view box.
bool DocumentSize(RsvgHandle* handle, double& w, double& h) {
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) && w > 0 && h > 0) return true;
  gboolean hasW = FALSE, hasH = FALSE, hasViewBox = FALSE;
  RsvgLength lw, lh;
  RsvgRectangle viewBox;
  rsvg_handle_get_intrinsic_dimensions(handle, &hasW, &lw, &hasH, &lh, &hasViewBox, &viewBox);
  if (!hasViewBox || !(viewBox.width > 0) || !(viewBox.height > 0)) return false;
  w = viewBox.width;
  h = viewBox.height;
  return true;
}

// librsvg and the libraries below it (libxml2, gdk-pixbuf for embedded images, cairo, fontconfig) have no
// memory or time limit that reaches everything a document can ask for: entity expansion, an embedded image
// decoded at full size for a small result, a huge blur, a font size that aborts the process. So parsing and
// drawing run in child processes whose address space and CPU time are capped from the input's size and the
// size drawn, with a fixed allowance for the libraries' working set.
constexpr uint64_t kWorkingSet = uint64_t(128) << 20;
constexpr uint64_t kBytesPerInputByte = 64;
constexpr uint64_t kSurfacesPerDrawing = 2;
constexpr int kParseSeconds = 4;
constexpr int kDrawSeconds = 4;
constexpr uint64_t kPixelsPerExtraSecond = 16 << 20;

// What a child hands back, at the start of the shared block; rows (when drawn) follow at kRowsAt.
struct SvgReport {
  double width, height;  // the document's own size
  char message[160];     // the library's message when it refused the document
};
constexpr size_t kRowsAt = 256;
static_assert(sizeof(SvgReport) <= kRowsAt);

enum SvgExit : int { kDone = 0, kUnreadable = 20, kNoSize = 21, kNotDrawn = 22, kNoMemory = 23 };

struct SvgJob {
  const uint8_t* data;
  size_t size;
  uint8_t* shared;
  int32_t width, height;  // 0: only the size is wanted
  int stride;
  double exactW, exactH;
  int cpuSeconds;
};

void KeepMessage(SvgReport& report, const GError* error) {
  const char* m = error && error->message ? error->message : "";
  std::snprintf(report.message, sizeof report.message, "%s", m);
}

int SvgWork(void* context) {
  const auto& job = *static_cast<const SvgJob*>(context);
  auto& report = *reinterpret_cast<SvgReport*>(job.shared);
  if (kInChild) {
    const rlimit cpu{rlim_t(job.cpuSeconds), rlim_t(job.cpuSeconds)};
    setrlimit(RLIMIT_CPU, &cpu);
  }
  GError* rawError = nullptr;
  std::unique_ptr<RsvgHandle, HandleDeleter> handle(rsvg_handle_new_from_data(job.data, job.size, &rawError));
  std::unique_ptr<GError, ErrorDeleter> error(rawError);
  if (!handle) {
    KeepMessage(report, error.get());
    return kUnreadable;
  }
  rsvg_handle_set_dpi(handle.get(), kDpi);
  double dw = 0, dh = 0;
  if (!DocumentSize(handle.get(), dw, dh) || !std::isfinite(dw) || !std::isfinite(dh)) return kNoSize;
  report.width = dw;
  report.height = dh;
  if (job.width <= 0) return kDone;
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create_for_data(
      job.shared + kRowsAt, CAIRO_FORMAT_ARGB32, job.width, job.height, job.stride));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return kNoMemory;
  std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return kNoMemory;
  // The drawing at its exact size: a size that is not whole pixels leaves the rest of the last column and
  // row transparent rather than stretching the drawing into the rounded-up size.
  const RsvgRectangle viewport{0, 0, std::min(job.exactW, double(job.width)),
                               std::min(job.exactH, double(job.height))};
  rawError = nullptr;
  const bool rendered = rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &rawError);
  error.reset(rawError);
  if (!rendered) {
    KeepMessage(report, error.get());
    return kNotDrawn;
  }
  if (cairo_status(cr.get()) == CAIRO_STATUS_NO_MEMORY) return kNoMemory;
  cairo_surface_flush(surface.get());
  return kDone;
}

IsolatedResult RunSvgJob(SvgJob& job, int timeoutMs, uint64_t budget) {
  if (!kInChild) return {IsolatedOutcome::kExited, SvgWork(&job)};
  return RunIsolated(SvgWork, &job, timeoutMs, budget);
}

// The reason for a child that did not end with what was asked; false for one that did.
bool FailedChild(const IsolatedResult& r, const uint8_t* shared, TProgressRec& progress) {
  const auto& report = *reinterpret_cast<const SvgReport*>(shared);
  const std::string_view message(report.message, strnlen(report.message, sizeof report.message));
  switch (r.outcome) {
    case IsolatedOutcome::kNotStarted:
      SetAborting(progress, "the SVG renderer could not start");
      return true;
    case IsolatedOutcome::kTimedOut:
      SetAborting(progress, "the SVG document takes too long to draw");
      return true;
    case IsolatedOutcome::kFailed:
      SetAborting(progress, "the SVG renderer crashed, ran out of memory or took too long");
      return true;
    case IsolatedOutcome::kExited:
      break;
  }
  switch (r.exitCode) {
    case kDone:
      return false;
    case kUnreadable:
      FailWithLibraryMessage(progress, "the SVG document cannot be read", message);
      return true;
    case kNoSize:
      SetAborting(progress, "the SVG document has no size");
      return true;
    case kNotDrawn:
      FailWithLibraryMessage(progress, "the SVG document cannot be drawn", message);
      return true;
    case kNoMemory:
      SetAborting(progress, "out of memory: the SVG document needs more than its size allows");
      return true;
    default:
      SetAborting(progress, "the SVG renderer failed");
      return true;
  }
}

}  // namespace

void IEFitImportSizeExact(double w, double h, int32_t toW, int32_t toH, double& sw, double& sh) {
  sw = w;
  sh = h;
  if (toW > 0 && toH > 0) {
    const double s = std::min(toW / w, toH / h);
    sw = w * s;
    sh = h * s;
  } else if (toW > 0) {
    sw = toW;
    sh = h * toW / w;
  } else if (toH > 0) {
    sh = toH;
    sw = w * toH / h;
  }
}

void IEFitImportSize(double w, double h, int32_t toW, int32_t toH, int64_t& outW, int64_t& outH) {
  double sw = 0, sh = 0;
  IEFitImportSizeExact(w, h, toW, toH, sw, sh);
  // Sizes far beyond any limit stay representable; the pixel limit refuses them afterwards.
  outW = int64_t(std::clamp(std::ceil(sw - 1e-6), 1.0, 1e12));
  outH = int64_t(std::clamp(std::ceil(sh - 1e-6), 1.0, 1e12));
}

void IESvgDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                 TProgressRec& progress, bool paramsOnly) {
  // First the document's size (the parse alone can blow up: entity expansion), then the drawing into rows
  // shared with a second child, sized from what the first reported.
  SharedPixels head(kRowsAt);
  if (!head.Data()) return SetAborting(progress, "out of memory");
  SvgJob sizeJob{data, size, head.Data(), 0, 0, 0, 0, 0, kParseSeconds};
  const uint64_t parseBudget = kWorkingSet + kBytesPerInputByte * uint64_t(size);
  if (FailedChild(RunSvgJob(sizeJob, kParseSeconds * 1000, parseBudget), head.Data(), progress)) return;
  const auto& docReport = *reinterpret_cast<const SvgReport*>(head.Data());
  double dw = docReport.width, dh = docReport.height;
  // The document's own size (its width and height, or a view box alone) is only a number in the file:
  // unless a size is asked for, a huge one is drawn at the default drawing size, as a browser draws a
  // document that gives no size at a default one. A size asked for is drawn up to the pixel limit.
  if (params.LoadToWidth <= 0 && params.LoadToHeight <= 0) {
    const double scale = DefaultDrawingScale(dw, dh);
    dw *= scale;
    dh *= scale;
  }
  int64_t w = 0, h = 0;
  IEFitImportSize(dw, dh, params.LoadToWidth, params.LoadToHeight, w, h);
  double exactW = 0, exactH = 0;
  IEFitImportSizeExact(dw, dh, params.LoadToWidth, params.LoadToHeight, exactW, exactH);
  if (!CheckServicePixelLimit(w, h, progress)) return;
  SetServiceParams(params, int32_t(w), int32_t(h), true, false, 1);
  params.UpdateDpi(kDpi, kDpi);
  if (paramsOnly || !bitmap) return;

  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, int(w));
  if (stride <= 0) return SetAborting(progress, "the image is too large");
  const uint64_t rowsBytes = uint64_t(stride) * uint64_t(h);
  SharedPixels rows(kRowsAt + size_t(rowsBytes));
  if (!rows.Data()) return SetAborting(progress, "out of memory");
  // Time and memory follow the size drawn: filters and patterns take whole-size surfaces of their own.
  const int seconds = kDrawSeconds + int(uint64_t(w) * uint64_t(h) / kPixelsPerExtraSecond);
  SvgJob drawJob{data, size, rows.Data(), int32_t(w), int32_t(h), stride, exactW, exactH, seconds};
  const uint64_t drawBudget =
      kWorkingSet + kBytesPerInputByte * uint64_t(size) + kSurfacesPerDrawing * rowsBytes;
  if (FailedChild(RunSvgJob(drawJob, seconds * 1000, drawBudget), rows.Data(), progress)) return;
  if (!AllocateServiceImage(*bitmap, w, h, true, progress)) return;
  StoreServiceRows(*bitmap, rows.Data() + kRowsAt, stride, ServicePixels::PremulBGRA, progress);
}

}  // namespace lightbox
