#include "io/detect.h"

#include <gtest/gtest.h>

#include <set>

#include "formats/archive/archive_probe.h"
#include "formats/pdf/pdf_probe.h"
#include "formats/platform/platform_probes.h"
#include "formats/webp/webp_probe.h"
#include "io/format_families.h"
#include "io/io_test_support.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"

namespace lightbox {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::Pad;
using testing::PutBE;
using testing::PutLE;
using testing::Str;
using testing::TiffBuilder;
using testing::TiffTag;

Bytes Tiff(bool le, std::vector<TiffTag> tags, bool big = false, uint16_t version = 0,
           const Bytes& afterHeader = {}) {
  TiffBuilder b(le, big, version);
  b.data.insert(b.data.end(), afterHeader.begin(), afterHeader.end());
  b.AddIFD(tags);
  b.Chain();
  return b.data;
}
std::vector<TiffTag> Page() {
  return {{256, 3, {4}}, {257, 3, {3}}};
}
std::vector<TiffTag> With(std::vector<TiffTag> t, const TiffTag& extra) {
  t.push_back(extra);
  return t;
}

Bytes Jpeg(size_t junk) {
  return Pad(Cat(Bytes(junk, 0x20), {0xFF, 0xD8, 0xFF, 0xE0}), junk + 40);
}

Bytes Pnm(const std::string& header) {
  return Pad(Str(header), header.size() + 16);
}

Bytes Dcx(std::vector<uint32_t> offsets, size_t size) {
  Bytes b;
  PutLE(b, 0, 0x3ADE68B1, 4);
  for (size_t i = 0; i < offsets.size(); ++i) PutLE(b, 4 + 4 * i, offsets[i], 4);
  return Pad(b, size);
}

Bytes Wmf(bool placeable, uint16_t type = 1, uint16_t headerSize = 9) {
  Bytes b;
  size_t at = 0;
  if (placeable) {
    PutLE(b, 0, 0x9AC6CDD7, 4);
    at = 22;
  }
  PutLE(b, at, type, 2);
  PutLE(b, at + 2, headerSize, 2);
  PutLE(b, at + 16, 0, 2);
  return Pad(b, at + 40);
}

Bytes Emf(uint32_t sig) {
  Bytes b;
  PutLE(b, 0, 1, 4);
  PutLE(b, 40, sig, 4);
  return Pad(b, 108);
}

Bytes Psd(uint16_t version, uint16_t channels, uint16_t depth, uint16_t mode) {
  Bytes b = Str("8BPS");
  PutBE(b, 4, version, 2);
  PutBE(b, 12, channels, 2);
  PutBE(b, 14, 10, 4);
  PutBE(b, 18, 10, 4);
  PutBE(b, 22, depth, 2);
  PutBE(b, 24, mode, 2);
  return Pad(b, 40);
}

Bytes Tga(uint8_t type, uint8_t depth, uint8_t cmap = 0, uint16_t w = 2, uint16_t h = 2) {
  Bytes b(18, 0);
  b[1] = cmap;
  b[2] = type;
  PutLE(b, 12, w, 2);
  PutLE(b, 14, h, 2);
  b[16] = depth;
  return Pad(b, 18 + 12);
}

Bytes Layers(int32_t n) {
  Bytes b = Str("ZIDORERLAYERS");
  PutLE(b, 13, uint32_t(n), 4);
  return Pad(b, 40);
}

struct Case {
  const char* name;
  Bytes data;
  TIOFileType id;
};

std::vector<Case> Cases() {
  Bytes dicomTiff = Tiff(true, Page());
  dicomTiff = Pad(dicomTiff, 140);
  std::memcpy(&dicomTiff[128], "DICM", 4);
  Bytes gif = Pad(Str("GIF89a"), 14);
  Bytes pcxHeader = Pad({0x0A, 5, 1, 8}, 129);
  Bytes pcxBadVersion = Pad({0x0A, 6, 1, 8}, 129);
  Bytes dicom = Pad(Cat(Bytes(128, 0), Str("DICM")), 200);
  const uint8_t jp2sig[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  Bytes jp2(jp2sig, jp2sig + 12);
  Bytes jp2bad = jp2;
  jp2bad[11] = 0x0B;
  Bytes svgLate = Cat(Bytes(497, ' '), Str("<svg"));
  return {
      {"empty", {}, 0},
      {"plain text", Str("hello, this is not an image at all\n"), 0},
      {"JFIF stream tag", Pad(Str("JFIF"), 13), 3},
      {"JFIF stream tag 12 bytes", Pad(Str("JFIF"), 12), 0},
      {"JFIF without its zero", Pad(Str("JFIFX"), 13, 'X'), 0},
      {"GIF 14 bytes", gif, 2},
      {"GIF 13 bytes", Pad(Str("GIF89a"), 13), 0},
      {"PCX2 stream tag", Pad(Str("PCX2"), 13), 4},
      {"PCX stream tag", Pad(Str("PCX"), 5), 4},
      {"PCX header", pcxHeader, 4},
      {"PCX header 128 bytes", Pad({0x0A, 5, 1, 8}, 128), 0},
      {"PCX version 6", pcxBadVersion, 0},
      {"TIFF stream tag", Pad(Str("TIFF"), 13), 1},
      {"HD Photo",
       Tiff(true, {{48129, 3, {1}}, {48256, 4, {4}}, {48257, 4, {3}}, {48320, 4, {0}}, {48321, 4, {0}}}), 29},
      {"HD Photo without 48321",
       Tiff(true, {{48129, 3, {1}}, {48256, 4, {4}}, {48257, 4, {3}}, {48320, 4, {0}}}), 0},
      {"TIFF II", Tiff(true, Page()), 1},
      {"TIFF MM", Tiff(false, Page()), 1},
      {"TIFF version 0x1234", Tiff(true, Page(), false, 0x1234), 1},
      {"BigTIFF", Tiff(false, Page(), true), 1},
      {"TIFF without 257", Tiff(true, {{256, 3, {4}}, {258, 3, {8}}}), 0},
      {"CR2", Tiff(true, Page(), false, 0, Str("CR\x02\x00\x00\x00\x00\x00")), 20},
      {"Olympus IIRO", Tiff(true, Page(), false, 0x4F52), 20},
      {"DNG", Tiff(true, With(Page(), {50706, 1, {1, 4, 0, 0}})), 0},
      {"DNG-like, count 3", Tiff(true, With(Page(), {50706, 1, {1, 4, 0}})), 1},
      {"CFA raw", Tiff(false, With(Page(), {262, 3, {32803}})), 0},
      {"linear raw", Tiff(true, With(Page(), {262, 3, {34892}})), 0},
      {"RGB photometric", Tiff(true, With(Page(), {262, 3, {2}})), 1},
      {"small raw preview", Tiff(true, With(With(Page(), {330, 4, {0}}), {37398, 1, {1, 0, 0, 0}})), 0},
      {"TIFF with DICOM preamble", dicomTiff, 28},
      {"PNG", Pad(testing::PngSignature(), 20), 8},
      {"PNG 8 bytes", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 0},
      {"DICOM", dicom, 28},
      {"ICO", testing::MakeIconDir(1, 1, {{0, 40, 22}}), 6},
      {"ICO entry reserved byte", testing::MakeIconDir(1, 1, {{1, 40, 22}}), 0},
      {"ICO data inside directory", testing::MakeIconDir(1, 1, {{0, 40, 21}}), 0},
      {"ICO data size 0", testing::MakeIconDir(1, 1, {{0, 0, 22}}), 0},
      {"ICO count 0", testing::MakeIconDir(1, 0, {{0, 40, 22}}), 0},
      {"ICO second entry missing", testing::MakeIconDir(1, 2, {{0, 40, 38}}, 1), 0},
      {"ICO 22 bytes", testing::MakeIconDir(1, 1, {{0, 40, 22}}, 0), 0},
      {"CUR", testing::MakeIconDir(2, 2, {{0, 40, 38}, {0, 40, 80}}), 7},
      {"CUR second entry bad", testing::MakeIconDir(2, 2, {{0, 40, 38}, {9, 40, 80}}), 0},
      {"TGA", Tga(2, 24), 11},
      {"TGA RLE palette", Tga(9, 8, 1), 11},
      {"TGA type 4", Tga(4, 24), 0},
      {"TGA depth 15", Tga(2, 15), 0},
      {"TGA colour map 2", Tga(2, 24, 2), 0},
      {"TGA width 0", Tga(2, 24, 0, 0, 2), 0},
      {"PNM P6", Pnm("P6\n640 480\n255\n"), 12},
      {"PNM P1 with comments", Pnm("P1\n# made by hand\n#second\n3 4\n"), 12},
      {"PNM P7", Pnm("P7\n640 480\n255\n"), 0},
      {"PNM width not a number", Pnm("P6\nabc 480\n255\n"), 0},
      {"PNM width 0", Pnm("P5 0 4 255 "), 0},
      {"JP2", Pad(jp2, 40), 13},
      {"JP2 wrong signature byte", Pad(jp2bad, 40), 0},
      {"J2K", Pad({0xFF, 0x4F, 0xFF, 0x51}, 40), 14},
      {"J2K without SIZ", Pad({0xFF, 0x4F, 0xFF, 0x52}, 40), 0},
      {"AVI", Pad(Cat(Cat(Str("RIFF"), Bytes(4, 0)), Str("AVI ")), 40), 15},
      {"DCX", Dcx({100, 200, 300, 0}, 400), 19},
      {"DCX page past end", Dcx({100, 500, 0}, 400), 0},
      {"WMF placeable", Wmf(true), 9},
      {"WMF plain", Wmf(false), 9},
      {"WMF header size 8", Wmf(false, 1, 8), 0},
      {"EMF", Emf(0x464D4520), 10},
      {"EMF wrong signature", Emf(0x464D4521), 0},
      {"PSD", Psd(1, 3, 8, 3), 24},
      {"PSB 32-bit", Psd(2, 4, 32, 4), 24},
      {"PSD version 3", Psd(3, 3, 8, 3), 0},
      {"PSD 25 channels", Psd(1, 25, 8, 3), 0},
      {"PSD depth 17", Psd(1, 3, 17, 3), 0},
      {"PSD mode 10", Psd(1, 3, 8, 10), 0},
      {"vector objects without support", Pad(Str("ZEV3"), 40), 0},
      {"layers", Layers(1), 26},
      {"layers count 0", Layers(0), 0},
      {"JPEG", Jpeg(0), 3},
      {"JPEG after 149 junk bytes", Jpeg(149), 3},
      {"JPEG after 150 junk bytes", Jpeg(150), 0},
      {"BMP 15 bytes", Pad(Str("BM"), 15), 5},
      {"BMP 14 bytes", Pad(Str("BM"), 14), 0},
      {"SVG", Str("<?xml version=\"1.0\"?>\n<svg width=\"1\"/>"), 31},
      {"SVG tag ending at byte 500", Cat(Bytes(496, ' '), Str("<svg")), 31},
      {"SVG tag past byte 500", svgLate, 0},
      {"SVG upper case", Str("<SVG/>"), 0},
      {"WebP", Pad(Cat(Cat(Str("RIFF"), Bytes(4, 0)), Str("WEBPVP8 ")), 40), 34},
      {"RIFF of another form", Pad(Cat(Cat(Str("RIFF"), Bytes(4, 0)), Str("WAVEfmt ")), 40), 0},
      {"HEIF file type box",
       Pad(Cat(Bytes{0, 0, 0, 24}, Str(std::string("ftypheic\0\0\0\0mif1heic", 20))), 40), 33},
      {"AVIF by a compatible brand",
       Pad(Cat(Bytes{0, 0, 0, 24}, Str(std::string("ftypXXXX\0\0\0\0miafavif", 20))), 40), 33},
      {"MP4 file type box",
       Pad(Cat(Bytes{0, 0, 0, 24}, Str(std::string("ftypisom\0\0\0\0isomiso2", 20))), 40), 0},
      {"HEIF box size past its limit", Pad(Cat(Bytes{0, 0, 0x20, 0}, Str("ftypheic")), 40), 0},
      {"JPEG XL container", Pad(Bytes{0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, 40), 99},
      {"JPEG XL code stream marker alone", Bytes{0xFF, 0x0A}, 0},
      {"PDF", Pad(Str("%PDF-1.4\n"), 40), 18},
      {"PDF marker after byte 0", Pad(Str(" %PDF-1.4\n"), 40), 0},
      {"ZIP", Pad(Str("PK\x03\x04"), 40), 8292},
      {"empty ZIP", Pad(Str("PK\x05\x06"), 40), 8292},
      {"text starting with PK", Pad(Str("PKZIP is a program\n"), 40), 0},
      {"7z", Pad(Str("7z\xBC\xAF\x27\x1C"), 40), 8292},
      {"RAR 4", Pad(Bytes{'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}, 40), 8292},
      {"RAR 5", Pad(Bytes{'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00}, 40), 8292},
      {"tar", Cat(Cat(Bytes(257, 'a'), Str("ustar")), Bytes(250, 0)), 8292},
      {"tar cut before its first block ends", Cat(Cat(Bytes(257, 'a'), Str("ustar")), Bytes(100, 0)), 0},
  };
}

class Detect : public testing::RegistryFixture {};

TEST_F(Detect, EveryProbeWithPositiveAndNearMissInputs) {
  for (const Case& c : Cases()) {
    TMemoryStream s(c.data);
    EXPECT_EQ(DetectStreamFormat(s), c.id) << c.name;
    EXPECT_EQ(s.Position(), 0) << c.name;
    // The same data inside a larger stream, detected from its own start.
    Bytes embedded = Cat(Str("garbage"), c.data);
    TMemoryStream e(embedded);
    e.SetPosition(7);
    EXPECT_EQ(DetectStreamFormat(e), c.id) << c.name << " (embedded)";
    EXPECT_EQ(e.Position(), 7) << c.name;
  }
}

TEST_F(Detect, CutFilesNeverRaise) {
  for (const Case& c : Cases())
    for (size_t cut = 0; cut < c.data.size(); cut += 1 + c.data.size() / 7) {
      Bytes part(c.data.begin(), c.data.begin() + long(cut));
      TMemoryStream s(part);
      EXPECT_NO_THROW(DetectStreamFormat(s)) << c.name << " cut " << cut;
    }
}

TEST_F(Detect, PngProbeFollowsTheEngine) {
  Bytes png = Pad(testing::PngSignature(), 20);
  IEGlobalSettings().ActivePNGEngine = ieenNone;
  TMemoryStream s(png);
  EXPECT_EQ(DetectStreamFormat(s), 0);
  IEGlobalSettings().ActivePNGEngine = ieenWIC;  // the imaging service has no codec
  EXPECT_EQ(DetectStreamFormat(s), 0);
  IEGlobalSettings().ActivePNGEngine = ieenNative;
  EXPECT_EQ(DetectStreamFormat(s), 8);
}

TEST_F(Detect, ProbesOfOptionalComponents) {
  Bytes zev = Pad(Str("ZEV3"), 40);
  TMemoryStream s(zev);
  EXPECT_TRUE(IsVectorObjectsStream(s, true));
  EXPECT_FALSE(IsVectorObjectsStream(s, false));
  Bytes zev9 = Pad(Str("ZEV9"), 40);
  TMemoryStream s9(zev9);
  EXPECT_FALSE(IsVectorObjectsStream(s9, true));
  Bytes pdf = Pad(Str("%PDF-1.7"), 20);
  TMemoryStream p(pdf);
  EXPECT_TRUE(IsPDFStream(p, true));
  EXPECT_FALSE(IsPDFStream(p, false));
  Bytes zip = Str("PK\x03\x04");
  TMemoryStream z(zip);
  EXPECT_TRUE(IsArchiveStream(z, true));
  EXPECT_FALSE(IsArchiveStream(z, false));
  Bytes webp = Pad(Cat(Cat(Str("RIFF"), Bytes(4, 0)), Str("WEBP")), 20);
  TMemoryStream w(webp);
  EXPECT_TRUE(IsWebPStream(w));
}

// Plug-in probes run after the built-in chain: they never take a stream an earlier step claims.
bool ClaimEverything(TStream&, TIOFileType) {
  return true;
}

TEST_F(Detect, RegistryProbesComeAfterBuiltInSteps) {
  RegisterFileFormat(std::make_unique<TIEFileFormatInfo>(6000, "Greedy", "GRD", testing::ReadTestImage,
                                                         nullptr, ClaimEverything, nullptr));
  Bytes bmp = Pad(Str("BM"), 15);
  TMemoryStream b(bmp);
  EXPECT_EQ(DetectStreamFormat(b), 5);
  Bytes text = Str("just text");
  TMemoryStream t(text);
  EXPECT_EQ(DetectStreamFormat(t), 6000);
  EXPECT_EQ(t.Position(), 0);
}

TEST_F(Detect, EveryListedIdHasAProbeAndIsListedOnce) {
  std::set<TIOFileType> seen;
  for (TIOFileType id : DetectionOrder()) {
    EXPECT_TRUE(seen.insert(id).second) << id;
    if (id == kDetectRegistered) continue;
    const TIEFormatRow* row = FindFormatRow(id);
    ASSERT_NE(row, nullptr) << id;
    EXPECT_NE(row->Probe, nullptr) << id;
  }
  EXPECT_EQ(seen.count(kDetectRegistered), 1u);
}

TEST_F(Detect, FileModes) {
  testing::TempDir dir;
  Bytes png = Pad(testing::PngSignature(), 40);
  Bytes text = Str("plain text, nothing more\n");
  Bytes ico = testing::MakeIconDir(1, 1, {{0, 40, 22}});
  Bytes tiff = Tiff(true, Page());
  Bytes avi = Pad(Cat(Cat(Str("RIFF"), Bytes(4, 0)), Str("AVI ")), 40);
  RegisterTestFormat();
  struct FileCase {
    std::string name;
    Bytes data;
    TIOFileType mode0, mode1, mode2;
  };
  const FileCase cases[] = {
      {"png-as.jpg", png, 8, 0, 8},         {"png.png", png, 8, 8, 8},
      {"text.bmp", text, 0, 0, 5},          {"text.xyz", text, 0, 0, 0},
      {"icon.cur", ico, 6, 7, 6},           {"icon.ico", ico, 6, 6, 6},
      {"icon.png", ico, 6, 8, 6},           {"tiff.tif", tiff, 1, 1, 1},
      {"tiff.cr2", tiff, 20, 20, 20},       {"tiff.jpg", tiff, 1, 0, 1},
      {"text.tst", text, 5000, 5000, 5000},  // a plug-in's extension wins whatever the content
      {"png.tst", png, 5000, 5000, 5000},   {"clip.avi", avi, 15, 15, 15},
      {"clip.xyz", avi, 15, 0, 15},         {"noextension", png, 8, 0, 8},
  };
  for (const FileCase& c : cases) {
    std::string path = dir.Write(c.name, c.data);
    EXPECT_EQ(DetectFileFormat(path, 0), c.mode0) << c.name;
    EXPECT_EQ(DetectFileFormat(path, 1), c.mode1) << c.name;
    EXPECT_EQ(DetectFileFormat(path, 2), c.mode2) << c.name;
  }
  std::filesystem::create_directory(dir.Path("folder.png"));
  for (int mode : {0, 1, 2}) {
    EXPECT_EQ(DetectFileFormat(dir.Path("folder.png"), mode), 0) << mode;
    EXPECT_EQ(DetectFileFormat(dir.Path("missing.png"), mode), 0) << mode;
    EXPECT_EQ(DetectFileFormat("", mode), 0) << mode;
    EXPECT_EQ(DetectFileFormat(dir.Path("png.png") + "::1", mode), 0) << mode;
  }
}

}  // namespace
}  // namespace lightbox
