// Test helper: builds small TIFF structures (classic or BigTIFF, either byte order) in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lightbox::testing {

// Builds a TIFF file in the data vector, encoding its numbers in the byte order picked at
// construction. The constructor writes a header whose first-directory offset is zero. AddIFD then
// appends directories and remembers where each one keeps its next offset. SetFirst, SetNext or
// Chain fill those offsets in afterwards, so tests can link directories in any order, or in a
// loop.
struct TiffTag {
  uint16_t Tag;
  uint16_t Type;
  std::vector<uint64_t> Values;  // for rationals: numerator, denominator pairs flattened
  // An override also forces the values out of line, even when they would fit inside the entry.
  uint64_t CountOverride = 0;    // non-zero: stored count instead of the value count
};

inline int TiffTypeSize(uint16_t t) {
  switch (t) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;
    default:
      return 1;
  }
}

class TiffBuilder {
 public:
  TiffBuilder(bool littleEndian, bool bigTiff = false, uint16_t version = 0)
      : le_(littleEndian), big_(bigTiff) {
    data.push_back(le_ ? 'I' : 'M');
    data.push_back(le_ ? 'I' : 'M');
    if (big_) {
      Put(43, 2);
      Put(8, 2);
      Put(0, 2);
      firstPatch_ = data.size();
      Put(0, 8);
    } else {
      // A version of 0 selects 42; the argument has no effect on BigTIFF, which gets 43.
      Put(version ? version : 42, 2);
      firstPatch_ = data.size();
      Put(0, 4);
    }
  }

  std::vector<uint8_t> data;

  void Put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      // For 0x1234 in two bytes, little-endian shifts by 0 then 8 and stores 34 12; big-endian
      // shifts by 8 then 0 and stores 12 34.
      int shift = le_ ? 8 * i : 8 * (n - 1 - i);
      data.push_back(uint8_t(v >> shift));
    }
  }
  // Overwrites bytes that must already exist; it never extends data.
  void PutAt(size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      int shift = le_ ? 8 * i : 8 * (n - 1 - i);
      data[at + size_t(i)] = uint8_t(v >> shift);
    }
  }
  void Bytes(const std::string& s) {
    for (char c : s) data.push_back(uint8_t(c));
  }
  void Align() {
    if (data.size() & 1) data.push_back(0);
  }

  int OffsetSize() const { return big_ ? 8 : 4; }

  // Appends a directory; returns its offset. Its next-offset field is patched by Link or SetNext.
  uint64_t AddIFD(const std::vector<TiffTag>& tags) {
    Align();
    uint64_t at = data.size();
    const int inl = big_ ? 8 : 4;
    Put(tags.size(), big_ ? 8 : 2);
    // Holds positions, not pointers, because data reallocates as it grows.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> outOfLine;
    for (const TiffTag& t : tags) {
      Put(t.Tag, 2);
      Put(t.Type, 2);
      uint64_t count = t.CountOverride ? t.CountOverride : ValueCount(t);
      Put(count, big_ ? 8 : 4);
      std::vector<uint8_t> vb = Encode(t);
      // In classic TIFF two values of type 3 take 4 bytes and stay in the entry, while three take
      // 6 and go out of line. Short values are padded with zeros at the end in either byte order.
      if (vb.size() <= size_t(inl) && !t.CountOverride) {
        vb.resize(size_t(inl), 0);
        data.insert(data.end(), vb.begin(), vb.end());
      } else {
        outOfLine.emplace_back(data.size(), vb);
        Put(0, inl);
      }
    }
    nextPatch_.push_back(data.size());
    Put(0, OffsetSize());
    for (auto& [patch, vb] : outOfLine) {
      Align();
      PutAt(patch, data.size(), inl);
      data.insert(data.end(), vb.begin(), vb.end());
    }
    ifds_.push_back(at);
    return at;
  }

  void SetFirst(uint64_t off) { PutAt(firstPatch_, off, OffsetSize()); }
  // Sets the next-offset field of directory number i.
  void SetNext(size_t i, uint64_t off) { PutAt(nextPatch_[i], off, OffsetSize()); }
  // First directory = directory 0, each directory pointing to the next.
  void Chain() {
    SetFirst(ifds_.at(0));
    for (size_t i = 0; i + 1 < ifds_.size(); ++i) SetNext(i, ifds_[i + 1]);
  }
  uint64_t IFDAt(size_t i) const { return ifds_.at(i); }

 private:
  static uint64_t ValueCount(const TiffTag& t) {
    // Four flattened numbers are two rationals, so the stored count is 2.
    if (t.Type == 5 || t.Type == 10) return t.Values.size() / 2;
    return t.Values.size();
  }
  std::vector<uint8_t> Encode(const TiffTag& t) const {
    std::vector<uint8_t> out;
    auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (le_ ? 8 * i : 8 * (n - 1 - i))));
    };
    int s = TiffTypeSize(t.Type);
    // The table's 8 bytes cover a whole rational; each half is written as 4.
    if (t.Type == 5 || t.Type == 10) s = 4;
    for (uint64_t v : t.Values) put(v, s);
    return out;
  }

  bool le_, big_;
  size_t firstPatch_ = 0;
  std::vector<size_t> nextPatch_;
  std::vector<uint64_t> ifds_;
};

// A char that widens to a huge value is harmless for one-byte types, since Encode keeps the low
// byte.
inline std::vector<uint64_t> Chars(const std::string& s, bool zero = true) {
  std::vector<uint64_t> v(s.begin(), s.end());
  if (zero) v.push_back(0);
  return v;
}

}  // namespace lightbox::testing
