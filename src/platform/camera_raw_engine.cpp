/*
 * Picks the camera-raw engine, sets up LibRaw processors, and feeds LibRaw from memory or from a
 * stream under a read budget. Both sources pass their reads and seeks through a
 * TCameraRawReadGuard, which throws LibRaw's own end-of-data exception once the budget is spent.
 * The probe ties these together: it resolves the engine, creates a processor, opens the stream
 * through a source and puts the stream position back.
 */
#include "platform/camera_raw_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "image/ie_types.h"
#include "image/settings.h"
#include "platform/format_services.h"
#include "streams/load_limits.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

// The library reports memory and data errors on stderr by default; we report through Aborting instead.
void QuietMemoryError(void*, const char*, const char*) {}
void QuietDataError(void*, const char*, const int) {}

}  // namespace

TCameraRawEngine ResolveCameraRawEngine(bool forProbe) {
  switch (IEGlobalSettings().ActiveCameraRawEngine) {
    case ieenNative:
      throw EIEException(forProbe ? "Camera raw: no native decoder (11005)"
                                  : "Camera raw: no native decoder (11004)");
    case ieenWIC:
      return TCameraRawEngine::ImagingService;
    case ieenNone:
      return TCameraRawEngine::None;
    default:
      return TCameraRawEngine::LibRaw;
  }
}

std::unique_ptr<LibRaw> NewCameraRawProcessor(int64_t pixelLimit) {
  // nothrow covers only the object's own allocation; a bad_alloc from inside the constructor still
  // reaches the caller, and the probe catches it.
  std::unique_ptr<LibRaw> raw(new (std::nothrow) LibRaw(LIBRAW_OPTIONS_NONE));
  if (!raw) return nullptr;
  raw->set_memerror_handler(QuietMemoryError, nullptr);
  raw->set_dataerror_handler(QuietDataError, nullptr);
  // Working buffers hold up to 8 bytes per pixel (four 16-bit channels); a little head room above that
  // for the raw data itself, within the library's own 2 GiB ceiling.
  const int64_t pixels = std::max<int64_t>(pixelLimit, 1);
  // For example, 100,000,000 pixels give 762 + 16 = 778 MB.
  const int64_t mb = std::clamp<int64_t>(pixels * 8 / (1 << 20) + 16, 16, 2048);
  raw->imgdata.params.max_raw_memory_mb = unsigned(mb);
  return raw;
}

TCameraRawReadGuard::TCameraRawReadGuard(const TCameraRawReadBudget& budget)
    : budget_(budget), deadline_(std::chrono::steady_clock::now() + budget.Time) {}

void TCameraRawReadGuard::Fail() {
  // Set before the throw, so Spent() can still tell an exhausted budget from an ordinary failure
  // after LibRaw has swallowed the exception.
  spent_ = true;
  throw LIBRAW_EXCEPTION_IO_EOF;
}

TCameraRawBufferSource::TCameraRawBufferSource(void* data, size_t size, const TCameraRawReadBudget& budget)
    : LibRaw_buffer_datastream(data, size), guard_(budget) {}

int TCameraRawBufferSource::read(void* ptr, size_t size, size_t nmemb) {
  // Only a read that starts at or past the end counts; one that starts before it and runs over
  // does not.
  guard_.Check(tell() >= this->size());
  return LibRaw_buffer_datastream::read(ptr, size, nmemb);
}

int TCameraRawBufferSource::get_char() {
  guard_.Check(tell() >= size());
  return LibRaw_buffer_datastream::get_char();
}

int TCameraRawBufferSource::seek(INT64 offset, int whence) {
  // Seeks cost nothing, but a parser loop may seek without reading: count them towards the time.
  guard_.Check(false);
  return LibRaw_buffer_datastream::seek(offset, whence);
}

TCameraRawStreamSource::TCameraRawStreamSource(TStream& stream, const TCameraRawReadBudget& budget)
    : stream_(stream), guard_(budget) {
  // LibRaw's offsets count from here, so offset 0 need not be the start of the stream.
  base_ = stream.Position();
  size_ = std::max<int64_t>(stream.Size() - base_, 0);
}

int TCameraRawStreamSource::read(void* ptr, size_t size, size_t nmemb) {
  guard_.Check(pos_ >= size_);
  if (size == 0 || nmemb == 0 || pos_ >= size_) return 0;
  // The item count is capped first so that the product cannot overflow, then the bytes are cut to
  // what is left.
  const int64_t want =
      std::min<int64_t>(int64_t(std::min<size_t>(nmemb, size_t(INT64_MAX) / size) * size), size_ - pos_);
  // seek moves only pos_, so the stream is positioned here before each read.
  stream_.SetPosition(base_ + pos_);
  const int64_t got = std::max<int64_t>(stream_.Read(ptr, want), 0);
  pos_ += got;
  // Counts whole items, while pos_ moves by bytes: with 10 bytes left, a full read of three 4-byte
  // items returns 2 and advances 10.
  return int(got / int64_t(size));
}

int TCameraRawStreamSource::seek(INT64 offset, int whence) {
  guard_.Check(false);
  int64_t to = offset;
  if (whence == SEEK_CUR)
    to = pos_ + offset;
  else if (whence == SEEK_END)
    to = size_ + offset;
  else if (whence != SEEK_SET)
    return -1;
  // A target outside the data lands on the nearest end and still succeeds, which keeps pos_ within
  // 0..size_.
  pos_ = std::clamp<int64_t>(to, 0, size_);
  return 0;
}

int TCameraRawStreamSource::get_char() {
  uint8_t c = 0;
  // Going through uint8_t keeps a 0xFF byte as 255, distinct from the -1 for no data.
  return read(&c, 1, 1) == 1 ? int(c) : -1;
}

char* TCameraRawStreamSource::gets(char* s, int n) {
  if (n <= 0 || pos_ >= size_) return nullptr;
  int i = 0;
  while (i < n - 1) {
    const int c = get_char();
    if (c < 0) break;
    s[i++] = char(c);
    if (c == '\n') break;
  }
  // The newline, if reached, stays in the text.
  s[i] = 0;
  return i ? s : nullptr;
}

int TCameraRawStreamSource::scanf_one(const char* fmt, void* val) {
  // The library reads single numbers from text headers ("%d", "%f"): one token up to white space.
  char token[32];
  int c = get_char();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = get_char();
  if (c < 0) return -1;
  int i = 0;
  while (c >= 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != 0 && i < int(sizeof token) - 1) {
    token[i++] = char(c);
    // The character that ends the token is consumed too: from "640 480" the next read starts at
    // the 4.
    c = get_char();
  }
  token[i] = 0;
  return std::sscanf(token, fmt, val);
}

bool IECameraRawEngineProbe(TStream& stream) {
  if (ResolveCameraRawEngine(true) != TCameraRawEngine::LibRaw) return false;
  const int64_t p0 = stream.Position();
  bool ok = false;
  try {
    // A probe runs outside any load: the default limits apply.
    std::unique_ptr<LibRaw> raw = NewCameraRawProcessor(TIELoadLimits{}.Resolved().MaxImagePixels);
    TCameraRawStreamSource source(stream);
    ok = raw && raw->open_datastream(&source) == LIBRAW_SUCCESS && raw->imgdata.idata.raw_count > 0;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // Reading moved the shared stream, so the caller gets its position back whether or not the probe
  // succeeded.
  stream.SetPosition(p0);
  return ok;
}

}  // namespace lightbox
