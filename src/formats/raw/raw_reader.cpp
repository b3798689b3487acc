#include "formats/raw/raw_reader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>

#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg_reader.h"
#include "image/settings.h"
#include "metadata/exif_orientation.h"
#include "metadata/tiff_ifd_reader.h"
#include "platform/camera_raw_engine.h"

namespace lightbox {
namespace {

// The engine takes at most 2 GiB of file; we hold the whole file in memory while it works.
constexpr int64_t kMaxRawFileBytes = (int64_t(1) << 31) - 1;

struct ProcessedImageFree {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};
using ProcessedImage = std::unique_ptr<libraw_processed_image_t, ProcessedImageFree>;

// What the engine's progress callback watches: the load's abort flag, and a time budget for developing the
// pixels (no real file needs a minute; a hostile one must not hold a thread for longer).
struct EngineWatch {
  TProgressRec* progress;
  std::chrono::steady_clock::time_point deadline;
  bool late = false;
};
constexpr std::chrono::seconds kDevelopBudget{60};

int EngineProgress(void* data, LibRaw_progress, int, int) {
  auto* w = static_cast<EngineWatch*>(data);
  if (std::chrono::steady_clock::now() > w->deadline) w->late = true;
  return w->late || IsAborting(*w->progress) ? 1 : 0;  // non-zero cancels the engine's work
}

// Options of RAW_ExtraParams we understand, as the engine's command-line tools spell them; anything else
// is ignored (the text never reaches a shell or a file name).
void ApplyExtraParams(const std::string& text, libraw_output_params_t& o) {
  std::istringstream in(text);
  std::string t;
  auto number = [&](double& v) {
    std::string n;
    if (!(in >> n)) return false;
    char* end = nullptr;
    v = std::strtod(n.c_str(), &end);
    return end && *end == 0 && std::isfinite(v);
  };
  double v = 0;
  while (in >> t) {
    if (t == "-4") {
      o.output_bps = 16;
      o.gamm[0] = o.gamm[1] = 1;
      o.no_auto_bright = 1;
    } else if (t == "-6")
      o.output_bps = 16;
    else if (t == "-W")
      o.no_auto_bright = 1;
    else if (t == "-j")
      o.use_fuji_rotate = 0;
    else if (t == "+M")
      o.use_camera_matrix = 3;
    else if (t == "-M")
      o.use_camera_matrix = 0;
    else if (t == "-n" && number(v))
      o.threshold = float(std::clamp(v, 0.0, 1e6));
    else if (t == "-m" && number(v))
      o.med_passes = int(std::clamp(v, 0.0, 10.0));
    else if (t == "-k" && number(v))
      o.user_black = int(std::clamp(v, 0.0, 65535.0));
    else if (t == "-S" && number(v))
      o.user_sat = int(std::clamp(v, 1.0, 65535.0));
  }
}

void ApplyOptions(const TIOParams& p, libraw_output_params_t& o) {
  o.half_size = p.RAW_HalfSize;
  if (p.RAW_Gamma > 0 && std::isfinite(p.RAW_Gamma)) o.gamm[0] = 1.0 / p.RAW_Gamma;
  if (p.RAW_GammaToeSlope >= 0 && std::isfinite(p.RAW_GammaToeSlope)) o.gamm[1] = p.RAW_GammaToeSlope;
  if (p.RAW_Bright > 0 && std::isfinite(p.RAW_Bright)) o.bright = float(p.RAW_Bright);
  o.no_auto_bright = p.RAW_AutoBright ? 0 : 1;
  // Red and blue scale are the chromatic-aberration factors of the raw engine's tools.
  if (p.RAW_RedScale > 0 && std::isfinite(p.RAW_RedScale)) o.aber[0] = 1.0 / p.RAW_RedScale;
  if (p.RAW_BlueScale > 0 && std::isfinite(p.RAW_BlueScale)) o.aber[2] = 1.0 / p.RAW_BlueScale;
  o.use_auto_wb = p.RAW_UseAutoWB;
  o.use_camera_wb = p.RAW_UseCameraWB;
  o.four_color_rgb = p.RAW_FourColorRGB;
  bool user = false;
  for (double m : p.RAW_UserWhiteBalance) user |= m > 0 && std::isfinite(m);
  if (user)
    for (int i = 0; i < 4; ++i)
      o.user_mul[i] =
          std::isfinite(p.RAW_UserWhiteBalance[i]) ? float(std::max(p.RAW_UserWhiteBalance[i], 0.0)) : 0;
  // A chosen method wins; otherwise quick means bilinear and not quick the engine's usual best (AHD).
  const int32_t q = std::clamp<int32_t>(p.RAW_Interpolation, ieRAWInterpolationLinear, ieRAWInterpolationDCB);
  o.user_qual = q != ieRAWInterpolationLinear ? q : (p.RAW_QuickInterpolate ? 0 : ieRAWInterpolationAHD);
  o.output_color = std::clamp<int>(p.RAW_OutputColorSpace, iercsRAW, iercsXYZ);
  o.highlight = std::clamp<int32_t>(p.RAW_Highlight, ieRAWHighlightClip, ieRAWHighlightRebuild7);
  o.shot_select = unsigned(std::max(p.ImageIndex(), 0));
  ApplyExtraParams(p.RAW_ExtraParams, o);
}

// Sizes of the decoded image as the engine will deliver it (half size, turned).
void ReportSizes(const LibRaw& raw, TIOParams& p) {
  const libraw_image_sizes_t& s = raw.imgdata.sizes;
  int32_t w = s.width, h = s.height;
  if (raw.imgdata.params.half_size && raw.imgdata.idata.filters) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  if (s.flip & 4) std::swap(w, h);
  p.SetWidth(w);
  p.SetHeight(h);
  p.OriginalWidth = w;
  p.OriginalHeight = h;
  p.BitsPerSample = raw.imgdata.params.output_bps == 16 ? 16 : 8;
  p.SamplesPerPixel = 3;
  p.SetImageCount(std::max<int32_t>(int32_t(raw.imgdata.idata.raw_count), 1));
  std::string cam = raw.imgdata.idata.make;
  const std::string model = raw.imgdata.idata.model;
  if (!model.empty()) cam += cam.empty() ? model : " " + model;
  p.RAW_Camera = cam;
}

}  // namespace

std::string RawEngineTimeText(std::time_t stamp) {
  // The engine turns the camera's wall-clock text into a time with the process's local time zone; the same
  // zone turns it back into the text the camera wrote, whatever that zone is.
  std::tm tm{};
  char text[32];
  if (!localtime_r(&stamp, &tm) || !std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm)) return "";
  return text;
}

namespace {

// What the TIFF or CIFF structure did not give, from the engine's own reading of the file.
void FillExifFromEngine(const LibRaw& raw, TIOParams& p) {
  const libraw_imgother_t& o = raw.imgdata.other;
  if (p.EXIF_Make.empty()) p.EXIF_Make = raw.imgdata.idata.make;
  if (p.EXIF_Model.empty()) p.EXIF_Model = raw.imgdata.idata.model;
  if (p.EXIF_ISOSpeedRatings[0] == 0 && o.iso_speed > 0 && o.iso_speed < 1e6)
    p.EXIF_ISOSpeedRatings[0] = int32_t(o.iso_speed);
  if (p.EXIF_ExposureTime < 0 && o.shutter > 0 && std::isfinite(o.shutter)) p.EXIF_ExposureTime = o.shutter;
  if (p.EXIF_FNumber < 0 && o.aperture > 0 && std::isfinite(o.aperture)) p.EXIF_FNumber = o.aperture;
  if (p.EXIF_FocalLength < 0 && o.focal_len > 0 && std::isfinite(o.focal_len))
    p.EXIF_FocalLength = o.focal_len;
  if (p.EXIF_DateTime.empty() && o.timestamp > 0) p.EXIF_DateTime = RawEngineTimeText(o.timestamp);
  if (p.EXIF_Artist.empty()) p.EXIF_Artist = o.artist;
  if (p.EXIF_ImageDescription.empty()) p.EXIF_ImageDescription = o.desc;
}

// The EXIF reader takes the second directory (or the only one) as the thumbnail. In a raw file that
// directory may hold the sensor data itself, which is no picture: such a "thumbnail" is dropped.
bool ThumbnailDirectoryIsSensorData(const std::vector<uint8_t>& file) {
  TIEMemoryView view(file.data(), file.size());
  TIETIFFIFDReader ifd;
  ifd.Stream = &view;
  uint64_t first = 0;
  int32_t count = 0;
  if (!ifd.ReadHeader(first) || !ifd.ReadIFD(0, count, first) || count <= 0) return false;
  if (count > 1 && !ifd.ReadIFD(1, count, first)) return false;
  const int64_t photometric = ifd.ReadInteger(262, -1);
  return photometric == 32803 || photometric == 34892;
}

void ReadMetadata(const std::vector<uint8_t>& file, TIOParams& p, const TProgressRec& load) {
  const bool tiffOrder =
      file.size() >= 8 && ((file[0] == 'I' && file[1] == 'I') || (file[0] == 'M' && file[1] == 'M'));
  const bool ciff = tiffOrder && file.size() >= 14 && std::memcmp(&file[6], "HEAPCCDR", 8) == 0;
  try {
    if (tiffOrder && !ciff) {
      ParseExifBlock(file.data(), file.size(), p, false, load.Limits);
      if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty() && ThumbnailDirectoryIsSensorData(file))
        p.EXIF_Bitmap->FreeImage(true);
      if (!p.EXIF_GPSLatitudeRef.empty() || p.EXIF_GPSLatitudeDegrees != 0 ||
          p.EXIF_GPSLatitudeMinutes != 0 || p.EXIF_GPSLatitudeSeconds != 0)
        p.EXIF_GPSVersionID = "2.2.0.0";
    } else {
      TIEMemoryView view(file.data(), file.size());
      ReadCiffHeap(view, p, load.Limits);
    }
  } catch (const EStreamError&) {
    // Metadata is optional: a broken structure leaves what was read.
  }
}

void UpdateExifPresent(TIOParams& p) {
  p.EXIF_HasEXIFData = !p.EXIF_Tags.empty() || !p.EXIF_Make.empty() || !p.EXIF_Model.empty() ||
                       !p.EXIF_DateTime.empty() || (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty()) ||
                       !p.EXIF_MakerNote.Empty();
}

// Copies an engine image (8 or 16 bits, 1 or 3 channels) into the bitmap row by row.
bool CopyProcessed(const libraw_processed_image_t& img, TIEBitmap& bmp, TProgressRec& progress) {
  if (img.type != LIBRAW_IMAGE_BITMAP || (img.colors != 1 && img.colors != 3) ||
      (img.bits != 8 && img.bits != 16))
    return false;
  const int64_t w = img.width, h = img.height, bpp = int64_t(img.colors) * img.bits / 8;
  if (w <= 0 || h <= 0 || int64_t(img.data_size) < w * h * bpp) return false;
  const TIEPixelFormat fmt =
      img.colors == 3 ? (img.bits == 16 ? ie48RGB : ie24RGB) : (img.bits == 16 ? ie16g : ie8g);
  if (!bmp.Allocate(int32_t(w), int32_t(h), fmt, -1, 255)) return false;
  int32_t last = -99;
  const double per = 100.0 / double(h);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* src = img.data + y * w * bpp;
    uint8_t* dst = bmp.Scanline(int32_t(y));
    if (fmt == ie24RGB) {
      for (int64_t x = 0; x < w; ++x) {  // engine order R, G, B into TRGB's B, G, R
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    } else {
      std::memcpy(dst, src, size_t(w * bpp));  // TRGB48 and 16-bit grey are native-order words too
    }
    if (!ReportProgress(progress, int32_t(double(y) * per), last)) return true;
  }
  return true;
}

// The engine's rotation (3 = 180, 5 = 90 counter-clockwise, 6 = 90 clockwise) as an EXIF orientation.
int32_t FlipToOrientation(int flip) {
  switch (flip) {
    case 3:
      return 3;
    case 5:
      return 8;
    case 6:
      return 6;
    default:
      return 1;
  }
}

bool DecodePreview(LibRaw& raw, TIEBitmap& bmp, TIOParams& p, int64_t fileSize, const TProgressRec& load) {
  const libraw_thumbnail_t& t = raw.imgdata.thumbnail;
  // A preview larger than the file or than the pixel limit is not worth unpacking.
  if (int64_t(t.tlength) > fileSize || int64_t(t.twidth) * t.theight > PixelLimit(load)) return false;
  if (raw.unpack_thumb() != LIBRAW_SUCCESS) return false;
  bool ok = false;
  if (t.tformat == LIBRAW_THUMBNAIL_JPEG && t.thumb && t.tlength > 0) {
    TIEMemoryView view(t.thumb, t.tlength);
    TIOParams jp;
    if (p.RAW_EmbeddedJpegLoading == ierlScaled) {
      jp.JPEG_Scale = ioJPEG_AUTOCALC;
      jp.LoadToWidth = p.RAW_GetExifThumbnail ? 200 : p.RAW_EmbeddedJpegMinWidth;
      jp.LoadToHeight = p.RAW_GetExifThumbnail ? 150 : p.RAW_EmbeddedJpegMinHeight;
    }
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Limits = load.Limits;
    try {
      DecodeJpegStream(view, &bmp, jp, progress,
                       {.ReadMetaTags = false, .ConsumeICC = false, .PreloadICC = false});
    } catch (const EStreamError&) {
      aborting = true;
    }
    ok = !aborting && !bmp.IsEmpty();
    if (ok && p.RAW_EmbeddedJpegLoading == ierlScaled) p.JPEG_Scale_Used = jp.JPEG_Scale_Used;
  } else if (t.tformat == LIBRAW_THUMBNAIL_BITMAP) {
    int err = 0;
    ProcessedImage img(raw.dcraw_make_mem_thumb(&err));
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Limits = load.Limits;
    ok = img && CopyProcessed(*img, bmp, progress);
  }
  if (!ok) return false;
  if (p.EnableAdjustOrientation()) ApplyExifOrientation(bmp, FlipToOrientation(raw.imgdata.sizes.flip));
  return true;
}

bool FullDecode(LibRaw& raw, TIEBitmap& bmp, TProgressRec& progress) {
  const libraw_image_sizes_t& s = raw.imgdata.sizes;
  const int64_t limit = PixelLimit(progress);
  if (int64_t(s.raw_width) * s.raw_height > limit || int64_t(s.width) * s.height > limit) return false;
  EngineWatch watch{&progress, std::chrono::steady_clock::now() + kDevelopBudget};
  raw.set_progress_handler(EngineProgress, &watch);
  const bool developed = raw.unpack() == LIBRAW_SUCCESS && !IsAborting(progress) &&
                         raw.dcraw_process() == LIBRAW_SUCCESS && !IsAborting(progress);
  raw.set_progress_handler(nullptr, nullptr);
  if (watch.late) SetAborting(progress, "the camera raw engine took too long");
  if (!developed) return false;
  int err = 0;
  ProcessedImage img(raw.dcraw_make_mem_image(&err));
  return img && CopyProcessed(*img, bmp, progress);
}

// Why the engine refused the file, in the words of our other reasons.
const char* OpenFailureReason(int err) {
  switch (err) {
    case LIBRAW_FILE_UNSUPPORTED:
      return "this camera raw format is not supported";
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_TOO_BIG:
      return "not enough memory for the image";
    case LIBRAW_IO_ERROR:
      return "the camera raw data is damaged or cut short";
    default:
      return "the camera raw file cannot be read";
  }
}

void ReadWithEngine(TStream& stream, TIEBitmap* bmp, TIOParams& p, bool paramsOnly, TProgressRec& progress) {
  // 1. The EXIF thumbnail, when asked for and present, is the whole answer.
  if (p.RAW_GetExifThumbnail && !paramsOnly && bmp) {
    if (p.EXIF_Bitmap) p.EXIF_Bitmap->FreeImage(true);
    const int64_t p0 = stream.Position();
    p.RAW_GetExifThumbnail = false;
    ReadWithEngine(stream, nullptr, p, true, progress);
    p.RAW_GetExifThumbnail = true;
    stream.SetPosition(p0);
    if (IsAborting(progress)) return;
    if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty()) {
      // ParseExifBlock has already turned it upright by EXIF_Orientation.
      bmp->Assign(*p.EXIF_Bitmap);
      return;
    }
  }

  // 2. The whole file in memory, for the engine and the metadata readers.
  const int64_t size = stream.Size() - stream.Position();
  if (size <= 0) return SetAborting(progress, "the file is empty");
  if (size > kMaxRawFileBytes) return SetAborting(progress, "the camera raw file is larger than 2 GB");
  std::vector<uint8_t> file;
  try {
    file.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return SetAborting(progress, "not enough memory for the file");
  }
  if (stream.Read(file.data(), size) != size) return SetAborting(progress, "the file ends early");

  // 3. Metadata.
  if (p.GetMetaData) ReadMetadata(file, p, progress);

  // The source outlives the processor, which reads from it until it is destroyed.
  TCameraRawBufferSource source(file.data(), file.size());
  std::unique_ptr<LibRaw> raw = NewCameraRawProcessor(PixelLimit(progress));
  if (!raw) return SetAborting(progress, "the camera raw decoder cannot be started");
  ApplyOptions(p, raw->imgdata.params);
  if (const int err = raw->open_datastream(&source); err != LIBRAW_SUCCESS) {
    UpdateExifPresent(p);
    if (source.Guard().Spent())
      return SetAborting(progress, "the camera raw header describes more data than the file holds");
    return SetAborting(progress, OpenFailureReason(err));
  }
  if (p.ImageIndex() >= std::max<int32_t>(int32_t(raw->imgdata.idata.raw_count), 1)) {
    p.SetImageCount(std::max<int32_t>(int32_t(raw->imgdata.idata.raw_count), 1));
    return SetAborting(progress, "the file has no such image");
  }
  ReportSizes(*raw, p);
  if (p.GetMetaData) FillExifFromEngine(*raw, p);
  UpdateExifPresent(p);
  // 4.
  if (paramsOnly || !bmp) return;

  // 5. Preview or full decode.
  const libraw_thumbnail_t& t = raw->imgdata.thumbnail;
  const bool hasPreview = t.twidth > 0 && t.theight > 0 && t.tlength > 0;
  const bool wanted = p.GetThumbnail() ||
                      (p.RAW_GetEmbeddedJpeg != 0 && hasPreview && t.twidth >= p.RAW_EmbeddedJpegMinWidth &&
                       t.theight >= p.RAW_EmbeddedJpegMinHeight);
  bool triedPreview = false;
  if (wanted && hasPreview) {
    triedPreview = true;
    if (DecodePreview(*raw, *bmp, p, size, progress)) return;
  }
  if (FullDecode(*raw, *bmp, progress)) {
    // The developed image may differ from the header's promise (odd sizes, non-square pixels).
    p.SetWidth(bmp->Width());
    p.SetHeight(bmp->Height());
    return;
  }
  if (IsAborting(progress)) return;
  // Raw data the engine cannot develop (or too large to) still shows through its preview.
  if (p.RAW_FallbackToEmbeddedJpeg && hasPreview && !triedPreview &&
      DecodePreview(*raw, *bmp, p, size, progress))
    return;
  bmp->FreeImage(true);
  SetAborting(progress, "the camera raw data cannot be developed");
}

}  // namespace

void DecodeCameraRawStream(TStream& Stream, TIEBitmap* Bitmap, TIOParams& IOParams, bool ParamsOnly,
                           TProgressRec& Progress) {
  if (ResolveCameraRawEngine(false) != TCameraRawEngine::LibRaw)
    return SetAborting(Progress, "no decoder for this format is available");
  try {
    ReadWithEngine(Stream, Bitmap, IOParams, ParamsOnly, Progress);
  } catch (const std::bad_alloc&) {
    if (Bitmap) Bitmap->FreeImage(true);
    SetAborting(Progress, "not enough memory for the image");
  }
}

}  // namespace lightbox
