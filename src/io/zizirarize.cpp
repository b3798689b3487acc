#include "io/zizirarize.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "formats/dicom/dicom_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "io/archive_frames.h"
#include "io/detect.h"
#include "io/format_families.h"
#include "io/format_registry.h"
#include "io/frame_count.h"
#include "io/load_names.h"
#include "platform/format_services.h"
#include "platform/imaging_service.h"
#include "platform/media_service.h"
#include "platform/web_fetch.h"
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

// Stretches the axis of lower resolution (nearest neighbour, row by row) so that both resolutions equal
// the higher one. Images whose new size the pixel limit refuses are left as they are.
void AdjustResolution(TIEBitmap& b, TIOParams& p, int64_t pixelLimit) {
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
  scaled.SetPixelLimit(pixelLimit);
  if (!scaled.Allocate(w, h, b.PixelFormat())) return;
  b.CopyPaletteTo(scaled);
  if (b.AlphaLocation() == iaRGBA) scaled.SetAlphaLocation(iaRGBA);
  stretch(b, scaled);
  std::unique_ptr<TIEBitmap> alpha;
  if (TIEBitmap* a = b.AlphaChannelOpt()) {
    alpha = std::make_unique<TIEBitmap>();
    alpha->SetPixelLimit(pixelLimit);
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

// One load from start to end: the load's own abort flag and progress record, the start notification and,
// whichever way the load ends (a result, a failure, an error raised by opening the file or by a reader),
// the outcome published to the component and the finish notification sent exactly once. The readers write
// the load's own flag; the component's is published from it, so that a worker thread and the caller never
// write one variable.
class ZIziraRiZE::LoadScope {
 public:
  // A load proper sends progress events and the notifications and holds the bitmap to its pixel limit; a
  // download sends progress events only (the load of what it fetched follows); params-only reads are
  // silent.
  enum class Mode : uint8_t { Load, Fetch, ParamsOnly };
  // Built-in bodies end with the DPI validity step; plug-in readers and services keep what they set.
  enum class Dpi : uint8_t { Settle, AsRead };

  explicit LoadScope(ZIziraRiZE& io, Mode mode = Mode::Load) : io_(io), notify_(mode == Mode::Load) {
    io_.fCancel = false;
    io_.fAbortReason.clear();
    io_.fAborting = true;  // until the reader starts: an open error leaves the load failed
    io_.fLoadFlag = &aborting_;
    InitProgress(&io_, &aborting_, rec_, mode == Mode::ParamsOnly ? nullptr : io_.fOnIntProgress);
    rec_.Reason = &io_.fAbortReason;
    rec_.Limits = &limits_;
    // The bitmap holds allocations to this load's pixel limit until the load ends.
    if (notify_) {
      bitmap_ = io_.IEBitmap();
      savedPixelLimit_ = bitmap_->PixelLimit();
      bitmap_->SetPixelLimit(limits_.MaxImagePixels);
      bitmap_->ClearStorageFailure();
      io_.StartNotification();
    }
  }
  ~LoadScope() {
    if (bitmap_) bitmap_->SetPixelLimit(savedPixelLimit_);
    if (!finished_) aborting_ = true;  // left by an error: the load failed, whatever the reader said
    io_.fAborting = aborting_;
    if (notify_ && !notified_) {
      notified_ = true;
      // The error in flight is the one the caller sees; one raised by the event is dropped.
      try {
        io_.FinishNotification();
      } catch (...) {
      }
    }
    io_.fLoadFlag = nullptr;
    io_.fAborting = aborting_;
  }
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

  TProgressRec& Progress() { return rec_; }
  const TIELoadLimits& Limits() const { return limits_; }
  bool Failing() const { return aborting_; }
  void Fail(std::string_view why) { lightbox::SetAborting(rec_, why); }

  // The reader's part starts: Aborting := False, and nothing of a previous file survives in Params.
  void Begin(TIOParams& params) {
    Start();
    params.ResetInfo();
  }
  // The same without parameters (a download).
  void Start() {
    aborting_ = false;
    io_.fAborting = false;
  }
  // The steps after the reader: DPI, AutoAdjustDPI, the name and type, the bitmap no longer modified.
  void Complete(TIEBitmap& bitmap, TIOParams& params, const std::string& name, TIOFileType id, Dpi dpi) {
    if (dpi == Dpi::Settle) SettleDpi(params);
    if (io_.AutoAdjustDPI && !aborting_) AdjustResolution(bitmap, params, limits_.MaxImagePixels);
    params.Filename = name;
    params.FileType = id;
    bitmap.SetModified(false);
  }

  // Runs the load (body returns the count the int forms report) and ends it. An error raised inside
  // fails the load with its message as the reason, then propagates after the finish notification.
  template <typename Body>
  Outcome Run(Body&& body) {
    int32_t count = 0;
    try {
      count = body();
    } catch (const std::bad_alloc&) {
      Fail("out of memory");  // rather than the bare name of the exception
      throw;
    } catch (const std::exception& e) {
      Fail(e.what());
      throw;
    } catch (...) {
      Fail("the load raised an error");
      throw;
    }
    // Rows the file store could not map went to a spare row: the image is not whole.
    if (bitmap_ && !aborting_ && bitmap_->StorageFailed())
      Fail("out of memory: the image's rows could not be mapped from the temporary file");
    finished_ = true;
    io_.fAborting = aborting_;  // before the finish notification, whose handlers may read it
    if (notify_) {
      notified_ = true;
      io_.FinishNotification();  // an error raised by the event propagates; the destructor tidies up
    }
    return {!aborting_, count};
  }

 private:
  ZIziraRiZE& io_;
  const bool notify_;
  const TIELoadLimits limits_ = io_.Limits.Resolved();  // once per load
  TIEBitmap* bitmap_ = nullptr;
  int64_t savedPixelLimit_ = -1;
  bool finished_ = false;
  bool notified_ = false;
  bool aborting_ = true;  // the load's own flag: written by the reader, on the loading thread only
  TProgressRec rec_;
};

bool ZIziraRiZE::FailLoad(const char* why) {
  LoadScope scope(*this);
  return scope
      .Run([&] {
        scope.Fail(why ? why : "the load failed");
        return 0;
      })
      .Loaded;
}

bool ZIziraRiZE::FailQuietly(const char* why) {
  fAborting = true;
  if (fAbortReason.empty()) fAbortReason = why;
  return false;
}

// The common steps of every built-in load body around the format's own body; a null stream opens the
// named file.
ZIziraRiZE::Outcome ZIziraRiZE::RunLoadBody(const Handler& h, TStream* stream, const std::string& name) {
  LoadScope scope(*this);
  return scope.Run([&]() -> int32_t {
    std::optional<TFileStream> file;
    if (!stream) stream = &file.emplace(name);  // an open error fails the load and propagates
    TIEBitmap* bitmap = IEBitmap();
    TIOParams& params = Params();
    scope.Begin(params);
    if (h.Kind == ielkVector) throw EIEException("ZidorErVect is Unavailable");
    int32_t count = -1;
    TProgressRec& rec = scope.Progress();
    if (!h.Load) {
      // decoded by a platform service that is not available here
      scope.Fail("no decoder for this format is available");
    } else if (h.Kind == ielkTIFF) {
      // The TIFF reader seeks and reads values one at a time: give it a read buffer.
      TIEBufferedReadStream buffered(*stream, 8192);
      TIELoadContext ctx{buffered, *bitmap, params, rec, name, Background, StreamHeaders, GIFFrameCaching};
      ctx.Limits = scope.Limits();
      count = h.Load(ctx);
      buffered.SyncSource();
      Background = ctx.Background;
    } else {
      TIELoadContext ctx{*stream, *bitmap, params, rec, name, Background, StreamHeaders, GIFFrameCaching};
      ctx.Limits = scope.Limits();
      count = h.Load(ctx);
      // Bodies report the background colour they found (PNG's bKGD, GIF's background).
      Background = ctx.Background;
    }
    const bool counted = h.Kind == ielkTIFF || h.Kind == ielkGIF;
    // A page or frame count of none is no image, whatever the body left in the flag.
    if (counted && count <= 0) scope.Fail("the file holds no image");
    scope.Complete(*bitmap, params, name, h.Id, LoadScope::Dpi::Settle);
    if (scope.Failing()) return h.Kind == ielkTIFF ? -1 : 0;
    return counted ? count : 1;
  });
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

ZIziraRiZE::Outcome ZIziraRiZE::FileForm(const Handler& h, const std::string& name) {
  CheckTarget();
  if (ShouldRunAsync()) {
    RunAsync([this, &h, name] { FileForm(h, name); });
    return {true, -1};
  }
  return RunLoadBody(h, nullptr, name);
}

ZIziraRiZE::Outcome ZIziraRiZE::StreamForm(const Handler& h, TStream& stream, const std::string& name) {
  CheckTarget();
  if (ShouldRunAsync()) {
    // The caller keeps the stream alive until the load has finished (WaitForThreads / OnFinishWork).
    RunAsync([this, &h, &stream, name] { StreamForm(h, stream, name); });
    return {true, -1};
  }
  return RunLoadBody(h, &stream, name);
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
  LoadScope scope(*this);
  return scope
      .Run([&] {
        std::optional<TFileStream> file;
        if (!stream) stream = &file.emplace(name);  // an open error fails the load and propagates
        TIEBitmap* bitmap = IEBitmap();
        scope.Begin(params);
        // The plug-in reader sees its name and type, and they stay when it fails.
        params.Filename = name;
        params.FileType = info->FileType;
        info->ReadFunction(*stream, bitmap, params, scope.Progress(), false);
        scope.Complete(*bitmap, params, name, info->FileType, LoadScope::Dpi::AsRead);
        return 0;
      })
      .Loaded;
}

// Loads by services that open the file themselves: video frames (media service) and archive entries (also
// from a stream). The services fail with a reason rather than raise.
bool ZIziraRiZE::ServiceFileLoad(const std::string& name, TIOFileType id, TStream* stream) {
  LoadScope scope(*this);
  return scope
      .Run([&] {
        TIEBitmap* bitmap = IEBitmap();
        TIOParams& params = Params();
        scope.Begin(params);
        TProgressRec& rec = scope.Progress();
        try {
          if (id == ioArchive && stream)
            LoadArchiveImage(*stream, params.ImageIndex(), *bitmap, params, rec);
          else if (id == ioArchive)
            LoadArchiveImage(name, params.ImageIndex(), *bitmap, params, rec);
          else
            IEMediaLoadFrame(name, params.ImageIndex(), *bitmap, params, rec);
        } catch (const std::exception& e) {
          scope.Fail(e.what());
        } catch (...) {
          scope.Fail("the file cannot be read");
        }
        scope.Complete(*bitmap, params, name, id, LoadScope::Dpi::AsRead);
        return 0;
      })
      .Loaded;
}

// A name inside an archive: its entry (frame ImageIndex of it) decoded through the dispatch; the image
// keeps the whole name and the entry's own format.
bool ZIziraRiZE::ArchiveEntryLoad(const std::string& name, const std::string& archive,
                                  const std::string& entry) {
  if (ShouldRunAsync()) {
    RunAsync([this, name, archive, entry] { ArchiveEntryLoad(name, archive, entry); });
    return true;
  }
  LoadScope scope(*this);
  return scope
      .Run([&] {
        TIEBitmap* bitmap = IEBitmap();
        TIOParams& params = Params();
        const int32_t frame = params.ImageIndex();
        scope.Begin(params);
        TProgressRec& rec = scope.Progress();
        // As for web addresses, the entry read once serves every frame of it.
        std::shared_ptr<const TIESpillBuffer> bytes;
        if (KeepDownload && kept_ && keptName_ == name) bytes = kept_;
        kept_.reset();
        keptName_.clear();
        if (!bytes) {
          auto read = std::make_shared<TIESpillBuffer>();
          std::string why;
          if (ReadArchiveEntry(archive, entry, *read, why, rec.Limits ? *rec.Limits : TIELoadLimits{}))
            bytes = std::move(read);
          else
            scope.Fail(why);
        }
        if (bytes) {
          LoadArchiveEntryData(*bytes, entry, frame, *bitmap, params, rec);
          if (KeepDownload && params.ImageCount() > 1) {
            kept_ = bytes;
            keptName_ = name;
          }
        }
        scope.Complete(*bitmap, params, name, params.FileType, LoadScope::Dpi::AsRead);
        return 0;
      })
      .Loaded;
}

bool ZIziraRiZE::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (!IEBitmap()) return false;
  int32_t index = 0;
  bool hadSuffix = false;
  std::string name = SplitFrameSuffix(FileName, index, &hadSuffix);
  if (hadSuffix) Params().SetImageIndex(index);
  if (name.empty()) return FailLoad("no file name");
  if (IEIsWebAddress(name)) return WebLoad(name, FileFormat);
  if (IsDeviceName(name)) return FailLoad("portable-device names have no meaning on this system");
  if (IsFileUri(name)) {
    std::string why;
    if (!FileUriToPath(name, name, why)) return FailLoad(why.c_str());
  }
  std::string archive, entry;
  if (SplitArchivePath(name, archive, entry)) {
    CheckTarget();
    return ArchiveEntryLoad(name, archive, entry);
  }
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
      return FileForm(*h, name).Loaded;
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
  return StreamLoad(Stream, FileFormat, "");
}

bool ZIziraRiZE::StreamLoad(TStream& Stream, TIOFileType FileFormat, const std::string& name) {
  if (FileFormat == 0) FileFormat = DetectStreamFormat(Stream);
  if (FileFormat != ioZEN) CheckTarget();
  if (FileFormat == ioArchive) return ServiceFileLoad(name, FileFormat, &Stream);
  TIEFileFormatInfo* info = FormatInfoById(FileFormat);
  // No entry: no load starts, so no notification either.
  if (!info) return FailQuietly("no reader for this format is registered");
  if (info->InternalFormat) {
    if (const Handler* h = FindHandler(FileFormat)) return StreamForm(*h, Stream, name).Loaded;
  }
  if (ShouldRunAsync()) {
    RunAsync([this, &Stream, FileFormat, name] { GenericLoad(&Stream, name, FileFormat); });
    return true;
  }
  return GenericLoad(&Stream, name, FileFormat);
}

// A web address: fetched (into memory, or the file store once large; its progress reported as the
// load's), then loaded from there as a stream that keeps the address as its name. Formats without a magic
// number are told by the address's extension, as for files.
bool ZIziraRiZE::WebLoad(const std::string& url, TIOFileType FileFormat) {
  if (ShouldRunAsync()) {
    // The download and its memory belong to the worker.
    RunAsync([this, url, FileFormat] { WebLoad(url, FileFormat); });
    return true;
  }
  std::shared_ptr<const TIESpillBuffer> bytes;
  if (KeepDownload && kept_ && keptName_ == url) bytes = kept_;
  kept_.reset();
  keptName_.clear();
  if (!bytes) {
    auto body = std::make_shared<TIESpillBuffer>();
    std::string why;
    bool fetched = false;
    {
      LoadScope fetch(*this, LoadScope::Mode::Fetch);
      fetched = fetch
                    .Run([&] {
                      fetch.Start();
                      try {
                        if (!IEFetchUrl(url, Fetch, fetch.Progress(), *body, why)) fetch.Fail(why);
                      } catch (const std::exception& e) {  // out of memory: a failed load like any other
                        why = e.what();
                        fetch.Fail(why);
                      }
                      return 0;
                    })
                    .Loaded;
    }
    if (!fetched) return FailLoad(why.empty() ? "the download failed" : why.c_str());
    bytes = std::move(body);
  }
  if (KeepDownload) {
    kept_ = bytes;
    keptName_ = url;
  }
  TIESpillStream memory(*bytes);
  if (FileFormat == 0) FileFormat = DetectStreamFormat(memory);
  if (FileFormat == 0) FileFormat = DetectUnmarkedFormatByExtension(WebAddressPath(url));
  if (FileFormat == 0) return FailLoad("the downloaded file is not an image format this program reads");
  const bool loaded = StreamLoad(memory, FileFormat, url);
  // A file of one image has no other frame to give: its bytes are not held on for one.
  if (kept_ && Params().ImageCount() <= 1) {
    kept_.reset();
    keptName_.clear();
  }
  return loaded;
}

std::shared_ptr<const TIESpillBuffer> ZIziraRiZE::FetchSilently(const std::string& name, std::string& why) {
  if (kept_ && keptName_ == name) return kept_;
  auto body = std::make_shared<TIESpillBuffer>();
  bool stop = false;
  TProgressRec rec;
  InitProgress(this, &stop, rec, nullptr);
  const TIELoadLimits limits = Limits.Resolved();
  rec.Limits = &limits;
  std::string archive, entry;
  try {
    if (IEIsWebAddress(name)) {
      if (!IEFetchUrl(name, Fetch, rec, *body, why)) return nullptr;
    } else if (!SplitArchivePath(name, archive, entry) ||
               !ReadArchiveEntry(archive, entry, *body, why, limits)) {
      if (why.empty()) why = "the name is neither a web address nor inside an archive";
      return nullptr;
    }
  } catch (const std::exception& e) {  // out of memory, an archive that cannot be opened
    why = e.what();
    return nullptr;
  }
  if (KeepDownload) {
    kept_ = body;
    keptName_ = name;
  }
  return body;
}

int32_t ZIziraRiZE::CountFrames(const std::string& FileName) {
  if (!IsFetchedName(FileName)) return CountFileFrames(FileName, Limits);
  std::string why;
  const std::shared_ptr<const TIESpillBuffer> bytes = FetchSilently(FileName, why);
  return bytes ? CountFetchedFrames(*bytes, FileName, Limits) : 0;
}

void ZIziraRiZE::DropKeptDownload() {
  kept_.reset();
  keptName_.clear();
}

bool ZIziraRiZE::DecodesFrameRuns(TIOFileType FileFormat) {
  return FileFormat == ioDICOM;
}

bool ZIziraRiZE::LoadFrameRun(const std::string& FileName, int32_t First, int32_t Count,
                              const TIEFrameRunSink& OnFrame) {
  fAbortReason.clear();
  bool aborting = false;
  TProgressRec rec;
  InitProgress(this, &aborting, rec, nullptr);
  rec.Reason = &fAbortReason;
  const TIELoadLimits limits = Limits.Resolved();
  rec.Limits = &limits;
  try {
    TFileStream file(FileName);
    TIOParams settings;
    settings.Assign(Params());
    settings.ResetInfo();
    const bool ok = DecodeDicomFrames(
        file, settings, rec,
        [&](int32_t index, TIEBitmap& bitmap, TIOParams& params) {
          if (bitmap.StorageFailed()) {
            lightbox::SetAborting(
                rec, "out of memory: the image's rows could not be mapped from the temporary file");
            return false;
          }
          // The steps a load makes after the reader.
          SettleDpi(params);
          if (AutoAdjustDPI) AdjustResolution(bitmap, params, limits.MaxImagePixels);
          params.Filename = FileName;
          params.FileType = ioDICOM;
          bitmap.SetModified(false);
          return OnFrame(index, bitmap, params);
        },
        TDicomFrameRange{First, Count});
    if (!ok) lightbox::SetAborting(rec, "the frames cannot be decoded");
  } catch (const std::bad_alloc&) {
    lightbox::SetAborting(rec, "out of memory");
  } catch (const std::exception& e) {
    lightbox::SetAborting(rec, e.what());
  }
  fAborting = aborting;
  return !aborting;
}

bool ZIziraRiZE::LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (FileFormat == 0) return FailQuietly("no file format was given");
  return LoadFromFile(FileName, FileFormat);
}

bool ZIziraRiZE::LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (FileFormat == 0) return FailQuietly("no file format was given");
  return LoadFromStream(Stream, FileFormat);
}

ZIziraRiZE::Outcome ZIziraRiZE::FormFor(TIOFileType id, const std::string* name, TStream* stream) {
  fAbortReason.clear();
  const Handler* h = FindHandler(id);
  if (!h) return {FailLoad("no reader for this format is registered"), -1};
  return name ? FileForm(*h, *name) : StreamForm(*h, *stream);
}

#define LIGHTBOX_WRAPPERS(NAME, ID)                                  \
  bool ZIziraRiZE::LoadFromFile##NAME(const std::string& FileName) { \
    return FormFor(ID, &FileName, nullptr).Loaded;                   \
  }                                                                  \
  bool ZIziraRiZE::LoadFromStream##NAME(TStream& Stream) {           \
    return FormFor(ID, nullptr, &Stream).Loaded;                     \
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
  return FormFor(ioTIFF, &FileName, nullptr).Count;
}
int32_t ZIziraRiZE::LoadFromFileGIF(const std::string& FileName) {
  return FormFor(ioGIF, &FileName, nullptr).Count;
}
int32_t ZIziraRiZE::LoadFromStreamTIFF(TStream& Stream) {
  return FormFor(ioTIFF, nullptr, &Stream).Count;
}
int32_t ZIziraRiZE::LoadFromStreamGIF(TStream& Stream) {
  return FormFor(ioGIF, nullptr, &Stream).Count;
}

// Parameters only: a silent load (no events, no notifications) through the row's params body or the
// plug-in's reader. Any error is a failed read, not an exception.
bool ZIziraRiZE::ParamsLoad(TStream& stream, TIOFileType id, const std::string& name) {
  TIOParams& params = Params();
  bool ok = false;
  try {
    LoadScope scope(*this, LoadScope::Mode::ParamsOnly);
    ok = scope
             .Run([&] {
               params.FileType = id;
               scope.Begin(params);
               TProgressRec& rec = scope.Progress();
               TIEBufferedReadStream buffered(stream, 8192);
               const Handler* h = FindHandler(id);
               TIEFileFormatInfo* info = FormatInfoById(id);
               if (info && info->InternalFormat && h) {
                 if (h->Kind == ielkVector) throw EIEException("ZidorErVect is Unavailable");
                 if (h->ParamsOnly)
                   h->ParamsOnly(buffered, params, rec);
                 else
                   scope.Fail("this format's parameters cannot be read without its pixels");
               } else if (info && info->ReadFunction && !IEIsPlaceholderReader(info->ReadFunction)) {
                 info->ReadFunction(buffered, nullptr, params, rec, true);
               } else {
                 scope.Fail("no reader for this format is registered");
               }
               buffered.SyncSource();
               return 0;
             })
             .Loaded;
  } catch (...) {
    ok = false;  // the scope has failed the read and kept the error's message as the reason
  }
  if (!ok) params.FileType = 0;
  if (!name.empty()) params.Filename = name;
  SettleDpi(params);
  return ok;
}

bool ZIziraRiZE::ParamsFromFile(const std::string& FileName, TIOFileType FileFormat) {
  fAbortReason.clear();
  std::string name = FileName, archive, entry, why;
  if (IsFileUri(name) && !FileUriToPath(FileName, name, why)) return FailQuietly(why.c_str());
  const bool web = IEIsWebAddress(name);
  if (web || SplitArchivePath(name, archive, entry)) {
    // Fetched or taken out of the archive silently (a params read sends no events), then read as a stream
    // that keeps the name.
    const std::shared_ptr<const TIESpillBuffer> bytes = FetchSilently(name, why);
    Params().FileType = 0;
    if (!bytes) return FailQuietly(why.c_str());
    TIESpillStream memory(*bytes);
    if (FileFormat == 0) FileFormat = DetectStreamFormat(memory);
    if (FileFormat == 0) FileFormat = DetectUnmarkedFormatByExtension(web ? WebAddressPath(name) : entry);
    if (FileFormat == 0) return FailQuietly("not an image format this program reads");
    return ParamsLoad(memory, FileFormat, name);
  }
  if (FileFormat == 0) FileFormat = DetectFileFormat(name, iedmExtensionFallback);
  if (FileFormat == 0) return FailQuietly("not an image format this program reads");
  std::optional<TFileStream> file;
  try {
    file.emplace(name);
  } catch (const std::exception& e) {
    Params().FileType = 0;
    return FailQuietly(e.what());
  }
  return ParamsLoad(*file, FileFormat, name);
}

bool ZIziraRiZE::ParamsFromStream(TStream& Stream, TIOFileType FileFormat) {
  fAbortReason.clear();
  if (FileFormat == 0) FileFormat = DetectStreamFormat(Stream);
  if (FileFormat == 0) return FailQuietly("not an image format this program reads");
  return ParamsLoad(Stream, FileFormat, "");
}

}  // namespace lightbox
