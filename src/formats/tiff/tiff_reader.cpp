// The TIFF container: header, page and sub-IFD selection, tags into the reader context and the parameters,
// EXIF, GPS and interoperability directories, the maker note and the metadata blocks.
#include "formats/tiff/tiff_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "formats/tiff/exif_orientation.h"
#include "formats/tiff/tiff_context.h"
#include "formats/tiff/tiff_decode.h"
#include "formats/tiff/tiff_page_index.h"
#include "formats/tiff/tiff_tags.h"
#include "image/icc.h"
#include "image/settings.h"
#include "streams/endian.h"

namespace lightbox {

namespace {

int32_t ClampInt(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// A rational by its stored type: SRATIONAL signed, anything else unsigned.
double Rat(TIETIFFIFDReader& ifd, uint16_t tag, uint64_t index, double def) {
  int32_t t = ifd.FindTAG(tag);
  if (t < 0) return def;
  if (ifd.GetDataType(t) == 10) return ifd.ReadRational(tag, index, def);
  if (ifd.GetDataType(t) == 5) return ifd.ReadURational(tag, index, def);
  if (index >= ifd.GetDataNum(t)) return def;
  return double(ifd.ReadInteger(tag, int64_t(def), index));
}
int32_t Int(TIETIFFIFDReader& ifd, uint16_t tag, int32_t def, uint64_t index = 0) {
  return ClampInt(ifd.ReadInteger(tag, def, index));
}
std::string Wide(TIETIFFIFDReader& ifd, uint16_t tag) {
  std::string s = IEUTF16ToUTF8(ifd.ReadWideString(tag));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}
// 8-bit text as UTF-8 (bytes above 127 read as Latin-1); trailing zeros dropped.
std::string AnsiToUTF8(const uint8_t* p, size_t n) {
  while (n && p[n - 1] == 0) --n;
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      s.push_back(char(p[i]));
    } else {
      s.push_back(char(0xC0 | (p[i] >> 6)));
      s.push_back(char(0x80 | (p[i] & 0x3F)));
    }
  }
  return s;
}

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

// IPTC records (0x1C, record, dataset, length, data), optionally inside a Photoshop resource block.
void ParseIPTC(const std::vector<uint8_t>& b, std::vector<TIEIPTCItem>& out) {
  out.clear();
  if (b.empty()) return;
  size_t pos = 0;
  static const char kPs[] = "Photoshop 3.0";
  if (b.size() >= 13 && std::memcmp(b.data(), kPs, 13) == 0) {
    static const uint8_t kRes[6] = {'8', 'B', 'I', 'M', 4, 4};
    auto it = std::search(b.begin(), b.end(), kRes, kRes + 6);
    if (it != b.end()) pos = size_t(it - b.begin()) + 6;
  }
  while (pos < b.size() && b[pos] != 0x1C) ++pos;
  while (pos + 1 < b.size() && b[pos + 1] == 0x1C) ++pos;
  while (pos + 6 <= b.size() && b[pos] == 0x1C) {
    TIEIPTCItem item;
    item.Record = b[pos + 1];
    item.DataSet = b[pos + 2];
    uint64_t len;
    size_t data;
    if (b[pos + 3] & 0x80) {
      if (pos + 9 > b.size()) break;
      int32_t l = int32_t(uint32_t(b[pos + 5]) << 24 | uint32_t(b[pos + 6]) << 16 |
                          uint32_t(b[pos + 7]) << 8 | b[pos + 8]);
      len = uint64_t(l < 0 ? -int64_t(l) : l);
      data = pos + 9;
    } else {
      len = uint64_t(b[pos + 3]) << 8 | b[pos + 4];
      data = pos + 5;
    }
    if (data + len > b.size()) break;
    item.Data.assign(b.begin() + int64_t(data), b.begin() + int64_t(data + len));
    out.push_back(std::move(item));
    pos = data + size_t(len);
  }
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x, bool le) {
  for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (le ? 8 * i : 8 * (3 - i)));
}

// Parses the maker note's IFD into the handler's compact directory; false when it is not a readable IFD.
bool ParseMakerNote(TIETagsHandler& h, const std::vector<uint8_t>& d, int64_t noteOffset, bool exifLE) {
  const auto& table = IEMakerNoteDevices();
  TIEEXIFMakerNoteDeviceInfo dev{};
  dev.base = iemnAbsolute, dev.headerType = iemnNONE, dev.byteOrder = ieboFromEXIF;
  h.DeviceIndex = -1;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& sig = table[i].signature;
    if (d.size() >= sig.size() && std::equal(sig.begin(), sig.end(), d.begin())) {
      dev = table[i];
      h.DeviceIndex = int32_t(i);
      break;
    }
  }
  h.Device = dev;
  size_t pos = dev.signature.size() + size_t(std::max(0, dev.sigbypass));
  size_t headerPos = 0;
  bool le = exifLE;
  if (dev.byteOrder == ieboLittleEndian)
    le = true;
  else if (dev.byteOrder == ieboBigEndian)
    le = false;
  if (dev.headerType == iemnTIFF) {
    if (pos + 8 > d.size()) return false;
    if (dev.byteOrder == ieboFromTIFFHeader) {
      if (d[pos] == 'I' && d[pos + 1] == 'I')
        le = true;
      else if (d[pos] == 'M' && d[pos + 1] == 'M')
        le = false;
      else
        return false;
    }
    headerPos = pos;
    pos += 8;
  } else if (dev.headerType == iemnIFDOFFSET) {
    if (pos + 4 > d.size()) return false;
    pos = Load32(d.data() + pos, le);
  }
  if (pos + 2 > d.size()) return false;
  const size_t count = Load16(d.data() + pos, le);
  if (count > 256 || pos + 2 + 12 * count > d.size()) return false;
  // Compact directory: count, entries, next offset 0, then the out-of-line values.
  std::vector<uint8_t> ifd(2 + 12 * count + 4, 0);
  ifd[0] = d[pos], ifd[1] = d[pos + 1];
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = d.data() + pos + 2 + 12 * i;
    uint8_t* o = ifd.data() + 2 + 12 * i;
    std::memcpy(o, e, 12);
    const uint16_t type = Load16(e + 2, le);
    const uint64_t n = Load32(e + 4, le);
    const int32_t ts = TIETIFFIFDReader::TypeSize(type);
    const uint64_t size = n * uint64_t(ts);
    if (size <= 4) continue;
    int64_t at = int64_t(Load32(e + 8, le));
    if (dev.base == iemnTIFFHeader)
      at += int64_t(headerPos);
    else
      at -= noteOffset;
    if (at < 0 || size > d.size() || uint64_t(at) + size > d.size()) {
      Put32(ifd, 2 + 12 * i + 4, 0, le);
      Put32(ifd, 2 + 12 * i + 8, 0, le);
      continue;
    }
    Put32(ifd, 2 + 12 * i + 8, uint32_t(ifd.size()), le);
    ifd.insert(ifd.end(), d.begin() + at, d.begin() + at + int64_t(size));
    if (ifd.size() & 1) ifd.push_back(0);
  }
  h.LittleEndian = le;
  h.Ifd = std::move(ifd);
  h.EntryCount = int32_t(count);
  h.Parsed = true;
  return true;
}

void ReadMakerNote(TIETIFFIFDReader& exif, TIOParams& p, bool exifLE) {
  const TIEEXIFMakerNotesHandling mode = IEGlobalSettings().EXIFMakerNotesHandling;
  if (mode == iemhDiscard) return;
  const int32_t t = exif.FindTAG(tagMakerNote);
  if (t < 0) return;
  std::vector<uint8_t> raw = exif.ReadRawDataAsArrayOfByte(tagMakerNote);
  if (raw.empty()) return;
  TIETagsHandler& h = p.EXIF_MakerNote;
  h.Clear();
  h.Raw = raw;
  if (mode == iemhMaintainRawOnly) {
    if (raw.size() < 2) h.Clear();
    return;
  }
  const int64_t noteOffset =
      exif.GetDataLengthInBytes(t) > uint64_t(exif.DataPosSize) ? int64_t(exif.GetDataPos(t)) : 0;
  if (!ParseMakerNote(h, raw, noteOffset, exifLE)) {
    if (mode == iemhDecodeOrDiscardRaw)
      h.Clear();
    else {
      h.Parsed = false;
      h.Ifd.clear();
      h.EntryCount = 0;
    }
  }
}

void ReadUserComment(TIETIFFIFDReader& exif, TIOParams& p, bool le) {
  std::vector<uint8_t> v = exif.ReadRawDataAsArrayOfByte(tagUserComment);
  if (v.size() < 9) {
    p.EXIF_UserCommentCode = std::string("UNICODE\0", 8);
    p.EXIF_UserComment.clear();
    return;
  }
  std::string code(v.begin(), v.begin() + 8);
  auto padded = [&](const char* name) {
    std::string s(name);
    s.resize(8, '\0');
    return s == code;
  };
  if (code == std::string("UNICODE\0", 8)) {
    std::u16string w;
    for (size_t i = 8; i + 1 < v.size(); i += 2) w.push_back(char16_t(Load16(v.data() + i, le)));
    while (!w.empty() && w.back() == 0) w.pop_back();
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = IEUTF16ToUTF8(w);
  } else if (padded("ASCII") || padded("JIS") || code == std::string(8, '\0')) {
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = AnsiToUTF8(v.data() + 8, v.size() - 8);
  } else {
    p.EXIF_UserCommentCode = std::string(8, '\0');
    p.EXIF_UserComment = AnsiToUTF8(v.data(), v.size());
  }
}

void ReadExifFields(TIETIFFIFDReader& e, TIOParams& p, bool le) {
  for (int32_t i = 0; i < e.NumTags; ++i) p.EXIF_Tags.push_back(e.GetTagID(i));
  p.EXIF_ExposureTime = Rat(e, tagExposureTime, 0, -1);
  p.EXIF_FNumber = Rat(e, tagFNumber, 0, -1);
  p.EXIF_ExposureProgram = Int(e, tagExposureProgram, -1);
  p.EXIF_ISOSpeedRatings[0] = Int(e, tagISOSpeedRatings, 0, 0);
  p.EXIF_ISOSpeedRatings[1] = Int(e, tagISOSpeedRatings, 0, 1);
  p.EXIF_ExifVersion = e.ReadString(tagExifVersion);
  p.EXIF_DateTimeOriginal = e.ReadString(tagDateTimeOriginal);
  p.EXIF_DateTimeDigitized = e.ReadString(tagDateTimeDigitized);
  p.EXIF_CompressedBitsPerPixel = Rat(e, tagCompressedBitsPerPixel, 0, 0);
  p.EXIF_ShutterSpeedValue = Rat(e, tagShutterSpeedValue, 0, -1);
  p.EXIF_ApertureValue = Rat(e, tagApertureValue, 0, -1);
  p.EXIF_BrightnessValue = Rat(e, tagBrightnessValue, 0, -1000);
  p.EXIF_ExposureBiasValue = Rat(e, tagExposureBiasValue, 0, -1000);
  p.EXIF_MaxApertureValue = Rat(e, tagMaxApertureValue, 0, -1000);
  p.EXIF_SubjectDistance = Rat(e, tagSubjectDistance, 0, -1);
  p.EXIF_MeteringMode = Int(e, tagMeteringMode, -1);
  p.EXIF_LightSource = Int(e, tagLightSource, -1);
  p.EXIF_Flash = Int(e, tagFlash, -1);
  p.EXIF_FocalLength = Rat(e, tagFocalLength, 0, -1);
  for (int i = 0; i < 4; ++i) p.EXIF_SubjectArea[i] = Int(e, tagSubjectArea, -1, uint64_t(i));
  p.EXIF_SubsecTime = e.ReadString(tagSubsecTime);
  p.EXIF_SubsecTimeOriginal = e.ReadString(tagSubsecTimeOriginal);
  p.EXIF_SubsecTimeDigitized = e.ReadString(tagSubsecTimeDigitized);
  p.EXIF_FlashPixVersion = e.ReadString(tagFlashPixVersion);
  p.EXIF_ColorSpace = Int(e, tagColorSpace, -1);
  p.EXIF_ExifImageWidth = Int(e, tagExifImageWidth, 0);
  p.EXIF_ExifImageHeight = Int(e, tagExifImageHeight, 0);
  p.EXIF_RelatedSoundFile = e.ReadString(tagRelatedSoundFile);
  p.EXIF_FocalPlaneXResolution = Rat(e, tagFocalPlaneXResolution, 0, -1);
  p.EXIF_FocalPlaneYResolution = Rat(e, tagFocalPlaneYResolution, 0, -1);
  p.EXIF_FocalPlaneResolutionUnit = Int(e, tagFocalPlaneResolutionUnit, -1);
  p.EXIF_SubjectLocationX = Int(e, tagSubjectLocation, -1, 0);
  p.EXIF_SubjectLocationY = Int(e, tagSubjectLocation, -1, 1);
  p.EXIF_ExposureIndex = Rat(e, tagExposureIndex, 0, -1);
  p.EXIF_SensingMethod = Int(e, tagSensingMethod, -1);
  p.EXIF_FileSource = Int(e, tagFileSource, -1);
  p.EXIF_SceneType = Int(e, tagSceneType, -1);
  p.EXIF_ExposureMode = Int(e, tagExposureMode, -1);
  p.EXIF_WhiteBalance = Int(e, tagWhiteBalance, -1);
  p.EXIF_DigitalZoomRatio = Rat(e, tagDigitalZoomRatio, 0, -1.0);
  p.EXIF_FocalLengthIn35mmFilm = Int(e, tagFocalLengthIn35mmFilm, -1);
  p.EXIF_SceneCaptureType = Int(e, tagSceneCaptureType, -1);
  p.EXIF_GainControl = Int(e, tagGainControl, -1);
  p.EXIF_Contrast = Int(e, tagContrast, -1);
  p.EXIF_Saturation = Int(e, tagSaturation, -1);
  p.EXIF_Sharpness = Int(e, tagSharpness, -1);
  p.EXIF_SubjectDistanceRange = Int(e, tagSubjectDistanceRange, -1);
  p.EXIF_ImageUniqueID = e.ReadString(tagImageUniqueID);
  p.EXIF_CameraOwnerName = e.ReadString(tagCameraOwnerName);
  p.EXIF_BodySerialNumber = e.ReadString(tagBodySerialNumber);
  p.EXIF_LensMake = e.ReadString(tagLensMake);
  p.EXIF_LensModel = e.ReadString(tagLensModel);
  p.EXIF_LensSerialNumber = e.ReadString(tagLensSerialNumber);
  p.EXIF_Gamma = Rat(e, tagGamma, 0, -1);
  ReadUserComment(e, p, le);
  ReadMakerNote(e, p, le);
}

void ReadGpsFields(TIETIFFIFDReader& g, TIOParams& p) {
  if (g.NumTags < 1) return;
  if (g.FindTAG(gpsVersionID) >= 0) {
    std::string v;
    const int32_t t = g.FindTAG(gpsVersionID);
    for (uint64_t i = 0; i < g.GetDataNum(t) && i < 16; ++i) {
      if (i) v += '.';
      v += std::to_string(g.GetItem(t, i) & 0xFF);
    }
    p.EXIF_GPSVersionID = v;
  } else {
    p.EXIF_GPSVersionID = "2.2.0.0";
  }
  auto coord = [&](uint16_t tag, double& d, double& m, double& s) {
    d = g.ReadRational(tag, 0, 0);
    m = g.ReadURational(tag, 1, 0);
    s = g.ReadURational(tag, 2, 0);
  };
  p.EXIF_GPSLatitudeRef = g.ReadString(gpsLatitudeRef);
  coord(gpsLatitude, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
  p.EXIF_GPSLongitudeRef = g.ReadString(gpsLongitudeRef);
  coord(gpsLongitude, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds);
  p.EXIF_GPSAltitudeRef =
      g.FindTAG(gpsAltitudeRef) >= 0 ? std::to_string(g.ReadInteger(gpsAltitudeRef, 0)) : std::string();
  p.EXIF_GPSAltitude = Rat(g, gpsAltitude, 0, 0);
  p.EXIF_GPSTimeStampHour = g.ReadRational(gpsTimeStamp, 0, 0);
  p.EXIF_GPSTimeStampMinute = g.ReadRational(gpsTimeStamp, 1, 0);
  p.EXIF_GPSTimeStampSecond = g.ReadRational(gpsTimeStamp, 2, 0);
  p.EXIF_GPSSatellites = g.ReadString(gpsSatellites);
  p.EXIF_GPSStatus = g.ReadString(gpsStatus);
  p.EXIF_GPSMeasureMode = g.ReadString(gpsMeasureMode);
  p.EXIF_GPSDOP = Rat(g, gpsDOP, 0, 0);
  p.EXIF_GPSSpeedRef = g.ReadString(gpsSpeedRef);
  p.EXIF_GPSSpeed = Rat(g, gpsSpeed, 0, 0);
  p.EXIF_GPSTrackRef = g.ReadString(gpsTrackRef);
  p.EXIF_GPSTrack = Rat(g, gpsTrack, 0, 0);
  p.EXIF_GPSImgDirectionRef = g.ReadString(gpsImgDirectionRef);
  p.EXIF_GPSImgDirection = Rat(g, gpsImgDirection, 0, 0);
  p.EXIF_GPSMapDatum = g.ReadString(gpsMapDatum);
  p.EXIF_GPSDestLatitudeRef = g.ReadString(gpsDestLatitudeRef);
  coord(gpsDestLatitude, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes,
        p.EXIF_GPSDestLatitudeSeconds);
  p.EXIF_GPSDestLongitudeRef = g.ReadString(gpsDestLongitudeRef);
  coord(gpsDestLongitude, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes,
        p.EXIF_GPSDestLongitudeSeconds);
  p.EXIF_GPSDestBearingRef = g.ReadString(gpsDestBearingRef);
  p.EXIF_GPSDestBearing = Rat(g, gpsDestBearing, 0, 0);
  p.EXIF_GPSDestDistanceRef = g.ReadString(gpsDestDistanceRef);
  p.EXIF_GPSDestDistance = Rat(g, gpsDestDistance, 0, 0);
  p.EXIF_GPSDateStamp = g.ReadString(gpsDateStamp);
  p.AdjustGPSCoordinates();
}

// Loads the first directory at offset into sub, in the main directory's byte order and layout.
void LoadSubIFD(TIETIFFIFDReader& main, TIETIFFIFDReader& sub, int64_t offset, int64_t base) {
  sub.Clear();
  sub.LittleEndian = main.LittleEndian;
  sub.Stream = main.Stream;
  sub.IsBigTIFF = main.IsBigTIFF;
  sub.DataPosSize = main.DataPosSize;
  sub.StreamBase = base;
  int32_t count = 0;
  sub.ReadIFD(0, count, uint64_t(offset));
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
      p.XMP_Info.assign(x.begin(), x.end());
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
  // a picture; WebP is read although the parameters cannot name it.
  if (!IsExifThumb && p.TIFF_Compression == ioTIFF_UNKNOWN && c->Compression != compressionWebP)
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
