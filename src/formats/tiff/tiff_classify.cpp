#include "formats/tiff/tiff_classify.h"

#include "formats/tiff/tiff_decompress.h"
#include "metadata/tiff_tags.h"

namespace lightbox {

namespace {

using K = TIFFRowKind;

// Integer samples of 1 to 32 and 64 bits; floats of 16, 24, 32 and 64 bits.
bool GenericSamples(const TTIFFReaderContext& c) {
  const int bps = c.BitsPerSample;
  if (c.SampleFormat == 3) return bps == 16 || bps == 24 || bps == 32 || bps == 64;
  return (bps >= 1 && bps <= 32) || bps == 64;
}

bool GenericLayout(const TTIFFReaderContext& c) {
  const int pi = c.PhotometricInterpretation, colour = TIFFColourSamples(pi);
  if (colour == 0 || c.SamplesPerPixel < colour || !GenericSamples(c)) return false;
  // Palette indices are whole numbers of at most 16 bits, into a colour map the file gives.
  if (pi == 3) return c.SampleFormat != 3 && c.BitsPerSample <= 16 && !c.ColorMap.empty();
  return true;
}

// 16-bit kinds read integers; 16-bit floats go the generic way.
bool Int16(const TTIFFReaderContext& c) {
  return c.BitsPerSample == 16 && c.SampleFormat != 3;
}

// The specialised kinds, one function per photometric interpretation.
K ClassifyRGB(const TTIFFReaderContext& c) {
  const int spp = c.SamplesPerPixel, bps = c.BitsPerSample;
  if ((spp == 3 || spp == 4) && bps == 8) return K::RGB8;
  if (spp >= 5 && c.ExtraSamplesCount >= 1 && bps == 8) return K::RGB8Extra;
  if (spp == 3 && Int16(c)) return K::RGB16;
  if (c.SampleFormat == 3 && spp == 3 && bps == 32) return K::RGBF32;
  if (spp == 4 && Int16(c)) return K::RGBA16;
  if (spp == 1 && Int16(c)) return K::RGB555;
  return K::None;
}

K ClassifyPalette(const TTIFFReaderContext& c) {
  const int spp = c.SamplesPerPixel, bps = c.BitsPerSample;
  if ((spp == 3 || spp == 4) && bps == 8) return K::RGB8;  // samples that are colours after all
  if (spp == 1 && bps == 1) return K::Pal1;
  if (spp == 2 && bps == 8) return K::PalAlpha8;
  if (bps >= 2 && bps <= 8) return K::Pal;  // one byte per sample once unpacked
  return K::None;
}

K ClassifyGray(const TTIFFReaderContext& c, TIEPixelFormat fmt) {
  const int pi = c.PhotometricInterpretation, spp = c.SamplesPerPixel, bps = c.BitsPerSample;
  if (spp == 1 && (bps == 8 || bps == 4 || bps == 2 || bps == 7)) return K::Gray8;
  if (spp >= 2 && bps == 8) return K::GrayAlpha8;
  if (Int16(c)) return K::Gray16;
  if (pi == 1 && spp == 1 && bps == 12) return K::Gray12;
  if (pi == 1 && c.SampleFormat == 3 && spp == 1 && bps == 32 && fmt == ie32f) return K::GrayF32;
  if (spp == 1 && bps == 1) return K::Bilevel;
  return K::None;
}

K ClassifyCMYK(const TTIFFReaderContext& c) {
  if (c.SamplesPerPixel >= 4 && c.BitsPerSample == 8) return K::CMYK8;
  if (c.SamplesPerPixel == 4 && Int16(c)) return K::CMYK16;
  return K::None;
}

K ClassifySpecial(const TTIFFReaderContext& c, TIEPixelFormat fmt, bool planar) {
  switch (c.PhotometricInterpretation) {
    case 0:
    case 1:
      return ClassifyGray(c, fmt);
    case 2:
      return ClassifyRGB(c);
    case 3:
      return ClassifyPalette(c);
    case 5:
      return ClassifyCMYK(c);
    case 6:
      return IsTIFFYCbCr(c) && !planar ? K::YCbCr8 : K::None;
    case 8:
      return c.SamplesPerPixel == 3 && c.BitsPerSample == 8 ? K::Lab8 : K::None;
    case 32844:
    case 32845:
      return IsTIFFLogLuv(c) && fmt == ie24RGB && !planar ? K::LogLuv : K::None;
    default:
      return K::None;
  }
}

// The layouts whose whole-byte samples are gathered from the planes; the others are read sample by sample.
bool GathersPlanes(const TTIFFReaderContext& c, K k) {
  const int spp = c.SamplesPerPixel;
  switch (k) {
    case K::Pal:
      return spp == 1 && c.BitsPerSample == 8;
    case K::RGB8:
      return c.PhotometricInterpretation == 2 && spp == 3;
    case K::RGB16:
    case K::RGBA16:
    case K::CMYK8:
    case K::CMYK16:
    case K::GrayAlpha8:
      return true;
    default:
      return false;
  }
}

}  // namespace

int TIFFColourSamples(int pi) {
  switch (pi) {
    case 0:
    case 1:
    case 3:
      return 1;
    case 2:
      return 3;
    case 5:
      return 4;
    default:
      return 0;
  }
}

bool IsTIFFYCbCr(const TTIFFReaderContext& c) {
  auto factor = [](int f) { return f == 1 || f == 2 || f == 4; };
  return c.PhotometricInterpretation == 6 && c.SamplesPerPixel == 3 && c.BitsPerSample == 8 &&
         factor(c.YCbCrSubSampling[0]) && factor(c.YCbCrSubSampling[1]);
}

bool TIFFHasPredictor(int32_t compression) {
  return compression == compressionLZW || compression == compressionDeflate ||
         compression == compressionDeflateOld || compression == compressionLZMA;
}

TIFFRowKind ClassifyTIFFRow(const TTIFFReaderContext& c, TIEPixelFormat fmt, bool planar) {
  const int spp = c.SamplesPerPixel, bps = c.BitsPerSample;
  if (spp < 1 || bps < 1 || int64_t(spp) * bps > kTIFFMaxBitsPerPixel) return K::None;
  K k = ClassifySpecial(c, fmt, planar);
  if (planar && !GathersPlanes(c, k)) k = K::None;
  if (k == K::None && GenericLayout(c)) k = K::Generic;
  return k;
}

}  // namespace lightbox
