#include "formats/jpeg/jpeg_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "formats/jpeg/exif.h"
#include "image/icc.h"
#include "image/settings.h"
#include "metadata/exif_orientation.h"
#include "metadata/iptc.h"
#include "metadata/tiff_ifd_reader.h"
#include "metadata/xmp.h"
#include "streams/endian.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

constexpr int32_t kMarkerAPP0 = 0xE0;
constexpr int32_t kMarkerAPP1 = 0xE1;
constexpr int32_t kMarkerAPP2 = 0xE2;
constexpr int32_t kMarkerAPP13 = 0xED;
constexpr int32_t kMarkerCOM = 0xFE;
constexpr size_t kPreloadBufferSize = 65536;

// The first 24 bytes of the XMP namespace identifier of JPEG APP1 blocks.
constexpr char kXmpSignature[] = "http://ns.adobe.com/xap/1.0/";

// Points a record without an abort flag at one of our own for the length of a call, so failures are seen.
class AbortFlagGuard {
 public:
  explicit AbortFlagGuard(TProgressRec& p) : p_(p), had_(p.Aborting != nullptr) {
    if (!had_) p_.Aborting = &own_;
  }
  ~AbortFlagGuard() {
    if (!had_) p_.Aborting = nullptr;
  }
  AbortFlagGuard(const AbortFlagGuard&) = delete;
  AbortFlagGuard& operator=(const AbortFlagGuard&) = delete;

 private:
  TProgressRec& p_;
  bool had_;
  bool own_ = false;
};

bool IsXmpBlock(const std::vector<uint8_t>& d) {
  return d.size() >= 30 && std::memcmp(d.data(), kXmpSignature, 24) == 0;
}

bool IsAnnotationBlock(const std::vector<uint8_t>& d) {
  return d.size() >= 12 &&
         (std::memcmp(d.data(), "DORODAVAVAZI", 12) == 0 || std::memcmp(d.data(), "ZENVIEWANNOT", 12) == 0);
}

// Whether the first directory of an EXIF block gives a resolution (tag 282): without one the block's
// resolution is only the default.
bool ExifBlockHasResolution(const std::vector<uint8_t>& d) {
  if (d.size() < 14) return false;
  TIEMemoryView view(d.data() + 6, d.size() - 6);
  TIETIFFIFDReader ifd;
  ifd.Stream = &view;
  uint64_t first = 0;
  int32_t count = 0;
  return ifd.ReadHeader(first) && ifd.ReadIFD(0, count, first) && ifd.FindTAG(282) >= 0;
}

// The resolution of a Photoshop resolution resource (image resource 0x03ED in an APP13 block), in dots
// per inch; false when there is none.
bool PhotoshopResolution(const std::vector<uint8_t>& d, double& xdpi, double& ydpi) {
  static const char kSig[] = "Photoshop 3.0";
  if (d.size() < sizeof kSig || std::memcmp(d.data(), kSig, sizeof kSig) != 0) return false;
  size_t at = sizeof kSig;
  while (at + 12 <= d.size()) {
    if (std::memcmp(&d[at], "8BIM", 4) != 0) return false;
    const uint16_t id = LoadBE16(&d[at + 4]);
    size_t name = size_t(d[at + 6]) + 1;
    name += name & 1;
    if (at + 6 + name + 4 > d.size()) return false;
    const size_t size = LoadBE32(&d[at + 6 + name]);
    const size_t data = at + 6 + name + 4;
    if (size > d.size() - data) return false;
    if (id == 0x03ED && size >= 16) {
      const double per = 65536.0;
      xdpi = LoadBE32(&d[data]) / per;
      ydpi = LoadBE32(&d[data + 8]) / per;
      // Unit 2 is pixels per centimetre.
      if (LoadBE16(&d[data + 4]) == 2) xdpi *= 2.54;
      if (LoadBE16(&d[data + 12]) == 2) ydpi *= 2.54;
      return xdpi > 0 && ydpi > 0;
    }
    at = data + size + (size & 1);
  }
  return false;
}

// Reads the metadata blocks of the marker list. A block whose parser raises is skipped like a refused one:
// a damaged EXIF or IPTC block must not cost the image.
void ReadMetadata(TIOParams& p, bool ParamsOnly, bool& turnUpright, const TProgressRec& load) {
  const auto& markers = p.JPEG_MarkerList;
  for (const auto& m : markers) {
    if (m.Kind != kMarkerAPP13) continue;
    TIEIPTCInfoList iptc;
    bool ok = false;
    try {
      ok = iptc.LoadFromStandardBuffer(m.Data.data(), m.Data.size());
    } catch (const std::exception&) {
    }
    if (ok) {
      p.IPTC_Info = std::move(iptc.Items);
      break;
    }
  }

  const int32_t rememberedX = p.DpiX(), rememberedY = p.DpiY();
  bool exifResolution = false;
  for (const auto& m : markers) {
    if (m.Kind != kMarkerAPP1) continue;
    bool ok = false;
    try {
      ok = ParseExifBlock(m.Data.data(), m.Data.size(), p, true, load.Limits);
    } catch (const std::exception&) {
    }
    if (!ok) continue;
    exifResolution = ExifBlockHasResolution(m.Data);
    if (rememberedX != 1 || rememberedY != 1) {
      // A real JFIF density wins over the EXIF resolution.
      p.SetDpiRaw(rememberedX, rememberedY);
    } else {
      // The EXIF resolution is already per inch: the TIFF reader converts centimetres as it reads.
      p.SetDpiRaw(TruncDpi(p.EXIF_XResolution()), TruncDpi(p.EXIF_YResolution()));
    }
    if (p.JPEG_EnableAdjustOrientation && !ParamsOnly) turnUpright = true;
    break;
  }

  // Neither a JFIF density nor an EXIF resolution: a Photoshop resolution is the file's own word.
  if (rememberedX == 1 && rememberedY == 1 && !exifResolution) {
    for (const auto& m : markers) {
      double x = 0, y = 0;
      if (m.Kind != kMarkerAPP13 || !PhotoshopResolution(m.Data, x, y)) continue;
      p.SetDpiRaw(TruncDpi(x), TruncDpi(y));
      break;
    }
  }

  for (const auto& m : markers) {
    if (m.Kind != kMarkerAPP1 || !IsXmpBlock(m.Data)) continue;
    const auto zero = std::find(m.Data.begin(), m.Data.end(), uint8_t(0));
    if (zero == m.Data.end()) break;
    std::vector<const std::vector<uint8_t>*> parts;
    for (const auto& e : markers)
      if (e.Kind == kMarkerAPP1) parts.push_back(&e.Data);
    p.XMP_Info = JoinExtendedXmp(XmpPacketToUtf8(std::string(zero + 1, m.Data.end())), parts);
    break;
  }

  for (const auto& m : markers) {
    if (m.Kind != kMarkerAPP1 || !IsAnnotationBlock(m.Data)) continue;
    p.DorodAvAvazi = m.Data;
    break;
  }
}

int32_t ScaleDenominator(const TIOParams& p, int32_t w, int32_t h) {
  switch (p.JPEG_Scale) {
    case ioJPEG_FULLSIZE:
      return 1;
    case ioJPEG_HALF:
      return 2;
    case ioJPEG_QUARTER:
      return 4;
    case ioJPEG_EIGHTH:
      return 8;
    case ioJPEG_AUTOCALC:
      return ComputeJpegScale(w, h, p.LoadToWidth, p.LoadToHeight);
  }
  return 1;
}

// What one decode found out along the way, for the steps that run on every way out.
struct DecodeState {
  int64_t available = 0;  // bytes from the start of the datastream to the end of the stream
  bool cms = false;
  bool started = false;
  bool turnUpright = false;
  int32_t rowsStored = 0;
};

// Attaches the stream (after a tables-only stream for a new decoder), reads the header and its saved
// markers, the JFIF density, the metadata blocks and the input profile. Library errors leave as
// EIEJpegException.
void ReadHeaderAndMarkers(TIEGenericJPEG& codec, TStream& Stream, bool newDecoder, TIOParams& P,
                          TProgressRec& Progress, const TJpegDecodeOptions& o, DecodeState& st) {
  auto& g = IEGlobalSettings();
  if (newDecoder && o.Tables && o.Tables != &Stream && !o.ParamsOnly) {
    codec.Decomp_SetupReadStream(*o.Tables, Progress.Aborting);
    codec.Decomp_ReadHeader(false);
  }
  codec.Decomp_SetupReadStream(Stream, Progress.Aborting);
  if (IsAborting(Progress)) return;

  codec.Decomp_SaveMarkers(kMarkerCOM, 65535);
  for (int32_t m = kMarkerAPP0; m <= 0xEF; ++m) codec.Decomp_SaveMarkers(m, 65535);
  codec.Decomp_ReadHeader(true);

  // JFIF density, kept as read: the EXIF rule below tells a real density from the 1:1 default.
  const int32_t unit = codec.Decomp_GetDensityUnit();
  const int32_t xd = codec.Decomp_GetXDensity(), yd = codec.Decomp_GetYDensity();
  // Unit 0 gives only the pixels' aspect ratio, which is no resolution: it reads as the 1:1 "no density"
  // mark, so the EXIF resolution or the defaults apply.
  if (unit == 0)
    P.SetDpiRaw(1, 1);
  else if (unit == 1)
    P.SetDpiRaw(xd, yd);
  else if (unit == 2)
    P.SetDpiRaw(int32_t(std::trunc(xd * 2.54)), int32_t(std::trunc(yd * 2.54)));

  P.JPEG_MarkerList.clear();
  bool firstApp0 = true;
  for (codec.Decomp_GetMarkerList(); codec.HasMarkers(); codec.GetMarkerNext()) {
    const int32_t id = codec.GetMarkerID();
    if (id == kMarkerAPP0 && firstApp0) {
      firstApp0 = false;
      continue;
    }
    const uint8_t* data = codec.GetMarkerData();
    const int32_t len = codec.GetMarkerLength();
    P.JPEG_MarkerList.push_back(TIEJpegMarker{
        uint8_t(id), data && len > 0 ? std::vector<uint8_t>(data, data + len) : std::vector<uint8_t>{}});
  }

  if (o.ReadMetaTags && P.GetMetaData) ReadMetadata(P, o.ParamsOnly, st.turnUpright, Progress);

  if (P.EXIF_InteropIndex == "R03" && !P.InputICC().IsValid() &&
      (g.EXIFInteroperabilityIndexUsage == ieiiApplyOnly ||
       g.EXIFInteroperabilityIndexUsage == ieiiApplyAndReset)) {
    const auto& adobe = BuiltinAdobeRGBProfile();
    P.InputICC().LoadFromBuffer(adobe.data(), adobe.size());
  }
  st.cms = P.InputICC().IsValid() && g.EnableCMS;
}

// Colour space, samples and scale parameters of the coded image; returns the colour space to ask the
// library for (unknown when nothing is defined to produce).
TIEJpegColorSpace SetImageParams(TIEGenericJPEG& codec, TIOParams& P, bool Raw) {
  P.SetImageCount(1);
  P.BitsPerSample = 8;
  const TIEJpegColorSpace coded = codec.Decomp_GetJpegColorSpace();
  TIEJpegColorSpace out = coded;
  switch (coded) {
    case iejcsGrayscale:
      P.JPEG_ColorSpace = ioJPEG_GRAYLEV;
      P.SamplesPerPixel = 1;
      break;
    case iejcsRGB:
      P.JPEG_ColorSpace = ioJPEG_RGB;
      P.SamplesPerPixel = 3;
      break;
    case iejcsYCbCr:
      P.JPEG_ColorSpace = ioJPEG_YCbCr;
      P.SamplesPerPixel = 3;
      out = Raw ? iejcsYCbCr : iejcsRGB;
      break;
    case iejcsCMYK:
    case iejcsYCCK:
      P.JPEG_ColorSpace = coded == iejcsCMYK ? ioJPEG_CMYK : ioJPEG_YCbCrK;
      P.SamplesPerPixel = 4;
      out = iejcsCMYK;
      break;
    default:
      break;
  }

  codec.Decomp_SetDCTMethod(int32_t(P.JPEG_DCTMethod));
  P.FreeColorMap();
  P.JPEG_Progressive = codec.Decomp_GetProgressiveMode();
  P.OriginalWidth = codec.Decomp_GetImageWidth();
  P.OriginalHeight = codec.Decomp_GetImageHeight();
  const int32_t d = ScaleDenominator(P, P.OriginalWidth, P.OriginalHeight);
  codec.Decomp_SetScale(1, d);
  P.JPEG_Scale_Used = d;
  return out;
}

// How rows reach the bitmap, decided once per image. The library writes blue-green-red (also widening
// gray) straight into the bitmap's rows whenever no conversion is needed.
enum class RowKind {
  Direct,        // library rows are the bitmap's rows
  InvertedCmyk,  // CMYK rows stored as ink amounts, turned into the bitmap's inverted form
  ColorManaged,  // blue-green-red rows through the colour-conversion hook
  CmykToColor,   // CMYK rows (inverted first when asked) through the hook into blue-green-red
};

struct RowPlan {
  RowKind kind = RowKind::Direct;
  TIEPixelFormat format = ie24RGB;
  TIEJpegColorSpace out = iejcsUnknown;  // what the library is asked to deliver
};

RowPlan PlanRows(TIEJpegColorSpace out, bool cms, bool InvertCMYK, bool NativePixelFormat) {
  RowPlan plan;
  plan.out = out;
  switch (out) {
    case iejcsGrayscale:
      if (NativePixelFormat)
        plan.format = ie8g;
      else
        plan.out = iejcsBGR;
      break;
    case iejcsRGB:
      plan.out = iejcsBGR;
      if (cms) plan.kind = RowKind::ColorManaged;
      break;
    case iejcsCMYK:
      if (NativePixelFormat) {
        plan.format = ieCMYK;
        if (InvertCMYK) plan.kind = RowKind::InvertedCmyk;
      } else {
        plan.kind = RowKind::CmykToColor;
      }
      break;
    default:
      break;  // raw YCbCr
  }
  return plan;
}

// One row loop for every kind: ReadRow(bitmapRow) reads one library row into its place and returns the
// rows read; it returns -1 to stop the loop (an abort seen after a conversion).
template <class ReadRow>
void RowLoop(TIEGenericJPEG& codec, TIEBitmap& bmp, TProgressRec& Progress, int32_t h, int32_t MaxRows,
             DecodeState& st, ReadRow&& readRow) {
  int32_t lastPer = -99;
  while (codec.Decomp_GetOutputScanline() < h && st.rowsStored < MaxRows) {
    uint8_t* row = bmp.Scanline(st.rowsStored);
    if (!row) break;
    const int32_t got = readRow(row);
    if (got < 0) break;
    st.rowsStored += got;
    Progress.val += got;
    if (!ReportProgress(Progress, int32_t(Progress.val * Progress.per1), lastPer)) break;
  }
}

void DecodeRows(TIEGenericJPEG& codec, TIEBitmap& bmp, TIOParams& P, TProgressRec& Progress,
                const RowPlan& plan, bool InvertCMYK, int32_t MaxRows, DecodeState& st) {
  const int32_t w = bmp.Width(), h = codec.Decomp_GetOutputHeight();
  if (MaxRows < 0) MaxRows = bmp.Height();
  Progress.per1 = 100.0 / h;
  Progress.val = 0;
  const TIEConvertColorFunction convert = IEGlobalSettings().ConvertColorFunction;
  std::vector<uint8_t> buffer(
      plan.kind == RowKind::Direct || plan.kind == RowKind::InvertedCmyk ? 0 : size_t(w) * 4);
  uint8_t* buf = buffer.data();
  switch (plan.kind) {
    case RowKind::Direct:
      RowLoop(codec, bmp, Progress, h, MaxRows, st,
              [&](uint8_t* row) { return codec.Decomp_ReadScanlines(&row, 1); });
      break;
    case RowKind::InvertedCmyk:
      // Ink stored as amounts (TIFF's convention) becomes the bitmap's inverted form here too.
      RowLoop(codec, bmp, Progress, h, MaxRows, st, [&](uint8_t* row) {
        const int32_t got = codec.Decomp_ReadScanlines(&row, 1);
        for (int32_t i = 0; i < 4 * w; ++i) row[i] = uint8_t(255 - row[i]);
        return got;
      });
      break;
    case RowKind::ColorManaged:
      RowLoop(codec, bmp, Progress, h, MaxRows, st, [&](uint8_t* row) {
        const int32_t got = codec.Decomp_ReadScanlines(&buf, 1);
        if (convert) convert(buf, iecmsBGR, row, iecmsBGR, w, &P);
        return got;
      });
      break;
    case RowKind::CmykToColor:
      RowLoop(codec, bmp, Progress, h, MaxRows, st, [&](uint8_t* row) {
        const int32_t got = codec.Decomp_ReadScanlines(&buf, 1);
        if (InvertCMYK)
          for (auto& b : buffer) b = uint8_t(255 - b);
        if (convert) convert(buf, iecmsCMYK, row, iecmsBGR, w, &P);
        return IsAborting(Progress) ? -1 : got;
      });
      break;
  }
  // Short of rows: stopped from outside (progress event), or the image has fewer than were asked for.
  if (st.rowsStored < MaxRows)
    SetAborting(Progress,
                IsAborting(Progress) ? "the load was stopped" : "the image has fewer rows than asked for");
}

// Header, parameters and rows (everything between attaching the decoder and the profile hand-over).
// Library errors leave as EIEJpegException.
void DecodeBody(TIEGenericJPEG& codec, TStream& Stream, bool newDecoder, TIEBitmap* Bitmap, TIOParams& P,
                TProgressRec& Progress, const TJpegDecodeOptions& o, DecodeState& st) {
  ReadHeaderAndMarkers(codec, Stream, newDecoder, P, Progress, o, st);
  if (IsAborting(Progress)) return;
  const TIEJpegColorSpace out = SetImageParams(codec, P, o.Raw);
  const int32_t d = P.JPEG_Scale_Used;

  if (o.ParamsOnly) {
    P.Width = P.OriginalWidth;
    P.Height = P.OriginalHeight;
    return;
  }
  if (!Bitmap || out == iejcsUnknown) {
    // Nothing defined to produce (two-component images and the like).
    SetAborting(Progress, "this JPEG colour space is not supported");
    return;
  }
  // The output must pass the size gate before the library sets up for it.
  const int64_t outW = (int64_t(P.OriginalWidth) + d - 1) / d, outH = (int64_t(P.OriginalHeight) + d - 1) / d;
  if (!FitsPixelLimit(Progress, outW, outH)) {
    SetAborting(Progress, "the image is larger than the pixel limit");
    return;
  }
  // Every coded block takes at least one bit of Huffman-coded data (a few hundredths of a bit with
  // arithmetic coding): a stream that cannot hold the blocks its frame claims is cut short, and refusing
  // it here keeps a tiny file from sizing the bitmap and the progressive coefficient buffer.
  const int64_t blocks = codec.Decomp_GetCodedBlocks();
  const int64_t minBytes = blocks / (codec.Decomp_GetArithmeticCoding() ? 256 : 8);
  if (minBytes > st.available) {
    SetAborting(Progress, "the file ends early");
    return;
  }

  const RowPlan plan = PlanRows(out, st.cms, o.InvertCMYK, o.NativePixelFormat);
  codec.Decomp_SetOutColorSpace(plan.out);
  codec.Decomp_StartDecompress();
  st.started = true;
  const int32_t w = codec.Decomp_GetOutputWidth(), h = codec.Decomp_GetOutputHeight();
  P.Width = w;
  P.Height = h;
  if (!Bitmap->Allocate(w, h, plan.format, -1, 255)) {
    SetAborting(Progress, "not enough memory for the image");
    return;
  }
  DecodeRows(codec, *Bitmap, P, Progress, plan, o.InvertCMYK, o.MaxRows, st);
}

// The EXIF thumbnail in place of the image. True when the call is complete (rows set).
bool TryExifThumbnail(TStream& Stream, TIEBitmap& Bitmap, TIOParams& P, TProgressRec& Progress,
                      const TJpegDecodeOptions& o, int32_t& rows) {
  const int64_t p0 = Stream.Position();
  if (P.EXIF_Bitmap) P.EXIF_Bitmap->FreeImage(true);
  const bool raw = P.RAW_GetExifThumbnail, zen = P.ZEN_GetThumbnail;
  auto setOption = [&](bool on) {
    P.SetGetThumbnail(on);
    P.RAW_GetExifThumbnail = raw;
    P.ZEN_GetThumbnail = zen;
  };
  setOption(false);
  TJpegDecodeOptions header = o;
  header.ParamsOnly = true;
  header.ReadMetaTags = true;
  header.PreloadICC = false;
  header.Decoder = nullptr;
  header.KeepDecoder = false;
  DecodeJpegStream(Stream, nullptr, P, Progress, header);
  Stream.SetPosition(p0);
  setOption(true);
  rows = 0;
  if (IsAborting(Progress)) return true;
  if (P.EXIF_Bitmap && !P.EXIF_Bitmap->IsEmpty()) {
    Bitmap.Assign(*P.EXIF_Bitmap);
    rows = Bitmap.Height();
    return true;
  }
  if (P.JPEG_Scale != ioJPEG_FULLSIZE) return false;
  // No thumbnail stored: a quick reduced decode stands in for it; the parameters keep the full size.
  const int32_t fullW = P.Width, fullH = P.Height;
  const int32_t loadW = P.LoadToWidth, loadH = P.LoadToHeight;
  P.LoadToWidth = P.LoadToHeight = 300;
  P.JPEG_Scale = ioJPEG_AUTOCALC;
  setOption(false);
  TJpegDecodeOptions reduced = o;
  reduced.Decoder = nullptr;
  reduced.KeepDecoder = false;
  rows = DecodeJpegStream(Stream, &Bitmap, P, Progress, reduced);
  setOption(true);
  P.JPEG_Scale = ioJPEG_FULLSIZE;
  P.LoadToWidth = loadW;
  P.LoadToHeight = loadH;
  P.Width = fullW;
  P.Height = fullH;
  return true;
}

// After the library gave up part-way through the rows of a file of its own (not a strip of a container,
// whose decoder is reused): the rows decoded stay, the rest are filled grey as the library fills data that
// ends early, and the load succeeds with a warning. False when no row was decoded.
bool KeepDecodedRows(TIEBitmap* bmp, TIOParams& P, TProgressRec& Progress, const TJpegDecodeOptions& o,
                     DecodeState& st, const std::string& why) {
  if (!bmp || !st.started || st.rowsStored <= 0 || o.Decoder != nullptr || o.ParamsOnly) return false;
  const int32_t rows = o.MaxRows < 0 ? bmp->Height() : std::min(o.MaxRows, bmp->Height());
  for (int32_t y = st.rowsStored; y < rows; ++y)
    if (uint8_t* line = bmp->Scanline(y)) std::memset(line, 128, size_t(bmp->RowLen()));
  st.started = false;  // the library's state is spent: no finishing call
  *Progress.Aborting = false;
  P.AddLoadWarning(why + ": rows " + std::to_string(st.rowsStored + 1) + " to " + std::to_string(rows) +
                   " are grey");
  st.rowsStored = rows;
  return true;
}

}  // namespace

int32_t TruncDpi(double v) {
  if (!(v == v)) return 0;
  return int32_t(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

int64_t FindJpegStart(TStream& Stream) {
  const int64_t p0 = Stream.Position();
  uint8_t buf[152];
  const int64_t got = Stream.Read(buf, sizeof buf);
  Stream.SetPosition(p0);
  for (int64_t i = 0; i + 3 <= got; ++i)
    if (buf[i] == 0xFF && buf[i + 1] == 0xD8 && buf[i + 2] == 0xFF) return p0 + i;
  return -1;
}

void PreloadJpegICCProfile(TStream& Stream, TIOParams& IOParams) {
  const int64_t p0 = Stream.Position();
  std::vector<uint8_t> buf(kPreloadBufferSize);
  size_t len = 0, pos = 0;
  bool eof = false;
  auto byte = [&](uint8_t& b) {
    if (pos == len) {
      if (eof) return false;
      const int64_t got = Stream.Read(buf.data(), int64_t(buf.size()));
      if (got <= 0) {
        eof = true;
        return false;
      }
      len = size_t(got);
      pos = 0;
    }
    b = buf[pos++];
    return true;
  };
  auto skip = [&](size_t n) {
    uint8_t b;
    while (n > 0) {
      const size_t inBuf = len - pos;
      if (inBuf >= n) {
        pos += n;
        return true;
      }
      n -= inBuf;
      pos = len;
      if (!byte(b)) return false;
      --n;
    }
    return true;
  };
  auto length = [&](uint32_t& n) {
    uint8_t hi, lo;
    if (!byte(hi) || !byte(lo)) return false;
    n = uint32_t(hi) << 8 | lo;
    return n >= 2;
  };

  std::vector<std::vector<uint8_t>> chunks(256);
  std::vector<bool> seen(256, false);
  size_t kept = 0;
  uint8_t b = 0;
  bool haveByte = false;  // b already holds the next byte to look at
  for (;;) {
    if (!haveByte && !byte(b)) break;
    haveByte = false;
    if (b != 0xFF) continue;
    uint8_t m;
    if (!byte(m)) break;
    if (m <= 0xBF || (m >= 0xD0 && m <= 0xD8) || m == 0xFF) {
      // Not a segment; a second 0xFF may itself start the next marker.
      b = m;
      haveByte = m == 0xFF;
      continue;
    }
    const bool segment = m == 0xC4 || m == 0xC8 || m == 0xCC || (m >= 0xDA && m <= 0xFE);
    if (!segment) break;  // a frame header or the end of the image
    uint32_t n;
    if (!length(n)) break;
    if (m != 0xE2) {
      if (!skip(n - 2)) break;
      continue;
    }
    std::vector<uint8_t> payload(n - 2);
    bool complete = true;
    for (auto& c : payload)
      if (!byte(c)) {
        complete = false;
        break;
      }
    if (!complete) break;
    if (payload.size() < 14 || std::memcmp(payload.data(), "ICC_PROFILE", 12) != 0) continue;
    const uint8_t seq = payload[12], total = payload[13];
    if (seq == 0) continue;
    chunks[seq - 1].assign(payload.begin() + 14, payload.end());
    if (!seen[seq - 1]) {
      seen[seq - 1] = true;
      ++kept;
    }
    if (kept == total) break;
  }
  std::vector<uint8_t> profile;
  for (const auto& c : chunks) profile.insert(profile.end(), c.begin(), c.end());
  if (!profile.empty()) IOParams.InputICC().LoadFromBuffer(profile.data(), profile.size());
  Stream.SetPosition(p0);
}

int32_t ComputeJpegScale(int32_t W, int32_t H, int32_t TW, int32_t TH) {
  if (TW <= 0 || TH <= 0 || W <= 0 || H <= 0) return 1;
  const double k = std::min(double(TW) / W, double(TH) / H);
  const int32_t tw = std::max<int32_t>(1, std::min<int32_t>(TW, int32_t(std::nearbyint(W * k))));
  const int32_t th = std::max<int32_t>(1, std::min<int32_t>(TH, int32_t(std::nearbyint(H * k))));
  for (int32_t f : {8, 4, 2})
    if (W / f >= tw && H / f >= th) return f;
  return 1;
}

int32_t DecodeJpegStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress,
                         const TJpegDecodeOptions& Options) {
  const TJpegDecodeOptions& o = Options;
  AbortFlagGuard abortFlag(Progress);
  auto& g = IEGlobalSettings();
  // Only the built-in codec exists on this platform; the other engines fail cleanly.
  if (g.ActiveJPEGEngine == ieenNone || g.ActiveJPEGEngine == ieenDLL || g.ActiveJPEGEngine == ieenWIC) {
    SetAborting(Progress, "the selected JPEG engine is not available on this platform");
    return 0;
  }
  if (IOParams.JPEG_GetExifThumbnail && !o.ParamsOnly && Bitmap) {
    int32_t rows = 0;
    if (TryExifThumbnail(Stream, *Bitmap, IOParams, Progress, o, rows)) return rows;
  }

  IOParams.JPEG_WarningTot = 0;
  IOParams.JPEG_WarningCode = 0;
  const int64_t start = FindJpegStart(Stream);
  if (start < 0) {
    SetAborting(Progress, "no JPEG data found");
    return 0;
  }
  Stream.SetPosition(start);
  if (o.PreloadICC) PreloadJpegICCProfile(Stream, IOParams);

  std::unique_ptr<TIEGenericJPEG> codec;
  if (o.Decoder) codec = std::move(*o.Decoder);
  const bool newDecoder = !codec;
  DecodeState st;
  st.available = std::max<int64_t>(0, Stream.Size() - start);
  try {
    if (newDecoder) {
      codec = TIENativeJPEGAccess::CreateObj();
      codec->Decomp_AllocDecompStruct();
      codec->CreateErrorManager(Progress.Aborting);
      codec->Decomp_SetErrorManager();
      codec->Decomp_CreateDecompress(PixelLimit(Progress));
    }
    if (!IsAborting(Progress)) DecodeBody(*codec, Stream, newDecoder, Bitmap, IOParams, Progress, o, st);
  } catch (const EIEJpegException& e) {
    const std::string why = e.Reason.empty() ? "damaged JPEG data" : e.Reason;
    if (!KeepDecodedRows(Bitmap, IOParams, Progress, o, st, why)) SetAborting(Progress, why);
  }

  // The profile: consumed by a colour-managed decode, else handed to the bitmap.
  TIEICC* icc = IOParams.InputICCOpt();
  if (o.ConsumeICC && st.cms && icc && icc->IsValid()) {
    auto& list = IOParams.JPEG_MarkerList;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const TIEJpegMarker& m) { return m.Kind == kMarkerAPP2; }),
               list.end());
    if (g.EXIFInteroperabilityIndexUsage == ieiiApplyAndReset) {
      IOParams.EXIF_InteropIndex.clear();
      IOParams.EXIF_InteropVersion.clear();
    }
  } else if (icc && icc->IsValid() && Bitmap && !o.ParamsOnly) {
    auto copy = std::make_shared<TIEICC>();
    copy->Assign(*icc);
    Bitmap->ColorProfile = std::move(copy);
  }

  if (!IsAborting(Progress) && !o.ParamsOnly && st.started) {
    codec->DisableAbortings();
    try {
      codec->Decomp_FinishDecompress();
    } catch (const EIEJpegException& e) {
      // Every row is in: damage after them (the markers past the last scan) costs no part of the picture.
      if (*Progress.Aborting && o.Decoder == nullptr) *Progress.Aborting = false;
      if (IsAborting(Progress))
        SetAborting(Progress, e.Reason.empty() ? "damaged JPEG data" : e.Reason);
      else
        IOParams.AddLoadWarning("the JPEG data after the picture is damaged");
    }
  }

  if (codec && codec->GetNumWarnings() != 0) {
    IOParams.JPEG_WarningTot = codec->GetNumWarnings();
    IOParams.JPEG_WarningCode = codec->GetErrMsgCode();
    if (!IsAborting(Progress) && !o.ParamsOnly) {
      const std::string text = JpegWarningText(IOParams.JPEG_WarningCode);
      if (!text.empty()) IOParams.AddLoadWarning(text);
    }
  }
  if (st.turnUpright && Bitmap) {
    ApplyExifOrientation(*Bitmap, IOParams.EXIF_Orientation());
    IOParams.SetEXIF_Orientation(1);
  }
  if (o.Decoder && o.KeepDecoder) *o.Decoder = std::move(codec);
  return st.rowsStored;
}

}  // namespace lightbox
