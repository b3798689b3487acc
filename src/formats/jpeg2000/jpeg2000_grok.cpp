// The JPEG 2000 decoder over Grok. The library is opened when a load first asks for it, so that programs
// that never do pay neither its mapping nor its threads. Grok keeps process-wide state: one thread pool,
// made by grk_initialize, and one set of message handlers. Both are set once here; the handlers pass a
// message to the load whose thread is inside a Grok call (messages from the pool's threads have no load
// and are dropped: the call's result still says whether it failed).
#include <dlfcn.h>
#include <grok.h>
#include <sys/resource.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "formats/jpeg2000/jpeg2000_engine.h"
#include "os/parallel.h"

namespace lightbox::j2k {

namespace {

thread_local Messages* tCurrentMessages = nullptr;

void ErrorHandler(const char* text, void*) {
  if (tCurrentMessages) tCurrentMessages->Error(text);
}
void QuietHandler(const char*, void*) {}

// The library's entry points, resolved once; all null when it cannot be opened.
struct Library {
  decltype(&grk_initialize) initialize = nullptr;
  decltype(&grk_set_msg_handlers) setMessageHandlers = nullptr;
  decltype(&grk_decompress_set_default_params) setDefaultParams = nullptr;
  decltype(&grk_decompress_init) init = nullptr;
  decltype(&grk_decompress_read_header) readHeader = nullptr;
  decltype(&grk_decompress_get_composited_image) image = nullptr;
  decltype(&grk_decompress) decompress = nullptr;
  decltype(&grk_object_unref) unref = nullptr;
  int32_t poolThreads = 0;  // 0 = not available
};

// Set once, then only read.
const Library& Grk() {
  static const Library lib = [] {
    Library l;
    // Grok ends the whole process when its pool's threads cannot be made; under an address-space cap
    // (where that happens first) it is left unused.
    rlimit cap{};
    if (getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur != RLIM_INFINITY) return l;
    void* handle = dlopen("libgrokj2k.so.1", RTLD_NOW | RTLD_LOCAL);  // kept open for the process
    if (!handle) return l;
    auto bind = [handle](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      return fn != nullptr;
    };
    if (!bind(l.initialize, "grk_initialize") || !bind(l.setMessageHandlers, "grk_set_msg_handlers") ||
        !bind(l.setDefaultParams, "grk_decompress_set_default_params") ||
        !bind(l.init, "grk_decompress_init") || !bind(l.readHeader, "grk_decompress_read_header") ||
        !bind(l.image, "grk_decompress_get_composited_image") || !bind(l.decompress, "grk_decompress") ||
        !bind(l.unref, "grk_object_unref"))
      return Library{};
    // 0 would mean every core of the machine, whatever this process may run on.
    l.poolThreads = std::max(1, PlatformCoreCount());
    l.initialize(nullptr, uint32_t(l.poolThreads));  // false only says that no plug-in was found
    l.setMessageHandlers(QuietHandler, nullptr, QuietHandler, nullptr, ErrorHandler, nullptr);
    return l;
  }();
  return lib;
}

// Routes the library's messages from this thread to one load for the duration of a call.
class Listening {
 public:
  explicit Listening(Messages& m) : saved_(std::exchange(tCurrentMessages, &m)) {}
  ~Listening() { tCurrentMessages = saved_; }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  Messages* saved_;
};

Colour FromLibrary(GRK_COLOR_SPACE space) {
  switch (space) {
    case GRK_CLRSPC_SRGB:
      return Colour::SRGB;
    case GRK_CLRSPC_GRAY:
      return Colour::Gray;
    case GRK_CLRSPC_SYCC:
      return Colour::SYCC;
    case GRK_CLRSPC_EYCC:
      return Colour::EYCC;
    case GRK_CLRSPC_CMYK:
      return Colour::CMYK;
    case GRK_CLRSPC_DEFAULT_CIE:
    case GRK_CLRSPC_CUSTOM_CIE:
      return Colour::CIELab;
    case GRK_CLRSPC_UNKNOWN:
    case GRK_CLRSPC_ICC:
      return Colour::Unspecified;
  }
  return Colour::Other;
}

void Describe(const grk_image& img, Picture& p) {
  p.x0 = img.x0, p.y0 = img.y0, p.x1 = img.x1, p.y1 = img.y1;
  p.colour = FromLibrary(img.color_space);
  p.comps.assign(img.comps ? img.numcomps : 0, Component{});
  for (size_t i = 0; i < p.comps.size(); ++i) {
    const grk_image_comp& c = img.comps[i];
    Component& k = p.comps[i];
    k.data = c.data;
    k.x0 = c.x0, k.y0 = c.y0, k.w = c.w, k.h = c.h;
    k.stride = c.stride ? c.stride : c.w;
    k.dx = c.dx, k.dy = c.dy, k.prec = c.prec;
    k.sgnd = c.sgnd;
    k.alpha = c.type == GRK_CHANNEL_TYPE_OPACITY || c.type == GRK_CHANNEL_TYPE_PREMULTIPLIED_OPACITY;
  }
}

class Grok final : public Decoder {
 public:
  ~Grok() override {
    if (codec_) Grk().unref(codec_);
  }

  bool Start(const DecoderSetup& setup) {
    // Grok reads a file by name or a buffer: the code stream is read whole (it is what the decoder reads
    // anyway; stream errors propagate from here).
    TStream& s = *setup.stream;
    const int64_t size = std::max<int64_t>(s.Size() - s.Position(), 0);
    bytes_.resize(size_t(size));
    if (size > 0 && s.Read(bytes_.data(), size) != size) bytes_.resize(0);
    return true;
  }

  bool ReadHeader(Picture& picture) override {
    if (bytes_.empty()) return false;
    Listening listen(messages);
    grk_stream_params sp{};
    sp.buf = bytes_.data();
    sp.len = bytes_.size();
    grk_decompress_core_params cp{};
    Grk().setDefaultParams(&cp);
    codec_ = Grk().init(&sp, &cp);
    if (!codec_) return false;
    header_ = std::make_unique<grk_header_info>();
    if (!Grk().readHeader(codec_, header_.get())) return false;
    const grk_image* img = Grk().image(codec_);
    if (!img) return false;
    Describe(*img, picture);
    return true;
  }

  bool Decode(Picture& picture) override {
    if (!codec_) return false;
    Listening listen(messages);
    const bool ok = Grk().decompress(codec_, nullptr);
    const grk_image* img = Grk().image(codec_);
    if (!img) return false;
    Describe(*img, picture);
    return ok;
  }

 private:
  std::vector<uint8_t> bytes_;
  grk_codec* codec_ = nullptr;
  std::unique_ptr<grk_header_info> header_;
};

}  // namespace

int32_t GrokPoolThreads() {
  return Grk().poolThreads;
}

std::unique_ptr<Decoder> GrokDecoder(const DecoderSetup& setup) {
  if (Grk().poolThreads == 0) return nullptr;
  auto d = std::make_unique<Grok>();
  if (!d->Start(setup)) return nullptr;
  return d;
}

}  // namespace lightbox::j2k
