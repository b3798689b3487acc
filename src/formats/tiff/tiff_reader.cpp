// The TIFF container: header, page and sub-IFD selection, tags into the reader context and the parameters,
// EXIF, GPS and interoperability directories, the maker note and the metadata blocks.
#include "formats/tiff/tiff_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/tiff/tiff_context.h"
#include "formats/tiff/tiff_decode.h"
#include "formats/tiff/tiff_page_index.h"
#include "image/icc.h"
#include "image/settings.h"
#include "metadata/exif_fields.h"
#include "metadata/exif_orientation.h"
#include "metadata/tiff_tags.h"
#include "metadata/xmp.h"
#include "streams/endian.h"

namespace lightbox {

namespace {

using ifd::ClampInt;
using ifd::Int;
using ifd::Rat;
using ifd::Wide;

TIOTIFFCompression MapCompression(int32_t c, int32_t t4) {
  switch (c) {
    case compressionNone:
      return ioTIFF_UNCOMPRESSED;
    case compressionCCITTRLE:
      return ioTIFF_CCITT1D;
    case compressionCCITTFax3:
      return (t4 & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case compressionCCITTFax4:
      return ioTIFF_G4FAX;
    case compressionLZW:
      return ioTIFF_LZW;
    case compressionOldJPEG:
      return ioTIFF_OLDJPEG;
    case compressionJPEG:
      return ioTIFF_JPEG;
    case compressionDeflate:
      return ioTIFF_DEFLATE;
    case compressionPackBits:
      return ioTIFF_PACKBITS;
    case compressionDeflateOld:
      return ioTIFF_ZIP;
    default:
      return ioTIFF_UNKNOWN;
  }
}

TIOTIFFPhotometInterpret MapPhotometric(int32_t p) {
  switch (p) {
    case 1:
      return ioTIFF_BLACKISZERO;
    case 2:
      return ioTIFF_RGB;
    case 3:
      return ioTIFF_RGBPALETTE;
    case 4:
      return ioTIFF_TRANSPMASK;
    case 5:
      return ioTIFF_CMYK;
    case 6:
      return ioTIFF_YCBCR;
    case 8:
      return ioTIFF_CIELAB;
    default:
      return ioTIFF_WHITEISZERO;
  }
}

std::vector<uint64_t> ReadOffsets(TIETIFFIFDReader& ifd, uint16_t tag) {
  std::vector<int64_t> v = ifd.ReadArrayIntegers(tag);
  return std::vector<uint64_t>(v.begin(), v.end());
}

// The context fields of the main directory; false (Aborting set) when they contradict each other.
bool ReadContextFields(TTIFFReaderContext& c, TIETIFFIFDReader& m, TIOParams& p, TProgressRec& pr) {
  const bool tiles = m.FindTAG(tagTileWidth) >= 0 && m.FindTAG(tagTileLength) >= 0;
  c.TileWidth = Int(m, tagTileWidth, -1);
  c.TileLength = Int(m, tagTileLength, -1);
  if (p.TIFF_GetTile != -1 && tiles) {
    c.ImageWidth = c.TileWidth;
    c.ImageHeight = c.TileLength;
  } else {
    c.ImageWidth = Int(m, tagImageWidth, 0);
    c.ImageHeight = Int(m, tagImageLength, 0);
  }
  c.SamplesPerPixel = Int(m, tagSamplesPerPixel, 1);
  std::vector<int64_t> bps = m.ReadArrayIntegers(tagBitsPerSample);
  c.BitsPerSample = bps.empty() ? 1 : ClampInt(bps[0]);
  // Values past SamplesPerPixel describe no sample: some writers list one more than they store.
  const size_t described = std::min(bps.size(), size_t(std::max(1, c.SamplesPerPixel)));
  for (size_t i = 1; i < described; ++i)
    if (bps[i] != bps[0]) {
      SetAborting(pr, "the BitsPerSample values differ");
      return false;
    }
  int64_t rps = m.ReadInteger(tagRowsPerStrip, c.ImageHeight);
  if (rps <= 0 || rps > c.ImageHeight) rps = c.ImageHeight;
  c.RowsPerStrip = int32_t(rps);
  c.SampleFormat = Int(m, tagSampleFormat, 1);
  // Without the tag, one or two samples are grey (black is zero); a bilevel image keeps the default, which
  // the bilevel rule below turns into white-is-zero for fax and uncompressed data.
  const bool grey =
      m.FindTAG(tagPhotometricInterpretation) < 0 && c.SamplesPerPixel <= 2 && c.BitsPerSample != 1;
  c.PhotometricInterpretation = Int(m, tagPhotometricInterpretation, grey ? 1 : 2);
  c.PlanarConfiguration = Int(m, tagPlanarConfiguration, 1);
  c.Orientation = Int(m, tagOrientation, 1);
  c.Compression = Int(m, tagCompression, 1);
  c.Predictor = Int(m, tagPredictor, 1);
  c.T4Options = Int(m, tagT4Options, 0);
  c.T6Options = Int(m, tagT6Options, 0);
  c.FillOrder = Int(m, tagFillOrder, 1);
  for (int i = 0; i < 6; ++i)
    c.ReferenceBlackWhite[i] = Rat(m, tagReferenceBlackWhite, uint64_t(i), c.ReferenceBlackWhite[i]);
  if (c.FillOrder != 1 && c.FillOrder != 2) c.FillOrder = 1;
  c.Software = m.ReadString(tagSoftware);
  c.JPEGProc = m.ReadInteger(tagJPEGProc, 0);
  c.JPEGInterchangeFormat = m.ReadInteger(tagJPEGInterchangeFormat, 0);
  c.JPEGInterchangeFormatLength = m.ReadInteger(tagJPEGInterchangeFormatLength, 0);
  c.JPEGRestartInterval = m.ReadInteger(tagJPEGRestartInterval, 0);
  const int n7 = std::clamp(c.SamplesPerPixel, 0, 7);
  for (int i = 0; i < n7; ++i) {
    c.JPEGLosslessPredictors[i] = m.ReadInteger(tagJPEGLosslessPredictors, 0, uint64_t(i));
    c.JPEGPointTransforms[i] = m.ReadInteger(tagJPEGPointTransforms, 0, uint64_t(i));
    c.JPEGQTables[i] = m.ReadInteger(tagJPEGQTables, 0, uint64_t(i));
    c.JPEGDCTables[i] = m.ReadInteger(tagJPEGDCTables, 0, uint64_t(i));
    c.JPEGACTables[i] = m.ReadInteger(tagJPEGACTables, 0, uint64_t(i));
  }
  std::vector<int64_t> extra = m.ReadArrayIntegers(tagExtraSamples);
  c.ExtraSamples = extra.empty() ? 0 : ClampInt(extra[0]);
  c.ExtraSamplesCount = int32_t(std::min<size_t>(extra.size(), 10));
  for (int i = 0; i < c.ExtraSamplesCount; ++i) c.ExtraSamplesVal[i] = ClampInt(extra[size_t(i)]);
  for (int i = 0; i < 2; ++i) {
    c.YCbCrSubSampling[i] = Int(m, tagYCbCrSubSampling, 0, uint64_t(i));
    if (c.YCbCrSubSampling[i] == 0) c.YCbCrSubSampling[i] = 2;
  }
  c.StripOffsets = ReadOffsets(m, tagStripOffsets);
  c.StripByteCounts = ReadOffsets(m, tagStripByteCounts);
  c.TileOffsets = ReadOffsets(m, tagTileOffsets);
  c.TileByteCounts = ReadOffsets(m, tagTileByteCounts);
  // Colour map: all reds, then all greens, then all blues; 16-bit values are reduced to their high byte.
  if (m.FindTAG(tagColorMap) >= 0 && c.BitsPerSample >= 1 && c.BitsPerSample <= 16) {
    std::vector<int64_t> cm = m.ReadArrayIntegers(tagColorMap);
    const size_t n = std::min<size_t>(size_t(1) << c.BitsPerSample, cm.size() / 3);
    if (n > 0) {
      int64_t hi = 0;
      for (size_t i = 0; i < 3 * n; ++i) hi = std::max(hi, cm[i]);
      const int shift = hi < 256 ? 0 : 8;
      c.ColorMap.assign(size_t(1) << c.BitsPerSample, TRGB{});
      for (size_t i = 0; i < n; ++i)
        c.ColorMap[i] =
            CreateRGB(uint8_t(cm[i] >> shift), uint8_t(cm[n + i] >> shift), uint8_t(cm[2 * n + i] >> shift));
    }
  }
  if (m.FindTAG(tagTransferFunction) >= 0) {
    std::vector<int64_t> tf = m.ReadArrayIntegers(tagTransferFunction);
    c.TransferFunction.assign(tf.begin(), tf.end());
  }
  c.JPEGTables = m.ReadRawDataAsArrayOfByte(tagJPEGTables);
  return true;
}

// Reads the header and loads the requested page (or one of its sub-IFDs) into the main directory. False
// when there is nothing to read further: a damaged header (Aborting set) or a page beyond the chain.
bool SelectDirectory(TTIFFReaderContext& c, TIOParams& p, TProgressRec& pr, int32_t& numi,
                     const TTIFFHeader* provided) {
  TIETIFFIFDReader& m = c.MainIFD;
  uint64_t first = 0;
  if (!m.ReadHeader(first, provided)) {
    SetAborting(pr, "the TIFF header is damaged");
    return false;
  }
  c.LittleEndian = m.LittleEndian;
  if (!ReadTIFFPageDirectory(m, p, p.TIFF_ImageIndex(), numi, first)) return false;
  if (p.TIFF_SubIndex >= 0) {
    const int64_t sub = m.ReadInteger(tagSubIFDs, 0, uint64_t(p.TIFF_SubIndex));
    if (sub > 0) {
      int32_t ignored = 0;
      m.ReadIFD(0, ignored, uint64_t(sub));
    }
  }
  return true;
}

// The EXIF, GPS and interoperability directories the main directory points at.
void LoadSubDirectories(TTIFFReaderContext& c, TIOParams& p, bool isExifData) {
  TIETIFFIFDReader& m = c.MainIFD;
  const int64_t exifAt = m.ReadInteger(tagExifIFD, 0);
  if (exifAt > 0) {
    LoadSubIFD(m, c.ExifIFD, exifAt, isExifData ? m.StreamBase : 0);
    p.EXIF_HasEXIFData = true;
  } else if (isExifData) {
    c.ExifIFD.Assign(m);
  }
  const int64_t gpsAt = m.ReadInteger(tagGPSIFD, 0);
  if (gpsAt > 0) LoadSubIFD(m, c.GpsIFD, gpsAt, 0);
  const int64_t interopAt = c.ExifIFD.Stream ? c.ExifIFD.ReadInteger(tagInteropIFD, 0) : 0;
  if (interopAt > 0) LoadSubIFD(m, c.InteropIFD, interopAt, 0);
}

// IPTC, XMP, Photoshop blocks, annotations and the ICC profile.
void ReadMetadataBlocks(TIETIFFIFDReader& m, TIOParams& p) {
  if (p.GetMetaData) {
    p.IPTC_Info.clear();
    p.XMP_Info.clear();
    if (m.FindTAG(tagIPTC) >= 0) ParseIPTC(m.ReadRawDataAsArrayOfByte(tagIPTC), p.IPTC_Info);
    const int32_t xt = m.FindTAG(tagXMP);
    if (xt >= 0 && (m.GetDataType(xt) == 1 || m.GetDataType(xt) == 7)) {
      std::vector<uint8_t> x = m.ReadRawDataAsArrayOfByte(tagXMP);
      p.XMP_Info = XmpPacketToUtf8(std::string(x.begin(), x.end()));
    }
  }
  if (m.FindTAG(tagPhotoshopResources) >= 0)
    p.TIFF_PhotoshopImageResources = m.ReadRawDataAsArrayOfByte(tagPhotoshopResources);
  if (m.FindTAG(tagPhotoshopImageSourceData) >= 0)
    p.TIFF_PhotoshopImageSourceData = m.ReadRawDataAsArrayOfByte(tagPhotoshopImageSourceData);
  if (m.FindTAG(tagWangAnnotation) >= 0) p.ImagingAnnot = m.ReadRawDataAsArrayOfByte(tagWangAnnotation);
  const int32_t objectsTag = IEGlobalSettings().ObjectsTIFFTag;
  if (objectsTag > 0 && objectsTag < 65536 && m.FindTAG(uint16_t(objectsTag)) >= 0)
    p.DorodAvAvazi = m.ReadRawDataAsArrayOfByte(uint16_t(objectsTag));
  if (m.FindTAG(tagICCProfile) >= 0) {
    std::vector<uint8_t> icc = m.ReadRawDataAsArrayOfByte(tagICCProfile);
    if (!icc.empty()) p.InputICC().LoadFromBuffer(icc.data(), icc.size());
  }
}

// The parameters taken from the main directory and its sub-directories.
void FillParams(TTIFFReaderContext& c, TIOParams& p, int32_t numi) {
  TIETIFFIFDReader& m = c.MainIFD;
  p.BitsPerSample = c.BitsPerSample;
  p.SamplesPerPixel = c.SamplesPerPixel;
  p.Width = p.OriginalWidth = c.ImageWidth;
  p.Height = p.OriginalHeight = c.ImageHeight;
  p.TIFF_BigTIFF = m.IsBigTIFF;
  p.TIFF_ByteOrder = m.LittleEndian ? ioLittleEndian : ioBigEndian;
  p.SetTIFF_Orientation(c.Orientation);
  p.TIFF_Compression = MapCompression(c.Compression, c.T4Options);
  p.TIFF_PhotometInterpret = MapPhotometric(c.PhotometricInterpretation);
  p.TIFF_PlanarConf = c.PlanarConfiguration;
  p.TIFF_FillOrder = c.FillOrder;
  p.TIFF_DocumentName = m.ReadString(tagDocumentName);
  p.TIFF_ImageDescription = m.ReadString(tagImageDescription);
  p.TIFF_PageName = m.ReadString(tagPageName);
  p.TIFF_PageNumber = Int(m, tagPageNumber, 0, 0);
  p.TIFF_PageCount = Int(m, tagPageNumber, 0, 1);
  p.TIFF_NewSubfileType = Int(m, tagNewSubfileType, 0);
  p.EXIF_ImageDescription = p.TIFF_ImageDescription;
  p.EXIF_Make = m.ReadString(tagMake);
  p.EXIF_Model = m.ReadString(tagModel);
  p.EXIF_DateTime = m.ReadString(tagDateTime);
  p.EXIF_Software = c.Software;
  p.EXIF_Artist = m.ReadString(tagArtist);
  p.EXIF_Copyright = m.ReadString(tagCopyright);
  p.EXIF_XPRating = Int(m, tagXPRating, -1);
  p.EXIF_XPTitle = Wide(m, tagXPTitle);
  p.EXIF_XPComment = Wide(m, tagXPComment);
  p.EXIF_XPAuthor = Wide(m, tagXPAuthor);
  p.EXIF_XPKeywords = Wide(m, tagXPKeywords);
  p.EXIF_XPSubject = Wide(m, tagXPSubject);
  for (int i = 0; i < 2; ++i) p.EXIF_WhitePoint[i] = Rat(m, tagWhitePoint, uint64_t(i), -1);
  for (int i = 0; i < 6; ++i)
    p.EXIF_PrimaryChromaticities[i] = Rat(m, tagPrimaryChromaticities, uint64_t(i), -1);
  for (int i = 0; i < 3; ++i) p.EXIF_YCbCrCoefficients[i] = Rat(m, tagYCbCrCoefficients, uint64_t(i), -1);
  for (int i = 0; i < 6; ++i) p.EXIF_ReferenceBlackWhite[i] = Rat(m, tagReferenceBlackWhite, uint64_t(i), -1);
  p.EXIF_YCbCrPositioning = Int(m, tagYCbCrPositioning, -1);
  if (!c.ColorMap.empty()) p.InitColorMap(int32_t(c.ColorMap.size()), c.ColorMap.data());
  p.SetImageCount(numi);

  if (c.ExifIFD.Stream) ReadExifFields(c.ExifIFD, p, m.LittleEndian);
  if (c.GpsIFD.Stream) ReadGpsFields(c.GpsIFD, p);
  if (c.InteropIFD.Stream) {
    p.EXIF_InteropIndex = c.InteropIFD.ReadString(interopIndex);
    p.EXIF_InteropVersion = c.InteropIFD.ReadString(interopVersion);
  }
}

// Resolution, in dots per inch.
void ReadResolution(TIETIFFIFDReader& m, TIOParams& p) {
  // Resolutions from the file are kept within what the DPI fields can hold.
  auto sane = [](double v) { return std::isfinite(v) ? std::clamp(v, -1e6, 1e6) : 0.0; };
  const double xres = sane(Rat(m, tagXResolution, 0, IEGlobalSettings().DefaultDpiX));
  const double yres = sane(Rat(m, tagYResolution, 0, IEGlobalSettings().DefaultDpiY));
  p.EXIF_ResolutionUnit = Int(m, tagResolutionUnit, 2);
  const double factor = p.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
  p.UpdateDpi(xres * factor, yres * factor);
  p.SetEXIF_XResolution(xres * factor);
  p.SetEXIF_YResolution(yres * factor);
  p.TIFF_XPos = ClampInt(int64_t(std::trunc(std::clamp(Rat(m, tagXPosition, 0, 0) * factor, -2e9, 2e9))));
  p.TIFF_YPos = ClampInt(int64_t(std::trunc(std::clamp(Rat(m, tagYPosition, 0, 0) * factor, -2e9, 2e9))));
}

}  // namespace

void ReadTIFFStream(TIEBitmap* Bitmap, TStream& Stream, int32_t& numi, TIOParams& IOParams,
                    TProgressRec& Progress, std::unique_ptr<TIEMask>& AlphaMask,
                    const TTIFFReadOptions& Options) {
  const bool IsExifThumb = Options.IsExifThumb;
  auto c = std::make_unique<TTIFFReaderContext>();
  TIOParams& p = IOParams;
  numi = 0;
  c->RefParams = &p;
  c->Stream = &Stream;
  c->AlphaMask = &AlphaMask;
  c->IgnoreAlpha = Options.IgnoreAlpha;
  c->IsExifThumb = IsExifThumb;
  c->LoadName = Options.LoadName;
  TIETIFFIFDReader& m = c->MainIFD;
  m.Stream = &Stream;
  m.StreamBase = Options.TranslateBase ? Stream.Position() : 0;
  c->StreamBase = m.StreamBase;

  if (!SelectDirectory(*c, p, Progress, numi, Options.ProvidedHeader)) return;
  LoadSubDirectories(*c, p, Options.IsEXIFData);
  if (!ReadContextFields(*c, m, p, Progress)) return;
  if (c->SamplesPerPixel == 1 && c->BitsPerSample == 1 && c->Compression >= compressionNone &&
      c->Compression <= compressionCCITTFax4 && c->PhotometricInterpretation == 2)
    c->PhotometricInterpretation = 0;
  ReadMetadataBlocks(m, p);
  FillParams(*c, p, numi);
  ReadResolution(m, p);

  if ((p.Width == 0 || p.Height == 0) && !IsExifThumb) {
    SetAborting(Progress, "the image has no size");
    return;
  }
  if (IsExifThumb && (c->ImageWidth >= 1025 || c->ImageHeight >= 1025)) {
    SetAborting(Progress, "the thumbnail is too large");
    return;
  }
  if (Options.ParamsOnly || !Bitmap) return;

  DecodeTIFFImage(*c, *Bitmap, Progress);
  // A scheme the parameters have no name for is not read, even where an old-style JPEG stream pointer gave
  // a picture; WebP, LZMA and SGI log data are read although the parameters cannot name them.
  if (!IsExifThumb && p.TIFF_Compression == ioTIFF_UNKNOWN && c->Compression != compressionWebP &&
      c->Compression != compressionLZMA && c->Compression != compressionSGILog)
    SetAborting(Progress, "the compression scheme is not supported");
  // The embedded profile travels with the pixels it describes.
  if (!Bitmap->IsEmpty() && p.InputICCOpt() && p.InputICCOpt()->IsValid() && !IsAborting(Progress)) {
    Bitmap->ColorProfile = std::make_shared<TIEICC>();
    Bitmap->ColorProfile->Assign(*p.InputICCOpt());
  }
  if (p.TIFF_EnableAdjustOrientation && !Bitmap->IsEmpty()) {
    ApplyExifOrientation(*Bitmap, c->Orientation);
    if (AlphaMask && !AlphaMask->IsEmpty()) ApplyExifOrientation(*AlphaMask, c->Orientation);
    p.SetTIFF_Orientation(1);
  }
}

}  // namespace lightbox
