// The strip's decoding of one entry: at once (a plain file) or deferred (a frame, through the file's own I/O
// component), the storing of the result under the entry's data lock, and its take-over on the GUI thread.
#include <QThread>
#include <algorithm>
#include <cmath>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/composed_frames.h"
#include "io/load_names.h"
#include "widgets/qimage_convert.h"
#include "widgets/strip_model.h"
#include "widgets/zidorer_mview.h"

namespace lightbox {

namespace {

bool IsFrameName(const std::string& name) {
  return name.find("::") != std::string::npos;
}

TThumbnailWant WantOf(const TStripLoadOptions& o) {
  return {std::max(o.ThumbWidth, o.ThumbHeight), o.AdjustOrientation};
}

}  // namespace

bool TZidorErMView::DecodeEntry(const EntryPtr& e, bool full) {
  std::string name;
  bool remake = false;
  {
    std::lock_guard lock(e->dataLock_);
    if (e->removed_) return false;
    const bool stale = e->decoded_ && ThumbStale(*e);
    if (e->decoded_ && !stale && (!full || e->image)) return false;
    remake = stale && (!full || e->image);
    name = e->Filename;
  }
  if (remake && RemakeThumb(e)) return true;
  try {
    if (IsFrameName(name))
      DecodeDeferred(e, name, full);
    else
      DecodeImmediate(e, name, 0, 0, full);
  } catch (const std::exception& ex) {
    // Loads catch their own errors; what is left (memory for the thumbnail...) must neither end a worker
    // thread nor leave the entry to be tried again on every paint.
    try {
      StoreResult(e, name, nullptr, nullptr, false, ex.what(), true, 0, false);
    } catch (...) {
      std::lock_guard lock(e->dataLock_);
      e->image = std::make_shared<TIEBitmap>();
      e->decoded_ = true;
      e->OnDemand = false;
      e->SourceType = iestFileIcon;
      e->pendingNotify_ = true;
    }
  }
  return true;
}

void TZidorErMView::DecodeWanted(const EntryPtr& e) {
  bool ran;
  {
    std::lock_guard decode(e->decodeLock_);
    ran = DecodeEntry(e);
  }
  if (ran)
    QMetaObject::invokeMethod(
        this, [this, key = e->key_] { DeliverDecoded(key); }, Qt::QueuedConnection);
}

TStripLoadOptions TZidorErMView::LoadOptions(TColor background, bool thumbnail) {
  TStripLoadOptions o;
  o.Background = background;
  o.AutoAdjustDpi = mio_.AutoAdjustDPI;
  o.AdjustOrientation = EnableAdjustOrientation;
  o.ExifThumbnail = EnableLoadEXIFThumbnails;
  // Fast loading would skip the embedded data that thumbnails come from.
  o.WicFastLoading = WicFastLoading && !EnableLoadEXIFThumbnails && !EnableLoadExplorerThumbnails;
  if (thumbnail) {
    // Decoded for the screen's pixels, so thumbnails stay sharp at a device pixel ratio above 1.
    o.ThumbWidth = int(std::ceil(thumbW_ * dpr_));
    o.ThumbHeight = int(std::ceil(thumbH_ * dpr_));
  }
  if (OnIOProgress) {
    // The events run on the GUI thread whichever thread decodes.
    o.OnProgress = [this](int per) {
      auto f = [this, per] {
        if (OnIOProgress) OnIOProgress(this, per);
      };
      if (QThread::currentThread() == thread())
        f();
      else
        Post(f);
    };
    if (OnFinishWork)
      o.OnFinishWork = [this] {
        auto f = [this] {
          if (OnFinishWork) OnFinishWork(this);
        };
        if (QThread::currentThread() == thread())
          f();
        else
          Post(f);
      };
  }
  return o;
}

void TZidorErMView::Post(std::function<void()> f) {
  QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

void TZidorErMView::DecodeImmediate(const EntryPtr& e, const std::string& name, TIOFileType fileFormat,
                                    int sourceIndex, bool full) {
  if (OnDecodeStart) OnDecodeStart(name);
  TColor background;
  {
    std::lock_guard lock(e->dataLock_);
    background = e->Background;
  }
  auto picture = std::make_shared<TIEBitmap>();
  auto params = std::make_unique<TIOParams>();
  const auto cache = !full && fileFormat == 0 && sourceIndex == 0 ? ThumbCache() : nullptr;
  const TStripLoadOptions options = LoadOptions(background, !full);
  QImage thumb;
  bool cached = false;
  if (cache) {
    std::lock_guard io(io_->Lock);
    cached = CachedThumb(*cache, *io_, name, options, thumb, *params);
  }
  if (cached) {
    // The shared cache has it: no decode until the whole picture is asked for.
    {
      std::lock_guard lock(e->dataLock_);
      if (e->Filename.empty()) e->Filename = name;
    }
    StoreResult(e, name, nullptr, std::move(params), true, std::string(), false, 0, false, false,
                std::move(thumb));
    return;
  }
  TStripLoadResult r;
  {
    // A web address (a name inside an archive) loads through its own component, which holds the download
    // (the entry) its count came from.
    const std::shared_ptr<TStripIO> own = IsFetchedName(name) ? PerFileIO(name) : nullptr;
    TStripIO& io = own ? *own : *io_;
    std::lock_guard lock(io.Lock);
    r = io.Load(name, sourceIndex, fileFormat, options, *picture);
    params->Assign(io.Params());
  }
  if (r.Ok) {
    std::lock_guard lock(e->dataLock_);
    if (e->Filename.empty()) e->Filename = name;
  }
  if (r.Ok && r.Full) ++fullDecodes_;
  if (r.Ok && cache) {
    thumb = MakeThumb(*picture);
    KeepInCache(cache, name, thumb, *params, WantOf(options));
  }
  StoreResult(e, name, std::move(picture), std::move(params), r.Ok, r.Why, !r.Ok, 0, false, r.Full,
              std::move(thumb));
}

std::shared_ptr<TStripIO> TZidorErMView::PerFileIO(const std::string& fileName) {
  std::lock_guard lock(ioListLock_);
  for (auto& io : perFileIO_)
    if (io->FileName() == fileName) return io;
  if (counted_ && counted_->FileName() == fileName) {
    perFileIO_.push_back(std::move(counted_));
    return perFileIO_.back();
  }
  perFileIO_.push_back(std::make_shared<TStripIO>(fileName));
  if (loader_) perFileIO_.back()->SetLoader(loader_);
  return perFileIO_.back();
}

int TZidorErMView::CountFileFrames(const std::string& fileName) {
  if (!IsFetchedName(fileName)) return StripCountFrames(fileName);
  const std::shared_ptr<TStripIO> component = PerFileIO(fileName);
  int frames;
  {
    std::lock_guard lock(component->Lock);
    component->FollowFile();
    frames = component->CountFrames();
  }
  if (frames > 0) {
    std::lock_guard lock(ioListLock_);
    counted_ = component;
    countedSurvivedClear_ = false;
  }
  return frames;
}

int TZidorErMView::PerFileIOCount() const {
  std::lock_guard lock(ioListLock_);
  return int(perFileIO_.size());
}

TStripLoadResult TZidorErMView::LoadFrame(TStripIO& io, const std::string& file, int frame,
                                          const TStripLoadOptions& options,
                                          std::shared_ptr<TIEBitmap>& picture,
                                          std::unique_ptr<TIOParams>& params, int& delay) {
  // All frames of a file share its component, one decode at a time.
  std::lock_guard lock(io.Lock);
  io.FollowFile();
  const TIOFileType format = io.FileFormat();
  TStripLoadResult r;
  if (format == ioGIF && !loader_) {
    TStripIO::TComposedFrame composed;
    r = io.TakeGifFrame(file, frame, composed);
    if (r.Ok) {
      picture = std::move(composed.Bitmap);
      params = std::move(composed.Params);
      params->SetImageIndex(frame);
      delay = params->GIF_DelayTime * 10;  // as the file says: a delay of 0 stays 0 in the strip
    }
    return r;
  }
  if (TStripIO::TComposedFrame decoded;
      io.DecodesFrameRuns() && (r = io.TakeRunFrame(file, frame, options, decoded)).Ok) {
    // A study's frames decode side by side, a run at a time.
    picture = std::move(decoded.Bitmap);
    params = std::move(decoded.Params);
    delay = int(params->DICOM_FrameTime);
    return r;
  }
  // Also a frame its run did not give: a load of it alone says why.
  r = io.Load(file, frame, format, options, *picture);
  params->Assign(io.Params());
  delay = FrameDelayMs(*params);
  return r;
}

int TZidorErMView::FrameDelayMs(const TIOParams& params) {
  if (params.FileType == ioGIF) return params.GIF_DelayTime * 10;
  if (params.FileType == ioDICOM) return int(params.DICOM_FrameTime);
  if (params.FileType == ioAVI || params.FileType == ioWMV || params.FileType == ioMEDIAFILE)
    return int(params.MEDIAFILE_FrameDelayTime * 10);  // the service's delay is in hundredths
  return params.ImageDelayTime();  // animated WebP, JPEG XL, PNG and any other kind that has delays (ms)
}

void TZidorErMView::DecodeDeferred(const EntryPtr& e, const std::string& name, bool full) {
  if (OnDecodeStart) OnDecodeStart(name);
  std::string file;
  int frame = 0;
  SplitStripName(name, file, frame);
  const std::shared_ptr<TStripIO> component = PerFileIO(file);
  TStripIO& io = *component;
  TColor background;
  {
    std::lock_guard lock(e->dataLock_);
    background = e->Background;
  }
  auto picture = std::make_shared<TIEBitmap>();
  auto params = std::make_unique<TIOParams>();
  int delay = 0;
  const TStripLoadResult r =
      LoadFrame(io, file, frame, LoadOptions(background, !full), picture, params, delay);
  if (r.Ok && r.Full) ++fullDecodes_;
  // A failed frame shows the placeholder; its parameter slot keeps what it held.
  StoreResult(e, name, std::move(picture), r.Ok ? std::move(params) : nullptr, r.Ok, r.Why, !r.Ok, delay,
              r.Ok, r.Full);
}

void TZidorErMView::StoreResult(const EntryPtr& e, const std::string& name,
                                std::shared_ptr<TIEBitmap> picture, std::unique_ptr<TIOParams> params,
                                bool ok, const std::string& why, bool fileIcon, int delayMs, bool setDelay,
                                bool fullPicture, QImage thumb) {
  if (ok) {
    if (thumb.isNull()) thumb = MakeThumb(*picture);
    if (!fullPicture) picture.reset();  // a reduced picture is only good for the thumbnail
  } else {
    picture = icons_.Placeholder(name, thumb);
  }
  budget_.Forget(*e);
  {
    std::lock_guard lock(e->dataLock_);
    e->image = std::move(picture);
    e->cacheImage = std::move(thumb);
    e->thumbBox_ = ThumbBox();
    e->decoded_ = true;
    e->OnDemand = false;
    e->WrongReason = ok ? std::string() : why;
    e->WrongName = ok ? std::string() : name;
    e->LoadWarning.clear();
    if (ok && params)
      for (const std::string& w : params->LoadWarnings)
        e->LoadWarning += (e->LoadWarning.empty() ? "" : "; ") + w;
    e->SourceType = fileIcon ? iestFileIcon : iestDefault;
    if (setDelay) e->DTime = delayMs;
    if (params) e->pendingParams_ = std::move(params);
    e->pendingNotify_ = true;
    e->pendingLoaded_ = ok;
  }
  if (ok && fullPicture) budget_.Keep(e);
}

bool TZidorErMView::AppendComposedGif(TStream& stream) {
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams settings;
  LoadComposedFrames(ioGIF, stream, std::string(), settings, progress, [&](const TIEComposedFrame& f) {
    auto e = std::make_shared<TIEImageInfo>();
    e->key_ = nextKey_++;
    const int row = ImageCount();
    model_->Insert(row, e);
    auto picture = std::make_shared<TIEBitmap>();
    picture->Assign(*f.Bitmap);
    auto params = std::make_unique<TIOParams>();
    params->Assign(*f.Params);
    params->SetImageIndex(row);  // the frame's place in the strip
    StoreResult(e, std::string(), std::move(picture), std::move(params), true, std::string(), false,
                f.Params->GIF_DelayTime * 10, true);
    TakeOver(e);
    {
      std::lock_guard lock(e->dataLock_);
      e->Background = TRGB2TColor(f.Background);
    }
    return true;
  });
  mio_.Aborting = aborting;
  return !aborting;
}

void TZidorErMView::CommitParams(const EntryPtr& e) {
  std::unique_ptr<TIOParams> pending;
  {
    std::lock_guard lock(e->dataLock_);
    pending = std::move(e->pendingParams_);
    if (!pending) return;
    if (pending->FileType == ioGIF) e->Background = TRGB2TColor(pending->GIF_Background);
    if (pending->FileType == ioPNG) e->Background = TRGB2TColor(pending->PNG_Background);
    e->ImageOriginalWidth = pending->OriginalWidth;
    e->ImageOriginalHeight = pending->OriginalHeight;
  }
  if (!e->params_) e->params_ = std::make_unique<TIOParams>();
  e->params_->Assign(*pending);
}

void TZidorErMView::TakeOver(const EntryPtr& e) {
  CommitParams(e);
  bool notify, loaded;
  {
    std::lock_guard lock(e->dataLock_);
    notify = e->pendingNotify_;
    loaded = e->pendingLoaded_;
    e->pendingNotify_ = e->pendingLoaded_ = false;
  }
  if (!notify) return;
  const int row = RowOf(e->key_);
  if (row < 0) return;
  if (OnWrongImage) {
    std::shared_ptr<const TIEBitmap> icon;
    {
      std::lock_guard lock(e->dataLock_);
      if (e->SourceType == iestFileIcon) icon = e->image;
    }
    if (icon) {
      auto custom = std::make_shared<TIEBitmap>();
      custom->Assign(*icon);
      bool handled = false;
      OnWrongImage(this, *custom, row, handled);
      if (handled) {
        QImage thumb = MakeThumb(*custom);
        std::lock_guard lock(e->dataLock_);
        e->image = std::move(custom);
        e->cacheImage = std::move(thumb);
        e->SourceType = iestCustomImage;
      }
    }
  }
  model_->RowChanged(row);
  if (loaded && OnImageLoaded) OnImageLoaded(this, row);
}

void TZidorErMView::DeliverDecoded(quint64 key) {
  const int row = RowOf(key);
  if (row >= 0) TakeOver(EntryAt(row));
}

bool TZidorErMView::CachedThumb(const TThumbnailCache& cache, TStripIO& io, const std::string& name,
                                const TStripLoadOptions& options, QImage& thumb, TIOParams& params) {
  const TThumbnailSource source = cache.Read(name, WantOf(options), thumb, params);
  // No more pixels than the cell shows are kept (another program's may be 256 px for a smaller cell).
  auto fit = [&] {
    const int w = options.ThumbWidth, h = options.ThumbHeight;
    if (w > 0 && h > 0 && (thumb.width() > w || thumb.height() > h))
      thumb = thumb.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return true;
  };
  if (source != TThumbnailSource::Other) return source == TThumbnailSource::Ours && fit();
  // Another program's picture can stand for a file of one frame shown as stored; the file's header says
  // whether it is shown as stored, and gives the size and depth that picture does not carry.
  const int w = params.Width, h = params.Height;
  if (!io.ReadParams(name, params) || params.EXIF_Orientation() > 1 ||
      (w > 0 && (w != params.Width || h != params.Height)) || StripCountFrames(name) != 1) {
    thumb = QImage();
    return false;
  }
  return fit();
}

int TZidorErMView::ThumbBox() const {
  return int(std::ceil(thumbW_ * dpr_));
}

bool TZidorErMView::RemakeThumb(const EntryPtr& e) {
  std::shared_ptr<const TIEBitmap> picture;
  QImage old;
  int originalW, originalH;
  {
    std::lock_guard lock(e->dataLock_);
    picture = e->image;  // the whole picture, or a placeholder's icon
    old = e->cacheImage;
    originalW = e->ImageOriginalWidth;
    originalH = e->ImageOriginalHeight;
  }
  const double dpr = dpr_;
  const int box = ThumbBox(), th = int(std::ceil(thumbH_ * dpr));
  QImage thumb;
  if (picture) {
    thumb = MakeThumb(*picture);
  } else if (!old.isNull() && (old.width() >= box || old.height() >= th)) {
    // Smaller than the thumbnail there: averaging it down loses nothing a decode would give.
    thumb = old.scaled(box, th, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    thumb.setDevicePixelRatio(dpr);
  } else if (!old.isNull() && old.width() == originalW && old.height() == originalH) {
    thumb = old;  // the whole picture already, smaller than either box
  } else {
    return false;
  }
  std::lock_guard lock(e->dataLock_);
  e->cacheImage = std::move(thumb);
  e->thumbBox_ = box;
  e->pendingNotify_ = true;
  return true;
}

void TZidorErMView::KeepInCache(const std::shared_ptr<const TThumbnailCache>& cache, const std::string& name,
                                const QImage& thumb, const TIOParams& params, const TThumbnailWant& want) {
  if (maxWorkers_ == 0) {
    cache->Write(name, thumb, params, want);
    return;
  }
  // Written beside the decodes: the thumbnail is shown without waiting for its PNG.
  auto facts = std::make_shared<TIOParams>();
  facts->Width = params.Width;
  facts->Height = params.Height;
  facts->BitsPerSample = params.BitsPerSample;
  facts->SamplesPerPixel = params.SamplesPerPixel;
  facts->FileType = params.FileType;
  writePool_.start([cache, name, thumb, facts, want] { cache->Write(name, thumb, *facts, want); });
}

QImage TZidorErMView::MakeThumb(const TIEBitmap& picture) const {
  // Made in device pixels and marked with the ratio, so the delegate draws it at its logical size.
  const double dpr = dpr_;
  const int tw = int(std::ceil(thumbW_ * dpr)), th = int(std::ceil(thumbH_ * dpr));
  QImage q = IEBitmapToQImage(picture, tw, th);
  if (q.isNull()) return q;
  if (q.width() > tw || q.height() > th) q = q.scaled(tw, th, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  q.setDevicePixelRatio(dpr);
  return q;
}

void TZidorErMView::RunPrefetch(TStripPrefetchJob& job) {
  try {
    if (OnDecodeStart) OnDecodeStart(job.Name);
    // A web address (a name inside an archive) decodes through its own component, which holds the
    // download (the entry) its count came from.
    const std::shared_ptr<TStripIO> own = IsFetchedName(job.Name) ? PerFileIO(job.Name) : nullptr;
    TStripIO local;
    if (loader_) local.SetLoader(loader_);
    TStripIO& io = own ? *own : local;
    std::unique_lock<std::mutex> hold =
        own ? std::unique_lock<std::mutex>(own->Lock) : std::unique_lock<std::mutex>();
    auto picture = std::make_shared<TIEBitmap>();
    const auto cache = ThumbCache();
    job.Params = std::make_unique<TIOParams>();
    if (cache && CachedThumb(*cache, io, job.Name, job.Options, job.Thumb, *job.Params)) {
      job.Result = TStripLoadResult{true, std::string(), false};  // a thumbnail, not the whole picture
      return;
    }
    job.Options.Cancel = &job.Cancelled;
    job.Result = io.Load(job.Name, 0, 0, job.Options, *picture);
    job.Params->Assign(io.Params());
    if (job.Result.Ok) {
      job.Thumb = MakeThumb(*picture);
      if (cache) KeepInCache(cache, job.Name, job.Thumb, *job.Params, WantOf(job.Options));
      if (job.Result.Full)
        ++fullDecodes_;
      else
        picture.reset();
      job.Picture = std::move(picture);
    }
  } catch (const std::exception& ex) {
    job.Result = TStripLoadResult{false, ex.what(), true};
    job.Picture.reset();
  }
}

}  // namespace lightbox
