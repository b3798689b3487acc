#include "image/iebitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "image/ioparams.h"
#include "image/settings.h"

namespace lightbox {

struct TIEMemBlock {
  explicit TIEMemBlock(size_t n) : real(static_cast<uint8_t*>(std::malloc(n))), size(n) {}
  ~TIEMemBlock() { std::free(real); }
  uint8_t* real;
  size_t size;
};

class TIEFileBuffer {};

int64_t IERowLen(int32_t width, int32_t bitCount, int32_t bitAlignment) {
  if (width < 0 || bitCount < 0 || bitAlignment <= 0 || bitAlignment % 8) return -1;
  int64_t bits = int64_t(width) * bitCount;
  int64_t len = ((bits + bitAlignment - 1) / bitAlignment) * (bitAlignment / 8);
  if (len > INT32_MAX) return -1;
  return len;
}

TIEBitmap::TIEBitmap() {
  int64_t def = IEGlobalSettings().DefMinFileSize;
  minFileSize_ = def >= 0 ? def : int64_t(1) << 62;
}

TIEBitmap::TIEBitmap(int32_t width, int32_t height, TIEPixelFormat format, double fillValue, int32_t alpha)
    : TIEBitmap() {
  Allocate(width, height, format, fillValue, alpha);
}

TIEBitmap::~TIEBitmap() = default;

void TIEBitmap::ReleaseStorage() {
  block_.reset();
  fragments_.clear();
  fileStore_.reset();
  memory_ = nullptr;
}

void TIEBitmap::FreeImage(bool freeAlpha) {
  ReleaseStorage();
  if (freeAlpha) alpha_.reset();
  palette_.clear();
  width_ = height_ = bitCount_ = channelCount_ = 0;
  rowLen_ = 0;
  full_ = false;
  ColorProfile.reset();
}

void TIEBitmap::Clear() { FreeImage(true); }

bool TIEBitmap::InternalAllocate() {
  if (width_ <= 0 || height_ <= 0 || pixelFormat_ == ieNull) return false;
  if (int64_t(width_) * int64_t(height_) > IEGlobalSettings().MaxImagePixels) return false;
  bitCount_ = kPixelFormatBitCount[pixelFormat_];
  channelCount_ = kPixelFormatChannels[pixelFormat_];
  rowLen_ = IERowLen(width_, bitCount_, bitAlignment_);
  if (rowLen_ <= 0) return false;
  if (pixelFormat_ == ie8p) palette_.assign(256, TRGB{});
  int64_t size = rowLen_ * int64_t(height_);
  location_ = ieMemory;
  auto blk = std::make_unique<TIEMemBlock>(size_t(size) + 128);
  if (!blk->real) return false;
  memory_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(blk->real) + 63) & ~uintptr_t(63));
  block_ = std::move(blk);
  return true;
}

bool TIEBitmap::Allocate(int32_t width, int32_t height, TIEPixelFormat format, double fillValue, int32_t alpha) {
  if (!fullReallocate_ && width == width_ && height == height_ && format == pixelFormat_ && fillValue == -1 &&
      alpha == 255 && !IsEmpty()) {
    Changed();
    return true;
  }
  FreeImage(true);
  width_ = width;
  height_ = height;
  pixelFormat_ = format;
  fullReallocate_ = false;
  if (!InternalAllocate()) {
    ReleaseStorage();
    width_ = height_ = bitCount_ = channelCount_ = 0;
    rowLen_ = 0;
    return false;
  }
  if (fillValue == kIEFillWhiteTransparent) {
    Fill(16777215);
    AlphaChannel()->Fill(0);
  } else if (fillValue != -1) {
    Fill(fillValue);
  }
  if (alpha < 255) AlphaChannel()->Fill(alpha);
  Changed();
  return true;
}

bool TIEBitmap::AllocateRGB(int32_t width, int32_t height, TColor fillColor, int32_t alpha) {
  return Allocate(width, height, ie24RGB, double(fillColor), alpha);
}

uint8_t* TIEBitmap::Scanline(int32_t row) {
  if (origin_ == ieboTOPLEFT) row = height_ - 1 - row;
  if (!memory_) return nullptr;
  return memory_ + int64_t(height_ - 1 - row) * rowLen_;
}

uint8_t* TIEBitmap::GetRow(int32_t row) { return Scanline(row); }
void TIEBitmap::FreeRow(int32_t) {}

void TIEBitmap::SetWidth(int32_t w) { Resize(w, height_); }
void TIEBitmap::SetHeight(int32_t h) { Resize(width_, h); }

void TIEBitmap::Resize(int32_t newWidth, int32_t newHeight, TIEVertAlign, TIEHorizAlign, int32_t, double) {
  if (newWidth < 0 || newHeight < 0) throw EIEException("Invalid size");
  if (newWidth == width_ && newHeight == height_) return;
  TIEBitmap tmp;
  tmp.origin_ = origin_;
  tmp.AssignImage(*this);
  TIEPixelFormat f = pixelFormat_ == ieNull ? ie24RGB : pixelFormat_;
  fullReallocate_ = true;
  Allocate(newWidth, newHeight, f);
  tmp.CopyPaletteTo(*this);
  int32_t rows = std::min(height_, tmp.height_);
  int64_t len = std::min(rowLen_, tmp.rowLen_);
  for (int32_t r = 0; r < rows; ++r) std::memcpy(Scanline(r), tmp.Scanline(r), size_t(len));
  Changed();
}

void TIEBitmap::SetPixelFormat(TIEPixelFormat f) {
  if (f == pixelFormat_) return;
  // Minimal conversion through colour; the complete table lives in the pixel-format converter.
  TIEBitmap tmp;
  tmp.AssignImage(*this);
  fullReallocate_ = true;
  Allocate(tmp.width_, tmp.height_, f);
  std::vector<TRGB> row(size_t(std::max(1, width_)));
  for (int32_t y = 0; y < height_; ++y) {
    tmp.RowToRGB(y, row.data());
    uint8_t* d = Scanline(y);
    for (int32_t x = 0; x < width_; ++x) {
      TRGB c = row[size_t(x)];
      switch (f) {
        case ie24RGB: std::memcpy(d + 3 * x, &c, 3); break;
        case ie32RGB: d[4 * x] = c.b; d[4 * x + 1] = c.g; d[4 * x + 2] = c.r; d[4 * x + 3] = 255; break;
        case ie8g: d[x] = uint8_t((c.r * 21 + c.g * 71 + c.b * 8) / 100); break;
        default: break;
      }
    }
  }
  if (tmp.alpha_) alpha_ = std::move(tmp.alpha_);
  Changed();
}

TRGB TIEBitmap::Palette(int32_t index) const {
  if (index < 0 || index >= int32_t(palette_.size())) return TRGB{};
  return palette_[size_t(index)];
}

void TIEBitmap::SetPalette(int32_t index, TRGB color) {
  if (index < 0 || index >= int32_t(palette_.size())) return;
  palette_[size_t(index)] = color;
}

void TIEBitmap::CopyPaletteTo(TIEBitmap& dest) const {
  dest.palette_.clear();
  dest.paletteUsed_ = 256;
  if (!palette_.empty()) {
    dest.palette_ = palette_;
    dest.paletteUsed_ = paletteUsed_;
  }
}

bool TIEBitmap::IsPaletteNull() const {
  return std::all_of(palette_.begin(), palette_.end(), [](TRGB c) { return c == TRGB{}; });
}

TIEBitmap* TIEBitmap::AlphaChannel() {
  if (isAlpha_) return nullptr;
  if (!alpha_) {
    alpha_ = std::make_unique<TIEBitmap>();
    alpha_->isAlpha_ = true;
    alpha_->origin_ = origin_;
    if (width_ > 0 && height_ > 0) alpha_->Allocate(width_, height_, ie8g, 255);
    alpha_->full_ = true;
  }
  return alpha_.get();
}

bool TIEBitmap::HasAlphaChannel(bool validate) {
  if (validate && alpha_ && alpha_->SyncFull()) alpha_.reset();
  return alpha_ != nullptr;
}

void TIEBitmap::RemoveAlphaChannel(bool, TColor) {
  if (isAlpha_) return;
  alpha_.reset();
}

void TIEBitmap::SetAlphaLocation(TIEAlphaLocation loc) { alphaLocation_ = loc; }

uint8_t TIEBitmap::Alpha(int32_t x, int32_t y) {
  if (AlphaLocation() == iaRGBA) return Scanline(y)[4 * x + 3];
  if (!alpha_) return 255;
  return alpha_->Scanline(y)[x];
}

void TIEBitmap::SetAlpha(int32_t x, int32_t y, uint8_t v) {
  if (AlphaLocation() == iaRGBA) {
    Scanline(y)[4 * x + 3] = v;
    return;
  }
  AlphaChannel()->Scanline(y)[x] = v;
  if (v != 255) alpha_->full_ = false;
}

bool TIEBitmap::SyncFull() {
  bool full = !IsEmpty() && (pixelFormat_ == ie8g || pixelFormat_ == ie1g);
  for (int32_t y = 0; full && y < height_; ++y) {
    const uint8_t* r = Scanline(y);
    int32_t n = pixelFormat_ == ie8g ? width_ : width_ / 8;
    for (int32_t x = 0; x < n; ++x)
      if (r[x] != 255) {
        full = false;
        break;
      }
  }
  full_ = full;
  return full_;
}

void TIEBitmap::CopyFromTIEMask(const TIEMask* mask) {
  TIEBitmap* a = AlphaChannel();
  if (!a) return;
  if (!mask || mask->IsEmpty()) {
    a->Allocate(width_, height_, ie8g, 255);
    a->full_ = true;
    return;
  }
  a->fullReallocate_ = true;
  a->Allocate(mask->Width(), mask->Height(), ie8g);
  for (int32_t y = 0; y < mask->Height(); ++y) {
    uint8_t* d = a->Scanline(y);
    if (mask->BitsPerPixel() == 8) {
      std::memcpy(d, mask->Scanline(y), size_t(mask->Width()));
    } else {
      for (int32_t x = 0; x < mask->Width(); ++x) d[x] = mask->GetPixel(x, y);
    }
  }
  a->full_ = mask->Full();
}

void TIEBitmap::Fill(double value) {
  if (IsEmpty()) return;
  for (int32_t y = 0; y < height_; ++y) {
    uint8_t* d = Scanline(y);
    switch (pixelFormat_) {
      case ie1g: std::memset(d, value == 0 ? 0 : 0xFF, size_t(rowLen_)); break;
      case ie8p:
      case ie8g: std::memset(d, uint8_t(value), size_t(width_)); break;
      case ie16g:
        for (int32_t x = 0; x < width_; ++x) reinterpret_cast<uint16_t*>(d)[x] = uint16_t(value);
        break;
      case ie32f:
        for (int32_t x = 0; x < width_; ++x) reinterpret_cast<float*>(d)[x] = float(value);
        break;
      default: {
        TRGB c = TColor2TRGB(TColor(value));
        for (int32_t x = 0; x < width_; ++x) {
          if (pixelFormat_ == ie24RGB) std::memcpy(d + 3 * x, &c, 3);
          else if (pixelFormat_ == ie32RGB) { d[4 * x] = c.b; d[4 * x + 1] = c.g; d[4 * x + 2] = c.r; d[4 * x + 3] = 255; }
        }
      }
    }
  }
  full_ = value == 255 || (value == 16777215 && pixelFormat_ != ie8g);
  Changed();
}

void TIEBitmap::RowToRGB(int32_t row, TRGB* dest) const {
  const uint8_t* s = Scanline(row);
  for (int32_t x = 0; x < width_; ++x) {
    TRGB c{};
    switch (pixelFormat_) {
      case ie1g: { uint8_t v = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0; c = {v, v, v}; break; }
      case ie8p: c = Palette(s[x]); break;
      case ie8g: c = {s[x], s[x], s[x]}; break;
      case ie16g: { uint8_t v = s[2 * x + 1]; c = {v, v, v}; break; }
      case ie24RGB: std::memcpy(&c, s + 3 * x, 3); break;
      case ie32RGB: c = {s[4 * x], s[4 * x + 1], s[4 * x + 2]}; break;
      case ie48RGB: c = {s[6 * x + 5], s[6 * x + 3], s[6 * x + 1]}; break;
      case ie32f: { float f; std::memcpy(&f, s + 4 * x, 4); uint8_t v = uint8_t(std::clamp(f, 0.f, 1.f) * 255); c = {v, v, v}; break; }
      case ieCMYK: { const uint8_t* p = s + 4 * x; c = CreateRGB(uint8_t(p[3] * p[0] / 255), uint8_t(p[3] * p[1] / 255), uint8_t(p[3] * p[2] / 255)); break; }
      default: break;
    }
    dest[x] = c;
  }
}

TRGB TIEBitmap::Pixels(int32_t x, int32_t y) const {
  std::vector<TRGB> row(static_cast<size_t>(width_));
  RowToRGB(y, row.data());
  return row[size_t(x)];
}

bool TIEBitmap::Pixels_ie1g(int32_t x, int32_t y) const { return Scanline(y)[x >> 3] & (0x80 >> (x & 7)); }
uint8_t TIEBitmap::Pixels_ie8(int32_t x, int32_t y) const { return Scanline(y)[x]; }
uint16_t TIEBitmap::Pixels_ie16g(int32_t x, int32_t y) const {
  uint16_t v;
  std::memcpy(&v, Scanline(y) + 2 * x, 2);
  return v;
}
TRGB TIEBitmap::Pixels_ie24RGB(int32_t x, int32_t y) const {
  TRGB c;
  std::memcpy(&c, Scanline(y) + 3 * x, 3);
  return c;
}
TRGBA TIEBitmap::Pixels_ie32RGB(int32_t x, int32_t y) const {
  TRGBA c;
  std::memcpy(&c, Scanline(y) + 4 * x, 4);
  return c;
}
float TIEBitmap::Pixels_ie32f(int32_t x, int32_t y) const {
  float v;
  std::memcpy(&v, Scanline(y) + 4 * x, 4);
  return v;
}
TCMYK TIEBitmap::Pixels_ieCMYK(int32_t x, int32_t y) const {
  TCMYK c;
  std::memcpy(&c, Scanline(y) + 4 * x, 4);
  return c;
}
TCIELab TIEBitmap::Pixels_ieCIELab(int32_t x, int32_t y) const {
  TCIELab c;
  std::memcpy(&c, Scanline(y) + 3 * x, 3);
  return c;
}
TRGB48 TIEBitmap::Pixels_ie48RGB(int32_t x, int32_t y) const {
  TRGB48 c;
  std::memcpy(&c, Scanline(y) + 6 * x, 6);
  return c;
}
TRGB* TIEBitmap::PPixels_ie24RGB(int32_t x, int32_t y) { return reinterpret_cast<TRGB*>(Scanline(y) + 3 * x); }
TRGBA* TIEBitmap::PPixels_ie32RGB(int32_t x, int32_t y) { return reinterpret_cast<TRGBA*>(Scanline(y) + 4 * x); }
TRGB48* TIEBitmap::PPixels_ie48RGB(int32_t x, int32_t y) {
  return reinterpret_cast<TRGB48*>(Scanline(y) + 6 * x);
}

bool TIEBitmap::CheckFormat(TIEPixelFormats allowed, bool autoConvert) {
  if (allowed.Empty() || allowed.Contains(pixelFormat_)) return true;
  if (autoConvert) {
    for (int f = 10; f > 0; --f)
      if (allowed.Contains(TIEPixelFormat(f))) {
        SetPixelFormat(TIEPixelFormat(f));
        break;
      }
  }
  return false;
}

void TIEBitmap::AssignImage(const TIEBitmap& source) {
  if (&source == this) return;
  fullReallocate_ = true;
  if (source.IsEmpty()) {
    FreeImage(true);
    pixelFormat_ = source.pixelFormat_;
    return;
  }
  Allocate(source.width_, source.height_, source.pixelFormat_);
  for (int32_t r = 0; r < height_; ++r) std::memcpy(Scanline(r), source.Scanline(r), size_t(rowLen_));
  source.CopyPaletteTo(*this);
  if (pixelFormat_ == ie8p && palette_.size() < 256) palette_.resize(256);
  alpha_.reset();
  if (source.alpha_) {
    AlphaChannel()->AssignImage(*source.alpha_);
    alpha_->full_ = source.alpha_->full_;
  }
  alphaLocation_ = source.alphaLocation_;
  full_ = source.full_;
  Changed();
}

void TIEBitmap::Assign(const TIEBitmap& source) {
  AssignImage(source);
  Filename = source.Filename;
  FileType = source.FileType;
  blackValue_ = source.blackValue_;
  whiteValue_ = source.whiteValue_;
  ColorProfile = source.ColorProfile;
}

void TIEBitmap::AssignRect(const TIEBitmap& source, int32_t x, int32_t y, int32_t w, int32_t h) {
  (void)source, (void)x, (void)y, (void)w, (void)h;
}

void TIEBitmap::SetLocation(TIELocation loc) { location_ = loc; }
void TIEBitmap::SetBitAlignment(int32_t a) { bitAlignment_ = a; }

void TIEBitmap::Changed() {
  modified_ = true;
  if (OnChanged) OnChanged(*this);
}

TIOParams& TIEBitmap::IOParams() {
  if (!ioParams_) ioParams_ = std::make_unique<TIOParams>(this);
  return *ioParams_;
}

}  // namespace lightbox
