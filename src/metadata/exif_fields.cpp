// The EXIF, GPS and IPTC fields of TIFF directories, as the TIFF reader and the EXIF block parser read them.
#include "metadata/exif_fields.h"

#include <algorithm>
#include <cstring>

#include "image/settings.h"
#include "metadata/text_encoding.h"
#include "metadata/tiff_tags.h"
#include "streams/endian.h"

namespace lightbox {

namespace ifd {

// Saturates instead of wrapping: an unsigned 4294967295 becomes 2147483647, not -1, which the
// fields below use for "absent".
int32_t ClampInt(int64_t v) {
  return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// A rational by its stored type: SRATIONAL signed, anything else unsigned.
double Rat(TIETIFFIFDReader& ifd, uint16_t tag, uint64_t index, double def) {
  int32_t t = ifd.FindTAG(tag);
  if (t < 0) return def;
  // Types 10 and 5 are TIFF's SRATIONAL and RATIONAL; a tag stored with another type is read as an
  // integer further down.
  if (ifd.GetDataType(t) == 10) return ifd.ReadRational(tag, index, def);
  if (ifd.GetDataType(t) == 5) return ifd.ReadURational(tag, index, def);
  // Returns the default untouched when the index is past the end; the integer read below could
  // only pass on its whole part.
  if (index >= ifd.GetDataNum(t)) return def;
  return double(ifd.ReadInteger(tag, int64_t(def), index));
}
int32_t Int(TIETIFFIFDReader& ifd, uint16_t tag, int32_t def, uint64_t index) {
  return ClampInt(ifd.ReadInteger(tag, def, index));
}
std::string Wide(TIETIFFIFDReader& ifd, uint16_t tag) {
  // The stored text may carry its terminator, which std::string would count as part of the value,
  // so zeros at the end are dropped.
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
      // Values from 0x80 to 0xFF take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
      s.push_back(char(0xC0 | (p[i] >> 6)));
      s.push_back(char(0x80 | (p[i] & 0x3F)));
    }
  }
  return s;
}

}  // namespace ifd

using ifd::Int;
using ifd::Rat;

namespace {

// Overwrites four bytes in place without a bounds check, so the caller must have made room up to
// at + 3. With le set, 0x01020304 is stored as 04 03 02 01.
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x, bool le) {
  for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (le ? 8 * i : 8 * (3 - i)));
}

// Parses the maker note's IFD into the handler's compact directory; false when it is not a readable IFD.
bool ParseMakerNote(TIETagsHandler& h, const std::vector<uint8_t>& d, int64_t noteOffset, bool exifLE) {
  const auto& table = IEMakerNoteDevices();
  TIEEXIFMakerNoteDeviceInfo dev{};
  // Used when no signature matches: the directory starts at the note's first byte, in the EXIF
  // block's byte order, with offsets counted as the file counts them. DeviceIndex then stays -1.
  dev.base = iemnAbsolute, dev.headerType = iemnNONE, dev.byteOrder = ieboFromEXIF;
  h.DeviceIndex = -1;
  // The first match wins, so a signature that is the beginning of another has to come after it in
  // the table, and an entry with an empty signature matches every note.
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& sig = table[i].signature;
    if (d.size() >= sig.size() && std::equal(sig.begin(), sig.end(), d.begin())) {
      dev = table[i];
      h.DeviceIndex = int32_t(i);
      break;
    }
  }
  h.Device = dev;
  // The directory or its header starts behind the signature and the bytes to bypass; a negative
  // bypass counts as none.
  size_t pos = dev.signature.size() + size_t(std::max(0, dev.sigbypass));
  size_t headerPos = 0;
  bool le = exifLE;
  if (dev.byteOrder == ieboLittleEndian)
    le = true;
  else if (dev.byteOrder == ieboBigEndian)
    le = false;
  if (dev.headerType == iemnTIFF) {
    // An embedded TIFF header takes 8 bytes. The directory is expected right behind it; the offset
    // stored in the header is not read.
    if (pos + 8 > d.size()) return false;
    if (dev.byteOrder == ieboFromTIFFHeader) {
      if (d[pos] == 'I' && d[pos + 1] == 'I')
        le = true;
      else if (d[pos] == 'M' && d[pos + 1] == 'M')
        le = false;
      else
        return false;
    }
    // Kept because value offsets may count from this header rather than from the start of the
    // note.
    headerPos = pos;
    pos += 8;
  } else if (dev.headerType == iemnIFDOFFSET) {
    if (pos + 4 > d.size()) return false;
    // The four bytes give the directory's position from the start of the note, replacing the
    // position behind the signature. The check below catches one that lies outside.
    pos = Load32(d.data() + pos, le);
  }
  if (pos + 2 > d.size()) return false;
  const size_t count = Load16(d.data() + pos, le);
  // Guards the copy loop: 10 entries, for example, need 2 + 120 bytes from pos. A count above 256
  // is taken as a sign that this is no directory.
  if (count > 256 || pos + 2 + 12 * count > d.size()) return false;
  // Compact directory: count, entries, next offset 0, then the out-of-line values.
  std::vector<uint8_t> ifd(2 + 12 * count + 4, 0);
  // The count is copied byte for byte, as the new directory keeps the note's byte order.
  ifd[0] = d[pos], ifd[1] = d[pos + 1];
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = d.data() + pos + 2 + 12 * i;
    uint8_t* o = ifd.data() + 2 + 12 * i;
    std::memcpy(o, e, 12);
    const uint16_t type = Load16(e + 2, le);
    const uint64_t n = Load32(e + 4, le);
    const int32_t ts = TIETIFFIFDReader::TypeSize(type);
    const uint64_t size = n * uint64_t(ts);
    // Values of up to 4 bytes sit in the entry itself and came along with the memcpy.
    if (size <= 4) continue;
    int64_t at = int64_t(Load32(e + 8, le));
    // Turns the stored offset into a position in the note. With a header at 10, a stored 100 means
    // 110. Otherwise the note's own place is subtracted: a stored 5000 in a note at 4800 means
    // 200.
    if (dev.base == iemnTIFFHeader)
      at += int64_t(headerPos);
    else
      at -= noteOffset;
    // The size is tested on its own first, so the sum after it cannot wrap.
    if (at < 0 || size > d.size() || uint64_t(at) + size > d.size()) {
      // A value outside the note loses its count and offset but keeps its entry, so the number of
      // entries still agrees with the count at the front.
      Put32(ifd, 2 + 12 * i + 4, 0, le);
      Put32(ifd, 2 + 12 * i + 8, 0, le);
      continue;
    }
    // The value goes to the current end, so its new offset, counted from the start of the compact
    // directory, is the size before the insert.
    Put32(ifd, 2 + 12 * i + 8, uint32_t(ifd.size()), le);
    ifd.insert(ifd.end(), d.begin() + at, d.begin() + at + int64_t(size));
    // Keeps the next value on an even offset, as TIFF asks.
    if (ifd.size() & 1) ifd.push_back(0);
  }
  // The directory is handed over only here. A failure above leaves these fields alone, though
  // Device and DeviceIndex are already set by then.
  h.LittleEndian = le;
  h.Ifd = std::move(ifd);
  h.EntryCount = int32_t(count);
  h.Parsed = true;
  return true;
}

void ReadMakerNote(TIETIFFIFDReader& exif, TIOParams& p, bool exifLE) {
  const TIEEXIFMakerNotesHandling mode = IEGlobalSettings().EXIFMakerNotesHandling;
  // Leaves before Clear, so the handler keeps whatever it held; the same goes for a file without a
  // maker note.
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
  // Data that fits into the entry's offset field has no place of its own in the file, so its
  // offset counts as 0. Longer data gives the position that ParseMakerNote subtracts from absolute
  // offsets.
  const int64_t noteOffset =
      exif.GetDataLengthInBytes(t) > uint64_t(exif.DataPosSize) ? int64_t(exif.GetDataPos(t)) : 0;
  // An unreadable note is either dropped altogether or kept as raw bytes with an empty directory,
  // depending on the mode.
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
  // The value is an 8-byte character code followed by the text, so fewer than 9 bytes hold no text
  // and give an empty comment.
  if (v.size() < 9) {
    // The length has to be given: built from the literal alone, the string would end at the zero
    // and have 7 characters, which never equals an 8-byte code.
    p.EXIF_UserCommentCode = std::string("UNICODE\0", 8);
    p.EXIF_UserComment.clear();
    return;
  }
  std::string code(v.begin(), v.begin() + 8);
  // Fills the short name up to 8 bytes with zeros, the form in which the code is stored.
  auto padded = [&](const char* name) {
    std::string s(name);
    s.resize(8, '\0');
    return s == code;
  };
  if (code == std::string("UNICODE\0", 8)) {
    // Writers disagree on the byte order: the directory's is only the first guess.
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = Utf16ToUtf8(v.data() + 8, v.size() - 8, le);
  } else if (padded("ASCII") || code == std::string(8, '\0')) {
    // Many writers put UTF-8 under the ASCII code; only bytes that are not UTF-8 are read as Latin-1.
    size_t n = v.size() - 8;
    while (n && v[8 + n - 1] == 0) --n;
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = Utf8OrLatin1(std::string_view(reinterpret_cast<const char*>(v.data() + 8), n));
  } else if (padded("JIS")) {
    p.EXIF_UserCommentCode = code;
    p.EXIF_UserComment = ifd::AnsiToUTF8(v.data() + 8, v.size() - 8);
  } else {
    // With an unknown first 8 bytes the writer is assumed to have left out the code: they are kept
    // as part of the text, and the code is reported as zeros.
    p.EXIF_UserCommentCode = std::string(8, '\0');
    p.EXIF_UserComment = ifd::AnsiToUTF8(v.data(), v.size());
  }
}

}  // namespace

// IPTC records (0x1C, record, dataset, length, data), optionally inside a Photoshop resource block.
void ParseIPTC(const std::vector<uint8_t>& b, std::vector<TIEIPTCItem>& out) {
  out.clear();
  if (b.empty()) return;
  size_t pos = 0;
  static const char kPs[] = "Photoshop 3.0";
  // Compares 13 characters, without the literal's terminating zero.
  if (b.size() >= 13 && std::memcmp(b.data(), kPs, 13) == 0) {
    static const uint8_t kRes[6] = {'8', 'B', 'I', 'M', 4, 4};
    auto it = std::search(b.begin(), b.end(), kRes, kRes + 6);
    // Continues right behind the resource id 0x0404, which marks IPTC data. The name and length
    // that follow are not parsed; the search for the first 0x1C passes over them.
    if (it != b.end()) pos = size_t(it - b.begin()) + 6;
  }
  while (pos < b.size() && b[pos] != 0x1C) ++pos;
  while (pos + 1 < b.size() && b[pos + 1] == 0x1C) ++pos;
  // Stops at the first byte that is not a record marker, such as padding, and keeps the records
  // read up to there.
  while (pos + 6 <= b.size() && b[pos] == 0x1C) {
    TIEIPTCItem item;
    item.Record = b[pos + 1];
    item.DataSet = b[pos + 2];
    uint64_t len;
    size_t data;
    // The high bit marks an extended record: its length is taken from the four bytes at 5 to 8 and
    // its data starts at 9, not 5.
    if (b[pos + 3] & 0x80) {
      if (pos + 9 > b.size()) break;
      int32_t l = int32_t(uint32_t(b[pos + 5]) << 24 | uint32_t(b[pos + 6]) << 16 |
                          uint32_t(b[pos + 7]) << 8 | b[pos + 8]);
      // A negative length is taken by its magnitude. Widening first matters for 0x80000000, whose
      // negation does not fit 32 bits.
      len = uint64_t(l < 0 ? -int64_t(l) : l);
      data = pos + 9;
    } else {
      len = uint64_t(b[pos + 3]) << 8 | b[pos + 4];
      data = pos + 5;
    }
    // A record that claims more than is left ends the parse; the complete ones before it stay in
    // the list.
    if (data + len > b.size()) break;
    item.Data.assign(b.begin() + int64_t(data), b.begin() + int64_t(data + len));
    out.push_back(std::move(item));
    pos = data + size_t(len);
  }
}

void ReadExifFields(TIETIFFIFDReader& e, TIOParams& p, bool le) {
  // Appends without clearing, so tags from an earlier call on the same parameters stay in the
  // list.
  for (int32_t i = 0; i < e.NumTags; ++i) p.EXIF_Tags.push_back(e.GetTagID(i));
  // An absent tag leaves its default, here -1, which no real exposure time can have.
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
  // Brightness and exposure bias may well be negative, so -1 could be a real value and -1000
  // stands for "absent" instead.
  p.EXIF_BrightnessValue = Rat(e, tagBrightnessValue, 0, -1000);
  p.EXIF_ExposureBiasValue = Rat(e, tagExposureBiasValue, 0, -1000);
  p.EXIF_MaxApertureValue = Rat(e, tagMaxApertureValue, 0, -1000);
  p.EXIF_SubjectDistance = Rat(e, tagSubjectDistance, 0, -1);
  p.EXIF_MeteringMode = Int(e, tagMeteringMode, -1);
  p.EXIF_LightSource = Int(e, tagLightSource, -1);
  p.EXIF_Flash = Int(e, tagFlash, -1);
  p.EXIF_FocalLength = Rat(e, tagFocalLength, 0, -1);
  // The tag holds two to four numbers depending on the shape of the area; those not stored stay
  // -1.
  for (int i = 0; i < 4; ++i) p.EXIF_SubjectArea[i] = Int(e, tagSubjectArea, -1, uint64_t(i));
  p.EXIF_SubsecTime = e.ReadString(tagSubsecTime);
  p.EXIF_SubsecTimeOriginal = e.ReadString(tagSubsecTimeOriginal);
  p.EXIF_SubsecTimeDigitized = e.ReadString(tagSubsecTimeDigitized);
  p.EXIF_OffsetTime = e.ReadString(tagOffsetTime);
  p.EXIF_OffsetTimeOriginal = e.ReadString(tagOffsetTimeOriginal);
  p.EXIF_OffsetTimeDigitized = e.ReadString(tagOffsetTimeDigitized);
  p.EXIF_FlashPixVersion = e.ReadString(tagFlashPixVersion);
  p.EXIF_ColorSpace = Int(e, tagColorSpace, -1);
  p.EXIF_ExifImageWidth = Int(e, tagExifImageWidth, 0);
  p.EXIF_ExifImageHeight = Int(e, tagExifImageHeight, 0);
  p.EXIF_RelatedSoundFile = e.ReadString(tagRelatedSoundFile);
  p.EXIF_FocalPlaneXResolution = Rat(e, tagFocalPlaneXResolution, 0, -1);
  p.EXIF_FocalPlaneYResolution = Rat(e, tagFocalPlaneYResolution, 0, -1);
  p.EXIF_FocalPlaneResolutionUnit = Int(e, tagFocalPlaneResolutionUnit, -1);
  // X and Y are the first and second value of one tag.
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
  // An empty directory leaves all GPS fields as they are, including the version, which would
  // otherwise get its default.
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
    // Only the degrees are read as signed, so a writer's minus sign survives there. Parts that are
    // missing become 0.
    d = g.ReadRational(tag, 0, 0);
    m = g.ReadURational(tag, 1, 0);
    s = g.ReadURational(tag, 2, 0);
  };
  p.EXIF_GPSLatitudeRef = g.ReadString(gpsLatitudeRef);
  coord(gpsLatitude, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
  p.EXIF_GPSLongitudeRef = g.ReadString(gpsLongitudeRef);
  coord(gpsLongitude, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds);
  // Kept as text so that an absent tag (empty) differs from a stored 0, which means above sea
  // level.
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
  // Comes last, once all coordinate and reference fields have been filled in.
  p.AdjustGPSCoordinates();
}

// Loads the first directory at offset into sub, in the main directory's byte order and layout.
void LoadSubIFD(TIETIFFIFDReader& main, TIETIFFIFDReader& sub, int64_t offset, int64_t base) {
  // Clearing first keeps entries of a directory loaded earlier from mixing with the new ones. The
  // settings below must all be in place before ReadIFD, which needs them to interpret the bytes.
  sub.Clear();
  sub.LittleEndian = main.LittleEndian;
  // Both readers work on the same stream, so reading through one can move the position under the
  // other.
  sub.Stream = main.Stream;
  sub.IsBigTIFF = main.IsBigTIFF;
  sub.DataPosSize = main.DataPosSize;
  sub.StreamBase = base;
  // Receives the count that ReadIFD reports and is then dropped; callers can look at sub.NumTags
  // instead, as ReadGpsFields does.
  int32_t count = 0;
  sub.ReadIFD(0, count, uint64_t(offset));
}

}  // namespace lightbox
