#include "formats/tga/tga_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "formats/data_claim.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "streams/byte_source.h"
#include "streams/endian.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

constexpr int kFooterSize = 26;
constexpr int kExtensionSize = 495;
constexpr char kSignature[18] = "TRUEVISION-XFILE.";  // with its zero byte: 18 bytes
constexpr int kDaysTo1970 = 25569;                    // 1899-12-30 .. 1970-01-01

std::string FieldText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

struct TgaHeader {
  uint8_t idLength, colorMapType, imageType;
  uint16_t mapFirst, mapCount;
  uint8_t mapBits;
  uint16_t xPos, yPos, width, height;
  uint8_t bits, descriptor;
};

TgaHeader ParseHeader(const uint8_t* h) {
  return TgaHeader{h[0],
                   h[1],
                   h[2],
                   LoadLE16(h + 3),
                   LoadLE16(h + 5),
                   h[7],
                   LoadLE16(h + 8),
                   LoadLE16(h + 10),
                   LoadLE16(h + 12),
                   LoadLE16(h + 14),
                   h[16],
                   h[17]};
}

// The footer and the extension area (author, date, job name, key colour, aspect ratio, gamma).
void ReadExtension(TStream& stream, int64_t start, TIOParams& params) {
  params.TGA_Author.clear();
  params.TGA_ImageName.clear();
  params.TGA_Date = TodayDate();
  params.TGA_Background = TRGB{};
  params.TGA_AspectRatio = 1.0;
  params.TGA_Gamma = 2.2;

  const int64_t size = stream.Size();
  if (size - start < kFooterSize) return;
  uint8_t footer[kFooterSize];
  stream.SetPosition(size - kFooterSize);
  if (stream.Read(footer, kFooterSize) != kFooterSize) return;
  if (std::memcmp(footer + 8, kSignature, sizeof kSignature) != 0) return;
  const uint32_t offset = LoadLE32(footer);
  if (offset == 0) return;  // the footer says there is no extension area

  uint8_t e[kExtensionSize]{};
  stream.SetPosition(start + int64_t(offset));
  stream.Read(e, kExtensionSize);  // a short area reads as zeros
  params.TGA_Author = FieldText(e + 2, 41);
  params.TGA_ImageName = FieldText(e + 379, 41);
  const double date = EncodeTGADate(LoadLE16(e + 371), LoadLE16(e + 367), LoadLE16(e + 369),
                                    LoadLE16(e + 373), LoadLE16(e + 375), LoadLE16(e + 377));
  if (date >= 0) params.TGA_Date = date;
  params.TGA_Background = CreateRGB(e[471], e[472], e[473]);  // stored alpha, red, green, blue
  if (LoadLE16(e + 474) != 0 && LoadLE16(e + 476) != 0)
    params.TGA_AspectRatio = double(LoadLE16(e + 474)) / LoadLE16(e + 476);
  if (LoadLE16(e + 478) != 0 && LoadLE16(e + 480) != 0)
    params.TGA_Gamma = double(LoadLE16(e + 478)) / LoadLE16(e + 480);
}

struct PaletteTable {
  TRGB color[256];
  uint8_t alpha[256];
  bool hasAlpha = false;

  PaletteTable() {
    for (int i = 0; i < 256; ++i) {
      color[i] = CreateRGB(uint8_t((i >> 5) * 32 + 28), uint8_t(((i >> 2) & 7) * 32 + 28),
                           uint8_t((i & 3) * 64 + 60));
      alpha[i] = 255;
    }
  }
};

// A 5-bit field to 8 bits with its top bits repeated below it, so that 31 is 255.
uint8_t Five(uint32_t v) {
  v &= 31;
  return uint8_t((v << 3) | (v >> 2));
}

TRGB From555(uint16_t w) {
  return CreateRGB(Five(w >> 10), Five(w >> 5), Five(w));
}

void ReadColorMap(ByteSource& src, const TgaHeader& h, PaletteTable& table) {
  const int entryBytes = (h.mapBits + 7) / 8;
  for (uint32_t i = 0; i < h.mapCount; ++i) {
    const uint32_t idx = uint32_t(h.mapFirst) + i;
    uint8_t e[4]{};
    if (h.mapBits == 15 || h.mapBits == 16) {
      src.ReadOrZero(e, 2);
      if (idx < 256) table.color[idx] = From555(LoadLE16(e));
    } else if (h.mapBits == 24) {
      src.ReadOrZero(e, 3);
      if (idx < 256) table.color[idx] = TRGB{e[0], e[1], e[2]};
    } else if (h.mapBits == 32) {
      src.ReadOrZero(e, 4);
      if (idx < 256) {
        table.color[idx] = TRGB{e[0], e[1], e[2]};
        table.alpha[idx] = e[3];
      }
      table.hasAlpha = true;
    } else {
      src.Skip(uint64_t(entryBytes));  // unknown entry size: keep the data position right
    }
  }
}

// Reads stored rows of pixel values, raw or run-length; a packet that runs past a row end carries over.
class RowDecoder {
 public:
  RowDecoder(ByteSource& src, bool rle, size_t pixelBytes) : src_(src), rle_(rle), ps_(pixelBytes) {}

  // Fills n pixel values (n * pixelBytes bytes) at dst; zeros where the data ends.
  void Decode(uint8_t* dst, size_t n) {
    if (!rle_) {
      src_.ReadOrZero(dst, n * ps_);
      return;
    }
    size_t pos = 0;
    while (pos < n) {
      if (pending_ == 0) {
        const int hdr = src_.Get();
        if (hdr < 0) {
          std::memset(dst + pos * ps_, 0, (n - pos) * ps_);
          return;
        }
        pending_ = size_t(hdr & 127) + 1;
        isRun_ = (hdr & 128) != 0;
        if (isRun_) src_.ReadOrZero(value_, ps_);
      }
      const size_t k = std::min(pending_, n - pos);
      uint8_t* d = dst + pos * ps_;
      if (!isRun_) {
        src_.ReadOrZero(d, k * ps_);
      } else if (ps_ == 1) {
        std::memset(d, value_[0], k);
      } else {
        for (size_t i = 0; i < k; ++i, d += ps_) std::memcpy(d, value_, ps_);
      }
      pos += k;
      pending_ -= k;
    }
  }

 private:
  ByteSource& src_;
  bool rle_;
  size_t ps_;
  size_t pending_ = 0;
  bool isRun_ = false;
  uint8_t value_[4]{};
};

void MirrorBits(uint8_t* row, int32_t width, std::vector<uint8_t>& tmp) {
  const size_t n = (size_t(width) + 7) / 8;
  tmp.assign(n, 0);
  for (int32_t x = 0; x < width; ++x) {
    const int32_t s = width - 1 - x;
    if (row[s >> 3] & (0x80 >> (s & 7))) tmp[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  std::memcpy(row, tmp.data(), n);
}

// Grey images of 16 bits hold a grey byte and an alpha byte per pixel.
bool IsGrayAlpha(const TgaHeader& h) {
  return h.bits == 16 && (h.imageType == 3 || h.imageType == 11);
}

void DecodePixels(ByteSource& src, const TgaHeader& h, const PaletteTable& table, TIEBitmap& bmp,
                  TIEMask* mask, TProgressRec& progress) {
  const int32_t w = h.width, ht = h.height;
  const bool grayAlpha = IsGrayAlpha(h);
  const bool rle = h.imageType >= 9;
  const bool topDown = (h.descriptor & 0x20) != 0;
  const bool mirror = (h.descriptor & 0x10) != 0;
  // 1-bit rows are handled as packed bytes, also by run-length packets.
  const size_t ps = h.bits == 1 ? 1 : size_t(h.bits / 8);
  const size_t units = h.bits == 1 ? (size_t(w) + 7) / 8 : size_t(w);
  RowDecoder dec(src, rle, ps);
  std::vector<uint8_t> raw(h.bits == 24 || h.bits == 1 ? 0 : units * ps);
  std::vector<uint8_t> tmp;
  int32_t last = -99;

  for (int32_t i = 0; i < ht; ++i) {
    const int32_t y = topDown ? i : ht - 1 - i;
    uint8_t* row = bmp.Scanline(y);
    uint8_t* alpha = mask ? mask->Scanline(y) : nullptr;
    TRGB* px = reinterpret_cast<TRGB*>(row);
    switch (h.bits) {
      case 1:
        dec.Decode(row, units);
        if (mirror) MirrorBits(row, w, tmp);
        break;
      case 24:
        dec.Decode(row, units);
        break;
      case 8:
        dec.Decode(raw.data(), units);
        for (int32_t x = 0; x < w; ++x) px[x] = table.color[raw[size_t(x)]];
        if (alpha && table.hasAlpha)
          for (int32_t x = 0; x < w; ++x) alpha[x] = table.alpha[raw[size_t(x)]];
        break;
      case 16:
        dec.Decode(raw.data(), units);
        if (grayAlpha) {
          for (int32_t x = 0; x < w; ++x) {
            const uint8_t g = raw[2 * size_t(x)];
            px[x] = TRGB{g, g, g};
          }
          if (alpha)
            for (int32_t x = 0; x < w; ++x) alpha[x] = raw[2 * size_t(x) + 1];
        } else {
          for (int32_t x = 0; x < w; ++x) px[x] = From555(LoadLE16(&raw[2 * size_t(x)]));
        }
        break;
      case 32: {
        dec.Decode(raw.data(), units);
        const uint8_t* s = raw.data();
        for (int32_t x = 0; x < w; ++x, s += 4) px[x] = TRGB{s[0], s[1], s[2]};
        if (alpha) {
          s = raw.data();
          for (int32_t x = 0; x < w; ++x) alpha[x] = s[4 * size_t(x) + 3];
        }
        break;
      }
    }
    if (mirror && h.bits != 1) {
      std::reverse(px, px + w);
      if (alpha) std::reverse(alpha, alpha + w);
    }
    if (!ReportProgress(progress, int32_t(int64_t(i + 1) * 100 / ht), last)) return;
  }
}

void ReadTGA(TStream& stream, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool paramsOnly,
             std::unique_ptr<TIEMask>& alphaMask, bool ignoreAlpha) {
  const int64_t start = stream.Position();
  ReadExtension(stream, start, params);

  stream.SetPosition(start);
  uint8_t raw[18];
  if (stream.Read(raw, sizeof raw) != int64_t(sizeof raw)) {
    SetAborting(progress, "the file ends inside its header");
    return;
  }
  const TgaHeader h = ParseHeader(raw);
  params.TGA_XPos = h.xPos;
  params.TGA_YPos = h.yPos;
  const uint8_t t = h.imageType;
  const bool typeOk = t == 1 || t == 2 || t == 3 || t == 9 || t == 10 || t == 11;
  const uint8_t b = h.bits;
  const bool bitsOk = b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32;
  if (!typeOk || !bitsOk) {
    SetAborting(progress, !typeOk ? "unknown TGA image type" : "unsupported TGA bit depth");
    return;
  }

  ByteSource src(stream);
  std::string id(h.idLength, '\0');
  id.resize(src.Read(reinterpret_cast<uint8_t*>(id.data()), id.size()));
  while (!id.empty() && id.back() == '\0') id.pop_back();
  params.TGA_Descriptor = id;

  PaletteTable table;
  if (h.colorMapType == 1) {
    ReadColorMap(src, h, table);
    params.InitColorMap(std::min<int32_t>(h.mapCount, 256), table.color);
    params.TGA_GrayLevel = false;
  } else {
    params.TGA_GrayLevel = false;
    if (h.bits == 8) {
      for (int i = 0; i < 256; ++i) table.color[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      params.TGA_GrayLevel = true;
    } else if (h.bits == 1) {
      table.color[0] = TRGB{0, 0, 0};
      table.color[1] = TRGB{255, 255, 255};
    }
  }

  params.TGA_Compressed = t >= 9;
  params.Width = params.OriginalWidth = h.width;
  params.Height = params.OriginalHeight = h.height;
  params.UpdateDpi(0, 0);
  params.SetImageCount(1);
  switch (h.bits) {
    case 1:
      params.BitsPerSample = 1, params.SamplesPerPixel = 1;
      break;
    case 8:
      params.BitsPerSample = 8, params.SamplesPerPixel = 1;
      break;
    case 16:
      if (IsGrayAlpha(h)) {
        params.BitsPerSample = 8, params.SamplesPerPixel = 2;
      } else {
        params.BitsPerSample = 5, params.SamplesPerPixel = 3;
      }
      break;
    case 24:
      params.BitsPerSample = 8, params.SamplesPerPixel = 3;
      break;
    case 32:
      params.BitsPerSample = 8, params.SamplesPerPixel = 4;
      break;
    default:
      break;
  }
  if (paramsOnly) return;

  if (h.bits == 4) return SetAborting(progress, "4-bit TGA data is not supported");
  if (h.width == 0 || h.height == 0)
    return SetAborting(progress, "the image has no pixels (width or height 0)");
  // What the data can fill: raw rows byte for byte; a run packet at most 128 pixel values from one header
  // byte and one value.
  const bool wantsMask =
      !ignoreAlpha && (h.bits == 32 || IsGrayAlpha(h) || (h.colorMapType == 1 && h.mapBits == 32));
  const int64_t dataStart =
      start + 18 + h.idLength + (h.colorMapType == 1 ? int64_t(h.mapCount) * ((h.mapBits + 7) / 8) : 0);
  const int64_t available = std::max<int64_t>(stream.Size() - dataStart, 0);
  const int64_t unitBytes = h.bits == 1 ? 1 : h.bits / 8;
  const int64_t units = h.bits == 1 ? (int64_t(h.width) + 7) / 8 : h.width;
  const int64_t needed = SaturatingMul(units * unitBytes, h.height);
  const int64_t producible =
      params.TGA_Compressed ? SaturatingMul(available / (1 + unitBytes), 128 * unitBytes) : available;
  const int64_t imageBytes = h.bits == 1 ? SaturatingMul(units, h.height)
                                         : SaturatingMul(int64_t(h.width) * (wantsMask ? 4 : 3), h.height);
  if (!FitsPixelLimit(progress, h.width, h.height))
    return SetAborting(progress, "the image is larger than the pixel limit");
  if (available == 0) return SetAborting(progress, "the file holds no pixel data");
  if (!ClaimIsBacked(needed, producible, imageBytes)) return SetAborting(progress, kUnbackedClaimReason);

  if (!bitmap || !bitmap->Allocate(h.width, h.height, h.bits == 1 ? ie1g : ie24RGB, -1, 255)) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }
  TIEMask* mask = nullptr;
  if (wantsMask) {
    if (!alphaMask) alphaMask = std::make_unique<TIEMask>();
    if (!alphaMask->AllocateBits(h.width, h.height, 8, PixelLimit(progress))) {
      alphaMask.reset();
      SetAborting(progress, "not enough memory for the image");
      return;
    }
    alphaMask->Fill(255);
    alphaMask->SetFull(false);
    mask = alphaMask.get();
  }

  DecodePixels(src, h, table, *bitmap, mask, progress);
  if (alphaMask && alphaMask->IsAllZero()) alphaMask.reset();
}

}  // namespace

double EncodeTGADate(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  if (month == 0 || day == 0 || year == 0 || year >= 2500 || month > 12 || day > 31 || hour >= 24 ||
      minute >= 60 || second >= 60)
    return -1;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                           std::chrono::day{unsigned(day)}};
  if (!ymd.ok()) return -1;
  const double days = double(sys_days{ymd}.time_since_epoch().count() + kDaysTo1970);
  return days + (hour * 3600 + minute * 60 + second) / 86400.0;
}

double TodayDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return EncodeTGADate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0, 0);
}

void ReadTGAStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                   bool ParamsOnly, std::unique_ptr<TIEMask>& AlphaMask, bool IgnoreAlpha) {
  ReadTGA(Stream, Bitmap, IOParams, Progress, ParamsOnly, AlphaMask, IgnoreAlpha);
}

}  // namespace lightbox
