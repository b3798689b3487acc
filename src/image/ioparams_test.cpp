#include "image/ioparams.h"

#include <gtest/gtest.h>

#include "image/icc.h"
#include "image/iebitmap.h"
#include "image/settings.h"

namespace lightbox {
namespace {

TEST(IOParamsExif, ResetRestoresAbsentValues) {
  TIOParams p;
  p.EXIF_Tags = {271, 272};
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "maker";
  p.EXIF_MakerNote.Raw = {1, 2, 3};
  p.EXIF_Bitmap = std::make_shared<TIEBitmap>(4, 4, ie24RGB);
  p.EXIF_ExposureProgram = 2;
  p.EXIF_BrightnessValue = 3.5;
  p.EXIF_FNumber = 2.8;
  p.EXIF_GPSLatitudeDegrees = 45;
  p.EXIF_SubjectArea[3] = 7;
  p.EXIF_SubjectLocationY = 9;
  p.EXIF_ResolutionUnit = 2;
  p.SetEXIF_XResolution(72);
  p.ResetEXIF();
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_TRUE(p.EXIF_Make.empty());
  EXPECT_TRUE(p.EXIF_MakerNote.Empty());
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_EQ(p.EXIF_ExposureProgram, -1);
  EXPECT_EQ(p.EXIF_BrightnessValue, -1000.0);
  EXPECT_EQ(p.EXIF_ExposureBiasValue, -1000.0);
  EXPECT_EQ(p.EXIF_MaxApertureValue, -1000.0);
  EXPECT_EQ(p.EXIF_FNumber, -1.0);
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 0.0);
  EXPECT_EQ(p.EXIF_SubjectArea[3], -1);
  EXPECT_EQ(p.EXIF_SubjectLocationY, -1);
  EXPECT_EQ(p.EXIF_ResolutionUnit, 0);
  EXPECT_EQ(p.EXIF_XResolution(), 0.0);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 0);
  EXPECT_EQ(p.EXIF_XPRating, -1);
}

TEST(IOParamsExif, AssignExifDeepCopiesThumbnail) {
  TIOParams a, b;
  a.EXIF_Model = "m";
  a.EXIF_Bitmap = std::make_shared<TIEBitmap>(2, 3, ie8g);
  a.SetEXIF_Orientation(6);
  b.AssignEXIF(a);
  EXPECT_EQ(b.EXIF_Model, "m");
  ASSERT_NE(b.EXIF_Bitmap, nullptr);
  EXPECT_NE(b.EXIF_Bitmap.get(), a.EXIF_Bitmap.get());
  EXPECT_EQ(b.EXIF_Bitmap->Height(), 3);
  EXPECT_EQ(b.TIFF_Orientation(), 6);
}

TEST(IOParamsExif, GpsCoordinatesNormaliseAndSign) {
  TIOParams p;
  p.EXIF_GPSLatitudeDegrees = 45.5;
  p.EXIF_GPSLatitudeRef = "S";
  p.EXIF_GPSLongitudeDegrees = 10;
  p.EXIF_GPSLongitudeMinutes = 7.5;
  p.EXIF_GPSLongitudeRef = "E";
  p.AdjustGPSCoordinates();
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees, 45);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeMinutes, 30);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLongitudeMinutes, 7);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLongitudeSeconds, 30);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitude(), -45.5);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLongitude(), 10.125);
}

}  // namespace
}  // namespace lightbox

namespace lightbox {
namespace {

TEST(IOParamsDpi, UpdateDpiRules) {
  struct Case {
    double x, y;
    int32_t dpiX, dpiY;
  } cases[] = {
      {0, 0, 300, 300},                         // unknown resolution gives the defaults
      {72.5, -1, 72, 300},                      // ties round to even; -1 keeps the other axis
      {73.5, 96, 74, 96},    {1, 1, 300, 300},  // below 2 becomes the default
      {-1, 150.4, 300, 150},
  };
  for (const Case& c : cases) {
    TIOParams p;
    p.UpdateDpi(c.x, c.y);
    EXPECT_EQ(p.DpiX(), c.dpiX) << c.x;
    EXPECT_EQ(p.DpiY(), c.dpiY) << c.y;
  }
  TIOParams p;
  p.UpdateDpi(200, 100);
  EXPECT_EQ(p.EXIF_XResolution(), 200);
  EXPECT_EQ(p.EXIF_YResolution(), 100);
  p.SetEXIF_XResolution(150.9);
  EXPECT_EQ(p.DpiX(), 150);
  p.SetDpiY(50);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.DpiY(), 50);
  p.SetDpi(600);
  EXPECT_EQ(p.DpiX(), 600);
  EXPECT_EQ(p.DpiY(), 600);
}

TEST(IOParamsLinked, SettersKeepFieldsInStep) {
  TIOParams p;
  p.SetImageIndex(3);
  EXPECT_EQ(p.GIF_ImageIndex(), 3);
  EXPECT_EQ(p.TIFF_ImageIndex(), 3);
  EXPECT_EQ(p.ICO_ImageIndex(), 3);
  EXPECT_EQ(p.CUR_ImageIndex(), 3);
  p.SetGIF_ImageIndex(5);
  EXPECT_EQ(p.ImageIndex(), 5);
  p.SetImageCount(9);
  EXPECT_EQ(p.TIFF_ImageCount(), 9);
  EXPECT_EQ(p.GIF_ImageCount(), 9);
  EXPECT_EQ(p.AVI_FrameCount(), 9);
  EXPECT_EQ(p.MEDIAFILE_FrameCount(), 9);
  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation && p.JPEG_EnableAdjustOrientation);
  p.SetGetThumbnail(true);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail && p.RAW_GetExifThumbnail && p.ZEN_GetThumbnail);
  p.SetImageQuality(0.456);
  EXPECT_EQ(p.JPEG_Quality, 46);
  EXPECT_EQ(p.DICOM_JPEGQuality, 46);
  EXPECT_EQ(p.TIFF_JPEGQuality, 46);
  p.SetTIFF_Orientation(8);
  EXPECT_EQ(p.EXIF_Orientation(), 8);
  p.SetWidth(40);
  EXPECT_EQ(p.LoadToWidth, 40);
}

TEST(IOParamsLinked, ImageDelayTimeByFormat) {
  TIOParams p;
  p.GIF_DelayTime = 7;
  p.FileType = 2;
  EXPECT_EQ(p.ImageDelayTime(), 70);
  p.SetImageDelayTime(250);
  EXPECT_EQ(p.GIF_DelayTime, 25);
  p.FileType = 8;
  EXPECT_EQ(p.ImageDelayTime(), 0);
  p.FileType = 28;
  p.DICOM_FrameTime = 33.4;
  EXPECT_EQ(p.ImageDelayTime(), 33);
}

TEST(IOParamsCopy, AssignDeepCopiesColorMapAndLists) {
  TIOParams a;
  std::vector<TRGB> map(16);
  for (int i = 0; i < 16; ++i) map[size_t(i)] = TRGB{uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)};
  a.InitColorMap(16, map.data());
  a.GIF_Comments = {"hello"};
  a.Dict["k"] = "v";
  a.UpdateDpi(96, 72);
  a.SetImageIndex(2);
  a.InputICC().SetApplied(true);
  TIOParams b;
  b.Assign(a);
  ASSERT_EQ(b.ColorMapCount(), 16);
  EXPECT_NE(b.ColorMap(), a.ColorMap());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.ColorMap()[i], map[size_t(i)]);
  EXPECT_EQ(b.GIF_Comments, a.GIF_Comments);
  EXPECT_EQ(b.Dict.at("k"), "v");
  EXPECT_EQ(b.DpiY(), 72);
  EXPECT_EQ(b.GIF_ImageIndex(), 2);
  ASSERT_NE(b.InputICCOpt(), nullptr);
  EXPECT_NE(b.InputICCOpt(), a.InputICCOpt());
  a.FreeColorMap();
  EXPECT_EQ(a.ColorMapCount(), 0);
  EXPECT_EQ(b.ColorMapCount(), 16);
}

TEST(IOParamsReset, EmptySetMeansAllItems) {
  auto filled = [] {
    auto p = std::make_unique<TIOParams>();
    p->ImagingAnnot = {1};
    p->DICOM_Tags.push_back({});
    p->DICOM_RescaleSlope = 3;
    p->EXIF_Make = "m";
    p->JPEG_MarkerList = {{0xE1, {1}}, {0xE2, {2}}};
    p->IPTC_Info.push_back({});
    p->XMP_Info = "x";
    p->GIF_Comments = {"c"};
    p->PDF_Author = "a";
    p->TIFF_PhotoshopImageResources = {1};
    p->InputICC().SetApplied(true);
    p->Width = 77;
    return p;
  };
  auto p = filled();
  p->ResetInfo();
  EXPECT_TRUE(p->ImagingAnnot.empty());
  EXPECT_TRUE(p->DICOM_Tags.empty());
  EXPECT_EQ(p->DICOM_RescaleSlope, 1.0);
  EXPECT_TRUE(p->EXIF_Make.empty());
  EXPECT_TRUE(p->JPEG_MarkerList.empty());
  EXPECT_TRUE(p->IPTC_Info.empty());
  EXPECT_TRUE(p->XMP_Info.empty());
  EXPECT_TRUE(p->GIF_Comments.empty());
  EXPECT_TRUE(p->PDF_Author.empty());
  EXPECT_TRUE(p->TIFF_PhotoshopImageResources.empty());
  EXPECT_FALSE(p->InputICC().IsApplied());
  EXPECT_EQ(p->Width, 77);  // geometry is not metadata

  // One item alone touches only its own fields; JPEG markers keep the profile segments unless ICC goes too.
  p = filled();
  p->ResetInfo(MetaItem(ierJPEGMarkers));
  ASSERT_EQ(p->JPEG_MarkerList.size(), 1u);
  EXPECT_EQ(p->JPEG_MarkerList[0].Kind, 0xE2);
  EXPECT_EQ(p->EXIF_Make, "m");
  p->ResetInfo(MetaItem(ierJPEGMarkers) | MetaItem(ierICC));
  EXPECT_TRUE(p->JPEG_MarkerList.empty());
}

TEST(IOParamsDefaults, SetDefaultParamsAndAttachment) {
  TIEBitmap bmp(12, 7, ie8g);
  TIOParams p(&bmp);
  EXPECT_EQ(p.Width, 12);
  EXPECT_EQ(p.Height, 7);
  EXPECT_EQ(p.AttachedTo(), &bmp);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_RGB);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.DICOM_J2000Rate, 0.07);
  EXPECT_EQ(p.ICO_BitCount[0], 8);
  EXPECT_EQ(p.PS_Compression, ioPS_G4FAX);
  EXPECT_EQ(p.ZEN_SaveAsVersion, -1);
  EXPECT_GT(p.TGA_Date, 45000);  // today, in days since 1899-12-30
  p.BitsPerSample = 1;
  p.InitColorMap(2);
  p.SetDefaultParams();
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.ColorMapCount(), 0);
}

TEST(IOParamsStrings, BitDepthAndInfo) {
  struct Case {
    TIEPixelFormat f;
    TIOFileType out;
    int32_t bps, spp;
    const char* info;
  } cases[] = {
      {ie1g, 0, 1, 1, "10 x 5 pixels, 2 colors"},
      {ie8p, 0, 8, 1, "10 x 5 pixels, 256 colors"},
      {ie24RGB, 0, 8, 3, "10 x 5 pixels, 16777216 colors"},
      {ie32RGB, 0, 8, 4, "10 x 5 pixels, 16777216 colors"},
      {ie48RGB, 0, 16, 3, "10 x 5 pixels, 48 bit colors"},
      {ie48RGB, 2, 8, 3, "10 x 5 pixels, 16777216 colors"},
      {ieCMYK, 4, 8, 3, "10 x 5 pixels, 16777216 colors"},
      {ie16g, 0, 16, 1, "10 x 5 pixels, 65536 colors"},
  };
  for (const Case& c : cases) {
    TIOParams p;
    p.OriginalWidth = 10;
    p.OriginalHeight = 5;
    p.UpdateBitDepth(c.f, c.out);
    EXPECT_EQ(p.BitsPerSample, c.bps) << int(c.f);
    EXPECT_EQ(p.SamplesPerPixel, c.spp) << int(c.f);
    EXPECT_EQ(p.ImageInfoStr(), c.info) << int(c.f);
  }
  TIOParams p;
  p.UpdateBitDepth(ieCMYK, 0);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_CMYK);
  EXPECT_EQ(p.JPEG_ColorSpace, ioJPEG_CMYK);
  p.BitsPerSample = 32;
  p.SamplesPerPixel = 3;
  EXPECT_EQ(p.ImageInfoStr(), "RGB HDR");
  p.FileType = 8;
  EXPECT_EQ(p.FileTypeStr(), "Portable Network Graphics");
}

}  // namespace
}  // namespace lightbox
