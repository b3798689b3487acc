#include "formats/webp/webp_exif.h"

#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "metadata/exif_orientation.h"
#include "metadata/tiff_ifd_reader.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

constexpr uint16_t kOrientationTag = 0x0112;
// An EXIF block larger than this is not a camera's: its orientation is not looked for.
constexpr uint32_t kMaxExifBytes = 1u << 20;

uint32_t LE32(const uint8_t* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int32_t OrientationOf(std::vector<uint8_t>& exif) {
  // Some writers keep the "Exif\0\0" prefix of the JPEG segment.
  size_t skip =
      exif.size() >= 6 && exif[0] == 'E' && exif[1] == 'x' && exif[2] == 'i' && exif[3] == 'f' ? 6 : 0;
  TMemoryStream tiff(exif.data() + skip, exif.size() - skip);
  TIETIFFIFDReader ifd;
  ifd.Stream = &tiff;
  uint64_t first = 0;
  if (!ifd.ReadHeader(first) || !ifd.LoadIFDAt(first)) return 1;
  const int64_t o = ifd.ReadInteger(kOrientationTag, 1);
  return o >= 1 && o <= 8 ? int32_t(o) : 1;
}

}  // namespace

int32_t ReadWebPOrientation(TStream& s) {
  const int64_t p0 = s.Position();
  int32_t orientation = 1;
  try {
    uint8_t head[12];
    if (s.Read(head, 12) == 12) {
      const int64_t end = p0 + 8 + int64_t(LE32(head + 4));
      int64_t at = p0 + 12;
      // The chunks in turn, headers only, up to the RIFF size or the end of the stream.
      while (at + 8 <= end) {
        uint8_t chunk[8];
        s.SetPosition(at);
        if (s.Read(chunk, 8) != 8) break;
        const uint32_t size = LE32(chunk + 4);
        if (chunk[0] == 'E' && chunk[1] == 'X' && chunk[2] == 'I' && chunk[3] == 'F') {
          if (size > kMaxExifBytes || at + 8 + int64_t(size) > s.Size()) break;
          std::vector<uint8_t> exif(size);
          if (s.Read(exif.data(), size) == int64_t(size)) orientation = OrientationOf(exif);
          break;
        }
        at += 8 + int64_t(size) + (size & 1);
      }
    }
  } catch (const std::exception&) {
    orientation = 1;
  }
  s.SetPosition(p0);
  return orientation;
}

void ApplyWebPOrientation(int32_t orientation, TIOParams& params, TIEBitmap* bitmap) {
  params.SetEXIF_Orientation(orientation);
  if (orientation == 1 || !params.JPEG_EnableAdjustOrientation || !bitmap || bitmap->IsEmpty()) return;
  ApplyExifOrientation(*bitmap, orientation);
  params.SetEXIF_Orientation(1);
  params.Width = bitmap->Width();
  params.Height = bitmap->Height();
}

}  // namespace lightbox
