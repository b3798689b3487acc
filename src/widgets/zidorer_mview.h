// TZidorErMView: the thumbnail strip. A one-column list whose rows are the entries of its multi-image store
// (a file, or a file::frame whose decoding is deferred), drawn by a delegate with thumbnail and captions.
//
// Threads: the strip lives on the GUI thread. Deferred entries that become visible are decoded on the
// strip's thread pool, visible rows first; a decode holds its entry's decode lock, so an entry is never
// decoded twice at once, and the result goes back to the GUI thread by a queued call. Painting never waits
// for a decode: it only reads an entry's data under a short data lock. Names about to be added can be
// decoded ahead on the pool (PrefetchImages), so that adding them does not hold the GUI thread.
//
// Memory: an entry always keeps its thumbnail and parameters. Its whole picture is kept only within the
// picture budget (least recently used pictures beyond it are dropped) and is decoded again when asked for;
// thumbnails of JPEG data are decoded at reduced size and never hold the whole picture.
#pragma once

#include <QListView>
#include <QMimeData>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/ie_types.h"
#include "widgets/decode_queue.h"
#include "widgets/picture_budget.h"
#include "widgets/strip_entry.h"
#include "widgets/strip_icons.h"
#include "widgets/strip_io.h"
#include "widgets/strip_prefetch.h"
#include "widgets/thumbnail_cache.h"

class QDrag;

namespace lightbox {

class TIEBitmap;
class TIOParams;
class TStream;
class TZidorErMView;
class TStripModel;
class TStripDelegate;

// The strip's multi-image I/O: parameter slots and the outcome of the last add.
class TZidorErMIO {
 public:
  explicit TZidorErMIO(TZidorErMView& owner) : owner_(owner) {}
  // Entry idx's parameters, created on first access; nullptr for an index outside the strip.
  TIOParams* Params(int idx);
  bool Aborting = false;
  bool AutoAdjustDPI = false;

  // Appends every composed frame of the GIF at the stream's position as a decoded entry (with its delay and
  // background). Returns not Aborting.
  bool LoadFromStreamGIF(TStream& stream);

 private:
  TZidorErMView& owner_;
};

// Rows taken out of the strip with their entries (thumbnails, captions, parameters), to be put back as they
// were.
struct TStripTakenRows {
  std::vector<std::pair<int, std::shared_ptr<TIEImageInfo>>> Rows;  // their rows then, ascending
  quint64 Generation = 0;  // the strip's contents they came from (Clear starts new ones)
};

class TZidorErMView : public QListView {
  Q_OBJECT

 public:
  explicit TZidorErMView(QWidget* parent = nullptr);
  ~TZidorErMView() override;

  TZidorErMIO& MIO() { return mio_; }

  int AppendImage(const QString& fileName);
  void InsertImage(int idx, const QString& fileName);
  bool SetImageFromFile(int idx, const QString& fileName, TIOFileType fileFormat = 0,
                        int sourceImageIndex = 0);
  QString ImageFileName(int idx) const;
  void SetImageFileName(int idx, const QString& name);
  // Decodes entry idx now unless it has a picture; true when it holds a decoded image (not the placeholder).
  bool ObtainImageNow(int idx, bool fullResolution = true, bool paramsOnly = false);
  // Copies entry idx (decoding it first when needed) into target; raises "Index out of bounds (%d)".
  void CopyToIEBitmap(int idx, TIEBitmap& target, bool fullResolution);
  // Entry idx's whole picture without holding the GUI thread: decoded on a worker (ahead of thumbnails)
  // unless held, then handed to ready on the GUI thread with the entry's delay. The picture is null when the
  // entry could not be read or left the strip meanwhile.
  using TPictureReady = std::function<void(std::shared_ptr<const TIEBitmap> picture, int delayMs)>;
  void RequestPicture(int idx, TPictureReady ready);
  // Frame `frame` of a multi-frame file that the strip shows as one entry, decoded the same way through the
  // file's own component (kept until Clear, so frame N after N-1 is cheap); ready also gets its kind.
  using TFrameReady =
      std::function<void(std::shared_ptr<const TIEBitmap> picture, int delayMs, TIOFileType fileType)>;
  void RequestFrame(const QString& fileName, int frame, TFrameReady ready);
  // A frame's delay in milliseconds from the parameters its load left (0: none given).
  static int FrameDelayMs(const TIOParams& params);
  void Clear();
  // The file entry idx shows: its name without a frame suffix, also for an entry that could not be read.
  QString ImageFile(int idx) const;
  // Takes out every row of fileName (the file or its frames); their pictures are let go.
  TStripTakenRows TakeFileRows(const QString& fileName);
  // Puts taken rows back at their places; the first row put back, or -1 when the strip was cleared since.
  int RestoreRows(TStripTakenRows rows);

  // What dragging entry idx out carries (text/uri-list of its file; a member of an archive is copied to a
  // temporary file kept while the strip lives); nullptr when there is nothing to carry, with why.
  std::unique_ptr<QMimeData> DragData(int idx, QString* why = nullptr);
  // Runs a drag started on the strip; the default executes it (tests look at it instead).
  std::function<void(QDrag& drag)> RunDrag;

  int ImageCount() const;
  int SelectedImage() const;
  // A program selection: OnImageSelect does not fire.
  void SetSelectedImage(int idx);
  // Selects idx as the user would (keyboard navigation of the window): shows it and fires OnImageSelect.
  void UserSelect(int idx);

  QString ImageTopText(int idx) const;
  QString ImageBottomText(int idx) const;
  QString ImageInfoText(int idx) const;
  void SetImageTopText(int idx, const QString& text);
  void SetImageBottomText(int idx, const QString& text);
  void SetImageInfoText(int idx, const QString& text);

  // State of an entry, for the window and for tests.
  bool ImageOnDemand(int idx) const;
  bool ImageHasPicture(int idx) const;
  TIESourceType ImageSourceType(int idx) const;
  QString ImageWrongReason(int idx) const;
  int ImageDelayTime(int idx) const;
  int PerFileIOCount() const;
  // How many images a file holds, as StripCountFrames says; a web address is counted by its own component
  // from the download its entries then decode from.
  int CountFileFrames(const std::string& fileName);

  void SetModernStyling(bool autoGridWidth, int thumbWidth, int thumbHeight, bool softShadow,
                        bool darkColors);
  // The thumbnail box in logical pixels. Thumbnails are made again for a new size in the background as
  // they come into view: from the whole picture where it is held, by shrinking the thumbnail there when it
  // is big enough, else by decoding again.
  void SetThumbSize(int width, int height);
  int GridWidth() const { return 1; }
  QSize ThumbSize() const { return QSize(thumbW_, thumbH_); }
  bool SoftShadow() const { return softShadow_; }
  bool DarkColors() const { return darkColors_; }
  void SetPanGestures(bool on);

  TIEStoreType StoreType = ietNormal;
  int MultiSelectionOptions = 0;
  // Loading settings. EXIF orientation is applied by default, as photos are expected upright.
  bool EnableAdjustOrientation = true;
  bool EnableLoadEXIFThumbnails = false;
  bool EnableLoadExplorerThumbnails = false;
  bool WicFastLoading = false;
  TIEDefaultText DefaultTopText = iedtNone, DefaultBottomText = iedtNone, DefaultInfoText = iedtNone;

  // Events (GUI thread). OnImageSelect fires only for selections made by the user with mouse or keyboard.
  std::function<void(QObject* sender, int idx)> OnImageSelect;
  std::function<void(QObject* sender, int idx)> OnImageAdded;
  std::function<void(QObject* sender, int idx)> OnImageLoaded;
  // Loading progress in percent and the end of each load (GUI thread; decodes on workers post them).
  // OnFinishWork is sent only while OnIOProgress is assigned.
  std::function<void(QObject* sender, int percent)> OnIOProgress;
  std::function<void(QObject* sender)> OnFinishWork;
  // An entry whose file could not be read: the handler may draw its own picture into bitmap (it holds the
  // file icon) and set handled; the entry then shows it as a custom image (GUI thread).
  std::function<void(QObject* sender, TIEBitmap& bitmap, int idx, bool& handled)> OnWrongImage;
  // Called on the decoding thread as a decode of an entry starts (diagnostics and tests).
  std::function<void(const std::string& name)> OnDecodeStart;

  // Queues the decodes of the entries in view (and a few beyond) that have no picture yet; runs after every
  // paint of the strip.
  void DecodeVisibleEntries();
  // Waits until no background decode is queued or running, then delivers their results (tests, screenshot).
  void WaitForDecodes();
  // Replaces the decoder of every I/O component of the strip (tests); set before adding entries.
  void SetLoader(TStripLoader loader);
  // Worker threads for deferred decodes and decodes ahead (0: decode on the GUI thread when needed).
  void SetWorkerThreads(int n);
  int WorkerThreads() const { return maxWorkers_; }

  // Decodes ahead, on the worker pool and in order, the plain names that are about to be added; InsertImage
  // of such a name takes its result (waiting for it if it is still running). Without workers it does nothing.
  void PrefetchImages(const QStringList& names);
  // Whether the next prefetched decode of name is finished (true when none is pending for it).
  bool PrefetchReady(const QString& name) const;
  // Forgets prefetched decodes not yet taken; running ones finish on their thread.
  void CancelPrefetch();

  // The shared thumbnail cache: read before decoding a plain file for its thumbnail, written after
  // (off by default; the program turns it on). Set before adding entries.
  void SetThumbnailCache(TThumbnailCacheOptions options);

  // Whole pictures kept beyond thumbnails: a budget in bytes (default: a quarter of physical memory) and
  // what is held now.
  void SetPictureBudget(int64_t bytes);
  int64_t PictureBudget() const { return budget_.Budget(); }
  int64_t PictureBytesHeld() const;
  int PicturesHeld() const;
  // Whole-picture decodes so far (a re-decode of a dropped picture counts again).
  int FullDecodes() const { return fullDecodes_; }

 signals:
  // A prefetched decode finished (GUI thread).
  void PrefetchFinished();

 public:
 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void startDrag(Qt::DropActions supportedActions) override;
  void updateGeometries() override;

 public:
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

 protected:
 private:
  friend class TZidorErMIO;
  friend class TStripDelegate;
  using EntryPtr = std::shared_ptr<TIEImageInfo>;

  EntryPtr EntryAt(int idx) const;
  int RowOf(quint64 key) const;
  void FireUserSelect(int idx);
  void FlushSelection();
  // Decodes an entry that is not decoded yet (any thread), or, with full, whose whole picture is not held;
  // true when a decode ran.
  bool DecodeEntry(const EntryPtr& e, bool full = false);
  void DecodeDeferred(const EntryPtr& e, const std::string& name, bool full);
  // One frame of file through its component (takes the component's lock); delay as the file gives it.
  TStripLoadResult LoadFrame(TStripIO& io, const std::string& file, int frame,
                             const TStripLoadOptions& options, std::shared_ptr<TIEBitmap>& picture,
                             std::unique_ptr<TIOParams>& params, int& delay);
  void DecodeImmediate(const EntryPtr& e, const std::string& name, TIOFileType fileFormat, int sourceIndex,
                       bool full);
  void StoreResult(const EntryPtr& e, const std::string& name, std::shared_ptr<TIEBitmap> picture,
                   std::unique_ptr<TIOParams> params, bool ok, const std::string& why, bool fileIcon,
                   int delayMs, bool setDelay, bool fullPicture = true, QImage thumb = QImage());
  TStripLoadOptions LoadOptions(TColor background, bool thumbnail);
  void Post(std::function<void()> f);
  // Runs job on a worker ahead of the thumbnails waiting (at once without workers).
  void RunAhead(std::function<void()> job);
  void WaitAheadIdle();
  // Decodes an entry the decode queue hands over (a worker) and posts its delivery.
  void DecodeWanted(const EntryPtr& e);
  void RunPrefetch(TStripPrefetchJob& job);
  // The component of a multi-frame file; shared so that Clear can let go of it while a decode still uses it.
  std::shared_ptr<TStripIO> PerFileIO(const std::string& fileName);
  // GUI thread: takes over a finished decode (parameters, repaint, OnImageLoaded).
  void TakeOver(const EntryPtr& e);
  void DeliverDecoded(quint64 key);
  void CommitParams(const EntryPtr& e);
  bool AppendComposedGif(TStream& stream);
  QImage MakeThumb(const TIEBitmap& picture) const;
  // Writes a thumbnail to the shared cache: on the writer threads when the strip has workers.
  void KeepInCache(const std::shared_ptr<const TThumbnailCache>& cache, const std::string& name,
                   const QImage& thumb, const TIOParams& params, const TThumbnailWant& want);
  // The width of the thumbnail box in device pixels: thumbnails made for another are stale.
  int ThumbBox() const;
  bool ThumbStale(const TIEImageInfo& e) const { return e.thumbBox_ != ThumbBox(); }
  // Makes a stale thumbnail again without decoding (any thread, decode lock held); false when only a
  // decode can.
  bool RemakeThumb(const EntryPtr& e);
  // A thumbnail of a plain file from the shared cache, with its parameters, when one stands for the file
  // (io reads another program's file's header; called with io's lock held).
  static bool CachedThumb(const TThumbnailCache& cache, TStripIO& io, const std::string& name,
                          const TStripLoadOptions& options, QImage& thumb, TIOParams& params);

  TZidorErMIO mio_;
  TStripModel* model_ = nullptr;
  TStripDelegate* delegate_ = nullptr;
  std::atomic<int> thumbW_{200}, thumbH_{150};
  std::atomic<double> dpr_{1.0};  // the screen's device pixel ratio, read by decodes on workers
  bool softShadow_ = true;
  bool darkColors_ = false;
  quint64 nextKey_ = 1;
  quint64 generation_ = 1;                     // counts Clear calls
  std::unique_ptr<QTemporaryDir> dragCopies_;  // copies of archive members dragged out
  // The row at the top of the view when rows were last inserted or removed, and where it was: kept there
  // at the next layout, so rows added above (a drop before the user's place) do not move what is seen.
  quint64 placeKey_ = 0;
  int placeY_ = 0;
  void KeepPlace();
  bool selectionPending_ = false;
  bool scrollWanted_ = false;
  quint64 pendingSelectionKey_ = 0;

  std::unique_ptr<TStripIO> io_;  // immediate decodes
  TStripLoader loader_;
  mutable std::mutex ioListLock_;
  std::vector<std::shared_ptr<TStripIO>> perFileIO_;
  // The component a web address was last counted with, holding its download: it outlives the one Clear
  // that a drop of a multi-frame file makes between its count and its entries, so that those decode from
  // the same copy. Under ioListLock_.
  std::shared_ptr<TStripIO> counted_;
  bool countedSurvivedClear_ = false;

  TStripIcons icons_;
  std::shared_ptr<const TThumbnailCache> ThumbCache() const;
  mutable std::mutex cacheLock_;
  std::shared_ptr<const TThumbnailCache> thumbCache_;
  std::atomic<int> maxWorkers_{2};  // read by decodes on the workers
  // Declared before the parts that run on it, so that it goes after them.
  QThreadPool pool_;
  QThreadPool writePool_;  // thumbnails going to the shared cache
  std::mutex aheadLock_;
  std::condition_variable aheadIdle_;
  std::deque<std::function<void()>> ahead_;
  int aheadRunning_ = 0;  // tasks started by RunAhead and not finished
  TStripDecodeQueue queue_;
  TStripPrefetcher prefetch_;
  TPictureBudget budget_;
  std::atomic<int> fullDecodes_{0};
};

}  // namespace lightbox
