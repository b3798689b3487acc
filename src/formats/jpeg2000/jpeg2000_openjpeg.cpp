// The JPEG 2000 decoder over OpenJPEG: a stream adapter from TStream to opj_stream and the library's
// image seen as the reader's Picture.
#include <openjpeg.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>
#include <utility>

#include "formats/jpeg2000/jpeg2000_engine.h"

namespace lightbox::j2k {

void Messages::Error(const char* text) {
  std::string t(text ? text : "");
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  if (t.empty()) return;
  std::string lower(t);
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  // OpenJPEG says "Size of tile data exceeds system limits" when the tile's samples cannot be allocated.
  const bool memory = lower.find("memory") != std::string::npos ||
                      lower.find("allocat") != std::string::npos ||
                      lower.find("exceeds system limits") != std::string::npos;
  std::lock_guard<std::mutex> hold(lock_);
  if (memory) outOfMemory_ = true;
  if (firstError_.empty()) firstError_ = t;
  if (texts_.size() < kKept && std::find(texts_.begin(), texts_.end(), t) == texts_.end())
    texts_.push_back(std::move(t));
}

std::vector<std::string> Messages::Texts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return texts_;
}
bool Messages::OutOfMemory() const {
  std::lock_guard<std::mutex> hold(lock_);
  return outOfMemory_;
}
std::string Messages::FirstError() const {
  std::lock_guard<std::mutex> hold(lock_);
  return firstError_;
}

namespace {

// What the OpenJPEG callbacks share with the decoder. The library is C: nothing may be thrown through it,
// so a stream error is parked here and raised again once the library call has returned.
struct StreamState {
  TStream* src = nullptr;
  int64_t base = 0;  // stream offset of the first byte of the JPEG 2000 data
  int64_t size = 0;  // bytes from base to the end of the stream
  std::exception_ptr error;
};

OPJ_SIZE_T ReadCallback(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* st = static_cast<StreamState*>(user);
  try {
    const int64_t got = st->src->Read(buffer, int64_t(std::min<OPJ_SIZE_T>(count, 1u << 30)));
    return got > 0 ? OPJ_SIZE_T(got) : OPJ_SIZE_T(-1);
  } catch (...) {
    st->error = std::current_exception();
    return OPJ_SIZE_T(-1);
  }
}

OPJ_OFF_T SkipCallback(OPJ_OFF_T count, void* user) {
  auto* st = static_cast<StreamState*>(user);
  try {
    const int64_t pos = st->src->Position();
    const int64_t target = std::clamp<int64_t>(pos + count, st->base, st->base + st->size);
    st->src->SetPosition(target);
    return OPJ_OFF_T(target - pos);
  } catch (...) {
    st->error = std::current_exception();
    return -1;
  }
}

OPJ_BOOL SeekCallback(OPJ_OFF_T offset, void* user) {
  auto* st = static_cast<StreamState*>(user);
  if (offset < 0 || offset > st->size) return OPJ_FALSE;
  try {
    st->src->SetPosition(st->base + offset);
    return OPJ_TRUE;
  } catch (...) {
    st->error = std::current_exception();
    return OPJ_FALSE;
  }
}

void ErrorCallback(const char* text, void* user) {
  static_cast<Messages*>(user)->Error(text);
}
void QuietCallback(const char*, void*) {}

struct StreamDeleter {
  void operator()(opj_stream_t* s) const { opj_stream_destroy(s); }
};
struct CodecDeleter {
  void operator()(opj_codec_t* c) const { opj_destroy_codec(c); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const { opj_image_destroy(i); }
};

Colour FromLibrary(OPJ_COLOR_SPACE space) {
  switch (space) {
    case OPJ_CLRSPC_SRGB:
      return Colour::SRGB;
    case OPJ_CLRSPC_GRAY:
      return Colour::Gray;
    case OPJ_CLRSPC_SYCC:
      return Colour::SYCC;
    case OPJ_CLRSPC_EYCC:
      return Colour::EYCC;
    case OPJ_CLRSPC_CMYK:
      return Colour::CMYK;
    case OPJ_CLRSPC_UNKNOWN:      // e.g. a JP2 colour given by an ICC profile
    case OPJ_CLRSPC_UNSPECIFIED:  // bare code streams carry no colour space
      return Colour::Unspecified;
  }
  return Colour::Other;
}

void Describe(const opj_image_t& img, Picture& p) {
  p.x0 = img.x0, p.y0 = img.y0, p.x1 = img.x1, p.y1 = img.y1;
  p.colour = FromLibrary(img.color_space);
  p.comps.assign(img.comps ? img.numcomps : 0, Component{});
  for (size_t i = 0; i < p.comps.size(); ++i) {
    const opj_image_comp_t& c = img.comps[i];
    Component& k = p.comps[i];
    k.data = c.data;
    k.x0 = c.x0, k.y0 = c.y0, k.w = c.w, k.h = c.h, k.stride = c.w;
    k.dx = c.dx, k.dy = c.dy, k.prec = c.prec;
    k.sgnd = c.sgnd != 0;
    k.alpha = c.alpha != 0;
  }
}

class OpenJpeg final : public Decoder {
 public:
  bool Start(const DecoderSetup& setup) {
    st_.src = setup.stream;
    st_.base = setup.stream->Position();
    st_.size = std::max<int64_t>(setup.stream->Size() - st_.base, 0);
    stream_.reset(opj_stream_create(1 << 16, OPJ_TRUE));
    codec_.reset(opj_create_decompress(setup.form == CodeForm::JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    if (!stream_ || !codec_) return false;
    opj_stream_set_user_data(stream_.get(), &st_, nullptr);
    opj_stream_set_user_data_length(stream_.get(), OPJ_UINT64(st_.size));
    opj_stream_set_read_function(stream_.get(), ReadCallback);
    opj_stream_set_skip_function(stream_.get(), SkipCallback);
    opj_stream_set_seek_function(stream_.get(), SeekCallback);
    opj_set_error_handler(codec_.get(), ErrorCallback, &messages);
    opj_set_warning_handler(codec_.get(), QuietCallback, nullptr);
    opj_set_info_handler(codec_.get(), QuietCallback, nullptr);
    opj_dparameters_t dp;
    opj_set_default_decoder_parameters(&dp);
    if (!opj_setup_decoder(codec_.get(), &dp)) return false;
    // One thread means the calling thread: no pool whose single worker the caller would wait for.
    if (opj_has_thread_support() && setup.threads > 1) opj_codec_set_threads(codec_.get(), setup.threads);
    return true;
  }

  bool ReadHeader(Picture& picture) override {
    opj_image_t* raw = nullptr;
    const bool ok = opj_read_header(stream_.get(), codec_.get(), &raw);
    image_.reset(raw);
    Rethrow();
    if (!ok || !image_) return false;
    Describe(*image_, picture);
    return true;
  }

  bool Decode(Picture& picture) override {
    if (!image_) return false;
    const bool ok = opj_decode(codec_.get(), stream_.get(), image_.get()) &&
                    opj_end_decompress(codec_.get(), stream_.get());
    Rethrow();
    // The library may have applied a palette or channel definitions: look at the image afresh.
    Describe(*image_, picture);
    return ok;
  }

 private:
  void Rethrow() {
    if (st_.error) std::rethrow_exception(std::exchange(st_.error, nullptr));
  }
  StreamState st_;
  std::unique_ptr<opj_stream_t, StreamDeleter> stream_;
  std::unique_ptr<opj_codec_t, CodecDeleter> codec_;
  std::unique_ptr<opj_image_t, ImageDeleter> image_;
};

}  // namespace

std::unique_ptr<Decoder> OpenJpegDecoder(const DecoderSetup& setup) {
  auto d = std::make_unique<OpenJpeg>();
  if (!d->Start(setup)) return nullptr;
  return d;
}

}  // namespace lightbox::j2k
