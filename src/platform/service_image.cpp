#include "platform/service_image.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "image/icc.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "os/parallel.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// The largest input taken whole: far above any real file of these formats, and below what would make a
// hostile size field allocate without bound.
constexpr int64_t kMaxServiceInput = int64_t(1) << 31;

// Rows can be written from several threads only when each Scanline is a plain address (no row mapping).
bool RowsAreAddresses(const TIEBitmap& b) {
  return b.Location() == ieMemory && !b.IsFragmented();
}

#if defined(__x86_64__)
// Sixteen pixels at a time: byte shuffles split four BGRA pixels into twelve colour bytes and four alpha.
__attribute__((target("ssse3"))) int32_t SplitBGRABlocks(const uint8_t* s, uint8_t* d, uint8_t* a,
                                                         int32_t w) {
  const __m128i colour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i alpha = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  int32_t x = 0;
  for (; x + 16 <= w; x += 16, s += 64, d += 48, a += 16) {
    __m128i v[4], c[4], t[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k));
      c[k] = _mm_shuffle_epi8(v[k], colour);
      t[k] = _mm_shuffle_epi8(v[k], alpha);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(c[0], _mm_slli_si128(c[1], 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_srli_si128(c[1], 4), _mm_slli_si128(c[2], 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_srli_si128(c[2], 8), _mm_slli_si128(c[3], 4)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a),
                     _mm_unpacklo_epi64(_mm_unpacklo_epi32(t[0], t[1]), _mm_unpacklo_epi32(t[2], t[3])));
  }
  return x;
}
#endif

// BGRA into BGR and alpha rows, the commonest layout of animation canvases.
void SplitBGRA(const uint8_t* s, uint8_t* d, uint8_t* a, int32_t w) {
  int32_t x = 0;
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) x = SplitBGRABlocks(s, d, a, w);
#endif
  for (; x < w; ++x) {
    d[3 * x] = s[4 * x];
    d[3 * x + 1] = s[4 * x + 1];
    d[3 * x + 2] = s[4 * x + 2];
    a[x] = s[4 * x + 3];
  }
}

void StoreRow(const uint8_t* s, uint8_t* d, uint8_t* a, int32_t w, ServicePixels layout) {
  switch (layout) {
    case ServicePixels::Gray:
      for (int32_t x = 0; x < w; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
      break;
    case ServicePixels::GrayAlpha:
      for (int32_t x = 0; x < w; ++x, d += 3, s += 2) {
        d[0] = d[1] = d[2] = s[0];
        if (a) a[x] = s[1];
      }
      break;
    case ServicePixels::RGB:
      for (int32_t x = 0; x < w; ++x, d += 3, s += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
      }
      break;
    case ServicePixels::BGR:
      std::copy_n(s, size_t(w) * 3, d);
      break;
    case ServicePixels::RGBA:
      for (int32_t x = 0; x < w; ++x, d += 3, s += 4) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        if (a) a[x] = s[3];
      }
      break;
    case ServicePixels::BGRA:
      if (a) {
        SplitBGRA(s, d, a, w);
        break;
      }
      for (int32_t x = 0; x < w; ++x, d += 3, s += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
      break;
    case ServicePixels::PremulBGRA:
      for (int32_t x = 0; x < w; ++x, d += 3, s += 4) {
        const uint32_t al = s[3];
        if (al == 0) {
          d[0] = d[1] = d[2] = 0;
        } else if (al == 255) {
          d[0] = s[0];
          d[1] = s[1];
          d[2] = s[2];
        } else {
          // The rounding of cairo's own PNG writer, so renders compare equal to its output.
          for (int c = 0; c < 3; ++c) d[c] = uint8_t(std::min<uint32_t>(255, (s[c] * 255 + al / 2) / al));
        }
        if (a) a[x] = uint8_t(al);
      }
      break;
  }
}

// The exit code of a child whose memory could not be limited.
constexpr int kChildUnlimited = 126;

// Private writable memory the process holds as the kernel counts it against RLIMIT_DATA (VmData), or 0
// when unknown. Runs in a forked child: no allocation, only system calls.
uint64_t DataSegmentBytes() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[8192];
  size_t n = 0;
  for (ssize_t r; n < sizeof buf - 1 && (r = read(fd, buf + n, sizeof buf - 1 - n)) > 0;) n += size_t(r);
  close(fd);
  buf[n] = 0;
  const char* p = std::strstr(buf, "\nVmData:");
  if (!p) return 0;
  for (p += 8; *p == ' ' || *p == '\t'; ++p) {
  }
  uint64_t kb = 0;
  for (; *p >= '0' && *p <= '9'; ++p) kb = kb * 10 + uint64_t(*p - '0');
  return kb * 1024;
}

// The budget on top of what the child inherited (under the sanitizers that includes their shadow memory,
// terabytes of address space, so a fixed limit would not do). The hard limit goes down too, so the library
// cannot raise it again.
bool LimitChildMemory(uint64_t budget) {
  const uint64_t now = DataSegmentBytes();
  if (now == 0) return false;
  rlimit lim{};
  if (getrlimit(RLIMIT_DATA, &lim) != 0) return false;
  const rlim_t want = rlim_t(now + budget);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return true;  // already held tighter
  lim.rlim_cur = lim.rlim_max = want;
  return setrlimit(RLIMIT_DATA, &lim) == 0;
}

// The signal that stopped a child, when it is stopped rather than still running; 0 otherwise. The child
// is left as it is (to be killed and reaped by the caller).
int StopSignal(pid_t child) {
  siginfo_t info{};
  if (waitid(P_PID, id_t(child), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 || info.si_pid != child ||
      info.si_code != CLD_STOPPED)
    return 0;
  return info.si_status;
}

}  // namespace

bool ReadServiceInput(TStream& stream, std::vector<uint8_t>& out, TProgressRec& progress) {
  const int64_t left = stream.Size() - stream.Position();
  if (left <= 0) {
    SetAborting(progress, "the file is empty");
    return false;
  }
  if (left > kMaxServiceInput) {
    SetAborting(progress, "the file is too large to decode");
    return false;
  }
  out.resize(size_t(left));
  const int64_t got = stream.Read(out.data(), left);
  out.resize(size_t(std::max<int64_t>(got, 0)));
  if (out.empty()) {
    SetAborting(progress, "the file is empty");
    return false;
  }
  return true;
}

bool CheckServicePixelLimit(int64_t width, int64_t height, TProgressRec& progress) {
  if (width <= 0 || height <= 0) {
    SetAborting(progress, "the image has no size");
    return false;
  }
  if (!FitsPixelLimit(progress, width, height)) {
    SetAborting(progress, "the image is larger than the pixel limit");
    return false;
  }
  return true;
}

bool AllocateServiceImage(TIEBitmap& bitmap, int64_t width, int64_t height, bool alpha,
                          TProgressRec& progress) {
  if (!CheckServicePixelLimit(width, height, progress)) return false;
  if (!bitmap.Allocate(int32_t(width), int32_t(height), ie24RGB)) {
    SetAborting(progress, "not enough memory for the image");
    return false;
  }
  if (alpha) {
    if (!bitmap.AlphaChannel()) {
      SetAborting(progress, "not enough memory for the image");
      return false;
    }
  } else {
    bitmap.RemoveAlphaChannel();
  }
  return true;
}

double DefaultDrawingScale(double w, double h) {
  if (!(w > 0) || !(h > 0) || w * h <= double(kDefaultDrawingPixels)) return 1;
  return std::sqrt(double(kDefaultDrawingPixels) / (w * h));
}

void StoreServiceRows(TIEBitmap& bitmap, const uint8_t* src, ptrdiff_t stride, ServicePixels layout,
                      const TProgressRec& progress) {
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  const bool hasAlphaLayout = layout == ServicePixels::GrayAlpha || layout == ServicePixels::RGBA ||
                              layout == ServicePixels::BGRA || layout == ServicePixels::PremulBGRA;
  TIEBitmap* alpha = hasAlphaLayout ? bitmap.AlphaChannelOpt() : nullptr;
  const bool parallel = RowsAreAddresses(bitmap) && (!alpha || RowsAreAddresses(*alpha));
  // Bands of rows: enough work per task to pay for the hand-over. Threads are started for each call, so a
  // picture gets one only for every few megapixels (an animation's frames are mostly far smaller: there
  // starting threads would cost more than the copy).
  constexpr int32_t kBand = 64;
  constexpr int64_t kPixelsPerThread = int64_t(4) << 20;
  const int64_t bands = (int64_t(h) + kBand - 1) / kBand;
  const int64_t threads = std::min<int64_t>(DecodeThreadCount(progress), int64_t(w) * h / kPixelsPerThread);
  PlatformParallelFor(bands, parallel ? int32_t(std::max<int64_t>(1, threads)) : 1, [&](int64_t band) {
    const int32_t y0 = int32_t(band * kBand), y1 = std::min(h, y0 + kBand);
    for (int32_t y = y0; y < y1; ++y) {
      uint8_t* d = bitmap.Scanline(y);
      uint8_t* a = alpha ? alpha->Scanline(y) : nullptr;
      StoreRow(src + ptrdiff_t(y) * stride, d, a, w, layout);
    }
  });
  if (alpha) alpha->SetFull(false);
}

void SetServiceParams(TIOParams& params, int32_t width, int32_t height, bool alpha, bool gray,
                      int32_t frames) {
  params.Width = params.OriginalWidth = width;
  params.Height = params.OriginalHeight = height;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = (gray ? 1 : 3) + (alpha ? 1 : 0);
  params.SetImageCount(frames);
}

void ApplyServiceProfile(TIEBitmap* bitmap, TIOParams& params, const uint8_t* profile, size_t size) {
  if (!profile || size == 0) return;
  TIEICC& icc = params.InputICC();
  if (!icc.LoadFromBuffer(profile, size) || !icc.IsValid() || !bitmap || bitmap->IsEmpty()) return;
  if (IEGlobalSettings().EnableCMS && icc.IsCompatible(iecmsBGR) && params.OutputICC().IsValid()) {
    std::vector<uint8_t> row(size_t(bitmap->RowLen()));
    bool ok = true;
    for (int32_t y = 0; y < bitmap->Height() && ok; ++y) {
      uint8_t* line = bitmap->Scanline(y);
      std::copy_n(line, row.size(), row.begin());
      ok = icc.Transform(params.OutputICC(), iecmsBGR, iecmsBGR, row.data(), line, bitmap->Width());
    }
    if (ok) {
      icc.SetApplied(true);
      return;
    }
  }
  auto copy = std::make_shared<TIEICC>();
  copy->Assign(icc);
  bitmap->ColorProfile = std::move(copy);
}

void FailMissingFrame(TProgressRec& progress, int32_t index, int32_t frames) {
  SetAborting(progress, "the file has no frame " + std::to_string(index) + " (it holds " +
                            std::to_string(frames) + ")");
}

void FailWithLibraryMessage(TProgressRec& progress, std::string_view what, std::string_view message) {
  std::string m;
  for (char c : message.substr(0, 160)) m.push_back(c >= 32 && c < 127 ? c : '?');
  SetAborting(progress, m.empty() ? std::string(what) : std::string(what) + " (" + m + ")");
}

SharedPixels::SharedPixels(size_t size) : size_(size) {
  void* p =
      size ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
  data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

SharedPixels::~SharedPixels() {
  if (data_) munmap(data_, size_);
}

IsolatedResult RunIsolated(int (*work)(void* context), void* context, int timeoutMs, uint64_t memoryBudget) {
  const char* testSignalText = std::getenv(kIsolatedTestSignalVariable);
  const int testSignal = testSignalText ? std::atoi(testSignalText) : 0;
  const pid_t child = fork();
  if (child < 0) return {IsolatedOutcome::kNotStarted, 0};
  if (child == 0) {
    // A crash in the child should end it quietly, not run this process's crash reporting.
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) std::signal(sig, SIG_DFL);
    if (testSignal > 0) raise(testSignal);
    if (memoryBudget > 0 && !LimitChildMemory(memoryBudget)) _exit(kChildUnlimited);
    const int code = work(context) & 0x7F;
    _exit(code == kChildUnlimited ? 1 : code);
  }
  int status = 0;
  auto reap = [&] {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // A process descriptor wakes this thread the moment the child ends; without one (an old kernel, a
  // sandbox that refuses it) the child is polled.
  if (const int pidfd = int(syscall(SYS_pidfd_open, child, 0)); pidfd >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{pidfd, POLLIN, 0};
    int r = 0;
    do {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      r = poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
    } while (r < 0 && errno == EINTR);
    close(pidfd);
    if (r <= 0) {
      const int stop = StopSignal(child);
      kill(child, SIGKILL);
      reap();
      return {r == 0 ? IsolatedOutcome::kTimedOut : IsolatedOutcome::kFailed, 0, stop, stop != 0};
    }
    reap();
  } else {
    constexpr int kPollMs = 2;
    for (int waited = 0;; waited += kPollMs) {
      const pid_t r = waitpid(child, &status, WNOHANG);
      if (r == child) break;
      if (r < 0 && errno != EINTR) return {IsolatedOutcome::kFailed, 0};
      if (waited >= timeoutMs) {
        const int stop = StopSignal(child);
        kill(child, SIGKILL);
        reap();
        return {IsolatedOutcome::kTimedOut, 0, stop, stop != 0};
      }
      usleep(kPollMs * 1000);
    }
  }
  if (WIFSIGNALED(status)) return {IsolatedOutcome::kFailed, 0, WTERMSIG(status)};
  if (!WIFEXITED(status)) return {IsolatedOutcome::kFailed, 0};
  if (memoryBudget > 0 && WEXITSTATUS(status) == kChildUnlimited) return {IsolatedOutcome::kNotStarted, 0};
  return {IsolatedOutcome::kExited, WEXITSTATUS(status)};
}

std::string IsolatedFailureText(const IsolatedResult& r, std::string_view what) {
  auto named = [](int sig) {
    const char* name = strsignal(sig);
    return std::to_string(sig) + (name ? std::string(", ") + name : std::string());
  };
  std::string text(what);
  switch (r.outcome) {
    case IsolatedOutcome::kExited:
      return {};
    case IsolatedOutcome::kNotStarted:
      return text + " could not start";
    case IsolatedOutcome::kTimedOut:
      if (r.stopped) return text + " was stopped (signal " + named(r.signal) + ") and did not finish in time";
      return text + " did not finish in time";
    case IsolatedOutcome::kFailed:
      break;
  }
  switch (r.signal) {
    case 0:
      return text + " ended abnormally";
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGABRT:
      return text + " crashed (signal " + named(r.signal) + ")";
    case SIGXCPU:
      return text + " used up its processor time (signal " + named(r.signal) + ")";
    default:
      return text + " was killed by signal " + std::to_string(r.signal) +
             (strsignal(r.signal) ? std::string(" (") + strsignal(r.signal) + ")" : std::string());
  }
}

void RunServiceDecode(ServiceDecodeFn decode, TStream& stream, TIEBitmap* bitmap, TIOParams& params,
                      TProgressRec& progress, bool paramsOnly) {
  try {
    std::vector<uint8_t> data;
    if (!ReadServiceInput(stream, data, progress)) return;
    decode(data.data(), data.size(), bitmap, params, progress, paramsOnly);
  } catch (const std::bad_alloc&) {
    SetAborting(progress, "not enough memory for the image");
  }
}

int32_t RunServiceCount(ServiceCountFn count, TStream& stream) {
  const int64_t at = stream.Position();
  int32_t n = 0;
  try {
    bool aborting = false;
    TProgressRec rec;
    rec.Aborting = &aborting;
    std::vector<uint8_t> data;
    if (ReadServiceInput(stream, data, rec)) n = count(data.data(), data.size());
  } catch (const std::bad_alloc&) {
    n = 0;
  }
  stream.SetPosition(at);
  return n < 0 ? 0 : n;
}

}  // namespace lightbox
