// The strip's I/O components: one for decoding entries at once and one per multi-frame file for deferred
// entries. Each wraps a single-image loader and is used by one thread at a time (Lock).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "image/ie_types.h"

namespace lightbox {

class TIEBitmap;
class TIOParams;

struct TStripLoadResult {
  bool Ok = false;
  std::string Why;  // for a failure: a sentence saying why the file could not be read
};

// A stand-in for the real decoder (tests): loads fileName's image imageIndex into target and params.
using TStripLoader = std::function<TStripLoadResult(const std::string& fileName, int imageIndex, TIEBitmap& target,
                                                    TIOParams& params)>;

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
  TStripLoadResult Load(const std::string& fileName, int imageIndex, TIOFileType fileFormat, TColor background,
                        bool autoAdjustDpi, TIEBitmap& target);
  void SetLoader(TStripLoader loader) { loader_ = std::move(loader); }
  // The parameters the last Load left.
  TIOParams& Params();

 private:
  std::string fileName_;
  TStripLoader loader_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The format id a deferred entry's file is loaded with: the registry's id for its extension, else content
// detection (0 when not recognised).
TIOFileType StripFormatOfFile(const std::string& fileName);

// How many images a file holds (0: none the system can load).
int StripCountFrames(const std::string& fileName);

// The name and the 0-based frame index of a name with a frame suffix ("a.tif::3").
void SplitStripName(const std::string& name, std::string& fileName, int& frame);

}  // namespace lightbox
