// Lossless JPEG (T.81 Annex H): Huffman-coded differences from one of seven predictors.
//
// Speed comes from three choices: a lookahead table that resolves a short code together with its extra
// bits into the finished difference in one load; a 64-bit bit buffer refilled once per sample; and one
// row loop per predictor (a template), so the loop over samples has no branch on the predictor. Rows
// decode straight into the caller's buffer, whose row above is the prediction row; with a point transform
// a row is scaled only once the row below it has been predicted from it.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/ljpeg/ljpeg.h"
#include "formats/ljpeg/ljpeg_markers.h"
#include "image/settings.h"
#include "os/parallel.h"
#include "streams/endian.h"

namespace lightbox::ljpeg {
namespace {

constexpr int kLookBits = 11;
// Samples one thread should have to decode before another is started for a scan.
constexpr int64_t kSamplesPerThread = int64_t(1) << 18;

// One Huffman table for difference categories 0..16.
struct DiffTable {
  // By the next kLookBits bits: when len > 0, the whole difference (code and extra bits) is resolved and
  // takes len bits; when only codeLen > 0, the code is (category sym, extra bits still to read); when both
  // are 0 the code is longer than the lookahead, or invalid.
  struct Fast {
    int32_t diff = 0;
    uint8_t len = 0;
    uint8_t codeLen = 0;
    uint8_t sym = 0;
  };
  std::array<Fast, 1 << kLookBits> fast{};
  std::array<int32_t, 17> maxCode{};  // largest code of each length, -1 when none
  std::array<int32_t, 17> valOffset{};
  std::array<uint8_t, 256> vals{};
  bool defined = false;
  bool lossless = true;  // every symbol is a category 0..16
};

inline int32_t Extend(uint32_t v, int s) {
  return v < (1u << (s - 1)) ? int32_t(v) - (1 << s) + 1 : int32_t(v);
}

bool BuildTable(const uint8_t* counts, const uint8_t* symbols, int total, DiffTable& t) {
  t = DiffTable{};
  std::array<uint16_t, 256> codes{};
  std::array<uint8_t, 256> lengths{};
  uint32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    t.valOffset[len] = k - int32_t(code);
    for (int i = 0; i < counts[len - 1]; ++i, ++k, ++code) {
      codes[k] = uint16_t(code);
      lengths[k] = uint8_t(len);
    }
    if (code > (1u << len)) return false;  // more codes than the length has room for
    t.maxCode[len] = counts[len - 1] ? int32_t(code) - 1 : -1;
    code <<= 1;
  }
  for (int i = 0; i < total; ++i) {
    t.vals[i] = symbols[i];
    if (symbols[i] > 16) t.lossless = false;
  }
  for (int i = 0; i < total; ++i) {
    const int l = lengths[i];
    if (l > kLookBits) continue;
    const int s = std::min<int>(symbols[i], 16);
    const int free = kLookBits - l;
    for (uint32_t fill = 0; fill < (1u << free); ++fill) {
      DiffTable::Fast& e = t.fast[(uint32_t(codes[i]) << free) | fill];
      e.codeLen = uint8_t(l);
      e.sym = uint8_t(s);
      if (s == 0 || s == 16) {
        e.len = uint8_t(l);
        e.diff = s == 0 ? 0 : 32768;  // category 16 has no extra bits
      } else if (l + s <= kLookBits) {
        e.len = uint8_t(l + s);
        e.diff = Extend((fill >> (free - s)) & ((1u << s) - 1), s);
      }
    }
  }
  t.defined = true;
  return true;
}

// Reads entropy-coded bytes MSB first, removing stuffed zero bytes. At a marker or at the end of the data
// it feeds zero bits and counts them, so a caller can tell a decode that ran past its data.
class BitReader {
 public:
  BitReader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}

  // Makes at least 57 bits available (enough for any code plus its extra bits).
  inline void Fill() {
    if (bits_ > 56) return;
    // Eight bytes at once when none of them is 0xFF. Their bits past the whole bytes taken sit in the
    // buffer as they are in the stream, so the byte that later lands on them changes nothing.
    if (end_ - p_ >= 8 && !atMarker_) {
      const uint64_t w = LoadBE64(p_);
      if ((((~w) - 0x0101010101010101ull) & w & 0x8080808080808080ull) == 0) {
        buf_ |= w >> bits_;
        const int n = (64 - bits_) >> 3;
        p_ += n;
        bits_ += 8 * n;
        return;
      }
    }
    while (bits_ <= 56) {
      uint32_t b = 0;
      if (p_ < end_ && !atMarker_) {
        b = *p_;
        if (b != 0xFF) {
          ++p_;
        } else if (p_ + 1 < end_ && p_[1] == 0) {
          p_ += 2;
        } else {
          atMarker_ = true;
          b = 0;
          padBits_ += 8;
        }
      } else {
        padBits_ += 8;
      }
      buf_ |= uint64_t(b) << (56 - bits_);
      bits_ += 8;
    }
  }
  inline uint32_t Peek(int n) const { return uint32_t(buf_ >> (64 - n)); }
  inline void Skip(int n) {
    buf_ <<= n;
    bits_ -= n;
  }
  inline uint32_t Get(int n) {
    const uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  // Whether bits past the end of the segment's data were consumed.
  bool Overran() const { return padBits_ > bits_; }
  bool corrupt = false;

  // Drops buffered bits and moves to the next marker; returns its code (0 at the end of the data) and
  // leaves the reader after it, ready for the next segment's data.
  uint8_t NextMarker(const uint8_t* begin, std::span<const uint8_t> all, size_t& markerPos) {
    MarkerCursor c(all, size_t(p_ - begin));
    const uint8_t m = c.NextMarker();
    markerPos = c.Pos();
    p_ = begin + c.Pos();
    buf_ = 0;
    bits_ = 0;
    padBits_ = 0;
    atMarker_ = false;
    return m;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t buf_ = 0;
  int bits_ = 0;
  int padBits_ = 0;
  bool atMarker_ = false;
};

inline int32_t DecodeDiff(BitReader& br, const DiffTable& t) {
  br.Fill();
  const DiffTable::Fast& e = t.fast[br.Peek(kLookBits)];
  if (e.len) {
    br.Skip(e.len);
    return e.diff;
  }
  int s;
  if (e.codeLen) {
    br.Skip(e.codeLen);
    s = e.sym;
  } else {
    const uint32_t look = br.Peek(16);
    int len = kLookBits + 1;
    while (len <= 16 && int32_t(look >> (16 - len)) > t.maxCode[len]) ++len;
    if (len > 16) {
      br.corrupt = true;
      return 0;
    }
    s = t.vals[t.valOffset[len] + int32_t(look >> (16 - len))];
    br.Skip(len);
    if (s == 0) return 0;
    if (s >= 16) return 32768;
  }
  return Extend(br.Get(s), s);
}

struct ScanComponent {
  const DiffTable* table;
  int32_t offset;  // the component's place within a pixel
};

template <int kPred>
inline int32_t Predict(int32_t a, int32_t b, int32_t c) {
  if constexpr (kPred == 1) return a;
  if constexpr (kPred == 2) return b;
  if constexpr (kPred == 3) return c;
  if constexpr (kPred == 4) return a + b - c;
  if constexpr (kPred == 5) return a + ((b - c) >> 1);
  if constexpr (kPred == 6) return b + ((a - c) >> 1);
  if constexpr (kPred == 7) return (a + b) >> 1;
  return 0;
}

struct RowArgs {
  const ScanComponent* comps;
  int32_t ns;  // components in the scan
  int32_t nf;  // components in a pixel
  int32_t width;
  int32_t initial;  // prediction for the first sample of the first line
};

// A row's first sample is predicted from above (or from `initial` on a first line), the others by kPred;
// first lines use kPred = 1 and have no row above. kOne: the scan holds one component.
template <int kPred, bool kOne>
void DecodeRow(BitReader& br, const RowArgs& a, uint16_t* row, const uint16_t* above) {
  const int32_t nf = a.nf;
  const int32_t ns = kOne ? 1 : a.ns;
  for (int32_t j = 0; j < ns; ++j) {
    const int32_t o = a.comps[j].offset;
    const int32_t pred = kPred == 1 && !above ? a.initial : above[o];
    row[o] = uint16_t(pred + DecodeDiff(br, *a.comps[j].table));
  }
  if constexpr (kOne) {
    const DiffTable& t = *a.comps[0].table;
    uint16_t* p = row + a.comps[0].offset;
    const uint16_t* q = kPred == 1 ? nullptr : above + a.comps[0].offset;
    int32_t left = p[0];
    for (int32_t x = 1; x < a.width; ++x) {
      const int32_t i = x * nf;
      int32_t pred;
      if constexpr (kPred == 1)
        pred = left;
      else
        pred = Predict<kPred>(left, q[i], q[i - nf]);
      left = (pred + DecodeDiff(br, t)) & 0xFFFF;
      p[i] = uint16_t(left);
    }
  } else {
    for (int32_t x = 1; x < a.width; ++x) {
      for (int32_t j = 0; j < ns; ++j) {
        const int32_t i = x * nf + a.comps[j].offset;
        int32_t pred;
        if constexpr (kPred == 1)
          pred = row[i - nf];
        else
          pred = Predict<kPred>(row[i - nf], above[i], above[i - nf]);
        row[i] = uint16_t(pred + DecodeDiff(br, *a.comps[j].table));
      }
    }
  }
}

using RowFn = void (*)(BitReader&, const RowArgs&, uint16_t*, const uint16_t*);

template <bool kOne>
constexpr std::array<RowFn, 8> kRows = {nullptr,
                                        DecodeRow<1, kOne>,
                                        DecodeRow<2, kOne>,
                                        DecodeRow<3, kOne>,
                                        DecodeRow<4, kOne>,
                                        DecodeRow<5, kOne>,
                                        DecodeRow<6, kOne>,
                                        DecodeRow<7, kOne>};

struct Decoder {
  FrameHeader frame;
  std::array<DiffTable, 4> tables;
  int32_t restartInterval = 0;
  std::array<int32_t, kMaxComponents> rowsOf{};  // rows decoded per component
  std::array<bool, kMaxComponents> scanned{};
  JpegSampleOutput out;
  TIELoadLimits limits;
  bool outputChecked = false;  // the frame is known and fits `out`
  std::string reason;

  bool Fail(std::string why) {
    reason = std::move(why);
    return false;
  }

  bool ReadTables(std::span<const uint8_t> p) {
    while (!p.empty()) {
      if (p.size() < 17) return Fail("a JPEG Huffman table is cut short");
      const int tc = p[0] >> 4, th = p[0] & 15;
      int total = 0;
      for (int i = 1; i <= 16; ++i) total += p[i];
      if (tc > 1 || th > 3 || total > 256 || p.size() < size_t(17 + total))
        return Fail("a JPEG Huffman table is invalid");
      // AC tables have no use in a lossless frame; they are checked and dropped.
      DiffTable scratch;
      DiffTable& t = tc == 0 ? tables[th] : scratch;
      if (!BuildTable(p.data() + 1, p.data() + 17, total, t)) return Fail("a JPEG Huffman table is invalid");
      p = p.subspan(17 + total);
    }
    return true;
  }

  // Multiplies the scan's samples of row y by 2^pt.
  void Scale(const ScanComponent* comps, int32_t ns, int32_t y, int pt) {
    uint16_t* row = out.Samples + size_t(y) * out.RowStride;
    const JpegFrameInfo& info = frame.Info;
    for (int32_t j = 0; j < ns; ++j)
      for (int32_t x = 0; x < info.Width; ++x) {
        uint16_t& v = row[size_t(x) * info.Components + comps[j].offset];
        v = uint16_t(v << pt);
      }
  }

  // Decodes one scan whose header is `p` and whose data follows at `pos`; leaves `pos` after the marker
  // that ends it and returns that marker in `next`.
  bool Scan(std::span<const uint8_t> p, std::span<const uint8_t> data, size_t& pos, uint8_t& next) {
    const JpegFrameInfo& info = frame.Info;
    if (p.empty() || p[0] < 1 || p[0] > info.Components || p.size() < size_t(1 + 2 * p[0] + 3))
      return Fail("a JPEG scan header is invalid");
    const int32_t ns = p[0];
    std::array<ScanComponent, kMaxComponents> comps{};
    for (int32_t j = 0; j < ns; ++j) {
      const uint8_t id = p[1 + 2 * j], td = p[2 + 2 * j] >> 4;
      int32_t k = 0;
      while (k < info.Components && frame.Comp[k].Id != id) ++k;
      if (k == info.Components) return Fail("a JPEG scan names a component the frame does not have");
      if (td > 3 || !tables[td].defined) return Fail("a JPEG scan uses a Huffman table that is not defined");
      if (!tables[td].lossless) return Fail("a JPEG Huffman table holds a difference category above 16");
      // Sampling factors shape the MCU; with more than one size of component the planes would differ.
      if ((ns > 1 && (frame.Comp[k].H != 1 || frame.Comp[k].V != 1)) ||
          (frame.Comp[k].H != frame.MaxH || frame.Comp[k].V != frame.MaxV))
        return Fail("subsampled lossless JPEG components are not supported");
      comps[j] = {&tables[td], k};
    }
    const uint8_t* s = p.data() + 1 + 2 * ns;
    const int pred = s[0], pt = s[2] & 15;
    if (pred < 1 || pred > 7)
      return Fail("the lossless JPEG predictor " + std::to_string(pred) + " is not valid");
    if ((s[2] >> 4) != 0 || pt >= info.Precision) return Fail("a lossless JPEG point transform is not valid");

    int32_t rowsPerInterval = info.Height;
    if (restartInterval > 0) {
      if (restartInterval % info.Width != 0)
        return Fail("a lossless JPEG restart interval that does not end at a row end is not supported");
      rowsPerInterval = restartInterval / info.Width;
    }

    const RowArgs args{comps.data(), ns, info.Components, info.Width, 1 << (info.Precision - pt - 1)};
    const ScanJob job{args,
                      ns == 1 ? kRows<true>[1] : kRows<false>[1],
                      ns == 1 ? kRows<true>[pred] : kRows<false>[pred],
                      comps.data(),
                      ns,
                      pt,
                      rowsPerInterval};
    int32_t done = 0;
    std::string why;
    const int64_t intervals = (int64_t(info.Height) + rowsPerInterval - 1) / rowsPerInterval;
    const int32_t threads = limits.Threads();
    const bool ok = intervals > 1 && threads > 1
                        ? ScanParallel(job, data, pos, next, intervals, threads, done, why)
                        : ScanInOrder(job, data, pos, next, done, why);
    for (int32_t j = 0; j < ns; ++j) {
      rowsOf[comps[j].offset] = done;
      scanned[comps[j].offset] = true;
    }
    return ok || Fail(why);
  }

  struct ScanJob {
    RowArgs args;
    RowFn first;  // a first line: after the scan's start or a restart
    RowFn other;
    const ScanComponent* comps;
    int32_t ns;
    int pt;
    int32_t rowsPerInterval;
  };

  // Rows [y0, y1) of one restart interval; `done` counts the rows finished from y0 on.
  bool DecodeInterval(const ScanJob& job, BitReader& br, int32_t y0, int32_t y1, int32_t& done,
                      std::string& why) {
    done = 0;
    for (int32_t y = y0; y < y1; ++y) {
      uint16_t* row = out.Samples + size_t(y) * out.RowStride;
      if (y == y0)
        job.first(br, job.args, row, nullptr);
      else
        job.other(br, job.args, row, row - out.RowStride);
      if (br.corrupt) {
        why = "the lossless JPEG data is corrupt at row " + std::to_string(y);
        break;
      }
      if (br.Overran()) {
        why = "the lossless JPEG data ends early, at row " + std::to_string(y);
        break;
      }
      if (job.pt && y > y0) Scale(job.comps, job.ns, y - 1, job.pt);
      done = y - y0 + 1;
    }
    if (job.pt && done > 0) Scale(job.comps, job.ns, y0 + done - 1, job.pt);
    return done == y1 - y0;
  }

  bool ScanInOrder(const ScanJob& job, std::span<const uint8_t> data, size_t& pos, uint8_t& next,
                   int32_t& done, std::string& why) {
    const int32_t height = frame.Info.Height;
    const uint8_t* begin = data.data();
    BitReader br(begin + pos, begin + data.size());
    for (int32_t y0 = 0; y0 < height; y0 += job.rowsPerInterval) {
      if (y0 > 0) {
        size_t at;
        const uint8_t m = br.NextMarker(begin, data, at);
        if (m != kRST0 + ((y0 / job.rowsPerInterval - 1) & 7)) {
          why = "a lossless JPEG restart marker is missing at row " + std::to_string(y0);
          return false;
        }
      }
      const int32_t y1 = std::min(height, y0 + job.rowsPerInterval);
      int32_t n = 0;
      const bool ok = DecodeInterval(job, br, y0, y1, n, why);
      done = y0 + n;
      if (!ok) return false;
    }
    next = br.NextMarker(begin, data, pos);
    return true;
  }

  // Restart intervals are independent: once their markers are found, they decode on several threads.
  // A stream whose markers are not all where they belong goes the ordered way, which says where.
  bool ScanParallel(const ScanJob& job, std::span<const uint8_t> data, size_t& pos, uint8_t& next,
                    int64_t intervals, int32_t threads, int32_t& done, std::string& why) {
    const size_t count = static_cast<size_t>(intervals);
    std::vector<size_t> starts(count), ends(count);
    size_t p = pos;
    for (int64_t k = 0; k < intervals; ++k) {
      starts[k] = p;
      MarkerCursor c(data, p);
      const uint8_t m = c.NextMarker();
      ends[k] = m ? c.Pos() - 2 : data.size();
      if (k + 1 < intervals && m != kRST0 + (k & 7)) return ScanInOrder(job, data, pos, next, done, why);
      p = c.Pos();
      if (k + 1 == intervals) next = m;
    }
    const int32_t height = frame.Info.Height;
    std::vector<int32_t> doneOf(count, 0);
    std::vector<std::string> whyOf(count);
    const uint8_t* begin = data.data();
    PlatformParallelFor(intervals, threads, [&](int64_t k) {
      BitReader br(begin + starts[k], begin + ends[k]);
      const int32_t y0 = int32_t(k) * job.rowsPerInterval;
      DecodeInterval(job, br, y0, std::min(height, y0 + job.rowsPerInterval), doneOf[k], whyOf[k]);
    });
    for (int64_t k = 0; k < intervals; ++k) {
      const int32_t y0 = int32_t(k) * job.rowsPerInterval;
      done = y0 + doneOf[k];
      if (done < std::min(height, y0 + job.rowsPerInterval)) {
        why = whyOf[k];
        return false;
      }
    }
    pos = p;
    return true;
  }

  bool Run(std::span<const uint8_t> data) {
    MarkerCursor cursor(data);
    if (!ReadFrameHeader(cursor, frame, reason, limits.MaxImagePixels)) return false;
    if (!frame.Info.Lossless()) return Fail("the JPEG stream is not lossless");
    if (!CheckOutput(frame.Info, out, reason)) return false;
    outputChecked = true;
    // Tables and the restart interval may come before the frame header: walk the segments from the start.
    cursor.SetPos(2);
    int32_t frames = 0;
    uint8_t m = cursor.NextMarker();
    for (;;) {
      if (m == 0 || m == kEOI) break;
      if (m == kSOI || (m >= kRST0 && m <= kRST7) || m == 0x01) {
        m = cursor.NextMarker();
        continue;
      }
      std::span<const uint8_t> payload;
      if (!cursor.Segment(payload)) return Fail("a JPEG marker segment runs past the end of the data");
      if (m == kDHT) {
        if (!ReadTables(payload)) return false;
      } else if (m == kDRI) {
        if (payload.size() < 2) return Fail("a JPEG restart interval segment is cut short");
        restartInterval = LoadBE16(payload.data());
      } else if (m == kSOS) {
        size_t pos = cursor.Pos();
        if (!Scan(payload, data, pos, m)) return false;
        cursor.SetPos(pos);
        continue;
      } else if (m == kDNL || (m >= 0xC0 && m <= 0xCF && m != kDHT && m != 0xC8 && m != 0xCC)) {
        if (m == kDNL || ++frames > 1) return Fail("the JPEG stream holds more than one frame");
      }
      m = cursor.NextMarker();
    }
    for (int32_t k = 0; k < frame.Info.Components; ++k)
      if (!scanned[k]) return Fail("the lossless JPEG stream has no data for one of its components");
    return true;
  }
};

}  // namespace
}  // namespace lightbox::ljpeg

namespace lightbox {

int32_t LosslessJpegThreads(const JpegFrameInfo& info, int32_t threads) {
  const int64_t samples =
      int64_t(std::max(info.Width, 0)) * std::max(info.Height, 0) * std::max(info.Components, 1);
  return int32_t(std::clamp<int64_t>(samples / ljpeg::kSamplesPerThread, 1, std::max(threads, 1)));
}

bool DecodeLosslessJpeg(std::span<const uint8_t> data, const JpegSampleOutput& out, std::string& reason,
                        const TIELoadLimits& limits, int32_t* rowsDone) {
  // The tables are large; keep them off the stack of whichever thread decodes.
  auto dec = std::make_unique<ljpeg::Decoder>();
  dec->out = out;
  dec->limits = limits;
  const bool ok = dec->Run(data);
  int32_t rows = 0;
  if (dec->outputChecked) {
    rows = dec->frame.Info.Height;
    for (int32_t k = 0; k < dec->frame.Info.Components; ++k) rows = std::min(rows, dec->rowsOf[k]);
    if (!ok) ljpeg::ClearRows(dec->frame.Info, out, rows);
  }
  if (rowsDone) *rowsDone = ok ? dec->frame.Info.Height : rows;
  if (!ok) reason = dec->reason;
  return ok;
}

}  // namespace lightbox
