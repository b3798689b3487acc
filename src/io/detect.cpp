#include "io/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "image/settings.h"
#include "io/format_families.h"
#include "io/format_registry.h"
#include "streams/probe_view.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// The library's own stream headers (a tag at offset 0, the 12-byte header of a stream save) name their
// format before any probe runs.
struct StreamHeaderTag {
  const char* tag;
  int64_t length;   // bytes read; the text ends at the first zero among them
  int64_t minSize;  // the smallest stream that carries it
  TIOFileType id;
};
constexpr StreamHeaderTag kStreamHeaderTags[] = {
    {"JFIF", 5, 13, ioJPEG},
    {"PCX2", 5, 13, ioPCX},
    {"PCX", 4, 5, ioPCX},
    {"TIFF", 5, 13, ioTIFF},
};

// The detection order: each id's row probe in turn, the first to answer wins. The order settles every overlap
// between formats (a TIFF-structured HD Photo before TIFF, DICOM after PNG, a JPEG start marker late as it
// may sit inside other formats, the camera-raw engine after WebP as it parses any RIFF file, the services'
// probes and archives last). A row with a probe that is not listed here is asked after these, in family
// order.
constexpr TIOFileType kDetectionOrder[] = {
    ioGIF,
    ioPCX,
    ioHDP,
    ioTIFF,
    ioPNG,
    ioDICOM,
    ioICO,
    ioCUR,
    ioTGA,
    ioPXM,
    ioJP2,
    ioJ2K,
    ioAVI,
    ioDCX,
    ioWMF,
    ioEMF,
    ioPSD,
    ioZEV,
    ioZEN,
    ioALL,
    ioJPEG,
    ioBMP,
    kDetectRegistered,
    ioWEBP,
    ioRAW,
    ioPDF,
    ioSVG,
    ioDDS,
    ioHEIF,
    ioOtherWIC,
    ioArchive,
};

TIOFileType RegisteredFormat(TStream& s, int64_t start) {
  for (int32_t i = 0; i < FileFormatCount(); ++i) {
    TIEFileFormatInfo* info = GetFileFormat(i);
    if (!info || !info->TryFunction) continue;
    s.SetPosition(start);
    const bool claimed = info->TryFunction(s, info->FileType);
    s.SetPosition(start);
    if (claimed) return info->FileType;
  }
  return ioUnknown;
}

TIOFileType Probe(TStream& s, int64_t start, TIEProbe probe) {
  s.SetPosition(start);
  const TIOFileType id = probe(s);
  s.SetPosition(start);
  return id;
}

TIOFileType DetectChain(TStream& s) {
  ProbeView p(s);
  const int64_t start = p.Start();
  for (const StreamHeaderTag& h : kStreamHeaderTags)
    if (p.Size() >= h.minSize && p.Text(0, h.length) == h.tag) return h.id;
  for (TIOFileType id : kDetectionOrder) {
    if (id == kDetectRegistered) {
      if (const TIOFileType found = RegisteredFormat(s, start)) return found;
      continue;
    }
    const TIEFormatRow* row = FindFormatRow(id);
    if (!row || !row->Probe) continue;
    if (const TIOFileType found = Probe(s, start, row->Probe)) return found;
  }
  for (const TIEFormatRow& row : AllFormatRows()) {
    if (!row.Probe || std::find(std::begin(kDetectionOrder), std::end(kDetectionOrder), row.Id) !=
                          std::end(kDetectionOrder))
      continue;
    if (const TIOFileType found = Probe(s, start, row.Probe)) return found;
  }
  return ioUnknown;
}

}  // namespace

std::span<const TIOFileType> DetectionOrder() {
  return kDetectionOrder;
}

TIOFileType DetectStreamFormat(TStream& Stream) {
  int64_t p0 = 0;
  try {
    p0 = Stream.Position();
  } catch (...) {
    return ioUnknown;
  }
  TIOFileType result = ioUnknown;
  try {
    result = DetectChain(Stream);
  } catch (...) {
    result = ioUnknown;
  }
  try {
    Stream.SetPosition(p0);
  } catch (...) {
  }
  return result;
}

TIOFileType DetectUnmarkedFormatByExtension(const std::string& FileName) {
  const TIEFileFormatInfo* info = FormatInfoByExtension(IEExtractFileExt(FileName));
  if (info && (info->FileType == ioWBMP || info->FileType == ioDICOM)) return info->FileType;
  return ioUnknown;
}

TIOFileType DetectFileFormat(const std::string& FileName, int32_t Mode) {
  if (FileName.empty()) return ioUnknown;
  struct stat st;
  if (::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ioUnknown;
  TIOFileType content = ioUnknown;
  try {
    TFileStream f(FileName);
    TIEBufferedReadStream buffered(f, 8192);
    content = DetectStreamFormat(buffered);
  } catch (...) {
    content = ioUnknown;
  }
  std::string ext = IEExtractFileExt(FileName);
  TIEFileFormatInfo* info = FormatInfoByExtension(ext);
  if (info && info->FileType == ioRAW && content == ioTIFF) return ioRAW;
  if (info && info->FileType == ioRAW && content == ioOtherWIC && Mode != iedmContent) return ioRAW;
  if (info && !info->InternalFormat) return info->FileType;
  if (Mode == iedmContentAndExtension && content != ioUnknown) {
    if (info) {
      if (content == ioICO || content == ioCUR) return info->FileType;
      if (content != info->FileType) return ioUnknown;
      return content;
    }
    return (content == ioAVI && ext == ".avi") ? content : ioUnknown;
  }
  if (Mode == iedmExtensionFallback && content == ioUnknown && info) return info->FileType;
  return content;
}

}  // namespace lightbox
