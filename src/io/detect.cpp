#include "io/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "image/settings.h"
#include "io/format_registry.h"
#include "platform/format_services.h"
#include "platform/imaging_service.h"
#include "streams/probe_view.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

bool ImagingServiceAsked() {
  return IEGlobalSettings().WICFileTypes != "-";
}

// The detection list: each family's probe in the order that settles every overlap between formats.
TIOFileType DetectChain(TStream& s) {
  ProbeView p(s);
  const int64_t size = p.Size();
  auto text = [&](int64_t n) { return p.Text(0, n); };
  auto rewind = [&] { s.SetPosition(p.Start()); };
  uint8_t b01[2] = {};
  bool have2 = p.At(0, b01, 2);

  if (size >= 13 && text(5) == "JFIF") return ioJPEG;
  if (size >= 14 && p.Equals(0, "GIF", 3)) return ioGIF;
  if (size >= 13 && text(5) == "PCX2") return ioPCX;
  if (size >= 5 && text(4) == "PCX") return ioPCX;
  if (size >= 129 && have2 && b01[0] == 0x0A && b01[1] <= 5) return ioPCX;
  if (size >= 13 && text(5) == "TIFF") return ioTIFF;
  if (IsHDPStream(s)) return ioHDP;
  if (IsTIFFStream(s) && !IsRawTIFFStream(s) && !IsDICOMStream(s))
    return IsCameraRawSignature(s) ? ioRAW : ioTIFF;
  if (size >= 9 && IsPNGStream(s)) return ioPNG;
  rewind();
  if (IsDICOMStream(s)) return ioDICOM;
  if (IsICOStream(s)) return ioICO;
  if (IsCURStream(s)) return ioCUR;
  if (IsTGAStream(s)) return ioTGA;
  if (IsPNMStream(s)) return ioPXM;
  if (IsJP2Stream(s)) return ioJP2;
  if (IsJ2KStream(s)) return ioJ2K;
  if (IsAVIStream(s)) return ioAVI;
  if (IsDCXStream(s)) return ioDCX;
  if (IsWMFStream(s)) return ioWMF;
  if (IsEMFStream(s)) return ioEMF;
  if (IsPSDStream(s)) return ioPSD;
  const bool vector = IEVectorObjectsAvailable();
  if (IsVectorObjectsStream(s, vector)) return ioZEV;
  if (IsLayersStream(s)) return ioZEN;
  if (IsVectorAdvancedStream(s, vector)) return ioALL;
  rewind();
  if (!IsCameraRawSignature(s) && HasJPEGStartMarker(s)) return ioJPEG;
  if (size >= 15 && have2 && b01[0] == 'B' && b01[1] == 'M') return ioBMP;
  for (int32_t i = 0; i < FileFormatCount(); ++i) {
    TIEFileFormatInfo* info = GetFileFormat(i);
    if (!info || !info->TryFunction) continue;
    rewind();
    bool claimed = info->TryFunction(s, info->FileType);
    rewind();
    if (claimed) return info->FileType;
  }
  // WebP's signature before the camera-raw engine's probe, which parses any RIFF file and costs more than
  // decoding a small animation frame.
  if (IsWebPStream(s) && IEWebPEngineActive()) return ioWEBP;
  rewind();
  if (IECameraRawEngineProbe(s)) return ioRAW;
  rewind();
  if (IsPDFStream(s, IEPDFEngineAvailable())) return ioPDF;
  if (IsSVGStream(s)) return ioSVG;
  if (ImagingServiceAsked()) {
    for (TIOFileType id : {ioDDS, ioHEIF, ioOtherWIC}) {
      rewind();
      if (IEImagingServiceAvailable() && IEImagingServiceProbe(s, id)) return id;
    }
  }
  rewind();
  if (IsArchiveStream(s, IEArchiveLibraryLoaded())) return ioArchive;
  return ioUnknown;
}

}  // namespace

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
