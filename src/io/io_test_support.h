// Test helpers of the io tests: a tiny plug-in format, temporary files, byte builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "io/format_registry.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox::testing {

using Bytes = std::vector<uint8_t>;

// The test plug-in format: "LBTS", u16 width, u16 height, u8 flags, then width x height grey bytes.
// Flags: 1 = set Aborting after half the rows, 2 = raise after the first row, 4 = 100 x 200 dpi.
constexpr TIOFileType kTestFormat = 5000;

inline Bytes MakeTestImage(uint16_t w, uint16_t h, uint8_t flags = 0) {
  Bytes b = {'L', 'B', 'T', 'S', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), flags};
  for (int i = 0; i < w * h; ++i) b.push_back(uint8_t(i * 3));
  return b;
}

inline void ReadTestImage(TStream& s, TIEBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                          bool paramsOnly) {
  uint8_t h[9];
  if (s.Read(h, 9) != 9 || std::memcmp(h, "LBTS", 4) != 0) {
    SetAborting(progress, "not a test image");
    return;
  }
  const int w = h[4] | (h[5] << 8), ht = h[6] | (h[7] << 8);
  params.Width = w;
  params.Height = ht;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.SetImageCount(1);
  if (h[8] & 4) params.UpdateDpi(100, 200);
  if (paramsOnly) return;
  if (!bitmap || !bitmap->Allocate(w, ht, ie24RGB)) {
    SetAborting(progress, "not enough memory for the image");
    return;
  }
  std::vector<uint8_t> row(static_cast<size_t>(w));
  int32_t last = -99;
  for (int y = 0; y < ht; ++y) {
    if ((h[8] & 1) && y == ht / 2) {
      SetAborting(progress, "the test image fails half way");
      return;
    }
    if ((h[8] & 2) && y == 1) throw std::runtime_error("reader failure");
    if (s.Read(row.data(), w) != w) {
      SetAborting(progress, "the file ends early");
      return;
    }
    uint8_t* out = bitmap->Scanline(y);
    for (int x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = row[size_t(x)];
    if (!ReportProgress(progress, int32_t(y * 100 / ht), last)) return;
  }
}

inline bool TryTestImage(TStream& s, TIOFileType) {
  uint8_t m[4];
  return s.Read(m, 4) == 4 && std::memcmp(m, "LBTS", 4) == 0;
}

inline int32_t CountTestImage(TStream& s) {
  uint8_t m[4];
  return s.Read(m, 4) == 4 ? 7 : 0;
}

// Fresh registry and settings for every test; the test format registered as a plug-in.
class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = IEGlobalSettings().WICFileTypes;
    savedState_ = IEGlobalSettings().ImagingServiceState;
    savedPng_ = IEGlobalSettings().ActivePNGEngine;
    RegisterBuiltInFormats();
  }
  void TearDown() override {
    IEGlobalSettings().WICFileTypes = saved_;
    IEGlobalSettings().ImagingServiceState = savedState_;
    IEGlobalSettings().ActivePNGEngine = savedPng_;
    RegisterBuiltInFormats();
  }
  static void RegisterTestFormat(TIEReadImageStream read = ReadTestImage) {
    RegisterFileFormat(std::make_unique<TIEFileFormatInfo>(kTestFormat, "Test Format", "TST", read, nullptr,
                                                           TryTestImage, CountTestImage));
  }

 private:
  std::string saved_;
  int8_t savedState_ = -1;
  TIEImagingEngine savedPng_ = ieenAuto;
};

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lbio-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
    path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Write(const std::string& name, const Bytes& data) const {
    std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Pad(Bytes a, size_t size, uint8_t fill = 0) {
  a.resize(std::max(a.size(), size), fill);
  return a;
}
inline void PutLE(Bytes& b, size_t at, uint64_t v, int n) {
  if (b.size() < at + size_t(n)) b.resize(at + size_t(n));
  for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
inline void PutBE(Bytes& b, size_t at, uint64_t v, int n) {
  if (b.size() < at + size_t(n)) b.resize(at + size_t(n));
  for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (n - 1 - i)));
}

// Icon or cursor directory: count entries declared, entries given as (reserved byte, size, offset).
struct IconEntry {
  uint8_t reserved;
  uint32_t size, offset;
};
inline Bytes MakeIconDir(uint16_t type, uint16_t declared, const std::vector<IconEntry>& entries,
                         size_t pad = 64) {
  Bytes b;
  PutLE(b, 0, 0, 2);
  PutLE(b, 2, type, 2);
  PutLE(b, 4, declared, 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t at = 6 + 16 * i;
    b.resize(at + 16, 0);
    PutLE(b, at, 0x0101, 2);
    b[at + 3] = entries[i].reserved;
    PutLE(b, at + 8, entries[i].size, 4);
    PutLE(b, at + 12, entries[i].offset, 4);
  }
  return Pad(b, b.size() + pad);
}

inline Bytes PngSignature() {
  return {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
}

}  // namespace lightbox::testing
