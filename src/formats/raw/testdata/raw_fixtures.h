// Small camera-raw files built in memory for the reader's tests and fuzz seeds (header only: not part of
// the library).
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "formats/jpeg/testdata/jpeg_fixtures.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"

namespace lightbox::testing {

// A little-endian 16-bit uncompressed RGGB DNG. Red sites of the left half are bright, every other site
// dark, so the decode must come out red on the left and dark on the right. With previewW > 0 the first
// directory is a baseline JPEG preview of that size and the raw data sits in its sub-directory.
// The orientation tag is given to the camera's directory.
inline std::vector<uint8_t> MakeDng(int w = 64, int h = 64, int previewW = 0, int previewH = 0,
                                    int orientation = 1) {
  TiffBuilder b(true);
  const uint64_t rawAt = b.data.size();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.Put((y % 2 == 0 && x % 2 == 0 && x < w / 2) ? 3500 : 200, 2);
  const uint64_t rawBytes = uint64_t(w) * h * 2;
  std::vector<uint8_t> jpeg;
  uint64_t jpegAt = 0;
  if (previewW > 0) {
    JpegFixture f;
    f.w = previewW;
    f.h = previewH;
    jpeg = MakeJpeg(f);
    b.Align();
    jpegAt = b.data.size();
    b.data.insert(b.data.end(), jpeg.begin(), jpeg.end());
  }
  std::vector<TiffTag> raw = {{254, 4, {0}},
                              {256, 4, {uint64_t(w)}},
                              {257, 4, {uint64_t(h)}},
                              {258, 3, {16}},
                              {259, 3, {1}},
                              {262, 3, {32803}},
                              {273, 4, {rawAt}},
                              {277, 3, {1}},
                              {278, 4, {uint64_t(h)}},
                              {279, 4, {rawBytes}},
                              {284, 3, {1}},
                              {33421, 3, {2, 2}},
                              {33422, 1, {0, 1, 1, 2}},
                              {50714, 4, {0}},
                              {50717, 4, {4095}}};
  std::vector<TiffTag> camera = {{271, 2, Chars("Lightbox")},
                                 {272, 2, Chars("Bench One")},
                                 {274, 3, {uint64_t(orientation)}},
                                 {50706, 1, {1, 4, 0, 0}},
                                 {50708, 2, Chars("Lightbox Bench One")},
                                 {50721, 10, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1}},
                                 {50728, 5, {1, 1, 1, 1, 1, 1}},
                                 {50778, 3, {21}}};
  auto merged = [](std::vector<TiffTag> a, const std::vector<TiffTag>& c) {
    a.insert(a.end(), c.begin(), c.end());
    std::sort(a.begin(), a.end(), [](const TiffTag& x, const TiffTag& y) { return x.Tag < y.Tag; });
    return a;
  };
  if (previewW == 0) {
    b.AddIFD(merged(raw, camera));
  } else {
    const uint64_t sub = b.AddIFD(raw);
    b.AddIFD(merged({{254, 4, {1}},
                     {256, 4, {uint64_t(previewW)}},
                     {257, 4, {uint64_t(previewH)}},
                     {258, 3, {8, 8, 8}},
                     {259, 3, {7}},
                     {262, 3, {6}},
                     {273, 4, {jpegAt}},
                     {277, 3, {3}},
                     {278, 4, {uint64_t(previewH)}},
                     {279, 4, {jpeg.size()}},
                     {330, 4, {sub}}},
                    camera));
    b.SetFirst(b.IFDAt(1));
    return b.data;
  }
  b.Chain();
  return b.data;
}

class CiffBuilder {
 public:
  explicit CiffBuilder(bool le) : le_(le) {}
  struct Rec {
    uint16_t type;
    std::vector<uint8_t> data;  // out of line
    uint32_t inl[2] = {0, 0};   // in-record values (type bits 01)
  };
  void Put(std::vector<uint8_t>& o, uint32_t v, int n) const {
    for (int i = 0; i < n; ++i) o.push_back(uint8_t(v >> (le_ ? 8 * i : 8 * (n - 1 - i))));
  }
  // A heap: its records' data, then the table, then the table offset.
  std::vector<uint8_t> Heap(const std::vector<Rec>& recs, int selfLoopRecords = 0) const {
    std::vector<uint8_t> h;
    std::vector<std::pair<uint32_t, uint32_t>> where;
    for (const Rec& r : recs) {
      where.emplace_back(uint32_t(h.size()), uint32_t(r.data.size()));
      h.insert(h.end(), r.data.begin(), r.data.end());
    }
    const uint32_t table = uint32_t(h.size());
    Put(h, uint32_t(recs.size() + selfLoopRecords), 2);
    for (size_t i = 0; i < recs.size(); ++i) {
      Put(h, recs[i].type, 2);
      if ((recs[i].type >> 14) == 1) {
        Put(h, recs[i].inl[0], 4);
        Put(h, recs[i].inl[1], 4);
      } else {
        Put(h, where[i].second, 4);
        Put(h, where[i].first, 4);
      }
    }
    // Sub-heaps that are this very heap: a loop a careless walker would follow for ever.
    const uint32_t total = uint32_t(h.size() + 10 * selfLoopRecords + 4);
    for (int i = 0; i < selfLoopRecords; ++i) {
      Put(h, 0x300A, 2);
      Put(h, total, 4);
      Put(h, 0, 4);
    }
    Put(h, table, 4);
    return h;
  }
  std::vector<uint8_t> File(const std::vector<uint8_t>& root) const {
    std::vector<uint8_t> f = {uint8_t(le_ ? 'I' : 'M'), uint8_t(le_ ? 'I' : 'M')};
    Put(f, 26, 4);
    for (char c : std::string("HEAPCCDR")) f.push_back(uint8_t(c));
    Put(f, 0x00010002, 4);
    Put(f, 0, 4);
    Put(f, 0, 4);
    f.insert(f.end(), root.begin(), root.end());
    return f;
  }
  std::vector<uint8_t> Words(std::initializer_list<uint16_t> w) const {
    std::vector<uint8_t> o;
    for (uint16_t v : w) Put(o, v, 2);
    return o;
  }

 private:
  bool le_;
};

inline std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

}  // namespace lightbox::testing
