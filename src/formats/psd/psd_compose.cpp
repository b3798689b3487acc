// Merging PSD layers when a file has no merged image: blend operation, opacity, visibility and layer masks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/psd/psd_reader.h"
#include "os/parallel.h"

namespace lightbox {
namespace {

using Rgb = std::array<float, 3>;

float Dodge(float b, float s) {
  if (b <= 0.f) return 0.f;
  if (s >= 1.f) return 1.f;
  return std::min(1.f, b / (1.f - s));
}
float Burn(float b, float s) {
  if (b >= 1.f) return 1.f;
  if (s <= 0.f) return 0.f;
  return 1.f - std::min(1.f, (1.f - b) / s);
}
float HardLight(float b, float s) {
  return s <= 0.5f ? b * 2.f * s : b + (2.f * s - 1.f) - b * (2.f * s - 1.f);
}
float SoftLight(float b, float s) {
  if (s <= 0.5f) return b - (1.f - 2.f * s) * b * (1.f - b);
  const float d = b <= 0.25f ? ((16.f * b - 12.f) * b + 4.f) * b : std::sqrt(b);
  return b + (2.f * s - 1.f) * (d - b);
}

float Separable(TIERenderOperation op, float b, float s) {
  switch (op) {
    case ielMul:
      return b * s;
    case ielScreen:
      return b + s - b * s;
    case ielOverlay:
      return HardLight(s, b);
    case ielMIN:
      return std::min(b, s);
    case ielMAX:
      return std::max(b, s);
    case ielSub:
      return std::fabs(b - s);
    case ielExclusion:
      return b + s - 2.f * b * s;
    case ielHardLight:
      return HardLight(b, s);
    case ielXFader:
      return SoftLight(b, s);
    case ielColorEdge:
      return Dodge(b, s);
    case ielColorBurn:
      return Burn(b, s);
    case ielDiv:
      return s <= 0.f ? (b <= 0.f ? 0.f : 1.f) : std::min(1.f, b / s);
    case ielGlow:
      return s <= 0.5f ? Burn(b, 2.f * s) : Dodge(b, 2.f * s - 1.f);
    case ielEat:
      return s <= 0.5f ? std::min(b, 2.f * s) : std::max(b, 2.f * s - 1.f);
    case ielStamp:
      return std::clamp(b + 2.f * s - 1.f, 0.f, 1.f);
    default:
      return s;
  }
}

// The non-separable modes (hue, saturation, colour, luminosity) on red, green, blue.
float Lum(const Rgb& c) {
  return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2];
}
Rgb ClipColor(Rgb c) {
  const float l = Lum(c);
  const float n = std::min({c[0], c[1], c[2]}), x = std::max({c[0], c[1], c[2]});
  for (float& v : c) {
    if (n < 0.f && l - n > 0.f) v = l + (v - l) * l / (l - n);
    if (x > 1.f && x - l > 0.f) v = l + (v - l) * (1.f - l) / (x - l);
    v = std::clamp(v, 0.f, 1.f);
  }
  return c;
}
Rgb SetLum(Rgb c, float l) {
  const float d = l - Lum(c);
  for (float& v : c) v += d;
  return ClipColor(c);
}
float Sat(const Rgb& c) {
  return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}
Rgb SetSat(Rgb c, float s) {
  int mx = 0, mn = 0;
  for (int i = 1; i < 3; ++i) {
    if (c[i] > c[mx]) mx = i;
    if (c[i] < c[mn]) mn = i;
  }
  if (mx == mn) return {0.f, 0.f, 0.f};
  const int md = 3 - mx - mn;
  c[md] = (c[md] - c[mn]) * s / (c[mx] - c[mn]);
  c[mx] = s;
  c[mn] = 0.f;
  return c;
}

Rgb Blend(TIERenderOperation op, const Rgb& b, const Rgb& s) {
  switch (op) {
    case ielHue:
      return SetLum(SetSat(s, Sat(b)), Lum(b));
    case ielSaturation:
      return SetLum(SetSat(b, Sat(s)), Lum(b));
    case ielColor:
      return SetLum(s, Lum(b));
    case ielLuminosity:
      return SetLum(b, Lum(s));
    default:
      return {Separable(op, b[0], s[0]), Separable(op, b[1], s[1]), Separable(op, b[2], s[2])};
  }
}

// A visible layer, its mask and its part on the canvas (in 64-bit, so that far-off positions cannot
// overflow).
struct Placed {
  const TIEImageLayer* layer;
  const TIEImageLayer* mask;
  const TIEBitmap* alpha;
  int64_t x0, y0, x1, y1;
  float opacity;
};

struct Scratch {
  std::vector<TRGB> rgb;
  std::vector<uint8_t> colour;  // the part of a row under a layer: red, green, blue, alpha
};

// One layer over canvas row y of Bitmap and its alpha channel a; rows do not depend on each other. Kept
// out of line: inlined into the pool's task, its pixel loop ran about a fifth slower.
[[gnu::noinline]] void MergeLayerRow(const Placed& p, int64_t y, TIEBitmap& Bitmap, TIEBitmap* a,
                                     Scratch& sc) {
  const TIEImageLayer& L = *p.layer;
  const TIEImageLayer* mask = p.mask;
  const int64_t x0 = p.x0, x1 = p.x1;
  const int32_t ly = int32_t(y - L.PosY);
  sc.rgb.resize(size_t(L.Bitmap.Width()));
  L.Bitmap.RowToRGB(ly, sc.rgb.data());
  const TRGB* rgb = sc.rgb.data();
  const uint8_t* arow = p.alpha ? p.alpha->Scanline(ly) : nullptr;
  const uint8_t* mrow = nullptr;
  int64_t mx0 = 0, mw = 0;
  if (mask) {
    const int64_t my = y - mask->PosY;
    mx0 = mask->PosX;
    mw = mask->Bitmap.Width();
    if (my >= 0 && my < mask->Bitmap.Height()) mrow = mask->Bitmap.Scanline(int32_t(my));
  }
  // The row's part under the layer, as red, green, blue, alpha: copied out, merged, and written back.
  const size_t n = size_t(x1 - x0);
  sc.colour.resize(4 * n);
  // Through a plain pointer: the byte stores below could otherwise alias the vector's own fields.
  uint8_t* const colour = sc.colour.data();
  {
    const uint8_t* d = Bitmap.Scanline(int32_t(y)) + 3 * x0;
    for (size_t k = 0; k < n; ++k)
      colour[4 * k] = d[3 * k + 2], colour[4 * k + 1] = d[3 * k + 1], colour[4 * k + 2] = d[3 * k];
    const uint8_t* ar = a->Scanline(int32_t(y)) + x0;
    for (size_t k = 0; k < n; ++k) colour[4 * k + 3] = ar[k];
  }
  // Values the loop reads held in locals: its byte stores could alias anything reached through a
  // reference, which would reload them at every pixel.
  const float opacity = p.opacity;
  const TIERenderOperation op = L.Operation;
  const bool masked = mask != nullptr;
  const uint8_t maskDefault = masked ? mask->MaskDefault : 255;
  const int64_t posX = L.PosX;
  uint8_t* c = colour;
  for (int64_t x = x0; x < x1; ++x, c += 4) {
    const int32_t lx = int32_t(x - posX);
    float as = opacity * (arow ? arow[lx] / 255.f : 1.f);
    if (masked) {
      const int64_t mx = x - mx0;
      const uint8_t mv = mrow && mx >= 0 && mx < mw ? mrow[mx] : maskDefault;
      as *= mv / 255.f;
    }
    if (as <= 0.f) continue;
    const float ab = c[3] / 255.f;
    const Rgb s{rgb[lx].r / 255.f, rgb[lx].g / 255.f, rgb[lx].b / 255.f};
    const Rgb b{c[0] / 255.f, c[1] / 255.f, c[2] / 255.f};
    const Rgb mixed = ab > 0.f ? Blend(op, b, s) : s;
    const float ao = as + ab * (1.f - as);
    for (int k = 0; k < 3; ++k) {
      const float cs = (1.f - ab) * s[k] + ab * mixed[k];
      const float co = (as * cs + ab * b[k] * (1.f - as)) / ao;
      c[k] = uint8_t(std::lround(std::clamp(co, 0.f, 1.f) * 255.f));
    }
    c[3] = uint8_t(std::lround(std::clamp(ao, 0.f, 1.f) * 255.f));
  }
  uint8_t* d = Bitmap.Scanline(int32_t(y)) + 3 * x0;
  for (size_t k = 0; k < n; ++k)
    d[3 * k] = colour[4 * k + 2], d[3 * k + 1] = colour[4 * k + 1], d[3 * k + 2] = colour[4 * k];
  uint8_t* ar = a->Scanline(int32_t(y)) + x0;
  for (size_t k = 0; k < n; ++k) ar[k] = colour[4 * k + 3];
}

}  // namespace

bool CompositePsdLayers(const TIELayerList& Layers, int32_t Width, int32_t Height, TIEBitmap& Bitmap,
                        int32_t Threads) {
  if (Width <= 0 || Height <= 0) return false;
  // The layers merge straight into the bitmap (blue, green, red) and its alpha channel: no canvas beside
  // the picture. Transparent black to begin with.
  Bitmap.RemoveAlphaChannel();
  if (!Bitmap.Allocate(Width, Height, ie24RGB, -1, 255)) return false;
  TIEBitmap* a = Bitmap.AlphaChannel();
  if (!a) return false;
  for (int32_t y = 0; y < Height; ++y) {
    std::memset(Bitmap.Scanline(y), 0, size_t(Width) * 3);
    std::memset(a->Scanline(y), 0, size_t(Width));
  }

  std::vector<Placed> placed;
  // Rows are merged on several threads only when every bitmap's rows are plain addresses (a file-backed
  // bitmap maps one row at a time).
  auto addressable = [](const TIEBitmap* b) {
    return !b || (b->Location() == ieMemory && !b->IsFragmented());
  };
  bool parallel = addressable(&Bitmap) && addressable(a);
  for (size_t i = 0; i < Layers.size(); ++i) {
    const TIEImageLayer& L = *Layers[i];
    if (L.IsMask || !L.Visible || L.Bitmap.IsEmpty()) continue;
    const TIEImageLayer* mask =
        i + 1 < Layers.size() && Layers[i + 1]->IsMask ? Layers[i + 1].get() : nullptr;
    const int64_t x0 = std::max<int64_t>(0, L.PosX), y0 = std::max<int64_t>(0, L.PosY);
    const int64_t x1 = std::min<int64_t>(Width, int64_t(L.PosX) + L.Bitmap.Width()),
                  y1 = std::min<int64_t>(Height, int64_t(L.PosY) + L.Bitmap.Height());
    if (x0 >= x1 || y0 >= y1) continue;
    placed.push_back(
        {&L, mask, L.Bitmap.AlphaChannelOpt(), x0, y0, x1, y1, float(std::clamp(L.Opacity, 0.0, 1.0))});
    parallel = parallel && addressable(&L.Bitmap) && addressable(L.Bitmap.AlphaChannelOpt()) &&
               (!mask || addressable(&mask->Bitmap));
  }

  // Below this many canvas pixels the hand-over costs more than it saves.
  constexpr int64_t kParallelPixels = 1'000'000;
  const int32_t threads = parallel && int64_t(Width) * Height >= kParallelPixels ? std::max(1, Threads) : 1;
  const int64_t tasks = threads > 1 ? std::min<int64_t>(Height, int64_t(threads) * 8) : 1;
  // Layer after layer over a band of rows (one band on one thread: the whole canvas).
  auto band = [&](int64_t from, int64_t to) {
    Scratch sc;
    for (const Placed& p : placed)
      for (int64_t y = std::max(from, p.y0), end = std::min(to, p.y1); y < end; ++y)
        MergeLayerRow(p, y, Bitmap, a, sc);
  };
  if (tasks == 1)
    band(0, Height);
  else
    PlatformParallelFor(tasks, threads,
                        [&](int64_t t) { band(t * Height / tasks, (t + 1) * Height / tasks); });
  a->SetFull(false);
  if (a->SyncFull()) Bitmap.RemoveAlphaChannel();
  return true;
}

void ApplyLayerAlpha(const TIEImageLayer& Layer, TIEBitmap& Bitmap) {
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  if (w <= 0 || h <= 0) return;
  const TIEBitmap* la = Layer.Bitmap.AlphaChannelOpt();
  // A layer over the whole image whose transparency is opaque everywhere there leaves an opaque image: the
  // alpha channel would be dropped once built, so it is not built.
  const int64_t lx0 = Layer.PosX, ly0 = Layer.PosY;
  const int64_t lx1 = lx0 + Layer.Bitmap.Width(), ly1 = ly0 + Layer.Bitmap.Height();
  bool opaque = lx0 <= 0 && ly0 <= 0 && lx1 >= w && ly1 >= h;
  for (int32_t y = 0; opaque && la && y < h; ++y) {
    const uint8_t* src = la->Scanline(int32_t(y - ly0)) - lx0;
    opaque = std::all_of(src, src + w, [](uint8_t v) { return v == 255; });
  }
  if (opaque) {
    Bitmap.RemoveAlphaChannel();
    return;
  }
  TIEBitmap* a = Bitmap.AlphaChannel();
  std::vector<uint8_t> line(static_cast<size_t>(w));
  for (int32_t y = 0; y < h; ++y) {
    std::fill(line.begin(), line.end(), 0);
    const int64_t ly = int64_t(y) - Layer.PosY;
    if (ly >= 0 && ly < Layer.Bitmap.Height()) {
      const uint8_t* src = la ? la->Scanline(int32_t(ly)) : nullptr;
      const int64_t x0 = std::max<int64_t>(0, Layer.PosX);
      const int64_t x1 = std::min<int64_t>(w, int64_t(Layer.PosX) + Layer.Bitmap.Width());
      for (int64_t x = x0; x < x1; ++x) line[size_t(x)] = src ? src[x - Layer.PosX] : 255;
    }
    std::memcpy(a->Scanline(y), line.data(), line.size());
  }
  if (a->SyncFull()) Bitmap.RemoveAlphaChannel();
}

}  // namespace lightbox
