// The default row converter between colour spaces, the shared CMYK and Lab rules, and the built-in profiles.
#include "image/colorconv.h"

#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "image/icc.h"
#include "image/ioparams.h"
#include "image/settings.h"

namespace lightbox {

extern const unsigned char kBuiltinSRGBProfile[];
extern const size_t kBuiltinSRGBProfileSize;
extern const size_t kBuiltinSRGBProfileRawSize;
extern const unsigned char kBuiltinCMYKProfile[];
extern const size_t kBuiltinCMYKProfileSize;
extern const size_t kBuiltinCMYKProfileRawSize;

namespace {

bool Inflate(const unsigned char* data, size_t size, size_t rawSize, std::vector<uint8_t>& out) {
  out.resize(rawSize);
  uLongf len = uLongf(rawSize);
  if (uncompress(out.data(), &len, data, uLong(size)) != Z_OK || len != rawSize) {
    out.clear();
    return false;
  }
  return true;
}

struct BuiltinProfiles {
  TIEICC srgb;
  TIEICC cmyk;
  cmsHTRANSFORM cmykToBgr = nullptr;
  cmsHTRANSFORM bgrToCmyk = nullptr;
  bool cmykReady = false;
  ~BuiltinProfiles() {
    if (cmykToBgr) cmsDeleteTransform(cmykToBgr);
    if (bgrToCmyk) cmsDeleteTransform(bgrToCmyk);
  }
};

// Lives until the process ends; each part is made once, under its own once-flag.
BuiltinProfiles& Builtins() {
  static BuiltinProfiles b;
  return b;
}

const BuiltinProfiles& SRGBReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<uint8_t> raw;
    if (Inflate(kBuiltinSRGBProfile, kBuiltinSRGBProfileSize, kBuiltinSRGBProfileRawSize, raw))
      Builtins().srgb.LoadFromBuffer(raw.data(), raw.size());
  });
  return Builtins();
}

const BuiltinProfiles& CMYKReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    BuiltinProfiles& b = Builtins();
    SRGBReady();
    std::vector<uint8_t> raw;
    if (!b.srgb.IsValid() ||
        !Inflate(kBuiltinCMYKProfile, kBuiltinCMYKProfileSize, kBuiltinCMYKProfileRawSize, raw) ||
        !b.cmyk.LoadFromBuffer(raw.data(), raw.size()))
      return;
    auto cmyk = static_cast<cmsHPROFILE>(b.cmyk.Handle());
    auto srgb = static_cast<cmsHPROFILE>(b.srgb.Handle());
    // Stored CMYK is inverted (255 = no ink), which is LittleCMS's "reversed" CMYK flavour.
    b.cmykToBgr = cmsCreateTransform(cmyk, TYPE_CMYK_8_REV, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
    b.bgrToCmyk = cmsCreateTransform(srgb, TYPE_BGR_8, cmyk, TYPE_CMYK_8_REV, INTENT_PERCEPTUAL, 0);
    b.cmykReady = b.cmykToBgr && b.bgrToCmyk;
  });
  return Builtins();
}

const BuiltinProfiles* CMYKProfileInUse() {
  if (!IEGlobalSettings().UseCMYKProfile) return nullptr;
  const BuiltinProfiles& b = CMYKReady();
  return b.cmykReady ? &b : nullptr;
}

inline int Trunc255(double v) {
  return std::clamp(int(v), 0, 255);
}

}  // namespace

const TIEICC* IEBuiltinSRGBProfile() {
  const BuiltinProfiles& b = SRGBReady();
  return b.srgb.IsValid() ? &b.srgb : nullptr;
}

const TIEICC* IEBuiltinCMYKProfile() {
  const BuiltinProfiles& b = CMYKReady();
  return b.cmyk.IsValid() ? &b.cmyk : nullptr;
}

void IECMYKToBGRRowFormula(const uint8_t* s, uint8_t* d, int32_t n) {
  for (int32_t x = 0; x < n; ++x) {
    const unsigned c = s[4 * x], m = s[4 * x + 1], y = s[4 * x + 2], k = s[4 * x + 3];
    d[3 * x] = uint8_t(k * y / 255);
    d[3 * x + 1] = uint8_t(k * m / 255);
    d[3 * x + 2] = uint8_t(k * c / 255);
  }
}

void IEBGRToCMYKRowFormula(const uint8_t* s, uint8_t* d, int32_t n) {
  for (int32_t x = 0; x < n; ++x) {
    const unsigned b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
    const unsigned k = std::max({r, g, b});
    uint8_t* p = d + 4 * x;
    if (k > 0) {
      p[0] = uint8_t(r * 255 / k);
      p[1] = uint8_t(g * 255 / k);
      p[2] = uint8_t(b * 255 / k);
      p[3] = uint8_t(k);
    } else {
      p[0] = p[1] = p[2] = 255;
      p[3] = 0;
    }
  }
}

void IECMYKToBGRRow(const uint8_t* s, uint8_t* d, int32_t n) {
  if (n <= 0) return;
  if (const BuiltinProfiles* b = CMYKProfileInUse())
    cmsDoTransform(b->cmykToBgr, s, d, cmsUInt32Number(n));
  else
    IECMYKToBGRRowFormula(s, d, n);
}

void IEBGRToCMYKRow(const uint8_t* s, uint8_t* d, int32_t n) {
  if (n <= 0) return;
  if (const BuiltinProfiles* b = CMYKProfileInUse())
    cmsDoTransform(b->bgrToCmyk, s, d, cmsUInt32Number(n));
  else
    IEBGRToCMYKRowFormula(s, d, n);
}

void IEBGRToLabRow(const uint8_t* s, uint8_t* d, int32_t n) {
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  auto f = [](double v) { return v > 0.008856 ? std::cbrt(v) : 7.787 * v + 16.0 / 116.0; };
  for (int32_t x = 0; x < n; ++x) {
    const double B = lin(s[3 * x] / 255.0), G = lin(s[3 * x + 1] / 255.0), R = lin(s[3 * x + 2] / 255.0);
    const double Y = 0.212671 * R + 0.71516 * G + 0.072169 * B;
    const double X = (0.412453 * R + 0.35758 * G + 0.180423 * B) / 0.95047;
    const double Z = (0.019334 * R + 0.119193 * G + 0.950227 * B) / 1.088883;
    double L, fY;
    if (Y > 0.008856) {
      fY = std::cbrt(Y);
      L = 116 * fY - 16;
    } else {
      L = 903.3 * Y;
      fY = 7.787 * Y + 16.0 / 116.0;
    }
    const double fX = f(X), fZ = f(Z);
    // The small bias keeps white (L = 100) at 255 despite rounding in the sums above.
    d[3 * x] = uint8_t(std::clamp(int(L * 2.55 + 1e-6), 0, 255));
    d[3 * x + 1] = uint8_t(int8_t(std::clamp(int(500 * (fX - fY)), -128, 127)));
    d[3 * x + 2] = uint8_t(int8_t(std::clamp(int(200 * (fY - fZ)), -128, 127)));
  }
}

void IELabToBGRRow(const uint8_t* s, uint8_t* d, int32_t n) {
  auto t = [](double f) {
    const double f3 = f * f * f;
    return f3 > 0.008856 ? f3 : (f - 0.13793103448) / 7.787;
  };
  auto gamma = [](double v) {
    v = v > 0.0031308 ? 1.055 * std::pow(v, 1 / 2.4) - 0.055 : 12.92 * v;
    return uint8_t(std::clamp(std::nearbyint(v * 255), 0.0, 255.0));
  };
  for (int32_t x = 0; x < n; ++x) {
    const double l = s[3 * x];
    const double a = int8_t(s[3 * x + 1]), b = int8_t(s[3 * x + 2]);
    const double fy = (l * 0.39215686275 + 16) / 116;
    const double X = 0.95047 * t(fy + a / 500), Y = t(fy), Z = 1.08883 * t(fy - b / 200);
    const double R = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
    const double G = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
    const double B = 0.0557 * X - 0.2040 * Y + 1.0570 * Z;
    d[3 * x] = gamma(B);
    d[3 * x + 1] = gamma(G);
    d[3 * x + 2] = gamma(R);
  }
}

void DefaultConvertColor(void* inputScanline, TIECMSColorSpace inCs, void* outputScanline,
                         TIECMSColorSpace outCs, int32_t width, TIOParams* params) {
  if (!inputScanline || !outputScanline || width <= 0) return;
  auto* s = static_cast<uint8_t*>(inputScanline);
  auto* d = static_cast<uint8_t*>(outputScanline);
  const auto& g = IEGlobalSettings();

  // Colour management first, when asked for and possible.
  if (g.EnableCMS && params) {
    TIEICC* input = nullptr;
    TIEICC* def = params->DefaultICCOpt();
    TIEICC* in = params->InputICCOpt();
    if (!def || (in && in->IsValid()))
      input = in;
    else
      input = def;
    if (input && input->IsValid() && !input->IsApplied() && params->OutputICC().IsValid() &&
        input->IsCompatible(inCs) && input->Transform(params->OutputICC(), inCs, outCs, s, d, width))
      return;
  }

  if (inCs == iecmsBGR) {
    switch (outCs) {
      case iecmsBGR:
        std::memmove(d, s, size_t(width) * 3);
        break;
      case iecmsCMYK:
        IEBGRToCMYKRow(s, d, width);
        break;
      case iecmsCIELab:
        IEBGRToLabRow(s, d, width);
        break;
      case iecmsGray8:
      case iecmsGray16:
        for (int32_t x = 0; x < width; ++x) {
          const int gray = std::clamp((s[3 * x + 2] * g.RedToGrayCoef + s[3 * x + 1] * g.GreenToGrayCoef +
                                       s[3 * x] * g.BlueToGrayCoef) /
                                          100,
                                      0, 255);
          if (outCs == iecmsGray8) {
            d[x] = uint8_t(gray);
          } else {
            const uint16_t v = uint16_t(gray << 8);
            std::memcpy(d + 2 * x, &v, 2);
          }
        }
        break;
      default:
        break;
    }
    return;
  }
  if (outCs != iecmsBGR) return;
  switch (inCs) {
    case iecmsRGB:
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t r = s[3 * x], gg = s[3 * x + 1], b = s[3 * x + 2];
        d[3 * x] = b;
        d[3 * x + 1] = gg;
        d[3 * x + 2] = r;
      }
      break;
    case iecmsCMYK:
      IECMYKToBGRRow(s, d, width);
      break;
    case iecmsCMYK6: {
      // The source holds inks (0 = none); they are turned into the stored convention in place.
      uint8_t chunk[4 * 256];
      for (int32_t x0 = 0; x0 < width; x0 += 256) {
        const int32_t n = std::min<int32_t>(256, width - x0);
        for (int32_t i = 0; i < n; ++i) {
          uint8_t* p = s + 6 * size_t(x0 + i);
          for (int c = 0; c < 4; ++c) {
            p[c] = uint8_t(255 - p[c]);
            chunk[4 * i + c] = p[c];
          }
        }
        IECMYKToBGRRow(chunk, d + 3 * size_t(x0), n);
      }
      break;
    }
    case iecmsCIELab:
      IELabToBGRRow(s, d, width);
      break;
    case iecmsGray8:
      for (int32_t x = 0; x < width; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
      break;
    case iecmsGray16:
      for (int32_t x = 0; x < width; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[2 * x + 1];
      break;
    case iecmsRGB48:
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = s + 6 * x;
        d[3 * x] = p[5];
        d[3 * x + 1] = p[3];
        d[3 * x + 2] = p[1];
      }
      break;
    case iecmsRGB48_SE:
      for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = s + 6 * x;
        d[3 * x] = p[4];
        d[3 * x + 1] = p[2];
        d[3 * x + 2] = p[0];
      }
      break;
    case iecmsYCBCR:
      for (int32_t x = 0; x < width; ++x) {
        const double Y = s[3 * x], cb = s[3 * x + 1] - 128.0, cr = s[3 * x + 2] - 128.0;
        d[3 * x + 2] = uint8_t(Trunc255(Y + 1.402 * cr));
        d[3 * x + 1] = uint8_t(Trunc255(Y - 0.34414 * cb - 0.71414 * cr));
        d[3 * x] = uint8_t(Trunc255(Y + 1.772 * cb));
      }
      break;
    default:
      break;
  }
}

}  // namespace lightbox
