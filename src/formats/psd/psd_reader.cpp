// PSD / PSB parsing: header, colour mode data, image resources, layer records and channel data, merged image.
#include "formats/psd/psd_reader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "codecs/packbits.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg_reader.h"
#include "image/icc.h"
#include "image/settings.h"
#include "metadata/iptc.h"
#include "metadata/xmp.h"
#include "os/parallel.h"
#include "streams/endian.h"
#include "streams/inflate.h"

namespace lightbox {
namespace {

// Raised on data that cannot be read (bad header, impossible length); caught at the top as a clean failure.
struct BadData {};
// Raised when a section or the file ends before what it claims to hold.
struct ShortData : BadData {};

// Channel data compression.
enum Compression : int { kRaw = 0, kPackBits = 1, kZip = 2, kZipPredicted = 3 };

struct Header {
  uint16_t version = 0, channels = 0, depth = 0, mode = 0;
  uint32_t rows = 0, columns = 0;
  bool psb() const { return version == 2; }
};

// Where one channel's samples go in a bitmap of the format chosen for the header's depth and mode.
// Float samples become gamma-encoded colour (FloatWord, FloatByte) or linear values (LinearFloat*: alpha,
// and merged colour waiting for its matte to be removed).
enum class Conv : uint8_t {
  Bits1Inv,
  Byte,
  ByteLab,
  Word,
  HighByte,
  HighByteLab,
  FloatWord,
  FloatByte,
  LinearFloatWord,
  LinearFloatByte
};
struct Place {
  bool valid = false;
  bool alpha = false;
  int offset = 0, stride = 1;
  Conv conv = Conv::Byte;
};

TIEPixelFormat FormatFor(int depth, int mode) {
  switch (depth) {
    case 1:
      return mode == 0 ? ie1g : ieNull;
    case 8:
      switch (mode) {
        case 1:
        case 7:
        case 8:
          return ie8g;
        case 2:
          return ie8p;
        case 3:
          return ie24RGB;
        case 4:
          return ieCMYK;
        case 9:
          return ieCIELab;
        default:
          return ieNull;
      }
    case 16:
      switch (mode) {
        case 1:
        case 7:
        case 8:
          return ie16g;
        case 3:
          return ie48RGB;
        case 4:
          return ieCMYK;
        case 9:
          return ieCIELab;
        default:
          return ieNull;
      }
    case 32:
      // Float gray like float RGB: gamma-encoded into 16-bit samples.
      switch (mode) {
        case 1:
        case 7:
        case 8:
          return ie16g;
        case 3:
          return ie48RGB;
        default:
          return ieNull;
      }
    default:
      return ieNull;
  }
}

// Colour channels of a pixel format (0 for none).
int ColourCount(TIEPixelFormat f) {
  switch (f) {
    case ie1g:
    case ie8p:
    case ie8g:
    case ie16g:
      return 1;
    case ie24RGB:
    case ie48RGB:
    case ieCIELab:
      return 3;
    case ieCMYK:
      return 4;
    default:
      return 0;
  }
}

// Channel index (or -1 for layer transparency) to its place; invalid when the channel is not read. The
// channel after the colours is transparency only where `alpha` says so: in a merged image it may as well be
// a spot colour or a saved selection.
Place PlaceFor(int depth, int mode, int channel, bool alpha = true) {
  Place p;
  const TIEPixelFormat f = FormatFor(depth, mode);
  const Conv alphaConv = depth == 8 ? Conv::Byte : depth == 16 ? Conv::HighByte : Conv::LinearFloatByte;
  int colours = 0;
  switch (f) {
    case ie1g:
      colours = 1;
      break;
    case ie8p:
      colours = 1;
      break;
    case ie8g:
    case ie16g:
      colours = 1;
      break;
    case ie24RGB:
    case ie48RGB:
    case ieCIELab:
      colours = 3;
      break;
    case ieCMYK:
      colours = 4;
      break;
    default:
      return p;
  }
  const bool hasAlpha = alpha && f != ie1g && f != ie8p;
  if (channel == -1 || channel == colours) {
    if (!hasAlpha) return p;
    p.valid = p.alpha = true;
    p.conv = alphaConv;
    return p;
  }
  if (channel < 0 || channel >= colours) return p;
  p.valid = true;
  switch (f) {
    case ie1g:
      p.conv = Conv::Bits1Inv;
      break;
    case ie8p:
    case ie8g:
      p.conv = Conv::Byte;
      break;
    case ie16g:
      p.conv = depth == 32 ? Conv::FloatWord : Conv::Word;
      p.stride = 2;
      break;
    case ie24RGB:
      p.conv = Conv::Byte;
      p.offset = 2 - channel;
      p.stride = 3;
      break;
    case ie48RGB:
      p.conv = depth == 32 ? Conv::FloatWord : Conv::Word;
      p.offset = 2 * channel;
      p.stride = 6;
      break;
    case ieCMYK:
      p.conv = depth == 8 ? Conv::Byte : Conv::HighByte;
      p.offset = channel;
      p.stride = 4;
      break;
    case ieCIELab:
      if (depth == 8)
        p.conv = channel == 0 ? Conv::Byte : Conv::ByteLab;
      else
        p.conv = channel == 0 ? Conv::HighByte : Conv::HighByteLab;
      p.offset = channel;
      p.stride = 3;
      break;
    default:
      break;
  }
  return p;
}

float FloatBE(const uint8_t* s) {
  const uint32_t u = LoadBE32(s);
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// Float samples are gamma-encoded for display; out-of-range and NaN values are clamped first.
double Gamma(float v) {
  if (!(v > 0.f)) return 0.0;
  if (v >= 1.f) return 1.0;
  return std::pow(double(v), 256.0 / 563.0);
}
// The same clamping without the gamma: transparency is a linear quantity.
double Linear(float v) {
  if (!(v > 0.f)) return 0.0;
  return v >= 1.f ? 1.0 : double(v);
}

void StoreRow(const Place& p, const uint8_t* src, uint8_t* dst, int32_t width) {
  uint8_t* d = dst + p.offset;
  const int st = p.stride;
  switch (p.conv) {
    case Conv::Bits1Inv:
      for (int32_t i = 0, n = (width + 7) / 8; i < n; ++i) dst[i] = uint8_t(~src[i]);
      break;
    case Conv::Byte:
      if (st == 1)
        std::memcpy(d, src, size_t(width));
      else
        for (int32_t x = 0; x < width; ++x) d[size_t(x) * st] = src[x];
      break;
    case Conv::ByteLab:
      for (int32_t x = 0; x < width; ++x) d[size_t(x) * st] = uint8_t(src[x] - 128);
      break;
    case Conv::Word:
      for (int32_t x = 0; x < width; ++x) {
        const uint16_t v = LoadBE16(src + 2 * size_t(x));
        std::memcpy(d + size_t(x) * st, &v, 2);
      }
      break;
    case Conv::HighByte:
      for (int32_t x = 0; x < width; ++x) d[size_t(x) * st] = src[2 * size_t(x)];
      break;
    case Conv::HighByteLab:
      for (int32_t x = 0; x < width; ++x) d[size_t(x) * st] = uint8_t(src[2 * size_t(x)] - 128);
      break;
    case Conv::FloatWord:
      for (int32_t x = 0; x < width; ++x) {
        const uint16_t v = uint16_t(Gamma(FloatBE(src + 4 * size_t(x))) * 65535.0);
        std::memcpy(d + size_t(x) * st, &v, 2);
      }
      break;
    case Conv::FloatByte:
      for (int32_t x = 0; x < width; ++x)
        d[size_t(x) * st] = uint8_t(Gamma(FloatBE(src + 4 * size_t(x))) * 255.0);
      break;
    case Conv::LinearFloatWord:
      for (int32_t x = 0; x < width; ++x) {
        const uint16_t v = uint16_t(Linear(FloatBE(src + 4 * size_t(x))) * 65535.0 + 0.5);
        std::memcpy(d + size_t(x) * st, &v, 2);
      }
      break;
    case Conv::LinearFloatByte:
      for (int32_t x = 0; x < width; ++x)
        d[size_t(x) * st] = uint8_t(Linear(FloatBE(src + 4 * size_t(x))) * 255.0);
      break;
  }
}

// Inflates a ZIP channel into out (outLen bytes); bytes the stream does not reach are zero. False when the
// data is not a zlib stream. A whole, sound stream takes one call of the fast inflater; a damaged or
// overlong one goes through zlib's streaming inflate, which keeps what the data yields before its damage.
bool StreamingInflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  size_t produced = 0;
  const TInflateStop stop = InflateStreaming({in, inLen}, TInflateWrapper::Zlib, out, outLen, produced);
  std::memset(out + produced, 0, outLen - produced);
  return stop != TInflateStop::Corrupt && stop != TInflateStop::Failed;
}

bool Inflate(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen) {
  size_t produced = 0;
  if (InflateZlibKnownSize({in, inLen}, out, outLen, produced) == TInflateResult::Complete) {
    std::memset(out + produced, 0, outLen - produced);
    return true;
  }
  return StreamingInflate(in, inLen, out, outLen);
}

// Undoes the horizontal differencing of ZIP-with-prediction data, row by row, in place.
void Unpredict(uint8_t* data, size_t rowLen, int32_t width, int32_t height, int depth) {
  std::vector<uint8_t> planes(depth == 32 ? rowLen : 0);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* r = data + size_t(y) * rowLen;
    if (depth == 8) {
      for (int32_t x = 1; x < width; ++x) r[x] = uint8_t(r[x] + r[x - 1]);
    } else if (depth == 16) {
      uint16_t prev = LoadBE16(r);
      for (int32_t x = 1; x < width; ++x) {
        prev = uint16_t(prev + LoadBE16(r + 2 * size_t(x)));
        r[2 * size_t(x)] = uint8_t(prev >> 8);
        r[2 * size_t(x) + 1] = uint8_t(prev);
      }
    } else if (depth == 32) {
      // Float rows are differenced as one byte sequence of four planes (high bytes first).
      for (size_t i = 1; i < rowLen; ++i) r[i] = uint8_t(r[i] + r[i - 1]);
      std::memcpy(planes.data(), r, rowLen);
      for (int32_t x = 0; x < width; ++x)
        for (int b = 0; b < 4; ++b)
          r[4 * size_t(x) + size_t(b)] = planes[size_t(b) * size_t(width) + size_t(x)];
    }
  }
}

// PackBits turns two bytes into at most 129: data that cannot fill the rows it claims is damaged, and
// refusing it keeps a small file from sizing a huge bitmap.
bool PackBitsCanFill(uint64_t packedBytes, uint64_t rawBytes) {
  return packedBytes * 65 >= rawBytes;
}
// Deflate expands at most about 1032:1.
bool ZipCanFill(uint64_t packedBytes, uint64_t rawBytes) {
  return packedBytes * 1032 + 64 >= rawBytes;
}

// Rows are decoded on several threads from this many pixels on (below it the hand-over costs more than
// it saves), in bands of rows holding about this many bytes per channel: small enough that every thread's
// share of the file stays in its cache and the bytes in flight stay a sliver of the bitmap.
constexpr int64_t kParallelPixels = 2'000'000;
constexpr size_t kBandBytes = 32768;

// Rows can be written from several threads only when each Scanline is a plain address (no row mapping).
bool RowsAreAddresses(const TIEBitmap& b) {
  return b.Location() == ieMemory && !b.IsFragmented();
}

// PackBits output stops at the row's end, so a row never uses more of its bytes than this: a literal of one
// byte costs two, and the last header may bring up to 128 bytes beyond the end.
uint64_t PackBitsUseful(uint64_t rowLen) {
  return 2 * rowLen + 130;
}

// Interleaves 8-bit red, green and blue rows into blue-green-red pixels. The compiler vectorises the loop
// with byte shuffles where the processor has them (AVX2); the choice is made per call rather than by an
// ifunc, whose resolver runs before the sanitizers' runtimes are up.
[[gnu::always_inline]] inline void InterleaveRgbLoop(const uint8_t* __restrict r, const uint8_t* __restrict g,
                                                     const uint8_t* __restrict b, uint8_t* __restrict dst,
                                                     int32_t width) {
  for (int32_t x = 0; x < width; ++x) {
    dst[3 * x] = b[x];
    dst[3 * x + 1] = g[x];
    dst[3 * x + 2] = r[x];
  }
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void InterleaveRgbAvx2(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                                       uint8_t* dst, int32_t width) {
  InterleaveRgbLoop(r, g, b, dst, width);
}
#endif
void InterleaveRgb(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* dst, int32_t width) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return InterleaveRgbAvx2(r, g, b, dst, width);
#endif
  InterleaveRgbLoop(r, g, b, dst, width);
}

// One channel's rows as the file holds them: raw or PackBits rows read band by band as they are decoded,
// or a ZIP channel inflated whole.
struct ChannelData {
  int compression = kRaw;
  std::vector<uint32_t> counts;   // PackBits: byte count of each row
  std::vector<uint8_t> inflated;  // ZIP: every row, predictor undone
};

// A raw or PackBits channel: where its rows lie in the file and where they go. A PackBits row's byte count
// says where the next row starts, so any band of rows can be read and decoded apart from the others.
struct RowSource {
  TIEBitmap* target = nullptr;  // the bitmap, or its alpha channel
  Place place;
  int compression = kRaw;
  int64_t dataStart = 0;            // file offset of row 0
  std::vector<uint32_t> counts;     // PackBits: bytes of each row
  std::vector<uint64_t> bandStart;  // PackBits: offset of each band's first row from dataStart
  bool colour = true;               // its rows move the progress on
};

// Channels of one bitmap (and its alpha channel), decoded band by band; within a row they are stored in file
// order, so a channel repeated in the file ends as the serial decode leaves it.
struct RowGroup {
  TIEBitmap* base = nullptr;
  int32_t width = 0, height = 0;
  int depth = 8;
  int32_t bandRows = 1;
  // Sources fused, fused + 1 and fused + 2 are the red, green and blue bytes of an 8-bit ie24RGB bitmap,
  // stored together (three places apart, so in file order still); -1 for none.
  int fused = -1;
  std::vector<RowSource> sources;

  size_t RowLen() const { return size_t((uint64_t(width) * uint64_t(depth) + 7) / 8); }
  int32_t Bands() const { return int32_t((int64_t(height) + bandRows - 1) / bandRows); }
  // Sizes the bands and indexes where each PackBits band starts; called once the sources are complete.
  void Finish() {
    const size_t rowLen = std::max<size_t>(1, RowLen());
    bandRows = int32_t(std::clamp<int64_t>(int64_t(kBandBytes / rowLen), 1, std::max(1, height)));
    for (RowSource& s : sources) {
      if (s.compression != kPackBits) continue;
      s.bandStart.assign(size_t(Bands()) + 1, 0);
      uint64_t at = 0;
      for (int32_t y = 0; y < height; ++y) {
        if (y % bandRows == 0) s.bandStart[size_t(y / bandRows)] = at;
        at += s.counts[size_t(y)];
      }
      s.bandStart.back() = at;
    }
    auto isByte = [&](size_t k, int offset) {
      const Place& p = sources[k].place;
      return p.valid && !p.alpha && p.conv == Conv::Byte && p.stride == 3 && p.offset == offset &&
             sources[k].target == base;
    };
    fused = -1;
    for (size_t k = 0; fused < 0 && k + 2 < sources.size(); ++k)
      if (isByte(k, 2) && isByte(k + 1, 1) && isByte(k + 2, 0)) fused = int(k);
  }
};

// What one band's decode holds: each channel's bytes of the band, where its rows start in them, and the
// decoded rows.
struct BandScratch {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::vector<uint64_t>> at;
  std::vector<std::vector<uint8_t>> rows;
};

// A ZIP layer channel found ahead of its turn, so that channels are inflated several at a time on the
// pool; the decode then stores them in file order as if each had been inflated when met.
struct ZipPlane {
  int64_t dataStart = 0;  // file offset of the zlib data
  uint64_t zipBytes = 0;
  uint64_t rowLen = 0;
  int32_t width = 0, height = 0;
  int depth = 8, compression = kZip;
  bool done = false, ok = false;
  std::vector<uint8_t> inflated;
  uint64_t RawBytes() const { return rowLen * uint64_t(height); }
};

// ZIP planes are inflated together while the planes held at once stay within this many bytes (and the
// picture budget); a larger plane is inflated alone, when met. Below the second figure in all, one thread.
constexpr uint64_t kZipWindowBytes = uint64_t(256) << 20;
constexpr uint64_t kZipParallelBytes = uint64_t(1) << 20;

enum class LayerChannelKind : uint8_t { Skip, Colour, Alpha, Mask };

struct LayerRecord {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int32_t mTop = 0, mLeft = 0, mBottom = 0, mRight = 0;
  uint8_t mDefault = 255;
  std::vector<std::pair<int16_t, uint64_t>> channels;
  TIEImageLayer* layer = nullptr;
  int64_t Width() const { return int64_t(right) - left; }
  int64_t Height() const { return int64_t(bottom) - top; }
  int64_t MaskWidth() const { return int64_t(mRight) - mLeft; }
  int64_t MaskHeight() const { return int64_t(mBottom) - mTop; }
};

class Reader {
 public:
  // s is read in sequence through its buffer; rows of image data are read in bands straight from source.
  Reader(TStream& s, TStream& source, TIEBitmap* bitmap, TIOParams& params, TIELayerList* layers,
         bool loadLayers, TProgressRec& progress)
      : s_(s),
        src_(source),
        bitmap_(bitmap),
        p_(params),
        layers_(layers),
        loadLayers_(loadLayers),
        progress_(progress) {}

  void Run();

 private:
  // Checked reads: a section that ends early is bad data.
  void Need(uint64_t n) {
    if (n > Left()) throw ShortData{};
  }
  uint64_t Left() { return uint64_t(std::max<int64_t>(0, end_ - s_.Position())); }
  void Read(void* buf, uint64_t n) {
    Need(n);
    s_.ReadBuffer(buf, int64_t(n));
  }
  uint8_t U8() {
    uint8_t b;
    Read(&b, 1);
    return b;
  }
  uint16_t U16() {
    uint8_t b[2];
    Read(b, 2);
    return LoadBE16(b);
  }
  uint32_t U32() {
    uint8_t b[4];
    Read(b, 4);
    return LoadBE32(b);
  }
  uint64_t U64() {
    uint8_t b[8];
    Read(b, 8);
    return LoadBE64(b);
  }
  uint64_t Length() { return h_.psb() ? U64() : U32(); }  // section and channel lengths
  void Skip(uint64_t n) {
    Need(n);
    s_.Seek(int64_t(n), TSeekOrigin::soCurrent);
  }
  int64_t Pos() { return s_.Position(); }

  void ReadHeader();
  void ReadResources();
  void ApplyResource(uint16_t id, const std::vector<uint8_t>& d);
  bool ReadMerged(TIEBitmap& target);
  // Whether the image data section at `at` can hold the document's pixels (read, not decoded).
  bool ImageDataCanFill(int64_t at);
  void ReadLayers();
  // Walks the blocks after the layer info (from infoEnd to the section's end) for the merged image's
  // transparency: a 16- or 32-bit layer info's count sign, or a merged-transparency block.
  void ReadGlobalBlocks(int64_t infoEnd);
  // Takes the white matte out of a merged image whose transparency was read (alpha16: the 16-bit or
  // linear float transparency of a 16/32-bit gray or RGB image, else the bitmap's own alpha).
  void Unmatte(TIEBitmap& bmp, const TIEBitmap* alpha16);
  std::vector<LayerRecord> ReadLayerRecords(int32_t count, TIELayerList& read);
  LayerChannelKind Classify(int16_t id, bool selected, int64_t width, int64_t height) const;
  void DecodeLayers(std::vector<LayerRecord>& recs, std::vector<std::unique_ptr<TIEImageLayer>>& masks);
  // Reads one layer channel's compression and row table or ZIP data, ending at chEnd; false when the
  // channel cannot be decoded (unknown compression, or data that cannot fill width x height).
  bool ReadLayerChannelData(int64_t chEnd, int64_t width, int64_t height, int depth, ChannelData& data);
  // Row byte counts (PackBits) of `rows` rows.
  std::vector<uint32_t> RowCounts(uint64_t rows);
  // Lists the ZIP channels the decode of recs will inflate (the stream at their channel data; it is left
  // there), when several threads may decode.
  void FindZipPlanes(const std::vector<LayerRecord>& recs);
  // The listed plane whose zlib data starts at pos, inflated (with the next ones, on several threads) when
  // it was not yet; null when pos starts none.
  ZipPlane* InflatedPlaneAt(int64_t pos);
  // Reads n bytes at pos of the source; safe on several threads at once. False when the file ends first.
  bool ReadSourceAt(int64_t pos, uint8_t* dst, uint64_t n);
  // Reads rows [y0, y1) of one source into buf, with where each row starts in it; false when the file
  // ends first. Safe on several threads at once.
  bool ReadBand(const RowGroup& g, const RowSource& src, int32_t y0, int32_t y1, std::vector<uint8_t>& buf,
                std::vector<uint64_t>& at);
  // Reads and decodes one band of rows of every source of g into their places; false when data ran out.
  bool DecodeBand(const RowGroup& g, int32_t band, BandScratch& sc);
  // Decodes every band of the groups (on several threads when they are large enough; the same pixels as
  // one thread). False when data ran out.
  bool DecodeGroups(std::vector<RowGroup>& groups, TProgressRec& progress, int32_t& lastPer);
  // Stores an inflated ZIP channel's rows into their place.
  void StoreInflated(TIEBitmap& bmp, const Place& place, int32_t width, int32_t height, int depth,
                     const ChannelData& data, TProgressRec& progress, int32_t& lastPer);
  void ApplyTransparentIndex(TIEBitmap& bmp);
  void SetPalette(TIEBitmap& bmp) const;
  void ConvertForOutput(TIEBitmap& bmp);
  void Progress(TProgressRec& rec, int32_t& lastPer) {
    ++rec.val;
    if (rec.tot > 0) ReportProgress(rec, int32_t(double(rec.val) / rec.tot * 100.0), lastPer);
  }

  TStream& s_;
  TStream& src_;
  std::mutex srcLock_;  // bands read on several threads take turns at the source
  TIEBitmap* bitmap_;
  TIOParams& p_;
  TIELayerList* layers_;
  bool loadLayers_;
  TProgressRec& progress_;
  Header h_;
  int64_t start_ = 0, end_ = 0;
  uint8_t colormap_[768] = {};
  bool hasColormap_ = false;
  int32_t transpIndex_ = -1;
  bool transparent_ = false;  // the merged image's first extra channel is its transparency
  bool thumbnailLoaded_ = false;
  bool hasICC_ = false;
  std::vector<ZipPlane> zipPlanes_;  // in file order
  size_t zipNext_ = 0;               // the first plane not yet handed out
  uint64_t zipWindow_ = 0;
};

void Reader::ReadHeader() {
  uint8_t b[26];
  Read(b, 26);
  if (std::memcmp(b, "8BPS", 4) != 0) throw BadData{};
  h_.version = LoadBE16(b + 4);
  h_.channels = LoadBE16(b + 12);
  h_.rows = LoadBE32(b + 14);
  h_.columns = LoadBE32(b + 18);
  h_.depth = LoadBE16(b + 22);
  h_.mode = LoadBE16(b + 24);
  if (h_.version != 1 && h_.version != 2) throw BadData{};
  if (h_.channels < 1 || h_.channels > 24) throw BadData{};
  if (h_.depth < 1 || (h_.depth > 16 && h_.depth != 32)) throw BadData{};
  if (h_.mode >= 10) throw BadData{};
  // Sizes must fit the bitmap's signed dimensions.
  if (h_.rows > 0x7FFFFFFF || h_.columns > 0x7FFFFFFF) throw BadData{};
}

void Reader::Run() {
  start_ = s_.Position();
  end_ = s_.Size();
  ReportProgress(progress_, 0);
  ReadHeader();
  p_.SetImageCount(1);
  p_.Width = p_.OriginalWidth = int32_t(h_.columns);
  p_.Height = p_.OriginalHeight = int32_t(h_.rows);
  p_.BitsPerSample = h_.depth;
  p_.SamplesPerPixel = h_.channels;
  p_.PSD_LargeDocumentFormat = h_.psb();
  p_.SetDpiRaw(96, 96);

  const uint32_t cmLen = U32();
  if (cmLen == 768) {
    Read(colormap_, 768);
    hasColormap_ = true;
  } else {
    Skip(cmLen);
  }
  ReadResources();
  if (!p_.PSD_HasMergedImage && !(p_.GetThumbnail() && thumbnailLoaded_)) loadLayers_ = true;
  ReadLayers();

  const bool wantMerged = bitmap_ && (!loadLayers_ || !layers_ || layers_->empty()) &&
                          !(p_.GetThumbnail() && thumbnailLoaded_) && p_.PSD_SelectLayer.empty();
  const int64_t imageData = Pos();
  if (wantMerged && !ReadMerged(*bitmap_)) SetAborting(progress_, "damaged PSD data");
  // Layers about to be merged need a canvas of the document's size. A document stores its image data
  // section at that size even when the merged image is not kept (then blank): a file without room for
  // it claims a canvas it does not hold.
  const bool willMerge = bitmap_ && layers_ && !layers_->empty() && !p_.GetThumbnail() &&
                         (bitmap_->IsEmpty() || !p_.PSD_HasMergedImage);
  if (willMerge && !ImageDataCanFill(imageData)) {
    layers_->clear();
    SetAborting(progress_, "the file ends early");
  }
  // A depth and colour mode without a pixel layout leave nothing to show (the load body fails then).
  if (bitmap_ && bitmap_->IsEmpty() && FormatFor(h_.depth, h_.mode) == ieNull &&
      (!layers_ || layers_->empty()))
    SetAborting(progress_, "this PSD colour mode and depth are not supported");

  if (layers_)
    for (auto& l : *layers_)
      if (!l->IsMask && l->Bitmap.PixelFormat() != ie1g) ConvertForOutput(l->Bitmap);
  if (bitmap_ && !bitmap_->IsEmpty() && bitmap_->PixelFormat() != ie1g && !thumbnailLoaded_)
    ConvertForOutput(*bitmap_);
}

void Reader::ReadResources() {
  int64_t r = U32();
  Need(uint64_t(r));
  const int64_t sectionEnd = Pos() + r;
  std::vector<uint8_t> data;
  while (r > 0) {
    if ((Pos() - start_) & 1) {
      Skip(1);
      if (--r <= 0) break;
    }
    if (r < 12) break;
    uint8_t sig[4];
    Read(sig, 4);
    r -= 4;
    if (std::memcmp(sig, "8BIM", 4) != 0) break;
    const uint16_t id = U16();
    const uint8_t n = U8();
    const int nameBytes = (1 + n + 1) & ~1;  // length byte, name, pad to even
    Skip(uint64_t(nameBytes - 1));
    r -= 2 + nameBytes;
    const uint32_t size = U32();
    r -= 4;
    // A resource larger than what is left of its section is not one.
    if (size < 1 || int64_t(size) > r) break;
    data.resize(size);
    Read(data.data(), size);
    r -= size;
    ApplyResource(id, data);
  }
  s_.SetPosition(sectionEnd);
}

void Reader::ApplyResource(uint16_t id, const std::vector<uint8_t>& d) {
  const size_t n = d.size();
  switch (id) {
    case 1005:
      if (n > 15) p_.SetDpiRaw(int32_t(LoadBE32(&d[0]) >> 16), int32_t(LoadBE32(&d[8]) >> 16));
      break;
    case 1028: {
      TIEIPTCInfoList list;
      list.LoadFromStandardBuffer(d.data(), n);
      p_.IPTC_Info = std::move(list.Items);
      break;
    }
    case 1036: {
      if (n <= 28) break;
      if (!p_.EXIF_Bitmap) p_.EXIF_Bitmap = std::make_shared<TIEBitmap>();
      TIEMemoryView view(d.data() + 28, n - 28);
      TIOParams scratch;
      bool failed = false;
      TProgressRec rec;
      rec.Aborting = &failed;
      rec.Limits = progress_.Limits;
      DecodeJpegStream(view, p_.EXIF_Bitmap.get(), scratch, rec, {.ReadMetaTags = false});
      if (failed || p_.EXIF_Bitmap->IsEmpty()) {
        p_.EXIF_Bitmap.reset();
        break;
      }
      if (p_.GetThumbnail() && bitmap_) {
        bitmap_->Assign(*p_.EXIF_Bitmap);
        loadLayers_ = false;
        thumbnailLoaded_ = true;
      }
      break;
    }
    case 1039:
      p_.InputICC().LoadFromBuffer(d.data(), n);
      hasICC_ = true;
      break;
    case 1047:
      if (n >= 2) transpIndex_ = LoadBE16(&d[0]);
      break;
    case 1057:
      if (n >= 5) p_.PSD_HasMergedImage = d[4] != 0;
      break;
    case 1058:
      if (p_.GetMetaData) {
        const int32_t dx = p_.DpiX(), dy = p_.DpiY();
        if (ParseExifBlock(d.data(), n, p_, false, progress_.Limits)) p_.SetDpiRaw(dx, dy);
      }
      break;
    case 1060:
      p_.XMP_Info = XmpPacketToUtf8({reinterpret_cast<const char*>(d.data()), n});
      break;
    default:
      break;
  }
}

std::vector<uint32_t> Reader::RowCounts(uint64_t rows) {
  const unsigned w = h_.psb() ? 4 : 2;
  Need(rows * w);  // rows is at most 2^31 * 24, so this cannot overflow
  std::vector<uint32_t> counts(static_cast<size_t>(rows));
  // Read a slice at a time: the table is held once, as counts.
  uint8_t raw[8192];
  for (size_t i = 0; i < counts.size();) {
    const size_t n = std::min(counts.size() - i, sizeof raw / w);
    Read(raw, n * w);
    for (size_t k = 0; k < n; ++k, ++i) counts[i] = w == 4 ? LoadBE32(&raw[4 * k]) : LoadBE16(&raw[2 * k]);
  }
  return counts;
}

bool Reader::ReadSourceAt(int64_t pos, uint8_t* dst, uint64_t n) {
  // Streams that read at a position read on every thread at once; others take turns.
  int64_t got = src_.ReadAt(pos, dst, int64_t(n));
  if (got < 0) {
    std::lock_guard lock(srcLock_);
    src_.SetPosition(pos);
    got = src_.Read(dst, int64_t(n));
  }
  return got == int64_t(n);
}

void Reader::FindZipPlanes(const std::vector<LayerRecord>& recs) {
  zipPlanes_.clear();
  zipNext_ = 0;
  const int32_t threads = DecodeThreadCount(progress_);
  if (threads <= 1) return;
  const int64_t limit = PixelLimit(progress_);
  zipWindow_ = limit > 0 ? std::min<uint64_t>(kZipWindowBytes, uint64_t(limit)) : kZipWindowBytes;
  const int64_t start = Pos();
  int64_t pos = start;
  uint64_t total = 0;
  // The walk the decode makes, reading only each channel's compression word; it stops where the decode
  // would fail, and the decode finds out for itself.
  try {
    for (const LayerRecord& r : recs) {
      const bool selected = p_.PSD_SelectLayer.empty() || r.layer->Name == p_.PSD_SelectLayer;
      for (const auto& [id, dataLen] : r.channels) {
        if (dataLen > uint64_t(std::max<int64_t>(0, end_ - pos))) throw ShortData{};
        const int64_t chEnd = pos + int64_t(dataLen);
        const bool isMask = id == -2;
        const int64_t cw = isMask ? r.MaskWidth() : r.Width(), chh = isMask ? r.MaskHeight() : r.Height();
        if (dataLen >= 2 && Classify(id, selected, cw, chh) != LayerChannelKind::Skip) {
          s_.SetPosition(pos);
          const int compression = U16();
          if (compression == kZip || compression == kZipPredicted) {
            ZipPlane z;
            z.dataStart = pos + 2;
            z.zipBytes = dataLen - 2;
            z.width = int32_t(cw), z.height = int32_t(chh);
            z.depth = isMask && h_.depth == 1 ? 8 : h_.depth;
            z.compression = compression;
            z.rowLen = (uint64_t(cw) * uint64_t(z.depth) + 7) / 8;
            if (ZipCanFill(z.zipBytes, z.RawBytes()) && z.RawBytes() <= zipWindow_) {
              total += z.RawBytes();
              zipPlanes_.push_back(std::move(z));
            }
          }
        }
        pos = chEnd;
      }
    }
  } catch (const BadData&) {
  } catch (const EReadError&) {
  }
  if (zipPlanes_.size() < 2 || total < kZipParallelBytes) zipPlanes_.clear();
  s_.SetPosition(start);
}

ZipPlane* Reader::InflatedPlaneAt(int64_t pos) {
  while (zipNext_ < zipPlanes_.size() && zipPlanes_[zipNext_].dataStart < pos) {
    zipPlanes_[zipNext_].inflated = {};  // a plane the decode passed by
    ++zipNext_;
  }
  if (zipNext_ >= zipPlanes_.size() || zipPlanes_[zipNext_].dataStart != pos) return nullptr;
  ZipPlane& first = zipPlanes_[zipNext_++];
  if (!first.done) {
    // This plane and the next ones while their planes fit the window.
    const size_t from = size_t(&first - zipPlanes_.data());
    size_t to = from + 1;
    uint64_t held = first.RawBytes();
    while (to < zipPlanes_.size() && held + zipPlanes_[to].RawBytes() <= zipWindow_)
      held += zipPlanes_[to++].RawBytes();
    PlatformParallelFor(int64_t(to - from), DecodeThreadCount(progress_), [&](int64_t i) {
      ZipPlane& z = zipPlanes_[from + size_t(i)];
      std::vector<uint8_t> zipped(static_cast<size_t>(z.zipBytes));
      z.done = true;
      if (!ReadSourceAt(z.dataStart, zipped.data(), z.zipBytes)) return;
      z.inflated.resize(static_cast<size_t>(z.RawBytes()));
      z.ok = Inflate(zipped.data(), zipped.size(), z.inflated.data(), z.inflated.size());
      if (z.ok && z.compression == kZipPredicted)
        Unpredict(z.inflated.data(), size_t(z.rowLen), z.width, z.height, z.depth);
    });
  }
  return &first;
}

bool Reader::ReadBand(const RowGroup& g, const RowSource& src, int32_t y0, int32_t y1,
                      std::vector<uint8_t>& buf, std::vector<uint64_t>& at) {
  const uint64_t rowLen = g.RowLen(), rows = uint64_t(y1 - y0);
  at.resize(size_t(rows) + 1);
  auto readAt = [&](int64_t pos, uint8_t* dst, uint64_t n) { return ReadSourceAt(pos, dst, n); };
  if (src.compression == kRaw) {
    for (uint64_t k = 0; k <= rows; ++k) at[size_t(k)] = k * rowLen;
    buf.resize(size_t(rows * rowLen));
    return readAt(src.dataStart + int64_t(uint64_t(y0) * rowLen), buf.data(), rows * rowLen);
  }
  const int32_t band = y0 / g.bandRows;
  const uint64_t from = src.bandStart[size_t(band)], total = src.bandStart[size_t(band) + 1] - from;
  const uint64_t useful = PackBitsUseful(rowLen);
  if (total <= rows * useful) {
    // The usual case: the band's rows in one read.
    uint64_t o = 0;
    for (int32_t y = y0; y < y1; ++y) {
      at[size_t(y - y0)] = o;
      o += src.counts[size_t(y)];
    }
    at[size_t(rows)] = o;
    buf.resize(size_t(total) + kPackBitsSlack);
    return readAt(src.dataStart + int64_t(from), buf.data(), total);
  }
  // Rows claiming more bytes than they can use: only what each can use is read.
  uint64_t o = 0, pos = from;
  for (int32_t y = y0; y < y1; ++y) {
    at[size_t(y - y0)] = o;
    o += std::min<uint64_t>(src.counts[size_t(y)], useful);
  }
  at[size_t(rows)] = o;
  buf.resize(size_t(o) + kPackBitsSlack);
  for (int32_t y = y0; y < y1; ++y) {
    const uint64_t k = size_t(y - y0), n = at[k + 1] - at[k];
    if (!readAt(src.dataStart + int64_t(pos), buf.data() + at[k], n)) return false;
    pos += src.counts[size_t(y)];
  }
  return true;
}

bool Reader::DecodeBand(const RowGroup& g, int32_t band, BandScratch& sc) {
  const int32_t y0 = band * g.bandRows, y1 = std::min(g.height, y0 + g.bandRows);
  const size_t n = g.sources.size(), rowLen = g.RowLen();
  sc.bytes.resize(n);
  sc.at.resize(n);
  sc.rows.resize(n);
  for (size_t k = 0; k < n; ++k)
    if (!ReadBand(g, g.sources[k], y0, y1, sc.bytes[k], sc.at[k])) return false;
  const uint8_t* samples[3] = {};
  for (int32_t y = y0; y < y1; ++y) {
    for (size_t k = 0; k < n; ++k) {
      const RowSource& s = g.sources[k];
      const uint8_t* row = sc.bytes[k].data() + sc.at[k][size_t(y - y0)];
      if (s.compression == kPackBits) {
        std::vector<uint8_t>& out = sc.rows[k];
        out.resize(rowLen + kPackBitsSlack);
        const size_t len = size_t(sc.at[k][size_t(y - y0) + 1] - sc.at[k][size_t(y - y0)]);
        size_t cursor = 0;
        const size_t got =
            UnpackBits({row, len}, cursor, out.data(), rowLen, {.run128 = true, .padded = true});
        std::memset(out.data() + got, 0, rowLen - got);
        row = out.data();
      }
      if (g.fused >= 0 && k - size_t(g.fused) < 3) {
        samples[k - size_t(g.fused)] = row;
        if (k == size_t(g.fused) + 2)
          InterleaveRgb(samples[0], samples[1], samples[2], g.base->Scanline(y), g.width);
      } else if (s.place.valid) {
        StoreRow(s.place, row, s.target->Scanline(y), g.width);
      }
    }
  }
  return true;
}

bool Reader::DecodeGroups(std::vector<RowGroup>& groups, TProgressRec& progress, int32_t& lastPer) {
  int64_t pixels = 0, bands = 0;
  bool addressable = true;
  std::vector<int64_t> firstBand;
  for (RowGroup& g : groups) {
    g.Finish();
    firstBand.push_back(bands);
    bands += g.Bands();
    pixels += int64_t(g.width) * g.height;
    for (const RowSource& s : g.sources) {
      addressable = addressable && RowsAreAddresses(*s.target);
      if (s.place.alpha) s.target->SetFull(false);
    }
  }
  firstBand.push_back(bands);
  int32_t threads = DecodeThreadCount(progress);
  if (pixels < kParallelPixels || !addressable) threads = 1;

  // Progress is reported from the calling thread only, so the caller's callback never runs elsewhere.
  const std::thread::id caller = std::this_thread::get_id();
  const int32_t base = progress.val;
  std::atomic<int64_t> rowsDone{0};
  std::atomic<bool> shortData{false};
  auto report = [&] {
    progress.val = int32_t(std::min<int64_t>(base + rowsDone.load(), 0x7FFFFFFF));
    if (progress.tot > 0)
      ReportProgress(progress, int32_t(double(progress.val) / progress.tot * 100.0), lastPer);
  };
  // Consecutive bands per task, several tasks per thread to even out the load; one scratch per task.
  const int64_t tasks = threads > 1 ? std::min<int64_t>(bands, int64_t(threads) * 8) : 1;
  PlatformParallelFor(tasks, threads, [&](int64_t t) {
    BandScratch sc;
    for (int64_t i = t * bands / tasks, end = (t + 1) * bands / tasks; i < end; ++i) {
      if (shortData.load(std::memory_order_relaxed)) return;
      const size_t gi =
          size_t(std::upper_bound(firstBand.begin(), firstBand.end(), i) - firstBand.begin()) - 1;
      const RowGroup& g = groups[gi];
      const int32_t band = int32_t(i - firstBand[gi]);
      if (!DecodeBand(g, band, sc)) {
        shortData = true;
        return;
      }
      int64_t colour = 0;
      for (const RowSource& s : g.sources) colour += s.colour ? 1 : 0;
      const int32_t y0 = band * g.bandRows, y1 = std::min(g.height, y0 + g.bandRows);
      rowsDone += int64_t(y1 - y0) * colour;
      if (std::this_thread::get_id() == caller) report();
    }
  });
  report();
  return !shortData;
}

void Reader::StoreInflated(TIEBitmap& bmp, const Place& place, int32_t width, int32_t height, int depth,
                           const ChannelData& data, TProgressRec& progress, int32_t& lastPer) {
  const size_t rowLen = size_t((uint64_t(width) * depth + 7) / 8);
  TIEBitmap* target = place.alpha ? bmp.AlphaChannel() : &bmp;
  if (place.alpha) target->SetFull(false);
  int32_t threads = DecodeThreadCount(progress_);
  if (int64_t(width) * height < kParallelPixels || !RowsAreAddresses(*target) || !place.valid) threads = 1;
  if (threads == 1) {
    for (int32_t y = 0; y < height; ++y) {
      if (place.valid) StoreRow(place, data.inflated.data() + size_t(y) * rowLen, target->Scanline(y), width);
      if (!place.alpha) Progress(progress, lastPer);
    }
    return;
  }
  // Rows are independent: bands of them on several threads, the progress moved on once from here.
  const int64_t tasks = std::min<int64_t>(height, int64_t(threads) * 4);
  PlatformParallelFor(tasks, threads, [&](int64_t t) {
    for (int64_t y = t * height / tasks, end = (t + 1) * height / tasks; y < end; ++y)
      StoreRow(place, data.inflated.data() + size_t(y) * rowLen, target->Scanline(int32_t(y)), width);
  });
  if (!place.alpha) {
    progress.val = int32_t(std::min<int64_t>(int64_t(progress.val) + height, 0x7FFFFFFF));
    if (progress.tot > 0)
      ReportProgress(progress, int32_t(double(progress.val) / progress.tot * 100.0), lastPer);
  }
}

void Reader::SetPalette(TIEBitmap& bmp) const {
  for (int i = 0; i < 256; ++i)
    bmp.SetPalette(i, hasColormap_ ? TRGB{colormap_[512 + i], colormap_[256 + i], colormap_[i]} : TRGB{});
}

void Reader::ApplyTransparentIndex(TIEBitmap& bmp) {
  TIEBitmap* a = bmp.AlphaChannel();
  a->SetFull(false);
  std::vector<uint8_t> line(static_cast<size_t>(bmp.Width()));
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    const uint8_t* s = bmp.Scanline(y);
    for (size_t x = 0; x < line.size(); ++x) line[x] = s[x] == transpIndex_ ? 0 : 255;
    std::memcpy(a->Scanline(y), line.data(), line.size());
  }
}

bool Reader::ReadMerged(TIEBitmap& target) {
  const TIEPixelFormat f = FormatFor(h_.depth, h_.mode);
  const int compression = U16();
  if (compression != kRaw && compression != kPackBits) {
    SetAborting(progress_, "this PSD compression is not supported");
    return false;
  }
  if (f == ieNull) return true;  // no pixels for this depth and mode; the load body decides
  const int32_t w = int32_t(h_.columns), hgt = int32_t(h_.rows);
  // The pixel limit from the header, before any table or row is read.
  if (w == 0 || hgt == 0 || !FitsPixelLimit(progress_, w, hgt)) {
    SetAborting(progress_, "the image is larger than the pixel limit");
    return false;
  }
  // The channels read: those before the first one without a place. Only the document's transparency gives
  // the image an alpha channel; other extra channels (spot colours, saved selections) are not shown.
  int used = 0;
  while (used < h_.channels && PlaceFor(h_.depth, h_.mode, used, transparent_).valid) ++used;
  const bool withAlpha = used > ColourCount(f);
  // The matte comes out at the samples' own precision: 16-bit and float gray and RGB keep their whole
  // transparency aside until then, and float colour stays linear until the matte is out.
  const bool wide = withAlpha && (f == ie16g || f == ie48RGB);
  TIEBitmap alpha16;
  const uint64_t rowLen = (uint64_t(w) * h_.depth + 7) / 8;
  const uint64_t rawBytes = rowLen * uint64_t(hgt) * uint64_t(used);
  std::vector<uint32_t> counts;
  // The data must be able to fill what the header claims before the bitmap is sized for it.
  if (compression == kPackBits) {
    counts = RowCounts(uint64_t(hgt) * h_.channels);
    uint64_t packed = 0;
    for (size_t i = 0; i < size_t(hgt) * size_t(used); ++i) packed += counts[i];
    if (packed > Left()) {
      SetAborting(progress_, "the file ends early");
      return false;
    }
    if (!PackBitsCanFill(packed, rawBytes)) return false;
  } else if (rawBytes > Left()) {
    SetAborting(progress_, "the file ends early");
    return false;
  }
  if (!target.Allocate(w, hgt, f, -1, 255)) {
    SetAborting(progress_, "not enough memory for the image");
    return false;
  }
  if (f == ie8p) SetPalette(target);
  // Colour channels the file does not have stay defined.
  const Place missing = PlaceFor(h_.depth, h_.mode, used, transparent_);
  if (missing.valid && !missing.alpha)
    for (int32_t y = 0; y < hgt; ++y) std::memset(target.Scanline(y), 0, size_t(target.RowLen()));
  progress_.val = 0;
  progress_.tot = int32_t(std::min<int64_t>(int64_t(hgt) * h_.channels, 0x7FFFFFFF));
  progress_.per1 = progress_.per2 = 0;
  int32_t lastPer = -99;
  // The channels' rows follow each other in the file.
  std::vector<RowGroup> groups(1);
  RowGroup& g = groups[0];
  g.base = &target;
  g.width = w, g.height = hgt, g.depth = h_.depth;
  int64_t at = Pos();
  if (wide) {
    alpha16.SetPixelLimit(PixelLimit(progress_));
    if (!alpha16.Allocate(w, hgt, ie16g, -1, 255)) {
      SetAborting(progress_, "not enough memory for the image");
      return false;
    }
  }
  for (int ch = 0; ch < used; ++ch) {
    RowSource src;
    src.place = PlaceFor(h_.depth, h_.mode, ch, transparent_);
    src.target = src.place.alpha ? target.AlphaChannel() : &target;
    if (wide && src.place.alpha) {
      src.place.conv = h_.depth == 32 ? Conv::LinearFloatWord : Conv::Word;
      src.place.offset = 0, src.place.stride = 2;
      src.target = &alpha16;
    } else if (wide && h_.depth == 32) {
      src.place.conv = Conv::LinearFloatWord;
    }
    src.colour = !src.place.alpha;
    src.compression = compression;
    src.dataStart = at;
    if (compression == kPackBits) {
      const auto first = counts.begin() + std::ptrdiff_t(size_t(ch) * size_t(hgt));
      src.counts.assign(first, first + hgt);
      for (uint32_t c : src.counts) at += c;
    } else {
      at += int64_t(rowLen) * hgt;
    }
    g.sources.push_back(std::move(src));
  }
  if (!DecodeGroups(groups, progress_, lastPer)) {
    SetAborting(progress_, "the file ends early");
    return false;
  }
  s_.SetPosition(at);
  if (withAlpha) Unmatte(target, wide ? &alpha16 : nullptr);
  if (f == ie8p && transpIndex_ >= 0) ApplyTransparentIndex(target);
  return true;
}

void Reader::Unmatte(TIEBitmap& bmp, const TIEBitmap* alpha16) {
  // A transparent document's merged image is its picture composited over white: c = c' a + white (1 - a).
  // Taking it out gives c' = (c - white (1 - a)) / a, rounded down (as the usual readers do) and clamped;
  // where a is 0 the colour is unknown and stays as stored.
  const TIEPixelFormat f = bmp.PixelFormat();
  const int32_t w = bmp.Width(), h = bmp.Height();
  TIEBitmap* alpha = bmp.AlphaChannel();
  const bool gamma = alpha16 && h_.depth == 32;
  std::vector<uint16_t> toGamma(gamma ? 65536 : 0);
  for (size_t v = 0; v < toGamma.size(); ++v) toGamma[v] = uint16_t(Gamma(float(v / 65535.0)) * 65535.0);
  // 8-bit samples through one table per alpha value; Lab's a and b are signed, with white at 0.
  std::vector<uint8_t> table(alpha16 ? 0 : 65536), signedTable(f == ieCIELab ? 65536 : 0);
  for (int a = 1; a < 256 && !alpha16; ++a)
    for (int c = 0; c < 256; ++c) {
      const int num = (c + a - 255) * 255;
      table[size_t(a) * 256 + size_t(c)] = uint8_t(num <= 0 ? 0 : std::min(255, num / a));
      if (f == ieCIELab) {
        const int q = int8_t(uint8_t(c)) * 255;
        const int r = q >= 0 ? q / a : -((-q + a - 1) / a);
        signedTable[size_t(a) * 256 + size_t(c)] = uint8_t(int8_t(std::clamp(r, -128, 127)));
      }
    }
  const int colours = ColourCount(f);
  auto rows = [&](int32_t y0, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y) {
      uint8_t* arow = alpha->Scanline(y);
      if (alpha16) {
        const uint8_t* a16 = alpha16->Scanline(y);
        uint8_t* row = bmp.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
          uint16_t a;
          std::memcpy(&a, a16 + 2 * size_t(x), 2);
          for (int k = 0; k < colours; ++k) {
            uint8_t* p = row + (size_t(x) * size_t(colours) + size_t(k)) * 2;
            uint16_t c;
            std::memcpy(&c, p, 2);
            if (a > 0 && a < 65535) {
              const int64_t num = (int64_t(c) + a - 65535) * 65535;
              c = uint16_t(num <= 0 ? 0 : std::min<int64_t>(65535, num / a));
            }
            if (gamma) c = toGamma[c];
            std::memcpy(p, &c, 2);
          }
          // 16-bit transparency keeps its high byte; float transparency is scaled.
          arow[x] = uint8_t(gamma ? uint32_t(a) * 255 / 65535 : a >> 8);
        }
        continue;
      }
      uint8_t* row = bmp.Scanline(y);
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t a = arow[x];
        if (a == 0 || a == 255) continue;
        const uint8_t* t = &table[size_t(a) * 256];
        uint8_t* p = row + size_t(x) * size_t(colours);
        for (int k = 0; k < colours; ++k)
          p[k] = f == ieCIELab && k > 0 ? signedTable[size_t(a) * 256 + p[k]] : t[p[k]];
      }
    }
  };
  int32_t threads = DecodeThreadCount(progress_);
  if (int64_t(w) * h < kParallelPixels || !RowsAreAddresses(bmp) || !RowsAreAddresses(*alpha)) threads = 1;
  const int64_t tasks = threads > 1 ? std::min<int64_t>(h, int64_t(threads) * 4) : 1;
  PlatformParallelFor(tasks, threads,
                      [&](int64_t t) { rows(int32_t(t * h / tasks), int32_t((t + 1) * h / tasks)); });
  alpha->SetFull(false);
}

bool Reader::ImageDataCanFill(int64_t at) {
  s_.SetPosition(at);
  if (Left() < 2) return false;
  const int compression = U16();
  const uint64_t rows = uint64_t(h_.rows) * h_.channels;
  const uint64_t rawBytes = (uint64_t(h_.columns) * h_.depth + 7) / 8 * rows;
  switch (compression) {
    case kRaw:
      return rawBytes <= Left();
    case kPackBits: {
      const uint64_t table = rows * (h_.psb() ? 4 : 2);
      if (table > Left()) return false;
      uint64_t packed = 0;
      for (uint32_t c : RowCounts(rows)) packed += c;
      return packed <= Left() && PackBitsCanFill(packed, rawBytes);
    }
    case kZip:
    case kZipPredicted:
      return ZipCanFill(Left(), rawBytes);
    default:
      return false;
  }
}

void Reader::ReadLayers() {
  const uint64_t len = Length();
  Need(len);
  const int64_t sectionEnd = Pos() + int64_t(len);
  if (len == 0) return;
  // Everything inside the section is bounded by it.
  const int64_t savedEnd = end_;
  end_ = sectionEnd;
  try {
    const uint64_t infoLen = Length();
    Need(infoLen);
    const int64_t infoEnd = Pos() + int64_t(infoLen);
    // 16- and 32-bit documents keep their layer info in a block after it, and leave this one empty.
    if (infoLen == 1) throw BadData{};
    int32_t count = infoLen >= 2 ? int16_t(U16()) : 0;
    // The count's sign tells of the merged image's transparency, and so does a block after the layers: a
    // read without layers needs them too.
    transparent_ = count < 0;
    const int64_t records = Pos();
    ReadGlobalBlocks(infoEnd);
    p_.PSD_HasPremultipliedAlpha = transparent_;
    s_.SetPosition(records);
    count = std::abs(count);
    if (layers_ && count > 0 && (count <= 1 || loadLayers_)) {
      TIELayerList read;
      std::vector<LayerRecord> recs = ReadLayerRecords(count, read);
      std::vector<std::unique_ptr<TIEImageLayer>> masks(recs.size());
      DecodeLayers(recs, masks);
      // Keep the layers that got pixels, each followed by its mask.
      for (size_t li = 0; li < read.size(); ++li) {
        if (read[li]->Bitmap.IsEmpty()) continue;
        layers_->push_back(std::move(read[li]));
        if (masks[li] && !masks[li]->Bitmap.IsEmpty()) layers_->push_back(std::move(masks[li]));
      }
    }
  } catch (const BadData&) {
    // A broken layer section leaves the merged image readable.
    if (layers_) layers_->clear();
  } catch (const EReadError&) {
    if (layers_) layers_->clear();
  }
  end_ = savedEnd;
  s_.SetPosition(sectionEnd);
}

void Reader::ReadGlobalBlocks(int64_t infoEnd) {
  // Best effort: a damaged tail says nothing, and leaves the layers readable.
  try {
    s_.SetPosition(infoEnd);
    Skip(U32());  // global layer mask info
    auto signature = [](const uint8_t* b) {
      return std::memcmp(b, "8BIM", 4) == 0 || std::memcmp(b, "8B64", 4) == 0;
    };
    while (Left() >= 12) {
      // Writers pad blocks to 2 or 4 bytes: the next signature may be up to 3 bytes on.
      uint8_t head[11];
      Read(head, std::min<uint64_t>(11, Left()));
      int pad = 0;
      while (pad < 4 && !signature(head + pad)) ++pad;
      if (pad == 4) return;
      s_.Seek(int64_t(pad) - 3, TSeekOrigin::soCurrent);
      const char* key = reinterpret_cast<const char*>(head + pad + 4);
      // In PSB these blocks have 64-bit lengths.
      static const char kLong[][5] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                      "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
      bool wide = false;
      for (const auto& k : kLong) wide = wide || (h_.psb() && std::memcmp(k, key, 4) == 0);
      const uint64_t n = wide ? U64() : U32();
      if (n > Left()) return;
      const int64_t next = Pos() + int64_t(n);
      if (std::memcmp(key, "Mtrn", 4) == 0 || std::memcmp(key, "Mt16", 4) == 0 ||
          std::memcmp(key, "Mt32", 4) == 0)
        transparent_ = true;
      if ((std::memcmp(key, "Lr16", 4) == 0 || std::memcmp(key, "Lr32", 4) == 0) && n >= 2 &&
          int16_t(U16()) < 0)
        transparent_ = true;
      s_.SetPosition(next);
    }
  } catch (const BadData&) {
  } catch (const EReadError&) {
  }
}

std::vector<LayerRecord> Reader::ReadLayerRecords(int32_t count, TIELayerList& read) {
  // Each record takes at least 34 bytes: a count the section cannot hold is not read.
  Need(uint64_t(count) * 34);
  std::vector<LayerRecord> recs(static_cast<size_t>(count));
  for (auto& r : recs) {
    r.top = int32_t(U32());
    r.left = int32_t(U32());
    r.bottom = int32_t(U32());
    r.right = int32_t(U32());
    const uint16_t k = U16();
    if (k > 64) throw BadData{};
    for (uint16_t i = 0; i < k; ++i) {
      const int16_t id = int16_t(U16());
      r.channels.emplace_back(id, Length());
    }
    uint8_t b[12];
    Read(b, 12);
    auto layer = std::make_unique<TIEImageLayer>();
    layer->PosX = r.left;
    layer->PosY = r.top;
    layer->Operation = PsdBlendOperation(reinterpret_cast<const char*>(b + 4));
    layer->Opacity = b[8] / 255.0;
    layer->Visible = (b[10] & 2) == 0;
    const uint32_t extra = U32();
    Need(extra);
    const int64_t extraEnd = Pos() + extra;
    const int64_t recEnd = end_;
    end_ = extraEnd;
    const uint32_t m = U32();
    if (m >= 18) {
      r.mTop = int32_t(U32());
      r.mLeft = int32_t(U32());
      r.mBottom = int32_t(U32());
      r.mRight = int32_t(U32());
      r.mDefault = U8();
      Skip(m - 17);
    } else {
      Skip(m);
    }
    Skip(U32());  // blending ranges
    const uint8_t n = U8();
    std::string name(n, '\0');
    Read(name.data(), n);
    layer->Name = std::move(name);
    // The additional-information blocks after the name are not used.
    end_ = recEnd;
    s_.SetPosition(extraEnd);
    r.layer = layer.get();
    read.push_back(std::move(layer));
  }
  return recs;
}

LayerChannelKind Reader::Classify(int16_t id, bool selected, int64_t width, int64_t height) const {
  if (!selected || width <= 0 || height <= 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
    return LayerChannelKind::Skip;
  // A single layer read without layers being asked for only lends its transparency.
  const bool alphaOnly = !loadLayers_;
  if (id == -2) return alphaOnly ? LayerChannelKind::Skip : LayerChannelKind::Mask;
  if (FormatFor(h_.depth, h_.mode) == ieNull) return LayerChannelKind::Skip;
  const Place place = PlaceFor(h_.depth, h_.mode, id);
  if (!place.valid) return LayerChannelKind::Skip;
  if (place.alpha) return LayerChannelKind::Alpha;
  return alphaOnly ? LayerChannelKind::Skip : LayerChannelKind::Colour;
}

bool Reader::ReadLayerChannelData(int64_t chEnd, int64_t width, int64_t height, int depth,
                                  ChannelData& data) {
  if (chEnd - Pos() < 2) return false;
  data.compression = U16();
  const uint64_t rowLen = (uint64_t(width) * uint64_t(depth) + 7) / 8;
  const uint64_t rawBytes = rowLen * uint64_t(height);
  const uint64_t avail = uint64_t(chEnd - Pos());
  switch (data.compression) {
    case kRaw:
      return rawBytes <= avail;
    case kPackBits: {
      const uint64_t table = uint64_t(height) * (h_.psb() ? 4 : 2);
      if (table > avail) return false;
      data.counts = RowCounts(uint64_t(height));
      uint64_t packed = 0;
      for (uint32_t c : data.counts) packed += c;
      return packed <= avail - table && PackBitsCanFill(packed, rawBytes);
    }
    case kZip:
    case kZipPredicted: {
      if (!ZipCanFill(avail, rawBytes)) return false;
      if (ZipPlane* z = InflatedPlaneAt(Pos())) {
        if (z->ok) data.inflated = std::move(z->inflated);
        return z->ok;
      }
      std::vector<uint8_t> zipped(static_cast<size_t>(avail));
      Read(zipped.data(), avail);
      data.inflated.resize(static_cast<size_t>(rawBytes));
      if (!Inflate(zipped.data(), zipped.size(), data.inflated.data(), data.inflated.size())) return false;
      if (data.compression == kZipPredicted)
        Unpredict(data.inflated.data(), size_t(rowLen), int32_t(width), int32_t(height), depth);
      return true;
    }
    default:
      return false;
  }
}

void Reader::DecodeLayers(std::vector<LayerRecord>& recs,
                          std::vector<std::unique_ptr<TIEImageLayer>>& masks) {
  TProgressRec xp = progress_;
  xp.val = 0;
  xp.per1 = xp.per2 = 0;
  int64_t tot = 0;
  for (auto& r : recs) tot += std::max(r.Height(), r.MaskHeight()) * int64_t(r.channels.size());
  xp.tot = int32_t(std::clamp<int64_t>(tot, 0, 0x7FFFFFFF));
  int32_t lastPer = -99;
  // Layers together may not hold more pixels than a few images at the limit.
  const int64_t limit = PixelLimit(progress_);
  int64_t budget = 2 * limit;
  const TIEPixelFormat f = FormatFor(h_.depth, h_.mode);
  const bool alphaOnly = !loadLayers_;

  // Raw and PackBits channels wait here, grouped by the bitmap they fill, and are decoded together (on
  // several threads) when a ZIP channel comes, when their row tables grow large, and at the end: channels
  // are stored in file order as far as any one pixel can tell.
  std::vector<RowGroup> pending;
  uint64_t pendingRows = 0;
  auto flush = [&] {
    if (!pending.empty()) DecodeGroups(pending, xp, lastPer);
    pending.clear();
    pendingRows = 0;
  };
  auto defer = [&](TIEBitmap& bmp, const Place& place, int64_t cw, int64_t chh, int depth,
                   ChannelData& data) {
    RowGroup* g = nullptr;
    for (RowGroup& e : pending)
      if (e.base == &bmp) g = &e;
    if (!g) {
      g = &pending.emplace_back();
      g->base = &bmp;
      g->width = int32_t(cw), g->height = int32_t(chh), g->depth = depth;
    }
    RowSource src;
    src.place = place;
    src.target = place.alpha ? bmp.AlphaChannel() : &bmp;
    src.colour = !place.alpha;
    src.compression = data.compression;
    src.dataStart = Pos();
    src.counts = std::move(data.counts);
    g->sources.push_back(std::move(src));
    pendingRows += uint64_t(chh);
    if (pendingRows >= (1u << 20)) flush();
  };
  auto decode = [&](TIEBitmap& bmp, const Place& place, int64_t cw, int64_t chh, int depth,
                    ChannelData& data) {
    if (data.compression == kRaw || data.compression == kPackBits) {
      defer(bmp, place, cw, chh, depth, data);
      return;
    }
    flush();
    StoreInflated(bmp, place, int32_t(cw), int32_t(chh), depth, data, xp, lastPer);
  };
  // Steps that need a layer's pixels, run once every channel is decoded.
  std::vector<uint8_t> dropLayer(recs.size(), 0), applyIndex(recs.size(), 0);
  FindZipPlanes(recs);

  for (size_t li = 0; li < recs.size(); ++li) {
    LayerRecord& r = recs[li];
    TIEImageLayer& layer = *r.layer;
    const bool selected = p_.PSD_SelectLayer.empty() || layer.Name == p_.PSD_SelectLayer;
    if (!p_.PSD_SelectLayer.empty() && selected)
      xp.tot = int32_t(std::clamp<int64_t>(r.Height() * int64_t(r.channels.size()), 0, 0x7FFFFFFF));
    bool allocated = false, maskAllocated = false, alphaMissed = false;
    for (auto& [id, dataLen] : r.channels) {
      Need(dataLen);
      const int64_t chEnd = Pos() + int64_t(dataLen);
      const bool isMask = id == -2;
      const int64_t cw = isMask ? r.MaskWidth() : r.Width(), chh = isMask ? r.MaskHeight() : r.Height();
      const LayerChannelKind kind = Classify(id, selected, cw, chh);
      ChannelData data;
      if (kind != LayerChannelKind::Skip) {
        // Mask samples have the document's depth (a 1-bit document's mask has 8).
        const int depth = isMask && h_.depth == 1 ? 8 : h_.depth;
        bool ready = ReadLayerChannelData(chEnd, cw, chh, depth, data);
        if (kind == LayerChannelKind::Mask) {
          if (ready && !masks[li]) {
            masks[li] = std::make_unique<TIEImageLayer>();
            masks[li]->PosX = r.mLeft;
            masks[li]->PosY = r.mTop;
            masks[li]->IsMask = true;
            masks[li]->Visible = false;
            masks[li]->MaskDefault = r.mDefault;
          }
          TIEBitmap* bmp = ready ? &masks[li]->Bitmap : nullptr;
          if (ready && !maskAllocated) {
            bmp->SetPixelLimit(limit);
            ready = cw * chh <= budget && bmp->Allocate(int32_t(cw), int32_t(chh), ie8g, -1, 255);
            if (ready) {
              budget -= cw * chh;
              maskAllocated = true;
              for (int32_t y = 0; y < chh; ++y) std::memset(bmp->Scanline(y), 0, size_t(bmp->RowLen()));
            }
          }
          if (ready) {
            Place pl;
            pl.valid = true;
            pl.conv = depth == 16 ? Conv::HighByte : depth == 32 ? Conv::LinearFloatByte : Conv::Byte;
            decode(*bmp, pl, cw, chh, depth, data);
          }
        } else {
          TIEBitmap* bmp = &layer.Bitmap;
          bmp->SetPixelLimit(limit);
          if (ready && !allocated) {
            ready =
                cw * chh <= budget && bmp->Allocate(int32_t(cw), int32_t(chh), alphaOnly ? ie1g : f, -1, 255);
            if (ready) {
              budget -= cw * chh;
              allocated = true;
              for (int32_t y = 0; y < chh; ++y) std::memset(bmp->Scanline(y), 0, size_t(bmp->RowLen()));
              if (f == ie8p) SetPalette(*bmp);
            }
          }
          if (ready) {
            decode(*bmp, PlaceFor(h_.depth, h_.mode, id), cw, chh, depth, data);
          } else if (kind == LayerChannelKind::Alpha) {
            alphaMissed = true;
          }
        }
      }
      s_.SetPosition(chEnd);
    }
    // The transparency of a single layer lent to the merged image: a layer without a transparency
    // channel is opaque over its area (a placeholder bitmap says where), while one whose transparency
    // could not be decoded lends nothing.
    const int64_t lw = r.Width(), lh = r.Height();
    layer.Bitmap.SetPixelLimit(limit);
    if (alphaOnly && !allocated && !alphaMissed && f != ieNull && lw > 0 && lh > 0 && lw <= 0x7FFFFFFF &&
        lh <= 0x7FFFFFFF && lw * lh <= budget &&
        layer.Bitmap.Allocate(int32_t(lw), int32_t(lh), ie1g, -1, 255)) {
      for (int32_t y = 0; y < lh; ++y)
        std::memset(layer.Bitmap.Scanline(y), 0, size_t(layer.Bitmap.RowLen()));
    }
    dropLayer[li] = alphaOnly && alphaMissed;
    applyIndex[li] = allocated && !alphaOnly && f == ie8p && transpIndex_ >= 0;
  }
  flush();
  zipPlanes_.clear();
  for (size_t li = 0; li < recs.size(); ++li) {
    if (dropLayer[li]) recs[li].layer->Bitmap.FreeImage(true);
    if (applyIndex[li]) ApplyTransparentIndex(recs[li].layer->Bitmap);
  }
}

void Reader::ConvertForOutput(TIEBitmap& bmp) {
  if (bmp.IsEmpty()) return;
  if (p_.NativePixelFormat) {
    if (p_.InputICCOpt() && !p_.InputICCOpt()->Raw().empty()) {
      bmp.ColorProfile = std::make_shared<TIEICC>();
      bmp.ColorProfile->Assign(*p_.InputICCOpt());
    }
    return;
  }
  const TIEPixelFormat f = bmp.PixelFormat();
  if (f == ie24RGB && !(hasICC_ && IEGlobalSettings().EnableCMS)) return;
  TIEConvertColorFunction convert =
      IEGlobalSettings().ConvertColorFunction ? IEGlobalSettings().ConvertColorFunction : DefaultConvertColor;
  TIECMSColorSpace cs;
  switch (f) {
    case ieCMYK:
      cs = iecmsCMYK;
      break;
    case ieCIELab:
      cs = iecmsCIELab;
      break;
    case ie24RGB:
      cs = iecmsBGR;
      break;
    default:
      bmp.SetPixelFormat(ie24RGB);
      return;
  }
  TIEBitmap out;
  out.SetPixelLimit(PixelLimit(progress_));
  const int32_t w = bmp.Width(), h = bmp.Height();
  if (!out.Allocate(w, h, ie24RGB, -1, 255)) return;
  std::vector<uint8_t> in(size_t(bmp.RowLen()));
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(in.data(), bmp.Scanline(y), in.size());
    convert(in.data(), cs, out.Scanline(y), iecmsBGR, w, &p_);
  }
  if (TIEBitmap* a = bmp.AlphaChannelOpt()) {
    TIEBitmap* oa = out.AlphaChannel();
    for (int32_t y = 0; y < h; ++y) std::memcpy(oa->Scanline(y), a->Scanline(y), size_t(w));
    oa->SetFull(a->Full());
  }
  bmp.AssignImage(out);
}

}  // namespace

TIERenderOperation PsdBlendOperation(const char key[4]) {
  static const struct {
    char key[5];
    TIERenderOperation op;
  } table[] = {
      {"norm", ielNormal},    {"diff", ielSub},       {"fdiv", ielDiv},        {"mul ", ielMul},
      {"lite", ielMAX},       {"dark", ielMIN},       {"scrn", ielScreen},     {"smud", ielExclusion},
      {"over", ielOverlay},   {"colr", ielColor},     {"hLit", ielHardLight},  {"sLit", ielXFader},
      {"div ", ielColorEdge}, {"idiv", ielColorBurn}, {"vLit", ielGlow},       {"pLit", ielEat},
      {"lLit", ielStamp},     {"hue ", ielHue},       {"sat ", ielSaturation}, {"lum ", ielLuminosity},
  };
  for (const auto& e : table)
    if (std::memcmp(e.key, key, 4) == 0) return e.op;
  return ielNormal;
}

void DecodePsdStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TIELayerList* Layers,
                     bool LoadLayers, TProgressRec& Progress) {
  TIEBufferedReadStream buffered(Stream, 65536);
  Reader reader(buffered, buffered.Source(), Bitmap, IOParams, Layers, LoadLayers, Progress);
  try {
    reader.Run();
  } catch (const ShortData&) {
    SetAborting(Progress, "the file ends early");
  } catch (const BadData&) {
    SetAborting(Progress, "damaged PSD data");
  } catch (const EReadError&) {
    // A file cut short is bad data like any other, not a caller error.
    SetAborting(Progress, "the file ends early");
  }
  buffered.SyncSource();
}

}  // namespace lightbox
