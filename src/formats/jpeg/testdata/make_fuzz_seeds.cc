// Writes the fuzz seeds of the JPEG, EXIF and IPTC targets. Build and run from the repository root:
//   g++ -std=c++20 -Isrc src/formats/jpeg/testdata/make_fuzz_seeds.cc -ljpeg -o /tmp/seeds && /tmp/seeds
// (named .cc so the library's source glob leaves it out)
#include <fstream>
#include <string>

#include "formats/jpeg/testdata/exif_fixtures.h"
#include "formats/jpeg/testdata/jpeg_fixtures.h"

using namespace lightbox::testing;

static void Write(const std::string& path, const std::vector<uint8_t>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

static std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

int main() {
  const std::string dir = "src/formats/jpeg/fuzz/corpus/";
  const auto thumb = MakeJpeg({.w = 8, .h = 8, .jfif = false, .quality = 50});
  const auto exif = MakeExifBlock({.orientation = 6, .interopIndex = "R03", .thumbnail = thumb});
  std::vector<uint8_t> icc = Bytes(std::string("ICC_PROFILE") + '\0');
  icc.push_back(1);
  icc.push_back(1);
  icc.resize(icc.size() + 132, 0);
  std::vector<uint8_t> iptc = Bytes(std::string("Photoshop 3.0") + '\0' + "8BIM");
  for (int b : {4, 4, 0, 0, 0, 0, 0, 9, 0x1C, 2, 5, 0, 4, int('n'), int('a'), int('m'), int('e')})
    iptc.push_back(uint8_t(b));

  JpegFixture meta{.w = 24, .h = 16};
  meta.markers = {{JPEG_APP0 + 1, exif},
                  {JPEG_APP0 + 2, icc},
                  {JPEG_APP0 + 13, iptc},
                  {JPEG_APP0 + 1, Bytes(std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x/>")},
                  {JPEG_COM, Bytes("comment")}};
  Write(dir + "jpeg/baseline.jpg", MakeJpeg({.w = 33, .h = 17, .quality = 60}));
  Write(dir + "jpeg/progressive.jpg", MakeJpeg({.w = 40, .h = 24, .progressive = true, .quality = 60}));
  Write(dir + "jpeg/arithmetic.jpg", MakeJpeg({.w = 16, .h = 16, .arithmetic = true, .quality = 60}));
  Write(dir + "jpeg/gray.jpg", MakeJpeg({.w = 16, .h = 9, .in = JCS_GRAYSCALE, .coded = JCS_GRAYSCALE}));
  Write(dir + "jpeg/cmyk.jpg",
        MakeJpeg({.w = 12, .h = 12, .in = JCS_CMYK, .coded = JCS_CMYK, .quality = 60}));
  Write(dir + "jpeg/ycck.jpg",
        MakeJpeg({.w = 12, .h = 12, .in = JCS_CMYK, .coded = JCS_YCCK, .quality = 60}));
  Write(dir + "jpeg/rgb.jpg", MakeJpeg({.w = 12, .h = 12, .coded = JCS_RGB, .quality = 60}));
  Write(dir + "jpeg/metadata.jpg", MakeJpeg(meta));
  Write(dir + "exif/orientation_thumbnail.bin", exif);
  Write(dir + "exif/plain.bin", MakeExifBlock({.xResNum = 11811, .xResDen = 100, .resUnit = 3}));
  Write(dir + "iptc/photoshop.bin", iptc);
  Write(dir + "iptc/plain.bin", {0x1C, 2, 5, 0, 3, 'a', 'b', 'c', 0x1C, 2, 25, 0x80, 4, 0, 0, 0, 1, 'k'});
  return 0;
}
