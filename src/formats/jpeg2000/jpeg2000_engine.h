// What the JPEG 2000 reader needs from a decoding library, so that OpenJPEG and Grok sit behind one
// interface: the header's geometry first (every check is made before any decoding work), then the
// decoded components.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/settings.h"
#include "streams/streams.h"

namespace lightbox::j2k {

enum class CodeForm { None, JP2, J2K };

// Colour spaces as the libraries report them; Unspecified covers bare code streams and ICC-described colour.
enum class Colour { Unspecified, Gray, SRGB, SYCC, EYCC, CMYK, CIELab, Other };

struct Component {
  const int32_t* data = nullptr;  // null until decoded
  uint32_t x0 = 0, y0 = 0, w = 0, h = 0, stride = 0;
  uint32_t dx = 1, dy = 1, prec = 0;
  bool sgnd = false;
  bool alpha = false;  // opacity (premultiplied or not): not a colour channel
};

struct Picture {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  Colour colour = Colour::Unspecified;
  std::vector<Component> comps;
};

// The library's error messages for one load (its warnings are noise for a viewer). Libraries call back
// from their worker threads, hence the lock.
class Messages {
 public:
  void Error(const char* text);
  // The texts, in order, without duplicates, at most kKept of them.
  std::vector<std::string> Texts() const;
  bool OutOfMemory() const;  // an error said that an allocation failed
  std::string FirstError() const;
  static constexpr size_t kKept = 8;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> texts_;
  std::string firstError_;
  bool outOfMemory_ = false;
};

// One decode of one code stream. The stream is read from its position on; errors raised by the stream are
// rethrown by the calls that read it, never carried through the library.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // The main header: geometry, components (no samples) and colour space. False when the library refuses it.
  virtual bool ReadHeader(Picture& picture) = 0;
  // The whole image at full resolution; the picture's components then point into the decoder's buffers,
  // valid while the decoder lives. False when decoding failed.
  virtual bool Decode(Picture& picture) = 0;
  Messages messages;
};

struct DecoderSetup {
  TStream* stream = nullptr;
  CodeForm form = CodeForm::None;
  int32_t threads = 1;  // the load's thread count
};

// Null when the library cannot be started.
std::unique_ptr<Decoder> OpenJpegDecoder(const DecoderSetup& setup);

// Grok runs on one process-wide pool, made at first use with one thread per core of the process then;
// it cannot run a load on fewer threads. 0 when the library cannot be opened.
int32_t GrokPoolThreads();
// Null when the library cannot be opened.
std::unique_ptr<Decoder> GrokDecoder(const DecoderSetup& setup);

// Whether a load on `threads` threads goes to Grok. ieenNative is OpenJPEG (linked in), ieenDLL Grok (the
// external library); ieenAuto takes Grok where it is the faster of the two, on several threads. A load
// allowed fewer threads than Grok's pool has, or a process without Grok, stays on OpenJPEG whatever the
// setting.
bool UseGrok(TIEImagingEngine engine, int32_t threads);

}  // namespace lightbox::j2k
