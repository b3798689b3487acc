#include "image/icc.h"

#include <lcms2.h>

#include <atomic>
#include <cstring>

#include "image/colorconv.h"

namespace lightbox {

namespace {

// LittleCMS pixel layout of each row colour space.
cmsUInt32Number LcmsFormat(TIECMSColorSpace cs) {
  switch (cs) {
    case iecmsRGB:
      return TYPE_RGB_8;
    case iecmsBGR:
      return TYPE_BGR_8;
    case iecmsCMYK:
      return TYPE_CMYK_8_REV;  // stored inverted: 255 = no ink
    case iecmsCMYK6:
      return COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(1) | EXTRA_SH(2);
    case iecmsCIELab:
      return TYPE_Lab_8;  // a and b re-biased around 128 on the way
    case iecmsGray8:
      return TYPE_GRAY_8;
    case iecmsGray16:
      return TYPE_GRAY_16;
    case iecmsRGB48:
      return TYPE_RGB_16;
    case iecmsRGB48_SE:
      return TYPE_RGB_16_SE;
    case iecmsYCBCR:
      return TYPE_YCbCr_8;
  }
  return 0;
}

cmsColorSpaceSignature SpaceOf(TIECMSColorSpace cs) {
  switch (cs) {
    case iecmsRGB:
    case iecmsBGR:
    case iecmsRGB48:
    case iecmsRGB48_SE:
      return cmsSigRgbData;
    case iecmsCMYK:
    case iecmsCMYK6:
      return cmsSigCmykData;
    case iecmsCIELab:
      return cmsSigLabData;
    case iecmsGray8:
    case iecmsGray16:
      return cmsSigGrayData;
    case iecmsYCBCR:
      return cmsSigYCbCrData;
  }
  return cmsSigRgbData;
}

// Our Lab rows carry a and b as signed bytes; LittleCMS's 8-bit Lab has them offset by 128.
void FlipLabBias(const uint8_t* s, uint8_t* d, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    d[3 * i] = s[3 * i];
    d[3 * i + 1] = uint8_t(s[3 * i + 1] ^ 0x80);
    d[3 * i + 2] = uint8_t(s[3 * i + 2] ^ 0x80);
  }
}

}  // namespace

TIEICC::TIEICC() = default;
TIEICC::~TIEICC() {
  Clear();
}

bool TIEICC::LoadFromBuffer(const void* data, size_t size) {
  Clear();
  if (!data || size < 128 || size > UINT32_MAX) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  raw_.assign(p, p + size);
  handle_ = cmsOpenProfileFromMem(raw_.data(), cmsUInt32Number(raw_.size()));
  static std::atomic<uint64_t> nextId{1};
  if (handle_) loadId_ = nextId.fetch_add(1);
  return handle_ != nullptr;
}

bool TIEICC::LoadSRGB() {
  const TIEICC* s = IEBuiltinSRGBProfile();
  if (!s) {
    Clear();
    return false;
  }
  Assign(*s);
  applied_ = false;
  return IsValid();
}

void TIEICC::DropTransform() const {
  std::lock_guard<std::mutex> g(cacheLock_);
  if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
  transform_ = nullptr;
  cacheDest_ = 0;
}

void TIEICC::Clear() {
  DropTransform();
  if (handle_) cmsCloseProfile(static_cast<cmsHPROFILE>(handle_));
  handle_ = nullptr;
  loadId_ = 0;
  raw_.clear();
  applied_ = false;
}

bool TIEICC::IsValid() const {
  return handle_ != nullptr;
}

void TIEICC::Assign(const TIEICC& other) {
  if (&other == this) return;
  Clear();
  if (!other.raw_.empty()) LoadFromBuffer(other.raw_.data(), other.raw_.size());
  applied_ = other.applied_;
}

uint32_t TIEICC::ColorSpaceSignature() const {
  return handle_ ? uint32_t(cmsGetColorSpace(static_cast<cmsHPROFILE>(handle_))) : 0;
}

std::string TIEICC::Description() const {
  if (!handle_) return {};
  char buf[256] = {};
  cmsGetProfileInfoASCII(static_cast<cmsHPROFILE>(handle_), cmsInfoDescription, "en", "US", buf, sizeof buf);
  return buf;
}

bool TIEICC::IsCompatible(TIECMSColorSpace cs) const {
  return handle_ && cmsGetColorSpace(static_cast<cmsHPROFILE>(handle_)) == SpaceOf(cs);
}

bool TIEICC::Transform(const TIEICC& dest, TIECMSColorSpace inCs, TIECMSColorSpace outCs, const void* in,
                       void* out, int32_t width) const {
  if (!handle_ || !dest.handle_ || !in || !out || width <= 0) return false;
  std::lock_guard<std::mutex> g(cacheLock_);
  if (!transform_ || cacheDest_ != dest.loadId_ || cacheIn_ != inCs || cacheOut_ != outCs) {
    if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
    transform_ =
        cmsCreateTransform(static_cast<cmsHPROFILE>(handle_), LcmsFormat(inCs),
                           static_cast<cmsHPROFILE>(dest.handle_), LcmsFormat(outCs), INTENT_PERCEPTUAL, 0);
    cacheDest_ = transform_ ? dest.loadId_ : 0;
    cacheIn_ = inCs;
    cacheOut_ = outCs;
    if (!transform_) return false;
  }
  auto* xf = static_cast<cmsHTRANSFORM>(transform_);
  if (inCs != iecmsCIELab && outCs != iecmsCIELab) {
    cmsDoTransform(xf, in, out, cmsUInt32Number(width));
    return true;
  }
  std::vector<uint8_t> lab(size_t(width) * 3);
  const void* src = in;
  if (inCs == iecmsCIELab) {
    FlipLabBias(static_cast<const uint8_t*>(in), lab.data(), width);
    src = lab.data();
  }
  if (outCs == iecmsCIELab) {
    std::vector<uint8_t> res(size_t(width) * 3);
    cmsDoTransform(xf, src, res.data(), cmsUInt32Number(width));
    FlipLabBias(res.data(), static_cast<uint8_t*>(out), width);
  } else {
    cmsDoTransform(xf, src, out, cmsUInt32Number(width));
  }
  return true;
}

}  // namespace lightbox
