#include "widgets/zidorer_mview.h"

#include <QCoreApplication>
#include <QDrag>
#include <QInputDevice>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QScroller>
#include <QThread>
#include <algorithm>
#include <utility>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "os/memory.h"
#include "widgets/error_display.h"
#include "widgets/strip_drag.h"
#include "widgets/strip_model.h"

namespace lightbox {

namespace {

bool IsFrameName(const std::string& name) {
  return name.find("::") != std::string::npos;
}

int64_t DefaultPictureBudget() {
  const int64_t physical = PlatformTotalPhysicalMemory();
  return physical > 0 ? physical / 4 : int64_t(1) << 30;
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

// ---- TZidorErMIO ----------------------------------------------------------------------------------------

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

// ---- TZidorErMView: the entry store ---------------------------------------------------------------------

TZidorErMView::TZidorErMView(QWidget* parent)
    : QListView(parent),
      mio_(*this),
      io_(std::make_unique<TStripIO>()),
      queue_(
          pool_, [this](const EntryPtr& e) { DecodeWanted(e); },
          [this](const TIEImageInfo& e) { return e.decoded_ && ThumbStale(e); }),
      prefetch_(
          pool_, [this](TStripPrefetchJob& job) { RunPrefetch(job); },
          [this] { Post([this] { emit PrefetchFinished(); }); }),
      budget_(DefaultPictureBudget()) {
  model_ = new TStripModel(this);
  delegate_ = new TStripDelegate(*this);
  setModel(model_);
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { placeKey_ = 0; });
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
  setDragEnabled(true);    // a thumbnail dragged out is its file
  verticalScrollBar()->setSingleStep(24);
  // Thumbnails of a large drop are decoded on every core; a decode holds no lock the GUI waits for.
  SetWorkerThreads(std::max(1, QThread::idealThreadCount()));
  writePool_.setMaxThreadCount(2);
  if (const double r = devicePixelRatioF(); r > 0) dpr_ = r;
  SetModernStyling(false, 200, 150, true, false);
}

TZidorErMView::~TZidorErMView() {
  // Decodes still waiting for a worker find their entries gone and end at once.
  for (const auto& e : model_->Entries()) e->removed_ = true;
  // Pictures asked for ahead and not started are dropped.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(aheadLock_);
    dropped.swap(ahead_);
  }
  queue_.Stop();
  prefetch_.Stop();
  queue_.WaitIdle();
  prefetch_.WaitIdle();
  WaitAheadIdle();
  pool_.waitForDone();
  writePool_.waitForDone();  // the cache gets every thumbnail made
}

void TZidorErMView::WaitAheadIdle() {
  std::unique_lock lock(aheadLock_);
  aheadIdle_.wait(lock, [this] { return aheadRunning_ == 0; });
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
  KeepPlace();
  model_->Insert(row, e);
  icons_.Ensure(fileName);
  if (!(MultiSelectionOptions & iemoDontSelectOnAdd)) SetSelectedImage(row);
  if (!IsFrameName(StripNameBytes(fileName))) {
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
  icons_.Ensure(fileName);
  const std::string name = StripNameBytes(fileName);
  {
    std::lock_guard decode(e->decodeLock_);
    std::shared_ptr<TStripPrefetchJob> job;
    if (fileFormat == 0 && sourceImageIndex == 0) job = prefetch_.Take(name);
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
    // An immediate load reports its end whether or not it succeeded (the entry then shows the placeholder).
    std::lock_guard lock(e->dataLock_);
    e->pendingLoaded_ = true;
  }
  TakeOver(e);
  std::lock_guard lock(e->dataLock_);
  return e->SourceType != iestFileIcon && e->SourceType != iestCustomImage;
}

QString TZidorErMView::ImageFileName(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return {};
  std::lock_guard lock(e->dataLock_);
  return StripNameText(e->Filename);
}

void TZidorErMView::SetImageFileName(int idx, const QString& name) {
  auto e = EntryAt(idx);
  if (!e) return;
  {
    std::lock_guard lock(e->dataLock_);
    e->Filename = StripNameBytes(name);
    e->ID = -1;
    e->OnDemand = IsFrameName(e->Filename);
  }
  model_->RowChanged(idx);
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
    if (picture && !ran) budget_.Touch(e);  // used again: the last to be dropped
  }
  if (QThread::currentThread() == thread())
    TakeOver(e);
  else if (ran)
    QMetaObject::invokeMethod(
        this, [this, key = e->key_] { DeliverDecoded(key); }, Qt::QueuedConnection);
}

void TZidorErMView::RunAhead(std::function<void()> job) {
  if (maxWorkers_ == 0) {
    job();
    return;
  }
  // Handed over under our own lock rather than inside the pool's task, so that the hand-over is one the
  // thread checkers see.
  {
    std::lock_guard lock(aheadLock_);
    ahead_.push_back(std::move(job));
    ++aheadRunning_;
  }
  pool_.start(
      [this] {
        std::function<void()> next;
        {
          std::lock_guard lock(aheadLock_);
          if (!ahead_.empty()) {
            next = std::move(ahead_.front());
            ahead_.pop_front();
          }
        }
        if (next) next();
        next = nullptr;
        // The task's last step, under the lock, so that a waiter that sees zero is ordered after it.
        std::lock_guard lock(aheadLock_);
        if (--aheadRunning_ == 0) aheadIdle_.notify_all();
      },
      1);  // before the thumbnails waiting in the pool
}

void TZidorErMView::RequestPicture(int idx, TPictureReady ready) {
  auto e = EntryAt(idx);
  auto work = [this, e, ready = std::move(ready)]() mutable {
    std::shared_ptr<const TIEBitmap> picture;
    bool ran = false;
    if (e) {
      // The picture is taken under the decode lock, so the budget cannot drop it before it is handed over.
      std::lock_guard decode(e->decodeLock_);
      ran = DecodeEntry(e, true);
      std::lock_guard lock(e->dataLock_);
      if (e->SourceType == iestDefault) picture = e->image;
    }
    Post([this, e, ran, picture = std::move(picture), ready = std::move(ready)] {
      int delay = 0;
      std::shared_ptr<const TIEBitmap> shown;
      if (e && RowOf(e->key_) >= 0) {
        TakeOver(e);
        if (picture && !ran) budget_.Touch(e);
        shown = picture;
        std::lock_guard lock(e->dataLock_);
        delay = e->DTime;
      }
      ready(std::move(shown), delay);
    });
  };
  if (!e)
    work();
  else
    RunAhead(std::move(work));
}

void TZidorErMView::RequestFrame(const QString& fileName, int frame, TFrameReady ready) {
  auto work = [this, file = StripNameBytes(fileName), frame, ready = std::move(ready)]() mutable {
    auto picture = std::make_shared<TIEBitmap>();
    auto params = std::make_unique<TIOParams>();
    int delay = 0;
    TStripLoadResult r;
    try {
      if (OnDecodeStart) OnDecodeStart(file + "::" + std::to_string(frame));
      r = LoadFrame(*PerFileIO(file), file, frame, LoadOptions(0xFFFFFF, false), picture, params, delay);
    } catch (const std::exception& ex) {
      r = TStripLoadResult{false, ex.what()};
    }
    std::shared_ptr<const TIEBitmap> shown = r.Ok ? std::move(picture) : nullptr;
    const TIOFileType type = r.Ok ? params->FileType : TIOFileType(0);
    Post([shown = std::move(shown), delay, type, ready = std::move(ready)] { ready(shown, delay, type); });
  };
  RunAhead(std::move(work));
}

void TZidorErMView::Clear() {
  selectionPending_ = false;
  ++generation_;
  // Nothing here waits for a decode: pending ones are cancelled, running ones finish on their threads and
  // find their entry gone.
  auto gone = model_->TakeAll();
  for (auto& e : gone) e->removed_ = true;
  prefetch_.Cancel();
  {
    // Per-file components go (a decode still running keeps its own until it ends), with the videos they
    // hold open; the immediate component closes its video unless a decode is using it.
    std::lock_guard list(ioListLock_);
    perFileIO_.clear();
    if (countedSurvivedClear_) counted_.reset();
    countedSurvivedClear_ = true;
  }
  if (io_->Lock.try_lock()) {
    io_->Release();
    io_->Lock.unlock();
  }
  budget_.Clear(gone);
  queue_.Clear();
}

QString TZidorErMView::ImageFile(int idx) const {
  auto e = EntryAt(idx);
  if (!e) return {};
  std::string file;
  int frame = 0;
  {
    std::lock_guard lock(e->dataLock_);
    SplitStripName(e->Filename.empty() ? e->WrongName : e->Filename, file, frame);
  }
  return StripNameText(file);
}

TStripTakenRows TZidorErMView::TakeFileRows(const QString& fileName) {
  TStripTakenRows taken;
  taken.Generation = generation_;
  if (fileName.isEmpty()) return taken;
  FlushSelection();
  // Runs of the file's rows (all of a multi-frame strip is one) go at once.
  for (int row = 0, gone = 0; row < ImageCount();) {
    int end = row;
    while (end < ImageCount() && ImageFile(end) == fileName) ++end;
    if (end == row) {
      ++row;
      continue;
    }
    KeepPlace();
    auto entries = model_->Take(row, end - row);
    for (size_t i = 0; i < entries.size(); ++i) {
      auto& e = entries[i];
      e->removed_ = true;  // a decode still queued or running leaves it alone
      budget_.Forget(*e);
      {
        std::lock_guard lock(e->dataLock_);
        if (e->SourceType == iestDefault) e->image.reset();  // the thumbnail stays; the picture comes again
      }
      taken.Rows.emplace_back(row + gone + int(i), std::move(e));
    }
    gone += int(entries.size());
  }
  return taken;
}

int TZidorErMView::RestoreRows(TStripTakenRows rows) {
  if (rows.Generation != generation_ || rows.Rows.empty()) return -1;
  const int first = rows.Rows.front().first;
  for (size_t i = 0; i < rows.Rows.size();) {
    // Rows that were next to each other go back at once.
    size_t end = i + 1;
    while (end < rows.Rows.size() && rows.Rows[end].first == rows.Rows[end - 1].first + 1) ++end;
    std::vector<EntryPtr> run;
    for (size_t k = i; k < end; ++k) {
      rows.Rows[k].second->removed_ = false;
      run.push_back(std::move(rows.Rows[k].second));
    }
    KeepPlace();
    model_->Insert(std::clamp(rows.Rows[i].first, 0, ImageCount()), std::move(run));
    i = end;
  }
  return std::clamp(first, 0, ImageCount() - 1);
}

std::unique_ptr<QMimeData> TZidorErMView::DragData(int idx, QString* why) {
  auto e = EntryAt(idx);
  if (!e) return nullptr;
  std::string name;
  {
    std::lock_guard lock(e->dataLock_);
    name = e->Filename.empty() ? e->WrongName : e->Filename;
  }
  if (!dragCopies_) dragCopies_ = std::make_unique<QTemporaryDir>();
  return StripDragData({name}, dragCopies_->path(), why);
}

void TZidorErMView::startDrag(Qt::DropActions) {
  const QModelIndex at = currentIndex();
  if (!at.isValid()) return;
  std::unique_ptr<QMimeData> data = DragData(at.row());
  if (!data) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(data.release());
  const QImage thumb = at.data(Qt::DecorationRole).value<QImage>();
  if (!thumb.isNull()) {
    QImage small = thumb.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    small.setDevicePixelRatio(1.0);
    drag->setPixmap(QPixmap::fromImage(small));
  }
  if (RunDrag)
    RunDrag(*drag);
  else
    drag->exec(Qt::CopyAction, Qt::CopyAction);
  drag->deleteLater();
}

void TZidorErMView::KeepPlace() {
  // Called before a change: the view drops its layout as the model announces one. The place before the
  // first change since the last layout is the one kept.
  if (placeKey_ || ImageCount() == 0) return;
  visualRect(model_->index(0));  // a layout still to come first: indexAt reads the offset before making it
  const QModelIndex top = indexAt(QPoint(2, 2));
  if (!top.isValid()) return;
  placeKey_ = EntryAt(top.row())->key_;
  placeY_ = visualRect(top).top();
}

void TZidorErMView::updateGeometries() {
  QListView::updateGeometries();
  const quint64 key = std::exchange(placeKey_, 0);
  const int row = key ? RowOf(key) : -1;
  if (row < 0) return;
  const int shift = visualRect(model_->index(row)).top() - placeY_;
  if (shift) verticalScrollBar()->setValue(verticalScrollBar()->value() + shift);
}

void TZidorErMView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  placeKey_ = 0;  // asked to show a row: that place wins
  QListView::scrollTo(index, hint);
}

// ---- Selection ------------------------------------------------------------------------------------------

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
  // The view follows a program selection only where SetSelectedImage asked for it (and the user has not
  // scrolled since), not whenever the selection is taken over, say at the next paint.
  const bool follow = hasAutoScroll();
  setAutoScroll(false);
  selectionModel()->setCurrentIndex(model_->index(row), QItemSelectionModel::ClearAndSelect);
  setAutoScroll(follow);
}

void TZidorErMView::FireUserSelect(int idx) {
  if (!OnImageSelect) return;
  try {
    OnImageSelect(this, idx);
  } catch (const std::exception& ex) {
    ShowApplicationError(ex);
  }
}

// ---- Captions and entry state ---------------------------------------------------------------------------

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

// ---- Settings -------------------------------------------------------------------------------------------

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
    if (e->image && e->SourceType == iestDefault && e->pictureBytes_) {
      e->cacheImage = MakeThumb(*e->image);
      e->thumbBox_ = ThumbBox();
    }
  }
  doItemsLayout();
}

void TZidorErMView::SetThumbSize(int width, int height) {
  width = std::max(16, width);
  height = std::max(16, height);
  if (width == thumbW_ && height == thumbH_) return;
  thumbW_ = width;
  thumbH_ = height;
  // Rows take the new height now; their thumbnails follow as the decode queue reaches them (the old ones
  // are drawn meanwhile, never larger than the box).
  doItemsLayout();
  viewport()->update();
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
  queue_.SetWorkers(maxWorkers_);
  prefetch_.SetWorkers(maxWorkers_);
}

void TZidorErMView::SetThumbnailCache(TThumbnailCacheOptions options) {
  auto cache = std::make_shared<const TThumbnailCache>(std::move(options));
  std::lock_guard lock(cacheLock_);
  thumbCache_ = std::move(cache);
}

std::shared_ptr<const TThumbnailCache> TZidorErMView::ThumbCache() const {
  std::lock_guard lock(cacheLock_);
  return thumbCache_;
}

int64_t TZidorErMView::PictureBytesHeld() const {
  return budget_.BytesHeld();
}

int TZidorErMView::PicturesHeld() const {
  return budget_.PicturesHeld();
}

void TZidorErMView::SetPictureBudget(int64_t bytes) {
  budget_.SetBudget(bytes);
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
    if (!e->decoded_ || ThumbStale(*e)) wanted.push_back(e);
  }
  queue_.Want(std::move(wanted));
}

void TZidorErMView::WaitForDecodes() {
  // Workers are started only from this thread, so once both parts are idle they stay idle.
  queue_.WaitIdle();
  prefetch_.WaitIdle();
  WaitAheadIdle();
  pool_.waitForDone();
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

// ---- Decodes ahead of additions ---------------------------------------------------------------------------

void TZidorErMView::PrefetchImages(const QStringList& names) {
  if (maxWorkers_ == 0 || prefetch_.Stopping()) return;
  std::vector<std::shared_ptr<TStripPrefetchJob>> jobs;
  for (const QString& n : names) {
    const QString name = n.trimmed();
    if (name.isEmpty() || IsFrameName(StripNameBytes(name))) continue;
    icons_.Ensure(name);
    auto job = std::make_shared<TStripPrefetchJob>();
    job->Name = StripNameBytes(name);
    job->Options = LoadOptions(0xFFFFFF, true);
    jobs.push_back(std::move(job));
  }
  prefetch_.Add(std::move(jobs));
}

bool TZidorErMView::PrefetchReady(const QString& name) const {
  return prefetch_.Ready(StripNameBytes(name.trimmed()));
}

void TZidorErMView::CancelPrefetch() {
  prefetch_.Cancel();
}

// ---- Events ----------------------------------------------------------------------------------------------

void TZidorErMView::paintEvent(QPaintEvent* e) {
  if (const double r = devicePixelRatioF(); r > 0) dpr_ = r;
  FlushSelection();
  QListView::paintEvent(e);
  DecodeVisibleEntries();
}

void TZidorErMView::wheelEvent(QWheelEvent* e) {
  scrollWanted_ = false;  // the user's scroll wins over one the program still has to make
  QListView::wheelEvent(e);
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

}  // namespace lightbox
