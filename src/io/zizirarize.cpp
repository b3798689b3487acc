#include "io/zizirarize.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "io/archive_frames.h"
#include "io/detect.h"
#include "io/format_families.h"
#include "io/format_registry.h"
#include "platform/format_services.h"
#include "platform/imaging_service.h"
#include "platform/media_service.h"
#include "streams/load_context.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// The DPI validity step of every load, full or params-only: values below 2 take the defaults. It leaves the
// EXIF resolution as the file gives it.
void SettleDpi(TIOParams& params) {
  const auto& g = IEGlobalSettings();
  params.SetDpiRaw(params.DpiX() < 2 ? g.DefaultDpiX : params.DpiX(),
                   params.DpiY() < 2 ? g.DefaultDpiY : params.DpiY());
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(uint8_t(s[i])) != std::tolower(uint8_t(prefix[i]))) return false;
  return true;
}

// Names the platform would fetch or copy first (downloads, portable devices): no such service here.
bool IsRemoteName(const std::string& name) {
  if (StartsWithNoCase(name, "http://") || StartsWithNoCase(name, "https://") ||
      StartsWithNoCase(name, "ftp://"))
    return true;
  if (StartsWithNoCase(name, "WPD:")) return true;
  return name.rfind("\\\\?\\", 0) == 0 && !(name.size() > 5 && name[5] == ':');
}

// Stretches the axis of lower resolution (nearest neighbour, row by row) so that both resolutions equal
// the higher one. Images whose new size the pixel limit refuses are left as they are.
void AdjustResolution(TIEBitmap& b, TIOParams& p) {
  const int32_t dx = p.DpiX(), dy = p.DpiY();
  if (b.IsEmpty() || dx <= 0 || dy <= 0 || dx == dy) return;
  const int32_t dpi = std::max(dx, dy);
  const int64_t w64 = int64_t(b.Width()) * dpi / dx, h64 = int64_t(b.Height()) * dpi / dy;
  if (w64 < 1 || h64 < 1 || w64 > INT32_MAX || h64 > INT32_MAX) return;
  const int32_t w = int32_t(w64), h = int32_t(h64);
  auto stretch = [&](TIEBitmap& src, TIEBitmap& dst) {
    const int32_t bits = src.BitCount();
    std::vector<uint8_t> row(size_t(src.RowLen()));
    for (int32_t y = 0; y < h; ++y) {
      int32_t sy = int32_t(int64_t(y) * src.Height() / h);
      std::copy_n(src.Scanline(sy), row.size(), row.begin());
      uint8_t* out = dst.Scanline(y);
      for (int32_t x = 0; x < w; ++x) {
        int64_t sx = int64_t(x) * src.Width() / w;
        if (bits == 1) {
          bool on = row[size_t(sx >> 3)] & (0x80 >> (sx & 7));
          uint8_t mask = uint8_t(0x80 >> (x & 7));
          out[x >> 3] = on ? uint8_t(out[x >> 3] | mask) : uint8_t(out[x >> 3] & ~mask);
        } else {
          const size_t n = size_t(bits / 8);
          std::copy_n(&row[size_t(sx) * n], n, out + size_t(x) * n);
        }
      }
    }
  };
  if (b.BitCount() != 1 && b.BitCount() % 8 != 0) return;
  TIEBitmap scaled;
  if (!scaled.Allocate(w, h, b.PixelFormat())) return;
  b.CopyPaletteTo(scaled);
  if (b.AlphaLocation() == iaRGBA) scaled.SetAlphaLocation(iaRGBA);
  stretch(b, scaled);
  std::unique_ptr<TIEBitmap> alpha;
  if (TIEBitmap* a = b.AlphaChannelOpt()) {
    alpha = std::make_unique<TIEBitmap>();
    if (!alpha->Allocate(w, h, a->PixelFormat())) return;
    stretch(*a, *alpha);
  }
  b.AssignImage(scaled);
  b.RemoveAlphaChannel();
  if (alpha) {
    TIEBitmap* target = b.AlphaChannel();
    for (int32_t y = 0; y < h; ++y)
      std::copy_n(alpha->Scanline(y), size_t(alpha->RowLen()), target->Scanline(y));
  }
  p.UpdateDpi(dpi, dpi);
}

}  // namespace

std::string SplitFrameSuffix(const std::string& name, int32_t& index, bool* hadSuffix) {
  index = 0;
  size_t at = name.find("::");
  if (hadSuffix) *hadSuffix = at != std::string::npos;
  if (at == std::string::npos) return name;
  std::string num = name.substr(at + 2);
  // A decimal integer, else 0 (no partial parses, no overflow).
  errno = 0;
  char* end = nullptr;
  long v = num.empty() ? 0 : std::strtol(num.c_str(), &end, 10);
  // Negative frame numbers name no frame: they count as not a number.
  bool valid = !num.empty() && end && *end == '\0' && errno == 0 && v >= 0 && v <= INT32_MAX &&
               !std::isspace(uint8_t(num[0]));
  index = valid ? int32_t(v) : 0;
  return name.substr(0, at);
}

ZIziraRiZE::ZIziraRiZE() : ZIziraRiZE(nullptr) {}

ZIziraRiZE::ZIziraRiZE(TIEBitmap* attached) : attached_(attached) {
  params_ = std::make_unique<TIOParams>(this);
  fOnIntProgress = [this](void* sender, int32_t per) { IntProgress(sender, per); };
}

ZIziraRiZE::~ZIziraRiZE() {
  WaitForThreads();
}

void ZIziraRiZE::SetAttachedIEBitmap(TIEBitmap* bitmap) {
  attached_ = bitmap;
}

TIEBitmap* ZIziraRiZE::IEBitmap() {
  if (attached_) return attached_;
  if (!own_) own_ = std::make_unique<TIEBitmap>();
  return own_.get();
}

TIOParams& ZIziraRiZE::Params() {
  TIEBitmap* b = attached_ ? attached_ : own_.get();
  if (b && b->ParamsEnabled()) return b->IOParams();
  return *params_;
}

const ZIziraRiZE::Handler* ZIziraRiZE::FindHandler(TIOFileType id) const {
  const Handler* h = FindFormatRow(id);
  return h && h->Kind != ielkNone ? h : nullptr;
}

void ZIziraRiZE::CheckTarget() {
  if (!IEBitmap()) throw EIEException("Bitmap is not valid");
}

void ZIziraRiZE::IntProgress(void* sender, int32_t per) {
  if (OnProgress) OnProgress(sender, per);
  // SetAborting(true) from the event, or from another thread, stops the running load.
  if (fCancel && fLoadFlag) *fLoadFlag = true;
}

void ZIziraRiZE::StartNotification() {
  progressTask_ = ietLoading;
}

void ZIziraRiZE::FinishNotification() {
  // An event that raises must not keep the task marked as running.
  struct Reset {
    ZIziraRiZE* self;
    ~Reset() { self->progressTask_ = ietUnknown; }
  } reset{this};
  fOnIntProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

// Copies a load's own abort flag into the component's when the load ends, whichever way it ends.
struct PublishAborting {
  std::atomic<bool>& shared;
  bool& own;
  bool*& current;
  std::atomic<bool>& cancel;
  PublishAborting(std::atomic<bool>& s, bool& o, bool*& c, std::atomic<bool>& k)
      : shared(s), own(o), current(c), cancel(k) {
    cancel = false;
    current = &own;
  }
  void Now() { shared = own; }
  ~PublishAborting() {
    current = nullptr;
    Now();
  }
};

// Sends the finish notification once, when Now() is called or the scope ends (also by an exception, when a
// raising event cannot replace the error in flight).
class ZIziraRiZE::FinishGuard {
 public:
  explicit FinishGuard(ZIziraRiZE& io) : io_(io), exceptions_(std::uncaught_exceptions()) {}
  ~FinishGuard() noexcept(false) {
    if (done_) return;
    if (std::uncaught_exceptions() > exceptions_) {
      try {
        io_.FinishNotification();
      } catch (...) {
      }
    } else {
      io_.FinishNotification();
    }
  }
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  void Now() {
    done_ = true;
    io_.FinishNotification();
  }

 private:
  ZIziraRiZE& io_;
  int exceptions_;
  bool done_ = false;
};

bool ZIziraRiZE::FailLoad(const char* why) {
  fAborting = true;
  if (why && fAbortReason.empty()) fAbortReason = why;
  FinishNotification();
  return false;
}

// The common steps of every built-in load body around the format's own body.
int32_t ZIziraRiZE::RunLoadBody(const Handler& h, TStream& stream, const std::string& name) {
  fAborting = false;
  TProgressRec rec;
  // The readers write the load's own flag; the component's is published from it when the load ends, so
  // that a worker thread and the caller never write one variable.
  bool aborting = fAborting;
  InitProgress(this, &aborting, rec, fOnIntProgress);
  rec.Reason = &fAbortReason;
  TIEBitmap* bitmap = IEBitmap();
  int32_t count = -1;
  FinishGuard finish(*this);
  PublishAborting publish(fAborting, aborting, fLoadFlag,
                          fCancel);  // before the finish notification, which may read it
  try {
    StartNotification();
    TIOParams& params = Params();
    params.ResetInfo();
    if (h.Kind == ielkVector) throw EIEException("ZidorErVect is Unavailable");
    if (!h.Load) {
      // decoded by a platform service that is not available here
      lightbox::SetAborting(rec, "no decoder for this format is available");
    } else if (h.Kind == ielkTIFF) {
      // The TIFF reader seeks and reads values one at a time: give it a read buffer.
      TIEBufferedReadStream buffered(stream, 8192);
      TIELoadContext ctx{buffered, *bitmap, params, rec, name, Background, StreamHeaders, GIFFrameCaching};
      count = h.Load(ctx);
      buffered.SyncSource();
      Background = ctx.Background;
    } else {
      TIELoadContext ctx{stream, *bitmap, params, rec, name, Background, StreamHeaders, GIFFrameCaching};
      count = h.Load(ctx);
      // Bodies report the background colour they found (PNG's bKGD, GIF's background).
      Background = ctx.Background;
    }
    SettleDpi(params);
    if (AutoAdjustDPI && !aborting) AdjustResolution(*bitmap, params);
    params.Filename = name;
    params.FileType = h.Id;
    bitmap->SetModified(false);
  } catch (const std::exception& e) {
    if (fAbortReason.empty()) fAbortReason = e.what();
    throw;
  }
  publish.Now();
  finish.Now();
  if (h.Kind == ielkTIFF || h.Kind == ielkGIF) return count;
  return aborting ? 0 : 1;
}

bool ZIziraRiZE::OnWorkerThread() const {
  std::lock_guard<std::mutex> lock(threadsLock_);
  return std::find(threadIds_.begin(), threadIds_.end(), std::this_thread::get_id()) != threadIds_.end();
}

bool ZIziraRiZE::ShouldRunAsync() const {
  return AsyncMode && attached_ && !OnWorkerThread();
}

void ZIziraRiZE::RunAsync(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(threadsLock_);
  // The worker only starts the job once its id is recorded (it waits for this lock).
  threads_.emplace_back([this, job = std::move(job)] {
    { std::lock_guard<std::mutex> wait(threadsLock_); }
    try {
      job();
    } catch (...) {
      fAborting = true;  // the finish notification has been sent by the load body
    }
  });
  threadIds_.push_back(threads_.back().get_id());
}

void ZIziraRiZE::WaitForThreads() {
  std::vector<std::thread> running;
  {
    std::lock_guard<std::mutex> lock(threadsLock_);
    running.swap(threads_);
  }
  for (std::thread& t : running)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(threadsLock_);
  threadIds_.clear();
}

int32_t ZIziraRiZE::FileForm(const Handler& h, const std::string& name) {
  CheckTarget();
  if (ShouldRunAsync()) {
    RunAsync([this, &h, name] { FileForm(h, name); });
    return h.Kind == ielkTIFF || h.Kind == ielkGIF ? -1 : 1;
  }
  fAborting = true;
  TFileStream file(name);  // an open error propagates with Aborting still set
  return RunLoadBody(h, file, name);
}

int32_t ZIziraRiZE::StreamForm(const Handler& h, TStream& stream) {
  CheckTarget();
  if (ShouldRunAsync()) {
    // The caller keeps the stream alive until the load has finished (WaitForThreads / OnFinishWork).
    RunAsync([this, &h, &stream] { StreamForm(h, stream); });
    return h.Kind == ielkTIFF || h.Kind == ielkGIF ? -1 : 1;
  }
  return RunLoadBody(h, stream, "");
}

// A load through a registered plug-in's reader: from the named file when stream is null.
bool ZIziraRiZE::GenericLoad(TStream* stream, const std::string& name, TIOFileType id) {
  TIEFileFormatInfo* info = FormatInfoById(id);
  TIOParams& params = Params();
  fAborting = true;
  params.ResetInfo();
  params.Filename.clear();
  params.FileType = 0;
  // A built-in entry's placeholder reader reads nothing: loading through it would report an empty success.
  if (!info || !info->ReadFunction || IEIsPlaceholderReader(info->ReadFunction))
    return FailLoad("no reader for this format is registered");
  TProgressRec rec;
  // The readers write the load's own flag; the component's is published from it when the load ends, so
  // that a worker thread and the caller never write one variable.
  bool aborting = fAborting;
  InitProgress(this, &aborting, rec, fOnIntProgress);
  rec.Reason = &fAbortReason;
  TIEBitmap* bitmap = IEBitmap();
  FinishGuard finish(*this);
  PublishAborting publish(fAborting, aborting, fLoadFlag,
                          fCancel);  // before the finish notification, which may read it
  StartNotification();
  std::optional<TFileStream> file;
  if (!stream) {
    file.emplace(name);  // an open error propagates with Aborting still set
    stream = &*file;
  }
  aborting = false;
  if (!name.empty()) params.Filename = name;
  params.FileType = info->FileType;
  info->ReadFunction(*stream, bitmap, params, rec, false);
  if (AutoAdjustDPI && !aborting) AdjustResolution(*bitmap, params);
  bitmap->SetModified(false);
  const bool result = !aborting;
  publish.Now();
  finish.Now();
  return result;
}

// Loads by services that open the file themselves: video frames (media service) and archive entries (also
// from a stream).
bool ZIziraRiZE::ServiceFileLoad(const std::string& name, TIOFileType id, TStream* stream) {
  fAborting = false;
  TProgressRec rec;
  // The readers write the load's own flag; the component's is published from it when the load ends, so
  // that a worker thread and the caller never write one variable.
  bool aborting = fAborting;
  PublishAborting publish(fAborting, aborting, fLoadFlag, fCancel);
  InitProgress(this, &aborting, rec, fOnIntProgress);
  rec.Reason = &fAbortReason;
  TIEBitmap* bitmap = IEBitmap();
  TIOParams& params = Params();
  StartNotification();
  params.ResetInfo();
  try {
    if (id == ioArchive && stream)
      LoadArchiveImage(*stream, params.ImageIndex(), *bitmap, params, rec);
    else if (id == ioArchive)
      LoadArchiveImage(name, params.ImageIndex(), *bitmap, params, rec);
    else
      IEMediaLoadFrame(name, params.ImageIndex(), *bitmap, params, rec);
  } catch (const std::exception& e) {
    lightbox::SetAborting(rec, e.what());
  } catch (...) {
    lightbox::SetAborting(rec, "the file cannot be read");
  }
  if (AutoAdjustDPI && !aborting) AdjustResolution(*bitmap, params);
  params.Filename = name;
  params.FileType = id;
  bitmap->SetModified(false);
  publish.Now();
  FinishNotification();
  return !aborting;
}

bool ZIziraRiZE::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (!IEBitmap()) return false;
  int32_t index = 0;
  bool hadSuffix = false;
  std::string name = SplitFrameSuffix(FileName, index, &hadSuffix);
  if (hadSuffix) Params().SetImageIndex(index);
  if (name.empty()) return FailLoad("no file name");
  if (IsRemoteName(name)) return FailLoad("remote and device names are not read");
  if (FileFormat == 0) FileFormat = DetectFileFormat(name, iedmContent);
  // Videos other than AVI have no content probe: their extension sends them to the media service.
  if (FileFormat == 0 && IsMediaFileName(name)) {
    CheckTarget();
    return ServiceFileLoad(name, IEExtractFileExt(name) == ".wmv" ? ioWMV : ioMEDIAFILE);
  }
  // Formats without a magic number can only be named by the extension; their readers refuse other data.
  if (FileFormat == 0) FileFormat = DetectUnmarkedFormatByExtension(name);
  if (FileFormat == 0) return FailLoad("not an image format this program reads");
  if (FileFormat != ioZEN) CheckTarget();
  if (FileFormat == ioAVI || FileFormat == ioArchive) return ServiceFileLoad(name, FileFormat);
  if (FileFormat == ioSVG) {
    if (FormatInfoById(ioSVGPlugin2))
      FileFormat = ioSVGPlugin2;
    else if (FormatInfoById(ioSVGPlugin1))
      FileFormat = ioSVGPlugin1;
  }
  TIEFileFormatInfo* info = FormatInfoById(FileFormat);
  if (!info) {
    if (ExtensionInMaskList(IEExtractFileExt(name), "*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV"))
      return ServiceFileLoad(name, IEExtractFileExt(name) == ".wmv" ? ioWMV : ioMEDIAFILE);
    return FailLoad("no reader for this format is registered");
  }
  bool savedAsync = AsyncMode;
  struct Restore {
    ZIziraRiZE* self;
    bool v;
    ~Restore() { self->AsyncMode = v; }
  } restore{this, savedAsync};
  if (info->InternalFormat) {
    if (const Handler* h = FindHandler(FileFormat)) {
      bool async = ShouldRunAsync();
      int32_t r = FileForm(*h, name);
      if (async) return true;
      if (h->Kind == ielkTIFF) return r >= 0;
      if (h->Kind == ielkGIF) return r > 0;
      return r != 0;
    }
  }
  if (ShouldRunAsync()) {
    RunAsync([this, name, FileFormat] { GenericLoad(nullptr, name, FileFormat); });
    return true;
  }
  return GenericLoad(nullptr, name, FileFormat);
}

bool ZIziraRiZE::LoadFromStream(TStream& Stream, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (FileFormat == 0) FileFormat = DetectStreamFormat(Stream);
  if (FileFormat != ioZEN) CheckTarget();
  if (FileFormat == ioArchive) return ServiceFileLoad("", FileFormat, &Stream);
  TIEFileFormatInfo* info = FormatInfoById(FileFormat);
  if (!info) {
    fAborting = true;
    return false;
  }
  if (info->InternalFormat) {
    if (const Handler* h = FindHandler(FileFormat)) {
      bool async = ShouldRunAsync();
      int32_t r = StreamForm(*h, Stream);
      if (async) return true;
      if (h->Kind == ielkTIFF || h->Kind == ielkGIF) return !fAborting;
      return r != 0;
    }
  }
  if (ShouldRunAsync()) {
    RunAsync([this, &Stream, FileFormat] { GenericLoad(&Stream, "", FileFormat); });
    return true;
  }
  return GenericLoad(&Stream, "", FileFormat);
}

bool ZIziraRiZE::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) {
  if (FileFormat == 0) {
    fAborting = true;
    return false;
  }
  return LoadFromFile(FileName, FileFormat);
}

bool ZIziraRiZE::LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat) {
  if (FileFormat == 0) {
    fAborting = true;
    return false;
  }
  return LoadFromStream(Stream, FileFormat);
}

#define LIGHTBOX_WRAPPERS(NAME, ID)                                  \
  bool ZIziraRiZE::LoadFromFile##NAME(const std::string& FileName) { \
    return FileForm(*FindHandler(ID), FileName) != 0;                \
  }                                                                  \
  bool ZIziraRiZE::LoadFromStream##NAME(TStream& Stream) {           \
    return StreamForm(*FindHandler(ID), Stream) != 0;                \
  }

LIGHTBOX_WRAPPERS(Jpeg, ioJPEG)
LIGHTBOX_WRAPPERS(PCX, ioPCX)
LIGHTBOX_WRAPPERS(BMP, ioBMP)
LIGHTBOX_WRAPPERS(ICO, ioICO)
LIGHTBOX_WRAPPERS(CUR, ioCUR)
LIGHTBOX_WRAPPERS(PNG, ioPNG)
LIGHTBOX_WRAPPERS(TGA, ioTGA)
LIGHTBOX_WRAPPERS(PXM, ioPXM)
LIGHTBOX_WRAPPERS(JP2, ioJP2)
LIGHTBOX_WRAPPERS(J2K, ioJ2K)
LIGHTBOX_WRAPPERS(WBMP, ioWBMP)
LIGHTBOX_WRAPPERS(DCX, ioDCX)
LIGHTBOX_WRAPPERS(RAW, ioRAW)
LIGHTBOX_WRAPPERS(BMPRAW, ioBMPRAW)
LIGHTBOX_WRAPPERS(PSD, ioPSD)
LIGHTBOX_WRAPPERS(DICOM, ioDICOM)
#undef LIGHTBOX_WRAPPERS

int32_t ZIziraRiZE::LoadFromFileTIFF(const std::string& FileName) {
  return FileForm(*FindHandler(ioTIFF), FileName);
}
int32_t ZIziraRiZE::LoadFromFileGIF(const std::string& FileName) {
  return FileForm(*FindHandler(ioGIF), FileName);
}
int32_t ZIziraRiZE::LoadFromStreamTIFF(TStream& Stream) {
  return StreamForm(*FindHandler(ioTIFF), Stream);
}
int32_t ZIziraRiZE::LoadFromStreamGIF(TStream& Stream) {
  return StreamForm(*FindHandler(ioGIF), Stream);
}

bool ZIziraRiZE::ParamsLoad(TStream& stream, TIOFileType id, const std::string& name) {
  TIOParams& params = Params();
  // The readers write the load's own flag; the component's is published from it when the load ends, so
  // that a worker thread and the caller never write one variable.
  bool aborting = false;
  PublishAborting publish(fAborting, aborting, fLoadFlag, fCancel);
  bool ok = true;
  try {
    params.FileType = id;
    params.ResetInfo();
    TProgressRec rec;
    InitProgress(this, &aborting, rec, nullptr);
    rec.Reason = &fAbortReason;
    TIEBufferedReadStream buffered(stream, 8192);
    const Handler* h = FindHandler(id);
    TIEFileFormatInfo* info = FormatInfoById(id);
    if (info && info->InternalFormat && h) {
      if (h->Kind == ielkVector) throw EIEException("ZidorErVect is Unavailable");
      if (h->ParamsOnly)
        h->ParamsOnly(buffered, params, rec);
      else
        aborting = true;
    } else if (info && info->ReadFunction && !IEIsPlaceholderReader(info->ReadFunction)) {
      info->ReadFunction(buffered, nullptr, params, rec, true);
    } else {
      aborting = true;
    }
    buffered.SyncSource();
  } catch (...) {
    ok = false;
    aborting = true;
  }
  if (!ok || aborting) {
    params.FileType = 0;
    ok = false;
  }
  if (!name.empty()) params.Filename = name;
  SettleDpi(params);
  return ok;
}

bool ZIziraRiZE::ParamsFromFile(const std::string& FileName, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (FileFormat == 0) FileFormat = DetectFileFormat(FileName, iedmExtensionFallback);
  if (FileFormat == 0) {
    fAborting = true;
    return false;
  }
  try {
    TFileStream file(FileName);
    return ParamsLoad(file, FileFormat, FileName);
  } catch (...) {
    fAborting = true;
    Params().FileType = 0;
    return false;
  }
}

bool ZIziraRiZE::ParamsFromStream(TStream& Stream, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (FileFormat == 0) FileFormat = DetectStreamFormat(Stream);
  if (FileFormat == 0) {
    fAborting = true;
    return false;
  }
  return ParamsLoad(Stream, FileFormat, "");
}

}  // namespace lightbox
