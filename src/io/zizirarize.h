// ZIziraRiZE: the single-image I/O component. Loads one image (one frame or page of a file) into a
// TIEBitmap and fills a TIOParams, dispatching by file-type id to the format's reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/format_row.h"
#include "image/ie_types.h"
#include "platform/web_fetch.h"
#include "streams/load_context.h"
#include "streams/load_limits.h"
#include "streams/progress.h"

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;

enum TIETask : uint8_t { ietUnknown = 0, ietLoading = 1 };

using TIENotifyEvent = std::function<void(void* Sender)>;

// Splits "name::N" into the name and the frame index (0 when the suffix is not a number); a name without
// "::" is returned unchanged with index 0. hadSuffix (optional) tells whether a suffix was present.
std::string SplitFrameSuffix(const std::string& name, int32_t& index, bool* hadSuffix = nullptr);

class ZIziraRiZE {
 public:
  ZIziraRiZE();
  // Loads go into an attached bitmap (not owned).
  explicit ZIziraRiZE(TIEBitmap* attached);
  virtual ~ZIziraRiZE();
  ZIziraRiZE(const ZIziraRiZE&) = delete;
  ZIziraRiZE& operator=(const ZIziraRiZE&) = delete;

  // Target bitmap: the attached one, else the component's own.
  TIEBitmap* AttachedIEBitmap() const { return attached_; }
  void SetAttachedIEBitmap(TIEBitmap* bitmap);
  TIEBitmap* IEBitmap();

  // The parameters of the last image (the target bitmap's own when it carries them).
  TIOParams& Params();

  // True when the last operation failed or was cancelled.
  bool Aborting() const { return fAborting; }
  // Setting it during a load (from a progress event or another thread) stops the load.
  void SetAborting(bool v) {
    fAborting = v;
    if (v) fCancel = true;
  }
  // Why the last load failed, as the reader or the dispatch put it; empty after a success or when nobody
  // said.
  const std::string& AbortReason() const { return fAbortReason; }

  // Load in a worker thread (only when loading into an attached bitmap). The call returns at once; wait
  // with WaitForThreads or OnFinishWork.
  bool AsyncMode = false;
  bool AutoAdjustDPI = false;
  bool WicFastLoading = false;
  bool StreamHeaders = false;
  TColor Background = 0xFFFFFF;  // handed to readers that need one (PNG), and set from what they found
  TIEGIFFrameCaching GIFFrameCaching = iefcAuto;

  // The pixel limit and thread count of this component's loads; -1 fields take the global settings' value
  // when a load starts. Each load resolves them once and hands them to its reader and to the bitmap.
  TIELoadLimits Limits;

  // How web addresses are fetched (size cap, timeouts, redirects, the certificates trusted).
  TIEFetchOptions Fetch;
  // Keep the last web address's bytes (or a name inside an archive: its entry's) and load that name again
  // from them, so that the frames of a multi-frame file are fetched once. Off by default: every load of
  // such a name fetches it anew.
  bool KeepDownload = false;
  // Lets the kept bytes go (the file they came from changed).
  void DropKeptDownload();

  TIEProgressEvent OnProgress;  // (Sender, per) with per in 0..100
  TIENotifyEvent OnFinishWork;  // after every load
  TIETask ProgressTask() const { return progressTask_; }

  // Loads; FileFormat 0 detects it. A file name may end in "::N" (frame N).
  bool LoadFromFile(const std::string& FileName, TIOFileType FileFormat = 0);
  bool LoadFromStream(TStream& Stream, TIOFileType FileFormat = 0);
  bool LoadFromFileFormat(const std::string& FileName, TIOFileType FileFormat);
  bool LoadFromStreamFormat(TStream& Stream, TIOFileType FileFormat);

  // Per-format loads (names without suffix). TIFF returns the page count or -1, GIF the frame count.
  int32_t LoadFromFileTIFF(const std::string& FileName);
  int32_t LoadFromFileGIF(const std::string& FileName);
  bool LoadFromFileJpeg(const std::string& FileName);
  bool LoadFromFilePCX(const std::string& FileName);
  bool LoadFromFileBMP(const std::string& FileName);
  bool LoadFromFileICO(const std::string& FileName);
  bool LoadFromFileCUR(const std::string& FileName);
  bool LoadFromFilePNG(const std::string& FileName);
  bool LoadFromFileTGA(const std::string& FileName);
  bool LoadFromFilePXM(const std::string& FileName);
  bool LoadFromFileJP2(const std::string& FileName);
  bool LoadFromFileJ2K(const std::string& FileName);
  bool LoadFromFileWBMP(const std::string& FileName);
  bool LoadFromFileDCX(const std::string& FileName);
  bool LoadFromFileRAW(const std::string& FileName);
  bool LoadFromFileBMPRAW(const std::string& FileName);
  bool LoadFromFilePSD(const std::string& FileName);
  bool LoadFromFileDICOM(const std::string& FileName);

  int32_t LoadFromStreamTIFF(TStream& Stream);
  int32_t LoadFromStreamGIF(TStream& Stream);
  bool LoadFromStreamJpeg(TStream& Stream);
  bool LoadFromStreamPCX(TStream& Stream);
  bool LoadFromStreamBMP(TStream& Stream);
  bool LoadFromStreamICO(TStream& Stream);
  bool LoadFromStreamCUR(TStream& Stream);
  bool LoadFromStreamPNG(TStream& Stream);
  bool LoadFromStreamTGA(TStream& Stream);
  bool LoadFromStreamPXM(TStream& Stream);
  bool LoadFromStreamJP2(TStream& Stream);
  bool LoadFromStreamJ2K(TStream& Stream);
  bool LoadFromStreamWBMP(TStream& Stream);
  bool LoadFromStreamDCX(TStream& Stream);
  bool LoadFromStreamRAW(TStream& Stream);
  bool LoadFromStreamBMPRAW(TStream& Stream);
  bool LoadFromStreamPSD(TStream& Stream);
  bool LoadFromStreamDICOM(TStream& Stream);

  // Frames of the file as CountFileFrames counts them, under this component's limits. With KeepDownload a
  // web address (or a name inside an archive) is fetched (silently) into the kept download, so that its
  // frames then load from that copy.
  int32_t CountFrames(const std::string& FileName);

  // Frames First..First+Count-1 of a file whose format decodes a run of frames in one pass (DICOM, whose
  // frames that are fragments of their own decode side by side), each left as LoadFromFile("name::i")
  // would leave it: OnFrame gets its bitmap and parameters (valid during the call; false stops the run).
  // Silent (no events); false, with AbortReason, when the file cannot be read or a frame fails.
  using TIEFrameRunSink = std::function<bool(int32_t Index, TIEBitmap& Bitmap, TIOParams& Params)>;
  static bool DecodesFrameRuns(TIOFileType FileFormat);
  bool LoadFrameRun(const std::string& FileName, int32_t First, int32_t Count,
                    const TIEFrameRunSink& OnFrame);

  // Reads the parameters only (FileFormat 0: detect, Mode 2 for names, content for streams).
  bool ParamsFromFile(const std::string& FileName, TIOFileType FileFormat = 0);
  bool ParamsFromStream(TStream& Stream, TIOFileType FileFormat = 0);

  // Waits until every worker-thread load has finished.
  void WaitForThreads();

  // One row of the dispatch table (defined with the table).
  using Handler = TIEFormatRow;

 private:
  // What one load came to. Loaded is the component's Aborting flag cleared when the load ended (true at
  // once for a load handed to a worker thread); Count is the page or frame count of the TIFF and GIF int
  // forms: the body's count after a success, -1 (TIFF) or 0 (GIF) after a failure, -1 for a handed-off load.
  struct Outcome {
    bool Loaded = false;
    int32_t Count = 0;
  };
  class LoadScope;

  const Handler* FindHandler(TIOFileType id) const;
  void CheckTarget();
  Outcome FileForm(const Handler& h, const std::string& name);
  Outcome StreamForm(const Handler& h, TStream& stream, const std::string& name = "");
  // LoadFromStream with the name the loaded image keeps (empty for the caller's streams).
  bool StreamLoad(TStream& stream, TIOFileType id, const std::string& name);
  bool WebLoad(const std::string& url, TIOFileType id);
  // The bytes of a web address or a name inside an archive: the kept ones when they are that name's, else a
  // silent fetch or entry read (kept with KeepDownload). Null, with the reason, when it fails.
  std::shared_ptr<const TIESpillBuffer> FetchSilently(const std::string& name, std::string& why);
  bool ArchiveEntryLoad(const std::string& name, const std::string& archive, const std::string& entry);
  // The per-format forms: the named file (name set) or the stream.
  Outcome FormFor(TIOFileType id, const std::string* name, TStream* stream);
  Outcome RunLoadBody(const Handler& h, TStream* stream, const std::string& name);
  bool GenericLoad(TStream* stream, const std::string& name, TIOFileType id);
  // Fails the operation (with the reason when none was given yet) and sends the finish notification.
  bool FailLoad(const char* why);
  // Fails without any notification (the ids nothing is registered for), saying why.
  bool FailQuietly(const char* why);
  bool ServiceFileLoad(const std::string& name, TIOFileType id, TStream* stream = nullptr);
  bool ParamsLoad(TStream& stream, TIOFileType id, const std::string& name);
  bool ShouldRunAsync() const;
  void RunAsync(std::function<void()> job);
  bool OnWorkerThread() const;
  void StartNotification();
  void FinishNotification();
  void IntProgress(void* sender, int32_t per);

  // Read from any thread; written by the thread that runs the operation (see PublishAborting).
  std::atomic<bool> fAborting{false};
  std::atomic<bool> fCancel{false};  // a stop asked for while a load runs
  bool* fLoadFlag = nullptr;         // the running load's own flag, used on the loading thread only
  std::string fAbortReason;
  TIEProgressEvent fOnIntProgress;
  TIETask progressTask_ = ietUnknown;
  TIEBitmap* attached_ = nullptr;
  std::unique_ptr<TIEBitmap> own_;
  std::unique_ptr<TIOParams> params_;

  std::string keptName_;  // the address (or name inside an archive) whose bytes KeepDownload holds
  std::shared_ptr<const TIESpillBuffer> kept_;

  mutable std::mutex threadsLock_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> threadIds_;
};

}  // namespace lightbox
