// The media service of this platform: FFmpeg (libavformat, libavcodec, libswscale). Only the container
// formats listed in media_service.cpp are opened, so text and other data FFmpeg would also accept are
// refused. A frame is reached by seeking to the key frame at or before it and decoding forward from there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "streams/load_limits.h"

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// One open video: its container, the decoder of its first video stream and the position decoding has
// reached, so that frames asked for in order are decoded without seeking again. Used by one thread at a time.
class TIEMediaFile {
 public:
  TIEMediaFile();
  ~TIEMediaFile();
  TIEMediaFile(const TIEMediaFile&) = delete;
  TIEMediaFile& operator=(const TIEMediaFile&) = delete;

  // Opens a video read from stream (taken over). False, with the reason in why, when the data is not a
  // video in a supported container, has no decodable video stream or frames beyond the pixel limit. The
  // decoder runs under `limits` (the default: the global settings'), on at most 4 threads.
  bool Open(std::unique_ptr<TStream> stream, std::string& why, const TIELoadLimits& limits = {});
  bool OpenFile(const std::string& fileName, std::string& why, const TIELoadLimits& limits = {});
  void Close();
  bool IsOpen() const;
  const std::string& FileName() const;

  // Frames the video holds: the container's count, else its video packets counted (files up to 256 MB; the
  // count of a named file is kept for its next opening while its size and modification time stay),
  // else its duration times its frame rate. Frames past the real end of a count that was too high load as
  // the last frame.
  int32_t FrameCount() const;
  // Delay between frames in hundredths of a second.
  double FrameDelay() const;

  // Decodes frame index into bitmap (ie24RGB) and fills params (size, frame count and index, delay).
  // Failures set Aborting through progress with the reason.
  bool LoadFrame(int32_t index, TIEBitmap& bitmap, TIOParams& params, TProgressRec& progress);

  // Frames decoded and seeks made since the file was opened (for tests and benchmarks).
  int64_t FramesDecoded() const;
  int64_t Seeks() const;

 private:
  // Open for a stream read from the file fileName (empty: not a named file, whose counts are not kept).
  bool OpenNamed(std::unique_ptr<TStream> stream, const std::string& fileName, std::string& why,
                 const TIELoadLimits& limits);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens fileName, loads frame index and closes it again.
bool IEMediaLoadFrame(const std::string& fileName, int32_t index, TIEBitmap& bitmap, TIOParams& params,
                      TProgressRec& progress);

}  // namespace lightbox
