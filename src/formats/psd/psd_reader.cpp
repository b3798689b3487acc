// PSD / PSB parsing: header, colour mode data, image resources, layer records and channel data, merged image.
#include "formats/psd/psd_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/jpeg/exif.h"
#include "formats/jpeg/iptc.h"
#include "formats/jpeg/jpeg_reader.h"
#include "image/icc.h"
#include "image/settings.h"

namespace lightbox {
namespace {

// Raised on data that cannot be read (short section, impossible length); caught at the top as a clean failure.
struct BadData {};

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct Header {
  uint16_t version = 0, channels = 0, depth = 0, mode = 0;
  uint32_t rows = 0, columns = 0;
  bool psb() const { return version == 2; }
};

// Where one channel's samples go in a bitmap of the format chosen for the header's depth and mode.
enum class Conv : uint8_t { Bits1Inv, Byte, ByteLab, Word, HighByte, HighByteLab, FloatWord, FloatByte };
struct Place {
  bool valid = false;
  bool alpha = false;
  int offset = 0, stride = 1;
  Conv conv = Conv::Byte;
};

TIEPixelFormat FormatFor(int depth, int mode) {
  switch (depth) {
    case 1: return mode == 0 ? ie1g : ieNull;
    case 8:
      switch (mode) {
        case 1: case 7: case 8: return ie8g;
        case 2: return ie8p;
        case 3: return ie24RGB;
        case 4: return ieCMYK;
        case 9: return ieCIELab;
        default: return ieNull;
      }
    case 16:
      switch (mode) {
        case 1: case 8: return ie16g;
        case 3: return ie48RGB;
        case 4: return ieCMYK;
        case 9: return ieCIELab;
        default: return ieNull;
      }
    case 32: return mode == 3 ? ie48RGB : ieNull;
    default: return ieNull;
  }
}

// Channel index (or -1 for layer transparency) to its place; invalid when the channel is not read.
Place PlaceFor(int depth, int mode, int channel) {
  Place p;
  const TIEPixelFormat f = FormatFor(depth, mode);
  const Conv alphaConv = depth == 8 ? Conv::Byte : depth == 16 ? Conv::HighByte : Conv::FloatByte;
  int colours = 0;
  switch (f) {
    case ie1g: colours = 1; break;
    case ie8p: colours = 1; break;
    case ie8g: case ie16g: colours = 1; break;
    case ie24RGB: case ie48RGB: case ieCIELab: colours = 3; break;
    case ieCMYK: colours = 4; break;
    default: return p;
  }
  const bool hasAlpha = f != ie1g && f != ie8p;
  if (channel == -1 || channel == colours) {
    if (!hasAlpha) return p;
    p.valid = p.alpha = true;
    p.conv = alphaConv;
    return p;
  }
  if (channel < 0 || channel >= colours) return p;
  p.valid = true;
  switch (f) {
    case ie1g: p.conv = Conv::Bits1Inv; break;
    case ie8p: case ie8g: p.conv = Conv::Byte; break;
    case ie16g: p.conv = Conv::Word; p.stride = 2; break;
    case ie24RGB: p.conv = Conv::Byte; p.offset = 2 - channel; p.stride = 3; break;
    case ie48RGB:
      p.conv = depth == 32 ? Conv::FloatWord : Conv::Word;
      p.offset = 2 * channel;
      p.stride = 6;
      break;
    case ieCMYK: p.conv = depth == 8 ? Conv::Byte : Conv::HighByte; p.offset = channel; p.stride = 4; break;
    case ieCIELab:
      if (depth == 8)
        p.conv = channel == 0 ? Conv::Byte : Conv::ByteLab;
      else
        p.conv = channel == 0 ? Conv::HighByte : Conv::HighByteLab;
      p.offset = channel;
      p.stride = 3;
      break;
    default: break;
  }
  return p;
}

float FloatBE(const uint8_t* s) {
  const uint32_t u = BE32(s);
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
        const uint16_t v = BE16(src + 2 * size_t(x));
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
      for (int32_t x = 0; x < width; ++x) d[size_t(x) * st] = uint8_t(Gamma(FloatBE(src + 4 * size_t(x))) * 255.0);
      break;
  }
}

// PackBits into a row of rowLen bytes: output past the row is dropped, input ends with the row's bytes.
size_t UnpackBits(const uint8_t* in, size_t inLen, uint8_t* out, size_t rowLen) {
  size_t i = 0, o = 0;
  while (i < inLen && o < rowLen) {
    const uint8_t h = in[i++];
    if (h < 128) {
      size_t n = std::min<size_t>(h + 1, inLen - i);
      const size_t keep = std::min(n, rowLen - o);
      std::memcpy(out + o, in + i, keep);
      i += n;
      o += keep;
    } else {
      if (i >= inLen) break;
      const uint8_t v = in[i++];
      const size_t n = std::min<size_t>(257 - h, rowLen - o);
      std::memset(out + o, v, n);
      o += n;
    }
  }
  return o;
}

class Reader {
 public:
  Reader(TStream& s, TIEBitmap* bitmap, TIOParams& params, TIELayerList* layers, bool loadLayers,
         TProgressRec& progress)
      : s_(s), bitmap_(bitmap), p_(params), layers_(layers), loadLayers_(loadLayers), progress_(progress) {}

  void Run();

 private:
  // Checked reads: a section that ends early is bad data.
  void Need(uint64_t n) {
    if (n > uint64_t(std::max<int64_t>(0, end_ - s_.Position()))) throw BadData{};
  }
  void Read(void* buf, uint64_t n) {
    Need(n);
    s_.ReadBuffer(buf, int64_t(n));
  }
  uint8_t U8() { uint8_t b; Read(&b, 1); return b; }
  uint16_t U16() { uint8_t b[2]; Read(b, 2); return BE16(b); }
  uint32_t U32() { uint8_t b[4]; Read(b, 4); return BE32(b); }
  uint64_t U64() { const uint64_t hi = U32(); return hi << 32 | U32(); }
  uint64_t Length() { return h_.psb() ? U64() : U32(); }  // section and channel lengths
  void Skip(uint64_t n) {
    Need(n);
    s_.Seek(int64_t(n), TSeekOrigin::soCurrent);
  }
  int64_t Pos() { return s_.Position(); }

  void ReadHeader();
  void ReadResources();
  void ApplyResource(uint16_t id, const std::vector<uint8_t>& d);
  void ReadLayers();
  bool ReadMerged(TIEBitmap& target);
  // Row byte counts (PackBits) of `rows` rows; empty for raw data.
  std::vector<uint32_t> RowCounts(uint64_t rows, int compression);
  // Decodes `height` rows of one channel into its place in bmp; false when the data ran out.
  bool DecodeChannel(TIEBitmap& bmp, const Place& place, int32_t width, int32_t height, int depth,
                     int compression, const uint32_t* counts, TProgressRec& progress, int32_t& lastPer,
                     bool countProgress);
  void ConvertForOutput(TIEBitmap& bmp);
  void Progress(TProgressRec& rec, int32_t& lastPer) {
    ++rec.val;
    if (rec.tot > 0) ReportProgress(rec, int32_t(double(rec.val) / rec.tot * 100.0), lastPer);
  }

  TStream& s_;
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
  bool thumbnailLoaded_ = false;
  bool hasICC_ = false;
  std::vector<uint8_t> row_, packed_;
};

void Reader::ReadHeader() {
  uint8_t b[26];
  Read(b, 26);
  if (std::memcmp(b, "8BPS", 4) != 0) throw BadData{};
  h_.version = BE16(b + 4);
  h_.channels = BE16(b + 12);
  h_.rows = BE32(b + 14);
  h_.columns = BE32(b + 18);
  h_.depth = BE16(b + 22);
  h_.mode = BE16(b + 24);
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
  if (wantMerged && !ReadMerged(*bitmap_)) SetAborting(progress_);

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
      if (n > 15) p_.SetDpiRaw(int32_t(BE32(&d[0]) >> 16), int32_t(BE32(&d[8]) >> 16));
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
      LoadJpegImage(view, nullptr, p_.EXIF_Bitmap.get(), scratch, rec, false, false, false, false, true, true,
                    -1, false);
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
      if (n >= 2) transpIndex_ = BE16(&d[0]);
      break;
    case 1057:
      if (n >= 5) p_.PSD_HasMergedImage = d[4] != 0;
      break;
    case 1058:
      if (p_.GetMetaData) {
        const int32_t dx = p_.DpiX(), dy = p_.DpiY();
        if (ParseExifBlock(d.data(), n, p_, false)) p_.SetDpiRaw(dx, dy);
      }
      break;
    case 1060:
      p_.XMP_Info.assign(reinterpret_cast<const char*>(d.data()), n);
      break;
    default: break;
  }
}

std::vector<uint32_t> Reader::RowCounts(uint64_t rows, int compression) {
  std::vector<uint32_t> counts;
  if (compression != 1) return counts;
  const unsigned w = h_.psb() ? 4 : 2;
  Need(rows * w);  // rows is at most 2^31 * 24, so this cannot overflow
  counts.resize(size_t(rows));
  std::vector<uint8_t> raw(size_t(rows) * w);
  Read(raw.data(), raw.size());
  for (size_t i = 0; i < counts.size(); ++i)
    counts[i] = w == 4 ? BE32(&raw[4 * i]) : BE16(&raw[2 * i]);
  return counts;
}

bool Reader::DecodeChannel(TIEBitmap& bmp, const Place& place, int32_t width, int32_t height, int depth,
                           int compression, const uint32_t* counts, TProgressRec& progress, int32_t& lastPer,
                           bool countProgress) {
  const size_t rowLen = size_t((uint64_t(width) * depth + 7) / 8);
  row_.resize(rowLen);
  TIEBitmap* target = place.alpha ? bmp.AlphaChannel() : &bmp;
  if (place.alpha) target->SetFull(false);
  for (int32_t y = 0; y < height; ++y) {
    if (compression == 0) {
      const int64_t got = s_.Read(row_.data(), int64_t(rowLen));
      if (got < int64_t(rowLen)) return false;
    } else {
      const uint32_t c = counts[y];
      packed_.resize(c);
      const int64_t got = s_.Read(packed_.data(), c);
      if (got < int64_t(c)) return false;
      const size_t got2 = UnpackBits(packed_.data(), c, row_.data(), rowLen);
      std::fill(row_.begin() + std::ptrdiff_t(got2), row_.end(), 0);
    }
    if (place.valid) StoreRow(place, row_.data(), target->Scanline(y), width);
    if (countProgress && !place.alpha) Progress(progress, lastPer);
  }
  return true;
}

bool Reader::ReadMerged(TIEBitmap& target) {
  const TIEPixelFormat f = FormatFor(h_.depth, h_.mode);
  const int compression = U16();
  if (compression > 1) return false;
  if (f == ieNull) return true;  // no pixels for this depth and mode, and no error
  const int32_t w = int32_t(h_.columns), hgt = int32_t(h_.rows);
  // The pixel limit from the header, before any table or row is read.
  if (w == 0 || hgt == 0 || int64_t(w) * hgt > IEGlobalSettings().MaxImagePixels) return false;
  const std::vector<uint32_t> counts = RowCounts(uint64_t(hgt) * h_.channels, compression);
  if (!target.Allocate(w, hgt, f, -1, 255)) return false;
  if (f == ie8p) {
    for (int i = 0; i < 256; ++i) {
      TRGB c{};
      if (hasColormap_) c = TRGB{colormap_[512 + i], colormap_[256 + i], colormap_[i]};
      target.SetPalette(i, c);
    }
  }
  // Rows not covered by the data stay defined.
  for (int32_t y = 0; y < hgt; ++y) std::memset(target.Scanline(y), 0, size_t(target.RowLen()));
  progress_.val = 0;
  progress_.tot = int32_t(std::min<int64_t>(int64_t(hgt) * h_.channels, 0x7FFFFFFF));
  progress_.per1 = progress_.per2 = 0;
  int32_t lastPer = -99;
  bool ok = true;
  for (int ch = 0; ch < h_.channels && ok; ++ch) {
    const Place place = PlaceFor(h_.depth, h_.mode, ch);
    if (!place.valid) break;  // later channels are not read
    ok = DecodeChannel(target, place, w, hgt, h_.depth, compression,
                       counts.empty() ? nullptr : counts.data() + size_t(ch) * hgt, progress_, lastPer, true);
  }
  if (f == ie8p && transpIndex_ >= 0) {
    TIEBitmap* a = target.AlphaChannel();
    a->SetFull(false);
    for (int32_t y = 0; y < hgt; ++y) {
      const uint8_t* s = target.Scanline(y);
      std::vector<uint8_t> line(static_cast<size_t>(w));
      for (int32_t x = 0; x < w; ++x) line[x] = s[x] == transpIndex_ ? 0 : 255;
      std::memcpy(a->Scanline(y), line.data(), line.size());
    }
  }
  return ok;
}

void Reader::ReadLayers() {
  const uint64_t len = Length();
  Need(len);
  const int64_t sectionEnd = Pos() + int64_t(len);
  if (len == 0) return;
  if (!layers_) {
    s_.SetPosition(sectionEnd);
    return;
  }
  // Everything inside the section is bounded by it.
  const int64_t savedEnd = end_;
  end_ = sectionEnd;
  try {
    const uint64_t infoLen = Length();
    Need(infoLen);
    if (infoLen < 2) throw BadData{};
    int32_t count = int16_t(U16());
    p_.PSD_HasPremultipliedAlpha = count < 0;
    count = std::abs(count);
    if (count > 1 && !loadLayers_) {
      end_ = savedEnd;
      s_.SetPosition(sectionEnd);
      return;
    }
    struct Record {
      int32_t top, left, bottom, right;
      int32_t mTop = 0, mLeft = 0, mBottom = 0, mRight = 0;
      uint8_t mDefault = 255;
      std::vector<std::pair<int16_t, uint64_t>> channels;
      TIEImageLayer* layer = nullptr;
    };
    std::vector<Record> recs(static_cast<size_t>(count));
    TIELayerList read;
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

    TProgressRec xp = progress_;
    xp.val = 0;
    xp.per1 = xp.per2 = 0;
    int64_t tot = 0;
    for (auto& r : recs)
      tot += std::max<int64_t>(int64_t(r.bottom) - r.top, int64_t(r.mBottom) - r.mTop) *
             int64_t(r.channels.size());
    xp.tot = int32_t(std::clamp<int64_t>(tot, 0, 0x7FFFFFFF));
    int32_t lastPer = -99;
    // Layers together may not hold more pixels than a few images at the limit.
    int64_t budget = 2 * IEGlobalSettings().MaxImagePixels;
    const TIEPixelFormat f = FormatFor(h_.depth, h_.mode);
    // A single layer read without layers being asked for only lends its transparency: its colour channels
    // are skipped and its bitmap is a 1-bit placeholder of the layer's size.
    const bool alphaOnly = !loadLayers_;

    std::vector<std::unique_ptr<TIEImageLayer>> masks(recs.size());
    for (size_t li = 0; li < recs.size(); ++li) {
      Record& r = recs[li];
      TIEImageLayer& layer = *r.layer;
      const bool selected = p_.PSD_SelectLayer.empty() || layer.Name == p_.PSD_SelectLayer;
      if (!p_.PSD_SelectLayer.empty() && selected)
        xp.tot = int32_t(std::clamp<int64_t>((int64_t(r.bottom) - r.top) * int64_t(r.channels.size()), 0,
                                             0x7FFFFFFF));
      const int64_t lw = int64_t(r.right) - r.left, lh = int64_t(r.bottom) - r.top;
      const int64_t mw = int64_t(r.mRight) - r.mLeft, mh = int64_t(r.mBottom) - r.mTop;
      bool allocated = false, maskAllocated = false;
      for (auto& [id, dataLen] : r.channels) {
        Need(dataLen);
        const int64_t chEnd = Pos() + int64_t(dataLen);
        const bool isMask = id == -2;
        const int64_t cw = isMask ? mw : lw, chh = isMask ? mh : lh;
        const Place place = isMask ? Place{} : PlaceFor(h_.depth, h_.mode, id);
        const bool usable = selected && dataLen >= 2 && cw > 0 && chh > 0 && cw <= 0x7FFFFFFF &&
                            chh <= 0x7FFFFFFF && (isMask || (place.valid && f != ieNull)) &&
                            !(alphaOnly && (isMask || !place.alpha));
        if (usable) {
          const int compression = U16();
          bool ready = compression <= 1;
          TIEBitmap* bmp = nullptr;
          Place pl = place;
          int depth = h_.depth;
          if (ready && isMask) {
            if (!masks[li]) {
              masks[li] = std::make_unique<TIEImageLayer>();
              masks[li]->PosX = r.mLeft;
              masks[li]->PosY = r.mTop;
              masks[li]->IsMask = true;
              masks[li]->Visible = false;
              masks[li]->MaskDefault = r.mDefault;
            }
            bmp = &masks[li]->Bitmap;
            if (!maskAllocated) {
              ready = cw * chh <= budget && bmp->Allocate(int32_t(cw), int32_t(chh), ie8g, -1, 255);
              if (ready) {
                budget -= cw * chh;
                maskAllocated = true;
                for (int32_t y = 0; y < chh; ++y) std::memset(bmp->Scanline(y), 0, size_t(bmp->RowLen()));
              }
            }
            // Mask samples have the document's depth; the high byte (or the scaled float) is kept.
            pl.valid = true;
            pl.conv = depth == 16 ? Conv::HighByte : depth == 32 ? Conv::FloatByte : Conv::Byte;
            if (depth == 1) depth = 8;
          } else if (ready) {
            bmp = &layer.Bitmap;
            if (!allocated) {
              ready = lw * lh <= budget && bmp->Allocate(int32_t(lw), int32_t(lh), alphaOnly ? ie1g : f, -1, 255);
              if (ready) {
                budget -= lw * lh;
                allocated = true;
                for (int32_t y = 0; y < lh; ++y) std::memset(bmp->Scanline(y), 0, size_t(bmp->RowLen()));
                if (f == ie8p)
                  for (int i = 0; i < 256; ++i)
                    bmp->SetPalette(i, hasColormap_ ? TRGB{colormap_[512 + i], colormap_[256 + i], colormap_[i]}
                                                    : TRGB{});
              }
            }
          }
          if (ready) {
            const std::vector<uint32_t> counts = RowCounts(uint64_t(chh), compression);
            DecodeChannel(*bmp, pl, int32_t(cw), int32_t(chh), depth, compression,
                          counts.empty() ? nullptr : counts.data(), xp, lastPer, true);
          }
        }
        s_.SetPosition(chEnd);
      }
      if (alphaOnly && !allocated && f != ieNull && lw > 0 && lh > 0 && lw <= 0x7FFFFFFF && lh <= 0x7FFFFFFF &&
          lw * lh <= budget && layer.Bitmap.Allocate(int32_t(lw), int32_t(lh), ie1g, -1, 255)) {
        for (int32_t y = 0; y < lh; ++y) std::memset(layer.Bitmap.Scanline(y), 0, size_t(layer.Bitmap.RowLen()));
      }
      if (allocated && !alphaOnly && f == ie8p && transpIndex_ >= 0) {
        TIEBitmap* a = layer.Bitmap.AlphaChannel();
        a->SetFull(false);
        for (int32_t y = 0; y < int32_t(lh); ++y) {
          std::vector<uint8_t> line(static_cast<size_t>(lw));
          const uint8_t* s = layer.Bitmap.Scanline(y);
          for (int64_t x = 0; x < lw; ++x) line[x] = s[x] == transpIndex_ ? 0 : 255;
          std::memcpy(a->Scanline(y), line.data(), line.size());
        }
      }
    }
    // Keep the layers that got pixels, each followed by its mask.
    for (size_t li = 0; li < read.size(); ++li) {
      if (read[li]->Bitmap.IsEmpty()) continue;
      layers_->push_back(std::move(read[li]));
      if (masks[li] && !masks[li]->Bitmap.IsEmpty()) layers_->push_back(std::move(masks[li]));
    }
  } catch (const BadData&) {
    // A broken layer section leaves the merged image readable.
    layers_->clear();
  } catch (const EReadError&) {
    layers_->clear();
  }
  end_ = savedEnd;
  s_.SetPosition(sectionEnd);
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
    case ieCMYK: cs = iecmsCMYK; break;
    case ieCIELab: cs = iecmsCIELab; break;
    case ie24RGB: cs = iecmsBGR; break;
    default:
      bmp.SetPixelFormat(ie24RGB);
      return;
  }
  TIEBitmap out;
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
      {"norm", ielNormal}, {"diff", ielSub},       {"fdiv", ielDiv},        {"mul ", ielMul},
      {"lite", ielMAX},    {"dark", ielMIN},       {"scrn", ielScreen},     {"smud", ielExclusion},
      {"over", ielOverlay}, {"colr", ielColor},    {"hLit", ielHardLight},  {"sLit", ielXFader},
      {"div ", ielColorEdge}, {"idiv", ielColorBurn}, {"vLit", ielGlow},    {"pLit", ielEat},
      {"lLit", ielStamp},  {"hue ", ielHue},       {"sat ", ielSaturation}, {"lum ", ielLuminosity},
  };
  for (const auto& e : table)
    if (std::memcmp(e.key, key, 4) == 0) return e.op;
  return ielNormal;
}

void DecodePsdStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TIELayerList* Layers,
                     bool LoadLayers, TProgressRec& Progress) {
  TIEBufferedReadStream buffered(Stream, 65536);
  Reader reader(buffered, Bitmap, IOParams, Layers, LoadLayers, Progress);
  try {
    reader.Run();
  } catch (const BadData&) {
    SetAborting(Progress);
  } catch (const EReadError&) {
    // A file cut short is bad data like any other, not a caller error.
    SetAborting(Progress);
  }
  buffered.SyncSource();
}

}  // namespace lightbox
