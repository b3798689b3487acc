#include "formats/png/png_metadata.h"

#include <cstring>
#include <string>

#include "image/icc.h"
#include "metadata/text_encoding.h"
#include "metadata/tiff_ifd_reader.h"
#include "metadata/xmp.h"
#include "streams/endian.h"
#include "streams/inflate.h"
#include "streams/streams.h"

namespace lightbox {

// EXIF blocks are read by the JPEG reader's EXIF parser.
bool PngParseExif(const std::vector<uint8_t>& data, TIOParams& params, bool checkHeader);

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Non-image chunks above this size are not metadata we keep; they are skipped unread.
constexpr uint32_t kMaxChunk = 8'000'000;
// Inflated metadata is capped to keep a small compressed chunk from claiming a huge buffer.
constexpr size_t kMaxInflated = 64u << 20;

bool Inflate(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  const TInflateStop stop = InflateStreaming({data, size}, TInflateWrapper::Zlib, kMaxInflated, out, 16384);
  if (stop == TInflateStop::Failed) return false;
  return stop == TInflateStop::StreamEnd || !out.empty();
}

bool StartsWith(const std::vector<uint8_t>& d, const char* prefix) {
  size_t n = std::strlen(prefix);
  return d.size() >= n && std::memcmp(d.data(), prefix, n) == 0;
}

struct TextChunk {
  std::string keyword;
  std::vector<uint8_t> text;
};

// Splits a text chunk into keyword and text; zTXt (and compressed iTXt) text is inflated.
bool ParseText(const char* type, const std::vector<uint8_t>& d, TextChunk& out) {
  if (d.empty()) return false;
  const uint8_t* z = static_cast<const uint8_t*>(std::memchr(d.data(), 0, d.size()));
  if (!z) return false;
  size_t p = size_t(z - d.data());
  out.keyword.assign(reinterpret_cast<const char*>(d.data()), p);
  ++p;
  if (std::strcmp(type, "tEXt") == 0) {
    out.text.assign(d.begin() + long(p), d.end());
  } else if (std::strcmp(type, "zTXt") == 0) {
    if (p >= d.size()) return false;
    ++p;  // compression method
    if (!Inflate(d.data() + p, d.size() - p, out.text)) return false;
  } else {  // iTXt: flag, method, language\0, translated keyword\0, text
    if (p + 2 > d.size()) return false;
    bool compressed = d[p] != 0;
    p += 2;
    for (int field = 0; field < 2; ++field) {
      if (p >= d.size()) return false;
      const void* e = std::memchr(d.data() + p, 0, d.size() - p);
      if (!e) return false;
      p = size_t(static_cast<const uint8_t*>(e) - d.data()) + 1;
    }
    if (compressed) {
      if (!Inflate(d.data() + p, d.size() - p, out.text)) return false;
    } else {
      out.text.assign(d.begin() + long(p), d.end());
    }
  }
  // Text ends at its first zero byte.
  if (const void* e = out.text.empty() ? nullptr : std::memchr(out.text.data(), 0, out.text.size()))
    out.text.resize(size_t(static_cast<const uint8_t*>(e) - out.text.data()));
  // Keywords, and the text of tEXt and zTXt, are Latin-1; only iTXt text is UTF-8.
  out.keyword = Latin1ToUtf8(out.keyword);
  if (std::strcmp(type, "iTXt") != 0) {
    const std::string utf8 = Latin1ToUtf8({reinterpret_cast<const char*>(out.text.data()), out.text.size()});
    out.text.assign(utf8.begin(), utf8.end());
  }
  return true;
}

// Whether the first directory of an EXIF block gives a resolution: without one its value is the default.
bool ExifHasResolution(const std::vector<uint8_t>& d) {
  const size_t skip = StartsWith(d, "Exif") ? 6 : 0;
  if (d.size() < skip + 8) return false;
  TIEMemoryView view(d.data() + skip, d.size() - skip);
  TIETIFFIFDReader ifd;
  ifd.Stream = &view;
  uint64_t first = 0;
  int32_t count = 0;
  return ifd.ReadHeader(first) && ifd.ReadIFD(0, count, first) && ifd.FindTAG(282) >= 0;
}

// Reads an EXIF block; true when it gave a resolution of its own.
bool ReadExif(const std::vector<uint8_t>& d, TIOParams& params) {
  return PngParseExif(d, params, StartsWith(d, "Exif")) && ExifHasResolution(d);
}

void HandleChunk(const char* type, const std::vector<uint8_t>& d, TIOParams& params, bool& exifResolution) {
  if (std::strcmp(type, "eXIf") == 0) {
    exifResolution = ReadExif(d, params);
    return;
  }
  if (std::strcmp(type, "iCCP") == 0) {
    if (d.empty()) return;
    const void* z = std::memchr(d.data(), 0, d.size());
    if (!z) return;
    size_t p = size_t(static_cast<const uint8_t*>(z) - d.data()) + 2;  // name, zero, method
    if (p > d.size()) return;
    std::vector<uint8_t> profile;
    if (Inflate(d.data() + p, d.size() - p, profile) && !profile.empty())
      params.InputICC().LoadFromBuffer(profile.data(), profile.size());
    return;
  }
  if (std::strcmp(type, "tEXt") && std::strcmp(type, "zTXt") && std::strcmp(type, "iTXt")) return;
  TextChunk t;
  if (!ParseText(type, d, t)) return;
  std::string_view text(reinterpret_cast<const char*>(t.text.data()), t.text.size());
  if (t.keyword == "Raw profile type exif") {
    if (auto bytes = DecodeRawProfileText(text, "exif")) exifResolution = ReadExif(*bytes, params);
  } else if (t.keyword == "XML:com.adobe.xmp") {
    params.XMP_Info = XmpPacketToUtf8(text);
  } else if (t.keyword == "Raw profile type xmp") {
    if (auto bytes = DecodeRawProfileText(text, "xmp")) params.XMP_Info.assign(bytes->begin(), bytes->end());
  } else if (!t.keyword.empty() && !text.empty()) {
    params.PNG_Chunks.push_back(t.keyword + "=" + std::string(text));
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> DecodeRawProfileText(std::string_view text, std::string_view type) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\r' || text[i] == '\n' || text[i] == '\0') {
      lines.push_back(text.substr(start, i - start));
      if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (lines.size() < 3) return std::nullopt;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (unsigned char)s.front() <= ' ') s.remove_prefix(1);
    while (!s.empty() && (unsigned char)s.back() <= ' ') s.remove_suffix(1);
    return s;
  };
  if (trim(lines[1]) != type) return std::nullopt;
  std::vector<uint8_t> out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t l = 3; l < lines.size(); ++l) {
    if (lines[l].empty()) break;
    int hi = -1;
    for (char c : lines[l]) {
      int v = hex(c);
      if (v < 0) continue;
      if (hi < 0) {
        hi = v;
      } else {
        out.push_back(uint8_t(hi << 4 | v));
        hi = -1;
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ReadPngTextChunks(TStream& stream) {
  std::vector<std::pair<std::string, std::string>> out;
  int64_t saved = stream.Position();
  try {
    uint8_t sig[8];
    if (stream.Read(sig, 8) == 8 && std::memcmp(sig, kSignature, 8) == 0) {
      int64_t size = stream.Size();
      uint8_t hdr[8];
      std::vector<uint8_t> data;
      while (stream.Read(hdr, 8) == 8) {
        uint32_t len = LoadBE32(hdr);
        char type[5] = {char(hdr[4]), char(hdr[5]), char(hdr[6]), char(hdr[7]), 0};
        // Text after the image data counts as much as text before it.
        if (!std::strcmp(type, "IEND")) break;
        int64_t next = stream.Position() + int64_t(len) + 4;
        bool text = !std::strcmp(type, "tEXt") || !std::strcmp(type, "zTXt") || !std::strcmp(type, "iTXt");
        if (text && len <= kMaxChunk && int64_t(len) <= size - stream.Position()) {
          data.resize(len);
          stream.ReadBuffer(data.data(), len);
          TextChunk t;
          if (ParseText(type, data, t))
            out.emplace_back(t.keyword, std::string(t.text.begin(), t.text.end()));
        }
        if (next > size) break;
        stream.SetPosition(next);
      }
    }
  } catch (const std::exception&) {
  }
  stream.SetPosition(saved);
  return out;
}

bool ScanPngMetadataChunks(TStream& stream, TIOParams& params) {
  bool exifResolution = false;
  int64_t saved = stream.Position();
  try {
    stream.SetPosition(0);
    uint8_t sig[8];
    if (stream.Read(sig, 8) == 8 && std::memcmp(sig, kSignature, 8) == 0) {
      int64_t size = stream.Size();
      uint8_t hdr[8];
      std::vector<uint8_t> data;
      while (stream.Read(hdr, 8) == 8) {
        uint32_t len = LoadBE32(hdr);
        char type[5] = {char(hdr[4]), char(hdr[5]), char(hdr[6]), char(hdr[7]), 0};
        if (std::strcmp(type, "IEND") == 0) break;
        int64_t next = stream.Position() + int64_t(len) + 4;
        bool wanted = std::strcmp(type, "eXIf") == 0 || std::strcmp(type, "iCCP") == 0 ||
                      std::strcmp(type, "tEXt") == 0 || std::strcmp(type, "zTXt") == 0 ||
                      std::strcmp(type, "iTXt") == 0;
        if (wanted && len <= kMaxChunk && int64_t(len) <= size - stream.Position()) {
          try {
            data.resize(len);
            stream.ReadBuffer(data.data(), len);
            HandleChunk(type, data, params, exifResolution);
          } catch (const std::exception&) {
          }
        }
        if (next > size) break;
        stream.SetPosition(next);
      }
    }
  } catch (const std::exception&) {
  }
  stream.SetPosition(saved);
  return exifResolution;
}

}  // namespace lightbox
