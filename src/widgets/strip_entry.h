// One entry of the strip's store: a file, or a file::frame whose decoding is deferred, with its thumbnail,
// captions and parameter slot.
#pragma once

#include <QImage>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "image/ie_types.h"

namespace lightbox {

class TIEBitmap;
class TIOParams;

enum TIEStoreType : uint8_t { ietNormal, ietThumb, ietFastThumb };
enum TIESourceType : uint8_t { iestDefault, iestFileIcon, iestFolderIcon, iestDeviceIcon, iestCustomImage };
enum TIEDefaultText : uint8_t { iedtNone, iedtFilename, iedtFilenameNoExt, iedtImageDimensions };
enum TIEMultiSelectionOption : uint8_t { iemoDontSelectOnAdd = 1 };

// Fields written by decodes are guarded by DataLock; the parameter slot is touched only on the GUI thread.
class TIEImageInfo {
 public:
  std::string Filename;
  int ID = -1;
  bool OnDemand = false;
  // The decoded picture, or the placeholder after a failure; empty when the whole picture was not kept.
  std::shared_ptr<const TIEBitmap> image;
  QImage cacheImage;  // the drawn thumbnail
  QString TopText, BottomText, InfoText;
  TColor Background = 0xFFFFFF;
  int DTime = 100;
  TIESourceType SourceType = iestDefault;
  int ImageOriginalWidth = 0, ImageOriginalHeight = 0;
  std::string WrongReason;  // why the file could not be read (placeholder entries)
  std::string WrongName;    // the name that could not be read (Filename stays empty after a failure)
  std::string LoadWarning;  // what a successful load overlooked (damaged data), for the tooltip

 private:
  friend class TZidorErMView;
  friend class TZidorErMIO;
  friend class TStripModel;
  friend class TPictureBudget;
  friend class TStripDecodeQueue;
  friend struct TStripItemLook LookOf(const TIEImageInfo& entry);
  quint64 key_ = 0;
  bool decoded_ = false;      // has its thumbnail and parameters (or the placeholder)
  int thumbBox_ = 0;          // the box width, in device pixels, its thumbnail was made for
  int64_t pictureBytes_ = 0;  // size of `image` counted against the budget (0: not counted)
  std::mutex decodeLock_;     // held for a whole decode of this entry
  mutable std::mutex dataLock_;
  std::unique_ptr<TIOParams> params_;         // the parameter slot (GUI thread)
  std::unique_ptr<TIOParams> pendingParams_;  // parameters of a decode not yet taken over by the GUI
  bool pendingNotify_ = false;
  bool pendingLoaded_ = false;
  std::atomic<bool> removed_{false};
};

}  // namespace lightbox
