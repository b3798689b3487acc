#include "io/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "formats/tiff/tiff_ifd_reader.h"
#include "image/settings.h"
#include "io/format_registry.h"
#include "io/streams.h"
#include "platform/format_services.h"
#include "platform/imaging_service.h"

namespace lightbox {

namespace {

// The probes' view of the data: bytes from the start position, never raising on short data (a stream that
// is shorter than a probe needs fails that probe). Every read puts the position back, so that the next
// probe starts where this one did.
class Probe {
 public:
  explicit Probe(TStream& s) : s_(s), p0_(s.Position()) {
    int64_t total = s.Size();
    size_ = total > p0_ ? total - p0_ : 0;
  }
  ~Probe() { s_.SetPosition(p0_); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  int64_t Size() const { return size_; }
  int64_t Start() const { return p0_; }
  TStream& Stream() { return s_; }

  // Reads n bytes at offset; false when fewer are there.
  bool At(int64_t offset, void* dest, int64_t n) {
    if (offset < 0 || n < 0 || offset > size_ || n > size_ - offset) return false;
    s_.SetPosition(p0_ + offset);
    bool ok = s_.Read(dest, n) == n;
    s_.SetPosition(p0_);
    return ok;
  }
  // Up to n bytes at offset.
  std::vector<uint8_t> Bytes(int64_t offset, int64_t n) {
    std::vector<uint8_t> out;
    if (offset < 0 || offset >= size_) return out;
    out.resize(size_t(std::min(n, size_ - offset)));
    s_.SetPosition(p0_ + offset);
    out.resize(size_t(std::max<int64_t>(0, s_.Read(out.data(), int64_t(out.size())))));
    s_.SetPosition(p0_);
    return out;
  }
  bool U16LE(int64_t off, uint16_t& v) {
    uint8_t b[2];
    if (!At(off, b, 2)) return false;
    v = uint16_t(b[0] | (b[1] << 8));
    return true;
  }
  bool U16BE(int64_t off, uint16_t& v) {
    uint8_t b[2];
    if (!At(off, b, 2)) return false;
    v = uint16_t((b[0] << 8) | b[1]);
    return true;
  }
  bool U32LE(int64_t off, uint32_t& v) {
    uint8_t b[4];
    if (!At(off, b, 4)) return false;
    v = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    return true;
  }
  // The bytes [offset, offset + n) as text up to the first zero byte.
  std::string Text(int64_t offset, int64_t n) {
    std::vector<uint8_t> b = Bytes(offset, n);
    std::string t(b.begin(), b.end());
    size_t z = t.find('\0');
    if (z != std::string::npos) t.resize(z);
    return t;
  }
  bool Equals(int64_t offset, const char* sig, int64_t n) {
    std::vector<uint8_t> b = Bytes(offset, n);
    return int64_t(b.size()) == n && std::memcmp(b.data(), sig, size_t(n)) == 0;
  }

 private:
  TStream& s_;
  int64_t p0_;
  int64_t size_;
};

bool IsByteOrderMark(Probe& p) {
  return p.Equals(0, "II", 2) || p.Equals(0, "MM", 2);
}

// Loads the first directory at the classic 32-bit offset of bytes 4..7 (the way the HD Photo and raw-TIFF
// probes look at a file).
bool LoadClassicFirstIFD(Probe& p, TIETIFFIFDReader& ifd, bool littleEndian) {
  uint8_t b[4];
  if (!p.At(4, b, 4)) return false;
  uint32_t off =
      littleEndian
          ? (uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24))
          : ((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
  ifd.Stream = &p.Stream();
  ifd.StreamBase = p.Start();
  ifd.LittleEndian = littleEndian;
  int32_t count = 0;
  return ifd.ReadIFD(0, count, off);
}

bool IconProbe(TStream& s, uint16_t type) {
  return CheckIconDirectory(s, type) > 0;
}

bool ImagingServiceAsked() {
  return IEGlobalSettings().WICFileTypes != "-";
}

}  // namespace

bool IsHDPStream(TStream& s) {
  Probe p(s);
  if (p.Size() < 9 || !p.Equals(0, "II", 2)) return false;
  TIETIFFIFDReader ifd;
  if (!LoadClassicFirstIFD(p, ifd, true)) return false;
  for (uint16_t tag : {48256, 48257, 48129, 48320, 48321})
    if (ifd.FindTAG(tag) < 0) return false;
  return true;
}

bool IsTIFFStream(TStream& s) {
  Probe p(s);
  if (p.Size() < 21) return false;
  TIETIFFIFDReader ifd;
  ifd.Stream = &s;
  ifd.StreamBase = p.Start();
  uint64_t first = 0;
  if (!ifd.ReadHeader(first)) return false;
  int32_t count = 0;
  if (!ifd.ReadIFD(0, count, first)) return false;
  return ifd.FindTAG(256) >= 0 && ifd.FindTAG(257) >= 0;
}

bool IsRawTIFFStream(TStream& s) {
  Probe p(s);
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

bool IsCameraRawSignature(TStream& s) {
  Probe p(s);
  if (p.Size() < 17) return false;
  uint8_t b[16];
  if (!p.At(0, b, 16)) return false;
  bool order = (b[0] == 'M' && b[1] == 'M') || (b[0] == 'I' && b[1] == 'I');
  if (order && ((b[2] == 'R' && b[3] == 'O') || (b[2] == 'O' && b[3] == 'R') || (b[2] == 'R' && b[3] == 'S')))
    return true;
  if (std::memcmp(b, "FUJIFILM", 8) == 0) return true;
  if (b[1] == 'M' && b[2] == 'R' && b[3] == 'M') return true;
  if (order && b[8] == 'C' && b[9] == 'R') return true;
  if (order && b[6] == 'H' && b[11] == 'C' && b[12] == 'D' && b[13] == 'R') return true;
  return false;
}

bool IsDICOMStream(TStream& s) {
  Probe p(s);
  return p.Equals(128, "DICM", 4);
}

bool IsPNGStream(TStream& s) {
  switch (IEGlobalSettings().ActivePNGEngine) {
    case ieenNone:
      return false;
    case ieenWIC:
      return IEImagingServiceAvailable() && IEImagingServiceProbe(s, ioPNG);
    default: {
      Probe p(s);
      return p.Equals(0, "\x89PNG", 4);
    }
  }
}

int32_t CheckIconDirectory(TStream& s, uint16_t type) {
  Probe p(s);
  if (p.Size() < 23) return 0;
  uint16_t reserved, t, count;
  if (!p.U16LE(0, reserved) || !p.U16LE(2, t) || !p.U16LE(4, count)) return 0;
  if (reserved != 0 || t != type || count < 1) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    int64_t at = 6 + int64_t(i) * 16;
    uint8_t e[16];
    if (!p.At(at, e, 16)) return 0;
    uint32_t size =
        uint32_t(e[8]) | (uint32_t(e[9]) << 8) | (uint32_t(e[10]) << 16) | (uint32_t(e[11]) << 24);
    uint32_t off =
        uint32_t(e[12]) | (uint32_t(e[13]) << 8) | (uint32_t(e[14]) << 16) | (uint32_t(e[15]) << 24);
    if (e[3] != 0 || size == 0 || int64_t(off) < at + 16) return 0;
  }
  return count;
}

bool IsICOStream(TStream& s) {
  return IconProbe(s, 1);
}
bool IsCURStream(TStream& s) {
  return IconProbe(s, 2);
}

bool IsTGAStream(TStream& s) {
  Probe p(s);
  uint8_t h[18];
  if (!p.At(0, h, 18)) return false;
  auto in = [](uint8_t v, std::initializer_list<int> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  uint16_t w = uint16_t(h[12] | (h[13] << 8)), ht = uint16_t(h[14] | (h[15] << 8));
  return in(h[2], {1, 2, 3, 9, 10, 11}) && in(h[16], {1, 4, 8, 16, 24, 32}) && h[1] <= 1 && w != 0 && ht != 0;
}

bool IsPNMStream(TStream& s) {
  Probe p(s);
  if (p.Size() < 3) return false;
  std::string magic = p.Text(0, 2);
  if (magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') return false;
  // Tokens: runs of letters and digits; "#" starts a comment token that runs to the end of the line.
  std::vector<std::string> tokens;
  std::string cur;
  bool inComment = false;
  int tokenCount = 0;
  const int64_t kScanLimit = 1 << 20;  // headers are tiny; do not walk a whole file of comment
  int64_t pos = 0;
  std::vector<uint8_t> chunk;
  size_t ci = 0;
  auto flush = [&] {
    if (!cur.empty()) {
      tokens.push_back(cur);
      cur.clear();
      ++tokenCount;
    }
  };
  while (tokenCount < 501 && tokens.size() < 3 && pos < kScanLimit) {
    if (ci >= chunk.size()) {
      chunk = p.Bytes(pos, 4096);
      ci = 0;
      if (chunk.empty()) break;
    }
    char c = char(chunk[ci++]);
    ++pos;
    if (inComment) {
      if (c == '\n' || c == '\r') {
        inComment = false;
        ++tokenCount;
      }
      continue;
    }
    if (std::isalnum(uint8_t(c))) {
      cur.push_back(c);
    } else {
      flush();
      if (c == '#') inComment = true;
    }
  }
  if (tokens.size() < 3) flush();
  if (tokens.size() < 3 || tokens[0] != magic) return false;
  auto number = [](const std::string& t) -> int64_t {
    int64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return -1;
      v = std::min<int64_t>(v * 10 + (c - '0'), INT32_MAX);
    }
    return v;
  };
  return number(tokens[1]) > 0 && number(tokens[2]) > 0;
}

bool IsJP2Stream(TStream& s) {
  Probe p(s);
  return p.Equals(0, "\x00\x00\x00\x0CjP  \x0D\x0A\x87\x0A", 12);
}

bool IsJ2KStream(TStream& s) {
  Probe p(s);
  return p.Equals(0, "\xFF\x4F\xFF\x51", 4);
}

bool IsAVIStream(TStream& s) {
  Probe p(s);
  return p.Equals(0, "RIFF", 4) && p.Equals(8, "AVI ", 4);
}

bool IsDCXStream(TStream& s) {
  Probe p(s);
  uint32_t magic;
  if (!p.U32LE(0, magic) || magic != 0x3ADE68B1) return false;
  for (int i = 0; i < 1024; ++i) {
    uint32_t off;
    if (!p.U32LE(4 + 4 * i, off) || off == 0) break;
    if (int64_t(off) >= p.Size()) return false;
  }
  return true;
}

bool IsWMFStream(TStream& s) {
  Probe p(s);
  uint32_t key;
  int64_t at = (p.U32LE(0, key) && key == 0x9AC6CDD7) ? 22 : 0;
  uint16_t type, headerSize, params;
  return p.U16LE(at, type) && p.U16LE(at + 2, headerSize) && p.U16LE(at + 16, params) && type == 1 &&
         headerSize == 9 && params == 0;
}

bool IsEMFStream(TStream& s) {
  Probe p(s);
  uint32_t type, sig;
  return p.U32LE(0, type) && p.U32LE(40, sig) && type == 1 && sig == 0x464D4520;
}

bool IsPSDStream(TStream& s) {
  Probe p(s);
  uint16_t ver, channels, depth, mode;
  if (!p.Equals(0, "8BPS", 4) || !p.U16BE(4, ver) || !p.U16BE(12, channels) || !p.U16BE(22, depth) ||
      !p.U16BE(24, mode))
    return false;
  return (ver == 1 || ver == 2) && channels >= 1 && channels <= 24 &&
         ((depth >= 1 && depth <= 16) || depth == 32) && mode <= 9;
}

bool IsVectorObjectsStream(TStream& s, bool supportPresent) {
  if (!supportPresent) return false;
  Probe p(s);
  uint8_t b[4];
  return p.At(0, b, 4) && b[0] == 'Z' && b[1] == 'E' && b[2] == 'V' && b[3] >= '1' && b[3] <= '8';
}

bool IsLayersStream(TStream& s) {
  Probe p(s);
  uint32_t n;
  return p.Equals(0, "ZIDORERLAYERS", 13) && p.U32LE(13, n) && int32_t(n) > 0;
}

bool IsVectorAdvancedStream(TStream& s, bool supportPresent) {
  if (!supportPresent) return false;
  Probe p(s);
  uint32_t off;
  if (!p.U32LE(0, off) || int64_t(off) > p.Size()) return false;
  if (!IsLayersStream(s)) return false;
  s.SetPosition(p.Start() + off);
  return IsVectorObjectsStream(s, supportPresent);
}

bool HasJPEGStartMarker(TStream& s) {
  Probe p(s);
  std::vector<uint8_t> b = p.Bytes(0, 152);
  for (size_t i = 0; i < 150 && i + 2 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) return true;
  return false;
}

bool IsPDFStream(TStream& s, bool engineAvailable) {
  if (!engineAvailable) return false;
  Probe p(s);
  return p.Text(0, 10).rfind("%PDF-", 0) == 0;
}

bool IsSVGStream(TStream& s) {
  Probe p(s);
  std::vector<uint8_t> b = p.Bytes(0, 500);
  static const char kTag[] = "<svg";
  return std::search(b.begin(), b.end(), kTag, kTag + 4) != b.end();
}

bool IsWebPStream(TStream& s) {
  Probe p(s);
  return p.Equals(0, "RIFF", 4) && p.Equals(8, "WEBP", 4);
}

bool IsArchiveStream(TStream& s, bool libraryLoaded) {
  if (!libraryLoaded) return false;
  Probe p(s);
  return p.Equals(0, "PK", 2);
}

namespace {

TIOFileType DetectChain(TStream& s) {
  Probe p(s);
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
  if (IECameraRawEngineProbe(s)) return ioRAW;
  rewind();
  if (IsPDFStream(s, IEPDFEngineAvailable())) return ioPDF;
  if (IsSVGStream(s)) return ioSVG;
  if (IsWebPStream(s) && IEWebPEngineActive()) return ioWEBP;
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
