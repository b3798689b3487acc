#include "platform/svg_service.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <memory>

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
  GError* rawError = nullptr;
  std::unique_ptr<RsvgHandle, HandleDeleter> handle(rsvg_handle_new_from_data(data, size, &rawError));
  std::unique_ptr<GError, ErrorDeleter> error(rawError);
  if (!handle) {
    FailWithLibraryMessage(progress, "the SVG document cannot be read", error ? error->message : "");
    return;
  }
  rsvg_handle_set_dpi(handle.get(), kDpi);
  double dw = 0, dh = 0;
  if (!DocumentSize(handle.get(), dw, dh) || !std::isfinite(dw) || !std::isfinite(dh)) {
    SetAborting(progress, "the SVG document has no size");
    return;
  }
  int64_t w = 0, h = 0;
  IEFitImportSize(dw, dh, params.LoadToWidth, params.LoadToHeight, w, h);
  double exactW = 0, exactH = 0;
  IEFitImportSizeExact(dw, dh, params.LoadToWidth, params.LoadToHeight, exactW, exactH);
  if (!CheckServicePixelLimit(w, h, progress)) return;
  SetServiceParams(params, int32_t(w), int32_t(h), true, false, 1);
  params.UpdateDpi(kDpi, kDpi);
  if (paramsOnly || !bitmap) return;

  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(w), int(h)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }
  std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
  // The drawing at its exact size: a size that is not whole pixels leaves the rest of the last column and
  // row transparent rather than stretching the drawing into the rounded-up size.
  const RsvgRectangle viewport{0, 0, std::min(exactW, double(w)), std::min(exactH, double(h))};
  rawError = nullptr;
  const bool rendered = rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &rawError);
  error.reset(rawError);
  if (!rendered) {
    FailWithLibraryMessage(progress, "the SVG document cannot be drawn", error ? error->message : "");
    return;
  }
  cairo_surface_flush(surface.get());
  if (!AllocateServiceImage(*bitmap, w, h, true, progress)) return;
  StoreServiceRows(*bitmap, cairo_image_surface_get_data(surface.get()),
                   cairo_image_surface_get_stride(surface.get()), ServicePixels::PremulBGRA, progress);
}

}  // namespace lightbox
