#include "image/ioparams.h"

#include <gtest/gtest.h>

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
