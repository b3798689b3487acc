// TIOParams: everything known about an image file apart from its pixels.
//
// Plain fields are public members named as the parameters are known to callers. Fields that keep others in
// step (ImageIndex, ImageCount, the DPI, orientation...) are reached through accessor pairs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/file_types.h"
#include "image/ie_types.h"
#include "image/settings.h"

namespace lightbox {

class TIEBitmap;
class TIEICC;
class ZIziraRiZE;

// ---- Per-format enumerations ----------------------------------------------------------------------------
enum TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED,
  ioTIFF_CCITT1D,
  ioTIFF_G3FAX1D,
  ioTIFF_G3FAX2D,
  ioTIFF_G4FAX,
  ioTIFF_LZW,
  ioTIFF_OLDJPEG,
  ioTIFF_JPEG,
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,
  ioTIFF_DEFLATE,
  ioTIFF_UNKNOWN
};
enum TIOTIFFPhotometInterpret : uint8_t {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB
};
enum TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };
enum TIEGIFAction : uint8_t {
  ioGIF_None = 0,
  ioGIF_DontRemove = 1,
  ioGIF_DrawBackground = 2,
  ioGIF_RestorePrev = 3
};
enum TIOJPEGColorspace : uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE, ioJPEG_LOW };
enum TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
enum TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOJ2000ScalableBy : uint8_t { ioJ2000_Rate, ioJ2000_Resolution, ioJ2000_Layer };
enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIOBMPVersion : uint8_t {
  ioBMP_BM,
  ioBMP_BM3,
  ioBMP_BMOS2V1,
  ioBMP_BMOS2V2,
  ioBMP_V3,
  ioBMP_V4,
  ioBMP_V5
};
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOICOFormat : uint8_t { ieifICO, ieifPNG };
enum TIEDicomCompression : uint8_t {
  iedcUncompressed,
  iedcJPEG,
  iedcJPEGLossless,
  iedcJ2000,
  iedcRLE,
  iedcJPEGLS,
  iedcOther
};
enum TIERawCSpace : uint8_t { iercsRAW, iercsSRGB, iercsADOBE, iercsWIDE, iercsPROPHOTO, iercsXYZ };
enum TIOPSCompression : uint8_t { ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };
enum TIOPDFCompression : uint8_t { ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_G3FAX2D, ioPDF_JPEG };

// The imaging-service codec that decoded an image (platform formats only).
// Where the directories of one multi-page file lie, found once and kept by the parameter record of the
// component that loads its pages one by one. Key names the file and its state (path, device, inode, size,
// modification time), so a changed or different file is walked afresh.
struct TIEPageIndex {
  std::string Key;
  std::vector<uint64_t> Offsets;  // one per page, in page order
};

// What the pages of one file, loaded one by one through the same parameter record, have taken of the
// allowance a short file gets for image its data cannot fill. The pages share one allowance, so that many
// small unbacked pages cannot add up to gigabytes between them. Key names the file as TIEPageIndex's does.
struct TIEUnbackedLedger {
  std::string Key;
  std::map<int32_t, int64_t> Pages;  // page index -> pixels its data cannot fill
};

struct TIEWICCodecInfo {
  std::string FriendlyName, Author, Version, MimeTypes, FileExtensions;
  friend bool operator==(const TIEWICCodecInfo&, const TIEWICCodecInfo&) = default;
};

// The metadata items ResetInfo clears (an empty set means all).
enum TIEMetaInfoItem : uint8_t {
  ierAnnotations,
  ierDicomTags,
  ierEXIF,
  ierICC,
  ierJPEGMarkers,
  ierIPTC,
  ierXMP,
  ierOtherTextMeta,
  ierOtherResources
};
using TIEMetaInfoItems = uint16_t;  // bit n = TIEMetaInfoItem n
constexpr TIEMetaInfoItems ierAll = 0x1FF;
constexpr TIEMetaInfoItems MetaItem(TIEMetaInfoItem i) {
  return TIEMetaInfoItems(1u << i);
}

// Free-form key/value store filled by some readers.
using TIEDictionary = std::map<std::string, std::string>;

// One saved JPEG marker (kind, bytes).
struct TIEJpegMarker {
  uint8_t Kind = 0;
  std::vector<uint8_t> Data;
};

// One IPTC dataset.
struct TIEIPTCItem {
  int32_t Record = 0;
  int32_t DataSet = 0;
  std::vector<uint8_t> Data;
};

// One DICOM element kept in DICOM_Tags.
struct TIEDicomTag {
  uint16_t Group = 0;
  uint16_t Element = 0;
  std::string VR;
  std::vector<uint8_t> Data;
  std::vector<std::vector<TIEDicomTag>> Items;  // sequences: one tag list per item
};

// The EXIF tag ids met while reading (tag list of the EXIF group).
using TIEExifTagList = std::vector<int32_t>;

// Where the offsets inside a maker note count from.
enum TIEEXIFMakerNoteBase : uint8_t { iemnAbsolute, iemnTIFFHeader, iemnEXIFSegment };
enum TIEEXIFMakerNoteHeader : uint8_t { iemnNONE, iemnTIFF, iemnIFDOFFSET };
enum TIEEXIFMakerNoteByteOrder : uint8_t {
  ieboFromEXIF,
  ieboFromTIFFHeader,
  ieboLittleEndian,
  ieboBigEndian
};

// One row of the maker-note device table.
struct TIEEXIFMakerNoteDeviceInfo {
  std::vector<uint8_t> signature;
  int32_t sigbypass = 0;
  TIEEXIFMakerNoteBase base = iemnAbsolute;
  TIEEXIFMakerNoteHeader headerType = iemnNONE;
  bool TIFFHeader = false;
  TIEEXIFMakerNoteByteOrder byteOrder = ieboFromEXIF;
};

// The EXIF maker note: the raw bytes as stored and, when it was parsed, the device it matched and its IFD
// rewritten into a compact stream of its own (entries of 12 bytes: tag, type, count, value or offset, with
// offsets counted from the start of Ifd; in the byte order given by LittleEndian).
struct TIETagsHandler {
  std::vector<uint8_t> Raw;
  bool Parsed = false;
  int32_t DeviceIndex = -1;  // row of the device table, -1 when none matched
  TIEEXIFMakerNoteDeviceInfo Device;
  bool LittleEndian = true;
  std::vector<uint8_t> Ifd;
  int32_t EntryCount = 0;

  void Clear() { *this = TIETagsHandler{}; }
  bool Empty() const { return Raw.empty() && Ifd.empty(); }
};

// The maker-note device table, matched in order against the start of the note (first match wins).
const std::vector<TIEEXIFMakerNoteDeviceInfo>& IEMakerNoteDevices();

// The EXIF group of TIOParams, kept together so ResetEXIF and the EXIF-block readers can reset and copy it
// as one. ResetEXIF restores exactly these defaults.
struct TIEExifFields {
  // EXIF, GPS and interoperability values, EXIF_Tags .. EXIF_SubjectLocationY.
  // Defaults are the "absent" values ResetEXIF restores: -1 for integers and most rationals, -1000 for
  // brightness, exposure bias and maximum aperture, 0 for the GPS values, empty text.
  TIEExifTagList EXIF_Tags;  // ids of the EXIF tags met, in file order
  bool EXIF_HasEXIFData = false;
  std::shared_ptr<TIEBitmap> EXIF_Bitmap;  // embedded thumbnail, when read
  TIETagsHandler EXIF_MakerNote;
  std::string EXIF_ImageDescription, EXIF_Make, EXIF_Model;
  // EXIF_XResolution / EXIF_YResolution are accessors of TIOParams (they move the DPI).
  int32_t EXIF_ResolutionUnit = 0;
  std::string EXIF_Software, EXIF_Artist, EXIF_DateTime, EXIF_Copyright;
  double EXIF_WhitePoint[2]{-1, -1};
  double EXIF_PrimaryChromaticities[6]{-1, -1, -1, -1, -1, -1};
  double EXIF_YCbCrCoefficients[3]{-1, -1, -1};
  int32_t EXIF_YCbCrPositioning = -1;
  double EXIF_ReferenceBlackWhite[6]{-1, -1, -1, -1, -1, -1};
  // EXIF_Orientation is an accessor of TIOParams shared with TIFF_Orientation.
  double EXIF_ExposureTime = -1;
  double EXIF_FNumber = -1;
  int32_t EXIF_ExposureProgram = -1;
  int32_t EXIF_ISOSpeedRatings[2]{0, 0};
  std::string EXIF_ExifVersion, EXIF_DateTimeOriginal, EXIF_DateTimeDigitized;
  double EXIF_CompressedBitsPerPixel = 0;
  double EXIF_ShutterSpeedValue = -1;
  double EXIF_ApertureValue = -1;
  double EXIF_BrightnessValue = -1000;
  double EXIF_ExposureBiasValue = -1000;
  double EXIF_MaxApertureValue = -1000;
  double EXIF_SubjectDistance = -1;
  int32_t EXIF_MeteringMode = -1;
  int32_t EXIF_LightSource = -1;
  int32_t EXIF_Flash = -1;
  double EXIF_FocalLength = -1;
  std::string EXIF_SubsecTime, EXIF_SubsecTimeOriginal, EXIF_SubsecTimeDigitized;
  // Time-zone offsets of DateTime, DateTimeOriginal and DateTimeDigitized ("+01:00").
  std::string EXIF_OffsetTime, EXIF_OffsetTimeOriginal, EXIF_OffsetTimeDigitized;
  std::string EXIF_FlashPixVersion;
  int32_t EXIF_ColorSpace = -1;
  int32_t EXIF_ExifImageWidth = 0, EXIF_ExifImageHeight = 0;
  std::string EXIF_RelatedSoundFile;
  double EXIF_FocalPlaneXResolution = -1, EXIF_FocalPlaneYResolution = -1;
  int32_t EXIF_FocalPlaneResolutionUnit = -1;
  double EXIF_ExposureIndex = -1;
  int32_t EXIF_SensingMethod = -1;
  int32_t EXIF_FileSource = -1;
  int32_t EXIF_SceneType = -1;
  std::string EXIF_UserComment;      // decoded text (UTF-8)
  std::string EXIF_UserCommentCode;  // the 8-byte character code, as stored
  // Windows "XP" tags (stored as UTF-16, kept here as UTF-8).
  int32_t EXIF_XPRating = -1;
  std::string EXIF_XPTitle, EXIF_XPComment, EXIF_XPAuthor, EXIF_XPKeywords, EXIF_XPSubject;
  int32_t EXIF_ExposureMode = -1;
  int32_t EXIF_WhiteBalance = -1;
  double EXIF_DigitalZoomRatio = -1;
  int32_t EXIF_FocalLengthIn35mmFilm = -1;
  int32_t EXIF_SceneCaptureType = -1;
  int32_t EXIF_GainControl = -1;
  int32_t EXIF_Contrast = -1;
  int32_t EXIF_Saturation = -1;
  int32_t EXIF_Sharpness = -1;
  int32_t EXIF_SubjectDistanceRange = -1;
  std::string EXIF_ImageUniqueID;
  double EXIF_Gamma = -1;
  std::string EXIF_CameraOwnerName, EXIF_BodySerialNumber, EXIF_LensMake, EXIF_LensModel,
      EXIF_LensSerialNumber;
  // GPS: coordinates in three parts (degrees, minutes, seconds); refs and free text as stored.
  std::string EXIF_GPSVersionID;
  std::string EXIF_GPSLatitudeRef;
  double EXIF_GPSLatitudeDegrees = 0, EXIF_GPSLatitudeMinutes = 0, EXIF_GPSLatitudeSeconds = 0;
  std::string EXIF_GPSLongitudeRef;
  double EXIF_GPSLongitudeDegrees = 0, EXIF_GPSLongitudeMinutes = 0, EXIF_GPSLongitudeSeconds = 0;
  std::string EXIF_GPSAltitudeRef;  // the integer written as decimal text
  double EXIF_GPSAltitude = 0;
  double EXIF_GPSTimeStampHour = 0, EXIF_GPSTimeStampMinute = 0, EXIF_GPSTimeStampSecond = 0;
  std::string EXIF_GPSSatellites, EXIF_GPSStatus, EXIF_GPSMeasureMode;
  double EXIF_GPSDOP = 0;
  std::string EXIF_GPSSpeedRef;
  double EXIF_GPSSpeed = 0;
  std::string EXIF_GPSTrackRef;
  double EXIF_GPSTrack = 0;
  std::string EXIF_GPSImgDirectionRef;
  double EXIF_GPSImgDirection = 0;
  std::string EXIF_GPSMapDatum;
  std::string EXIF_GPSDestLatitudeRef;
  double EXIF_GPSDestLatitudeDegrees = 0, EXIF_GPSDestLatitudeMinutes = 0, EXIF_GPSDestLatitudeSeconds = 0;
  std::string EXIF_GPSDestLongitudeRef;
  double EXIF_GPSDestLongitudeDegrees = 0, EXIF_GPSDestLongitudeMinutes = 0, EXIF_GPSDestLongitudeSeconds = 0;
  std::string EXIF_GPSDestBearingRef;
  double EXIF_GPSDestBearing = 0;
  std::string EXIF_GPSDestDistanceRef;
  double EXIF_GPSDestDistance = 0;
  std::string EXIF_GPSDateStamp;
  // Interoperability IFD.
  std::string EXIF_InteropIndex, EXIF_InteropVersion;
  int32_t EXIF_SubjectArea[4]{-1, -1, -1, -1};
  int32_t EXIF_SubjectLocationX = -1, EXIF_SubjectLocationY = -1;
};

// The plain, copyable fields of TIOParams with their defaults; SetDefaultParams restores them.
struct TIOParamsFields : TIEExifFields {
  // ---- Common fields ----------------------------------------------------------------------------------
  std::string Filename;
  TIOFileType FileType = 0;
  int32_t BitsPerSample = 8;
  int32_t SamplesPerPixel = 3;
  int32_t Width = 0, Height = 0;
  int32_t OriginalWidth = 0, OriginalHeight = 0;
  bool AutoScaleImport = false;
  int32_t LoadToWidth = 0, LoadToHeight = 0;
  bool NativePixelFormat = false;
  bool GetMetaData = true;
  bool IsResource = false;
  bool Lossless = false;
  TIEDictionary Dict;
  std::vector<TIEIPTCItem> IPTC_Info;
  std::string XMP_Info;
  std::vector<uint8_t> ImagingAnnot;
  std::vector<uint8_t> DorodAvAvazi;
  // What a load that succeeded had to overlook (damaged data after the picture, a frame cut short...): how
  // many times, and the distinct texts (the first kMaxLoadWarnings of them).
  int32_t LoadWarningCount = 0;
  std::vector<std::string> LoadWarnings;

  // ---- TIFF ----
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  int32_t TIFF_SubIndex = -1;
  int32_t TIFF_NewSubfileType = 0;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_RGB;
  int32_t TIFF_PlanarConf = 1;
  int32_t TIFF_XPos = 0, TIFF_YPos = 0;
  int32_t TIFF_GetTile = -1;
  // The last multi-page file's directory offsets (kept across loads; shared and never changed once made).
  std::shared_ptr<const TIEPageIndex> TIFF_PageIndex;
  // The unbacked pixels of the last file's pages (kept across loads).
  TIEUnbackedLedger TIFF_Unbacked;
  std::string TIFF_DocumentName, TIFF_ImageDescription, TIFF_PageName;
  int32_t TIFF_PageNumber = -1;
  int32_t TIFF_PageCount = -1;
  bool TIFF_EnableAdjustOrientation = false;
  int32_t TIFF_JPEGQuality = 80;
  TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  int32_t TIFF_ZIPCompression = 1;
  int32_t TIFF_StripCount = 0;
  int32_t TIFF_FillOrder = 1;
  TIOByteOrder TIFF_ByteOrder = ioLittleEndian;
  std::vector<uint8_t> TIFF_PhotoshopImageResources;
  std::vector<uint8_t> TIFF_PhotoshopImageSourceData;
  bool TIFF_BigTIFF = false;
  bool TIFF_Normalize32fImages = true;

  // ---- GIF ----
  std::string GIF_Version = "GIF89a";
  int32_t GIF_XPos = 0, GIF_YPos = 0;
  int32_t GIF_DelayTime = 0;  // hundredths of a second
  bool GIF_FlagTranspColor = false;
  TRGB GIF_TranspColor{};
  bool GIF_Interlaced = false;
  int32_t GIF_WinWidth = 0, GIF_WinHeight = 0;
  TRGB GIF_Background{};
  int32_t GIF_Ratio = 0;
  std::vector<std::string> GIF_Comments;
  TIEGIFAction GIF_Action = ioGIF_DrawBackground;
  bool GIF_RAWLoad = false;

  // ---- JPEG ----
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  int32_t JPEG_Quality = 80;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false;
  int32_t JPEG_Smooth = 0;
  bool JPEG_Progressive = false;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  std::vector<TIEJpegMarker> JPEG_MarkerList;
  int32_t JPEG_Scale_Used = 1;
  int32_t JPEG_WarningTot = 0;
  int32_t JPEG_WarningCode = 0;
  bool JPEG_EnableAdjustOrientation = false;
  bool JPEG_GetExifThumbnail = false;

  // ---- JPEG 2000 ----
  TIOJ2000ColorSpace J2000_ColorSpace = ioJ2000_RGB;
  double J2000_Rate = 0.95;
  TIOJ2000ScalableBy J2000_ScalableBy = ioJ2000_Rate;
  int32_t J2000_SubSamplingH = 1, J2000_SubSamplingV = 1;
  int32_t J2000_Reduce = 0;
  double J2000_Quality = 100.0;

  // ---- PCX ----
  int32_t PCX_Version = 5;
  TIOPCXCompression PCX_Compression = ioPCX_RLE;

  // ---- BMP ----
  TIOBMPVersion BMP_Version = ioBMP_BM3;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;

  // ---- ICO, CUR ----
  TRGB ICO_Background{255, 255, 255};
  TIOICOFormat ICO_Format = ieifICO;
  int32_t CUR_XHotSpot = 0, CUR_YHotSpot = 0;
  TRGB CUR_Background{255, 255, 255};
  struct IcoSize {
    int32_t cx = 0, cy = 0;
  };
  IcoSize ICO_Sizes[32]{};
  int32_t ICO_BitCount[32]{8};

  // ---- PNG ----
  bool PNG_Interlaced = false;
  TRGB PNG_Background{};
  int32_t PNG_Filter = 0;
  int32_t PNG_Compression = 5;
  int32_t PNG_DelayTime = 0;  // milliseconds an animated PNG's frame shows
  std::vector<std::string> PNG_TextKeys, PNG_TextValues, PNG_Chunks;

  // ---- DICOM ----
  std::vector<TIEDicomTag> DICOM_Tags;
  double DICOM_WindowCenterOffset = 0;
  double DICOM_Range = 0;
  int32_t DICOM_JPEGQuality = 80;
  double DICOM_J2000Rate = 0.07;
  double DICOM_RescaleIntercept = 0;
  double DICOM_RescaleSlope = 1.0;
  double DICOM_WindowCenter = 0;
  double DICOM_WindowWidth = 0;
  TIEDicomCompression DICOM_Compression = iedcUncompressed;
  bool DICOM_ContainsImage = true;
  int32_t DICOM_RangeAdjusted = 0;
  double DICOM_FrameTime = 0;  // milliseconds per frame, when the file gives one

  // ---- TGA ----
  int32_t TGA_XPos = 0, TGA_YPos = 0;
  bool TGA_Compressed = true;
  std::string TGA_Descriptor, TGA_Author;
  double TGA_Date = 0;  // days since 1899-12-30 (0 = unset; SetDefaultParams sets today)
  std::string TGA_ImageName;
  TRGB TGA_Background{};
  double TGA_AspectRatio = 1.0;
  double TGA_Gamma = 2.2;
  bool TGA_GrayLevel = false;

  // ---- PNM ----
  std::vector<std::string> PXM_Comments;

  // ---- PSD ----
  bool PSD_LoadLayers = false;
  bool PSD_ReplaceLayers = true;
  bool PSD_HasPremultipliedAlpha = false;
  bool PSD_HasMergedImage = true;
  bool PSD_LargeDocumentFormat = false;
  std::string PSD_SelectLayer;

  // ---- Camera raw ----
  bool RAW_HalfSize = false;
  double RAW_Gamma = 2.222, RAW_GammaToeSlope = 4.5, RAW_Bright = 1.0, RAW_RedScale = 1.0,
         RAW_BlueScale = 1.0;
  bool RAW_QuickInterpolate = true;
  int32_t RAW_Interpolation = 0;
  bool RAW_UseAutoWB = false, RAW_UseCameraWB = false, RAW_FourColorRGB = false;
  TIERawCSpace RAW_OutputColorSpace = iercsSRGB;
  int32_t RAW_GetEmbeddedJpeg = 0;
  int32_t RAW_EmbeddedJpegLoading = 0;
  int32_t RAW_EmbeddedJpegMinWidth = 800, RAW_EmbeddedJpegMinHeight = 800;
  std::string RAW_Camera;
  bool RAW_GetExifThumbnail = false;
  bool RAW_AutoAdjustColors = false;
  std::string RAW_ExtraParams;
  bool RAW_AutoBright = true;
  int32_t RAW_Highlight = 0;
  double RAW_UserWhiteBalance[4]{};
  bool RAW_FallbackToEmbeddedJpeg = true;

  // ---- Raw bitmap ----
  int32_t BMPRAW_ChannelOrder = 0, BMPRAW_Planes = 0, BMPRAW_RowAlign = 8, BMPRAW_HeaderSize = 0,
          BMPRAW_DataFormat = 0;

  // ---- Platform formats and writer-only groups (plain storage) ----
  double AVI_FrameDelayTime = 0;
  double MEDIAFILE_FrameDelayTime = 0;
  // Display time of the loaded animation frame, in milliseconds (0 for still images).
  int32_t WEBP_DelayTime = 0;
  int32_t JXL_DelayTime = 0;
  int32_t PS_PaperWidth = 595, PS_PaperHeight = 842;
  int32_t PDF_PaperWidth = 595, PDF_PaperHeight = 842;
  TIOPSCompression PS_Compression = ioPS_G4FAX;
  std::string PS_Title = "No Title";
  TIOPDFCompression PDF_Compression = ioPDF_G4FAX;
  std::string PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer;
  bool ZEN_GetThumbnail = false;
  std::string ZEN_Description;
  int32_t ZEN_Compression = -1;
  bool ZEN_StoreBackground = true;
  int32_t ZEN_SaveAsVersion = -1;
  int32_t SVG_ImageCompression = 8;
  bool SVG_Scale = false;
  std::string SVG_Title;
  TIEWICCodecInfo WIC_Codec;
};

class TIOParams : public TIOParamsFields {
 public:
  // Attaches to a component or a bitmap; anything else counts as none.
  explicit TIOParams(TIEBitmap* attachTo = nullptr);
  explicit TIOParams(ZIziraRiZE* attachTo);
  ~TIOParams();
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  void SetDefaultParams();
  // Sets the loaded size together with the requested load size.
  void SetWidth(int32_t w) { Width = LoadToWidth = w; }
  void SetHeight(int32_t h) { Height = LoadToHeight = h; }
  void ResetInfo(TIEMetaInfoItems items = 0);
  // Records that the load went on past a fault; the text says what was overlooked.
  void AddLoadWarning(std::string_view text);
  static constexpr size_t kMaxLoadWarnings = 16;
  // Restores every EXIF, GPS and interoperability field to "absent" (thumbnail and maker note dropped).
  void ResetEXIF();
  // Copies the EXIF group (deep copy of the thumbnail), the EXIF resolution and the orientation.
  void AssignEXIF(const TIOParams& source);
  // Normalises the four GPS coordinates: a fractional degree or minute part is carried down, so every
  // coordinate reads as whole degrees, whole minutes and seconds.
  void AdjustGPSCoordinates();
  // Signed decimal degrees of the GPS position (south and west negative); 0 when absent.
  double EXIF_GPSLatitude() const;
  double EXIF_GPSLongitude() const;
  void Assign(const TIOParams& source);

  void InitColorMap(int32_t count, const TRGB* source = nullptr);
  void FreeColorMap();
  TRGB* ColorMap() { return colorMap_.empty() ? nullptr : colorMap_.data(); }
  const TRGB* ColorMap() const { return colorMap_.empty() ? nullptr : colorMap_.data(); }
  int32_t ColorMapCount() const { return int32_t(colorMap_.size()); }

  // Resolution.
  void UpdateDpi(double xRes, double yRes);
  void SetDpi(double v) { UpdateDpi(v, v); }
  int32_t DpiX() const { return dpiX_; }
  int32_t DpiY() const { return dpiY_; }
  void SetDpiX(double v) { UpdateDpi(v, -1); }
  void SetDpiY(double v) { UpdateDpi(-1, v); }
  // Stores the resolution as read, without defaulting values below 2 (for readers that combine several
  // sources before the validity step).
  void SetDpiRaw(int32_t x, int32_t y) {
    dpiX_ = x;
    dpiY_ = y;
  }
  double EXIF_XResolution() const { return exifXRes_; }
  double EXIF_YResolution() const { return exifYRes_; }
  void SetEXIF_XResolution(double v);
  void SetEXIF_YResolution(double v);

  // Frame fields kept in step.
  int32_t ImageIndex() const { return imageIndex_; }
  void SetImageIndex(int32_t v);
  int32_t ImageCount() const { return imageCount_; }
  void SetImageCount(int32_t v);
  int32_t TIFF_ImageIndex() const { return tiffImageIndex_; }
  int32_t GIF_ImageIndex() const { return gifImageIndex_; }
  int32_t ICO_ImageIndex() const { return icoImageIndex_; }
  int32_t CUR_ImageIndex() const { return curImageIndex_; }
  void SetTIFF_ImageIndex(int32_t v) { SetImageIndex(v); }
  void SetGIF_ImageIndex(int32_t v) { SetImageIndex(v); }
  void SetICO_ImageIndex(int32_t v) { SetImageIndex(v); }
  void SetCUR_ImageIndex(int32_t v) { SetImageIndex(v); }
  int32_t TIFF_ImageCount() const { return tiffImageCount_; }
  int32_t GIF_ImageCount() const { return gifImageCount_; }
  void SetTIFF_ImageCount(int32_t v) { SetImageCount(v); }
  void SetGIF_ImageCount(int32_t v) { SetImageCount(v); }
  int32_t AVI_FrameCount() const { return aviFrameCount_; }
  int32_t MEDIAFILE_FrameCount() const { return mediaFrameCount_; }

  int32_t ImageDelayTime() const;
  void SetImageDelayTime(int32_t ms);
  double ImageQuality() const { return imageQuality_; }
  void SetImageQuality(double q);
  bool EnableAdjustOrientation() const { return enableAdjustOrientation_; }
  void SetEnableAdjustOrientation(bool v);
  bool GetThumbnail() const { return getThumbnail_; }
  void SetGetThumbnail(bool v);
  int32_t TIFF_Orientation() const { return orientation_; }
  int32_t EXIF_Orientation() const { return orientation_; }
  void SetTIFF_Orientation(int32_t v) { orientation_ = v; }
  void SetEXIF_Orientation(int32_t v) { orientation_ = v; }

  void UpdateBitDepth(int pixelFormat, TIOFileType outputFileType);
  std::string FileTypeStr() const;
  std::string ImageInfoStr() const;

  // Colour profiles, created on first access.
  TIEICC& InputICC();
  TIEICC& OutputICC();
  TIEICC& DefaultICC();
  TIEICC* InputICCOpt() { return inputICC_.get(); }
  TIEICC* DefaultICCOpt() { return defaultICC_.get(); }

  void* AttachedTo() const { return attachedTo_; }
  bool AttachedToComponent() const { return attachedComponent_ != nullptr; }

 private:
  void Init(void* attach, bool isComponent);
  void* attachedTo_ = nullptr;
  ZIziraRiZE* attachedComponent_ = nullptr;
  TIEBitmap* attachedBitmap_ = nullptr;
  std::vector<TRGB> colorMap_;
  int32_t dpiX_ = 300, dpiY_ = 300;
  double exifXRes_ = 0, exifYRes_ = 0;
  int32_t imageIndex_ = 0, tiffImageIndex_ = 0, gifImageIndex_ = 0, icoImageIndex_ = 0, curImageIndex_ = 0;
  int32_t imageCount_ = 0, tiffImageCount_ = 0, gifImageCount_ = 0, aviFrameCount_ = 0, mediaFrameCount_ = 0;
  double imageQuality_ = 0.8;
  bool enableAdjustOrientation_ = false;
  bool getThumbnail_ = false;
  int32_t orientation_ = 1;
  std::unique_ptr<TIEICC> inputICC_, outputICC_, defaultICC_;
};

}  // namespace lightbox
