#include "formats/tiff/tiff_probe.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "metadata/tiff_ifd_reader.h"
#include "streams/probe_view.h"

namespace lightbox {

namespace {

bool IsByteOrderMark(ProbeView& p) {
  return p.Equals(0, "II", 2) || p.Equals(0, "MM", 2);
}

// Loads the first directory at the classic 32-bit offset of bytes 4..7 (the way the HD Photo and raw-TIFF
// probes look at a file).
// Directory 0 of the chain: read in place when the first directory holds entries (a probe then costs the
// same for a file of 10,000 pages as for one of a single page); otherwise the walk finds it.
bool LoadFirstIFD(TIETIFFIFDReader& ifd, uint64_t first) {
  if (ifd.LoadIFDAt(first)) return true;
  int32_t count = 0;
  return ifd.ReadIFD(0, count, first);
}

bool LoadClassicFirstIFD(ProbeView& p, TIETIFFIFDReader& ifd, bool littleEndian) {
  uint8_t b[4];
  if (!p.At(4, b, 4)) return false;
  uint32_t off =
      littleEndian
          ? (uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24))
          : ((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
  ifd.Stream = &p.Stream();
  ifd.StreamBase = p.Start();
  ifd.LittleEndian = littleEndian;
  return LoadFirstIFD(ifd, off);
}

}  // namespace

bool IsHDPStream(TStream& s) {
  ProbeView p(s);
  if (p.Size() < 9 || !p.Equals(0, "II", 2)) return false;
  TIETIFFIFDReader ifd;
  if (!LoadClassicFirstIFD(p, ifd, true)) return false;
  for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
    if (ifd.FindTAG(tag) < 0) return false;
  return true;
}

bool IsTIFFStream(TStream& s) {
  ProbeView p(s);
  if (p.Size() < 21) return false;
  TIETIFFIFDReader ifd;
  ifd.Stream = &s;
  ifd.StreamBase = p.Start();
  uint64_t first = 0;
  if (!ifd.ReadHeader(first)) return false;
  if (!LoadFirstIFD(ifd, first)) return false;
  return ifd.FindTAG(256) >= 0 && ifd.FindTAG(257) >= 0;
}

bool IsRawTIFFStream(TStream& s) {
  ProbeView p(s);
  if (!IsByteOrderMark(p)) return false;
  TIETIFFIFDReader ifd;
  if (!LoadClassicFirstIFD(p, ifd, p.Equals(0, "II", 2))) return false;
  int32_t t = ifd.FindTAG(50706);  // DNG version
  if (t >= 0 && ifd.GetDataType(t) == 1 && ifd.GetDataNum(t) == 4) return true;
  t = ifd.FindTAG(262);
  if (t >= 0 && ifd.GetDataType(t) == 3 && ifd.GetDataNum(t) == 1) {
    uint64_t v = ifd.GetItem(t, 0);
    if (v == 32803 || v == 34892) return true;  // colour filter array, linear raw
  }
  if (ifd.FindTAG(330) >= 0 && ifd.FindTAG(37398) >= 0 && ifd.ReadInteger(256, 0) < 200 &&
      ifd.ReadInteger(257, 0) < 200)
    return true;
  return false;
}

int32_t CountTIFFPages(TStream& Stream) {
  KeepPosition keep(Stream);
  // The page count of the main chain, as the TIFF reader reports it in params-only mode: the header, then
  // the walk of the chain from the first directory.
  TIETIFFIFDReader ifd;
  ifd.Stream = &Stream;
  ifd.StreamBase = Stream.Position();
  uint64_t first = 0;
  if (!ifd.ReadHeader(first)) return 0;
  int32_t pages = 0;
  ifd.ReadIFD(0, pages, first);
  return pages;
}

}  // namespace lightbox
