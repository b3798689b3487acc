// Lightbox: decode images of some forty formats into plain pixel buffers.
//
// This header is the library's public interface: everything here is exported from liblightbox.so and
// kept stable within one SONAME. Every call is independent: it opens the file or reads the bytes itself,
// uses only the options it is given, and changes no process-wide state, so calls may run on many threads
// at once. Failures throw lightbox::Error carrying the reader's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#if defined(LIGHTBOX_BUILDING_LIBRARY)
#define LIGHTBOX_API __attribute__((visibility("default")))
#else
#define LIGHTBOX_API
#endif

/// @file lightbox.h
/// The public C++ interface of the Lightbox image decoding library.

/// The Lightbox library.
namespace lightbox {

/// Version of the library the program runs against, "MAJOR.MINOR.PATCH".
LIGHTBOX_API const char* Version();

/// What kind of failure an Error reports.
enum class ErrorKind {
  Open,             ///< The file could not be opened or read (missing, a folder, no permission).
  UnknownFormat,    ///< The data is not in a format the library reads.
  Decode,           ///< The reader failed on the data (damaged, unsupported variant, over a limit).
  InvalidArgument,  ///< An option is out of range (negative frame, frame past the last one, ...).
};

/// The one exception type every call throws. what() is the reason in words for a user.
class LIGHTBOX_API Error : public std::runtime_error {
 public:
  /// An error of the given kind with its reason.
  Error(ErrorKind kind, const std::string& reason);
  /// What kind of failure this is.
  ErrorKind Kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

/// A file format the library knows.
struct FormatInfo {
  int32_t Id = 0;    ///< Numeric file-type id (1 TIFF, 2 GIF, 3 JPEG, ...); 0 when not recognised.
  std::string Name;  ///< Full name ("TIFF Bitmap", ...); "unknown" for id 0.
  std::string Mime;  ///< MIME type; "application/octet-stream" when there is none.
  std::vector<std::string> Extensions;  ///< Lower-case extensions without dot, preferred first.
};

/// A node of a metadata tree: null, boolean, integer, real, text, array or object (keys in order).
class LIGHTBOX_API Value {
 public:
  using Array = std::vector<Value>;                           ///< Array of values.
  using Object = std::vector<std::pair<std::string, Value>>;  ///< Members in their order.

  Value() = default;                            ///< Null.
  Value(bool b) : v_(b) {}                      ///< Boolean.
  Value(int i) : v_(int64_t(i)) {}              ///< Integer.
  Value(int64_t i) : v_(i) {}                   ///< Integer.
  Value(double d) : v_(d) {}                    ///< Real number.
  Value(std::string s) : v_(std::move(s)) {}    ///< Text.
  Value(const char* s) : v_(std::string(s)) {}  ///< Text.
  Value(Array a) : v_(std::move(a)) {}          ///< Array.
  Value(Object o) : v_(std::move(o)) {}         ///< Object.

  bool IsNull() const { return v_.index() == 0; }    ///< True for null.
  bool IsBool() const { return v_.index() == 1; }    ///< True for a boolean.
  bool IsInt() const { return v_.index() == 2; }     ///< True for an integer.
  bool IsDouble() const { return v_.index() == 3; }  ///< True for a real number.
  bool IsString() const { return v_.index() == 4; }  ///< True for text.
  bool IsArray() const { return v_.index() == 5; }   ///< True for an array.
  bool IsObject() const { return v_.index() == 6; }  ///< True for an object.

  bool AsBool() const { return std::get<bool>(v_); }       ///< The boolean; throws otherwise.
  int64_t AsInt() const { return std::get<int64_t>(v_); }  ///< The integer; throws otherwise.
  /// The number (integer or real) as a double; throws std::bad_variant_access for other kinds.
  double AsDouble() const { return IsInt() ? double(std::get<int64_t>(v_)) : std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }  ///< The text.
  const Array& AsArray() const { return std::get<Array>(v_); }               ///< The elements.
  const Object& AsObject() const { return std::get<Object>(v_); }            ///< The members.

  /// The member with that key of an object, or null when absent or when this is not an object.
  const Value* Find(const std::string& key) const;
  /// The tree as JSON text (compact).
  std::string ToJson() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> v_;
};

/// The type of one sample of a decoded image.
enum class SampleType {
  UInt8,    ///< 8 bits per sample.
  UInt16,   ///< 16 bits per sample, native byte order.
  Float32,  ///< 32-bit float per sample.
};

/// How one load runs. Every field has a default; set only the ones you need.
struct LoadOptions {
  /// 0-based frame (page, directory entry) to decode.
  int32_t Frame = 0;
  /// Largest image in pixels the load may allocate; -1 takes the library's default limit.
  int64_t MaxPixels = -1;
  /// Decoder threads: -1 the library's default, 0 one per core, 1 the calling thread only, N at most N.
  int32_t Threads = -1;
  /// False: 8-bit RGB, or RGBA when the image has transparency. True: the file's own layout where the
  /// reader keeps it: grey as 1 channel, 16-bit samples as uint16, floating point as float32.
  bool Native = false;
  /// A thumbnail box: when both are above 0 the image is scaled down (never up) to fit inside, keeping
  /// its aspect; JPEG data is decoded at the smallest DCT scale that still covers the box.
  int32_t MaxWidth = 0;
  int32_t MaxHeight = 0;  ///< Height of the thumbnail box (see MaxWidth).
  /// Turn photos upright as their EXIF orientation says.
  bool ApplyOrientation = true;
};

/// A decoded image: rows top first, samples interleaved (grey; grey, alpha; red, green, blue; or red,
/// green, blue, alpha), no padding beyond Stride.
class LIGHTBOX_API Image {
 public:
  Image();                             ///< An empty image (0 x 0, no data).
  ~Image();                            ///< Frees the pixels.
  Image(Image&&) noexcept;             ///< Takes over the other's pixels; the other is left empty.
  Image& operator=(Image&&) noexcept;  ///< Takes over the other's pixels; the other is left empty.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  int32_t Width() const;                ///< Width in pixels.
  int32_t Height() const;               ///< Height in pixels.
  int32_t Channels() const;             ///< Samples per pixel: 1, 2 (grey and alpha), 3 or 4 (with alpha).
  SampleType Type() const;              ///< Type of every sample.
  int32_t BitsPerSample() const;        ///< 8, 16 or 32 (the size of Type()).
  bool HasAlpha() const;                ///< True when the last channel is alpha (0 transparent).
  size_t Stride() const;                ///< Bytes from one row to the next.
  size_t SizeBytes() const;             ///< Stride() × Height().
  const uint8_t* Data() const;          ///< The first row; rows follow at Stride() bytes.
  uint8_t* Data();                      ///< The first row, writable.
  const uint8_t* Row(int32_t y) const;  ///< Row y (0 = top).

  /// The embedded ICC colour profile, empty when the file has none.
  const std::vector<uint8_t>& IccProfile() const;
  /// The format the image was read as.
  const FormatInfo& Format() const;
  /// The frame that was decoded.
  int32_t Frame() const;
  /// Frames the reader reported for the file (at least 1); CountFrames gives the exact count.
  int32_t FrameCount() const;
  /// Size of the whole image in the file (before any thumbnail scaling), width.
  int32_t OriginalWidth() const;
  /// Size of the whole image in the file (before any thumbnail scaling), height.
  int32_t OriginalHeight() const;
  /// The format's parameters and the metadata groups the load read (the tree of Info::Metadata).
  const Value& Metadata() const;

  /// @cond INTERNAL
  struct Impl;
  explicit Image(std::unique_ptr<Impl> impl);
  /// @endcond

 private:
  std::unique_ptr<Impl> impl_;
};

/// What a file says about one frame, read without decoding its pixels where the reader can.
struct Info {
  FormatInfo Format;            ///< The format.
  int32_t Width = 0;            ///< Width in pixels.
  int32_t Height = 0;           ///< Height in pixels.
  int32_t BitsPerSample = 0;    ///< Bits of one sample, as stored.
  int32_t SamplesPerPixel = 0;  ///< Samples of one pixel, as stored.
  double DpiX = 0;              ///< Horizontal resolution in dots per inch.
  double DpiY = 0;              ///< Vertical resolution in dots per inch.
  int32_t Frame = 0;            ///< The frame described.
  int32_t FrameCount = 0;       ///< Frames the reader reported (at least 1).
  /// The format's own parameters ("tiff", "gif", "jpeg", "png", "dicom") and the metadata groups
  /// ("exif", "gps", "interop", "iptc", "xmp", "icc", ...), each only when it holds something.
  Value Metadata;
};

/// Bytes of a file in memory; the caller keeps them alive for the call.
using Bytes = std::span<const uint8_t>;

/// Decodes one frame of a file. A name may end in "::N" to address frame N (then Options.Frame is not
/// used). Throws Error.
LIGHTBOX_API Image Load(const std::string& path, const LoadOptions& options = {});
/// Decodes one frame of an image held in memory. Throws Error.
LIGHTBOX_API Image Load(Bytes data, const LoadOptions& options = {});

/// Number of frames, pages or directory entries of a file (at least 1). Throws Error when the file
/// cannot be read or holds no image the library can load.
LIGHTBOX_API int32_t CountFrames(const std::string& path);
/// CountFrames for bytes in memory. Formats whose frames are only counted from a file (archives, PDF,
/// video) throw Error of kind InvalidArgument.
LIGHTBOX_API int32_t CountFrames(Bytes data);

/// The format of a file by its content, with the extension as a fall-back for formats that have no
/// signature. Id 0 when nothing matches. Throws Error when the file cannot be opened.
LIGHTBOX_API FormatInfo Detect(const std::string& path);
/// The format of bytes in memory, by content only. Id 0 when nothing matches.
LIGHTBOX_API FormatInfo Detect(Bytes data);

/// Size, depth, resolution and metadata of one frame (Options.Frame, and the limits) without decoding
/// pixels where the reader can. Throws Error.
LIGHTBOX_API Info ReadInfo(const std::string& path, const LoadOptions& options = {});
/// ReadInfo for bytes in memory.
LIGHTBOX_API Info ReadInfo(Bytes data, const LoadOptions& options = {});

}  // namespace lightbox
