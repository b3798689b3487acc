// TZidorErMView: the thumbnail strip. A one-column list whose rows are the entries of its multi-image store
// (a file, or a file::frame whose decoding is deferred), drawn by a delegate with thumbnail and captions.
//
// Threads: the strip lives on the GUI thread. Deferred entries that become visible are decoded on the
// strip's thread pool, visible rows first; a decode holds its entry's decode lock, so an entry is never
// decoded twice at once, and the result goes back to the GUI thread by a queued call. Painting never waits
// for a decode: it only reads an entry's data under a short data lock.
#pragma once

#include <QImage>
#include <QListView>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/ie_types.h"
#include "platform/qt/strip_io.h"

namespace lightbox {

class TIEBitmap;
class TIOParams;
class TStream;
class TZidorErMView;
class TStripModel;
class TStripDelegate;

enum TIEStoreType : uint8_t { ietNormal, ietThumb, ietFastThumb };
enum TIESourceType : uint8_t { iestDefault, iestFileIcon, iestFolderIcon, iestDeviceIcon, iestCustomImage };
enum TIEDefaultText : uint8_t { iedtNone, iedtFilename, iedtFilenameNoExt, iedtImageDimensions };
enum TIEMultiSelectionOption : uint8_t { iemoDontSelectOnAdd = 1 };

// One entry of the strip's store. Fields written by decodes are guarded by DataLock; the parameter slot is
// touched only on the GUI thread.
class TIEImageInfo {
 public:
  std::string Filename;
  int ID = -1;
  bool OnDemand = false;
  std::shared_ptr<const TIEBitmap> image;  // the decoded picture, or the placeholder after a failure
  QImage cacheImage;                       // the drawn thumbnail
  QString TopText, BottomText, InfoText;
  TColor Background = 0xFFFFFF;
  int DTime = 100;
  TIESourceType SourceType = iestDefault;
  int ImageOriginalWidth = 0, ImageOriginalHeight = 0;
  std::string WrongReason;  // why the file could not be read (placeholder entries)

 private:
  friend class TZidorErMView;
  friend class TZidorErMIO;
  friend class TStripModel;
  friend struct TStripItemLook LookOf(const TIEImageInfo& entry);
  quint64 key_ = 0;
  std::mutex decodeLock_;  // held for a whole decode of this entry
  mutable std::mutex dataLock_;
  std::unique_ptr<TIOParams> params_;         // the parameter slot (GUI thread)
  std::unique_ptr<TIOParams> pendingParams_;  // parameters of a decode not yet taken over by the GUI
  bool pendingNotify_ = false;
  bool pendingLoaded_ = false;
  std::atomic<bool> removed_{false};
};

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
  void Clear();

  int ImageCount() const;
  int SelectedImage() const;
  // A program selection: OnImageSelect does not fire.
  void SetSelectedImage(int idx);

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

  void SetModernStyling(bool autoGridWidth, int thumbWidth, int thumbHeight, bool softShadow,
                        bool darkColors);
  int GridWidth() const { return 1; }
  QSize ThumbSize() const { return QSize(thumbW_, thumbH_); }
  bool SoftShadow() const { return softShadow_; }
  bool DarkColors() const { return darkColors_; }
  void SetPanGestures(bool on);

  TIEStoreType StoreType = ietNormal;
  int MultiSelectionOptions = 0;
  TIEDefaultText DefaultTopText = iedtNone, DefaultBottomText = iedtNone, DefaultInfoText = iedtNone;

  // Events (GUI thread). OnImageSelect fires only for selections made by the user with mouse or keyboard.
  std::function<void(QObject* sender, int idx)> OnImageSelect;
  std::function<void(QObject* sender, int idx)> OnImageAdded;
  std::function<void(QObject* sender, int idx)> OnImageLoaded;
  // Called on the decoding thread as a decode of an entry starts (diagnostics and tests).
  std::function<void(const std::string& name)> OnDecodeStart;

  // Queues the decodes of the entries in view (and a few beyond) that have no picture yet; runs after every
  // paint of the strip.
  void DecodeVisibleEntries();
  // Waits until no background decode is queued or running, then delivers their results (tests, screenshot).
  void WaitForDecodes();
  // Replaces the decoder of every I/O component of the strip (tests); set before adding entries.
  void SetLoader(TStripLoader loader);
  // Worker threads for deferred decodes (0: decode on the GUI thread when drawn).
  void SetWorkerThreads(int n);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  friend class TZidorErMIO;
  friend class TStripDelegate;
  using EntryPtr = std::shared_ptr<TIEImageInfo>;

  EntryPtr EntryAt(int idx) const;
  int RowOf(quint64 key) const;
  void FireUserSelect(int idx);
  void FlushSelection();
  // Decodes an entry that has no picture (any thread); true when a decode ran.
  bool DecodeEntry(const EntryPtr& e);
  void DecodeDeferred(const EntryPtr& e, const std::string& name);
  void DecodeImmediate(const EntryPtr& e, const std::string& name, TIOFileType fileFormat, int sourceIndex);
  void StoreResult(const EntryPtr& e, const std::string& name, std::shared_ptr<TIEBitmap> picture,
                   std::unique_ptr<TIOParams> params, bool ok, const std::string& why, bool fileIcon,
                   int delayMs, bool setDelay);
  TStripIO& PerFileIO(const std::string& fileName);
  // GUI thread: takes over a finished decode (parameters, repaint, OnImageLoaded).
  void TakeOver(const EntryPtr& e);
  void DeliverDecoded(quint64 key);
  void CommitParams(const EntryPtr& e);
  bool AppendComposedGif(TStream& stream);
  void StartWorkers();
  EntryPtr NextWanted();
  QImage MakeThumb(const TIEBitmap& picture) const;
  std::shared_ptr<TIEBitmap> Placeholder(const std::string& fileName, QImage& thumb);
  void EnsureIcon(const QString& fileName);

  TZidorErMIO mio_;
  TStripModel* model_ = nullptr;
  TStripDelegate* delegate_ = nullptr;
  std::atomic<int> thumbW_{200}, thumbH_{150};
  bool softShadow_ = true;
  bool darkColors_ = false;
  quint64 nextKey_ = 1;
  bool selectionPending_ = false;
  bool scrollWanted_ = false;
  quint64 pendingSelectionKey_ = 0;

  std::unique_ptr<TStripIO> io_;  // immediate decodes
  TStripLoader loader_;
  mutable std::mutex ioListLock_;
  std::vector<std::unique_ptr<TStripIO>> perFileIO_;

  // Placeholder icons by file suffix, fetched on the GUI thread, read by workers.
  mutable std::mutex iconLock_;
  std::unordered_map<std::string, QImage> icons_;

  // Deferred decodes wanted, in order; replaced wholesale as the view scrolls.
  std::mutex queueLock_;
  std::deque<std::weak_ptr<TIEImageInfo>> wanted_;
  int running_ = 0;
  int maxWorkers_ = 2;
  QThreadPool pool_;
  std::atomic<bool> stopping_{false};
};

}  // namespace lightbox
