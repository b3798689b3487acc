// The built-in Adobe RGB (1998)-compatible profile, made once with LittleCMS from the colour space's
// published definition.
#include <lcms2.h>

#include "formats/jpeg/jpeg_reader.h"

namespace lightbox {
namespace {

std::vector<uint8_t> MakeAdobeRGBProfile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};  // D65
  const cmsCIExyYTRIPLE primaries{{0.6400, 0.3300, 1.0}, {0.2100, 0.7100, 1.0}, {0.1500, 0.0600, 1.0}};
  cmsToneCurve* gamma = cmsBuildGamma(nullptr, 563.0 / 256.0);
  if (!gamma) return {};
  cmsToneCurve* curves[3] = {gamma, gamma, gamma};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(gamma);
  if (!h) return {};
  std::vector<uint8_t> data;
  if (cmsMLU* desc = cmsMLUalloc(nullptr, 1)) {
    cmsMLUsetASCII(desc, "en", "US", "Compatible with Adobe RGB (1998)");
    cmsWriteTag(h, cmsSigProfileDescriptionTag, desc);
    cmsMLUfree(desc);
  }
  cmsUInt32Number size = 0;
  if (cmsSaveProfileToMem(h, nullptr, &size) && size > 0) {
    data.resize(size);
    if (!cmsSaveProfileToMem(h, data.data(), &size)) data.clear();
  }
  cmsCloseProfile(h);
  return data;
}

}  // namespace

const std::vector<uint8_t>& BuiltinAdobeRGBProfile() {
  static const std::vector<uint8_t> profile = MakeAdobeRGBProfile();
  return profile;
}

}  // namespace lightbox
