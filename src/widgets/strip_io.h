// The strip's I/O components: one for decoding entries at once and one per multi-frame file for deferred
// entries. Each wraps a single-image loader and is used by one thread at a time (Lock).
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "image/ie_types.h"

namespace lightbox {

class TIEBitmap;
class TIOParams;

struct TStripLoadResult {
  bool Ok = false;
  std::string Why;  // for a failure: a sentence saying why the file could not be read
  // The picture is the whole image; false when a reduced decode or an embedded thumbnail stood in for it
  // (the parameters still describe the whole image).
  bool Full = true;
};

// How one load is made.
struct TStripLoadOptions {
  // Above zero: a picture that covers this box is enough (a thumbnail), so a reader may decode at reduced
  // size; zero: the whole image.
  int ThumbWidth = 0, ThumbHeight = 0;
  bool ExifThumbnail = false;  // an embedded thumbnail may stand in (with ThumbWidth)
  bool AdjustOrientation = true;
  bool WicFastLoading = false;
  bool AutoAdjustDpi = false;
  TColor Background = 0xFFFFFF;
  std::function<void(int percent)> OnProgress;
  std::function<void()> OnFinishWork;
  // Set from another thread to stop the load at its next progress report (a download at once).
  const std::atomic<bool>* Cancel = nullptr;
};

// A stand-in for the real decoder (tests): loads fileName's image imageIndex into target and params.
using TStripLoader = std::function<TStripLoadResult(const std::string& fileName, int imageIndex,
                                                    TIEBitmap& target, TIOParams& params)>;

class TStripIO {
 public:
  explicit TStripIO(std::string fileName = {});
  ~TStripIO();
  TStripIO(const TStripIO&) = delete;
  TStripIO& operator=(const TStripIO&) = delete;

  // The file a per-file component belongs to.
  const std::string& FileName() const { return fileName_; }
  // Held by the caller around Load and the reading of Params.
  std::mutex Lock;

  // Loads one image of fileName into target. imageIndex >= 0 selects the frame (the suffix-free form of a
  // frame name); fileFormat 0 detects the format. Errors are caught and count as a failed load.
  TStripLoadResult Load(const std::string& fileName, int imageIndex, TIOFileType fileFormat,
                        const TStripLoadOptions& options, TIEBitmap& target);
  void SetLoader(TStripLoader loader) { loader_ = std::move(loader); }

  // Frames of an animated GIF. A GIF frame is the composite of every frame before it, so frames are composed
  // in one pass and kept here until their entries take them; a frame is composed again only when asked
  // for after being taken (a new drop of the file). Call with Lock held.
  struct TComposedFrame {
    std::shared_ptr<TIEBitmap> Bitmap;
    std::unique_ptr<TIOParams> Params;
    int DelayMs = 0;
  };
  // Takes frame `index` of the GIF fileName, composing it (and a run of frames after it) when not kept.
  TStripLoadResult TakeGifFrame(const std::string& fileName, int index, TComposedFrame& out);
  // Frames of a file whose frames decode side by side (a DICOM study, see ZIziraRiZE::LoadFrameRun): frame
  // `index` is taken from a run decoded in one pass from it (the frames a scroll reaches next), kept here
  // until their entries take them. Ok is false, with Why, when the run did not give the frame; a load of
  // that frame alone then says why. Call with Lock held.
  bool DecodesFrameRuns();
  TStripLoadResult TakeRunFrame(const std::string& fileName, int index, const TStripLoadOptions& options,
                                TComposedFrame& out);
  // Forgets kept frames, composed or decoded in runs (the strip was cleared).
  void DropGifFrames();
  // Asks for DropGifFrames at the next use, without waiting for a decode that holds Lock.
  void RequestDropGifFrames() { dropGifWanted_ = true; }
  // The parameters the last Load left.
  TIOParams& Params();
  // The file's parameters from its header alone (size, depth, frames, orientation) into params; false when
  // they cannot be read, or under a stand-in decoder (which has no header reading).
  bool ReadParams(const std::string& fileName, TIOParams& params);

  // Follows the component's file: when its size or modification time changed since the component last
  // looked (a file replaced under the same name), kept frames, the open video and the format found are
  // forgotten. Call with Lock held.
  void FollowFile();
  // The format the file's frames are decoded with, found as the frame counter finds it (content first, the
  // name as the fallback), once per version of the file. Call with Lock held.
  TIOFileType FileFormat();
  // Closes the open video and forgets kept frames (the strip was cleared). Call with Lock held.
  void Release();
  // Frames of the component's file, counted once per version of it as StripCountFrames counts them; a web
  // address is fetched once for the count and its frames alike. Call with Lock held.
  int CountFrames();

 private:
  // Opens fileName in the media service unless it is the video already open; false when it is no video.
  bool OpenVideo(const std::string& fileName, std::string* why = nullptr);
  // Frame `frame` of a video through the media service, which keeps the file open for the next frame.
  TStripLoadResult LoadVideoFrame(const std::string& fileName, int frame, TIOFileType id, TIEBitmap& target);

  std::string fileName_;
  TStripLoader loader_;
  std::map<int, TComposedFrame> gifFrames_;
  std::set<int> gifTaken_;
  std::map<int, TComposedFrame> runFrames_;
  std::set<int> runTaken_;
  std::atomic<bool> dropGifWanted_{false};
  struct TStamp {
    int64_t Size = -1, MTimeNs = 0;
    bool operator==(const TStamp&) const = default;
  };
  static TStamp StampOf(const std::string& fileName);
  TStamp fileStamp_;
  TIOFileType format_ = -1;  // not found yet
  int frames_ = -1;          // not counted yet
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The format id a deferred entry's file is loaded with, found as the frame counter finds it: the content,
// else the registry's id for its extension, else the media service's names (0 when not recognised).
TIOFileType StripFormatOfFile(const std::string& fileName);

// Whether a file holds a format the system loads: recognised by content, else by its extension, or a video
// name the media service takes.
bool StripIsImageFile(const std::string& fileName);

// The extensions of every file kind the strip loads ("jpg", "tif", "mp4"...), lower case, sorted, for
// the open dialog's filter.
std::vector<std::string> StripReadableExtensions();

// The paths inside an archive of its image entries, one per frame; empty for a file that is no archive.
std::vector<std::string> StripArchiveMemberNames(const std::string& fileName);

// How many images a file holds (0: none the system can load).
int StripCountFrames(const std::string& fileName);

// File names as the file system has them (bytes) and as the widgets show them. A name that is not valid
// UTF-8 keeps each stray byte as a lone surrogate (U+DC80 + byte), so that it round-trips: Qt's own file
// classes cannot open such names, so the file system is asked through these.
QString StripNameText(const std::string& bytes);
std::string StripNameBytes(const QString& name);
bool StripIsFile(const QString& name);
bool StripIsDir(const QString& name);
bool StripExists(const QString& name);
QString StripAbsoluteName(const QString& name);
// The readable files of a folder (not its subfolders), sorted by name as people sort (case ignored).
QStringList StripFolderFiles(const QString& folder);

// The name and the 0-based frame index of a name with a frame suffix ("a.tif::3").
void SplitStripName(const std::string& name, std::string& fileName, int& frame);

}  // namespace lightbox
