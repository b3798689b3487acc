// The camera-raw engine of this platform: LibRaw (thread-safe build), one processor object per call.
#pragma once

#include <libraw/libraw.h>

#include <memory>

namespace lightbox {

class TStream;

// Which engine a camera-raw read or probe uses, resolved from IEGlobalSettings().ActiveCameraRawEngine.
enum class TCameraRawEngine { LibRaw, ImagingService, None };

// ieenAuto, ieenDLL and ieenLegacy resolve to LibRaw, ieenWIC to the imaging service (none here),
// ieenNone to no engine. ieenNative raises EIEException: there is no built-in raw decoder.
TCameraRawEngine ResolveCameraRawEngine(bool forProbe);

// A fresh processor with the library's console messages silenced and its memory capped for the current
// pixel limit. Null when it cannot be created.
std::unique_ptr<LibRaw> NewCameraRawProcessor();

// LibRaw input over one of our streams, from its position at construction to its end.
class TCameraRawStreamSource : public LibRaw_abstract_datastream {
 public:
  explicit TCameraRawStreamSource(TStream& stream);
  int valid() override { return 1; }
  int read(void* ptr, size_t size, size_t nmemb) override;
  int seek(INT64 offset, int whence) override;
  INT64 tell() override { return pos_; }
  INT64 size() override { return size_; }
  int get_char() override;
  char* gets(char* s, int n) override;
  int scanf_one(const char* fmt, void* val) override;
  int eof() override { return pos_ >= size_; }
  void* make_jas_stream() override { return nullptr; }

 private:
  TStream& stream_;
  int64_t base_ = 0;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

}  // namespace lightbox
