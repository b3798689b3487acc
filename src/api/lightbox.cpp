// The public interface over the dispatch: one ZIziraRiZE per call, its bitmap copied out into a plain
// interleaved buffer, failures turned into lightbox::Error with the reader's reason.
#include "lightbox/lightbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>

#include "api/resample.h"
#include "image/file_types.h"
#include "image/icc.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/detect.h"
#include "io/format_families.h"
#include "io/format_registry.h"
#include "io/frame_count.h"
#include "io/metadata_tree.h"
#include "io/zizirarize.h"
#include "streams/streams.h"

#ifndef LIGHTBOX_VERSION_STRING
// Used only when the build does not define the version itself.
#define LIGHTBOX_VERSION_STRING "0.0.0"
#endif

namespace lightbox {

const char* Version() {
  return LIGHTBOX_VERSION_STRING;
}

Error::Error(ErrorKind kind, const std::string& reason) : std::runtime_error(reason), kind_(kind) {}

// ---- metadata values ----

const Value* Value::Find(const std::string& key) const {
  if (!IsObject()) return nullptr;
  for (const auto& [k, v] : AsObject())
    if (k == key) return &v;
  return nullptr;
}

namespace {

// A template, so that it takes both the sorted and the ordered kind of nlohmann tree. Array and
// object members are converted recursively and keep the order in which the tree yields them.
template <typename J>
Value FromJson(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = j.template get<uint64_t>();
      // Value has only a signed 64-bit integer. 9223372036854775807 still fits and stays exact;
      // one more becomes a double, which may lose low digits but keeps the sign and magnitude.
      return u > uint64_t(INT64_MAX) ? Value(double(u)) : Value(int64_t(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.template get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(FromJson(e));
      return Value(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Value::Object o;
      o.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace_back(it.key(), FromJson(it.value()));
      return Value(std::move(o));
    }
    // Null ends up here and becomes an empty Value, which ToJsonTree turns back into null.
    default:
      return Value();
  }
}

// The inverse of FromJson. The ordered tree keeps the members in the order of the Value, where a
// plain nlohmann::json would sort the keys. If a key occurs twice, the later value overwrites the
// earlier one.
nlohmann::ordered_json ToJsonTree(const Value& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsInt()) return v.AsInt();
  if (v.IsDouble()) return v.AsDouble();
  if (v.IsString()) return v.AsString();
  if (v.IsArray()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const Value& e : v.AsArray()) a.push_back(ToJsonTree(e));
    return a;
  }
  if (v.IsObject()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, e] : v.AsObject()) o[k] = ToJsonTree(e);
    return o;
  }
  return nullptr;
}

}  // namespace

std::string Value::ToJson() const {
  // An indent of -1 puts everything on one line, and false leaves non-ASCII text unescaped. With
  // the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw
  // instead.
  return ToJsonTree(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- formats ----

namespace {

const char* MimeOf(TIOFileType id) {
  switch (id) {
    case ioTIFF:
      return "image/tiff";
    case ioGIF:
      return "image/gif";
    case ioJPEG:
      return "image/jpeg";
    case ioPCX:
    case ioDCX:
      return "image/vnd.zbrush.pcx";
    case ioBMP:
      return "image/bmp";
    case ioICO:
      return "image/vnd.microsoft.icon";
    case ioCUR:
      return "image/x-win-bitmap";
    case ioPNG:
      return "image/png";
    case ioWMF:
      return "image/wmf";
    case ioEMF:
      return "image/emf";
    case ioTGA:
      return "image/x-tga";
    case ioPXM:
      return "image/x-portable-anymap";
    case ioJP2:
      return "image/jp2";
    case ioJ2K:
      return "image/x-jp2-codestream";
    case ioAVI:
      return "video/x-msvideo";
    case ioWBMP:
      return "image/vnd.wap.wbmp";
    case ioPS:
      return "application/postscript";
    case ioPDF:
      return "application/pdf";
    case ioRAW:
      return "image/x-dcraw";
    case ioWMV:
      return "video/x-ms-wmv";
    case ioPSD:
      return "image/vnd.adobe.photoshop";
    case ioDICOM:
      return "application/dicom";
    case ioHDP:
      return "image/jxr";
    case ioSVG:
      return "image/svg+xml";
    case ioDDS:
      return "image/vnd-ms.dds";
    case ioHEIF:
      return "image/heif";
    case ioWEBP:
      return "image/webp";
    case ioArchive:
      return "application/zip";
    default:
      return "application/octet-stream";
  }
}

// Describes a format id even when the registry has no entry for it: 0 gives the name "unknown",
// and an unregistered 42 would give "format 42". The extension list stays empty in both cases.
FormatInfo MakeFormatInfo(TIOFileType id) {
  FormatInfo f;
  f.Id = id;
  f.Mime = MimeOf(id);
  TIEFileFormatInfo* info = id ? FormatInfoById(id) : nullptr;
  f.Name = info ? info->FullName : (id ? "format " + std::to_string(id) : "unknown");
  if (info) {
    std::string e;
    // The added semicolon closes the last piece, so "JPG;JPEG" gives "jpg" and "jpeg" without
    // special handling after the loop. Empty pieces, as from a doubled or trailing semicolon, are
    // dropped.
    for (char c : info->Extensions + ";") {
      if (c == ';') {
        if (!e.empty()) f.Extensions.push_back(e);
        e.clear();
      } else {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // can hold.
        e.push_back(char(std::tolower(static_cast<unsigned char>(c))));
      }
    }
  }
  return f;
}

// ---- errors ----

// A path must name a readable regular file before any reader sees it, so that a missing file is an open
// error and not "not an image". Opened without blocking: a FIFO or a device must not hold the call.
void CheckReadable(const std::string& path) {
  // An empty path marks a bytes source in Source, so an empty file name has to stop here or the
  // load would read from an empty view.
  if (path.empty()) throw Error(ErrorKind::Open, "no file name");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw Error(ErrorKind::Open, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) throw Error(ErrorKind::Open, "cannot open " + path + ": " + std::strerror(err));
  // Opening a folder read-only succeeds on POSIX systems, so it has to be caught by its mode.
  if (S_ISDIR(st.st_mode)) throw Error(ErrorKind::Open, "cannot open " + path + ": it is a folder");
  if (!S_ISREG(st.st_mode)) throw Error(ErrorKind::Open, "cannot open " + path + ": not a regular file");
}

// Here -1 stands for the library's default, for the pixel limit and the thread count alike. Zero
// is a valid thread count but not a valid pixel limit.
void CheckOptions(const LoadOptions& o) {
  if (o.Frame < 0) throw Error(ErrorKind::InvalidArgument, "the frame index must not be negative");
  if (o.MaxPixels < -1 || o.MaxPixels == 0)
    throw Error(ErrorKind::InvalidArgument, "the pixel limit must be positive (or -1 for the default)");
  if (o.Threads < -1) throw Error(ErrorKind::InvalidArgument, "the thread count must be -1, 0 or positive");
  if (o.MaxWidth < 0 || o.MaxHeight < 0)
    throw Error(ErrorKind::InvalidArgument, "the thumbnail size must not be negative");
  // Both sizes 0 means no thumbnail, while 200 by 0 is refused. LoadFrom relies on this when it
  // looks at MaxWidth alone.
  if ((o.MaxWidth > 0) != (o.MaxHeight > 0))
    throw Error(ErrorKind::InvalidArgument, "the thumbnail size needs both a width and a height");
}

// Where the load's source is: a file (with the frame suffix split off) or bytes.
struct Source {
  std::string path;  // empty for bytes
  // Not owned: the caller's memory has to stay valid until the load or read returns.
  Bytes bytes;
  int32_t frame = 0;
};

Source FromPath(const std::string& name, const LoadOptions& o) {
  Source s;
  bool suffix = false;
  int32_t index = 0;
  s.path = SplitFrameSuffix(name, index, &suffix);
  // A suffix in the name wins over the option: "a.tif::2" with Frame 5 reads frame 2.
  s.frame = suffix ? index : o.Frame;
  if (s.frame < 0) throw Error(ErrorKind::InvalidArgument, "the frame index must not be negative");
  CheckReadable(s.path);
  return s;
}

// jpegFile: the data is a JPEG file. Only then is the reduced DCT scale asked for: readers that decode
// JPEG-compressed parts of other formats (TIFF strips and tiles) take the scale from the same parameters
// and would place reduced blocks in a full-size image.
void Prepare(ZIziraRiZE& io, const LoadOptions& o, int32_t frame, bool jpegFile) {
  TIOParams& p = io.Params();
  p.SetImageIndex(frame);
  p.NativePixelFormat = o.Native;
  p.GetMetaData = true;
  p.SetEnableAdjustOrientation(o.ApplyOrientation);
  const bool thumb = jpegFile && o.MaxWidth > 0 && o.MaxHeight > 0;
  // The reduced scale only saves decoding work. FitInto still brings the result down to the
  // requested box afterwards.
  p.JPEG_Scale = thumb ? ioJPEG_AUTOCALC : ioJPEG_FULLSIZE;
  p.LoadToWidth = thumb ? o.MaxWidth : 0;
  p.LoadToHeight = thumb ? o.MaxHeight : 0;
  // The per-call limits go into the component; nothing process-wide is touched.
  io.Limits.MaxImagePixels = o.MaxPixels;
  io.Limits.DecodeThreads = o.Threads;
}

// Why a load failed, as an Error of the right kind.
[[noreturn]] void Fail(const Source& s, ZIziraRiZE& io, const std::string& caught) {
  std::string reason = io.AbortReason();
  if (reason.empty()) reason = caught;
  const std::string what = s.path.empty() ? std::string("the data") : s.path;
  if (!s.path.empty()) {
    // Both tests must come up empty before the file is called unknown. A file that is recognised,
    // or in which frames can be counted, is reported as a failed decode instead.
    if (DetectFileFormat(s.path, iedmExtensionFallback) == 0 && CountFileFrames(s.path) == 0)
      throw Error(ErrorKind::UnknownFormat, what + ": not an image format this library reads");
    // Frames count from 0, so frame 3 of a three-frame file is out of range and becomes
    // InvalidArgument, which Python sees as ValueError. Frame 0 skips the extra count.
    if (s.frame > 0) {
      const int32_t n = CountFileFrames(s.path);
      if (n > 0 && s.frame >= n)
        throw Error(ErrorKind::InvalidArgument, what + ": frame " + std::to_string(s.frame) +
                                                    " asked for, the file has " + std::to_string(n));
    }
  } else if (io.Params().FileType == 0 && reason.empty()) {
    throw Error(ErrorKind::UnknownFormat, what + ": not an image format this library reads");
  }
  throw Error(ErrorKind::Decode,
              what + ": " + (reason.empty() ? std::string("the image could not be decoded") : reason));
}

// Runs the load (or the parameters-only read) with every exception turned into a failure of the load.
template <typename F>
bool Run(ZIziraRiZE& io, std::string& caught, F&& f) {
  try {
    return f() && !io.Aborting();
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    caught = "not enough memory";
  } catch (const std::exception& e) {
    caught = e.what();
  } catch (...) {
    caught = "the reader failed";
  }
  return false;
}

}  // namespace

// ---- images ----

struct Image::Impl {
  int32_t width = 0, height = 0, channels = 0;
  SampleType type = SampleType::UInt8;
  bool alpha = false;
  size_t stride = 0;
  std::unique_ptr<uint8_t[]> data;
  std::vector<uint8_t> icc;
  FormatInfo format;
  int32_t frame = 0, frameCount = 1;
  int32_t originalWidth = 0, originalHeight = 0;
  Value metadata;
};

Image::Image() : impl_(std::make_unique<Impl>()) {}
// Takes over an Impl that LoadFrom has already filled.
Image::Image(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Image::~Image() = default;
// Moving leaves the source without an Impl. This is why the accessors below test impl_ and answer
// with 0, null or an empty object, so a moved-from Image can still be queried.
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
int32_t Image::Width() const {
  return impl_ ? impl_->width : 0;
}
int32_t Image::Height() const {
  return impl_ ? impl_->height : 0;
}
int32_t Image::Channels() const {
  return impl_ ? impl_->channels : 0;
}
SampleType Image::Type() const {
  return impl_ ? impl_->type : SampleType::UInt8;
}
int32_t Image::BitsPerSample() const {
  switch (Type()) {
    case SampleType::UInt8:
      return 8;
    case SampleType::UInt16:
      return 16;
    case SampleType::Float32:
      return 32;
  }
  return 8;
}
bool Image::HasAlpha() const {
  return impl_ && impl_->alpha;
}
size_t Image::Stride() const {
  return impl_ ? impl_->stride : 0;
}
size_t Image::SizeBytes() const {
  return impl_ ? impl_->stride * size_t(impl_->height) : 0;
}
const uint8_t* Image::Data() const {
  return impl_ ? impl_->data.get() : nullptr;
}
uint8_t* Image::Data() {
  return impl_ ? impl_->data.get() : nullptr;
}
// Returns null for a row outside the image, so callers can test the result. Row 2 of a 100 pixel
// wide 8-bit RGB image starts at byte 600.
const uint8_t* Image::Row(int32_t y) const {
  if (!impl_ || y < 0 || y >= impl_->height) return nullptr;
  return impl_->data.get() + impl_->stride * size_t(y);
}
const std::vector<uint8_t>& Image::IccProfile() const {
  // The accessor returns a reference, so the empty fallback has to outlive the call; a local would
  // dangle. Metadata and Format do the same.
  static const std::vector<uint8_t> kNone;
  return impl_ ? impl_->icc : kNone;
}
const Value& Image::Metadata() const {
  static const Value kNone;
  return impl_ ? impl_->metadata : kNone;
}
const FormatInfo& Image::Format() const {
  static const FormatInfo kNone;
  return impl_ ? impl_->format : kNone;
}
int32_t Image::Frame() const {
  return impl_ ? impl_->frame : 0;
}
int32_t Image::FrameCount() const {
  return impl_ ? impl_->frameCount : 0;
}
int32_t Image::OriginalWidth() const {
  return impl_ ? impl_->originalWidth : 0;
}
int32_t Image::OriginalHeight() const {
  return impl_ ? impl_->originalHeight : 0;
}

namespace {

size_t SampleBytes(SampleType t) {
  return t == SampleType::UInt8 ? 1 : t == SampleType::UInt16 ? 2 : 4;
}

// Width, height, channels and type must be set first; the stride and buffer follow from them. A
// 100 x 50 image with four 16-bit channels gets 8 bytes per pixel, a stride of 800 and 40000
// bytes. The memory is not cleared, so whoever calls this has to write every sample.
void Allocate(Image::Impl& m) {
  const size_t px = size_t(m.width) * size_t(m.height);
  const size_t bytes = SampleBytes(m.type) * size_t(m.channels);
  // int32 sizes cannot overflow 64 bits here, but the product may still be more than memory holds.
  m.stride = size_t(m.width) * bytes;
  m.data.reset(new (std::nothrow) uint8_t[px * bytes]);
  if (!m.data)
    throw Error(ErrorKind::Decode, "not enough memory for a " + std::to_string(m.width) + " x " +
                                       std::to_string(m.height) + " image");
}

// The alpha byte of pixel x of row y, 255 when the bitmap has none.
struct AlphaSource {
  // Borrowed from the bitmap, so it must not be used after the bitmap is gone.
  TIEBitmap* channel = nullptr;
  bool inPixels = false;  // ie32RGB stored as RGBA
  bool Present() const { return channel || inPixels; }
};

// Stretches an 8-bit alpha over the full range of the sample type, so that opaque stays opaque.
// Multiplying by 257 repeats the byte: 255 gives 65535 and 128 gives 32896. For floats, 255
// becomes 1.0.
template <typename T>
T ScaleAlpha(uint8_t a) {
  if constexpr (std::is_same_v<T, uint8_t>)
    return a;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return uint16_t(a * 257);
  else
    return float(a) / 255.0f;
}

// Blue, green, red (and alpha, N = 4) to red, green, blue: the hot part of most 8-bit loads. Also built
// for AVX2 and picked at run time (not through an ifunc, which the sanitizers' runtimes cannot take).
template <int N>
[[gnu::always_inline]] inline void SwapRedBlueBody(const uint8_t* __restrict s, uint8_t* __restrict o,
                                                   int32_t w) {
  for (int32_t x = 0; x < w; ++x) {
    o[N * x] = s[N * x + 2];
    o[N * x + 1] = s[N * x + 1];
    o[N * x + 2] = s[N * x];
    if constexpr (N == 4) o[N * x + 3] = s[N * x + 3];
  }
}
template <int N>
[[gnu::target("avx2")]] void SwapRedBlueAvx2(const uint8_t* __restrict s, uint8_t* __restrict o, int32_t w) {
  SwapRedBlueBody<N>(s, o, w);
}
template <int N>
void SwapRedBlue(const uint8_t* s, uint8_t* o, int32_t w) {
  // The processor is asked once and the answer kept for later rows; each N has its own copy.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    SwapRedBlueAvx2<N>(s, o, w);
  else
    SwapRedBlueBody<N>(s, o, w);
}

// Copies the bitmap into the image buffer in the layout chosen from its pixel format.
void CopyOut(TIEBitmap& b, bool native, Image::Impl& m) {
  m.width = b.Width();
  m.height = b.Height();
  AlphaSource alpha;
  // Alpha stored inside the pixels takes precedence, and a separate channel is then not looked at.
  alpha.inPixels = b.PixelFormat() == ie32RGB && b.AlphaLocation() == iaRGBA;
  if (!alpha.inPixels) {
    TIEBitmap* a = b.AlphaChannelOpt();
    // A channel of another size cannot be matched pixel by pixel, so it is ignored and the image
    // counts as having no alpha.
    if (a && a->Width() == b.Width() && a->Height() == b.Height()) alpha.channel = a;
  }
  m.alpha = alpha.Present();
  enum class Kind { Rgb8, Gray1, Gray8, Gray16, GrayF, Rgb16 } kind = Kind::Rgb8;
  // Without native, each format comes out as 8-bit RGB. With it, formats that have no case here,
  // such as ie24RGB, still do.
  if (native) {
    switch (b.PixelFormat()) {
      case ie1g:
        kind = Kind::Gray1;
        break;
      case ie8g:
        kind = Kind::Gray8;
        break;
      case ie16g:
        kind = Kind::Gray16;
        break;
      case ie32f:
        kind = Kind::GrayF;
        break;
      case ie48RGB:
        kind = Kind::Rgb16;
        break;
      default:
        break;
    }
  }
  const bool gray = kind == Kind::Gray1 || kind == Kind::Gray8 || kind == Kind::Gray16 || kind == Kind::GrayF;
  m.type = kind == Kind::Gray16 || kind == Kind::Rgb16 ? SampleType::UInt16
           : kind == Kind::GrayF                       ? SampleType::Float32
                                                       : SampleType::UInt8;
  // Alpha adds one channel at the end: native 8-bit gray with alpha has 2 channels, 16-bit RGB
  // without alpha has 3.
  m.channels = (gray ? 1 : 3) + (m.alpha ? 1 : 0);
  Allocate(m);
  const int32_t w = m.width;
  const int c = m.channels;
  std::vector<TRGB> rgb(kind == Kind::Rgb8 ? size_t(w) : 0);
  // Writes only the last channel of each pixel and takes the sample type from the pointer it is
  // given. With 4 channels, pixel 2 has its alpha at index 11. It does nothing without alpha, so
  // the cases can call it freely.
  auto putAlpha = [&](auto* out, int32_t y) {
    using T = std::remove_pointer_t<decltype(out)>;
    if (!m.alpha) return;
    const uint8_t* a = alpha.inPixels ? b.Scanline(y) + 3 : alpha.channel->Scanline(y);
    const size_t step = alpha.inPixels ? 4 : 1;
    for (int32_t x = 0; x < w; ++x) out[size_t(x) * c + c - 1] = ScaleAlpha<T>(a[size_t(x) * step]);
  };
  for (int32_t y = 0; y < m.height; ++y) {
    uint8_t* row = m.data.get() + m.stride * size_t(y);
    switch (kind) {
      case Kind::Rgb8: {
        if (b.PixelFormat() == ie24RGB && !m.alpha) {
          SwapRedBlue<3>(b.Scanline(y), row, w);
          break;
        }
        // Copies the alpha along with the colours, so putAlpha is not needed for these rows.
        if (alpha.inPixels) {
          SwapRedBlue<4>(b.Scanline(y), row, w);
          break;
        }
        // The general path: the bitmap converts the row to RGB itself, and the result is spread
        // out with room for alpha.
        b.RowToRGB(y, rgb.data());
        for (int32_t x = 0; x < w; ++x) {
          uint8_t* o = row + size_t(x) * c;
          o[0] = rgb[size_t(x)].r;
          o[1] = rgb[size_t(x)].g;
          o[2] = rgb[size_t(x)].b;
        }
        putAlpha(row, y);
        break;
      }
      case Kind::Gray1: {
        const uint8_t* s = b.Scanline(y);
        // The leftmost pixel is the highest bit. Pixel 10 is read from byte 1 with the mask 0x20,
        // and a set bit gives 255.
        for (int32_t x = 0; x < w; ++x) row[size_t(x) * c] = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        putAlpha(row, y);
        break;
      }
      case Kind::Gray8: {
        const uint8_t* s = b.Scanline(y);
        if (c == 1)
          std::memcpy(row, s, size_t(w));
        else
          for (int32_t x = 0; x < w; ++x) row[size_t(x) * c] = s[x];
        putAlpha(row, y);
        break;
      }
      case Kind::Gray16:
      case Kind::Rgb16:
      case Kind::GrayF: {
        // Samples of these formats are 2 or 4 bytes, in the bitmap as in the image, colour already in
        // red, green, blue order.
        const size_t sb = SampleBytes(m.type), colour = size_t(gray ? 1 : 3) * sb;
        const uint8_t* s = b.Scanline(y);
        // Without alpha the two layouts are the same and the row is copied whole. With alpha, each
        // 16-bit RGB pixel moves 6 bytes from a step of 6 to a step of 8, which leaves 2 bytes for
        // putAlpha.
        if (!m.alpha) {
          std::memcpy(row, s, size_t(w) * colour);
        } else {
          for (int32_t x = 0; x < w; ++x)
            std::memcpy(row + size_t(x) * c * sb, s + size_t(x) * colour, colour);
          if (m.type == SampleType::UInt16)
            putAlpha(reinterpret_cast<uint16_t*>(row), y);
          else
            putAlpha(reinterpret_cast<float*>(row), y);
        }
        break;
      }
    }
  }
  b.ReleaseScanlines();
}

// Fits the image into the box (never larger), keeping its aspect.
void FitInto(Image::Impl& m, int32_t boxW, int32_t boxH) {
  // A smaller image is left untouched, so nothing is enlarged and no second buffer is needed.
  if (m.width <= boxW && m.height <= boxH) return;
  // The tighter side decides. 4000 x 3000 into 200 x 200 gives the smaller of 0.05 and 0.067, so
  // the result is 200 x 150. The clamp keeps a very thin image alive: 5000 x 10 into 100 x 100
  // would round to a height of 0 and gets 1.
  const double k = std::min(double(boxW) / m.width, double(boxH) / m.height);
  const int32_t w = std::clamp<int32_t>(int32_t(m.width * k + 0.5), 1, boxW);
  const int32_t h = std::clamp<int32_t>(int32_t(m.height * k + 0.5), 1, boxH);
  Image::Impl out;
  out.width = w;
  out.height = h;
  out.channels = m.channels;
  out.type = m.type;
  Allocate(out);
  const TResampleShape shape{m.width, m.height, m.channels, m.stride, w, h, out.stride};
  switch (m.type) {
    case SampleType::UInt8:
      ResampleArea(shape, m.data.get(), out.data.get());
      break;
    case SampleType::UInt16:
      ResampleArea(shape, reinterpret_cast<const uint16_t*>(m.data.get()),
                   reinterpret_cast<uint16_t*>(out.data.get()));
      break;
    case SampleType::Float32:
      ResampleArea(shape, reinterpret_cast<const float*>(m.data.get()),
                   reinterpret_cast<float*>(out.data.get()));
      break;
  }
  // The old pixels are replaced only after resampling, which reads them. Only the size, stride and
  // data change; alpha flag, type and channel count stay as they were.
  m.width = w;
  m.height = h;
  m.stride = out.stride;
  m.data = std::move(out.data);
}

// Checks the options, sets up a fresh component, decodes, and copies everything into an Impl of
// its own, so the returned Image does not depend on the source or the component.
Image LoadFrom(const Source& s, const LoadOptions& o) {
  CheckOptions(o);
  ZIziraRiZE io;
  TIEMemoryView view(s.bytes.data(), s.bytes.size());
  bool jpeg = false;
  // The format is detected ahead of the load only when a thumbnail is wanted, since only then does
  // Prepare need to know whether this is a JPEG.
  if (o.MaxWidth > 0)
    jpeg = (s.path.empty() ? DetectStreamFormat(view) : DetectFileFormat(s.path, iedmContent)) == ioJPEG;
  Prepare(io, o, s.frame, jpeg);
  std::string caught;
  const bool ok =
      Run(io, caught, [&] { return s.path.empty() ? io.LoadFromStream(view) : io.LoadFromFile(s.path); });
  TIEBitmap& b = *io.IEBitmap();
  // A reader can report success and still leave an empty bitmap. That case gets its own text,
  // since no exception was caught.
  if (!ok || b.IsEmpty()) Fail(s, io, caught.empty() && ok ? "no pixels were decoded" : caught);
  auto m = std::make_unique<Image::Impl>();
  CopyOut(b, o.Native, *m);
  TIOParams& p = io.Params();
  // Must come before FitInto, which overwrites the width and height used here as the fallback. A
  // 4000 x 3000 image shrunk to 200 x 150 still reports its size from before the fit.
  m->originalWidth = p.OriginalWidth > 0 ? p.OriginalWidth : m->width;
  m->originalHeight = p.OriginalHeight > 0 ? p.OriginalHeight : m->height;
  if (o.MaxWidth > 0 && o.MaxHeight > 0) FitInto(*m, o.MaxWidth, o.MaxHeight);
  if (TIEICC* icc = p.InputICCOpt(); icc && icc->IsValid()) m->icc = icc->Raw();
  m->format = MakeFormatInfo(p.FileType);
  m->frame = s.frame;
  // A reader that reports no count still delivered one frame.
  m->frameCount = std::max(1, p.ImageCount());
  m->metadata = FromJson(FormatTree(p, true));
  return Image(std::move(m));
}

// Follows the same steps as LoadFrom but reads parameters only, so no bitmap is checked or copied
// and the sizes are those the reader reports.
Info InfoFrom(const Source& s, const LoadOptions& o) {
  CheckOptions(o);
  ZIziraRiZE io;
  Prepare(io, o, s.frame, false);
  std::string caught;
  TIEMemoryView view(s.bytes.data(), s.bytes.size());
  const bool ok =
      Run(io, caught, [&] { return s.path.empty() ? io.ParamsFromStream(view) : io.ParamsFromFile(s.path); });
  if (!ok) Fail(s, io, caught);
  TIOParams& p = io.Params();
  Info info;
  info.Format = MakeFormatInfo(p.FileType);
  info.Width = p.Width;
  info.Height = p.Height;
  info.BitsPerSample = p.BitsPerSample;
  info.SamplesPerPixel = p.SamplesPerPixel;
  info.DpiX = p.DpiX();
  info.DpiY = p.DpiY();
  info.Frame = s.frame;
  info.FrameCount = std::max(1, p.ImageCount());
  info.Metadata = FromJson(FormatTree(p, true));
  return info;
}

Source FromBytes(Bytes data, const LoadOptions& o) {
  Source s;
  s.bytes = data;
  s.frame = o.Frame;
  // Stops empty input before a reader is started.
  if (data.empty()) throw Error(ErrorKind::UnknownFormat, "the data is empty");
  return s;
}

}  // namespace

Image Load(const std::string& path, const LoadOptions& options) {
  return LoadFrom(FromPath(path, options), options);
}

Image Load(Bytes data, const LoadOptions& options) {
  return LoadFrom(FromBytes(data, options), options);
}

int32_t CountFrames(const std::string& path) {
  CheckReadable(path);
  int32_t n = 0;
  try {
    n = CountFileFrames(path);
  } catch (const std::exception& e) {
    throw Error(ErrorKind::Open, path + ": " + e.what());
  }
  if (n <= 0) throw Error(ErrorKind::UnknownFormat, path + ": not an image format this library reads");
  return n;
}

int32_t CountFrames(Bytes data) {
  TIEMemoryView view(data.data(), data.size());
  const TIOFileType t = data.empty() ? 0 : DetectStreamFormat(view);
  if (t == 0) throw Error(ErrorKind::UnknownFormat, "the data: not an image format this library reads");
  int32_t n = 1;
  try {
    // Formats with a row are counted by that row's function; others fall back on the registry's
    // counter. If neither offers a way to count, n keeps its starting value of 1. A row that can
    // count only files raises InvalidArgument rather than returning a misleading 1.
    if (const TIEFormatRow* row = FindFormatRow(t)) {
      if (row->CountStream)
        n = row->CountStream(view);
      else if (row->CountFile)
        throw Error(ErrorKind::InvalidArgument,
                    "counting the frames of " + MakeFormatInfo(t).Name + " data needs a file");
    } else if (TIEFileFormatInfo* info = FormatInfoById(t); info && info->CountFunction) {
      n = info->CountFunction(view);
    }
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(ErrorKind::Decode, std::string("the data: ") + e.what());
  }
  if (n <= 0) throw Error(ErrorKind::Decode, "the data: no frame could be counted");
  return n;
}

// Unlike CountFrames, it returns an id of 0 for an unrecognised file instead of throwing. The name
// is used as it is, so a "::N" suffix is not split off.
FormatInfo Detect(const std::string& path) {
  CheckReadable(path);
  return MakeFormatInfo(DetectFileFormat(path, iedmExtensionFallback));
}

FormatInfo Detect(Bytes data) {
  TIEMemoryView view(data.data(), data.size());
  return MakeFormatInfo(data.empty() ? 0 : DetectStreamFormat(view));
}

// Accepts a "::N" suffix in the path, as Load does, because both go through FromPath.
Info ReadInfo(const std::string& path, const LoadOptions& options) {
  return InfoFrom(FromPath(path, options), options);
}

Info ReadInfo(Bytes data, const LoadOptions& options) {
  return InfoFrom(FromBytes(data, options), options);
}

}  // namespace lightbox
