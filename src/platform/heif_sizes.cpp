/*
 * Checks, without decoding, that the picture size a HEIF file states for one item agrees with the
 * sizes its HEVC or AV1 sequence headers declare. HeifCodedSizeWithin walks the boxes inside
 * 'meta' and collects the item's type, byte ranges and property indices, then resolves the
 * properties and joins the ranges into one stream. The decoder configuration and that stream are
 * then scanned for sequence headers, each compared with the stated size. Bytes and Bits are
 * bounded cursors over memory owned elsewhere, so the input buffer must stay in place during the
 * call. No state outlives a call.
 */
#include "platform/heif_sizes.h"

#include <algorithm>
#include <vector>

#include "streams/endian.h"

namespace lightbox {

namespace {

// The array of five holds four letters and the terminator, so a literal of another length does not
// compile. The result is in the order LoadBE32 gives a box type: "meta" becomes 0x6D657461.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint32_t(uint8_t(s[3]));
}

// Bytes not yet read; every read checks what is left.
struct Bytes {
  const uint8_t* p = nullptr;
  size_t n = 0;

  bool Skip(size_t k) {
    // The test comes before the move, so a refused skip leaves the cursor where it was.
    if (k > n) return false;
    p += k;
    n -= k;
    return true;
  }
  bool U8(uint32_t& v) {
    if (n < 1) return false;
    v = p[0];
    return Skip(1);
  }
  bool U16(uint32_t& v) {
    if (n < 2) return false;
    v = LoadBE16(p);
    return Skip(2);
  }
  bool U32(uint32_t& v) {
    if (n < 4) return false;
    v = LoadBE32(p);
    return Skip(4);
  }
  // An unsigned field of 0, 4 or 8 bytes.
  bool Sized(size_t bytes, uint64_t& v) {
    // A width of 0 means the table leaves the field out: it reads as 0 and consumes nothing.
    // Widths other than 0, 4 and 8 are refused.
    if (bytes == 0) {
      v = 0;
      return true;
    }
    if ((bytes != 4 && bytes != 8) || n < bytes) return false;
    v = bytes == 4 ? LoadBE32(p) : LoadBE64(p);
    return Skip(bytes);
  }
};

// The next box of a run: its type and body. False at the end or on a box that does not fit.
bool NextBox(Bytes& in, uint32_t& type, Bytes& body) {
  if (in.n < 8) return false;
  uint64_t size = LoadBE32(in.p);
  type = LoadBE32(in.p + 4);
  size_t header = 8;
  // A size of 1 means the real size is the 64-bit number after the type; 0 means the box runs to
  // the end of its parent.
  if (size == 1) {
    if (in.n < 16) return false;
    size = LoadBE64(in.p + 8);
    header = 16;
  } else if (size == 0) {
    size = in.n;
  }
  // The size counts the header too. A smaller one would wrap the body length below, and could
  // leave the cursor in place and the callers' loops without an end.
  if (size < header || size > in.n) return false;
  body = {in.p + header, size_t(size) - header};
  return in.Skip(size_t(size));
}

// Most significant bit first, over a stream's payload with the emulation-prevention bytes left in or not.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Get(int count, uint64_t& v) {
    v = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ >= n_ * 8) return false;
      v = v << 1 | ((p_[at_ / 8] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return true;
  }
  bool Skip(int count) {
    uint64_t v;
    // Long skips go in steps of 32 bits, and the remainder, which may be 0, is read last.
    for (; count > 32; count -= 32)
      if (!Get(32, v)) return false;
    return Get(count, v);
  }
  // Exp-Golomb (HEVC ue(v)).
  bool Ue(uint64_t& v) {
    int zeros = 0;
    for (uint64_t b = 0;; ++zeros) {
      // The run of zeros says how many bits follow the first 1: in 00101 there are two, the rest
      // is 01, and the value is 4 - 1 + 1 = 4. More than 31 zeros are refused.
      if (zeros > 31 || !Get(1, b)) return false;
      if (b) break;
    }
    uint64_t rest = 0;
    if (!Get(zeros, rest)) return false;
    v = (uint64_t(1) << zeros) - 1 + rest;
    return true;
  }
  // AV1 uvlc().
  bool Uvlc(uint64_t& v) { return Ue(v); }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// The size the file states for the item. The sums in Fits are made in 64 bits, so a 32-bit side
// cannot wrap; for a stated width of 160, a coded width of 224 passes and 225 does not.
struct Limit {
  uint64_t width, height;
  // HEVC pictures are coded in whole minimum coding blocks (up to 64) and cropped to the 'ispe' size.
  bool Fits(uint64_t w, uint64_t h) const { return w <= width + 64 && h <= height + 64; }
};

// An HEVC SPS NAL unit (with its two-byte header): the coded picture size.
bool HevcSpsFits(const uint8_t* nal, size_t n, const Limit& limit) {
  // The fields needed lie in the first few hundred bytes; emulation-prevention bytes are taken out first.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(std::min<size_t>(n, 512));
  int zeros = 0;
  for (size_t i = 2; i < n && rbsp.size() < 512; ++i) {
    // A 3 after two zero bytes is stuffing: 00 00 03 01 becomes 00 00 01. Left in, it would shift
    // every later field by eight bits.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  Bits b(rbsp.data(), rbsp.size());
  uint64_t maxSubLayersMinus1 = 0, v = 0;
  if (!b.Skip(4) || !b.Get(3, maxSubLayersMinus1) || !b.Skip(1)) return false;
  if (!b.Skip(88 + 8)) return false;  // general profile, tier and level
  bool profile[8] = {}, level[8] = {};
  for (uint64_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (!b.Get(1, v)) return false;
    profile[i] = v != 0;
    if (!b.Get(1, v)) return false;
    level[i] = v != 0;
  }
  // The flag pairs are padded as if there were eight sub-layers: with two pairs read, 2 * (8 - 2)
  // = 12 bits follow, which makes 16 in all.
  if (maxSubLayersMinus1 > 0 && !b.Skip(int(2 * (8 - maxSubLayersMinus1)))) return false;
  // The optional sub-layer records come only after all the flags and padding, which is why the
  // flags are remembered. The count is a 3-bit number, at most 7, so the arrays of eight hold it.
  for (uint64_t i = 0; i < maxSubLayersMinus1; ++i)
    if ((profile[i] && !b.Skip(88)) || (level[i] && !b.Skip(8))) return false;
  uint64_t chroma = 0, w = 0, h = 0;
  // The first number is the parameter set's ID, read only to get past it. Chroma format 3 (4:4:4)
  // has one more flag before the width.
  if (!b.Ue(v) || !b.Ue(chroma)) return false;
  if (chroma == 3 && !b.Skip(1)) return false;
  return b.Ue(w) && b.Ue(h) && limit.Fits(w, h);
}

int HevcNalType(const uint8_t* nal, size_t n) {
  // A unit too short for its two-byte header gives -1 and so is never taken for an SPS. A first
  // byte of 0x42 gives 33, which is one.
  return n >= 2 ? (nal[0] >> 1) & 0x3F : -1;
}
constexpr int kHevcSps = 33;

// An AV1 sequence header OBU payload: the largest frame it allows. Frames may code their own size in as many
// bits as the header gives, so that many bits must not reach far past the stated size either.
bool Av1SequenceHeaderFits(const uint8_t* p, size_t n, const Limit& limit) {
  Bits b(p, n);
  uint64_t v = 0, reduced = 0;
  if (!b.Skip(3 + 1) || !b.Get(1, reduced)) return false;
  // The reduced header has only a 5-bit level here; the full form has timing, decoder model and
  // operating points, whose lengths depend on earlier flags. All of it must be stepped over
  // exactly to reach the frame size.
  if (reduced) {
    if (!b.Skip(5)) return false;
  } else {
    uint64_t timing = 0, model = 0, delayBits = 0, initialDelay = 0, points = 0;
    if (!b.Get(1, timing)) return false;
    if (timing) {
      uint64_t equal = 0;
      if (!b.Skip(64) || !b.Get(1, equal) || (equal && !b.Uvlc(v))) return false;
      if (!b.Get(1, model)) return false;
      if (model && (!b.Get(5, delayBits) || !b.Skip(32 + 5 + 5))) return false;
    }
    if (!b.Get(1, initialDelay) || !b.Get(5, points)) return false;
    // The field stores the number of operating points less one, so 0 still means one round.
    for (uint64_t i = 0; i <= points; ++i) {
      uint64_t seqLevel = 0;
      if (!b.Skip(12) || !b.Get(5, seqLevel) || (seqLevel > 7 && !b.Skip(1))) return false;
      if (model) {
        if (!b.Get(1, v)) return false;
        // Two delays of delayBits + 1 bits each and one flag: with delayBits 9 that is 21 bits.
        if (v && !b.Skip(int(2 * (delayBits + 1) + 1))) return false;
      }
      if (initialDelay) {
        if (!b.Get(1, v)) return false;
        if (v && !b.Skip(4)) return false;
      }
    }
  }
  uint64_t wBits = 0, hBits = 0, w = 0, h = 0;
  if (!b.Get(4, wBits) || !b.Get(4, hBits) || !b.Get(int(wBits + 1), w) || !b.Get(int(hBits + 1), h))
    return false;
  // All these fields are stored less one. For a stated width of 160 the bound is 2 * 160 + 64 =
  // 384: 8 bits (up to 256) pass, 9 bits (up to 512) do not. The factor of two leaves room for
  // rounding up to a power of two.
  const uint64_t wMax = uint64_t(1) << (wBits + 1), hMax = uint64_t(1) << (hBits + 1);
  return limit.Fits(w + 1, h + 1) && wMax <= 2 * limit.width + 64 && hMax <= 2 * limit.height + 64;
}

// Every OBU of a run; false when the run does not parse to its end or a sequence header does not fit.
bool Av1ObusFit(Bytes in, const Limit& limit, int& sequenceHeaders) {
  constexpr uint32_t kSequenceHeader = 1;
  while (in.n > 0) {
    const uint8_t h = in.p[0];
    if (h & 0x80) return false;
    const uint32_t type = (h >> 3) & 0xF;
    if (!in.Skip((h & 4) ? 2 : 1)) return false;
    // Without a size field the payload takes all that is left of the run.
    uint64_t size = in.n;
    if (h & 2) {
      size = 0;
      for (int i = 0;; ++i) {
        uint32_t byte = 0;
        if (i == 8 || !in.U8(byte)) return false;
        // Seven bits per byte, lowest first, with the top bit set while more follow: 80 01 is 128.
        // The limit of eight bytes keeps the shift at 49 or less.
        size |= uint64_t(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) break;
      }
    }
    if (size > in.n) return false;
    if (type == kSequenceHeader) {
      if (!Av1SequenceHeaderFits(in.p, size_t(size), limit)) return false;
      ++sequenceHeaders;
    }
    in.Skip(size_t(size));
  }
  return true;
}

// The offset already includes the item's base offset and counts from the start of the file or of
// the 'idat' body, depending on the construction method.
struct Extent {
  uint64_t offset, length;
};

}  // namespace

bool HeifCodedSizeWithin(const uint8_t* data, size_t size, uint32_t item, uint32_t maxWidth,
                         uint32_t maxHeight) {
  Bytes file{data, size}, meta{};
  uint32_t type = 0;
  bool found = false;
  for (Bytes box; NextBox(file, type, box);)
    if (type == FourCC("meta")) {
      // With two 'meta' boxes it would be unclear which one describes the item.
      if (found) return false;
      meta = box;
      found = true;
    }
  if (!found || !meta.Skip(4)) return false;

  // Three tables are joined on the item ID: 'iinf' gives the type, 'iloc' the byte ranges, 'ipma'
  // the property indices. They may come in any order, so they are judged together only after the
  // walk. The counters expose an item that is missing or described twice.
  uint32_t itemType = 0, method = 0;
  int infeCount = 0, ilocCount = 0;
  std::vector<Extent> extents;
  Bytes ipco{}, idat{};
  std::vector<uint32_t> props;  // 1-based indices into ipco
  bool haveIpco = false, haveIdat = false;
  for (Bytes box; NextBox(meta, type, box);) {
    if (type == FourCC("iinf")) {
      uint32_t vf = 0, count = 0;
      if (!box.U32(vf) || !((vf >> 24) == 0 ? box.U16(count) : box.U32(count))) return false;
      // This reuses the outer loop's type, which is fine because the branch is already chosen and
      // the next outer NextBox sets it again.
      for (Bytes infe; NextBox(box, type, infe);) {
        uint32_t ivf = 0, id = 0, protection = 0, t = 0;
        if (type != FourCC("infe") || !infe.U32(ivf)) continue;
        const uint32_t version = ivf >> 24;
        // Entries before version 2 carry no four-letter item type. An item listed only that way
        // leaves infeCount at 0 and is refused below.
        if (version < 2) continue;
        if (!(version == 2 ? infe.U16(id) : infe.U32(id)) || !infe.U16(protection) || !infe.U32(t))
          return false;
        if (id == item) {
          itemType = t;
          ++infeCount;
        }
      }
    } else if (type == FourCC("iloc")) {
      uint32_t vf = 0, sizes = 0, more = 0, count = 0;
      if (!box.U32(vf) || !box.U8(sizes) || !box.U8(more)) return false;
      const uint32_t version = vf >> 24;
      if (version > 2) return false;
      // Each half byte is a field width: 0x44 means four-byte offsets and four-byte lengths.
      const size_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
      const size_t indexSize = version >= 1 ? more & 15 : 0;
      if (!(version < 2 ? box.U16(count) : box.U32(count))) return false;
      // Entries vary in length, so those of other items must be read through as well to find the
      // next one.
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0, m = 0, ref = 0, extentCount = 0;
        uint64_t base = 0;
        if (!(version < 2 ? box.U16(id) : box.U32(id))) return false;
        if (version >= 1 && !box.U16(m)) return false;
        if (!box.U16(ref) || !box.Sized(baseSize, base) || !box.U16(extentCount)) return false;
        for (uint32_t e = 0; e < extentCount; ++e) {
          uint64_t index = 0, offset = 0, length = 0;
          if (!box.Sized(indexSize, index) || !box.Sized(offsetSize, offset) ||
              !box.Sized(lengthSize, length))
            return false;
          if (id == item) {
            if (offset > UINT64_MAX - base) return false;
            extents.push_back({base + offset, length});
          }
        }
        if (id == item) {
          method = m & 15;
          ++ilocCount;
          // A non-zero reference places the data outside this file.
          if (ref != 0) return false;
        }
      }
    } else if (type == FourCC("iprp")) {
      for (Bytes sub; NextBox(box, type, sub);) {
        if (type == FourCC("ipco")) {
          if (haveIpco) return false;
          ipco = sub;
          haveIpco = true;
        } else if (type == FourCC("ipma")) {
          uint32_t vf = 0, count = 0;
          if (!sub.U32(vf) || !sub.U32(count)) return false;
          const bool wideId = (vf >> 24) >= 1, wideIndex = (vf & 1) != 0;
          for (uint32_t i = 0; i < count; ++i) {
            uint32_t id = 0, n = 0;
            if (!(wideId ? sub.U32(id) : sub.U16(id)) || !sub.U8(n)) return false;
            for (uint32_t a = 0; a < n; ++a) {
              uint32_t v = 0;
              if (!(wideIndex ? sub.U16(v) : sub.U8(v))) return false;
              // The top bit marks a property as essential and is not part of the index: 0x81 is
              // property 1. Index 0 stands for no property.
              const uint32_t index = wideIndex ? v & 0x7FFF : v & 0x7F;
              if (id == item && index != 0) props.push_back(index);
            }
          }
        }
      }
    } else if (type == FourCC("idat")) {
      if (haveIdat) return false;
      idat = box;
      haveIdat = true;
    }
  }
  const bool hevc = itemType == FourCC("hvc1"), av1 = itemType == FourCC("av01");
  if (infeCount != 1 || ilocCount != 1 || (!hevc && !av1) || extents.empty() || !haveIpco) return false;

  // The item's properties: one 'ispe' and one decoder configuration.
  std::vector<Bytes> boxes;
  std::vector<uint32_t> types;
  // Boxes of unknown types are kept too, since the indices count every box in 'ipco'.
  for (Bytes run = ipco, body; NextBox(run, type, body);) {
    boxes.push_back(body);
    types.push_back(type);
  }
  Bytes config{};
  int ispeCount = 0, configCount = 0;
  Limit limit{0, 0};
  for (uint32_t index : props) {
    if (index > boxes.size()) return false;
    const uint32_t t = types[index - 1];
    Bytes body = boxes[index - 1];
    if (t == FourCC("ispe")) {
      uint32_t vf = 0, w = 0, h = 0;
      if (!body.U32(vf) || !body.U32(w) || !body.U32(h)) return false;
      limit = {w, h};
      ++ispeCount;
    } else if (t == FourCC(hevc ? "hvcC" : "av1C")) {
      // Only the configuration that matches the item type counts; an 'hvc1' item with just an
      // 'av1C' ends with configCount 0.
      config = body;
      ++configCount;
    }
  }
  if (ispeCount != 1 || configCount != 1 || limit.width == 0 || limit.height == 0 || limit.width > maxWidth ||
      limit.height > maxHeight)
    return false;

  // The coded data, as libheif hands it to the decoder: the extents one after the other.
  const Bytes source = method == 0 ? Bytes{data, size} : method == 1 && haveIdat ? idat : Bytes{};
  // Null here means another construction method, or 'idat' storage without an 'idat' box.
  if (!source.p) return false;
  std::vector<uint8_t> stream;
  for (const Extent& e : extents) {
    // Subtracting avoids an overflow in offset + length: with 100 bytes, offset 90 and length 20,
    // 20 > 10 is refused.
    if (e.length == 0 || e.offset > source.n || e.length > source.n - e.offset) return false;
    stream.insert(stream.end(), source.p + e.offset, source.p + e.offset + e.length);
  }

  if (av1) {
    int headers = 0;
    // The first four bytes of 'av1C' are fixed fields; OBUs follow. One counter serves both runs,
    // so a sequence header in either place is enough.
    if (!config.Skip(4) || !Av1ObusFit(config, limit, headers)) return false;
    if (!Av1ObusFit(Bytes{stream.data(), stream.size()}, limit, headers)) return false;
    return headers > 0;
  }
  // HEVC: the configuration's parameter sets, then the data's NAL units, each behind a four-byte length.
  int spsCount = 0;
  uint32_t arrays = 0;
  // In 'hvcC' 22 bytes of fixed fields come before the number of parameter set arrays.
  if (!config.Skip(22) || !config.U8(arrays)) return false;
  for (uint32_t a = 0; a < arrays; ++a) {
    uint32_t kind = 0, count = 0;
    if (!config.U8(kind) || !config.U16(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t n = 0;
      if (!config.U16(n) || n > config.n) return false;
      // The unit's own header decides whether it is an SPS, not the array's declared kind.
      if (HevcNalType(config.p, n) == kHevcSps) {
        if (!HevcSpsFits(config.p, n, limit)) return false;
        ++spsCount;
      }
      config.Skip(n);
    }
  }
  for (Bytes in{stream.data(), stream.size()}; in.n > 0;) {
    uint32_t n = 0;
    if (!in.U32(n) || n > in.n) return false;
    if (HevcNalType(in.p, n) == kHevcSps) {
      if (!HevcSpsFits(in.p, n, limit)) return false;
      ++spsCount;
    }
    in.Skip(n);
  }
  // Without a single SPS no coded size was seen, so there is nothing to compare and the answer is
  // false.
  return spsCount > 0;
}

}  // namespace lightbox
