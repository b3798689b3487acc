#include "io/frame_count.h"

#include "formats/dicom/dicom_reader.h"
#include "formats/format_entries.h"
#include "formats/tiff/tiff_ifd_reader.h"
#include "io/detect.h"
#include "io/format_registry.h"
#include "io/streams.h"
#include "platform/format_services.h"

namespace lightbox {

namespace {

// Puts the stream back where the counter found it.
class KeepPosition {
 public:
  explicit KeepPosition(TStream& s) : s_(s), pos_(s.Position()) {}
  ~KeepPosition() { s_.SetPosition(pos_); }
  KeepPosition(const KeepPosition&) = delete;
  KeepPosition& operator=(const KeepPosition&) = delete;

 private:
  TStream& s_;
  int64_t pos_;
};

}  // namespace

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

int32_t CountIconImages(TStream& Stream) {
  KeepPosition keep(Stream);
  uint8_t h[6];
  if (Stream.Read(h, 6) != 6) return 0;
  return int32_t(h[4] | (h[5] << 8));
}

int32_t CountCursorImages(TStream& Stream) {
  return CheckIconDirectory(Stream, 2);
}

int32_t CountDCXPages(TStream& Stream) {
  KeepPosition keep(Stream);
  uint8_t id[4];
  if (Stream.Read(id, 4) != 4) return 0;
  int32_t pages = 0;
  for (int i = 0; i < 1024; ++i) {
    uint32_t off;
    if (!Stream.TryReadU32LE(off) || off == 0) break;
    ++pages;
  }
  return pages;
}

int32_t CountFileFrames(const std::string& FileName) {
  TIOFileType t = DetectFileFormat(FileName, iedmExtensionFallback);
  auto withFile = [&](auto&& count) -> int32_t {
    TFileStream file(FileName);  // an open error propagates, as for every counter that opens the file
    TIEBufferedReadStream buffered(file, 8192);
    return count(static_cast<TStream&>(buffered));
  };
  switch (t) {
    case ioUnknown:
    case ioAVI:
      return IEMediaFrameCount(FileName);
    case ioTIFF:
      return withFile([](TStream& s) { return CountTIFFPages(s); });
    case ioGIF:
      try {
        return withFile([](TStream& s) { return CountGIFFrames(s); });
      } catch (...) {
        return 0;
      }
    case ioICO:
      return withFile([](TStream& s) { return CountIconImages(s); });
    case ioCUR:
      return withFile([](TStream& s) { return CountCursorImages(s); });
    case ioPDF:
    case ioPDFPlugin1:
    case ioPDFPlugin2:
      return withFile([](TStream& s) { return IEPDFPageCount(s); });
    case ioDCX:
      return withFile([](TStream& s) { return CountDCXPages(s); });
    case ioDICOM:
      return withFile([](TStream& s) { return CountDICOMFrames(s); });
    case ioArchive:
      try {
        return IEArchiveEntryCount(FileName);
      } catch (...) {
        return 0;
      }
    default: {
      TIEFileFormatInfo* info = FormatInfoById(t);
      if (info && info->CountFunction) {
        TIECountImageStream f = info->CountFunction;
        int32_t n = withFile([f](TStream& s) { return f(s); });
        return n < 0 ? 0 : n;
      }
      return 1;
    }
  }
}

}  // namespace lightbox
