#include "widgets/zidorer_mview.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QInputDevice>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QScroller>
#include <QThread>
#include <algorithm>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/composed_frames.h"
#include "os/memory.h"
#include "widgets/error_display.h"
#include "widgets/qimage_convert.h"
#include "widgets/strip_io.h"
#include "widgets/strip_model.h"

namespace lightbox {

namespace {

bool IsFrameName(const std::string& name) {
  return name.find("::") != std::string::npos;
}

std::string SuffixKey(const std::string& name) {
  std::string file;
  int frame = 0;
  SplitStripName(name, file, frame);
  return QFileInfo(QString::fromStdString(file)).suffix().toLower().toStdString();
}

// A page with a crossed-out picture: the icon of files that could not be read when the desktop has none.
QImage DrawFallbackIcon() {
  QImage img(96, 96, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath page;
  page.moveTo(18, 6);
  page.lineTo(62, 6);
  page.lineTo(80, 24);
  page.lineTo(80, 90);
  page.lineTo(18, 90);
  page.closeSubpath();
  p.setPen(QPen(QColor(140, 140, 140), 2));
  p.setBrush(QColor(250, 250, 250));
  p.drawPath(page);
  p.drawLine(62, 6, 62, 24);
  p.drawLine(62, 24, 80, 24);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(170, 190, 210));
  p.drawRect(28, 38, 42, 32);
  p.setPen(QPen(QColor(200, 60, 50), 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(32, 42, 66, 66);
  p.drawLine(66, 42, 32, 66);
  return img.convertToFormat(QImage::Format_ARGB32);
}

void CopyCompressionSettings(const TIOParams& from, TIOParams& to) {
  to.TIFF_Compression = from.TIFF_Compression;
  to.TIFF_JPEGQuality = from.TIFF_JPEGQuality;
  to.TIFF_ZIPCompression = from.TIFF_ZIPCompression;
  to.BMP_Compression = from.BMP_Compression;
  to.PCX_Compression = from.PCX_Compression;
  to.PNG_Compression = from.PNG_Compression;
  to.JPEG_Quality = from.JPEG_Quality;
  to.DICOM_Compression = from.DICOM_Compression;
  to.DICOM_JPEGQuality = from.DICOM_JPEGQuality;
}

}  // namespace

// A decode ahead of the addition that takes it.
struct TZidorErMView::TPrefetch {
  enum TState { Queued, Running, Done };
  std::string Name;
  TStripLoadOptions Options;
  TState State = Queued;  // under prefetchLock_
  TStripLoadResult Result;
  std::shared_ptr<TIEBitmap> Picture;
  std::unique_ptr<TIOParams> Params;
  QImage Thumb;
};

// ---- TZidorErMIO
// ---------------------------------------------------------------------------------------------

TIOParams* TZidorErMIO::Params(int idx) {
  auto e = owner_.EntryAt(idx);
  if (!e) return nullptr;
  owner_.CommitParams(e);
  if (!e->params_) {
    e->params_ = std::make_unique<TIOParams>();
    if (auto prev = owner_.EntryAt(idx - 1); prev && prev->params_)
      CopyCompressionSettings(*prev->params_, *e->params_);
  }
  return e->params_.get();
}

bool TZidorErMIO::LoadFromStreamGIF(TStream& stream) {
  return owner_.AppendComposedGif(stream);
}

// ---- TZidorErMView
// -------------------------------------------------------------------------------------------

TZidorErMView::TZidorErMView(QWidget* parent)
    : QListView(parent), mio_(*this), io_(std::make_unique<TStripIO>()) {
  model_ = new TStripModel(this);
  delegate_ = new TStripDelegate(*this);
  setModel(model_);
  setItemDelegate(delegate_);
  setViewMode(QListView::ListMode);
  setFlow(QListView::TopToBottom);
  setWrapping(false);
  setUniformItemSizes(true);
  setMovement(QListView::Static);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(true);  // hover highlight
  verticalScrollBar()->setSingleStep(24);
  // Thumbnails of a large drop are decoded on every core; a decode holds no lock the GUI waits for.
  maxWorkers_ = std::max(1, QThread::idealThreadCount());
  pool_.setMaxThreadCount(maxWorkers_);
  const int64_t physical = PlatformTotalPhysicalMemory();
  budget_ = physical > 0 ? physical / 4 : int64_t(1) << 30;
  SetModernStyling(false, 200, 150, true, false);
}

TZidorErMView::~TZidorErMView() {
  stopping_ = true;
  {
    std::lock_guard lock(queueLock_);
    wanted_.clear();
  }
  CancelPrefetch();
  // The workers' last step is under these locks: seeing them gone through the locks orders all they did
  // before this object goes.
  for (;;) {
    {
      std::lock_guard lock(queueLock_);
      std::lock_guard ahead(prefetchLock_);
      if (running_ == 0 && prefetchRunning_ == 0) break;
    }
    QThread::msleep(1);
  }
  pool_.waitForDone();
}

TZidorErMView::EntryPtr TZidorErMView::EntryAt(int idx) const {
  const auto& v = model_->Entries();
  if (idx < 0 || idx >= int(v.size())) return nullptr;
  return v[size_t(idx)];
}

int TZidorErMView::RowOf(quint64 key) const {
  const auto& v = model_->Entries();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i]->key_ == key) return int(i);
  return -1;
}

int TZidorErMView::ImageCount() const {
  return int(model_->Entries().size());
}

int TZidorErMView::AppendImage(const QString& fileName) {
  const int idx = ImageCount();
  InsertImage(idx, fileName);
  return idx;
}

void TZidorErMView::InsertImage(int idx, const QString& fileName) {
  auto e = std::make_shared<TIEImageInfo>();
  e->key_ = nextKey_++;
  const int row = std::clamp(idx, 0, ImageCount());
  model_->Insert(row, e);
  EnsureIcon(fileName);
  if (!(MultiSelectionOptions & iemoDontSelectOnAdd)) SetSelectedImage(row);
  if (!IsFrameName(fileName.toStdString())) {
    mio_.Aborting = !SetImageFromFile(row, fileName, 0, 0);
  } else {
    SetImageFileName(row, fileName);
    mio_.Aborting = false;
  }
  if (OnImageAdded) OnImageAdded(this, row);
}

bool TZidorErMView::SetImageFromFile(int idx, const QString& fileName, TIOFileType fileFormat,
                                     int sourceImageIndex) {
  auto e = EntryAt(idx);
  if (!e) return false;
  EnsureIcon(fileName);
  const std::string name = fileName.toStdString();
  {
    std::lock_guard decode(e->decodeLock_);
    std::shared_ptr<TPrefetch> job;
    if (fileFormat == 0 && sourceImageIndex == 0) job = TakePrefetch(name);
    if (job) {
      if (job->Result.Ok) {
        std::lock_guard lock(e->dataLock_);
        if (e->Filename.empty()) e->Filename = name;
      }
      StoreResult(e, name, std::move(job->Picture), std::move(job->Params), job->Result.Ok, job->Result.Why,
                  !job->Result.Ok, 0, false, job->Result.Full, std::move(job->Thumb));
    } else {
      // Only a thumbnail is needed now; the whole picture is decoded when it is shown.
      DecodeImmediate(e, name, fileFormat, sourceImageIndex, false);
    }
  }
  TakeOver(e);
  std::lock_guard lock(e->dataLock_);
  return e->SourceType != iestFileIcon && e->SourceType != iestCustomImage;
}

QString TZidorErMView::ImageFileName(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return {};
  std::lock_guard lock(e->dataLock_);
  return QString::fromStdString(e->Filename);
}

void TZidorErMView::SetImageFileName(int idx, const QString& name) {
  auto e = EntryAt(idx);
  if (!e) return;
  {
    std::lock_guard lock(e->dataLock_);
    e->Filename = name.toStdString();
    e->ID = -1;
    e->OnDemand = IsFrameName(e->Filename);
  }
  model_->RowChanged(idx);
}

bool TZidorErMView::DecodeEntry(const EntryPtr& e, bool full) {
  std::string name;
  {
    std::lock_guard lock(e->dataLock_);
    if (e->removed_ || (e->decoded_ && (!full || e->image))) return false;
    name = e->Filename;
  }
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

TStripLoadOptions TZidorErMView::LoadOptions(TColor background, bool thumbnail) {
  TStripLoadOptions o;
  o.Background = background;
  o.AutoAdjustDpi = mio_.AutoAdjustDPI;
  o.AdjustOrientation = EnableAdjustOrientation;
  o.ExifThumbnail = EnableLoadEXIFThumbnails;
  // Fast loading would skip the embedded data that thumbnails come from.
  o.WicFastLoading = WicFastLoading && !EnableLoadEXIFThumbnails && !EnableLoadExplorerThumbnails;
  if (thumbnail) {
    o.ThumbWidth = thumbW_;
    o.ThumbHeight = thumbH_;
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
  TStripLoadResult r;
  {
    std::lock_guard io(io_->Lock);
    r = io_->Load(name, sourceIndex, fileFormat, LoadOptions(background, !full), *picture);
    params->Assign(io_->Params());
  }
  if (r.Ok) {
    std::lock_guard lock(e->dataLock_);
    if (e->Filename.empty()) e->Filename = name;
  }
  if (r.Ok && r.Full) ++fullDecodes_;
  StoreResult(e, name, std::move(picture), std::move(params), r.Ok, r.Why, !r.Ok, 0, false, r.Full);
}

TStripIO& TZidorErMView::PerFileIO(const std::string& fileName) {
  std::lock_guard lock(ioListLock_);
  for (auto& io : perFileIO_)
    if (io->FileName() == fileName) return *io;
  perFileIO_.push_back(std::make_unique<TStripIO>(fileName));
  if (loader_) perFileIO_.back()->SetLoader(loader_);
  return *perFileIO_.back();
}

int TZidorErMView::PerFileIOCount() const {
  std::lock_guard lock(ioListLock_);
  return int(perFileIO_.size());
}

void TZidorErMView::DecodeDeferred(const EntryPtr& e, const std::string& name, bool full) {
  if (OnDecodeStart) OnDecodeStart(name);
  std::string file;
  int frame = 0;
  SplitStripName(name, file, frame);
  TStripIO& io = PerFileIO(file);
  TColor background;
  {
    std::lock_guard lock(e->dataLock_);
    background = e->Background;
  }
  auto picture = std::make_shared<TIEBitmap>();
  auto params = std::make_unique<TIOParams>();
  TStripLoadResult r;
  int delay = 0;
  const TIOFileType format = StripFormatOfFile(file);
  {
    // All frames of a file share its component, one decode at a time.
    std::lock_guard lock(io.Lock);
    if (format == ioGIF && !loader_) {
      TStripIO::TComposedFrame composed;
      r = io.TakeGifFrame(file, frame, composed);
      if (r.Ok) {
        picture = std::move(composed.Bitmap);
        params = std::move(composed.Params);
        params->SetImageIndex(frame);
        delay = composed.DelayMs;
      }
    } else {
      r = io.Load(file, frame, format, LoadOptions(background, !full), *picture);
      params->Assign(io.Params());
      if (params->FileType == ioGIF)
        delay = params->GIF_DelayTime * 10;
      else if (params->FileType == ioDICOM)
        delay = int(params->DICOM_FrameTime);
      else if (params->FileType == ioAVI || params->FileType == ioWMV || params->FileType == ioMEDIAFILE)
        delay = int(params->MEDIAFILE_FrameDelayTime * 10);  // the service's delay is in hundredths
      else if (params->FileType == ioWEBP || params->FileType == ioOtherWIC)
        delay = params->ImageDelayTime();  // animated WebP and JPEG XL, in milliseconds
    }
  }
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
    picture = Placeholder(name, thumb);
  }
  ForgetPicture(*e);
  {
    std::lock_guard lock(e->dataLock_);
    e->image = std::move(picture);
    e->cacheImage = std::move(thumb);
    e->decoded_ = true;
    e->OnDemand = false;
    e->WrongReason = ok ? std::string() : why;
    e->WrongName = ok ? std::string() : name;
    e->SourceType = fileIcon ? iestFileIcon : iestDefault;
    if (setDelay) e->DTime = delayMs;
    if (params) e->pendingParams_ = std::move(params);
    e->pendingNotify_ = true;
    e->pendingLoaded_ = ok;
  }
  if (ok && fullPicture) KeepPicture(e);
}

int64_t TZidorErMView::PictureBytesHeld() const {
  std::lock_guard lock(pictureLock_);
  return pictureBytes_;
}

int TZidorErMView::PicturesHeld() const {
  std::lock_guard lock(pictureLock_);
  return int(pictures_.size());
}

void TZidorErMView::SetPictureBudget(int64_t bytes) {
  budget_ = std::max<int64_t>(0, bytes);
}

void TZidorErMView::KeepPicture(const EntryPtr& e) {
  std::lock_guard pictures(pictureLock_);
  {
    std::lock_guard lock(e->dataLock_);
    if (e->removed_ || !e->image || e->SourceType != iestDefault || e->pictureBytes_) return;
    const TIEBitmap& b = *e->image;
    e->pictureBytes_ = std::max<int64_t>(1, int64_t(b.RowLen()) * b.Height());
    pictureBytes_ += e->pictureBytes_;
  }
  pictures_.push_front(e);
  // The newest picture stays even alone over the budget: it is the one being looked at.
  while (pictureBytes_ > budget_ && pictures_.size() > 1) {
    auto old = pictures_.back().lock();
    pictures_.pop_back();
    if (!old) continue;
    std::lock_guard lock(old->dataLock_);
    pictureBytes_ -= old->pictureBytes_;
    old->pictureBytes_ = 0;
    old->image.reset();
  }
}

void TZidorErMView::ForgetPicture(TIEImageInfo& e) {
  std::lock_guard pictures(pictureLock_);
  {
    std::lock_guard lock(e.dataLock_);
    if (!e.pictureBytes_) return;
    pictureBytes_ -= e.pictureBytes_;
    e.pictureBytes_ = 0;
  }
  std::erase_if(pictures_, [&](const std::weak_ptr<TIEImageInfo>& w) {
    auto p = w.lock();
    return !p || p.get() == &e;
  });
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
                f.DelayMs, true);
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

bool TZidorErMView::ObtainImageNow(int idx, bool, bool) {
  auto e = EntryAt(idx);
  if (!e) return false;
  bool ran;
  {
    std::lock_guard decode(e->decodeLock_);
    ran = DecodeEntry(e);
  }
  if (QThread::currentThread() == thread())
    TakeOver(e);
  else if (ran)
    QMetaObject::invokeMethod(
        this, [this, key = e->key_] { DeliverDecoded(key); }, Qt::QueuedConnection);
  std::lock_guard lock(e->dataLock_);
  return e->decoded_ && e->SourceType == iestDefault;
}

void TZidorErMView::CopyToIEBitmap(int idx, TIEBitmap& target, bool) {
  auto e = EntryAt(idx);
  if (!e) throw EIEException("Index out of bounds (" + std::to_string(idx) + ")");
  bool ran;
  {
    std::lock_guard decode(e->decodeLock_);
    ran = DecodeEntry(e, true);
    std::shared_ptr<const TIEBitmap> picture;
    {
      std::lock_guard lock(e->dataLock_);
      picture = e->image;
    }
    if (picture)
      target.Assign(*picture);
    else
      target.Clear();
    if (picture && !ran) {
      // Used again: the last to be dropped.
      std::lock_guard pictures(pictureLock_);
      auto it = std::find_if(pictures_.begin(), pictures_.end(),
                             [&](const std::weak_ptr<TIEImageInfo>& w) { return w.lock() == e; });
      if (it != pictures_.end() && it != pictures_.begin()) {
        auto w = *it;
        pictures_.erase(it);
        pictures_.push_front(w);
      }
    }
  }
  if (QThread::currentThread() == thread())
    TakeOver(e);
  else if (ran)
    QMetaObject::invokeMethod(
        this, [this, key = e->key_] { DeliverDecoded(key); }, Qt::QueuedConnection);
}

void TZidorErMView::Clear() {
  selectionPending_ = false;
  // Nothing here waits for a decode: pending ones are cancelled, running ones finish on their threads and
  // find their entry gone.
  auto gone = model_->TakeAll();
  for (auto& e : gone) e->removed_ = true;
  CancelPrefetch();
  {
    std::lock_guard list(ioListLock_);
    for (auto& io : perFileIO_) io->RequestDropGifFrames();
  }
  {
    std::lock_guard pictures(pictureLock_);
    pictures_.clear();
    pictureBytes_ = 0;
  }
  for (auto& e : gone) {
    std::lock_guard lock(e->dataLock_);
    e->pictureBytes_ = 0;
  }
  std::lock_guard lock(queueLock_);
  wanted_.clear();
}

int TZidorErMView::SelectedImage() const {
  if (selectionPending_) return RowOf(pendingSelectionKey_);
  const QModelIndex cur = currentIndex();
  if (!cur.isValid() || !selectionModel()->isSelected(cur)) return -1;
  return cur.row();
}

void TZidorErMView::SetSelectedImage(int idx) {
  auto e = EntryAt(idx);
  if (!e) {
    selectionPending_ = false;
    selectionModel()->clear();
    return;
  }
  // A visible list lays itself out when its current row changes; during a run of additions that would be
  // once per entry, so the view follows the selection once the run is over.
  pendingSelectionKey_ = e->key_;
  selectionPending_ = true;
  if (!scrollWanted_) {
    scrollWanted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          FlushSelection();
          if (scrollWanted_ && currentIndex().isValid()) scrollTo(currentIndex());
          scrollWanted_ = false;
        },
        Qt::QueuedConnection);
  }
}

void TZidorErMView::UserSelect(int idx) {
  if (!EntryAt(idx)) return;
  scrollWanted_ = false;
  selectionPending_ = false;
  selectionModel()->setCurrentIndex(model_->index(idx), QItemSelectionModel::ClearAndSelect);
  scrollTo(model_->index(idx));
  FireUserSelect(idx);
}

void TZidorErMView::FlushSelection() {
  if (!selectionPending_) return;
  selectionPending_ = false;
  const int row = RowOf(pendingSelectionKey_);
  if (row < 0) return;
  selectionModel()->setCurrentIndex(model_->index(row), QItemSelectionModel::ClearAndSelect);
}

QString TZidorErMView::ImageTopText(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return {};
  std::lock_guard lock(e->dataLock_);
  return e->TopText;
}
QString TZidorErMView::ImageBottomText(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return {};
  std::lock_guard lock(e->dataLock_);
  return e->BottomText;
}
QString TZidorErMView::ImageInfoText(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return {};
  std::lock_guard lock(e->dataLock_);
  return e->InfoText;
}

void TZidorErMView::SetImageTopText(int idx, const QString& text) {
  if (auto e = EntryAt(idx)) {
    {
      std::lock_guard lock(e->dataLock_);
      e->TopText = text;
    }
    model_->RowChanged(idx);
  }
}
void TZidorErMView::SetImageBottomText(int idx, const QString& text) {
  if (auto e = EntryAt(idx)) {
    {
      std::lock_guard lock(e->dataLock_);
      e->BottomText = text;
    }
    model_->RowChanged(idx);
  }
}
void TZidorErMView::SetImageInfoText(int idx, const QString& text) {
  if (auto e = EntryAt(idx)) {
    {
      std::lock_guard lock(e->dataLock_);
      e->InfoText = text;
    }
    model_->RowChanged(idx);
  }
}

bool TZidorErMView::ImageOnDemand(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return false;
  std::lock_guard lock(e->dataLock_);
  return e->OnDemand;
}
bool TZidorErMView::ImageHasPicture(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return false;
  std::lock_guard lock(e->dataLock_);
  return e->decoded_;
}
TIESourceType TZidorErMView::ImageSourceType(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return iestDefault;
  std::lock_guard lock(e->dataLock_);
  return e->SourceType;
}
QString TZidorErMView::ImageWrongReason(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return {};
  std::lock_guard lock(e->dataLock_);
  return QString::fromStdString(e->WrongReason);
}
int TZidorErMView::ImageDelayTime(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return 0;
  std::lock_guard lock(e->dataLock_);
  return e->DTime;
}

void TZidorErMView::SetModernStyling(bool, int thumbWidth, int thumbHeight, bool softShadow,
                                     bool darkColors) {
  // One column whatever the width: the grid width stays 1.
  thumbW_ = std::max(16, thumbWidth);
  thumbH_ = std::max(16, thumbHeight);
  softShadow_ = softShadow;
  darkColors_ = darkColors;
  QPalette pal = palette();
  pal.setColor(QPalette::Base, darkColors ? QColor(40, 40, 44) : QColor(246, 246, 247));
  pal.setColor(QPalette::Text, darkColors ? QColor(230, 230, 230) : QColor(32, 32, 32));
  pal.setColor(QPalette::Highlight, darkColors ? QColor(60, 90, 140) : QColor(204, 228, 247));
  pal.setColor(QPalette::HighlightedText, pal.color(QPalette::Text));
  setPalette(pal);
  for (const auto& e : model_->Entries()) {
    std::lock_guard lock(e->dataLock_);
    if (e->image && e->SourceType == iestDefault && e->pictureBytes_) e->cacheImage = MakeThumb(*e->image);
  }
  doItemsLayout();
}

void TZidorErMView::SetPanGestures(bool on) {
  // Each grab registers a gesture recogniser that Qt never frees, so grab only where touches can come from.
  bool touchScreen = false;
  for (const QInputDevice* d : QInputDevice::devices())
    if (d->type() == QInputDevice::DeviceType::TouchScreen) touchScreen = true;
  if (on && touchScreen)
    QScroller::grabGesture(viewport(), QScroller::TouchGesture);
  else if (!on)
    QScroller::ungrabGesture(viewport());
}

void TZidorErMView::SetLoader(TStripLoader loader) {
  loader_ = std::move(loader);
  io_->SetLoader(loader_);
  std::lock_guard lock(ioListLock_);
  for (auto& io : perFileIO_) io->SetLoader(loader_);
}

void TZidorErMView::SetWorkerThreads(int n) {
  maxWorkers_ = std::max(0, n);
  if (maxWorkers_ > 0) pool_.setMaxThreadCount(maxWorkers_);
}

QImage TZidorErMView::MakeThumb(const TIEBitmap& picture) const {
  const int tw = thumbW_, th = thumbH_;
  QImage q = IEBitmapToQImage(picture, tw, th);
  if (q.isNull()) return q;
  if (q.width() > tw || q.height() > th) q = q.scaled(tw, th, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return q;
}

void TZidorErMView::EnsureIcon(const QString& fileName) {
  const std::string key = SuffixKey(fileName.toStdString());
  {
    std::lock_guard lock(iconLock_);
    if (icons_.count(key)) return;
  }
  std::string file;
  int frame = 0;
  SplitStripName(fileName.toStdString(), file, frame);
  QImage img;
  const QIcon icon = QFileIconProvider().icon(QFileInfo(QString::fromStdString(file)));
  if (!icon.isNull()) img = icon.pixmap(96, 96).toImage().convertToFormat(QImage::Format_ARGB32);
  if (img.isNull()) img = DrawFallbackIcon();
  std::lock_guard lock(iconLock_);
  icons_[key] = img;
}

std::shared_ptr<TIEBitmap> TZidorErMView::Placeholder(const std::string& fileName, QImage& thumb) {
  QImage icon;
  {
    std::lock_guard lock(iconLock_);
    auto it = icons_.find(SuffixKey(fileName));
    if (it != icons_.end()) icon = it->second;
  }
  if (icon.isNull()) icon = DrawFallbackIcon();
  thumb = icon;
  auto bmp = std::make_shared<TIEBitmap>();
  QImageToIEBitmap(icon, *bmp);
  return bmp;
}

// ---- Scheduling of background decodes --------------------------------------------------------------------

void TZidorErMView::DecodeVisibleEntries() {
  const int count = ImageCount();
  if (count == 0 || maxWorkers_ == 0) return;
  const QModelIndex top = indexAt(QPoint(2, 2));
  const QModelIndex bottom = indexAt(QPoint(2, std::max(2, viewport()->height() - 2)));
  const int first = top.isValid() ? top.row() : 0;
  const int last = bottom.isValid() ? bottom.row() : count - 1;
  std::vector<int> rows;
  const int sel = SelectedImage();
  if (sel >= first && sel <= last) rows.push_back(sel);
  for (int r = first; r <= last; ++r) rows.push_back(r);
  // Then a screenful ahead and behind, nearest first, so that scrolling finds them ready.
  const int ahead = std::max(4, 2 * (last - first + 1));
  for (int d = 1; d <= ahead; ++d) {
    if (last + d < count) rows.push_back(last + d);
    if (first - d >= 0) rows.push_back(first - d);
  }
  std::deque<std::weak_ptr<TIEImageInfo>> wanted;
  for (int r : rows) {
    auto e = EntryAt(r);
    std::lock_guard lock(e->dataLock_);
    if (!e->decoded_) wanted.push_back(e);
  }
  {
    std::lock_guard lock(queueLock_);
    wanted_ = std::move(wanted);
  }
  StartWorkers();
}

void TZidorErMView::StartWorkers() {
  std::lock_guard lock(queueLock_);
  while (!stopping_ && running_ < maxWorkers_ && running_ < int(wanted_.size())) {
    ++running_;
    pool_.start([this] {
      while (auto e = NextWanted()) {
        bool ran;
        {
          std::lock_guard decode(e->decodeLock_);
          ran = DecodeEntry(e);
        }
        if (ran)
          QMetaObject::invokeMethod(
              this, [this, key = e->key_] { DeliverDecoded(key); }, Qt::QueuedConnection);
      }
    });
  }
}

TZidorErMView::EntryPtr TZidorErMView::NextWanted() {
  std::lock_guard lock(queueLock_);
  while (!stopping_ && !wanted_.empty()) {
    auto e = wanted_.front().lock();
    wanted_.pop_front();
    if (!e || e->removed_) continue;
    std::lock_guard data(e->dataLock_);
    if (!e->decoded_) return e;
  }
  --running_;  // under the queue lock, so StartWorkers sees a consistent count
  return nullptr;
}

void TZidorErMView::WaitForDecodes() {
  for (;;) {
    {
      std::lock_guard lock(queueLock_);
      std::lock_guard ahead(prefetchLock_);
      if (running_ == 0 && prefetchRunning_ == 0) break;
    }
    QThread::msleep(2);
  }
  pool_.waitForDone();
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

// ---- Decodes ahead of additions ---------------------------------------------------------------------------

void TZidorErMView::PrefetchImages(const QStringList& names) {
  if (maxWorkers_ == 0 || stopping_) return;
  std::vector<std::shared_ptr<TPrefetch>> jobs;
  for (const QString& n : names) {
    const QString name = n.trimmed();
    if (name.isEmpty() || IsFrameName(name.toStdString())) continue;
    EnsureIcon(name);
    auto job = std::make_shared<TPrefetch>();
    job->Name = name.toStdString();
    job->Options = LoadOptions(0xFFFFFF, true);
    jobs.push_back(std::move(job));
  }
  {
    std::lock_guard lock(prefetchLock_);
    for (auto& j : jobs) prefetch_.push_back(std::move(j));
  }
  StartPrefetchWorkers();
}

// Decodes run at most this far ahead of the additions that take them, so that results waiting to be
// taken stay few (they may hold whole pictures).
static int PrefetchWindow(int workers) {
  return 2 * workers + 2;
}

void TZidorErMView::StartPrefetchWorkers() {
  std::lock_guard lock(prefetchLock_);
  const size_t window = std::min(prefetch_.size(), size_t(PrefetchWindow(maxWorkers_)));
  int queued = 0;
  for (size_t i = 0; i < window; ++i) queued += prefetch_[i]->State == TPrefetch::Queued;
  while (!stopping_ && prefetchRunning_ < maxWorkers_ && queued > 0) {
    ++prefetchRunning_;
    --queued;
    pool_.start([this] {
      for (;;) {
        std::shared_ptr<TPrefetch> job;
        {
          std::lock_guard l(prefetchLock_);
          const size_t w = std::min(prefetch_.size(), size_t(PrefetchWindow(maxWorkers_)));
          for (size_t i = 0; i < w && !stopping_; ++i)
            if (prefetch_[i]->State == TPrefetch::Queued) {
              job = prefetch_[i];
              job->State = TPrefetch::Running;
              break;
            }
          if (!job) {
            --prefetchRunning_;  // under the lock, so StartPrefetchWorkers sees a consistent count
            return;
          }
        }
        RunPrefetch(*job);
        {
          std::lock_guard l(prefetchLock_);
          job->State = TPrefetch::Done;
        }
        prefetchDone_.notify_all();
        Post([this] { emit PrefetchFinished(); });
      }
    });
  }
}

void TZidorErMView::RunPrefetch(TPrefetch& job) {
  try {
    if (OnDecodeStart) OnDecodeStart(job.Name);
    TStripIO io;
    if (loader_) io.SetLoader(loader_);
    auto picture = std::make_shared<TIEBitmap>();
    job.Result = io.Load(job.Name, 0, 0, job.Options, *picture);
    job.Params = std::make_unique<TIOParams>();
    job.Params->Assign(io.Params());
    if (job.Result.Ok) {
      job.Thumb = MakeThumb(*picture);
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

std::shared_ptr<TZidorErMView::TPrefetch> TZidorErMView::TakePrefetch(const std::string& name) {
  std::shared_ptr<TPrefetch> job;
  {
    std::unique_lock lock(prefetchLock_);
    auto it = std::find_if(prefetch_.begin(), prefetch_.end(),
                           [&](const std::shared_ptr<TPrefetch>& j) { return j->Name == name; });
    if (it == prefetch_.end()) return nullptr;
    job = *it;
    prefetch_.erase(it);
    if (job->State == TPrefetch::Queued) {
      job.reset();  // not started: the caller decodes it
    } else {
      prefetchDone_.wait(lock, [&] { return job->State == TPrefetch::Done; });
    }
  }
  StartPrefetchWorkers();
  return job;
}

bool TZidorErMView::PrefetchReady(const QString& name) const {
  const std::string n = name.trimmed().toStdString();
  std::lock_guard lock(prefetchLock_);
  for (const auto& j : prefetch_)
    if (j->Name == n) return j->State == TPrefetch::Done;
  return true;
}

void TZidorErMView::CancelPrefetch() {
  std::lock_guard lock(prefetchLock_);
  prefetch_.clear();
}

// ---- Events
// --------------------------------------------------------------------------------------------------

void TZidorErMView::paintEvent(QPaintEvent* e) {
  FlushSelection();
  QListView::paintEvent(e);
  DecodeVisibleEntries();
}

void TZidorErMView::FireUserSelect(int idx) {
  if (!OnImageSelect) return;
  try {
    OnImageSelect(this, idx);
  } catch (const std::exception& ex) {
    ShowApplicationError(ex);
  }
}

void TZidorErMView::mousePressEvent(QMouseEvent* e) {
  // The click chooses; a program selection still waiting (which would scroll the list) is dropped.
  selectionPending_ = false;
  scrollWanted_ = false;
  const QModelIndex at = indexAt(e->position().toPoint());
  QListView::mousePressEvent(e);
  if (e->button() == Qt::LeftButton && at.isValid()) FireUserSelect(at.row());
}

void TZidorErMView::keyPressEvent(QKeyEvent* e) {
  FlushSelection();
  scrollWanted_ = false;
  const int before = SelectedImage();
  QListView::keyPressEvent(e);
  const int after = SelectedImage();
  if (after >= 0 && after != before) FireUserSelect(after);
}

// ---- Model
// -----------------------------------------------------------------------------------------------------

int TStripModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(entries_.size());
}

QVariant TStripModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(entries_.size())) return {};
  const auto& e = *entries_[size_t(index.row())];
  std::lock_guard lock(e.dataLock_);
  switch (role) {
    case Qt::DisplayRole:
      return e.BottomText;
    case Qt::DecorationRole:
      return e.cacheImage;
    case Qt::ToolTipRole: {
      std::string file;
      int frame = 0;
      SplitStripName(e.Filename.empty() ? e.WrongName : e.Filename, file, frame);
      const QString name = QString::fromStdString(file);
      if (e.SourceType == iestFileIcon || e.SourceType == iestCustomImage) {
        const QString why = QString::fromStdString(e.WrongReason);
        if (name.isEmpty()) return QStringLiteral("This file could not be read. %1").arg(why).trimmed();
        return QStringLiteral("%1 could not be read. %2").arg(name, why).trimmed();
      }
      return name;
    }
    default:
      return {};
  }
}

void TStripModel::Insert(int row, std::shared_ptr<TIEImageInfo> entry) {
  beginInsertRows(QModelIndex(), row, row);
  entries_.insert(entries_.begin() + row, std::move(entry));
  endInsertRows();
}

std::vector<std::shared_ptr<TIEImageInfo>> TStripModel::TakeAll() {
  beginResetModel();
  auto gone = std::move(entries_);
  entries_.clear();
  endResetModel();
  return gone;
}

void TStripModel::RowChanged(int row) {
  const QModelIndex i = index(row);
  emit dataChanged(i, i);
}

TStripItemLook LookOf(const TIEImageInfo& e) {
  std::lock_guard lock(e.dataLock_);
  TStripItemLook look;
  look.Thumb = e.cacheImage;
  look.TopText = e.TopText;
  look.BottomText = e.BottomText;
  look.InfoText = e.InfoText;
  look.Ready = e.decoded_;
  look.Wrong = e.SourceType == iestFileIcon || e.SourceType == iestCustomImage;
  return look;
}

// ---- Delegate
// ----------------------------------------------------------------------------------------------------

TStripDelegate::TStripDelegate(TZidorErMView& strip) : QStyledItemDelegate(&strip), strip_(strip) {}

QSize TStripDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const QSize t = strip_.ThumbSize();
  const int line = option.fontMetrics.height();
  return QSize(t.width() + 2 * kMargin, kMargin + t.height() + 6 + 2 * line + kMargin);
}

void TStripDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto& entries = static_cast<const TStripModel*>(index.model())->Entries();
  if (index.row() >= int(entries.size())) return;
  const TStripItemLook look = LookOf(*entries[size_t(index.row())]);
  const QSize t = strip_.ThumbSize();
  const QRect cell = option.rect.adjusted(3, 3, -3, -3);
  const bool selected = option.state & QStyle::State_Selected;
  const bool dark = strip_.DarkColors();
  const QPalette& pal = option.palette;

  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  if (selected) {
    p->setPen(QPen(dark ? QColor(110, 150, 210) : QColor(0, 120, 212), 1.5));
    p->setBrush(pal.color(QPalette::Highlight));
    p->drawRoundedRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  } else if (option.state & QStyle::State_MouseOver) {
    p->setPen(Qt::NoPen);
    p->setBrush(dark ? QColor(55, 55, 60) : QColor(234, 234, 236));
    p->drawRoundedRect(cell, 6, 6);
  }

  const QRect box(option.rect.x() + (option.rect.width() - t.width()) / 2, option.rect.y() + kMargin,
                  t.width(), t.height());
  if (!look.Thumb.isNull()) {
    const QSize s = look.Thumb.size().scaled(box.size(), Qt::KeepAspectRatio).boundedTo(look.Thumb.size());
    const QRect target(box.x() + (box.width() - s.width()) / 2, box.y() + (box.height() - s.height()) / 2,
                       s.width(), s.height());
    if (strip_.SoftShadow() && !look.Wrong) {
      p->setPen(Qt::NoPen);
      for (int i = 4; i >= 1; --i) {
        p->setBrush(QColor(0, 0, 0, 10 + (4 - i) * 6));
        p->drawRoundedRect(QRectF(target).adjusted(-i + 1, -i + 2, i, i + 2), i + 1, i + 1);
      }
    }
    if (look.Thumb.hasAlphaChannel() && !look.Wrong) {
      QPixmap checker(16, 16);
      checker.fill(Qt::white);
      QPainter c(&checker);
      c.fillRect(0, 0, 8, 8, QColor(210, 210, 210));
      c.fillRect(8, 8, 8, 8, QColor(210, 210, 210));
      c.end();
      p->fillRect(target, QBrush(checker));
    }
    p->setRenderHint(QPainter::SmoothPixmapTransform);
    p->drawImage(target, look.Thumb);
  } else {
    // Not decoded yet: a quiet frame where the picture will appear.
    p->setPen(QPen(dark ? QColor(80, 80, 86) : QColor(214, 214, 218), 1, Qt::DashLine));
    p->setBrush(dark ? QColor(50, 50, 54) : QColor(238, 238, 240));
    p->drawRoundedRect(QRectF(box).adjusted(20.5, 10.5, -20.5, -10.5), 4, 4);
    p->setPen(dark ? QColor(150, 150, 150) : QColor(150, 150, 155));
    p->drawText(box, Qt::AlignCenter, QStringLiteral("\u2026"));
  }

  const QFontMetrics& fm = option.fontMetrics;
  const int line = fm.height();
  QRect text(option.rect.x() + kMargin, box.bottom() + 1 + 6, option.rect.width() - 2 * kMargin, line);
  p->setPen(pal.color(QPalette::Text));
  p->drawText(text, Qt::AlignHCenter | Qt::AlignVCenter,
              fm.elidedText(look.BottomText, Qt::ElideMiddle, text.width()));
  text.translate(0, line);
  p->setPen(dark ? QColor(170, 170, 175) : QColor(100, 100, 105));
  p->drawText(text, Qt::AlignHCenter | Qt::AlignVCenter,
              fm.elidedText(look.InfoText, Qt::ElideRight, text.width()));
  p->restore();
}

}  // namespace lightbox
