#include "image/ioparams.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "image/icc.h"
#include "image/iebitmap.h"
#include "image/settings.h"

namespace lightbox {

namespace {
// Days since 1899-12-30, the epoch of the date fields.
double TodayAsDays() {
  using namespace std::chrono;
  const auto today = floor<days>(system_clock::now());
  return double((today - sys_days{year{1899} / December / 30}).count());
}
}  // namespace

TIOParams::TIOParams(TIEBitmap* attachTo) {
  Init(attachTo, false);
}
TIOParams::TIOParams(ZIziraRiZE* attachTo) {
  Init(attachTo, true);
}
TIOParams::~TIOParams() = default;

void TIOParams::Init(void* attach, bool isComponent) {
  attachedTo_ = attach;
  dpiX_ = IEGlobalSettings().DefaultDpiX;
  dpiY_ = IEGlobalSettings().DefaultDpiY;
  if (isComponent)
    attachedComponent_ = static_cast<ZIziraRiZE*>(attach);
  else
    attachedBitmap_ = static_cast<TIEBitmap*>(attach);
  SetDefaultParams();
}

void TIOParams::SetDefaultParams() {
  static_cast<TIOParamsFields&>(*this) = TIOParamsFields{};
  const auto& g = IEGlobalSettings();
  colorMap_.clear();
  imageIndex_ = tiffImageIndex_ = gifImageIndex_ = icoImageIndex_ = curImageIndex_ = 0;
  imageCount_ = tiffImageCount_ = gifImageCount_ = aviFrameCount_ = mediaFrameCount_ = 0;
  imageQuality_ = g.JPEGDefaultQuality / 100.0;
  JPEG_Quality = TIFF_JPEGQuality = DICOM_JPEGQuality = g.JPEGDefaultQuality;
  SetEnableAdjustOrientation(g.DefaultEnableAdjustOrientation);
  getThumbnail_ = false;
  orientation_ = 1;
  if (attachedBitmap_) {
    Width = attachedBitmap_->Width();
    Height = attachedBitmap_->Height();
  }
  if (!attachedBitmap_) {
    dpiX_ = g.DefaultDpiX;
    dpiY_ = g.DefaultDpiY;
  }
  exifXRes_ = exifYRes_ = 0;
  TGA_Date = TodayAsDays();
}

void TIOParams::ResetEXIF() {
  static_cast<TIEExifFields&>(*this) = TIEExifFields{};
  exifXRes_ = exifYRes_ = 0;
}

void TIOParams::AssignEXIF(const TIOParams& s) {
  if (&s == this) return;
  static_cast<TIEExifFields&>(*this) = static_cast<const TIEExifFields&>(s);
  if (s.EXIF_Bitmap) {
    EXIF_Bitmap = std::make_shared<TIEBitmap>();
    EXIF_Bitmap->Assign(*s.EXIF_Bitmap);
  }
  exifXRes_ = s.exifXRes_;
  exifYRes_ = s.exifYRes_;
  orientation_ = s.orientation_;
}

namespace {
void NormaliseDms(double& d, double& m, double& s) {
  if (!std::isfinite(d) || !std::isfinite(m) || !std::isfinite(s)) return;
  double whole = std::trunc(d);
  m += (d - whole) * 60.0;
  d = whole;
  whole = std::trunc(m);
  s += (m - whole) * 60.0;
  m = whole;
}

double SignedDegrees(double d, double m, double s, const std::string& ref, char negative) {
  double v = d + m / 60.0 + s / 3600.0;
  if (!ref.empty() && (ref[0] == negative || ref[0] == negative + 32)) v = -v;
  return v;
}
}  // namespace

void TIOParams::AdjustGPSCoordinates() {
  NormaliseDms(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds);
  NormaliseDms(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds);
  NormaliseDms(EXIF_GPSDestLatitudeDegrees, EXIF_GPSDestLatitudeMinutes, EXIF_GPSDestLatitudeSeconds);
  NormaliseDms(EXIF_GPSDestLongitudeDegrees, EXIF_GPSDestLongitudeMinutes, EXIF_GPSDestLongitudeSeconds);
}

double TIOParams::EXIF_GPSLatitude() const {
  return SignedDegrees(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds,
                       EXIF_GPSLatitudeRef, 'S');
}

double TIOParams::EXIF_GPSLongitude() const {
  return SignedDegrees(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds,
                       EXIF_GPSLongitudeRef, 'W');
}

const std::vector<TIEEXIFMakerNoteDeviceInfo>& IEMakerNoteDevices() {
  static const std::vector<TIEEXIFMakerNoteDeviceInfo> table = [] {
    auto sig = [](const char* text, std::initializer_list<uint8_t> tail) {
      std::vector<uint8_t> v(text, text + std::char_traits<char>::length(text));
      v.insert(v.end(), tail);
      return v;
    };
    auto row = [](std::vector<uint8_t> s, TIEEXIFMakerNoteBase b, TIEEXIFMakerNoteHeader h,
                  TIEEXIFMakerNoteByteOrder o) {
      return TIEEXIFMakerNoteDeviceInfo{std::move(s), 0, b, h, h == iemnTIFF, o};
    };
    return std::vector<TIEEXIFMakerNoteDeviceInfo>{
        row(sig("SONY CAM ", {0, 0, 0}), iemnAbsolute, iemnNONE, ieboFromEXIF),
        row(sig("SONY DSC ", {0, 0, 0}), iemnAbsolute, iemnNONE, ieboFromEXIF),
        row(sig("Nikon", {0, 2, 0x10, 0, 0}), iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader),
        row(sig("QVC", {0, 0, 0}), iemnAbsolute, iemnNONE, ieboBigEndian),
        row(sig("EPSON", {0, 1, 0}), iemnAbsolute, iemnNONE, ieboFromEXIF),
        row(sig("Nikon", {0, 1, 0}), iemnAbsolute, iemnNONE, ieboFromEXIF),
        row(sig("Panasonic", {0, 0, 0}), iemnAbsolute, iemnNONE, ieboFromEXIF),
        row(sig("FUJIFILM", {}), iemnTIFFHeader, iemnIFDOFFSET, ieboLittleEndian),
        row(sig("LEICA", {0, 0, 0}), iemnTIFFHeader, iemnNONE, ieboFromEXIF),
        row(sig("OLYMP", {0, 2, 0}), iemnEXIFSegment, iemnNONE, ieboFromEXIF),
        row(sig("Nikon", {0, 2, 0x11, 0, 0}), iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader),
        row(sig("Nikon", {0, 2, 0, 0, 0}), iemnTIFFHeader, iemnTIFF, ieboFromTIFFHeader),
    };
  }();
  return table;
}

void TIOParams::AddLoadWarning(std::string_view text) {
  ++LoadWarningCount;
  if (LoadWarnings.size() >= kMaxLoadWarnings) return;
  if (std::find(LoadWarnings.begin(), LoadWarnings.end(), text) == LoadWarnings.end())
    LoadWarnings.emplace_back(text);
}

void TIOParams::ResetInfo(TIEMetaInfoItems items) {
  if (items == 0) items = ierAll;
  if (items == ierAll) {  // a new load: nothing of the last one's warnings survives
    LoadWarningCount = 0;
    LoadWarnings.clear();
  }
  auto has = [&](TIEMetaInfoItem i) { return (items & MetaItem(i)) != 0; };
  if (has(ierAnnotations)) {
    ImagingAnnot.clear();
    DorodAvAvazi.clear();
  }
  if (has(ierDicomTags)) {
    DICOM_Tags.clear();
    DICOM_RescaleIntercept = 0;
    DICOM_RescaleSlope = 1.0;
    DICOM_WindowCenter = 0;
    DICOM_WindowWidth = 0;
  }
  if (has(ierEXIF)) ResetEXIF();
  if (has(ierICC) && inputICC_) inputICC_->Clear();
  if (has(ierJPEGMarkers)) {
    // ICC profile segments (APP2) belong to the profile and go only with it.
    const bool keepIcc = !has(ierICC);
    std::erase_if(JPEG_MarkerList, [&](const TIEJpegMarker& m) { return !(keepIcc && m.Kind == 0xE2); });
  }
  if (has(ierIPTC)) IPTC_Info.clear();
  if (has(ierXMP)) XMP_Info.clear();
  if (has(ierOtherTextMeta)) {
    GIF_Comments.clear();
    PNG_TextKeys.clear();
    PNG_TextValues.clear();
    PNG_Chunks.clear();
    TIFF_DocumentName.clear();
    TIFF_ImageDescription.clear();
    TIFF_PageName.clear();
    TGA_Author.clear();
    TGA_ImageName.clear();
    TGA_Descriptor.clear();
    PXM_Comments.clear();
    ZEN_Description.clear();
    PS_Title.clear();
    PDF_Title.clear();
    PDF_Author.clear();
    PDF_Subject.clear();
    PDF_Keywords.clear();
    PDF_Creator.clear();
    PDF_Producer.clear();
    RAW_Camera.clear();
    WIC_Codec = TIEWICCodecInfo{};
  }
  if (has(ierOtherResources)) {
    TIFF_PhotoshopImageResources.clear();
    TIFF_PhotoshopImageSourceData.clear();
  }
}

void TIOParams::Assign(const TIOParams& s) {
  if (&s == this) return;
  static_cast<TIOParamsFields&>(*this) = static_cast<const TIOParamsFields&>(s);
  colorMap_ = s.colorMap_;
  dpiX_ = s.dpiX_;
  dpiY_ = s.dpiY_;
  exifXRes_ = s.exifXRes_;
  exifYRes_ = s.exifYRes_;
  imageIndex_ = s.imageIndex_;
  tiffImageIndex_ = s.tiffImageIndex_;
  gifImageIndex_ = s.gifImageIndex_;
  icoImageIndex_ = s.icoImageIndex_;
  curImageIndex_ = s.curImageIndex_;
  imageCount_ = s.imageCount_;
  tiffImageCount_ = s.tiffImageCount_;
  gifImageCount_ = s.gifImageCount_;
  aviFrameCount_ = s.aviFrameCount_;
  mediaFrameCount_ = s.mediaFrameCount_;
  imageQuality_ = s.imageQuality_;
  enableAdjustOrientation_ = s.enableAdjustOrientation_;
  getThumbnail_ = s.getThumbnail_;
  orientation_ = s.orientation_;
  if (s.EXIF_Bitmap) {
    EXIF_Bitmap = std::make_shared<TIEBitmap>();
    EXIF_Bitmap->Assign(*s.EXIF_Bitmap);
  }
  auto copyIcc = [](std::unique_ptr<TIEICC>& d, const std::unique_ptr<TIEICC>& src) {
    if (!src) {
      d.reset();
      return;
    }
    if (!d) d = std::make_unique<TIEICC>();
    d->Assign(*src);
  };
  copyIcc(inputICC_, s.inputICC_);
  copyIcc(outputICC_, s.outputICC_);
  copyIcc(defaultICC_, s.defaultICC_);
}

void TIOParams::InitColorMap(int32_t count, const TRGB* source) {
  colorMap_.clear();
  if (count <= 0) return;
  colorMap_.resize(size_t(count));
  if (source) std::copy(source, source + count, colorMap_.begin());
}

void TIOParams::FreeColorMap() {
  colorMap_.clear();
}

namespace {
// Resolutions come from files: out-of-range values saturate instead of overflowing the conversion.
int32_t ClampToInt(double v) {
  if (!(v == v)) return 0;
  return int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
}
}  // namespace

void TIOParams::UpdateDpi(double xRes, double yRes) {
  const auto& g = IEGlobalSettings();
  if (xRes > -1) dpiX_ = ClampToInt(std::nearbyint(xRes));
  if (yRes > -1) dpiY_ = ClampToInt(std::nearbyint(yRes));
  if (dpiX_ < 2) dpiX_ = g.DefaultDpiX;
  if (dpiY_ < 2) dpiY_ = g.DefaultDpiY;
  if (xRes > -1 || exifXRes_ <= 0) exifXRes_ = dpiX_;
  if (yRes > -1 || exifYRes_ <= 0) exifYRes_ = dpiY_;
}

void TIOParams::SetEXIF_XResolution(double v) {
  exifXRes_ = v;
  dpiX_ = ClampToInt(v);
}

void TIOParams::SetEXIF_YResolution(double v) {
  exifYRes_ = v;
  dpiY_ = ClampToInt(v);
}

void TIOParams::SetImageIndex(int32_t v) {
  imageIndex_ = tiffImageIndex_ = gifImageIndex_ = icoImageIndex_ = curImageIndex_ = v;
}

void TIOParams::SetImageCount(int32_t v) {
  imageCount_ = tiffImageCount_ = gifImageCount_ = aviFrameCount_ = mediaFrameCount_ = v;
}

int32_t TIOParams::ImageDelayTime() const {
  switch (FileType) {
    case 2:
      return GIF_DelayTime * 10;
    case ioPNG:
      return PNG_DelayTime;
    case 15:
      return int32_t(std::nearbyint(AVI_FrameDelayTime));
    case 22:
    case 23:
      return int32_t(std::nearbyint(MEDIAFILE_FrameDelayTime));
    case 28:
      return int32_t(std::nearbyint(DICOM_FrameTime));
    case 34:
      return WEBP_DelayTime;
    case 99:
      return JXL_DelayTime;
    default:
      return 0;
  }
}

void TIOParams::SetImageDelayTime(int32_t ms) {
  if (FileType == ioGIF) GIF_DelayTime = ms / 10;
}

void TIOParams::SetImageQuality(double q) {
  imageQuality_ = q;
  JPEG_Quality = DICOM_JPEGQuality = TIFF_JPEGQuality = int32_t(std::nearbyint(q * 100));
}

void TIOParams::SetEnableAdjustOrientation(bool v) {
  enableAdjustOrientation_ = TIFF_EnableAdjustOrientation = JPEG_EnableAdjustOrientation = v;
}

void TIOParams::SetGetThumbnail(bool v) {
  getThumbnail_ = JPEG_GetExifThumbnail = RAW_GetExifThumbnail = ZEN_GetThumbnail = v;
}

void TIOParams::UpdateBitDepth(int pixelFormat, TIOFileType outputFileType) {
  static const int bps[11] = {0, 1, 8, 8, 16, 8, 32, 8, 16, 8, 8};
  static const int spp[11] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
  if (pixelFormat < 1 || pixelFormat > 10) return;
  BitsPerSample = bps[pixelFormat];
  SamplesPerPixel = spp[pixelFormat];
  if (pixelFormat == ie32RGB) BMP_HandleTransparency = true;
  switch (pixelFormat) {
    case ie1g:
    case ie8g:
    case ie16g:
    case ie32f:
      JPEG_ColorSpace = TIFF_JPEGColorSpace = ioJPEG_GRAYLEV;
      J2000_ColorSpace = ioJ2000_GRAYLEV;
      TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
      break;
    case ie8p:
      JPEG_ColorSpace = TIFF_JPEGColorSpace = ioJPEG_YCbCr;
      J2000_ColorSpace = ioJ2000_RGB;
      TIFF_PhotometInterpret = ioTIFF_RGBPALETTE;
      break;
    case ieCMYK:
      JPEG_ColorSpace = TIFF_JPEGColorSpace = ioJPEG_CMYK;
      J2000_ColorSpace = ioJ2000_RGB;
      TIFF_PhotometInterpret = ioTIFF_CMYK;
      break;
    case ieCIELab:
      JPEG_ColorSpace = TIFF_JPEGColorSpace = ioJPEG_YCbCr;
      J2000_ColorSpace = ioJ2000_RGB;
      TIFF_PhotometInterpret = ioTIFF_CIELAB;
      break;
    default:
      JPEG_ColorSpace = TIFF_JPEGColorSpace = ioJPEG_YCbCr;
      J2000_ColorSpace = ioJ2000_RGB;
      TIFF_PhotometInterpret = ioTIFF_RGB;
  }
  if (outputFileType == ioGIF || outputFileType == ioPCX) {
    if (BitsPerSample > 8) BitsPerSample = 8;
    if (SamplesPerPixel > 3) SamplesPerPixel = 3;
  }
}

std::string TIOParams::FileTypeStr() const {
  static const std::pair<TIOFileType, const char*> kNames[] = {
      {1, "TIFF Image"},
      {2, "GIF Image"},
      {3, "JPEG Image"},
      {4, "PaintBrush"},
      {5, "Windows Bitmap"},
      {6, "Windows Icon"},
      {7, "Windows Cursor"},
      {8, "Portable Network Graphics"},
      {9, "Windows Metafile"},
      {10, "Enhanced Metafile"},
      {11, "Targa Image"},
      {12, "Portable Pixmap"},
      {13, "JPEG2000"},
      {14, "JPEG2000 Code Stream"},
      {15, "Video for Windows"},
      {16, "Wireless Bitmap"},
      {17, "PostScript"},
      {18, "Adobe PDF"},
      {19, "Multipage PCX"},
      {20, "Camera Raw Image"},
      {21, "Raw Bitmap"},
      {22, "Windows Media Video"},
      {23, "Video"},
      {24, "Photoshop PSD"},
      {25, "Vector Objects File"},
      {26, "ZidorEr Layers"},
      {27, "Vector Advanced File"},
      {28, "DICOM Medical Image"},
      {29, "Microsoft HD Photo"},
      {31, "Scalable Vector Graphics"},
      {32, "DirectDraw Surface"},
      {33, "High Efficiency Image File"},
      {34, "WebP"},
      {99, "Other Windows Images"},
  };
  for (const auto& [id, name] : kNames)
    if (id == FileType) return name;
  return {};
}

std::string TIOParams::ImageInfoStr() const {
  std::string size;
  if (OriginalWidth > 0 && OriginalHeight > 0)
    size = std::to_string(OriginalWidth) + " x " + std::to_string(OriginalHeight) + " pixels";
  std::string depth;
  if (SamplesPerPixel == 3 && BitsPerSample == 16) {
    depth = "48 bit colors";
  } else if (SamplesPerPixel == 3 && BitsPerSample == 32) {
    depth = "RGB HDR";
  } else if (BitsPerSample > 0 && SamplesPerPixel > 0) {
    // Four 8-bit samples count as 2^24 colours; deeper layouts are capped there too.
    int64_t bits = int64_t(BitsPerSample) * SamplesPerPixel;
    if (bits > 24) bits = 24;
    depth = std::to_string(int64_t(1) << bits) + " colors";
  }
  if (size.empty()) return depth;
  if (depth.empty()) return size;
  return size + ", " + depth;
}

TIEICC& TIOParams::InputICC() {
  if (!inputICC_) inputICC_ = std::make_unique<TIEICC>();
  return *inputICC_;
}
TIEICC& TIOParams::OutputICC() {
  // The output side defaults to sRGB, the space every row ends up in.
  if (!outputICC_) {
    outputICC_ = std::make_unique<TIEICC>();
    outputICC_->LoadSRGB();
  }
  return *outputICC_;
}
TIEICC& TIOParams::DefaultICC() {
  if (!defaultICC_) defaultICC_ = std::make_unique<TIEICC>();
  return *defaultICC_;
}

}  // namespace lightbox
