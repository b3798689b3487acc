// JPEG 2000 reader: header checks before any decoding work, the choice of decoding library, and the
// mapping of the decoded components onto gray, RGB and YCbCr bitmaps.
#include "formats/jpeg2000/jpeg2000_reader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "formats/jpeg2000/jpeg2000_engine.h"
#include "image/settings.h"
#include "os/parallel.h"
#include "streams/endian.h"

namespace lightbox {

namespace {

using j2k::CodeForm;
using j2k::Colour;
using j2k::Component;
using j2k::Picture;

CodeForm DetectForm(TStream& s) {
  static constexpr uint8_t kJp2Box[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                          0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  uint8_t head[12] = {};
  const int64_t pos = s.Position();
  const int64_t got = s.Read(head, sizeof head);
  s.SetPosition(pos);
  if (got >= 12 && std::memcmp(head, kJp2Box, 12) == 0) return CodeForm::JP2;
  if (got >= 4 && head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51)
    return CodeForm::J2K;
  return CodeForm::None;
}

// What the boxes and the SIZ marker tell before the decoder sees them.
struct HeaderFacts {
  bool tilesReasonable = true;
  uint32_t paletteChannels = 0;  // JP2 palette: the channels an index expands to (0 = no palette)
  uint32_t palettePrecision = 0;
  int64_t enumeratedColour = -1;  // the "colr" box's enumerated colour space, when it gives one
  bool jp2Header = false;         // a JP2 file has its "jp2h" box before the code stream
  uint32_t maxPrecision = 0;      // of the SIZ marker's components (0 = not read)
};

// Reads the code stream's SIZ marker (for JP2 files, in the first top-level "jp2c" box) and flags a tile
// grid that would make the decoder allocate far more bookkeeping than the image needs: the decoder sets
// up every tile's parameters for every component while it reads the header, so a tiny file claiming
// thousands of tiny tiles (or tiles times many components) costs hundreds of megabytes before any
// pixel. Also notes a JP2 palette, which the decoder applies only after decoding. The position is
// restored. Malformed headers are left to the decoder.

// The "pclr" and "colr" boxes among the children of the JP2 header box [begin, end).
void ScanJp2Header(TStream& s, int64_t begin, int64_t end, HeaderFacts& facts) {
  int64_t pos = begin;
  for (int i = 0; i < 64 && pos + 8 <= end; ++i) {
    uint8_t h[12];
    s.SetPosition(pos);
    if (s.Read(h, 8) != 8) return;
    const uint64_t len = LoadBE32(h);
    if (len < 8 || len > uint64_t(end - pos)) return;  // extended lengths do not occur inside "jp2h"
    if (std::memcmp(h + 4, "pclr", 4) == 0 && facts.paletteChannels == 0) {
      if (len < 8 + 4 || s.Read(h, 4) != 4 || h[2] == 0) return;  // entries (2), channels (1), first depth
      facts.paletteChannels = h[2];
      facts.palettePrecision = uint32_t(h[3] & 0x7F) + 1;
    } else if (std::memcmp(h + 4, "colr", 4) == 0 && facts.enumeratedColour < 0) {
      // method (1), precedence (1), approximation (1), then for method 1 the enumerated space (4)
      if (len >= 8 + 7 && s.Read(h, 7) == 7 && h[0] == 1) facts.enumeratedColour = LoadBE32(h + 3);
    }
    pos += int64_t(len);
  }
}

void ScanHeaders(TStream& s, CodeForm form, HeaderFacts& facts, int64_t pixelLimit) {
  const int64_t start = s.Position();
  struct Restore {
    TStream& s;
    int64_t pos;
    ~Restore() { s.SetPosition(pos); }
  } restore{s, start};
  int64_t cs = start;
  if (form == CodeForm::JP2) {
    const int64_t end = s.Size();
    int64_t pos = start;
    bool found = false;
    for (int i = 0; i < 1024 && pos + 8 <= end; ++i) {
      uint8_t h[16];
      s.SetPosition(pos);
      if (s.Read(h, 8) != 8) return;
      uint64_t len = LoadBE32(h);
      int64_t head = 8;
      if (len == 1) {
        if (s.Read(h + 8, 8) != 8) return;
        len = uint64_t(LoadBE32(h + 8)) << 32 | LoadBE32(h + 12);
        head = 16;
      }
      if (std::memcmp(h + 4, "jp2c", 4) == 0) {
        cs = pos + head;
        found = true;
        break;
      }
      if (len == 0 || len < uint64_t(head) || len > uint64_t(end - pos)) return;
      if (std::memcmp(h + 4, "jp2h", 4) == 0) {
        facts.jp2Header = true;
        ScanJp2Header(s, pos + head, pos + int64_t(len), facts);
      }
      pos += int64_t(len);
    }
    if (!found) return;
  }
  uint8_t siz[42];
  s.SetPosition(cs);
  if (s.Read(siz, sizeof siz) != int64_t(sizeof siz) || siz[0] != 0xFF || siz[1] != 0x4F || siz[2] != 0xFF ||
      siz[3] != 0x51)
    return;
  const uint64_t x1 = LoadBE32(siz + 8), y1 = LoadBE32(siz + 12), x0 = LoadBE32(siz + 16),
                 y0 = LoadBE32(siz + 20);
  const uint64_t tw = LoadBE32(siz + 24), th = LoadBE32(siz + 28), tx0 = LoadBE32(siz + 32),
                 ty0 = LoadBE32(siz + 36);
  const uint64_t comps = LoadBE16(siz + 40);
  uint8_t ssiz[3];
  for (uint64_t k = 0; k < comps && s.Read(ssiz, 3) == 3; ++k)
    facts.maxPrecision = std::max<uint32_t>(facts.maxPrecision, uint32_t(ssiz[0] & 0x7F) + 1);
  if (tw == 0 || th == 0 || x1 <= tx0 || y1 <= ty0 || x1 <= x0 || y1 <= y0) return;
  // Each factor is below 2^32, so neither product overflows.
  const uint64_t tiles = ((x1 - tx0 + tw - 1) / tw) * ((y1 - ty0 + th - 1) / th);
  const uint64_t limit = uint64_t(std::clamp<int64_t>(pixelLimit, 0, int64_t(1) << 60));
  const uint64_t pixels = std::min((x1 - x0) * (y1 - y0), limit);
  // Refused: tiles of fewer than 1024 pixels on average, or tiles times components beyond 2^18.
  facts.tilesReasonable =
      !(tiles > 4096 && tiles > pixels / 1024) && tiles <= (1u << 18) / std::max<uint64_t>(comps, 1);
}

enum class Space { Gray, RGB, YCbCr };

// Header facts every later step relies on; false when the image cannot be handled.
bool ValidGeometry(const Picture& img, int32_t& width, int32_t& height) {
  if (img.comps.empty() || img.x1 <= img.x0 || img.y1 <= img.y0) return false;
  const uint64_t w = uint64_t(img.x1) - img.x0, h = uint64_t(img.y1) - img.y0;
  if (w > uint64_t(std::numeric_limits<int32_t>::max()) || h > uint64_t(std::numeric_limits<int32_t>::max()))
    return false;
  for (const Component& c : img.comps)
    if (c.dx == 0 || c.dy == 0 || c.prec == 0 || c.prec > 32) return false;
  width = int32_t(w);
  height = int32_t(h);
  return true;
}

// The decoder holds every decoded component as 32-bit samples, sized from the header alone. Real code
// streams carry at most a few dozen samples per byte; one byte for 16,384 samples is far beyond any real
// compression and keeps a tiny file claiming a huge image (or hundreds of components) from making the
// decoder allocate gigabytes.
constexpr uint64_t kMaxSamplesPerByte = 16384;

enum class Limit { Fits, TooLarge, TooLittleData };

// The pixel limit and the decoder's working memory for every component, judged
// from the header so that a small file claiming a huge image fails before any decoding work. Allow as
// many samples as an RGBA image at the pixel limit, and no more than the data can plausibly code.
Limit CheckLimits(const Picture& img, int32_t width, int32_t height, int64_t dataBytes, int64_t pixelLimit) {
  if (!FitsPixelLimit(width, height, pixelLimit)) return Limit::TooLarge;
  const uint64_t limit = uint64_t(std::clamp<int64_t>(pixelLimit, 0, int64_t(1) << 60));
  uint64_t samples = 0;
  for (const Component& c : img.comps) {
    const uint64_t cw = (uint64_t(width) + c.dx - 1) / c.dx, ch = (uint64_t(height) + c.dy - 1) / c.dy;
    samples += cw * ch;
    if (samples > 4 * limit) return Limit::TooLarge;
  }
  if (samples > uint64_t(std::max<int64_t>(dataBytes, 1)) * kMaxSamplesPerByte) return Limit::TooLittleData;
  return Limit::Fits;
}

// Names of the JP2 enumerated colour spaces, for the reason a load gives.
const char* EnumeratedName(int64_t e) {
  switch (e) {
    case 0:
    case 15:
      return "bi-level";
    case 1:
    case 3:
    case 4:
      return "YCbCr";
    case 9:
      return "PhotoYCC";
    case 11:
      return "CMY";
    case 12:
      return "CMYK";
    case 13:
      return "YCCK";
    case 14:
      return "CIELab";
    case 16:
      return "sRGB";
    case 17:
      return "greyscale";
    case 18:
      return "sYCC";
    case 19:
      return "CIEJab";
    case 20:
      return "e-sRGB";
    case 21:
      return "ROMM-RGB";
    case 22:
    case 23:
      return "YPbPr";
    case 24:
      return "e-sYCC";
    default:
      return nullptr;
  }
}

std::string ColourName(Colour c, int64_t enumerated) {
  if (const char* n = EnumeratedName(enumerated)) return n;
  switch (c) {
    case Colour::Gray:
      return "greyscale";
    case Colour::SRGB:
      return "sRGB";
    case Colour::SYCC:
      return "sYCC";
    case Colour::EYCC:
      return "e-sYCC";
    case Colour::CMYK:
      return "CMYK";
    case Colour::CIELab:
      return "CIELab";
    case Colour::Unspecified:
      return "unspecified";
    case Colour::Other:
      break;
  }
  return enumerated >= 0 ? "enumerated " + std::to_string(enumerated) : "unknown";
}

// Colour space of the image and the components that carry it (alpha and other extra components are
// left out). False, with the reason, for colour spaces this reader does not map.
// With a palette still to be applied (paletteChannels > 0), the channel count comes from the palette and
// the indexes returned are placeholders.
bool PickComponents(const Picture& img, int64_t enumerated, Space& space, std::vector<uint32_t>& used,
                    std::string& why, uint32_t paletteChannels = 0) {
  std::vector<uint32_t> colour;
  if (paletteChannels > 0)
    colour.assign(paletteChannels, 0);
  else
    for (uint32_t i = 0; i < img.comps.size(); ++i)
      if (!img.comps[i].alpha) colour.push_back(i);
  switch (img.colour) {
    case Colour::SRGB:
      space = Space::RGB;
      break;
    case Colour::Gray:
      space = Space::Gray;
      break;
    case Colour::SYCC:
      space = Space::YCbCr;
      break;
    case Colour::Unspecified:  // a bare code stream, or colour given by an ICC profile
      space = colour.size() >= 3 ? Space::RGB : Space::Gray;
      break;
    default:
      why = "the JPEG 2000 colour space " + ColourName(img.colour, enumerated) + " is not supported";
      return false;
  }
  const size_t need = space == Space::Gray ? 1 : 3;
  if (colour.size() < need) {
    why = "the JPEG 2000 image has " + std::to_string(colour.size()) + " colour component" +
          (colour.size() == 1 ? "" : "s") + " where its colour space (" + ColourName(img.colour, enumerated) +
          ") needs " + std::to_string(need);
    return false;
  }
  used.assign(colour.begin(), colour.begin() + ptrdiff_t(need));
  return true;
}

void SetParams(TIOParams& params, Space space, uint32_t precision, int32_t width, int32_t height) {
  params.SetImageCount(1);
  params.BitsPerSample = int32_t(precision);
  params.SamplesPerPixel = space == Space::Gray ? 1 : 3;
  params.Width = params.OriginalWidth = width;
  params.Height = params.OriginalHeight = height;
  params.UpdateDpi(0, 0);  // the format stores no resolution we use: defaults
  params.FreeColorMap();
}

// One decoded component seen through image coordinates.
struct Plane {
  const int32_t* data = nullptr;
  size_t stride = 0;
  uint32_t shift = 0;          // 32 - precision: puts the sample's top bit at bit 31
  int64_t offset = 0;          // 2^(precision - 1) for signed components, which centre on 0
  std::vector<uint32_t> cols;  // image column -> component column (empty when at full resolution)
  std::vector<uint32_t> rows;  // image row -> component row
  bool direct = true;

  const int32_t* Row(int32_t y) const {
    return data + size_t(direct ? uint32_t(y) : rows[size_t(y)]) * stride;
  }
  uint32_t Top(const int32_t* row, int32_t x) const {
    const int32_t v = direct ? row[x] : row[cols[size_t(x)]];
    return uint32_t(int64_t(v) + offset) << shift;
  }
};

// Builds the plane, with lookup tables when the component is subsampled or offset. False when the
// component's decoded buffer does not cover what the header promised.
bool MakePlane(const Picture& img, const Component& c, int32_t width, int32_t height, bool offsetSigned,
               Plane& p) {
  if (!c.data || c.w == 0 || c.h == 0 || c.stride < c.w || c.prec == 0 || c.prec > 32 || c.dx == 0 ||
      c.dy == 0)
    return false;
  p.data = c.data;
  p.stride = c.stride;
  p.shift = 32 - c.prec;
  p.offset = c.sgnd && offsetSigned ? int64_t(1) << (c.prec - 1) : 0;
  p.direct = c.dx == 1 && c.dy == 1 && c.x0 == img.x0 && c.y0 == img.y0 && c.w >= uint32_t(width) &&
             c.h >= uint32_t(height);
  if (p.direct) return true;
  // Sample positions of the component lie on its own grid: image coordinate X maps to X / step,
  // relative to the component's origin; positions outside the decoded area take the nearest sample.
  auto map = [](uint32_t origin, uint32_t count, uint32_t step, uint32_t start, int32_t n,
                std::vector<uint32_t>& t) {
    t.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) {
      const int64_t v = int64_t((uint64_t(origin) + uint64_t(i)) / step) - int64_t(start);
      t[size_t(i)] = uint32_t(std::clamp<int64_t>(v, 0, int64_t(count) - 1));
    }
  };
  map(img.x0, c.w, c.dx, c.x0, width, p.cols);
  map(img.y0, c.h, c.dy, c.y0, height, p.rows);
  return true;
}

inline uint8_t Top8(uint32_t v) {
  return uint8_t(v >> 24);
}
inline uint8_t ClampByte(int32_t v) {
  return uint8_t(std::clamp(v, 0, 255));
}

// Full-range BT.601 YCbCr -> RGB tables (16.16 fixed point), chroma centred at 128.
struct YccTables {
  int32_t crR[256], cbB[256], crG[256], cbG[256];
  YccTables() {
    constexpr double kOne = 65536.0;
    for (int i = 0; i < 256; ++i) {
      const int d = i - 128;
      crR[i] = int32_t(std::lround(1.402 * kOne * d));
      cbB[i] = int32_t(std::lround(1.772 * kOne * d));
      crG[i] = -int32_t(std::lround(0.714136286 * kOne * d));
      cbG[i] = -int32_t(std::lround(0.344136286 * kOne * d)) + int32_t(kOne / 2);
    }
  }
};

const YccTables& Ycc() {
  static const YccTables tables;  // immutable after construction
  return tables;
}

// One image row from the planes.
void WriteRow(const std::vector<Plane>& planes, Space space, TIEPixelFormat fmt, int32_t width, int32_t y,
              uint8_t* dst) {
  const YccTables& ycc = Ycc();
  if (space == Space::Gray) {
    const Plane& g = planes[0];
    const int32_t* row = g.Row(y);
    switch (fmt) {
      case ie1g:
        std::memset(dst, 0, size_t((width + 7) / 8));
        for (int32_t x = 0; x < width; ++x)
          if (g.Top(row, x) & 0x80000000u) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        break;
      case ie8g:
        for (int32_t x = 0; x < width; ++x) dst[x] = Top8(g.Top(row, x));
        break;
      case ie16g: {
        auto* d16 = reinterpret_cast<uint16_t*>(dst);
        for (int32_t x = 0; x < width; ++x) d16[x] = uint16_t(g.Top(row, x) >> 16);
        break;
      }
      default:  // ie24RGB
        for (int32_t x = 0; x < width; ++x) {
          const uint8_t v = Top8(g.Top(row, x));
          dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
        }
        break;
    }
    return;
  }
  const Plane &p0 = planes[0], &p1 = planes[1], &p2 = planes[2];
  const int32_t *r0 = p0.Row(y), *r1 = p1.Row(y), *r2 = p2.Row(y);
  if (space == Space::RGB) {
    if (p0.direct && p1.direct && p2.direct && (p0.offset | p1.offset | p2.offset) == 0) {
      for (int32_t x = 0; x < width; ++x) {
        dst[3 * x] = Top8(uint32_t(r2[x]) << p2.shift);
        dst[3 * x + 1] = Top8(uint32_t(r1[x]) << p1.shift);
        dst[3 * x + 2] = Top8(uint32_t(r0[x]) << p0.shift);
      }
    } else {
      for (int32_t x = 0; x < width; ++x) {
        dst[3 * x] = Top8(p2.Top(r2, x));
        dst[3 * x + 1] = Top8(p1.Top(r1, x));
        dst[3 * x + 2] = Top8(p0.Top(r0, x));
      }
    }
  } else {
    for (int32_t x = 0; x < width; ++x) {
      const int32_t luma = int32_t(Top8(p0.Top(r0, x)));
      const uint8_t cb = Top8(p1.Top(r1, x)), cr = Top8(p2.Top(r2, x));
      dst[3 * x] = ClampByte(luma + ((ycc.cbB[cb] + 32768) >> 16));
      dst[3 * x + 1] = ClampByte(luma + ((ycc.cbG[cb] + ycc.crG[cr]) >> 16));
      dst[3 * x + 2] = ClampByte(luma + ((ycc.crR[cr] + 32768) >> 16));
    }
  }
}

// Rows are converted on the load's threads when the image is large enough to gain from it; progress is
// reported by the calling thread only.
void WriteRows(const std::vector<Plane>& planes, Space space, TIEBitmap& bmp, int32_t width, int32_t height,
               TProgressRec& progress) {
  const TIEPixelFormat fmt = bmp.PixelFormat();
  int32_t last = -99;
  const int32_t threads = DecodeThreadCount(progress);
  if (threads <= 1 || int64_t(width) * height < (int64_t(1) << 20)) {
    for (int32_t y = 0; y < height; ++y) {
      if (!ReportProgress(progress, int32_t(int64_t(y) * 100 / height), last)) return;
      WriteRow(planes, space, fmt, width, y, bmp.Scanline(y));
    }
    ReportProgress(progress, 100, last);
    return;
  }
  const int64_t groups = std::min<int64_t>(height, int64_t(threads) * 4);
  std::atomic<int32_t> rowsDone{0};
  std::atomic<bool> stop{false};
  const std::thread::id caller = std::this_thread::get_id();
  if (!ReportProgress(progress, 0, last)) return;
  PlatformParallelFor(groups, threads, [&](int64_t g) {
    // Rows this group mapped from a file-backed bitmap are unmapped when it is done.
    struct Unmap {
      TIEBitmap& b;
      ~Unmap() { b.ReleaseScanlines(); }
    } unmap{bmp};
    const int32_t begin = int32_t(g * height / groups), end = int32_t((g + 1) * height / groups);
    for (int32_t y = begin; y < end && !stop.load(std::memory_order_relaxed); ++y) {
      WriteRow(planes, space, fmt, width, y, bmp.Scanline(y));
      const int32_t done = rowsDone.fetch_add(1, std::memory_order_relaxed) + 1;
      if (std::this_thread::get_id() == caller &&
          !ReportProgress(progress, int32_t(int64_t(done) * 100 / height), last))
        stop.store(true, std::memory_order_relaxed);
    }
  });
  if (!stop.load()) ReportProgress(progress, 100, last);
}

TIEPixelFormat TargetFormat(Space space, uint32_t precision) {
  if (space != Space::Gray) return ie24RGB;
  if (precision == 1) return ie1g;
  if (precision == 8) return ie8g;
  if (precision < 8) return ie24RGB;
  return ie16g;
}

// A failed library call: out of memory when the library said an allocation failed, else damaged data with
// the library's own first complaint.
void FailDecode(TProgressRec& progress, const j2k::Messages& messages) {
  if (messages.OutOfMemory()) {
    SetAborting(progress, "out of memory: the JPEG 2000 decoder could not allocate its buffers");
    return;
  }
  const std::string first = messages.FirstError();
  SetAborting(progress, first.empty() ? std::string("damaged JPEG 2000 data")
                                      : "damaged JPEG 2000 data (" + first + ")");
}

// False, with nothing reported, when the library refused the stream and `mayRetry` is set: the caller
// then tries the other library.
bool DecodeWith(bool grok, bool mayRetry, TStream& stream, CodeForm form, const HeaderFacts& facts,
                TIEBitmap* bitmap, TIOParams& params, const TJpeg2000DecodeOptions& options,
                TProgressRec& progress) {
  const int64_t dataBytes = std::max<int64_t>(stream.Size() - stream.Position(), 0);
  const j2k::DecoderSetup setup{.stream = &stream, .form = form, .threads = DecodeThreadCount(progress)};
  std::unique_ptr<j2k::Decoder> decoder = grok ? j2k::GrokDecoder(setup) : j2k::OpenJpegDecoder(setup);
  if (!decoder) {
    SetAborting(progress, "out of memory: the JPEG 2000 decoder cannot be started");
    return true;
  }
  Picture picture;
  int32_t width = 0, height = 0;
  if (!decoder->ReadHeader(picture) || !ValidGeometry(picture, width, height)) {
    if (mayRetry) return false;
    FailDecode(progress, decoder->messages);
    return true;
  }
  Space space = Space::Gray;
  std::vector<uint32_t> used;
  std::string why;
  if (!PickComponents(picture, facts.enumeratedColour, space, used, why, facts.paletteChannels)) {
    SetAborting(progress, why);
    return true;
  }
  SetParams(params, space, facts.paletteChannels ? facts.palettePrecision : picture.comps[used[0]].prec,
            width, height);
  if (options.ParamsOnly || !bitmap) return true;
  switch (CheckLimits(picture, width, height, dataBytes, PixelLimit(progress))) {
    case Limit::TooLarge:
      SetAborting(progress, "the image is larger than the pixel limit");
      return true;
    case Limit::TooLittleData:
      SetAborting(progress, "the file is too small for the image it claims");
      return true;
    case Limit::Fits:
      break;
  }

  // The library's result decides; what it complained about on the way becomes a warning.
  const bool decoded = decoder->Decode(picture);
  int32_t w2 = 0, h2 = 0;
  if (!decoded || !ValidGeometry(picture, w2, h2) || w2 != width || h2 != height) {
    if (mayRetry && !decoder->messages.OutOfMemory()) return false;
    FailDecode(progress, decoder->messages);
    return true;
  }
  if (!PickComponents(picture, facts.enumeratedColour, space, used, why)) {
    SetAborting(progress, why);
    return true;
  }
  const uint32_t precision = picture.comps[used[0]].prec;
  SetParams(params, space, precision, width, height);

  std::vector<Plane> planes(used.size());
  for (size_t i = 0; i < used.size(); ++i)
    if (!MakePlane(picture, picture.comps[used[i]], width, height, options.OffsetSigned, planes[i])) {
      SetAborting(progress, "a JPEG 2000 component has no usable samples");
      return true;
    }
  if (!bitmap->Allocate(width, height, TargetFormat(space, precision), -1, 255)) {
    const std::string failure = bitmap->AllocateFailure();
    SetAborting(progress,
                failure.empty() ? std::string("out of memory: no room for the JPEG 2000 image") : failure);
    return true;
  }
  for (const std::string& text : decoder->messages.Texts())
    params.AddLoadWarning("the JPEG 2000 decoder recovered from: " + text);
  progress.per1 = 100.0 / height;
  WriteRows(planes, space, *bitmap, width, height, progress);
  return true;
}

}  // namespace

namespace j2k {

bool UseGrok(TIEImagingEngine engine, int32_t threads) {
  switch (engine) {
    case ieenNative:
      return false;
    case ieenDLL:
      return GrokPoolThreads() > 0 && threads >= GrokPoolThreads();
    default:
      return threads > 1 && GrokPoolThreads() > 0 && threads >= GrokPoolThreads();
  }
}

}  // namespace j2k

bool IsJpeg2000Signature(TStream& Stream) {
  return DetectForm(Stream) != CodeForm::None;
}

void DecodeJpeg2000Stream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                          const TJpeg2000DecodeOptions& Options) {
  const TIEImagingEngine engine = IEGlobalSettings().ActiveJPEG2000Engine;
  switch (engine) {
    case ieenNone:
    case ieenWIC:
      SetAborting(Progress, "the selected JPEG 2000 engine is not available on this platform");
      return;
    default:
      break;
  }
  const CodeForm form = DetectForm(Stream);
  if (form == CodeForm::None) {
    SetAborting(Progress, "no JPEG 2000 signature or codestream found");
    return;
  }
  HeaderFacts facts;
  ScanHeaders(Stream, form, facts, PixelLimit(Progress));
  if (!facts.tilesReasonable) {
    SetAborting(Progress, "the file is too small for the image it claims");
    return;
  }
  // With the automatic choice Grok takes only what it reads as OpenJPEG does (it refuses precisions
  // above 16 bits and reads JP2 files without a header box), and what it refuses goes to OpenJPEG. A
  // header alone is OpenJPEG's: it reads no more than the header, where Grok takes in the whole stream.
  const bool automatic = engine != ieenDLL;
  const bool grok = j2k::UseGrok(engine, DecodeThreadCount(Progress)) &&
                    (!automatic || (!Options.ParamsOnly && (form == CodeForm::J2K || facts.jp2Header) &&
                                    facts.maxPrecision <= 16));
  const int64_t start = Stream.Position();
  if (DecodeWith(grok, grok && automatic, Stream, form, facts, Bitmap, IOParams, Options, Progress)) return;
  Stream.SetPosition(start);
  DecodeWith(false, false, Stream, form, facts, Bitmap, IOParams, Options, Progress);
}

void DecodeJpeg2000Buffer(const uint8_t* Data, size_t Size, TIEBitmap* Bitmap, TIOParams& IOParams,
                          TProgressRec& Progress, const TJpeg2000DecodeOptions& Options) {
  TIEMemoryView view(Data, Data ? Size : 0);
  DecodeJpeg2000Stream(view, Bitmap, IOParams, Progress, Options);
}

}  // namespace lightbox
