#include "platform/jxl_service.h"

#include <jxl/decode.h>
#include <jxl/thread_parallel_runner.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "os/parallel.h"
#include "platform/service_image.h"
#include "streams/progress.h"

namespace lightbox {

namespace {

struct DecoderDeleter {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct RunnerDeleter {
  void operator()(void* r) const { JxlThreadParallelRunnerDestroy(r); }
};
using DecoderPtr = std::unique_ptr<JxlDecoder, DecoderDeleter>;

DecoderPtr OpenDecoder(const uint8_t* data, size_t size, int events) {
  DecoderPtr dec(JxlDecoderCreate(nullptr));
  if (!dec || JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data, size) != JXL_DEC_SUCCESS)
    return nullptr;
  JxlDecoderCloseInput(dec.get());
  return dec;
}

// Orientations 5 to 8 turn the image a quarter: the output swaps the header's sides.
void OrientedSize(const JxlBasicInfo& info, int64_t& w, int64_t& h) {
  const bool swap = info.orientation >= JXL_ORIENT_TRANSPOSE;
  w = swap ? info.ysize : info.xsize;
  h = swap ? info.xsize : info.ysize;
}

int32_t DelayMs(const JxlBasicInfo& info, const JxlFrameHeader& frame) {
  if (!info.have_animation || info.animation.tps_numerator == 0) return 0;
  const uint64_t ms =
      uint64_t(frame.duration) * 1000u * info.animation.tps_denominator / info.animation.tps_numerator;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(ms);
}

bool IsSRGB(const JxlColorEncoding& e) {
  const bool gray = e.color_space == JXL_COLOR_SPACE_GRAY;
  return (gray || (e.color_space == JXL_COLOR_SPACE_RGB && e.primaries == JXL_PRIMARIES_SRGB)) &&
         e.white_point == JXL_WHITE_POINT_D65 && e.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

// Lossy (XYB) images can be given in any colour space: ask for sRGB, what a bitmap without a profile is
// taken to be (left alone, libjxl 0.7 gives linear light for those that carry an ICC profile, and the
// file's own space, perhaps PQ or HLG, for the others); HDR ones are tone-mapped for an SDR display.
// Other images come in their own space, whose profile KeepProfile attaches.
void PreferSRGB(JxlDecoder* dec, const JxlBasicInfo& info) {
  if (info.uses_original_profile) return;
  JxlColorEncoding original;
  if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &original) ==
          JXL_DEC_SUCCESS &&
      (original.transfer_function == JXL_TRANSFER_FUNCTION_PQ ||
       original.transfer_function == JXL_TRANSFER_FUNCTION_HLG))
    JxlDecoderSetDesiredIntensityTarget(dec, 255);
  JxlColorEncoding srgb{};
  srgb.color_space = info.num_color_channels == 1 ? JXL_COLOR_SPACE_GRAY : JXL_COLOR_SPACE_RGB;
  srgb.white_point = JXL_WHITE_POINT_D65;
  srgb.primaries = JXL_PRIMARIES_SRGB;
  srgb.transfer_function = JXL_TRANSFER_FUNCTION_SRGB;
  srgb.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
  JxlDecoderSetPreferredColorProfile(dec, &srgb);
}

// The profile the pixels are in whenever that is not sRGB: the file's ICC profile, or one libjxl makes for
// the colour space the file names (BT.709, PQ, linear light, wide gamuts).
void KeepProfile(JxlDecoder* dec, TIEBitmap* bitmap, TIOParams& params) {
  JxlColorEncoding encoding;
  if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
          JXL_DEC_SUCCESS &&
      IsSRGB(encoding))
    return;
  size_t n = 0;
  if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &n) != JXL_DEC_SUCCESS ||
      n == 0 || n > (size_t(1) << 26))
    return;
  std::vector<uint8_t> icc(n);
  if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(), n) ==
      JXL_DEC_SUCCESS)
    ApplyServiceProfile(bitmap, params, icc.data(), n);
}

// libjxl allocates the whole frame (in floats, three planes even for grey) when the frame starts, before any
// of its data is read, so a header and table of contents claiming a huge picture over no data cost
// gigabytes before the decoder sees that the data is missing. Past the allowance the claim must be
// plausible for the file's size: flat, nearly empty pictures at the coarsest quality give about 1300 pixels
// per file byte, so a claim of more than about three times that is not decoded in this process.
constexpr int64_t kMaxPixelsPerFileByte = 4096;

bool ClaimFitsData(int64_t w, int64_t h, size_t size) {
  const uint64_t pixels = uint64_t(w) * uint64_t(h);  // sides of 32 bits at most: no overflow
  return pixels <= uint64_t(kServiceUnbackedBytes / 3) || pixels / kMaxPixelsPerFileByte <= size;
}

// A claim the file's size cannot vouch for may still be a real near-flat picture: it is decoded in a child
// process whose memory is capped from the claimed size (libjxl's frame in floats and its working set) and
// whose time is limited, so that a claim over no data costs at most a failed child.
// The cap stops there: such a file of more than about 50 MP fails in the child when libjxl allocates its
// frame, before it touches it.
constexpr uint64_t kChildWorkingSet = uint64_t(256) << 20;
constexpr uint64_t kChildBytesPerPixel = 16;
constexpr uint64_t kChildMaxBudget = uint64_t(1) << 30;
constexpr int kChildMs = 2000;
constexpr uint64_t kChildPixelsPerExtraMs = 20000;
constexpr int kChildMaxMs = 10000;

enum ChildExit : int { kChildDecoded = 0, kChildEndsEarly = 20, kChildCorrupt = 21, kChildLayout = 22 };

struct ChildFrame {
  const uint8_t* data;
  size_t size;
  int32_t index, threads;
  JxlPixelFormat format;
  uint8_t* out;
  size_t outSize;
};

int DecodeFrameInChild(void* context) {
  const auto& job = *static_cast<const ChildFrame*>(context);
  DecoderPtr dec =
      OpenDecoder(job.data, job.size, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
  if (!dec) return kChildCorrupt;
  // Threads of this process's own: a forked child has none of the parent's.
  std::unique_ptr<void, RunnerDeleter> runner;
  if (job.threads > 1) {
    runner.reset(JxlThreadParallelRunnerCreate(nullptr, size_t(job.threads)));
    if (runner) JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get());
  }
  JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE);
  JxlBasicInfo info{};
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_BASIC_INFO:
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) return kChildCorrupt;
        if (job.index > 0) JxlDecoderSkipFrames(dec.get(), size_t(job.index));
        break;
      case JXL_DEC_COLOR_ENCODING:
        PreferSRGB(dec.get(), info);
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t need = 0;
        if (JxlDecoderImageOutBufferSize(dec.get(), &job.format, &need) != JXL_DEC_SUCCESS ||
            need != job.outSize ||
            JxlDecoderSetImageOutBuffer(dec.get(), &job.format, job.out, need) != JXL_DEC_SUCCESS)
          return kChildLayout;
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        return kChildDecoded;
      case JXL_DEC_NEED_MORE_INPUT:
        return kChildEndsEarly;
      default:
        return kChildCorrupt;
    }
  }
}

// Decodes frame `index` of w x h pixels in a capped child into shared memory, then into the bitmap; the
// profile comes from the parent's decoder (dec), which has read the colour encoding.
void DecodeFrameIsolated(const uint8_t* data, size_t size, int32_t index, int64_t w, int64_t h,
                         const JxlPixelFormat& format, ServicePixels layout, bool alpha, JxlDecoder* dec,
                         TIEBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  const uint64_t pixels = uint64_t(w) * uint64_t(h);
  const size_t outSize = size_t(pixels) * format.num_channels;
  // Without a child (the ThreadSanitizer build) nothing would contain libjxl's allocation.
  if (!kIsolateInChild) return SetAborting(progress, kServiceUnbackedReason);
  SharedPixels shared(outSize);
  if (!shared.Data()) return SetAborting(progress, "out of memory: no room for the JPEG XL image");
  ChildFrame job{data, size, index, DecodeThreadCount(progress), format, shared.Data(), outSize};
  const int timeoutMs = int(std::min<uint64_t>(kChildMaxMs, kChildMs + pixels / kChildPixelsPerExtraMs));
  const uint64_t budget = std::min(kChildMaxBudget, kChildWorkingSet + kChildBytesPerPixel * pixels);
  const IsolatedResult r = RunIsolated(DecodeFrameInChild, &job, timeoutMs, budget);
  // libjxl ends the process when an allocation fails (a sanitizer's allocator exits with a status of its
  // own): most often a claim over data that is not there.
  const bool ended =
      r.outcome == IsolatedOutcome::kFailed ||
      (r.outcome == IsolatedOutcome::kExited && r.exitCode != kChildDecoded &&
       r.exitCode != kChildEndsEarly && r.exitCode != kChildLayout && r.exitCode != kChildCorrupt);
  if (ended)
    return SetAborting(progress,
                       "out of memory: the JPEG XL image needs more than a file of this size may use (" +
                           (r.signal ? "the decoder ended by signal " + std::to_string(r.signal)
                                     : "the decoder ended with status " + std::to_string(r.exitCode)) +
                           ")");
  if (r.outcome != IsolatedOutcome::kExited)
    return SetAborting(progress, IsolatedFailureText(r, "the JPEG XL decoder"));
  switch (r.exitCode) {
    case kChildDecoded:
      break;
    case kChildEndsEarly:
      return SetAborting(progress, "the JPEG XL file ends early");
    case kChildLayout:
      return SetAborting(progress, "the JPEG XL image has an unexpected layout");
    default:
      return SetAborting(progress, "the JPEG XL data is corrupt");
  }
  if (!AllocateServiceImage(bitmap, w, h, alpha, progress)) return;
  StoreServiceRows(bitmap, shared.Data(), ptrdiff_t(w) * format.num_channels, layout, progress);
  KeepProfile(dec, &bitmap, params);
}

}  // namespace

bool IEJxlSignature(const uint8_t* data, size_t size) {
  const JxlSignature s = JxlSignatureCheck(data, size);
  if (s == JXL_SIG_CONTAINER) return true;
  if (s != JXL_SIG_CODESTREAM) return false;
  // A bare code stream is marked by two bytes only: its basic header, which follows them, must parse too.
  DecoderPtr dec = OpenDecoder(data, std::min<size_t>(size, 4096), JXL_DEC_BASIC_INFO);
  return dec && JxlDecoderProcessInput(dec.get()) == JXL_DEC_BASIC_INFO;
}

int32_t IEJxlFrameCount(const uint8_t* data, size_t size) {
  if (!IEJxlSignature(data, size)) return 0;
  DecoderPtr dec = OpenDecoder(data, size, JXL_DEC_BASIC_INFO | JXL_DEC_FRAME);
  if (!dec) return 0;
  int32_t frames = 0;
  for (;;) {
    const JxlDecoderStatus s = JxlDecoderProcessInput(dec.get());
    if (s == JXL_DEC_FRAME) {
      ++frames;
    } else if (s == JXL_DEC_SUCCESS) {
      return frames;
    } else if (s != JXL_DEC_BASIC_INFO) {
      return 0;  // an error, or data that ends before the last frame
    }
  }
}

void IEJxlDecode(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                 TProgressRec& progress, bool paramsOnly) {
  if (!IEJxlSignature(data, size)) {
    SetAborting(progress, "not a JPEG XL file");
    return;
  }
  const int32_t frames = IEJxlFrameCount(data, size);
  if (frames < 1) {
    SetAborting(progress, "the JPEG XL file is truncated or corrupt");
    return;
  }
  const int32_t index = params.ImageIndex();
  if (index < 0 || index >= frames) {
    FailMissingFrame(progress, index, frames);
    return;
  }
  const bool decode = !paramsOnly && bitmap;
  DecoderPtr dec = OpenDecoder(
      data, size,
      JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | (decode ? JXL_DEC_FULL_IMAGE : 0));
  if (!dec) {
    SetAborting(progress, "the JPEG XL decoder could not start");
    return;
  }
  std::unique_ptr<void, RunnerDeleter> runner;
  const int32_t threads = DecodeThreadCount(progress);
  if (decode && threads > 1) {
    runner.reset(JxlThreadParallelRunnerCreate(nullptr, size_t(threads)));
    if (runner) JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get());
  }
  JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE);
  JxlBasicInfo info{};
  JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  ServicePixels layout = ServicePixels::RGB;
  std::vector<uint8_t> pixels;
  int64_t w = 0, h = 0;
  bool alpha = false, isolated = false;
  for (;;) {
    const JxlDecoderStatus s = JxlDecoderProcessInput(dec.get());
    switch (s) {
      case JXL_DEC_BASIC_INFO: {
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
          SetAborting(progress, "the JPEG XL header is corrupt");
          return;
        }
        OrientedSize(info, w, h);
        alpha = info.alpha_bits > 0;
        const bool gray = info.num_color_channels == 1;
        format.num_channels = (gray ? 1 : 3) + (alpha ? 1 : 0);
        layout = gray ? (alpha ? ServicePixels::GrayAlpha : ServicePixels::Gray)
                      : (alpha ? ServicePixels::RGBA : ServicePixels::RGB);
        SetServiceParams(params, int32_t(w), int32_t(h), alpha, gray, frames);
        if (!CheckServicePixelLimit(w, h, progress)) return;
        isolated = decode && !ClaimFitsData(w, h, size);
        if (index > 0) JxlDecoderSkipFrames(dec.get(), size_t(index));
        break;
      }
      case JXL_DEC_COLOR_ENCODING:
        PreferSRGB(dec.get(), info);
        if (isolated) {
          DecodeFrameIsolated(data, size, index, w, h, format, layout, alpha, dec.get(), *bitmap, params,
                              progress);
          return;
        }
        break;
      case JXL_DEC_FRAME: {
        JxlFrameHeader header;
        if (JxlDecoderGetFrameHeader(dec.get(), &header) == JXL_DEC_SUCCESS)
          params.JXL_DelayTime = DelayMs(info, header);
        if (!decode) {
          KeepProfile(dec.get(), nullptr, params);
          return;
        }
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t need = 0;
        if (JxlDecoderImageOutBufferSize(dec.get(), &format, &need) != JXL_DEC_SUCCESS ||
            need != size_t(w) * size_t(h) * format.num_channels) {
          SetAborting(progress, "the JPEG XL image has an unexpected layout");
          return;
        }
        pixels.resize(need);
        if (JxlDecoderSetImageOutBuffer(dec.get(), &format, pixels.data(), need) != JXL_DEC_SUCCESS) {
          SetAborting(progress, "the JPEG XL image has an unexpected layout");
          return;
        }
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        if (!AllocateServiceImage(*bitmap, w, h, alpha, progress)) return;
        StoreServiceRows(*bitmap, pixels.data(), ptrdiff_t(w) * format.num_channels, layout, progress);
        KeepProfile(dec.get(), bitmap, params);
        return;
      case JXL_DEC_NEED_MORE_INPUT:
        SetAborting(progress, "the JPEG XL file ends early");
        return;
      default:
        SetAborting(progress, "the JPEG XL data is corrupt");
        return;
    }
  }
}

}  // namespace lightbox
