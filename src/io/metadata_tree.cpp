/*
 * Turns the metadata held in a TIOParams into JSON groups that leave out fields still at their
 * unset value. MetadataJson gathers the EXIF, GPS, interoperability, IPTC, XMP and ICC groups and
 * a few tied to the file type; FormatTree writes the format's own settings first and copies those
 * groups in after them. The small writers at the top decide whether a field appears, while raw
 * IPTC and DICOM bytes become numbers, text or a hex excerpt according to their dataset or value
 * representation. The code keeps no state between calls.
 */
#include "io/metadata_tree.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "image/file_types.h"
#include "image/icc.h"
#include "image/ioparams.h"
#include "metadata/text_encoding.h"

namespace lightbox {

using json = nlohmann::json;

namespace {

// Adds a field unless it holds its "absent" value. 8-bit text that is not UTF-8 is Latin-1.
void Put(json& g, const char* key, const std::string& v) {
  if (!v.empty()) g[key] = Utf8OrLatin1(v);
}
// type_identity keeps absent out of template deduction, so T comes from v alone and a plain 0 or
// -1 converts to the field's type. Without it a double field with an int sentinel would deduce two
// types and not compile.
template <typename T>
void Put(json& g, const char* key, T v, std::type_identity_t<T> absent) {
  // NaN compares unequal to the sentinel and would pass the test below, and JSON cannot express
  // NaN or infinity, so non-finite values are dropped first.
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return;
  }
  if (v != absent) g[key] = v;
}
// One element that differs from absent writes the whole array, so positions keep their meaning:
// {0.3, -1} with absent -1 gives [0.3, -1], while {-1, -1} gives no key.
template <size_t N>
void PutArray(json& g, const char* key, const double (&v)[N], double absent) {
  bool any = false;
  for (double x : v) any = any || x != absent;
  if (any) g[key] = json(std::vector<double>(std::begin(v), std::end(v)));
}

// Degrees from degrees, minutes and seconds, negative to the south or west.
double Decimal(double d, double m, double s, const std::string& ref) {
  // 33 degrees, 30 minutes, 36 seconds with ref "S" is 33 + 0.5 + 0.01 = 33.51, returned as
  // -33.51. A ref other than exactly S or W, an empty one included, leaves the sign alone.
  const double v = d + m / 60 + s / 3600;
  return (ref == "S" || ref == "W") ? -v : v;
}

void PutCoordinate(json& g, const char* key, const std::string& ref, double d, double m, double s) {
  // Zero is a real coordinate on the equator or the prime meridian, so only zeros without a
  // reference count as unset; "N" with 0, 0, 0 is still written.
  if (ref.empty() && d == 0 && m == 0 && s == 0) return;
  // The three parts go out as stored and only decimal has the hemisphere applied, so a reader must
  // not apply ref to it again.
  json c = {{"degrees", d}, {"minutes", m}, {"seconds", s}, {"decimal", Decimal(d, m, s, ref)}};
  if (!ref.empty()) c["ref"] = ref;
  g[key] = c;
}

// The last argument of a numeric Put is the value that means "not set", and it differs by field:
// 0, -1 or -1000. It has to agree with what TIOParams holds for an unset field, or unset fields
// would show up and real values could vanish.
json Exif(const TIOParams& p) {
  json g = json::object();
  Put(g, "image_description", p.EXIF_ImageDescription);
  Put(g, "make", p.EXIF_Make);
  Put(g, "model", p.EXIF_Model);
  Put(g, "orientation", p.EXIF_Orientation(), 0);
  Put(g, "x_resolution", p.EXIF_XResolution(), 0);
  Put(g, "y_resolution", p.EXIF_YResolution(), 0);
  Put(g, "resolution_unit", p.EXIF_ResolutionUnit, 0);
  Put(g, "software", p.EXIF_Software);
  Put(g, "artist", p.EXIF_Artist);
  Put(g, "date_time", p.EXIF_DateTime);
  Put(g, "copyright", p.EXIF_Copyright);
  PutArray(g, "white_point", p.EXIF_WhitePoint, -1);
  PutArray(g, "primary_chromaticities", p.EXIF_PrimaryChromaticities, -1);
  PutArray(g, "ycbcr_coefficients", p.EXIF_YCbCrCoefficients, -1);
  Put(g, "ycbcr_positioning", p.EXIF_YCbCrPositioning, -1);
  PutArray(g, "reference_black_white", p.EXIF_ReferenceBlackWhite, -1);
  Put(g, "exposure_time", p.EXIF_ExposureTime, -1);
  Put(g, "f_number", p.EXIF_FNumber, -1);
  Put(g, "exposure_program", p.EXIF_ExposureProgram, -1);
  // Only the first rating is reported; the array's other entries are not read here.
  Put(g, "iso", p.EXIF_ISOSpeedRatings[0], 0);
  Put(g, "exif_version", p.EXIF_ExifVersion);
  Put(g, "date_time_original", p.EXIF_DateTimeOriginal);
  Put(g, "date_time_digitized", p.EXIF_DateTimeDigitized);
  Put(g, "compressed_bits_per_pixel", p.EXIF_CompressedBitsPerPixel, 0);
  Put(g, "shutter_speed_value", p.EXIF_ShutterSpeedValue, -1);
  Put(g, "aperture_value", p.EXIF_ApertureValue, -1);
  // Brightness and exposure bias can be negative in a real photo, so -1 cannot mean unset here: a
  // bias of -1 is written, -1000 is not.
  Put(g, "brightness_value", p.EXIF_BrightnessValue, -1000);
  Put(g, "exposure_bias_value", p.EXIF_ExposureBiasValue, -1000);
  Put(g, "max_aperture_value", p.EXIF_MaxApertureValue, -1000);
  Put(g, "subject_distance", p.EXIF_SubjectDistance, -1);
  Put(g, "metering_mode", p.EXIF_MeteringMode, -1);
  Put(g, "light_source", p.EXIF_LightSource, -1);
  Put(g, "flash", p.EXIF_Flash, -1);
  Put(g, "focal_length", p.EXIF_FocalLength, -1);
  Put(g, "subsec_time", p.EXIF_SubsecTime);
  Put(g, "subsec_time_original", p.EXIF_SubsecTimeOriginal);
  Put(g, "subsec_time_digitized", p.EXIF_SubsecTimeDigitized);
  Put(g, "offset_time", p.EXIF_OffsetTime);
  Put(g, "offset_time_original", p.EXIF_OffsetTimeOriginal);
  Put(g, "offset_time_digitized", p.EXIF_OffsetTimeDigitized);
  Put(g, "flashpix_version", p.EXIF_FlashPixVersion);
  Put(g, "color_space", p.EXIF_ColorSpace, -1);
  Put(g, "exif_image_width", p.EXIF_ExifImageWidth, 0);
  Put(g, "exif_image_height", p.EXIF_ExifImageHeight, 0);
  Put(g, "related_sound_file", p.EXIF_RelatedSoundFile);
  Put(g, "focal_plane_x_resolution", p.EXIF_FocalPlaneXResolution, -1);
  Put(g, "focal_plane_y_resolution", p.EXIF_FocalPlaneYResolution, -1);
  Put(g, "focal_plane_resolution_unit", p.EXIF_FocalPlaneResolutionUnit, -1);
  Put(g, "exposure_index", p.EXIF_ExposureIndex, -1);
  Put(g, "sensing_method", p.EXIF_SensingMethod, -1);
  Put(g, "file_source", p.EXIF_FileSource, -1);
  Put(g, "scene_type", p.EXIF_SceneType, -1);
  Put(g, "user_comment", p.EXIF_UserComment);
  Put(g, "xp_rating", p.EXIF_XPRating, -1);
  Put(g, "xp_title", p.EXIF_XPTitle);
  Put(g, "xp_comment", p.EXIF_XPComment);
  Put(g, "xp_author", p.EXIF_XPAuthor);
  Put(g, "xp_keywords", p.EXIF_XPKeywords);
  Put(g, "xp_subject", p.EXIF_XPSubject);
  Put(g, "exposure_mode", p.EXIF_ExposureMode, -1);
  Put(g, "white_balance", p.EXIF_WhiteBalance, -1);
  Put(g, "digital_zoom_ratio", p.EXIF_DigitalZoomRatio, -1);
  Put(g, "focal_length_in_35mm_film", p.EXIF_FocalLengthIn35mmFilm, -1);
  Put(g, "scene_capture_type", p.EXIF_SceneCaptureType, -1);
  Put(g, "gain_control", p.EXIF_GainControl, -1);
  Put(g, "contrast", p.EXIF_Contrast, -1);
  Put(g, "saturation", p.EXIF_Saturation, -1);
  Put(g, "sharpness", p.EXIF_Sharpness, -1);
  Put(g, "subject_distance_range", p.EXIF_SubjectDistanceRange, -1);
  Put(g, "image_unique_id", p.EXIF_ImageUniqueID);
  Put(g, "gamma", p.EXIF_Gamma, -1);
  Put(g, "camera_owner_name", p.EXIF_CameraOwnerName);
  Put(g, "body_serial_number", p.EXIF_BodySerialNumber);
  Put(g, "lens_make", p.EXIF_LensMake);
  Put(g, "lens_model", p.EXIF_LensModel);
  Put(g, "lens_serial_number", p.EXIF_LensSerialNumber);
  // The first element decides whether the area exists, and unused slots hold -1 and are skipped:
  // 100, 200 followed by -1 entries gives [100, 200].
  if (p.EXIF_SubjectArea[0] != -1) {
    json a = json::array();
    for (int32_t v : p.EXIF_SubjectArea)
      if (v != -1) a.push_back(v);
    g["subject_area"] = a;
  }
  Put(g, "subject_location_x", p.EXIF_SubjectLocationX, -1);
  Put(g, "subject_location_y", p.EXIF_SubjectLocationY, -1);
  // Kept beside the GPS group for readers of the older output.
  Put(g, "gps_latitude_ref", p.EXIF_GPSLatitudeRef);
  Put(g, "gps_longitude_ref", p.EXIF_GPSLongitudeRef);
  return g;
}

// For the plain numbers here 0 means unset, where Exif often uses -1: a track of 0 gives no key,
// though its track_ref, being text, still appears when filled.
json Gps(const TIOParams& p) {
  json g = json::object();
  Put(g, "version_id", p.EXIF_GPSVersionID);
  PutCoordinate(g, "latitude", p.EXIF_GPSLatitudeRef, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes,
                p.EXIF_GPSLatitudeSeconds);
  PutCoordinate(g, "longitude", p.EXIF_GPSLongitudeRef, p.EXIF_GPSLongitudeDegrees,
                p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds);
  Put(g, "altitude_ref", p.EXIF_GPSAltitudeRef);
  // A height of exactly 0 is kept when a reference is present, since the file then stated one;
  // without a reference it counts as unset. Reference "1" with 12.5 gives -12.5.
  if (!p.EXIF_GPSAltitudeRef.empty() || p.EXIF_GPSAltitude != 0) {
    // Reference 1 means below sea level.
    g["altitude"] = p.EXIF_GPSAltitudeRef == "1" ? -p.EXIF_GPSAltitude : p.EXIF_GPSAltitude;
  }
  if (p.EXIF_GPSTimeStampHour != 0 || p.EXIF_GPSTimeStampMinute != 0 || p.EXIF_GPSTimeStampSecond != 0) {
    char t[48];
    // The width 6 in %06.3f counts the point and the decimals, so seconds keep two leading digits:
    // 7, 5, 9.5 gives "07:05:09.500", and 7, 5, 9 gives "07:05:09.000", which is cut to "07:05:09"
    // below.
    std::snprintf(t, sizeof t, "%02d:%02d:%06.3f", int(p.EXIF_GPSTimeStampHour),
                  int(p.EXIF_GPSTimeStampMinute), p.EXIF_GPSTimeStampSecond);
    std::string s = t;
    // Whole seconds read as hh:mm:ss.
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".000") == 0) s.resize(s.size() - 4);
    g["time_stamp"] = s;
  }
  Put(g, "date_stamp", p.EXIF_GPSDateStamp);
  Put(g, "satellites", p.EXIF_GPSSatellites);
  Put(g, "status", p.EXIF_GPSStatus);
  Put(g, "measure_mode", p.EXIF_GPSMeasureMode);
  Put(g, "dop", p.EXIF_GPSDOP, 0);
  Put(g, "speed_ref", p.EXIF_GPSSpeedRef);
  Put(g, "speed", p.EXIF_GPSSpeed, 0);
  Put(g, "track_ref", p.EXIF_GPSTrackRef);
  Put(g, "track", p.EXIF_GPSTrack, 0);
  Put(g, "img_direction_ref", p.EXIF_GPSImgDirectionRef);
  Put(g, "img_direction", p.EXIF_GPSImgDirection, 0);
  Put(g, "map_datum", p.EXIF_GPSMapDatum);
  PutCoordinate(g, "dest_latitude", p.EXIF_GPSDestLatitudeRef, p.EXIF_GPSDestLatitudeDegrees,
                p.EXIF_GPSDestLatitudeMinutes, p.EXIF_GPSDestLatitudeSeconds);
  PutCoordinate(g, "dest_longitude", p.EXIF_GPSDestLongitudeRef, p.EXIF_GPSDestLongitudeDegrees,
                p.EXIF_GPSDestLongitudeMinutes, p.EXIF_GPSDestLongitudeSeconds);
  Put(g, "dest_bearing_ref", p.EXIF_GPSDestBearingRef);
  Put(g, "dest_bearing", p.EXIF_GPSDestBearing, 0);
  Put(g, "dest_distance_ref", p.EXIF_GPSDestDistanceRef);
  Put(g, "dest_distance", p.EXIF_GPSDestDistance, 0);
  return g;
}

// Shows at most the first 64 bytes, so a large preview does not swell the output; length still
// gives the full size. 100 bytes give 128 digits, "..." and length 100.
json Hex(const std::vector<uint8_t>& d) {
  std::string hex;
  char b[3];
  for (size_t i = 0; i < d.size() && i < 64; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    hex += b;
  }
  if (d.size() > 64) hex += "...";
  return json{{"hex", hex}, {"length", d.size()}};
}

// Text when the bytes are text (zeros only as padding at the end), else hex. Text not in UTF-8 is taken
// as Latin-1 unless utf8 says the writer declared UTF-8 (then bad sequences show as U+FFFD).
json BytesValue(const std::vector<uint8_t>& d, bool utf8 = false) {
  // Counts off trailing zeros and spaces without touching the data: "MR" plus a zero byte reads as
  // "MR", and a value of nothing but padding becomes an empty string, not hex.
  size_t n = d.size();
  while (n && (d[n - 1] == '\0' || d[n - 1] == ' ')) --n;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = d[i];
    // One control byte other than line feed, carriage return or tab turns the whole value into
    // hex. Bytes from 0x80 up pass, since they may belong to Latin-1 or UTF-8 text. Hex gets the
    // full vector, padding included, so its length is the stored size.
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return Hex(d);
    if (c == 0x7F) return Hex(d);
  }
  const std::string_view s(reinterpret_cast<const char*>(d.data()), n);
  return utf8 ? std::string(s) : Utf8OrLatin1(s);
}

// IPTC datasets that hold binary numbers (2-byte big-endian) rather than text: record versions, file
// format and its version, ARM identifier and version.
bool IptcNumber(int32_t record, int32_t dataset) {
  if (record == 1) return dataset == 0 || dataset == 20 || dataset == 22 || dataset == 120 || dataset == 122;
  if (record == 2) return dataset == 0;
  // Records 3 to 6 end up here too and give false, so their dataset 0 is read as text or bytes.
  return record >= 7 && dataset == 0;  // the later records' versions
}
// Object previews (2:200 to 2:202) and the object data (record 8 and later) are bytes.
bool IptcBinary(int32_t record, int32_t dataset) {
  // Dataset 0 is left out from record 7 up because IptcNumber claims it as a version number.
  return (record == 2 && dataset >= 200 && dataset <= 202) || (record >= 7 && dataset != 0);
}

// Tries number, then bytes, then text. A numeric dataset that is empty or longer than 4 bytes does
// not fit the 32-bit result and falls through to BytesValue.
json IptcValue(const TIEIPTCItem& it, bool utf8) {
  const std::vector<uint8_t>& d = it.Data;
  if (IptcNumber(it.Record, it.DataSet) && !d.empty() && d.size() <= 4) {
    uint32_t v = 0;
    // Most significant byte first: {0, 4} gives 4 and {1, 2} gives 1 * 256 + 2 = 258.
    for (uint8_t c : d) v = v << 8 | c;
    return v;
  }
  if (IptcBinary(it.Record, it.DataSet)) return Hex(d);
  return BytesValue(d, utf8);
}

// Numeric DICOM value representations. The reader keeps values little-endian (big-endian files are
// swapped as they are read) and ends each value with one zero byte of its own.
json DicomValue(const TIEDicomTag& t) {
  const std::vector<uint8_t>& d = t.Data;
  // Assembles size bytes at offset at, lowest byte first, whatever the host's byte order. The cast
  // to 64 bits comes before the shift because 8-byte values shift by up to 56. The caller must
  // keep at + size within the data.
  auto word = [&](size_t at, int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= uint64_t(d[at + size_t(i)]) << (8 * i);
    return v;
  };
  int size = 0;
  if (t.VR == "US" || t.VR == "SS") size = 2;
  if (t.VR == "UL" || t.VR == "SL" || t.VR == "FL") size = 4;
  if (t.VR == "FD" || t.VR == "UV" || t.VR == "SV") size = 8;
  if (size == 0) return BytesValue(d);  // text, or bytes that are not text
  // Drops the reader's extra zero only when the length is one more than a whole number of values:
  // for US, {32, 0, 0} shrinks to 2 bytes and reads 32, while {12, 0, 16, 0} stays at 4 bytes and
  // gives 12 and 16. An empty vector has remainder 0, so back() is not reached.
  const size_t n = d.size() % size_t(size) == 1 && d.back() == 0 ? d.size() - 1 : d.size();
  // What is still not a whole number of values is shown as bytes: {1, 2, 3, 4, 5} as US keeps its
  // 5 bytes, because the last one is not zero.
  if (n == 0 || n % size_t(size) != 0) return Hex(d);
  json values = json::array();
  for (size_t at = 0; at + size_t(size) <= n; at += size_t(size)) {
    const uint64_t v = word(at, size);
    // Signed values are narrowed to their own width first so that the sign bit counts: bytes FF FF
    // give -1 as SS but 65535 as US, which takes the last branch.
    if (t.VR == "SS") {
      values.push_back(int16_t(uint16_t(v)));
    } else if (t.VR == "SL") {
      values.push_back(int32_t(uint32_t(v)));
    } else if (t.VR == "SV") {
      values.push_back(int64_t(v));
    } else if (t.VR == "FL") {
      float f;
      // The bits are copied, not converted: a numeric cast would turn the pattern 0x3F800000 into
      // 1065353216 instead of 1.0.
      const uint32_t u = uint32_t(v);
      std::memcpy(&f, &u, 4);
      values.push_back(double(f));
    } else if (t.VR == "FD") {
      double f;
      std::memcpy(&f, &v, 8);
      values.push_back(f);
    } else {
      values.push_back(v);
    }
  }
  // A lone value is returned bare and several as an array, so callers have to accept both shapes.
  if (values.size() == 1) return values[0];
  return values;
}

std::string ColorSpaceName(uint32_t sig) {
  std::string s;
  // Takes the four characters from the highest byte down: 0x52474220 is "RGB " and becomes "RGB"
  // once the padding space is removed.
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char((sig >> shift) & 0xFF));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The elements a viewer shows first, by tag.
const struct {
  // MetadataJson compares both numbers with a tag's Group and Element; key is the name the value
  // gets in "dicom_tags".
  uint16_t group, element;
  const char* key;
} kDicomMainTags[] = {
    {0x0008, 0x0016, "sop_class_uid"},       {0x0008, 0x0020, "study_date"},
    {0x0008, 0x0030, "study_time"},          {0x0008, 0x0060, "modality"},
    {0x0008, 0x0070, "manufacturer"},        {0x0008, 0x1030, "study_description"},
    {0x0008, 0x103E, "series_description"},  {0x0010, 0x0010, "patient_name"},
    {0x0010, 0x0020, "patient_id"},          {0x0010, 0x0030, "patient_birth_date"},
    {0x0010, 0x0040, "patient_sex"},         {0x0018, 0x0050, "slice_thickness"},
    {0x0020, 0x0013, "instance_number"},     {0x0028, 0x0004, "photometric_interpretation"},
    {0x0028, 0x0008, "number_of_frames"},    {0x0028, 0x0030, "pixel_spacing"},
    {0x0028, 0x0100, "bits_allocated"},      {0x0028, 0x0101, "bits_stored"},
    {0x0002, 0x0010, "transfer_syntax_uid"},
};

}  // namespace

json MetadataJson(TIOParams& p, bool withXmpText) {
  json out = json::object();
  if (json e = Exif(p); !e.empty()) out["exif"] = e;
  if (json g = Gps(p); !g.empty()) out["gps"] = g;
  json interop = json::object();
  Put(interop, "index", p.EXIF_InteropIndex);
  Put(interop, "version", p.EXIF_InteropVersion);
  if (!interop.empty()) out["interop"] = interop;
  if (!p.IPTC_Info.empty()) {
    // CodedCharacterSet (1:90) "ESC % G" declares UTF-8; without it the text is Latin-1 at best.
    bool utf8 = false;
    // The whole list is scanned before a value is converted, because the declaration governs every
    // item, wherever it stands among them.
    for (const TIEIPTCItem& it : p.IPTC_Info)
      if (it.Record == 1 && it.DataSet == 90 && it.Data.size() >= 3 && it.Data[0] == 0x1B &&
          it.Data[1] == '%' && it.Data[2] == 'G')
        utf8 = true;
    json items = json::array();
    // Items stay an array in file order rather than an object by dataset, so repeated datasets,
    // such as several keywords, are all kept.
    for (const TIEIPTCItem& it : p.IPTC_Info)
      items.push_back({{"record", it.Record}, {"dataset", it.DataSet}, {"value", IptcValue(it, utf8)}});
    out["iptc"] = items;
  }
  if (!p.XMP_Info.empty()) {
    // The length is reported even when the packet's text is not asked for, so a reader can tell
    // that XMP is present.
    json x = {{"length", p.XMP_Info.size()}};
    if (withXmpText) x["packet"] = p.XMP_Info;
    out["xmp"] = x;
  }
  if (TIEICC* icc = p.InputICCOpt(); icc && icc->IsValid()) {
    json c = {{"size", icc->Raw().size()}, {"color_space", ColorSpaceName(icc->ColorSpaceSignature())}};
    Put(c, "description", icc->Description());
    out["icc"] = c;
  }
  switch (p.FileType) {
    case ioPSD: {
      // These two flags are written for every PSD, false included; premultiplied_alpha appears
      // only when true.
      json g = {{"has_merged_image", p.PSD_HasMergedImage}, {"large_document", p.PSD_LargeDocumentFormat}};
      if (p.PSD_HasPremultipliedAlpha) g["premultiplied_alpha"] = true;
      out["psd"] = g;
      break;
    }
    case ioDICOM: {
      json g = json::object();
      // Empty elements are skipped, and if a listed tag occurs more than once the last non-empty
      // value wins.
      for (const TIEDicomTag& t : p.DICOM_Tags)
        for (const auto& m : kDicomMainTags)
          if (t.Group == m.group && t.Element == m.element && !t.Data.empty()) g[m.key] = DicomValue(t);
      // The key differs from the "dicom" group that FormatTree writes; with the same name, its
      // copy loop would replace that group.
      if (!g.empty()) out["dicom_tags"] = g;
      break;
    }
    case ioTGA: {
      json g = json::object();
      Put(g, "descriptor", p.TGA_Descriptor);
      Put(g, "author", p.TGA_Author);
      Put(g, "image_name", p.TGA_ImageName);
      if (!g.empty()) out["tga_text"] = g;
      break;
    }
    case ioPXM:
      if (!p.PXM_Comments.empty()) out["pnm"] = {{"comments", p.PXM_Comments}};
      break;
    default:
      break;
  }
  return out;
}

// An ordered object keeps insertion order, so the format's group comes first. Unlike in
// MetadataJson, its fields are written without an "absent" test, so zeros and empty strings show;
// a type without a case here gets only the common groups.
nlohmann::ordered_json FormatTree(TIOParams& p, bool withXmpText) {
  nlohmann::ordered_json g = nlohmann::ordered_json::object();
  switch (p.FileType) {
    case ioTIFF:
      g["tiff"] = {{"compression", int(p.TIFF_Compression)},
                   {"photometric", int(p.TIFF_PhotometInterpret)},
                   {"planar_config", p.TIFF_PlanarConf},
                   {"fill_order", p.TIFF_FillOrder},
                   {"byte_order", p.TIFF_ByteOrder == ioLittleEndian ? "II" : "MM"},
                   {"bigtiff", p.TIFF_BigTIFF},
                   {"orientation", p.TIFF_Orientation()},
                   {"image_index", p.TIFF_ImageIndex()},
                   {"image_count", p.TIFF_ImageCount()},
                   {"sub_index", p.TIFF_SubIndex},
                   {"new_subfile_type", p.TIFF_NewSubfileType},
                   {"page_number", p.TIFF_PageNumber},
                   {"page_count", p.TIFF_PageCount},
                   {"document_name", p.TIFF_DocumentName},
                   {"image_description", p.TIFF_ImageDescription},
                   {"page_name", p.TIFF_PageName},
                   {"x_pos", p.TIFF_XPos},
                   {"y_pos", p.TIFF_YPos}};
      break;
    case ioGIF:
      g["gif"] = {{"version", p.GIF_Version},
                  {"image_index", p.GIF_ImageIndex()},
                  {"image_count", p.GIF_ImageCount()},
                  {"x_pos", p.GIF_XPos},
                  {"y_pos", p.GIF_YPos},
                  {"delay_time", p.GIF_DelayTime},
                  {"interlaced", p.GIF_Interlaced},
                  {"transparent", p.GIF_FlagTranspColor},
                  {"win_width", p.GIF_WinWidth},
                  {"win_height", p.GIF_WinHeight},
                  {"action", int(p.GIF_Action)},
                  {"comments", p.GIF_Comments}};
      break;
    case ioJPEG:
      g["jpeg"] = {{"color_space", int(p.JPEG_ColorSpace)}, {"quality", p.JPEG_Quality},
                   {"progressive", p.JPEG_Progressive},     {"scale_used", p.JPEG_Scale_Used},
                   {"markers", p.JPEG_MarkerList.size()},   {"warnings", p.JPEG_WarningTot}};
      break;
    case ioPNG:
      g["png"] = {
          {"interlaced", p.PNG_Interlaced}, {"text_keys", p.PNG_TextKeys}, {"text_values", p.PNG_TextValues}};
      break;
    case ioDICOM:
      // Only the number of tags goes here; the main elements' values follow in "dicom_tags".
      g["dicom"] = {{"tags", p.DICOM_Tags.size()},
                    {"window_center", p.DICOM_WindowCenter},
                    {"window_width", p.DICOM_WindowWidth},
                    {"rescale_slope", p.DICOM_RescaleSlope},
                    {"rescale_intercept", p.DICOM_RescaleIntercept},
                    {"compression", int(p.DICOM_Compression)}};
      break;
    default:
      break;
  }
  json meta = MetadataJson(p, withXmpText);
  // meta is a plain json, which iterates by sorted key, so the copied groups come in alphabetical
  // order: "exif" before "gps" before "iptc".
  for (auto it = meta.begin(); it != meta.end(); ++it) g[it.key()] = it.value();
  return g;
}

}  // namespace lightbox
