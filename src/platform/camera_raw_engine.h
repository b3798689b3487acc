// The camera-raw engine of this platform: LibRaw (thread-safe build), one processor object per call.
#pragma once

#include <libraw/libraw.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace lightbox {

class TStream;

// Which engine a camera-raw read or probe uses, resolved from IEGlobalSettings().ActiveCameraRawEngine.
enum class TCameraRawEngine { LibRaw, ImagingService, None };

// ieenAuto, ieenDLL and ieenLegacy resolve to LibRaw, ieenWIC to the imaging service (none here),
// ieenNone to no engine. ieenNative raises EIEException: there is no built-in raw decoder.
TCameraRawEngine ResolveCameraRawEngine(bool forProbe);

// A fresh processor with the library's console messages silenced and its memory capped for the load's
// pixel limit. Null when it cannot be created.
std::unique_ptr<LibRaw> NewCameraRawProcessor(int64_t pixelLimit);

// How much work the engine may spend reading one file. Its header parsers trust counts from the file and
// read on past the end without failing (a few KB can keep them busy for minutes), so reads that start at
// or past the end are counted and a read fails once there are too many or the time is up.
struct TCameraRawReadBudget {
  int64_t MaxReadsPastEnd = 4096;
  std::chrono::milliseconds Time{20000};
};

// Budgets: content sniffing must stay quick; a load gets more time to parse before it develops pixels.
inline constexpr TCameraRawReadBudget kCameraRawProbeBudget{256, std::chrono::milliseconds(500)};
inline constexpr TCameraRawReadBudget kCameraRawLoadBudget{4096, std::chrono::milliseconds(20000)};

// Counts a source's reads against its budget; Check throws the engine's own end-of-data exception (which
// the engine catches and reports as a failed call) once the budget is spent.
class TCameraRawReadGuard {
 public:
  explicit TCameraRawReadGuard(const TCameraRawReadBudget& budget);
  void Check(bool pastEnd) {
    if (pastEnd && ++pastEnd_ > budget_.MaxReadsPastEnd) Fail();
    if ((++calls_ & 4095) == 0 && std::chrono::steady_clock::now() > deadline_) Fail();
  }
  bool Spent() const { return spent_; }

 private:
  [[noreturn]] void Fail();
  TCameraRawReadBudget budget_;
  std::chrono::steady_clock::time_point deadline_;
  int64_t pastEnd_ = 0;
  uint64_t calls_ = 0;
  bool spent_ = false;
};

// LibRaw input over a file held in memory (the load's copy), within a read budget. Keeps the engine's own
// buffer source underneath for what it builds on it (embedded JPEG and JPEG 2000 data).
class TCameraRawBufferSource : public LibRaw_buffer_datastream {
 public:
  TCameraRawBufferSource(void* data, size_t size, const TCameraRawReadBudget& budget = kCameraRawLoadBudget);
  int read(void* ptr, size_t size, size_t nmemb) override;
  int get_char() override;
  int seek(INT64 offset, int whence) override;
  const TCameraRawReadGuard& Guard() const { return guard_; }

 private:
  TCameraRawReadGuard guard_;
};

// LibRaw input over one of our streams, from its position at construction to its end, within a read
// budget.
class TCameraRawStreamSource : public LibRaw_abstract_datastream {
 public:
  explicit TCameraRawStreamSource(TStream& stream,
                                  const TCameraRawReadBudget& budget = kCameraRawProbeBudget);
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
  TCameraRawReadGuard guard_;
  int64_t base_ = 0;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

}  // namespace lightbox
