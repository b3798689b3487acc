// Shared by the adapters to image libraries (WebP, HEIF, JPEG XL, JPEG XR, SVG, WMF): the input they take
// whole, the one size gate before anything is allocated for an image, and the copy of a library's pixel rows
// into our bitmap (ie24RGB, with a separate alpha channel when the image has one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// The libraries parse from memory: reads from the stream's position to its end. False, with the reason,
// when there is nothing to read or more than a bitmap of the pixel limit could plausibly need.
bool ReadServiceInput(TStream& stream, std::vector<uint8_t>& out, TProgressRec& progress);

// The size gate: the pixel limit first, then the allocation (ie24RGB, plus an alpha channel when asked).
// False, with the reason, when either refuses.
bool AllocateServiceImage(TIEBitmap& bitmap, int64_t width, int64_t height, bool alpha,
                          TProgressRec& progress);
// Only the pixel-limit half, for libraries that allocate their own canvas first.
bool CheckServicePixelLimit(int64_t width, int64_t height, TProgressRec& progress);

// Image memory a library-backed image may claim without showing that its data can fill it (the allowance
// our own readers give a short file); larger claims are checked against the data before anything is
// allocated, and refused with kServiceUnbackedReason when the data cannot cover them.
inline constexpr int64_t kServiceUnbackedBytes = int64_t(64) << 20;
inline constexpr const char* kServiceUnbackedReason =
    "the file is far too short for the image size it claims";

// The most pixels a vector drawing (an SVG document, a PDF page) is drawn at when its size is not asked
// for. Such a size is only a number in the file: a few bytes can claim a drawing of a gigapixel, which costs
// gigabytes and seconds to draw and shows no more detail once fitted to a screen. A larger drawing is drawn
// scaled down to this many pixels, keeping its shape, as viewers draw a page at a zoom that fits.
inline constexpr int64_t kDefaultDrawingPixels = int64_t(1) << 24;

// The factor (<= 1) that brings a drawing of w x h pixels within kDefaultDrawingPixels.
double DefaultDrawingScale(double w, double h);

// How a library lays out one pixel.
enum class ServicePixels : uint8_t {
  Gray,       // 1 byte
  GrayAlpha,  // 2 bytes
  RGB,        // 3 bytes, red first
  BGR,        // 3 bytes, blue first
  RGBA,       // 4 bytes, red first, straight alpha
  BGRA,       // 4 bytes, blue first, straight alpha
  PremulBGRA  // 4 bytes, blue first, alpha premultiplied (cairo's ARGB32 on a little-endian machine)
};

// Copies bitmap.Height() rows of bitmap.Width() pixels, the top row at src, into the bitmap and (for the
// layouts with alpha, when the bitmap has a channel) its alpha channel. Runs on the load's threads when the
// bitmap is held in memory.
void StoreServiceRows(TIEBitmap& bitmap, const uint8_t* src, ptrdiff_t stride, ServicePixels layout,
                      const TProgressRec& progress);

// The common parameters of a decoded or inspected image.
void SetServiceParams(TIOParams& params, int32_t width, int32_t height, bool alpha, bool gray,
                      int32_t frames);

// An embedded ICC profile: kept as the input profile; with colour management on, the rows are converted to
// the output profile at once, otherwise the bitmap carries the profile.
void ApplyServiceProfile(TIEBitmap* bitmap, TIOParams& params, const uint8_t* profile, size_t size);

// Fails the load, naming the frame that is not there.
void FailMissingFrame(TProgressRec& progress, int32_t index, int32_t frames);

// Library messages are kept short and printable before they reach the user.
void FailWithLibraryMessage(TProgressRec& progress, std::string_view what, std::string_view message);

// Memory shared with a child process (anonymous, shared mapping): a child decodes into it, the parent reads.
class SharedPixels {
 public:
  explicit SharedPixels(size_t size);
  ~SharedPixels();
  SharedPixels(const SharedPixels&) = delete;
  SharedPixels& operator=(const SharedPixels&) = delete;
  uint8_t* Data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_;
};

// ThreadSanitizer stops a forked child of a threaded process that starts threads of its own (the libraries'
// decoders and renderers do); its build does the isolated work in this process.
#if defined(__SANITIZE_THREAD__)
constexpr bool kIsolateInChild = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kIsolateInChild = false;
#else
constexpr bool kIsolateInChild = true;
#endif
#else
constexpr bool kIsolateInChild = true;
#endif

// For libraries that can crash, abort or hang on corrupt data: runs work in a forked child process, which
// returns its exit code (0 to 125) and leaves with _exit. A crash, an abort or a child still running after
// timeoutMs (then killed) is kFailed or kTimedOut here, never the end of this process. With a memory budget,
// the child may map at most that many bytes of private memory beyond what it inherits (its allocations
// past it fail); a child that cannot be limited is kNotStarted.
enum class IsolatedOutcome : uint8_t { kExited, kNotStarted, kFailed, kTimedOut };
struct IsolatedResult {
  IsolatedOutcome outcome;
  int exitCode;
  // The signal that ended a failed child, or that had stopped a timed-out one (then stopped is set); 0
  // when none did.
  int signal = 0;
  bool stopped = false;
};
// The environment variable that makes every isolated child raise the signal it names before its work, so
// that tests can see how a killed or stopped decoder is reported. Read when the child is started.
inline constexpr const char* kIsolatedTestSignalVariable = "LIGHTBOX_TEST_CHILD_SIGNAL";
IsolatedResult RunIsolated(int (*work)(void* context), void* context, int timeoutMs,
                           uint64_t memoryBudget = 0);
// What happened to a child that did not exit, for the user, starting with `what` ("the JPEG XR decoder"):
// "... crashed (signal 11, Segmentation fault)", "... was killed by signal 9 (Killed)", "... was stopped
// (signal 19, Stopped (signal)) and did not finish in time", "... did not finish in time"; empty for a
// child that exited.
std::string IsolatedFailureText(const IsolatedResult& r, std::string_view what);

// The shapes of an adapter's entry points, and the glue the reader families put in front of them: the
// stream read whole, library errors and memory exhaustion turned into a failed load with the reason.
using ServiceDecodeFn = void (*)(const uint8_t* data, size_t size, TIEBitmap* bitmap, TIOParams& params,
                                 TProgressRec& progress, bool paramsOnly);
using ServiceCountFn = int32_t (*)(const uint8_t* data, size_t size);
void RunServiceDecode(ServiceDecodeFn decode, TStream& stream, TIEBitmap* bitmap, TIOParams& params,
                      TProgressRec& progress, bool paramsOnly);
// 0 when the stream cannot be read or holds no frame; the stream position is left where it was.
int32_t RunServiceCount(ServiceCountFn count, TStream& stream);

}  // namespace lightbox
