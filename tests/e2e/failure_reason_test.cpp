// Every reader family, given a bad file, fails the load and says why: one small damaged file per family,
// loaded through the dispatch as its own format, must come back failed with the reason its fault calls for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image/file_types.h"
#include "io/zizirarize.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  TIOFileType format;
  Bytes file;
  const char* reason;  // what the reason must contain
};

std::vector<Case> Cases() {
  const Bytes pngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return {
      {"BMP cut inside its header",
       ioBMP,
       {'B', 'M', 0x40, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 40, 0},
       "header"},
      // One entry, 16 x 32 with the reserved byte set: the directory cannot be trusted.
      {"ICO with a damaged directory",
       ioICO,
       {0, 0, 1, 0, 1, 0, 16, 32, 0, 1, 1, 0, 32, 0, 0x28, 0, 0, 0, 22, 0, 0, 0},
       "the ICO directory is damaged"},
      {"CUR without its directory entry", ioCUR, {0, 0, 2, 0, 1, 0, 16, 16}, "the CUR directory is damaged"},
      {"GIF cut inside its header",
       ioGIF,
       {'G', 'I', 'F', '8', '9', 'a', 1, 0},
       "the file ends inside its header"},
      {"JPEG with garbage after the start marker", ioJPEG, Cat({0xFF, 0xD8, 0xFF, 0xC0}, Bytes(64, 0x5A)),
       "JPEG data"},
      {"PNG cut inside IHDR", ioPNG, Cat(pngSignature, {0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0}),
       "the file ends early"},
      {"JPEG 2000 codestream cut after its size marker",
       ioJ2K,
       {0xFF, 0x4F, 0xFF, 0x51, 0, 0x29, 0, 0},
       "JPEG 2000"},
      {"JP2 without a JPEG 2000 signature", ioJP2, Bytes(64, 0x11), "no JPEG 2000 signature"},
      {"TIFF whose first directory lies past the end", ioTIFF, {'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0}, "TIFF"},
      {"camera raw that no camera wrote", ioRAW, Bytes(4096, 0x33), "camera raw"},
      {"PCX cut inside its header", ioPCX, {0x0A, 5, 1, 8, 0, 0}, "PCX"},
      {"TGA cut inside its header", ioTGA, {0, 0, 2, 0, 0}, "header"},
      {"PNM with no size", ioPXM, {'P', '6', '\n'}, "size"},
      {"PSD cut inside its header", ioPSD, {'8', 'B', 'P', 'S', 0, 1}, "the file ends early"},
      {"DICOM without pixel data", ioDICOM, Cat(Bytes(128, 0), {'D', 'I', 'C', 'M'}), "pixel data"},
      {"WBMP cut after its type", ioWBMP, {0, 0}, "size"},
      {"DCX without pages", ioDCX, {0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}, "pages"},
      {"WebP with a damaged bitstream", ioWEBP,
       Cat({'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 18, 0, 0, 0},
           Bytes(18, 0x77)),
       "WebP"},
      {"PDF with no pages",
       ioPDF,
       {'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', '%', '%', 'E', 'O', 'F'},
       "PDF"},
      {"HEIF with only a file-type box",
       ioHEIF,
       {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0},
       "HEIF"},
      {"SVG that is not XML", ioSVG, {'<', 's', 'v', 'g', ' ', '<', '<'}, "SVG"},
      {"HD Photo with a bad header", ioHDP, {'I', 'I', 0xBC, 1, 8, 0, 0, 0}, "JPEG XR"},
  };
}

TEST(FailureReason, EveryFamilyFailsABadFileWithAReason) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    ZIziraRiZE io;
    TMemoryStream s(c.file);
    bool ok = false;
    try {
      ok = io.LoadFromStreamFormat(s, c.format);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "raised instead of failing: " << e.what();
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(io.Aborting());
    EXPECT_FALSE(io.AbortReason().empty());
    EXPECT_NE(io.AbortReason().find(c.reason), std::string::npos) << io.AbortReason();
  }
}

}  // namespace
}  // namespace lightbox
