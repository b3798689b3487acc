#include "platform/wmf_service.h"

#include <libwmf/api.h>
#include <libwmf/gd.h>
// libwmf's own copy of gd: the layout of the canvas it draws on.
#include <libwmf/gd/gd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/service_image.h"
#include "platform/svg_service.h"
#include "streams/endian.h"
#include "streams/progress.h"

namespace lightbox {

namespace {

constexpr double kDpi = 96;

struct ApiDeleter {
  void operator()(wmfAPI* api) const { wmf_api_destroy(api); }
};

const char* ErrorText(wmf_error_t e) {
  switch (e) {
    case wmf_E_InsMem:
      return "not enough memory for the image";
    case wmf_E_EOF:
      return "the metafile ends early";
    default:
      return "the metafile is corrupt";
  }
}

// The drawing proper, in the child process: play the metafile onto the raster device and copy its
// true-colour canvas (0x00RRGGBB integers) into the shared rows. Exit code 0 when drawn, else the error.
struct ChildPlay {
  wmfAPI* api;
  wmfD_Rect bbox;
  int64_t w, h;
  uint8_t* out;
};

int PlayInChild(void* context) {
  auto& c = *static_cast<ChildPlay*>(context);
  const wmf_error_t err = wmf_play(c.api, 0, &c.bbox);
  const auto* canvas = static_cast<const gdImage*>(WMF_GD_GetData(c.api)->gd_image);
  if (err != wmf_E_None) return int(err);
  if (!canvas || !canvas->trueColor || !canvas->_tpixels || canvas->sx != c.w || canvas->sy != c.h)
    return int(wmf_E_BadFormat);
  std::memcpy(c.out, canvas->_tpixels, size_t(c.w) * size_t(c.h) * 4);
  return 0;
}

// libwmf keeps process-wide state in its font and device set-up: one metafile at a time.
std::mutex& WmfLock() {
  static std::mutex lock;
  return lock;
}

// libwmf sizes its record buffer from the header's largest-record field before reading any record: a tiny
// file claiming a huge record would make it allocate gigabytes. No record can be larger than the file.
bool HeaderFitsFile(const uint8_t* data, size_t size) {
  const size_t at = size >= 4 && LoadLE32(data) == 0x9AC6CDD7 ? 22 : 0;
  if (size < at + 18) return false;
  const uint64_t maxRecordBytes = uint64_t(LoadLE32(data + at + 12)) * 2;
  return maxRecordBytes <= size - at;
}

}  // namespace

void IEWmfDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                 TProgressRec& progress, bool paramsOnly) {
  if (size > 0x7FFFFFFF) {
    SetAborting(progress, "the file is too large to decode");
    return;
  }
  if (!HeaderFitsFile(data, size)) {
    SetAborting(progress, "the metafile header is corrupt");
    return;
  }
  std::lock_guard<std::mutex> guard(WmfLock());
  wmfAPI_Options options{};
  options.function = wmf_gd_function;
  wmfAPI* raw = nullptr;
  const unsigned long flags =
      WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  wmf_error_t err = wmf_api_create(&raw, flags, &options);
  std::unique_ptr<wmfAPI, ApiDeleter> api(raw);
  if (err != wmf_E_None || !api) {
    SetAborting(progress, "the metafile library could not start");
    return;
  }
  // libwmf reads through the pointer only; its signature is not const.
  err = wmf_mem_open(api.get(), const_cast<unsigned char*>(data), long(size));
  wmfD_Rect bbox{};
  if (err == wmf_E_None) err = wmf_scan(api.get(), 0, &bbox);
  unsigned int dw = 0, dh = 0;
  if (err == wmf_E_None) err = wmf_display_size(api.get(), &dw, &dh, kDpi, kDpi);
  if (err != wmf_E_None) {
    SetAborting(progress, ErrorText(err));
    return;
  }
  if (dw == 0 || dh == 0) {
    SetAborting(progress, "the metafile has no size");
    return;
  }
  int64_t w = 0, h = 0;
  IEFitImportSize(dw, dh, params.LoadToWidth, params.LoadToHeight, w, h);
  if (!CheckServicePixelLimit(w, h, progress)) return;
  SetServiceParams(params, int32_t(w), int32_t(h), false, false, 1);
  params.UpdateDpi(kDpi, kDpi);
  if (paramsOnly || !bitmap) return;

  wmf_gd_t* device = WMF_GD_GetData(api.get());
  device->type = wmf_gd_image;
  device->bbox = bbox;
  device->width = unsigned(w);
  device->height = unsigned(h);
  SharedPixels pixels(size_t(w) * size_t(h) * 4);
  if (!pixels.Data()) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }
  // libwmf's raster device spends unbounded time on some hostile records (a pen thousands of pixels wide is
  // drawn by brute force) and has no limit of its own: the drawing runs in a child process that is given a
  // few seconds, far more than any real metafile needs.
  ChildPlay job{api.get(), bbox, w, h, pixels.Data()};
  const IsolatedResult r = RunIsolated(PlayInChild, &job, 3000);
  if (r.outcome == IsolatedOutcome::kTimedOut && !r.stopped) {
    SetAborting(progress, "the metafile takes too long to draw");
    return;
  }
  if (r.outcome != IsolatedOutcome::kExited) {
    // A killed or stopped player is not a damaged metafile: say what happened to it.
    SetAborting(progress, IsolatedFailureText(r, "the metafile player"));
    return;
  }
  if (r.exitCode != 0) {
    SetAborting(progress, ErrorText(wmf_error_t(r.exitCode)));
    return;
  }
  if (!AllocateServiceImage(*bitmap, w, h, false, progress)) return;
  // The canvas's integers in memory: blue, green, red, unused.
  StoreServiceRows(*bitmap, pixels.Data(), ptrdiff_t(w) * 4, ServicePixels::BGRA, progress);
}

}  // namespace lightbox
