// Test helpers: small TIFF files built in memory, and loads through the reader's entry points.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/tiff/tiff_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"
#include "streams/load_limits.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox::testing {

// One page: its size, extra tags (without size and strip tags) and its strips (or tiles, with tiled set).
struct TiffPage {
  int32_t Width = 0, Height = 0;
  std::vector<TiffTag> Tags;
  std::vector<std::vector<uint8_t>> Strips;
  int32_t RowsPerStrip = 0;  // 0: the image height
  bool Tiled = false;
  bool OmitByteCounts = false;
  std::vector<uint64_t> ByteCountOverride;
};

inline std::vector<uint8_t> BuildTiff(const std::vector<TiffPage>& pages, bool littleEndian = true) {
  TiffBuilder b(littleEndian);
  for (const TiffPage& p : pages) {
    std::vector<uint64_t> offsets, counts;
    for (const auto& s : p.Strips) {
      b.Align();
      offsets.push_back(b.data.size());
      counts.push_back(s.size());
      b.data.insert(b.data.end(), s.begin(), s.end());
    }
    if (!p.ByteCountOverride.empty()) counts = p.ByteCountOverride;
    std::vector<TiffTag> tags = {{256, 4, {uint64_t(p.Width)}}, {257, 4, {uint64_t(p.Height)}}};
    for (const TiffTag& t : p.Tags) tags.push_back(t);
    if (p.Tiled) {
      tags.push_back({324, 4, offsets});
      if (!p.OmitByteCounts) tags.push_back({325, 4, counts});
    } else {
      tags.push_back({273, 4, offsets});
      tags.push_back({278, 4, {uint64_t(p.RowsPerStrip ? p.RowsPerStrip : p.Height)}});
      if (!p.OmitByteCounts) tags.push_back({279, 4, counts});
    }
    std::sort(tags.begin(), tags.end(), [](const TiffTag& a, const TiffTag& c) { return a.Tag < c.Tag; });
    b.AddIFD(tags);
  }
  b.Chain();
  return b.data;
}

// A plain TIFF LZW encoder (most significant bit first, early change), written from the format's rules.
// stopClearing: never emit a clear code, so a long input overflows the table.
// oldStyle: codes least significant bit first and widths growing without early change.
inline std::vector<uint8_t> LzwEncode(const std::vector<uint8_t>& in, bool stopClearing = false,
                                      bool leadingClear = true, bool oldStyle = false) {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int bits = 0;
  int width = 9;
  auto put = [&](uint32_t code) {
    if (oldStyle) {
      acc |= uint64_t(code) << bits;
      bits += width;
      while (bits >= 8) {
        out.push_back(uint8_t(acc));
        acc >>= 8;
        bits -= 8;
      }
      return;
    }
    acc = acc << width | code;
    bits += width;
    while (bits >= 8) {
      out.push_back(uint8_t(acc >> (bits - 8)));
      bits -= 8;
    }
  };
  std::map<std::string, int> dict;
  int next = 258;
  auto reset = [&] {
    dict.clear();
    next = 258;
    width = 9;
  };
  if (leadingClear) put(256);
  std::string w;
  for (uint8_t b : in) {
    std::string wc = w + char(b);
    if (w.empty() || (wc.size() == 1) || dict.count(wc)) {
      w = wc;
      continue;
    }
    put(w.size() == 1 ? uint8_t(w[0]) : uint32_t(dict[w]));
    if (next < 4096) {
      dict[wc] = next++;
      // The decoder adds its entries one code later, so it widens at 511, 1023 and 2047.
      const int shift = oldStyle ? 1 : 0;  // old style widens one code later
      if (next == 512 + shift) width = 10;
      if (next == 1024 + shift) width = 11;
      if (next == 2048 + shift) width = 12;
      if (next >= 4094 && !stopClearing) {
        put(256);
        reset();
      }
    }
    w = std::string(1, char(b));
  }
  if (!w.empty()) put(w.size() == 1 ? uint8_t(w[0]) : uint32_t(dict[w]));
  put(257);
  if (bits) out.push_back(oldStyle ? uint8_t(acc) : uint8_t(acc << (8 - bits)));
  return out;
}

struct TiffLoad {
  TIEBitmap Bitmap;
  TIOParams Params;
  bool Aborting = false;
  std::string Reason;
  int Result = 0;
};

// Loads through the load body, as the dispatcher does: under the given limits (negative fields: the global
// settings), resolved once, in the progress record and on the bitmap.
inline std::unique_ptr<TiffLoad> LoadTiff(const std::vector<uint8_t>& file,
                                          const std::function<void(TIOParams&)>& setup = {},
                                          const TIELoadLimits& limits = {}) {
  auto r = std::make_unique<TiffLoad>();
  if (setup) setup(r->Params);
  TMemoryStream s(file);
  const TIELoadLimits resolved = limits.Resolved();
  r->Bitmap.SetPixelLimit(resolved.MaxImagePixels);
  TProgressRec pr;
  pr.Limits = &resolved;
  pr.Aborting = &r->Aborting;
  pr.Reason = &r->Reason;
  TIELoadContext ctx{s, r->Bitmap, r->Params, pr, {}};
  r->Result = LoadBodyTIFF(ctx);
  return r;
}

}  // namespace lightbox::testing
