// EXIF blocks are TIFF structures read by the TIFF family, which JPEG (and PNG, PSD, camera raw through it)
// may not see: the dispatch hands the reader down. These loads go through the dispatch, as an application's
// do.
#include <gtest/gtest.h>

#include "formats/jpeg/exif.h"
#include "formats/jpeg/testdata/exif_fixtures.h"
#include "formats/jpeg/testdata/jpeg_fixtures.h"
#include "formats/tiff/tiff_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/zizirarize.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

TEST(ExifThroughDispatch, TheTIFFReaderIsHandedDownAndTheThumbnailDecodes) {
  EXPECT_EQ(ExifTIFFReader(), &ReadExifTIFF);

  // An 8x6 JPEG thumbnail in IFD1 of a 64x48 image turned by orientation 6: the thumbnail is read, turned
  // upright, and the fields of the block reach the parameters.
  const auto thumb = testing::MakeJpeg({.w = 8, .h = 6, .jfif = false});
  testing::JpegFixture fixture{.w = 64, .h = 48};
  fixture.markers = {{JPEG_APP0 + 1, testing::MakeExifBlock({.orientation = 6, .thumbnail = thumb})}};
  const auto file = testing::MakeJpeg(fixture);
  for (bool paramsOnly : {false, true}) {
    ZIziraRiZE io;
    TMemoryStream s(file.data(), file.size());
    ASSERT_TRUE(paramsOnly ? io.ParamsFromStream(s, 0) : io.LoadFromStream(s)) << paramsOnly;
    const TIOParams& p = io.Params();
    EXPECT_TRUE(p.EXIF_HasEXIFData) << paramsOnly;
    EXPECT_EQ(p.EXIF_Orientation(), 6) << paramsOnly;
    ASSERT_TRUE(p.EXIF_Bitmap) << paramsOnly;
    EXPECT_EQ(p.EXIF_Bitmap->Width(), 6) << paramsOnly;
    EXPECT_EQ(p.EXIF_Bitmap->Height(), 8) << paramsOnly;
  }
}

}  // namespace
}  // namespace lightbox
