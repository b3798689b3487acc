#include "platform/heif_service.h"

#include <libheif/heif.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "os/parallel.h"
#include "platform/heif_sizes.h"
#include "platform/service_image.h"
#include "streams/endian.h"
#include "streams/progress.h"

namespace lightbox {

namespace {

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using ContextPtr = std::unique_ptr<heif_context, ContextDeleter>;

bool IsHeifBrand(const uint8_t* b) {
  static const char* const kBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                        "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  for (const char* brand : kBrands)
    if (std::memcmp(b, brand, 4) == 0) return true;
  return false;
}

// A context over the data with the library's own limits set; null, with the reason, when it cannot read it.
// Outside a load (progress null: counting) the default limits apply.
ContextPtr OpenContext(const uint8_t* data, size_t size, TProgressRec* progress) {
  const TIELoadLimits limits = progress ? LoadLimits(*progress) : TIELoadLimits{}.Resolved();
  ContextPtr ctx(heif_context_alloc());
  if (!ctx) {
    if (progress) SetAborting(*progress, "not enough memory for the image");
    return nullptr;
  }
  // libheif refuses any side at or above this before it allocates; the area is checked by us before decoding.
  const int64_t limit = std::min<int64_t>(limits.MaxImagePixels, INT_MAX - 1);
  heif_context_set_maximum_image_size_limit(ctx.get(), int(std::max<int64_t>(limit, 1) + 1));
  heif_context_set_max_decoding_threads(ctx.get(), limits.DecodeThreads);
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr);
  if (err.code != heif_error_Ok) {
    if (progress) FailWithLibraryMessage(*progress, "the HEIF file cannot be read", err.message);
    return nullptr;
  }
  return ctx;
}

std::vector<heif_item_id> TopLevelImages(heif_context* ctx) {
  const int n = heif_context_get_number_of_top_level_images(ctx);
  std::vector<heif_item_id> ids(size_t(std::max(n, 0)));
  if (n > 0) ids.resize(size_t(heif_context_get_list_of_top_level_image_IDs(ctx, ids.data(), n)));
  return ids;
}

void KeepProfile(heif_image_handle* handle, TIEBitmap* bitmap, TIOParams& params) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return;
  const size_t n = heif_image_handle_get_raw_color_profile_size(handle);
  if (n == 0 || n > (size_t(1) << 26)) return;
  std::vector<uint8_t> icc(n);
  if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
    ApplyServiceProfile(bitmap, params, icc.data(), icc.size());
}

// Pixels whose size this adapter cannot see beforehand are decoded in a child process with a memory
// budget. libheif 1.15 sizes a derived image's canvas (a grid's or an overlay's) from the derivation's own
// record, which neither the handle nor the 'ispe' box shows and which has no limit of its own: a file of a
// few hundred bytes can make it allocate gigabytes. The budget follows the size the file states, with room
// for the decoders' working set.
constexpr uint64_t kBytesPerStatedPixel = 32;
constexpr uint64_t kWorkingSet = uint64_t(96) << 20;
// The decoders start a thread per core whatever the thread setting says; each has a stack.
constexpr uint64_t kPerThread = uint64_t(8) << 20;
constexpr int kDecodeTimeoutMs = 60 * 1000;

// What the child hands back, at the start of the shared block; the rows follow at kRowsAt.
struct ChildReport {
  int32_t width, height;
  char message[160];
};
constexpr size_t kRowsAt = 256;
static_assert(sizeof(ChildReport) <= kRowsAt);

enum ChildExit : int { kDecoded = 0, kLibraryError = 20, kOutOfMemory = 21, kLargerThanStated = 22 };

struct ChildDecode {
  const heif_image_handle* handle;
  bool alpha;
  uint64_t capacity;  // pixels the shared block has room for
  uint64_t stated;    // pixels the file states
  uint8_t* shared;
  int32_t threads;  // the load's thread count
};

// The decoders start a thread per core they may run on, which costs more than it brings on a small image
// (a forked child starts them, and the memory they take, cold): the child may run on one core per 512 x 512
// pixels the image states, beginning with the one it is on so that children decoding side by side spread.
void FitCoresToImage(uint64_t stated) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const uint64_t want = std::max<uint64_t>(1, stated / (512 * 512));
  if (want >= uint64_t(CPU_COUNT(&allowed))) return;
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  const int start = std::max(sched_getcpu(), 0);
  uint64_t n = 0;
  for (int i = 0; i < CPU_SETSIZE && n < want; ++i) {
    const int cpu = (start + i) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &fewer);
      ++n;
    }
  }
  sched_setaffinity(0, sizeof fewer, &fewer);
}

// libheif's decode to 8-bit RGB(A), at most capacity pixels. A ChildExit code; the message of a library
// error.
struct Decoded {
  std::unique_ptr<heif_image, ImageDeleter> image;
  int width = 0, height = 0, stride = 0;
  const uint8_t* pixels = nullptr;
  char message[160] = {};
};

int DecodePixels(const heif_image_handle* handle, bool alpha, uint64_t capacity, Decoded& out) {
  try {
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    if (!options) return kOutOfMemory;
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    errno = 0;
    const heif_error err =
        heif_decode_image(handle, &decoded, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    out.image.reset(decoded);
    // libheif 1.15 does not always report a refused allocation as such (a canvas plane it could not get
    // shows as a tile that does not fit); the refusal leaves its mark in errno.
    if (err.code == heif_error_Memory_allocation_error || (err.code != heif_error_Ok && errno == ENOMEM))
      return kOutOfMemory;
    if (err.code != heif_error_Ok || !out.image) {
      std::strncpy(out.message, err.message ? err.message : "", sizeof out.message - 1);
      return kLibraryError;
    }
    out.width = heif_image_get_width(out.image.get(), heif_channel_interleaved);
    out.height = heif_image_get_height(out.image.get(), heif_channel_interleaved);
    out.pixels = heif_image_get_plane_readonly(out.image.get(), heif_channel_interleaved, &out.stride);
    if (!out.pixels || out.width <= 0 || out.height <= 0 || out.stride <= 0) return kLibraryError;
    return uint64_t(out.width) * uint64_t(out.height) > capacity ? kLargerThanStated : kDecoded;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

int DecodeInChild(void* context) {
  const auto& job = *static_cast<const ChildDecode*>(context);
  auto& report = *reinterpret_cast<ChildReport*>(job.shared);
  FitCoresToImage(job.stated);
  Decoded d;
  const int code = DecodePixels(job.handle, job.alpha, job.capacity, d);
  std::memcpy(report.message, d.message, sizeof report.message);
  if (code != kDecoded) return code;
  report.width = d.width;
  report.height = d.height;
  const size_t row = size_t(d.width) * (job.alpha ? 4 : 3);
  uint8_t* out = job.shared + kRowsAt;
  constexpr int32_t kBand = 64;
  try {
    PlatformParallelFor((int64_t(d.height) + kBand - 1) / kBand, job.threads, [&](int64_t band) {
      const int32_t y0 = int32_t(band * kBand), y1 = std::min(d.height, y0 + kBand);
      for (int32_t y = y0; y < y1; ++y)
        std::memcpy(out + size_t(y) * row, d.pixels + ptrdiff_t(y) * d.stride, row);
    });
  } catch (const std::exception&) {
    return kOutOfMemory;  // no thread to copy on
  }
  return kDecoded;
}

// The reason for a decode that did not end in pixels; false for one that did.
bool FailedDecode(int code, const char* message, size_t messageSize, TProgressRec& progress) {
  switch (code) {
    case kDecoded:
      return false;
    case kLibraryError:
      FailWithLibraryMessage(progress, "the HEIF image cannot be decoded",
                             std::string_view(message, strnlen(message, messageSize)));
      return true;
    case kOutOfMemory:
      SetAborting(progress, "the HEIF image needs more memory than its stated size allows");
      return true;
    case kLargerThanStated:
      SetAborting(progress, "the HEIF image is larger than its header states");
      return true;
    default:
      SetAborting(progress, "the HEIF decoder crashed or ran out of memory");
      return true;
  }
}

constexpr bool kDecodeInChild = kIsolateInChild;

}  // namespace

bool IEHeifSignature(const uint8_t* data, size_t size) {
  if (size < 12 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
  const uint32_t boxSize = LoadBE32(data);
  if (boxSize < 16 || boxSize > 4096) return false;
  if (IsHeifBrand(data + 8)) return true;
  // Compatible brands follow the major brand and its minor version.
  const size_t end = std::min<size_t>(boxSize, size);
  for (size_t at = 16; at + 4 <= end; at += 4)
    if (IsHeifBrand(data + at)) return true;
  return false;
}

int32_t IEHeifImageCount(const uint8_t* data, size_t size) {
  if (!IEHeifSignature(data, size)) return 0;
  ContextPtr ctx = OpenContext(data, size, nullptr);
  return ctx ? int32_t(TopLevelImages(ctx.get()).size()) : 0;
}

void IEHeifDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                  TProgressRec& progress, bool paramsOnly) {
  if (!IEHeifSignature(data, size)) {
    SetAborting(progress, "not a HEIF file");
    return;
  }
  ContextPtr ctx = OpenContext(data, size, &progress);
  if (!ctx) return;
  const std::vector<heif_item_id> ids = TopLevelImages(ctx.get());
  const int32_t frames = int32_t(ids.size()), index = params.ImageIndex();
  if (frames == 0) {
    SetAborting(progress, "the HEIF file holds no image");
    return;
  }
  if (index < 0 || index >= frames) {
    FailMissingFrame(progress, index, frames);
    return;
  }
  heif_image_handle* raw = nullptr;
  heif_error err = heif_context_get_image_handle(ctx.get(), ids[size_t(index)], &raw);
  std::unique_ptr<heif_image_handle, HandleDeleter> handle(raw);
  if (err.code != heif_error_Ok || !handle) {
    FailWithLibraryMessage(progress, "the HEIF file cannot be read", err.message);
    return;
  }
  const int w = heif_image_handle_get_width(handle.get()), h = heif_image_handle_get_height(handle.get());
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  SetServiceParams(params, w, h, alpha, false, frames);
  if (!CheckServicePixelLimit(w, h, progress) || paramsOnly || !bitmap) return;

  // The decoder works at the coded size, before a crop: that is held to the pixel limit too.
  const int iw = heif_image_handle_get_ispe_width(handle.get());
  const int ih = heif_image_handle_get_ispe_height(handle.get());
  if (iw > 0 && ih > 0 && !CheckServicePixelLimit(iw, ih, progress)) return;
  const uint64_t area = uint64_t(w) * uint64_t(h);
  const uint64_t stated = std::max(area, iw > 0 && ih > 0 ? uint64_t(iw) * uint64_t(ih) : 0);
  const ServicePixels layout = alpha ? ServicePixels::RGBA : ServicePixels::RGB;
  // A coded image whose every size libheif and its decoder will meet is within what the file states decodes
  // here: the child's start and cold memory cost more than the decode of a small image. What libheif sizes
  // from records of its own (grids, overlays), an alpha plane and anything unclear go to the child.
  if (!kDecodeInChild || (!alpha && iw > 0 && ih > 0 &&
                          HeifCodedSizeWithin(data, size, ids[size_t(index)], uint32_t(iw), uint32_t(ih)))) {
    Decoded d;
    if (FailedDecode(DecodePixels(handle.get(), alpha, area, d), d.message, sizeof d.message, progress))
      return;
    // The decoded size wins over the header's when smaller (a crop may differ from what the handle said).
    SetServiceParams(params, d.width, d.height, alpha, false, frames);
    if (!AllocateServiceImage(*bitmap, d.width, d.height, alpha, progress)) return;
    StoreServiceRows(*bitmap, d.pixels, d.stride, layout, progress);
    KeepProfile(handle.get(), bitmap, params);
    return;
  }
  const size_t bpp = alpha ? 4 : 3;
  SharedPixels shared(kRowsAt + size_t(area) * bpp);
  if (!shared.Data()) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }
  ChildDecode job{handle.get(), alpha, area, stated, shared.Data(), DecodeThreadCount(progress)};
  const uint64_t budget = kWorkingSet +
                          kPerThread * uint64_t(std::max(DecodeThreadCount(progress), PlatformCoreCount())) +
                          kBytesPerStatedPixel * stated;
  const IsolatedResult r = RunIsolated(DecodeInChild, &job, kDecodeTimeoutMs, budget);
  const auto& report = *reinterpret_cast<const ChildReport*>(shared.Data());
  switch (r.outcome) {
    case IsolatedOutcome::kNotStarted:
      SetAborting(progress, "the HEIF decoder could not start");
      return;
    case IsolatedOutcome::kTimedOut:
      SetAborting(progress, "the HEIF image takes too long to decode");
      return;
    case IsolatedOutcome::kFailed:
      SetAborting(progress, "the HEIF decoder crashed or ran out of memory");
      return;
    case IsolatedOutcome::kExited:
      break;
  }
  if (FailedDecode(r.exitCode, report.message, sizeof report.message, progress)) return;
  const int ow = report.width, oh = report.height;
  SetServiceParams(params, ow, oh, alpha, false, frames);
  if (!AllocateServiceImage(*bitmap, ow, oh, alpha, progress)) return;
  StoreServiceRows(*bitmap, shared.Data() + kRowsAt, ptrdiff_t(ow) * ptrdiff_t(bpp), layout, progress);
  KeepProfile(handle.get(), bitmap, params);
}

}  // namespace lightbox
