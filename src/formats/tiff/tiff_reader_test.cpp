// The TIFF container: pages, sub-IFDs, tags into the parameters, EXIF/GPS, maker note, orientation.
#include "formats/tiff/tiff_reader.h"

#include <gtest/gtest.h>

#include "formats/jpeg/jpeg_reader.h"
#include "formats/tiff/tiff_test_util.h"
#include "image/icc.h"
#include "image/settings.h"
#include "metadata/exif_orientation.h"

namespace lightbox {
namespace {

using testing::BuildTiff;
using testing::Chars;
using testing::LoadTiff;
using testing::TiffBuilder;
using testing::TiffPage;
using testing::TiffTag;

TiffPage Gray(int w, int h, uint8_t value, std::vector<TiffTag> extra = {}) {
  TiffPage p;
  p.Width = w, p.Height = h;
  p.Tags = {{258, 3, {8}}, {262, 3, {1}}, {277, 3, {1}}};
  for (auto& t : extra) p.Tags.push_back(t);
  p.Strips = {std::vector<uint8_t>(size_t(w * h), value)};
  return p;
}

struct ParamsRead {
  TIOParams Params;
  bool Aborting = false;
  int32_t Pages = 0;
};
std::unique_ptr<ParamsRead> ReadParams(const std::vector<uint8_t>& file, int index = 0,
                                       bool exifData = false) {
  auto r = std::make_unique<ParamsRead>();
  r->Params.SetImageIndex(index);
  TMemoryStream s(file);
  TProgressRec pr;
  pr.Aborting = &r->Aborting;
  std::unique_ptr<TIEMask> mask;
  ReadTIFFStream(nullptr, s, r->Pages, r->Params, pr, mask,
                 {.ParamsOnly = true, .IgnoreAlpha = true, .IsEXIFData = exifData});
  return r;
}

TEST(TiffContainer, PagesAreCountedAndSelected) {
  std::vector<uint8_t> file = BuildTiff({Gray(1, 1, 10), Gray(2, 1, 20), Gray(3, 1, 30)});
  for (int i = 0; i < 3; ++i) {
    auto r = LoadTiff(file, [&](TIOParams& p) { p.SetImageIndex(i); });
    ASSERT_FALSE(r->Aborting) << i;
    EXPECT_EQ(r->Result, 3);
    EXPECT_EQ(r->Params.ImageCount(), 3);
    EXPECT_EQ(r->Bitmap.Width(), i + 1);
    EXPECT_EQ(r->Bitmap.Pixels(0, 0).g, (i + 1) * 10);
  }
  // A page at the count: params-only reports the count without aborting, a load fails.
  auto p = ReadParams(file, 3);
  EXPECT_FALSE(p->Aborting);
  EXPECT_EQ(p->Pages, 3);
  EXPECT_EQ(p->Params.Width, 0);
  auto r = LoadTiff(file, [](TIOParams& q) { q.SetImageIndex(3); });
  EXPECT_TRUE(r->Aborting);
  EXPECT_EQ(r->Result, -1);
}

TEST(TiffContainer, ChainLoopCountsEachPageOnce) {
  // Two directories, the second pointing back to the first.
  std::vector<uint8_t> file = BuildTiff({Gray(1, 1, 5), Gray(1, 1, 6)});
  auto first = ReadParams(file);
  ASSERT_EQ(first->Pages, 2);
  // Patch the second IFD's next offset (last 4 bytes before its out-of-line values) to the first IFD: find
  // the first IFD offset from the header and the second's from the first's next field.
  auto u32 = [&](size_t at) {
    return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
  };
  const uint32_t ifd0 = u32(4);
  const uint16_t n0 = uint16_t(file[ifd0] | file[ifd0 + 1] << 8);
  const uint32_t ifd1 = u32(ifd0 + 2 + 12 * n0);
  const uint16_t n1 = uint16_t(file[ifd1] | file[ifd1 + 1] << 8);
  const size_t next1 = ifd1 + 2 + 12 * size_t(n1);
  for (int i = 0; i < 4; ++i) file[next1 + size_t(i)] = uint8_t(ifd0 >> (8 * i));
  auto looped = ReadParams(file);
  EXPECT_FALSE(looped->Aborting);
  EXPECT_EQ(looped->Pages, 2);
}

TEST(TiffContainer, HeaderAndFieldFailures) {
  std::vector<uint8_t> good = BuildTiff({Gray(2, 2, 1)});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool aborts;
  } cases[] = {
      {"bad byte order",
       [&] {
         auto f = good;
         f[0] = 'X';
         return f;
       }(),
       true},
      {"zero first offset",
       [&] {
         auto f = good;
         f[4] = f[5] = f[6] = f[7] = 0;
         return f;
       }(),
       true},
      {"first offset past the end",
       [&] {
         auto f = good;
         f[7] = 0x7F;
         return f;
       }(),
       true},
      {"version not 42 still reads",
       [&] {
         auto f = good;
         f[2] = 41;
         return f;
       }(),
       false},
      {"unequal bits per sample", BuildTiff({[] {
         TiffPage p = Gray(2, 2, 1);
         p.Tags[0] = {258, 3, {8, 16, 8}};
         p.Tags[2] = {277, 3, {3}};
         return p;
       }()}),
       true},
      {"zero width", BuildTiff({Gray(0, 2, 1)}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadParams(c.file)->Aborting, c.aborts);
  }
  // Unknown compression: parameters are read, the load is a failure.
  auto r = LoadTiff(BuildTiff({Gray(2, 2, 1, {{259, 3, {12345}}})}));
  EXPECT_EQ(r->Params.TIFF_Compression, ioTIFF_UNKNOWN);
  EXPECT_TRUE(r->Aborting);
}

TEST(TiffContainer, TagsIntoParameters) {
  std::vector<TiffTag> tags = {
      {259, 3, {3}},  // T.4 ...
      {292, 4, {0}},  // ... one-dimensional
      {269, 2, Chars("doc")},
      {270, 2, Chars("desc\0tail", true)},
      {271, 2, Chars("Maker")},
      {282, 5, {100, 1}},  // 100 per centimetre
      {283, 5, {50, 1}},
      {286, 5, {3, 1}},
      {296, 3, {3}},
      {297, 3, {4, 9}},
      {318, 5, {313, 1000, 329, 1000}},
      {40091, 1, {'T', 0, 'i', 0, 0, 0}},  // XP title, UTF-16
  };
  auto r = ReadParams(BuildTiff({Gray(2, 2, 1, tags)}, false));
  ASSERT_FALSE(r->Aborting);
  const TIOParams& p = r->Params;
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_G3FAX1D);
  EXPECT_EQ(p.TIFF_ByteOrder, ioBigEndian);
  EXPECT_EQ(p.TIFF_DocumentName, "doc");
  EXPECT_EQ(p.TIFF_ImageDescription, "desc");
  EXPECT_EQ(p.EXIF_ImageDescription, "desc");
  EXPECT_EQ(p.EXIF_Make, "Maker");
  EXPECT_EQ(p.DpiX(), 254);
  EXPECT_EQ(p.DpiY(), 127);
  EXPECT_EQ(p.TIFF_XPos, 7);  // trunc(3 x 2.54)
  EXPECT_EQ(p.TIFF_PageNumber, 4);
  EXPECT_EQ(p.TIFF_PageCount, 9);
  EXPECT_DOUBLE_EQ(p.EXIF_WhitePoint[1], 0.329);
  EXPECT_EQ(p.EXIF_XPTitle, "Ti");
  EXPECT_EQ(p.EXIF_XPRating, -1);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_BLACKISZERO);
}

TEST(TiffContainer, TheIccProfileGoesToTheBitmap) {
  const std::vector<uint8_t>& icc = BuiltinAdobeRGBProfile();
  auto r = LoadTiff(BuildTiff({Gray(2, 2, 1, {{34675, 7, std::vector<uint64_t>(icc.begin(), icc.end())}})}));
  ASSERT_FALSE(r->Aborting);
  ASSERT_NE(r->Bitmap.ColorProfile, nullptr);
  EXPECT_EQ(r->Bitmap.ColorProfile->Raw(), icc);
}

TEST(TiffContainer, ColourMapScaling) {
  for (bool wide : {false, true}) {
    std::vector<uint64_t> cmap(3 * 256, 0);
    const uint64_t k = wide ? 256 : 1;
    cmap[2] = 200 * k, cmap[256 + 2] = 100 * k, cmap[512 + 2] = 50 * k;
    TiffPage p = Gray(1, 1, 2, {{320, 3, cmap}});
    p.Tags[1] = {262, 3, {3}};
    auto r = ReadParams(BuildTiff({p}));
    ASSERT_EQ(r->Params.ColorMapCount(), 256);
    EXPECT_EQ(r->Params.ColorMap()[2], CreateRGB(200, 100, 50)) << wide;
  }
}

// A page whose main IFD points at EXIF and GPS directories.
std::vector<uint8_t> ExifFile(const std::vector<TiffTag>& exifTags, const std::vector<TiffTag>& gpsTags) {
  TiffBuilder b(true);
  uint64_t exif = b.AddIFD(exifTags);
  uint64_t gps = b.AddIFD(gpsTags);
  b.Align();
  uint64_t strip = b.data.size();
  b.data.push_back(9);
  uint64_t main = b.AddIFD({{256, 4, {1}},
                            {257, 4, {1}},
                            {258, 3, {8}},
                            {262, 3, {1}},
                            {273, 4, {strip}},
                            {277, 3, {1}},
                            {279, 4, {1}},
                            {34665, 4, {exif}},
                            {34853, 4, {gps}}});
  b.SetFirst(main);
  return b.data;
}

std::vector<uint64_t> Bytes(const std::string& s) {
  return std::vector<uint64_t>(s.begin(), s.end());
}

TEST(TiffContainer, ExifUserCommentCodes) {
  struct Case {
    std::string stored;
    std::string code;
    std::string text;
  } cases[] = {
      {std::string("ASCII\0\0\0hello", 13), std::string("ASCII\0\0\0", 8), "hello"},
      {std::string("XYZ\0\0\0\0\0hi", 10), std::string(8, '\0'), std::string("XYZ\0\0\0\0\0hi", 10)},
      {std::string("UNICODE\0h\0i\0", 12), std::string("UNICODE\0", 8), "hi"},
      {"short", std::string("UNICODE\0", 8), ""},
      // UTF-8 under the ASCII code is kept as it is; other 8-bit text is Latin-1.
      {std::string("ASCII\0\0\0caf\xC3\xA9\0", 14), std::string("ASCII\0\0\0", 8), "caf\xC3\xA9"},
      {std::string("ASCII\0\0\0caf\xE9", 12), std::string("ASCII\0\0\0", 8), "caf\xC3\xA9"},
      // UTF-16 in the other byte order than the file's, with and without a byte-order mark.
      {std::string("UNICODE\0\0h\0i", 12), std::string("UNICODE\0", 8), "hi"},
      {std::string("UNICODE\0\xFE\xFF\0\xE9\0t\0\xE9", 16), std::string("UNICODE\0", 8), "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto r =
        ReadParams(ExifFile({{33434, 5, {1, 250}}, {37510, 7, Bytes(c.stored)}}, {{0, 1, {2, 3, 0, 0}}}));
    ASSERT_FALSE(r->Aborting);
    EXPECT_TRUE(r->Params.EXIF_HasEXIFData);
    EXPECT_DOUBLE_EQ(r->Params.EXIF_ExposureTime, 0.004);
    EXPECT_EQ(r->Params.EXIF_UserCommentCode, c.code);
    EXPECT_EQ(r->Params.EXIF_UserComment, c.text);
  }
}

TEST(TiffContainer, ExifTimeOffsets) {
  auto r = ReadParams(ExifFile({{33434, 5, {1, 250}},
                                {36880, 2, Chars("+01:00")},
                                {36881, 2, Chars("-05:30")},
                                {36882, 2, Chars("Z")}},
                               {{0, 1, {2, 3, 0, 0}}}));
  ASSERT_FALSE(r->Aborting);
  EXPECT_EQ(r->Params.EXIF_OffsetTime, "+01:00");
  EXPECT_EQ(r->Params.EXIF_OffsetTimeOriginal, "-05:30");
  EXPECT_EQ(r->Params.EXIF_OffsetTimeDigitized, "Z");
}

TEST(TiffContainer, GpsFields) {
  auto r = ReadParams(ExifFile({{33434, 5, {1, 2}}}, {{0, 1, {2, 3, 0, 0}},
                                                      {1, 2, Chars("N")},
                                                      {2, 5, {51, 1, 30, 1, 0, 1}},
                                                      {5, 1, {1}},
                                                      {19, 2, Chars("S")},
                                                      {21, 2, Chars("W")},
                                                      {22, 5, {10, 1, 15, 1, 30, 1}}}));
  const TIOParams& p = r->Params;
  EXPECT_EQ(p.EXIF_GPSVersionID, "2.3.0.0");
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeDegrees, 51);
  EXPECT_DOUBLE_EQ(p.EXIF_GPSLatitudeMinutes, 30);
  EXPECT_EQ(p.EXIF_GPSAltitudeRef, "1");
  EXPECT_EQ(p.EXIF_GPSDestLatitudeRef, "S");
  EXPECT_EQ(p.EXIF_GPSDestLongitudeRef, "W");
  EXPECT_DOUBLE_EQ(p.EXIF_GPSDestLongitudeSeconds, 30);
  EXPECT_EQ(p.EXIF_ExposureProgram, -1);
  EXPECT_DOUBLE_EQ(p.EXIF_BrightnessValue, -1000);
}

TEST(TiffContainer, MakerNoteOffsetsBecomePositionsInTheNote) {
  // A note with the "Nikon" type-1 signature (absolute offsets): one entry of 8 ASCII bytes stored after it.
  std::vector<uint8_t> note = {'N', 'i', 'k', 'o', 'n', 0, 1, 0};
  // count 1; entry tag 1, type 2, count 8, offset patched below; next 0; then the value.
  const size_t ifdAt = note.size();
  note.insert(note.end(), {1, 0, 1, 0, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const size_t valueAt = note.size();
  for (char ch : std::string("VALUE12\0", 8)) note.push_back(uint8_t(ch));
  // The maker note's position in the file: build once to learn it, then patch the absolute offset.
  auto build = [&](uint32_t absolute) {
    std::vector<uint8_t> n = note;
    for (int i = 0; i < 4; ++i) n[ifdAt + 2 + 8 + size_t(i)] = uint8_t(absolute >> (8 * i));
    return ExifFile({{37500, 7, std::vector<uint64_t>(n.begin(), n.end())}}, {});
  };
  std::vector<uint8_t> probe = build(0);
  auto pos = std::search(probe.begin(), probe.end(), note.begin(), note.begin() + 8);
  ASSERT_NE(pos, probe.end());
  const uint32_t noteAt = uint32_t(pos - probe.begin());
  auto r = ReadParams(build(noteAt + uint32_t(valueAt)));
  const TIETagsHandler& h = r->Params.EXIF_MakerNote;
  ASSERT_TRUE(h.Parsed);
  EXPECT_EQ(h.DeviceIndex, 5);
  EXPECT_EQ(h.EntryCount, 1);
  ASSERT_GE(h.Ifd.size(), 18u + 8u);
  const uint32_t off = uint32_t(h.Ifd[10] | h.Ifd[11] << 8 | h.Ifd[12] << 16 | h.Ifd[13] << 24);
  ASSERT_LE(off + 8, h.Ifd.size());
  EXPECT_EQ(std::string(h.Ifd.begin() + off, h.Ifd.begin() + off + 7), "VALUE12");
  // An offset outside the note zeroes the entry's count and offset.
  auto bad = ReadParams(build(5));
  ASSERT_TRUE(bad->Params.EXIF_MakerNote.Parsed);
  EXPECT_EQ(bad->Params.EXIF_MakerNote.Ifd[6], 0);
  // Discarding keeps nothing.
  IEGlobalSettings().EXIFMakerNotesHandling = iemhDiscard;
  EXPECT_TRUE(ReadParams(build(0))->Params.EXIF_MakerNote.Empty());
  IEGlobalSettings().EXIFMakerNotesHandling = iemhDecodeOrMaintainRaw;
}

TEST(TiffContainer, EnableAdjustOrientationTurnsTheImage) {
  // 3 x 2 gray, pixel value = 10 * (y * 3 + x); orientation 6 (rotate clockwise).
  TiffPage p = Gray(3, 2, 0, {{274, 3, {6}}});
  p.Strips[0] = {0, 10, 20, 30, 40, 50};
  auto r = LoadTiff(BuildTiff({p}), [](TIOParams& q) { q.TIFF_EnableAdjustOrientation = true; });
  ASSERT_FALSE(r->Aborting);
  ASSERT_EQ(r->Bitmap.Width(), 2);
  ASSERT_EQ(r->Bitmap.Height(), 3);
  EXPECT_EQ(r->Bitmap.Pixels(0, 0).g, 30);  // the bottom-left pixel comes to the top-left
  EXPECT_EQ(r->Bitmap.Pixels(1, 0).g, 0);
  EXPECT_EQ(r->Params.TIFF_Orientation(), 1);
}

TEST(ExifOrientation, EveryValue) {
  // 3 x 2 source: a b c / d e f. Expected rows after each orientation.
  const char* expect[9] = {"abc/def",  "abc/def",  "cba/fed",  "fed/cba", "def/abc",
                           "ad/be/cf", "da/eb/fc", "fc/eb/da", "cf/be/ad"};
  for (int o = 1; o <= 8; ++o) {
    TIEBitmap b;
    ASSERT_TRUE(b.Allocate(3, 2, ie8g));
    const char* src = "abcdef";
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) b.Scanline(y)[x] = uint8_t(src[y * 3 + x]);
    ApplyExifOrientation(b, o);
    std::string got;
    for (int y = 0; y < b.Height(); ++y) {
      if (y) got += '/';
      for (int x = 0; x < b.Width(); ++x) got += char(b.Scanline(y)[x]);
    }
    EXPECT_EQ(got, expect[o]) << "orientation " << o;
  }
}

TEST(TiffContainer, SubIfdAndExifDataMode) {
  // Main page 1 x 1; its SubIFD is a 2 x 2 page.
  TiffBuilder b(true);
  b.Align();
  uint64_t s1 = b.data.size();
  b.data.insert(b.data.end(), {1, 2, 3, 4});
  uint64_t sub = b.AddIFD({{256, 4, {2}},
                           {257, 4, {2}},
                           {258, 3, {8}},
                           {262, 3, {1}},
                           {273, 4, {s1}},
                           {277, 3, {1}},
                           {279, 4, {4}}});
  uint64_t main = b.AddIFD({{256, 4, {1}},
                            {257, 4, {1}},
                            {258, 3, {8}},
                            {262, 3, {1}},
                            {273, 4, {s1}},
                            {277, 3, {1}},
                            {279, 4, {1}},
                            {330, 4, {sub}}});
  b.SetFirst(main);
  auto plain = LoadTiff(b.data);
  EXPECT_EQ(plain->Bitmap.Width(), 1);
  auto viaSub = LoadTiff(b.data, [](TIOParams& p) { p.TIFF_SubIndex = 0; });
  ASSERT_FALSE(viaSub->Aborting);
  EXPECT_EQ(viaSub->Bitmap.Width(), 2);
  EXPECT_EQ(viaSub->Params.ImageCount(), 1);
  // EXIF-data mode: without an EXIF pointer the main IFD serves as the EXIF IFD.
  auto exif = ReadParams(BuildTiff({Gray(1, 1, 1, {{33437, 5, {28, 10}}})}), 0, true);
  EXPECT_DOUBLE_EQ(exif->Params.EXIF_FNumber, 2.8);
}

}  // namespace
}  // namespace lightbox
