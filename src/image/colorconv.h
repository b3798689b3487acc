// Row conversions shared by the image buffer and the default colour converter, and the built-in profiles.
#pragma once

#include <cstdint>

namespace lightbox {

class TIEICC;

// Stored CMYK (255 = no ink) to blue, green, red: through the built-in CMYK profile when UseCMYKProfile is on
// and the profile loads, else R = k * c / 255 (and alike).
void IECMYKToBGRRow(const uint8_t* cmyk, uint8_t* bgr, int32_t count);
// Blue, green, red to stored CMYK, by the same choice.
void IEBGRToCMYKRow(const uint8_t* bgr, uint8_t* cmyk, int32_t count);
// The fixed formulas alone (no profile).
void IECMYKToBGRRowFormula(const uint8_t* cmyk, uint8_t* bgr, int32_t count);
void IEBGRToCMYKRowFormula(const uint8_t* bgr, uint8_t* cmyk, int32_t count);

// TCIELab records to blue, green, red (D65, sRGB primaries) and back.
void IELabToBGRRow(const uint8_t* lab, uint8_t* bgr, int32_t count);
void IEBGRToLabRow(const uint8_t* bgr, uint8_t* lab, int32_t count);

// The built-in profiles, loaded once on first use (thread-safe); nullptr when they cannot be loaded.
const TIEICC* IEBuiltinSRGBProfile();
const TIEICC* IEBuiltinCMYKProfile();

}  // namespace lightbox
