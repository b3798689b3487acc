// DICOM reader: the element walk (explicit/implicit VR, both byte orders, nested sequences) and the frame
// decoders (native, RLE, JPEG, JPEG 2000) with rescale, windowing and MONOCHROME1 inversion.
#include "formats/dicom/dicom_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "formats/jpeg/jpeg_reader.h"
#include "formats/jpeg2000/jpeg2000_reader.h"
#include "image/settings.h"

namespace lightbox {

namespace {

// Value representations, in the order of the dictionary table.
enum Vr : uint8_t {
  dvAE, dvAS, dvAT, dvCS, dvDA, dvDS, dvDT, dvFD, dvFL, dvIS, dvLO, dvLT, dvOB, dvOF, dvOW, dvPN, dvSH,
  dvSL, dvSQ, dvSS, dvST, dvTM, dvUI, dvUL, dvUN, dvUR, dvUS, dvUT, dvUSorSS, dvUnknown
};

struct DictEntry {
  uint32_t tag;
  uint8_t vr;
};
constexpr DictEntry kDictionary[] = {
#include "formats/dicom/dicom_dictionary.inc"
};

Vr DictionaryVr(uint16_t group, uint16_t element) {
  uint32_t tag = (uint32_t(group) << 16) | element;
  const DictEntry* end = kDictionary + std::size(kDictionary);
  const DictEntry* it =
      std::lower_bound(kDictionary, end, tag, [](const DictEntry& e, uint32_t t) { return e.tag < t; });
  if (it != end && it->tag == tag) return Vr(it->vr);
  if (element == 0x0000) return dvUL;  // group lengths
  return dvUN;
}

constexpr const char* kVrCodes[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS",
                                    "LO", "LT", "OB", "OF", "OW", "PN", "SH", "SL", "SQ", "SS",
                                    "ST", "TM", "UI", "UL", "UN", "UR", "US", "UT"};

// Wire code of an explicit VR: its interpretation, and whether a 32-bit length follows 2 reserved bytes.
bool ParseVrCode(const uint8_t c[2], Vr& vr, bool& longLength) {
  for (int i = 0; i < int(std::size(kVrCodes)); ++i)
    if (c[0] == kVrCodes[i][0] && c[1] == kVrCodes[i][1]) {
      vr = Vr(i);
      longLength = vr == dvOB || vr == dvOF || vr == dvOW || vr == dvSQ || vr == dvUN || vr == dvUT ||
                   vr == dvUR;
      return true;
    }
  // Later additions to the standard, read as their closest older kind.
  struct Extra {
    char a, b;
    Vr vr;
  };
  static constexpr Extra kExtra[] = {{'O', 'D', dvOB}, {'O', 'L', dvOB}, {'O', 'V', dvOB},
                                     {'U', 'C', dvUT}, {'S', 'V', dvUN}, {'U', 'V', dvUN}};
  for (const Extra& e : kExtra)
    if (c[0] == e.a && c[1] == e.b) {
      vr = e.vr;
      longLength = true;
      return true;
    }
  return false;
}

constexpr double kUndefined = 10000000.0;
constexpr int64_t kUnknownValue = std::numeric_limits<int32_t>::max();
constexpr int kMaxDepth = 64;
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;

const char* const kTsImplicitLE = "1.2.840.10008.1.2";
const char* const kTsExplicitLE = "1.2.840.10008.1.2.1";
const char* const kTsExplicitBE = "1.2.840.10008.1.2.2";

std::string Trimmed(const std::vector<uint8_t>& data) {
  std::string s(data.begin(), data.end());
  size_t e = s.find('\0');
  if (e != std::string::npos) s.resize(e);
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// First backslash-separated value of a decimal or integer string.
bool FirstNumber(const std::vector<uint8_t>& data, double& out) {
  std::string s = Trimmed(data);
  size_t bs = s.find('\\');
  if (bs != std::string::npos) s.resize(bs);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// An integer value: binary for the numeric representations (already in little-endian order), text otherwise.
bool TagInteger(const TIEDicomTag& t, Vr vr, int64_t& out) {
  const auto& d = t.Data;
  size_t n = d.empty() ? 0 : d.size() - 1;  // the stored terminating zero
  switch (vr) {
    case dvUS:
    case dvUSorSS:
      if (n < 2) return false;
      out = Le16(d.data());
      return true;
    case dvSS:
      if (n < 2) return false;
      out = int16_t(Le16(d.data()));
      return true;
    case dvUL:
      if (n < 4) return false;
      out = Le32(d.data());
      return true;
    case dvSL:
      if (n < 4) return false;
      out = int32_t(Le32(d.data()));
      return true;
    case dvOB:
    case dvOW:
    case dvUN:
      if (n == 2) {
        out = Le16(d.data());
        return true;
      }
      if (n == 4) {
        out = Le32(d.data());
        return true;
      }
      return false;
    default: {
      double v;
      if (!FirstNumber(d, v) || std::fabs(v) > 2147483647.0) return false;
      out = int64_t(v);
      return true;
    }
  }
}

struct Context {
  Context(TStream& stream, TIOParams& p, TProgressRec& rec) : s(stream), size(stream.Size()), params(p), progress(rec) {}
  TStream& s;
  int64_t size = 0;
  TIOParams& params;
  TProgressRec& progress;

  bool implicitKnown = false, implicitVR = false, little = true;
  std::string transferSyntax;
  int32_t spp = 1, planar = 0, frames = 1, pixrep = 0, width = 0, height = 0;
  int32_t bitsAllocated = 0, bitsStored = 0, bytesPerChannel = 0;
  std::string photometric;
  std::vector<uint16_t> map[3];
  int64_t palCount[3] = {0, 0, 0}, palFirst[3] = {0, 0, 0}, palDepth[3] = {16, 16, 16};
  std::vector<uint16_t> segmented[3];
  double windowCenter = kUndefined, windowWidth = kUndefined, intercept = 0, slope = 1;
  int64_t smallest = kUnknownValue, largest = kUnknownValue;
  int insideShared = 0;
  int64_t imagePos = -1, thumbPos = -1, imageLen = -1;  // imageLen -1: undefined (encapsulated)
  double frameTime = 0;
  bool bad = false;
};

enum class Step { Ok, End, Pixel, ItemEnd, SeqEnd };

bool ReadExact(Context& c, void* buf, int64_t n) { return c.s.Read(buf, n) == n; }

bool ReadTagHeader(Context& c, uint16_t& group, uint16_t& element) {
  uint8_t b[4];
  if (!ReadExact(c, b, 4)) return false;
  group = Le16(b);
  element = Le16(b + 2);
  // The meta group is always little-endian.
  if (!c.little && group != 0x0002) {
    group = uint16_t((group >> 8) | (group << 8));
    element = uint16_t((element >> 8) | (element << 8));
  }
  return true;
}

bool ReadLength32(Context& c, uint32_t& len, bool little) {
  uint8_t b[4];
  if (!ReadExact(c, b, 4)) return false;
  len = little ? Le32(b) : (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  return true;
}

void SwapValues(std::vector<uint8_t>& d, size_t n, int unit) {
  for (size_t i = 0; i + unit <= n; i += unit) std::reverse(d.begin() + i, d.begin() + i + unit);
}

void ApplyContext(Context& c, const TIEDicomTag& t, Vr vr);
Step ParseElement(Context& c, std::vector<TIEDicomTag>& list, int64_t limit, int depth, bool mainList);

// Items of a sequence (defined length: up to end; else until the sequence delimiter or a non-item tag).
void ParseSequence(Context& c, TIEDicomTag& tag, int64_t end, int64_t limit, int depth) {
  if (depth >= kMaxDepth) {
    c.bad = true;
    return;
  }
  while (!c.bad) {
    int64_t at = c.s.Position();
    if (end >= 0 && at >= end) break;
    uint16_t g, e;
    uint32_t len;
    if (!ReadTagHeader(c, g, e) || !ReadLength32(c, len, c.little || g == 0x0002)) {
      c.s.SetPosition(at);
      break;
    }
    if (g == 0xFFFE && e == 0xE0DD) break;
    if (g != 0xFFFE || e != 0xE000) {
      c.s.SetPosition(at);
      break;
    }
    int64_t bodyStart = c.s.Position();
    int64_t outer = end >= 0 ? std::min(end, limit) : limit;
    int64_t itemEnd = len == kUndefinedLength ? -1 : std::min<int64_t>(bodyStart + int64_t(len), outer);
    // An enclosing limit already behind the item must not send the walk backwards.
    if (itemEnd >= 0 && itemEnd < bodyStart) itemEnd = bodyStart;
    std::vector<TIEDicomTag> child;
    bool ok = true;
    while (!c.bad) {
      if (itemEnd >= 0 && c.s.Position() >= itemEnd) break;
      Step st = ParseElement(c, child, itemEnd >= 0 ? itemEnd : outer, depth + 1, false);
      if (st == Step::ItemEnd) break;
      if (st == Step::SeqEnd) {
        // A sequence delimiter where an item delimiter belongs: the sequence ends here too.
        if (ok) tag.Items.push_back(std::move(child));
        return;
      }
      if (st != Step::Ok) {
        ok = false;
        break;
      }
    }
    if (c.bad) return;
    if (ok) tag.Items.push_back(std::move(child));
    if (itemEnd >= 0) c.s.SetPosition(itemEnd);
    else if (!ok) break;
    if (c.s.Position() <= at) break;  // every item moves the walk forward
  }
}

Step ParseElement(Context& c, std::vector<TIEDicomTag>& list, int64_t limit, int depth, bool mainList) {
  int64_t start = c.s.Position();
  uint16_t group, element;
  if (!ReadTagHeader(c, group, element)) return Step::End;
  bool little = c.little || group == 0x0002;

  if (group == 0xFFFE) {  // item and delimiters: no VR
    uint32_t len;
    if (!ReadLength32(c, len, little)) return Step::End;
    if (element == 0xE00D) return Step::ItemEnd;
    if (element == 0xE0DD) return Step::SeqEnd;
    // A stray item outside a sequence: skip its body when it has one.
    if (len != kUndefinedLength) {
      if (int64_t(len) > limit - c.s.Position()) return Step::End;
      c.s.Seek(len, TSeekOrigin::soCurrent);
    }
    return Step::Ok;
  }

  Vr dict = DictionaryVr(group, element);
  Vr vr = dict;
  uint32_t len = 0;
  std::string vrText;
  bool nestedImplicit = false;
  uint8_t code[2];
  if (!ReadExact(c, code, 2)) return Step::End;
  Vr wire;
  bool longLength = false;
  bool explicitVR = group == 0x0002 || (c.implicitKnown ? !c.implicitVR : true);
  bool isCode = ParseVrCode(code, wire, longLength);
  if (explicitVR && isCode) {
    vrText.assign(reinterpret_cast<const char*>(code), 2);
    // The file's VR decides unless it says "unknown" for a tag the dictionary knows.
    if (!(wire == dvUN && dict != dvUN)) vr = wire;
    else nestedImplicit = true;  // UN-encoded values are implicit little-endian inside
    if (longLength) {
      uint8_t reserved[2];
      if (!ReadExact(c, reserved, 2) || !ReadLength32(c, len, little)) return Step::End;
    } else {
      uint8_t b[2];
      if (!ReadExact(c, b, 2)) return Step::End;
      len = little ? Le16(b) : uint16_t(b[0] << 8 | b[1]);
    }
  } else {
    c.s.Seek(-2, TSeekOrigin::soCurrent);
    if (!ReadLength32(c, len, little)) return Step::End;
    vrText = vr == dvUSorSS ? "US" : vr < dvUSorSS ? kVrCodes[vr] : "UN";
  }
  if (vr == dvUSorSS) vr = c.pixrep == 1 ? dvSS : dvUS;
  if (len == kUndefinedLength && vr != dvSQ && !(group == 0x7FE0 && element == 0x0010)) {
    // Only sequences (and encapsulated pixel data) may have an undefined length; unknown or UN-coded
    // tags with one hold an implicit little-endian sequence.
    vr = dvSQ;
    nestedImplicit = true;
  }

  int64_t valuePos = c.s.Position();
  bool isPixel = group == 0x7FE0 && element == 0x0010;
  if (isPixel && mainList) {
    uint8_t head[4] = {0, 0, 0, 0};
    int64_t got = c.s.Read(head, 4);
    c.s.SetPosition(valuePos);
    int64_t valueLen = len == kUndefinedLength ? -1 : int64_t(len);
    if (got == 4 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF && head[3] == 0xE0) {
      c.thumbPos = valuePos;
      if (valueLen < 0 || valueLen > limit - valuePos) return Step::End;
      c.s.Seek(valueLen, TSeekOrigin::soCurrent);
      return Step::Ok;
    }
    c.imagePos = valuePos;
    c.imageLen = valueLen;
    if (IEGlobalSettings().DICOMKeepMainImageTag && valueLen >= 0 && valueLen <= limit - valuePos) {
      TIEDicomTag t{group, element, vrText, std::vector<uint8_t>(size_t(valueLen) + 1, 0), {}};
      if (ReadExact(c, t.Data.data(), valueLen)) list.push_back(std::move(t));
      c.s.SetPosition(valuePos);
    }
    return Step::Pixel;
  }

  TIEDicomTag tag{group, element, vrText, {}, {}};
  if (vr == dvSQ && (len == kUndefinedLength || int64_t(len) <= limit - valuePos)) {
    bool sharedGroups = group == 0x5200 && element == 0x9229;
    bool saveKnown = c.implicitKnown, saveImplicit = c.implicitVR;
    if (nestedImplicit) {
      c.implicitKnown = true;
      c.implicitVR = true;
    }
    if (sharedGroups) ++c.insideShared;
    int64_t end = len == kUndefinedLength ? -1 : valuePos + int64_t(len);
    ParseSequence(c, tag, end, limit, depth);
    if (sharedGroups) --c.insideShared;
    c.implicitKnown = saveKnown;
    c.implicitVR = saveImplicit;
    if (c.bad) return Step::End;
    if (end >= 0) c.s.SetPosition(end);
  } else if (len != kUndefinedLength && len > 0 && int64_t(len) <= limit - valuePos) {
    tag.Data.assign(size_t(len) + 1, 0);
    if (!ReadExact(c, tag.Data.data(), len)) return Step::End;
    if (!little) {
      if (vr == dvSS || vr == dvUS || vr == dvOW) SwapValues(tag.Data, len, 2);
      else if (vr == dvSL || vr == dvUL || vr == dvFL || vr == dvOF) SwapValues(tag.Data, len, 4);
      else if (vr == dvFD) SwapValues(tag.Data, len, 8);
    }
  }
  // A length past the limit: the element is kept without value and the walk goes on after its length.
  if (mainList || c.insideShared > 0) ApplyContext(c, tag, vr);
  (void)start;
  list.push_back(std::move(tag));
  return Step::Ok;
}

std::vector<uint16_t> Words(const TIEDicomTag& t) {
  std::vector<uint16_t> w;
  if (t.Data.size() < 3) return w;
  size_t n = (t.Data.size() - 1) / 2;
  w.resize(n);
  for (size_t i = 0; i < n; ++i) w[i] = Le16(t.Data.data() + 2 * i);
  return w;
}

void ApplyContext(Context& c, const TIEDicomTag& t, Vr vr) {
  int64_t v = 0;
  double d = 0;
  auto intOr = [&](int64_t def) { return TagInteger(t, vr, v) ? v : def; };
  if (t.Group == 0x0002 && t.Element == 0x0010) {
    c.transferSyntax = Trimmed(t.Data);
    c.implicitKnown = true;
    c.implicitVR = c.transferSyntax == kTsImplicitLE;
    if (c.transferSyntax == kTsExplicitBE) c.little = false;
    return;
  }
  if (t.Group == 0x0018 && t.Element == 0x1063) {
    if (FirstNumber(t.Data, d) && d > 0) c.frameTime = d;
    return;
  }
  if (t.Group != 0x0028) return;
  switch (t.Element) {
    case 0x0002: c.spp = int32_t(std::clamp<int64_t>(intOr(1), 0, 4)); break;
    case 0x0004: {
      std::string s = Trimmed(t.Data);
      for (char& ch : s) ch = char(std::toupper(uint8_t(ch)));
      c.photometric = s;
      break;
    }
    case 0x0006: c.planar = int32_t(intOr(0)); break;
    case 0x0008: {
      double f;
      c.frames = FirstNumber(t.Data, f) && f >= 1 && f <= 2147483647.0 ? int32_t(f) : 1;
      break;
    }
    case 0x0010: c.height = int32_t(std::clamp<int64_t>(intOr(0), 0, 65535)); break;
    case 0x0011: c.width = int32_t(std::clamp<int64_t>(intOr(0), 0, 65535)); break;
    case 0x0100:
    case 0x0101: {
      int32_t bits = int32_t(std::clamp<int64_t>(intOr(0), 0, 64));
      if (t.Element == 0x0100) {
        c.bitsAllocated = bits;
        if (c.bitsStored == 0) c.bitsStored = bits;
      } else {
        c.bitsStored = bits;
        if (c.bitsAllocated == 0) c.bitsAllocated = bits;
      }
      c.bytesPerChannel = std::max(c.bytesPerChannel, (bits + 7) / 8);
      break;
    }
    case 0x0103: c.pixrep = intOr(0) == 1 ? 1 : 0; break;
    case 0x0106:
      if (TagInteger(t, vr, v)) c.smallest = v;
      break;
    case 0x0107:
      if (TagInteger(t, vr, v)) c.largest = v;
      break;
    case 0x1050: c.windowCenter = FirstNumber(t.Data, d) ? d : kUndefined; break;
    case 0x1051: c.windowWidth = FirstNumber(t.Data, d) ? d : kUndefined; break;
    case 0x1052: c.intercept = FirstNumber(t.Data, d) ? d : 0; break;
    case 0x1053: c.slope = FirstNumber(t.Data, d) ? d : 1; break;
    case 0x1101:
    case 0x1102:
    case 0x1103: {
      int k = t.Element - 0x1101;
      std::vector<uint16_t> w = Words(t);
      if (w.size() >= 3) {
        c.palCount[k] = w[0] == 0 ? 65536 : w[0];
        c.palFirst[k] = c.pixrep == 1 ? int16_t(w[1]) : w[1];
        c.palDepth[k] = w[2];
      }
      break;
    }
    case 0x1201:
    case 0x1202:
    case 0x1203: c.map[t.Element - 0x1201] = Words(t); break;
    case 0x1221:
    case 0x1222:
    case 0x1223: c.segmented[t.Element - 0x1221] = Words(t); break;
    default: break;
  }
}

// The window centre and width of the per-frame functional group of frame n, when it has its own.
const TIEDicomTag* FindTag(const std::vector<TIEDicomTag>& list, uint16_t g, uint16_t e, int depth = 0) {
  if (depth > kMaxDepth) return nullptr;
  for (const TIEDicomTag& t : list) {
    if (t.Group == g && t.Element == e) return &t;
    for (const auto& item : t.Items)
      if (const TIEDicomTag* f = FindTag(item, g, e, depth + 1)) return f;
  }
  return nullptr;
}

void PerFrameWindow(Context& c, int32_t n) {
  for (const TIEDicomTag& t : c.params.DICOM_Tags) {
    if (t.Group != 0x5200 || t.Element != 0x9230) continue;
    if (n < 0 || size_t(n) >= t.Items.size()) return;
    double d;
    if (const TIEDicomTag* wc = FindTag(t.Items[size_t(n)], 0x0028, 0x1050); wc && FirstNumber(wc->Data, d))
      c.windowCenter = d;
    if (const TIEDicomTag* ww = FindTag(t.Items[size_t(n)], 0x0028, 0x1051); ww && FirstNumber(ww->Data, d))
      c.windowWidth = d;
    return;
  }
}

// ---- value steps ---------------------------------------------------------------------------------------

bool Undef(double v) { return v == kUndefined; }

// Centre and width for an image whose stored values (sign-extended) run from lo to hi.
void ComputeWindow(Context& c, double& centre, double& width, int64_t lo, int64_t hi, bool eightBit) {
  centre = c.windowCenter;
  width = c.windowWidth;
  TIEDICOMWindowingStrategy strategy = IEGlobalSettings().DICOMWindowingStrategy;
  if (eightBit && strategy == iewsCalculateFromActualPixels) centre = width = kUndefined;
  if (width == 0) centre = width = kUndefined;
  if ((Undef(centre) || Undef(width)) && strategy == iewsUseProvidedPixelRanges && c.smallest != kUnknownValue &&
      c.largest != kUnknownValue) {
    centre = double(c.smallest + c.largest + 1) / 2;
    width = double(c.largest - c.smallest + 1);
  }
  if ((Undef(centre) || Undef(width)) && strategy == iewsCalculateFromBitsStored) {
    int bs = std::clamp(c.bitsStored, 1, 32);
    centre = std::ldexp(1.0, bs - 1);
    width = std::ldexp(1.0, bs);
  }
  if (Undef(centre) || Undef(width) || (centre == 0 && width == 0)) {
    double l = c.intercept + c.slope * double(lo);
    width = (double(hi) * c.slope + c.intercept) - l + 1;
    centre = l + width / 2;
  }
}

bool Monochrome1(const Context& c) { return c.photometric == "MONOCHROME1"; }

// Builds the lookup table from a stored value to the displayed one for the Adjust range, or applies the
// black/white range; 'top' is 255 or 65535.
struct RangeMap {
  double a = 0, span = 1, slope = 1, intercept = 0, top = 255;
  bool invert = false;
  uint32_t Map(double s) const {
    double v = s * slope + intercept;
    v = std::clamp(v, a, a + span);
    if (span == 0) return 0;
    double r = std::trunc((v - a) / span * top);
    r = std::clamp(r, 0.0, top);
    return invert ? uint32_t(top - r) : uint32_t(r);
  }
};

RangeMap AdjustMap(Context& c, double centre, double width, double top) {
  RangeMap m;
  double a = std::trunc(centre - 0.5 - (width - 1) / 2);
  double b = std::trunc((width - 1) / 2 + centre - 0.5);
  if (b < a) std::swap(a, b);
  m.a = a;
  m.span = a == b ? 2 : b - a;
  m.slope = c.slope;
  m.intercept = c.intercept;
  m.top = top;
  return m;
}

int64_t SignExtend(uint32_t raw, int bits, bool isSigned) {
  if (bits <= 0 || bits >= 32) return isSigned ? int64_t(int32_t(raw)) : int64_t(raw);
  uint32_t mask = (1u << bits) - 1;
  raw &= mask;
  if (isSigned && (raw & (1u << (bits - 1)))) return int64_t(raw) - (int64_t(1) << bits);
  return raw;
}

// The window and range steps on an ie16g bitmap of stored values (sign-extended into 16-bit patterns).
void Window16(Context& c, TIEBitmap& bmp) {
  int32_t w = bmp.Width(), h = bmp.Height();
  bool isSigned = c.pixrep == 1;
  int bits = std::clamp(c.bitsStored, 1, 16);
  auto value = [&](uint16_t p) -> int64_t { return isSigned ? int64_t(int16_t(p)) : int64_t(p); };
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = std::numeric_limits<int64_t>::min();
  for (int32_t y = 0; y < h; ++y) {
    const uint16_t* r = reinterpret_cast<const uint16_t*>(bmp.Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      int64_t v = value(r[x]);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  double centre, width;
  ComputeWindow(c, centre, width, lo, hi, false);
  std::vector<uint16_t> lut(65536);
  if (int(c.params.DICOM_Range) == iedrSetBlackWhite) {
    double topBS = std::ldexp(1.0, bits) - 1;
    double hh = std::ldexp(1.0, bits - 1);
    bool shift = isSigned || c.slope != 1;
    for (uint32_t p = 0; p < 65536; ++p) {
      double s = double(value(uint16_t(p)));
      if (Monochrome1(c)) s = topBS - s;
      if (shift) {
        if (isSigned) s = s < 0 ? s + hh : s;  // stored c < h (as signed) moves up by h
        s = std::trunc(s * c.slope);
      }
      lut[p] = uint16_t(std::clamp(s, 0.0, 65535.0));
    }
    double offset = isSigned ? hh - c.intercept : -c.intercept;
    c.params.DICOM_WindowCenterOffset = offset;
    centre += offset;
    bmp.SetBlackValue(centre - width * 0.5);
    bmp.SetWhiteValue(centre + width * 0.5 - 1);
  } else {
    RangeMap m = AdjustMap(c, centre, width, 65535);
    m.invert = Monochrome1(c);
    for (uint32_t p = 0; p < 65536; ++p) lut[p] = uint16_t(m.Map(double(value(uint16_t(p)))));
    c.params.DICOM_RangeAdjusted = 1;
  }
  if (Monochrome1(c)) c.params.DICOM_RangeAdjusted = 1;
  for (int32_t y = 0; y < h; ++y) {
    uint16_t* r = reinterpret_cast<uint16_t*>(bmp.Scanline(y));
    for (int32_t x = 0; x < w; ++x) r[x] = lut[r[x]];
  }
}

// The 8-bit window step over every sample byte, then MONOCHROME1 inversion for gray images.
void Window8(Context& c, TIEBitmap& bmp, bool invertMono1) {
  int32_t h = bmp.Height();
  int64_t rowBytes = int64_t(bmp.Width()) * (bmp.PixelFormat() == ie24RGB ? 3 : 1);
  bool isSigned = c.pixrep == 1;
  int bits = std::clamp(c.bitsStored, 1, 8);
  auto value = [&](uint8_t b) -> int64_t { return SignExtend(b, isSigned ? bits : 8, isSigned); };
  int64_t lo = 255, hi = -255;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* r = bmp.Scanline(y);
    for (int64_t x = 0; x < rowBytes; ++x) {
      lo = std::min(lo, value(r[x]));
      hi = std::max(hi, value(r[x]));
    }
  }
  if (lo > hi) lo = hi = 0;
  double centre, width;
  ComputeWindow(c, centre, width, lo, hi, true);
  uint8_t lut[256];
  if (int(c.params.DICOM_Range) == iedrSetBlackWhite) {
    double hh = std::ldexp(1.0, bits - 1);
    for (int p = 0; p < 256; ++p) {
      double s = double(value(uint8_t(p)));
      if (isSigned) s = s < 0 ? s + hh : s;
      lut[p] = uint8_t(std::clamp(std::trunc(s * c.slope), 0.0, 255.0));
    }
    double offset = isSigned ? hh - c.intercept : -c.intercept;
    c.params.DICOM_WindowCenterOffset = offset;
    centre += offset;
    bmp.SetBlackValue(centre - width * 0.5);
    bmp.SetWhiteValue(centre + width * 0.5 - 1);
  } else {
    RangeMap m = AdjustMap(c, centre, width, 255);
    for (int p = 0; p < 256; ++p) lut[p] = uint8_t(m.Map(double(value(uint8_t(p)))));
    c.params.DICOM_RangeAdjusted = 1;
  }
  bool invert = invertMono1 && Monochrome1(c);
  if (invert) {
    for (uint8_t& v : lut) v = uint8_t(255 - v);
    c.params.DICOM_RangeAdjusted = 1;
  }
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* r = bmp.Scanline(y);
    for (int64_t x = 0; x < rowBytes; ++x) r[x] = lut[r[x]];
  }
}

// Floating-point range step: values x slope + intercept, mapped from their range onto 0..1.
void WindowFloat(Context& c, TIEBitmap& bmp) {
  int32_t w = bmp.Width(), h = bmp.Height();
  double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest();
  for (int32_t y = 0; y < h; ++y) {
    const float* r = reinterpret_cast<const float*>(bmp.Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      double v = double(r[x]) * c.slope + c.intercept;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  double span = hi > lo ? hi - lo : 2;
  bool invert = Monochrome1(c);
  for (int32_t y = 0; y < h; ++y) {
    float* r = reinterpret_cast<float*>(bmp.Scanline(y));
    for (int32_t x = 0; x < w; ++x) {
      double v = (std::clamp(double(r[x]) * c.slope + c.intercept, lo, hi) - lo) / span;
      r[x] = float(invert ? 1 - v : v);
    }
  }
  c.params.DICOM_RangeAdjusted = 1;
}

// ---- pixel layouts ---------------------------------------------------------------------------------------

uint8_t Clamp8(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

void YbrToBgr(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* bgr) {
  double Y = y, B = cb - 128.0, R = cr - 128.0;
  bgr[2] = Clamp8(Y + 1.402 * R);
  bgr[1] = Clamp8(Y - 0.344136 * B - 0.714136 * R);
  bgr[0] = Clamp8(Y + 1.772 * B);
}

// Palette lookups, with the first mapped value and clamping at both ends of the table.
struct Palette {
  std::vector<uint16_t> m[3];
  int64_t first[3] = {0, 0, 0};
  bool Empty() const { return m[0].empty() || m[1].empty() || m[2].empty(); }
  uint16_t At(int k, int64_t index) const {
    const auto& t = m[k];
    int64_t i = std::clamp<int64_t>(index - first[k], 0, int64_t(t.size()) - 1);
    return t[size_t(i)];
  }
};

Palette BuildPalette(const Context& c) {
  Palette p;
  for (int k = 0; k < 3; ++k) {
    size_t count = size_t(std::clamp<int64_t>(c.palCount[k], 1, 65536));
    p.m[k] = !c.segmented[k].empty() ? DecodeSegmentedPalette(c.segmented[k], count) : c.map[k];
    if (p.m[k].size() > count) p.m[k].resize(count);
    p.first[k] = c.palFirst[k];
    if (c.palDepth[k] == 8) {
      // 8-bit entries: scale to the 16-bit range the rest of the reader works in.
      bool small = std::all_of(p.m[k].begin(), p.m[k].end(), [](uint16_t v) { return v <= 255; });
      if (small)
        for (uint16_t& v : p.m[k]) v = uint16_t(v * 257);
    }
  }
  return p;
}

int64_t NativeFrameBytes(const Context& c);

// Reads one frame of native data from the stream into the bitmap. Returns false on failure.
bool DecodeNative(Context& c, TIEBitmap& bmp, int64_t framePos) {
  const int32_t w = c.width, h = c.height, spp = c.spp, ba = c.bitsAllocated, bs = c.bitsStored;
  const std::string& pi = c.photometric;
  const bool palette = pi == "PALETTE COLOR";
  const int64_t sampleRow = (int64_t(w) * ba + 7) / 8;  // bytes of one row of one sample plane
  const int64_t frameBytes = NativeFrameBytes(c);
  if (framePos + frameBytes > c.size + 2) return false;
  c.s.SetPosition(framePos);
  int32_t last = -99;
  auto progress = [&](int32_t y) { return ReportProgress(c.progress, int32_t(int64_t(y) * 100 / h), last); };
  std::vector<uint8_t> row;
  auto readRow = [&](int64_t n) {
    row.assign(size_t(n), 0);
    c.s.Read(row.data(), n);  // the last bytes may be missing (padded files); they stay 0
  };
  auto u16 = [&](const uint8_t* p) { return c.little ? Le16(p) : uint16_t(p[0] << 8 | p[1]); };
  auto u32 = [&](const uint8_t* p) {
    return c.little ? Le32(p) : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };

  if (spp == 3 && bs == 8 && ba == 8 && c.planar == 0 && pi == "YBR_FULL_422") {
    if (!bmp.Allocate(w, h, ie24RGB)) return false;
    int64_t n = (int64_t(w) + 1) / 2 * 4;
    for (int32_t y = 0; y < h; ++y) {
      readRow(n);
      uint8_t* d = bmp.Scanline(y);
      for (int32_t x = 0; x < w; x += 2) {
        const uint8_t* q = &row[size_t(x / 2 * 4)];
        YbrToBgr(q[0], q[2], q[3], d + 3 * x);
        if (x + 1 < w) YbrToBgr(q[1], q[2], q[3], d + 3 * (x + 1));
      }
      if (!progress(y)) return true;
    }
    return true;
  }
  if (spp == 1 && bs == 1) {
    // Bits are packed through the whole frame, least significant bit first.
    if (!bmp.Allocate(w, h, ie1g)) return false;
    int64_t bitsTotal = int64_t(w) * h;
    std::vector<uint8_t> all(size_t((bitsTotal + 7) / 8), 0);
    c.s.Read(all.data(), int64_t(all.size()));
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* d = bmp.Scanline(y);
      std::memset(d, 0, size_t((w + 7) / 8));
      for (int32_t x = 0; x < w; ++x) {
        int64_t bit = int64_t(y) * w + x;
        if (all[size_t(bit >> 3)] & (1u << (bit & 7))) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      }
    }
    if (Monochrome1(c)) {
      for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = bmp.Scanline(y);
        for (int32_t i = 0; i < (w + 7) / 8; ++i) d[i] = uint8_t(~d[i]);
      }
      c.params.DICOM_RangeAdjusted = 1;
    }
    return true;
  }
  if (spp == 1 && bs == 12 && ba == 12 && !palette) {
    if (!bmp.Allocate(w, h, ie16g)) return false;
    // 12-bit samples are packed in pairs over the frame.
    std::vector<uint8_t> all(size_t((int64_t(w) * h * 12 + 7) / 8 + 2), 0);
    c.s.Read(all.data(), int64_t(all.size()) - 2);
    for (int32_t y = 0; y < h; ++y) {
      uint16_t* d = reinterpret_cast<uint16_t*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x) {
        int64_t i = int64_t(y) * w + x;
        const uint8_t* q = &all[size_t(i / 2 * 3)];
        uint32_t raw = (i & 1) == 0 ? uint32_t(q[0] + (q[1] & 0x0F) * 256) : uint32_t((q[1] >> 4) + q[2] * 16);
        d[x] = uint16_t(SignExtend(raw, 12, c.pixrep == 1));
      }
    }
    Window16(c, bmp);
    return true;
  }
  if (spp == 1 && bs >= 9 && bs <= 16 && ba == 16) {
    if (!bmp.Allocate(w, h, palette ? ie48RGB : ie16g)) return false;
    Palette pal;
    if (palette) {
      pal = BuildPalette(c);
      if (pal.Empty()) return false;
    }
    for (int32_t y = 0; y < h; ++y) {
      readRow(sampleRow);
      uint8_t* d = bmp.Scanline(y);
      if (palette) {
        TRGB48* o = reinterpret_cast<TRGB48*>(d);
        for (int32_t x = 0; x < w; ++x) {
          int64_t i = SignExtend(u16(&row[size_t(2 * x)]), bs, c.pixrep == 1);
          o[x].r = pal.At(0, i);
          o[x].g = pal.At(1, i);
          o[x].b = pal.At(2, i);
        }
      } else {
        uint16_t* o = reinterpret_cast<uint16_t*>(d);
        for (int32_t x = 0; x < w; ++x) o[x] = uint16_t(SignExtend(u16(&row[size_t(2 * x)]), bs, c.pixrep == 1));
      }
      if (!progress(y)) return true;
    }
    if (!palette) Window16(c, bmp);
    return true;
  }
  if (spp == 1 && bs >= 17 && bs <= 32 && ba == 32 && (pi == "MONOCHROME2" || pi == "MONOCHROME1")) {
    if (!bmp.Allocate(w, h, ie32f)) return false;
    for (int32_t y = 0; y < h; ++y) {
      readRow(sampleRow);
      float* o = reinterpret_cast<float*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x) o[x] = float(SignExtend(u32(&row[size_t(4 * x)]), bs, c.pixrep == 1));
      if (!progress(y)) return true;
    }
    WindowFloat(c, bmp);
    return true;
  }
  if (spp == 1 && bs <= 8 && (ba == 8 || ba == 16)) {
    if (!bmp.Allocate(w, h, palette ? ie24RGB : ie8g)) return false;
    Palette pal;
    if (palette) {
      pal = BuildPalette(c);
      if (pal.Empty()) return false;
    }
    int step = ba / 8, pick = (ba == 16 && !c.little) ? 1 : 0;
    int shift = 8 - std::max(bs, 1);
    for (int32_t y = 0; y < h; ++y) {
      readRow(sampleRow);
      uint8_t* d = bmp.Scanline(y);
      for (int32_t x = 0; x < w; ++x) {
        uint8_t b = uint8_t(row[size_t(x * step + pick)] << shift);
        if (palette) {
          d[3 * x + 2] = uint8_t(pal.At(0, b) / 257);
          d[3 * x + 1] = uint8_t(pal.At(1, b) / 257);
          d[3 * x + 0] = uint8_t(pal.At(2, b) / 257);
        } else {
          d[x] = b;
        }
      }
      if (!progress(y)) return true;
    }
    Window8(c, bmp, !palette);
    return true;
  }
  if (spp == 3 && bs <= 8 && ba == 8) {
    if (!bmp.Allocate(w, h, ie24RGB)) return false;
    int shift = 8 - std::max(bs, 1);
    bool ybr = pi == "YBR_FULL";
    if (c.planar == 1) {
      // Three whole planes: read them into place row by row, one plane after the other.
      std::vector<uint8_t> planes(size_t(frameBytes), 0);
      c.s.Read(planes.data(), frameBytes);
      int64_t plane = sampleRow * h;
      for (int32_t y = 0; y < h; ++y) {
        uint8_t* d = bmp.Scanline(y);
        const uint8_t* r = &planes[size_t(int64_t(y) * w)];
        for (int32_t x = 0; x < w; ++x) {
          uint8_t R = uint8_t(r[x] << shift), G = uint8_t(r[x + plane] << shift), B = uint8_t(r[x + 2 * plane] << shift);
          if (ybr) YbrToBgr(R, G, B, d + 3 * x);
          else {
            d[3 * x] = B;
            d[3 * x + 1] = G;
            d[3 * x + 2] = R;
          }
        }
        if (!progress(y)) return true;
      }
    } else {
      for (int32_t y = 0; y < h; ++y) {
        readRow(sampleRow * 3);
        uint8_t* d = bmp.Scanline(y);
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t* q = &row[size_t(3 * x)];
          if (ybr) YbrToBgr(q[0], q[1], q[2], d + 3 * x);
          else {
            d[3 * x] = uint8_t(q[2] << shift);
            d[3 * x + 1] = uint8_t(q[1] << shift);
            d[3 * x + 2] = uint8_t(q[0] << shift);
          }
        }
        if (!progress(y)) return true;
      }
    }
    Window8(c, bmp, false);
    return true;
  }
  if (spp == 3 && (ba == 16 || ba == 32) && bs > 8) {
    // Deeper colour: the top 16 stored bits of each sample into ie48RGB.
    if (!bmp.Allocate(w, h, ie48RGB)) return false;
    int bpc = ba / 8;
    std::vector<uint8_t> planes;
    int64_t plane = sampleRow * h;
    if (c.planar == 1) {
      planes.assign(size_t(frameBytes), 0);
      c.s.Read(planes.data(), frameBytes);
    }
    auto sample = [&](const uint8_t* p) -> uint16_t {
      uint32_t v = bpc == 2 ? u16(p) : u32(p);
      int b = std::min(bs, ba);
      if (b < 32) v &= (1u << b) - 1;
      return uint16_t(b >= 16 ? v >> (b - 16) : v << (16 - b));
    };
    for (int32_t y = 0; y < h; ++y) {
      TRGB48* o = reinterpret_cast<TRGB48*>(bmp.Scanline(y));
      if (c.planar == 1) {
        const uint8_t* r = &planes[size_t(y * sampleRow)];
        for (int32_t x = 0; x < w; ++x) {
          o[x].r = sample(r + x * bpc);
          o[x].g = sample(r + plane + x * bpc);
          o[x].b = sample(r + 2 * plane + x * bpc);
        }
      } else {
        readRow(sampleRow * 3);
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t* q = &row[size_t(3 * x * bpc)];
          o[x].r = sample(q);
          o[x].g = sample(q + bpc);
          o[x].b = sample(q + 2 * bpc);
        }
      }
      if (!progress(y)) return true;
    }
    return true;
  }
  return false;
}

// Decodes an RLE frame held in memory.
bool DecodeRLE(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& data) {
  const int32_t w = c.width, h = c.height;
  const int bpc = std::max(1, c.bitsAllocated / 8);
  if (data.size() < 64 || c.bitsAllocated % 8 != 0) return false;
  uint32_t count = Le32(data.data());
  if (count == 0 || count > 15 || int64_t(count) != int64_t(c.spp) * bpc) return false;
  const size_t plane = size_t(w) * size_t(h);
  std::vector<uint8_t> planes(plane * count);
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t off = Le32(data.data() + 4 + 4 * k);
    uint32_t next = k + 1 < count ? Le32(data.data() + 8 + 4 * k) : uint32_t(data.size());
    if (off < 64 || off > data.size() || next < off || next > data.size()) next = uint32_t(data.size());
    if (off < 64 || off >= data.size()) return false;
    size_t got = DecodeDicomRLESegment(data.data() + off, next - off, &planes[k * plane], plane);
    if (got < plane) return false;
  }
  const std::string& pi = c.photometric;
  // Sample s of pixel i from its segments, most significant byte first.
  auto sample = [&](int s, size_t i) -> uint32_t {
    uint32_t v = 0;
    for (int b = 0; b < bpc; ++b) v = v << 8 | planes[(size_t(s) * bpc + b) * plane + i];
    return v;
  };
  if (c.spp == 1 && bpc == 1) {
    bool palette = pi == "PALETTE COLOR";
    Palette pal;
    if (palette) {
      pal = BuildPalette(c);
      if (pal.Empty()) return false;
    }
    if (!bmp.Allocate(w, h, palette ? ie24RGB : ie8g)) return false;
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* d = bmp.Scanline(y);
      const uint8_t* src = &planes[size_t(y) * w];
      if (palette) {
        for (int32_t x = 0; x < w; ++x) {
          d[3 * x + 2] = uint8_t(pal.At(0, src[x]) / 257);
          d[3 * x + 1] = uint8_t(pal.At(1, src[x]) / 257);
          d[3 * x + 0] = uint8_t(pal.At(2, src[x]) / 257);
        }
      } else {
        std::memcpy(d, src, size_t(w));
      }
    }
    Window8(c, bmp, !palette);
    return true;
  }
  if (c.spp == 1 && bpc == 2) {
    if (!bmp.Allocate(w, h, ie16g)) return false;
    for (int32_t y = 0; y < h; ++y) {
      uint16_t* d = reinterpret_cast<uint16_t*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x)
        d[x] = uint16_t(SignExtend(sample(0, size_t(y) * w + x), std::clamp(c.bitsStored, 1, 16), c.pixrep == 1));
    }
    Window16(c, bmp);
    return true;
  }
  if (c.spp == 1 && bpc == 4) {
    if (!bmp.Allocate(w, h, ie32f)) return false;
    for (int32_t y = 0; y < h; ++y) {
      float* d = reinterpret_cast<float*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x)
        d[x] = float(SignExtend(sample(0, size_t(y) * w + x), std::clamp(c.bitsStored, 1, 32), c.pixrep == 1));
    }
    WindowFloat(c, bmp);
    return true;
  }
  if (c.spp == 3 && bpc == 1) {
    if (!bmp.Allocate(w, h, ie24RGB)) return false;
    bool ybr = pi == "YBR_FULL";
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* d = bmp.Scanline(y);
      for (int32_t x = 0; x < w; ++x) {
        size_t i = size_t(y) * w + x;
        uint8_t R = planes[i], G = planes[plane + i], B = planes[2 * plane + i];
        if (ybr) YbrToBgr(R, G, B, d + 3 * x);
        else {
          d[3 * x] = B;
          d[3 * x + 1] = G;
          d[3 * x + 2] = R;
        }
      }
    }
    Window8(c, bmp, false);
    return true;
  }
  if (c.spp == 3 && bpc >= 2) {
    if (!bmp.Allocate(w, h, ie48RGB)) return false;
    int shift = bpc * 8 - 16;
    for (int32_t y = 0; y < h; ++y) {
      TRGB48* o = reinterpret_cast<TRGB48*>(bmp.Scanline(y));
      for (int32_t x = 0; x < w; ++x) {
        size_t i = size_t(y) * w + x;
        o[x].r = uint16_t(sample(0, i) >> shift);
        o[x].g = uint16_t(sample(1, i) >> shift);
        o[x].b = uint16_t(sample(2, i) >> shift);
      }
    }
    return true;
  }
  return false;
}

bool DecodeJpegFrame(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& data) {
  if (c.bitsAllocated > 8) return false;  // 12-bit JPEG needs a decoder this build does not have
  TIEMemoryView view(data.data(), data.size());
  TIOParams scratch;
  bool aborting = false;
  TProgressRec rec = c.progress;
  rec.Aborting = &aborting;
  LoadJpegImage(view, nullptr, &bmp, scratch, rec, false, false, false, false, true, true, -1, true);
  if (aborting || bmp.IsEmpty()) return false;
  if (bmp.PixelFormat() != ie8g && bmp.PixelFormat() != ie24RGB) return false;
  Window8(c, bmp, c.spp == 1);
  return true;
}

bool DecodeJpeg2000Frame(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& data) {
  TIEMemoryView view(data.data(), data.size());
  TIOParams scratch;
  scratch.NativePixelFormat = true;
  bool aborting = false;
  TProgressRec rec = c.progress;
  rec.Aborting = &aborting;
  DecodeJpeg2000Stream(view, &bmp, scratch, false, rec);
  if (aborting || bmp.IsEmpty()) return false;
  int decodedBits = scratch.BitsPerSample;
  if (decodedBits > 0) c.bitsStored = decodedBits;
  c.params.BitsPerSample = c.bitsStored;
  if (bmp.PixelFormat() == ie16g) {
    // The decoder scales samples to 16 bits; bring them back to stored values for the window step.
    int bits = std::clamp(c.bitsStored, 1, 16);
    if (bits < 16) {
      double top = std::ldexp(1.0, bits) - 1;
      for (int32_t y = 0; y < bmp.Height(); ++y) {
        uint16_t* r = reinterpret_cast<uint16_t*>(bmp.Scanline(y));
        for (int32_t x = 0; x < bmp.Width(); ++x) {
          uint32_t v = uint32_t(std::trunc(top * r[x] / 65535.0 + 0.5));
          r[x] = uint16_t(SignExtend(v, bits, c.pixrep == 1));
        }
      }
    }
    Window16(c, bmp);
  } else if (bmp.PixelFormat() == ie8g || bmp.PixelFormat() == ie24RGB) {
    Window8(c, bmp, bmp.PixelFormat() == ie8g);
  }
  return true;
}

enum class Codec { Native, Jpeg, JpegHigh, Lossless, Jpeg2000, Rle, Unsupported };

Codec CodecOf(const std::string& ts, bool encapsulated) {
  if (ts == "1.2.840.10008.1.2.4.50" || ts == "1.2.840.10008.1.2.4.51") return Codec::Jpeg;
  if (ts == "1.2.840.10008.1.2.4.57" || ts == "1.2.840.10008.1.2.4.70") return Codec::Lossless;
  if (ts == "1.2.840.10008.1.2.4.90" || ts == "1.2.840.10008.1.2.4.91") return Codec::Jpeg2000;
  if (ts == "1.2.840.10008.1.2.5") return Codec::Rle;
  // Anything else encapsulated (JPEG-LS, MPEG, HTJ2K, ...) is compressed data this reader cannot decode.
  return encapsulated ? Codec::Unsupported : Codec::Native;
}

TIEDicomCompression CompressionOf(const std::string& ts) {
  if (ts == "1.2.840.10008.1.2.4.50" || ts == "1.2.840.10008.1.2.4.51") return iedcJPEG;
  if (ts == "1.2.840.10008.1.2.4.57" || ts == "1.2.840.10008.1.2.4.70") return iedcJPEGLossless;
  if (ts == "1.2.840.10008.1.2.4.90" || ts == "1.2.840.10008.1.2.4.91") return iedcJ2000;
  if (ts == "1.2.840.10008.1.2.5") return iedcRLE;
  if (ts == "1.2.840.10008.1.2.4.80" || ts == "1.2.840.10008.1.2.4.81") return iedcJPEGLS;
  if (ts.empty() || ts == kTsImplicitLE || ts == kTsExplicitLE || ts == kTsExplicitBE) return iedcUncompressed;
  return iedcOther;
}

bool IsEncapsulated(Context& c) {
  if (c.imagePos < 0) return false;
  c.s.SetPosition(c.imagePos);
  uint8_t b[4];
  return ReadExact(c, b, 4) && Le16(b) == 0xFFFE && Le16(b + 2) == 0xE000;
}

int64_t NativeFrameBytes(const Context& c) {
  // 4:2:2 data holds two samples per pixel on average: Y0 Y1 Cb Cr for each pair.
  if (c.spp == 3 && c.bitsAllocated == 8 && c.photometric == "YBR_FULL_422")
    return int64_t(c.height) * ((int64_t(c.width) + 1) / 2 * 4);
  return int64_t(c.height) * c.spp * ((int64_t(c.width) * c.bitsAllocated + 7) / 8);
}

// Frames the pixel data can hold at most: a bound on a Number of Frames that claims more.
int32_t FramesAvailable(Context& c, bool encapsulated) {
  int64_t avail = c.size - std::max<int64_t>(c.imagePos, 0);
  if (c.imageLen >= 0) avail = std::min(avail, c.imageLen);
  int64_t most;
  if (encapsulated) most = avail / 8;  // every fragment has an 8-byte item header
  else if (c.bitsAllocated == 1) most = int64_t(c.width) * c.height * c.spp > 0 ? avail * 8 / (int64_t(c.width) * c.height * c.spp) : 0;
  else most = NativeFrameBytes(c) > 0 ? avail / NativeFrameBytes(c) : 0;
  return int32_t(std::clamp<int64_t>(std::min<int64_t>(most, c.frames), 1, c.frames));
}

// Reads item headers of encapsulated data: false at anything that is not an item.
bool ReadItem(Context& c, uint32_t& len) {
  uint8_t b[8];
  if (!ReadExact(c, b, 8)) return false;
  if (Le16(b) != 0xFFFE || Le16(b + 2) != 0xE000) return false;
  len = Le32(b + 4);
  return len != kUndefinedLength;
}

// The bytes of frame n of encapsulated data; false when the items are broken.
bool EncapsulatedFrame(Context& c, int32_t n, int32_t frames, std::vector<uint8_t>& out) {
  c.s.SetPosition(c.imagePos);
  uint32_t tableLen;
  if (!ReadItem(c, tableLen)) return false;
  int64_t tableStart = c.s.Position();
  if (int64_t(tableLen) > c.size - tableStart) return false;
  std::vector<uint32_t> offsets;
  if (tableLen >= 4) {
    int64_t count = std::min<int64_t>(tableLen / 4, int64_t(frames));
    std::vector<uint8_t> raw(size_t(count) * 4);
    if (!ReadExact(c, raw.data(), int64_t(raw.size()))) return false;
    for (int64_t i = 0; i < count; ++i) offsets.push_back(Le32(&raw[size_t(4 * i)]));
  }
  int64_t firstItem = tableStart + tableLen;
  auto appendItem = [&](uint32_t len) {
    if (int64_t(len) > c.size - c.s.Position()) return false;
    size_t at = out.size();
    out.resize(at + len);
    return ReadExact(c, out.data() + at, len);
  };
  // Fragments from pos up to limit (or the sequence delimiter), appended together.
  auto collect = [&](int64_t pos, int64_t limit) {
    c.s.SetPosition(pos);
    bool any = false;
    while (c.s.Position() < limit) {
      int64_t at = c.s.Position();
      uint8_t b[8];
      if (!ReadExact(c, b, 8)) break;
      if (Le16(b) != 0xFFFE || Le16(b + 2) != 0xE000) {
        c.s.SetPosition(at);
        break;
      }
      if (!appendItem(Le32(b + 4))) return false;
      any = true;
    }
    return any;
  };
  if (!offsets.empty() && size_t(n) < offsets.size()) {
    int64_t pos = firstItem + offsets[size_t(n)];
    int64_t limit = size_t(n) + 1 < offsets.size() ? firstItem + offsets[size_t(n) + 1] : c.size;
    if (pos < firstItem || pos >= c.size || limit <= pos) return false;
    return collect(pos, std::min(limit, c.size));
  }
  c.s.SetPosition(firstItem);
  if (frames == 1) return collect(firstItem, c.size);  // every fragment belongs to the one frame
  // No table: one fragment per frame.
  for (int32_t i = 0; i < n; ++i) {
    uint32_t len;
    if (!ReadItem(c, len) || int64_t(len) > c.size - c.s.Position()) return false;
    c.s.Seek(len, TSeekOrigin::soCurrent);
  }
  uint32_t len;
  if (!ReadItem(c, len)) return false;
  return appendItem(len);
}

void GetImage(Context& c, TIEBitmap* bitmap, bool paramsOnly) {
  TIOParams& p = c.params;
  // Pixel data without rows or columns holds nothing to show.
  bool has = (c.imagePos >= 0 && c.width > 0 && c.height > 0) || c.thumbPos >= 0;
  bool encapsulated = has && IsEncapsulated(c);
  int32_t frames = has ? FramesAvailable(c, encapsulated) : 0;
  p.Width = p.OriginalWidth = c.width;
  p.Height = p.OriginalHeight = c.height;
  p.BitsPerSample = c.bitsStored;
  p.SamplesPerPixel = c.spp;
  p.SetImageCount(frames);
  p.DICOM_ContainsImage = has;
  p.DICOM_RescaleIntercept = c.intercept;
  p.DICOM_RescaleSlope = c.slope;
  p.DICOM_WindowCenter = c.windowCenter;
  p.DICOM_WindowWidth = c.windowWidth;
  p.DICOM_WindowCenterOffset = 0;
  p.DICOM_RangeAdjusted = 0;
  p.DICOM_Compression = CompressionOf(c.transferSyntax);
  p.DICOM_FrameTime = c.frameTime;
  int32_t index = std::clamp(p.ImageIndex(), 0, std::max(frames - 1, 0));
  if (index != p.ImageIndex()) p.SetImageIndex(index);
  if (!has) {
    if (bitmap && !paramsOnly) bitmap->Clear();
    return;
  }
  if (paramsOnly || !bitmap) return;

  TIEBitmap& bmp = *bitmap;
  bool ok = false;
  if (c.imagePos < 0) {
    // Only a JPEG stream in place of the pixel data.
    std::vector<uint8_t> data(size_t(std::min<int64_t>(c.size - c.thumbPos, int64_t(1) << 31)));
    c.s.SetPosition(c.thumbPos);
    data.resize(size_t(c.s.Read(data.data(), int64_t(data.size()))));
    ok = DecodeJpegFrame(c, bmp, data);
  } else {
    if (c.width <= 0 || c.height <= 0 || c.spp <= 0) {
      SetAborting(c.progress);
      return;
    }
    PerFrameWindow(c, index);
    Codec codec = CodecOf(c.transferSyntax, encapsulated);
    if (codec == Codec::Native && encapsulated) codec = Codec::Unsupported;
    if (codec == Codec::Native) {
      int64_t framePos = c.imagePos;
      if (c.transferSyntax == kTsImplicitLE || c.transferSyntax == kTsExplicitLE ||
          c.transferSyntax == kTsExplicitBE) {
        if (c.bitsAllocated == 1) framePos += int64_t(index) * c.width * c.height * c.spp / 8;
        else framePos += int64_t(index) * NativeFrameBytes(c);
      }
      if (c.bitsAllocated == 1 && (int64_t(index) * c.width * c.height * c.spp) % 8 != 0) {
        ok = false;  // a frame starting inside a byte: not supported
      } else {
        ok = DecodeNative(c, bmp, framePos);
      }
    } else if (codec == Codec::Unsupported || codec == Codec::Lossless) {
      ok = false;
    } else {
      std::vector<uint8_t> data;
      if (EncapsulatedFrame(c, index, frames, data)) {
        if (codec == Codec::Rle) ok = DecodeRLE(c, bmp, data);
        else if (codec == Codec::Jpeg) ok = DecodeJpegFrame(c, bmp, data);
        else ok = DecodeJpeg2000Frame(c, bmp, data);
      }
    }
  }
  if (!ok) SetAborting(c.progress);
}

}  // namespace

size_t DecodeDicomRLESegment(const uint8_t* src, size_t srcLen, uint8_t* plane, size_t planeSize) {
  size_t in = 0, out = 0;
  while (in < srcLen && out < planeSize) {
    int8_t b = int8_t(src[in++]);
    if (b >= 0) {
      size_t n = size_t(b) + 1;
      n = std::min({n, srcLen - in, planeSize - out});
      std::memcpy(plane + out, src + in, n);
      in += size_t(b) + 1;
      out += n;
    } else if (b != -128) {
      if (in >= srcLen) break;
      size_t n = std::min(size_t(1 - b), planeSize - out);
      std::memset(plane + out, src[in++], n);
      out += n;
    }
  }
  return out;
}

std::vector<uint16_t> DecodeSegmentedPalette(const std::vector<uint16_t>& words, size_t maxEntries) {
  std::vector<uint16_t> out;
  // Segments from word 'at'; 'nested' forbids indirect segments inside indirect ones.
  auto run = [&](auto&& self, size_t at, size_t segments, bool nested) -> void {
    for (size_t s = 0; at < words.size() && s < segments && out.size() < maxEntries; ++s) {
      uint16_t op = words[at];
      if (at + 1 >= words.size()) return;
      size_t n = words[at + 1];
      at += 2;
      if (op == 0) {
        for (size_t i = 0; i < n && at < words.size() && out.size() < maxEntries; ++i) out.push_back(words[at++]);
      } else if (op == 1) {
        if (at >= words.size() || out.empty()) return;
        double y0 = out.back(), y1 = words[at++];
        for (size_t i = 1; i <= n && out.size() < maxEntries; ++i)
          out.push_back(uint16_t(std::trunc(y0 + (y1 - y0) * double(i) / double(n))));
      } else if (op == 2) {
        if (nested || at + 1 >= words.size()) return;
        size_t offset = (size_t(words[at]) | size_t(words[at + 1]) << 16) / 2;
        at += 2;
        self(self, offset, n, true);
      } else {
        return;
      }
    }
  };
  run(run, 0, std::numeric_limits<size_t>::max(), false);
  return out;
}

void DecodeDicomStream(TStream& Stream, TIOParams& IOParams, TIEBitmap* Bitmap, bool ParamsOnly,
                       TProgressRec& Progress) {
  int64_t base = Stream.Position();
  TIEStreamView region(Stream, base, std::max<int64_t>(Stream.Size() - base, 0));
  TIEBufferedReadStream buffered(region, 65536);
  Context c(buffered, IOParams, Progress);
  try {
    uint8_t pre[132] = {};
    if (c.s.Read(pre, 132) == 132 && std::memcmp(pre + 128, "DICM", 4) == 0) {
      c.implicitKnown = false;  // the meta group's transfer syntax decides
    } else {
      c.s.SetPosition(0);
      // No meta header: the data set must open with a low group (one of the standard groups up to the image group, in
      // either byte order); anything else is not DICOM data at all.
      c.implicitKnown = false;
      uint16_t g = uint16_t(pre[0] | (pre[1] << 8)), swapped = uint16_t((g >> 8) | (g << 8));
      bool little = g % 2 == 0 && g <= 0x0028, big = !little && swapped % 2 == 0 && swapped <= 0x0028;
      if (c.size < 8 || (!little && !big)) {
        SetAborting(Progress);
        return;
      }
      c.little = little;
    }
    c.windowCenter = IOParams.DICOM_WindowCenter;
    c.windowWidth = IOParams.DICOM_WindowWidth;
    c.intercept = IOParams.DICOM_RescaleIntercept;
    c.slope = IOParams.DICOM_RescaleSlope;
    IOParams.DICOM_Tags.clear();
    while (!c.bad) {
      Step st = ParseElement(c, IOParams.DICOM_Tags, c.size, 0, true);
      if (st == Step::Pixel || st == Step::End) break;
    }
    // A deflated data set cannot be walked without inflating it first, which this reader does not do.
    if (c.bad || c.transferSyntax == "1.2.840.10008.1.2.1.99") {
      SetAborting(Progress);
      return;
    }
    GetImage(c, Bitmap, ParamsOnly);
  } catch (const EReadError&) {
    SetAborting(Progress);
  }
}

int32_t CountDICOMFrames(TStream& Stream) {
  int64_t pos = Stream.Position();
  TIOParams params;
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  DecodeDicomStream(Stream, params, nullptr, true, rec);
  Stream.SetPosition(pos);
  return aborting ? 0 : params.ImageCount();
}

}  // namespace lightbox
