// The CIFF heap of CRW files: a tree of record tables, each at the end of its heap.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>

#include "formats/jpeg/jpeg_reader.h"
#include "formats/raw/raw_reader.h"

namespace lightbox {
namespace {

constexpr int kMaxDepth = 8;  // real files nest three deep
constexpr int kMaxRecordsPerHeap = 256;
constexpr int kRecordBudget = 4096;  // over the whole tree, so shared sub-heaps cannot multiply work
constexpr int64_t kMaxTextLen = 4096;
constexpr int64_t kMaxArrayBytes = 1 << 16;

class CiffWalker {
 public:
  CiffWalker(TStream& s, TIOParams& p, bool le, int64_t base, int64_t size, const TIELoadLimits* limits)
      : s_(s), p_(p), le_(le), base_(base), size_(size), limits_(limits) {}

  void Heap(int64_t start, int64_t length, int depth);
  void Finish();

 private:
  bool Bytes(int64_t at, void* dst, int64_t n) {
    if (at < 0 || n < 0 || at > size_ || n > size_ - at) return false;
    s_.SetPosition(base_ + at);
    return s_.Read(dst, n) == n;
  }
  uint16_t U16(const uint8_t* b) const {
    return le_ ? uint16_t(b[0] | b[1] << 8) : uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t U32(const uint8_t* b) const {
    return le_ ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24
               : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  }
  float F32(const uint8_t* b) const {
    const uint32_t u = U32(b);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  }
  void Record(uint16_t type, const uint8_t* inRecord, int64_t pos, int64_t len, int depth);
  std::vector<uint8_t> Data(const uint8_t* inRecord, int64_t pos, int64_t len, int64_t cap);
  static std::string Text(const std::vector<uint8_t>& d, size_t from = 0) {
    if (from >= d.size()) return {};
    auto end = std::find(d.begin() + ptrdiff_t(from), d.end(), uint8_t(0));
    return std::string(d.begin() + ptrdiff_t(from), end);
  }
  void Jpeg(int64_t pos, int64_t len);
  std::vector<uint16_t> Words(const std::vector<uint8_t>& d) const {
    std::vector<uint16_t> w(d.size() / 2);
    for (size_t i = 0; i < w.size(); ++i) w[i] = U16(&d[2 * i]);
    return w;
  }

  TStream& s_;
  TIOParams& p_;
  bool le_;
  int64_t base_, size_;
  const TIELoadLimits* limits_;  // the load's, for the embedded JPEG; null: the defaults
  int budget_ = kRecordBudget;
  std::set<int64_t> visited_;
  std::vector<uint16_t> shotInfo_, cameraSettings_;
  int64_t jpegPos_ = -1, jpegLen_ = 0;
  int32_t jpegW_ = INT32_MAX, jpegH_ = INT32_MAX;
};

std::vector<uint8_t> CiffWalker::Data(const uint8_t* inRecord, int64_t pos, int64_t len, int64_t cap) {
  if (inRecord) return std::vector<uint8_t>(inRecord, inRecord + 8);
  std::vector<uint8_t> d(size_t(std::min(len, cap)));
  if (!Bytes(pos, d.data(), int64_t(d.size()))) d.clear();
  return d;
}

void CiffWalker::Heap(int64_t start, int64_t length, int depth) {
  if (depth > kMaxDepth || length < 4 || !visited_.insert(start).second) return;
  uint8_t b[10];
  if (!Bytes(start + length - 4, b, 4)) return;
  const int64_t table = start + int64_t(U32(b));
  if (!Bytes(table, b, 2)) return;
  const int count = std::min<int>(U16(b), kMaxRecordsPerHeap);
  for (int i = 0; i < count && budget_ > 0; ++i, --budget_) {
    if (!Bytes(table + 2 + 10 * int64_t(i), b, 10)) return;
    const uint16_t type = U16(b);
    const int64_t len = U32(b + 2), off = U32(b + 6);
    if ((type >> 14) == 1) {
      Record(type & 0x3FFF, b + 2, -1, 8, depth);
      continue;
    }
    const int64_t pos = start + off;
    if (pos > size_ || len > size_ - pos) return;  // data past the end: the rest of this table is suspect
    Record(type & 0x3FFF, nullptr, pos, len, depth);
  }
}

void CiffWalker::Record(uint16_t type, const uint8_t* in, int64_t pos, int64_t len, int depth) {
  switch (type) {
    case 0x2800:
    case 0x2807:
    case 0x3000:
    case 0x3002:
    case 0x3003:
    case 0x3004:
    case 0x300A:
    case 0x300B:
      if (!in) Heap(pos, len, depth + 1);
      return;
    case 0x2007:
    case 0x2008:
      if (!in) Jpeg(pos, len);
      return;
    case 0x0805:
      p_.EXIF_ImageDescription = Text(Data(in, pos, len, kMaxTextLen));
      return;
    case 0x080B:
      p_.EXIF_Software = Text(Data(in, pos, len, kMaxTextLen));
      return;
    case 0x080A: {
      const std::vector<uint8_t> d = Data(in, pos, len, kMaxTextLen);
      p_.EXIF_Make = Text(d);
      p_.EXIF_Model = Text(d, p_.EXIF_Make.size() + 1);
      return;
    }
    case 0x102A:
      shotInfo_ = Words(Data(in, pos, len, kMaxArrayBytes));
      return;
    case 0x102D:
      cameraSettings_ = Words(Data(in, pos, len, kMaxArrayBytes));
      return;
    default:
      break;
  }
  const std::vector<uint8_t> d = Data(in, pos, len, 32);
  switch (type) {
    case 0x101C:
      if (d.size() >= 2) p_.EXIF_ISOSpeedRatings[0] = U16(d.data());
      break;
    case 0x1029:
      if (d.size() >= 4) p_.EXIF_FocalLength = U16(d.data() + 2) / 32.0;
      break;
    case 0x180E:
      if (d.size() >= 4) {
        const time_t t = time_t(U32(d.data()));
        std::tm tm{};
        char text[32];
        if (gmtime_r(&t, &tm) && std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm))
          p_.EXIF_DateTime = text;
      }
      break;
    case 0x1810:
      if (d.size() >= 8) {
        p_.EXIF_ExifImageWidth = int32_t(std::min<uint32_t>(U32(d.data()), INT32_MAX));
        p_.EXIF_ExifImageHeight = int32_t(std::min<uint32_t>(U32(d.data() + 4), INT32_MAX));
      }
      break;
    case 0x1818:
      if (d.size() >= 12) {
        const float tv = F32(d.data() + 4), av = F32(d.data() + 8);
        if (std::isfinite(tv)) p_.EXIF_ShutterSpeedValue = tv;
        if (std::isfinite(av)) p_.EXIF_ApertureValue = av;
      }
      break;
    default:
      break;
  }
}

void CiffWalker::Jpeg(int64_t pos, int64_t len) {
  TIEStreamView view(s_, base_ + pos, len);
  TIOParams jp;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Limits = limits_;
  try {
    DecodeJpegStream(view, nullptr, jp, progress,
                     {.ParamsOnly = true, .ReadMetaTags = false, .ConsumeICC = false, .PreloadICC = false});
  } catch (const EStreamError&) {
    aborting = true;
  }
  if (aborting || jp.Width <= 0 || jp.Height <= 0) return;
  // The thumbnail is the smallest one: smaller in both directions than the best so far.
  if (jp.Width < jpegW_ && jp.Height < jpegH_) {
    jpegW_ = jp.Width;
    jpegH_ = jp.Height;
    jpegPos_ = pos;
    jpegLen_ = len;
  }
}

void CiffWalker::Finish() {
  if (!p_.EXIF_Bitmap) p_.EXIF_Bitmap = std::make_shared<TIEBitmap>();
  TIEBitmap& thumb = *p_.EXIF_Bitmap;
  thumb.FreeImage(true);
  if (jpegPos_ >= 0) {
    TIEStreamView view(s_, base_ + jpegPos_, jpegLen_);
    TIOParams jp;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Limits = limits_;
    try {
      DecodeJpegStream(view, &thumb, jp, progress,
                       {.ReadMetaTags = false, .ConsumeICC = false, .PreloadICC = false});
    } catch (const EStreamError&) {
      aborting = true;
    }
    if (aborting) thumb.FreeImage(true);
  }

  // The kept arrays as one IFD of SHORT entries in the file's byte order, values after the entries (tags
  // as in the maker notes of TIFF-based files of the same cameras: 1 camera settings, 4 shot information).
  std::vector<std::pair<uint16_t, const std::vector<uint16_t>*>> entries;
  if (!cameraSettings_.empty()) entries.emplace_back(1, &cameraSettings_);
  if (!shotInfo_.empty()) entries.emplace_back(4, &shotInfo_);
  p_.EXIF_MakerNote.Clear();
  if (entries.empty()) return;
  std::vector<uint8_t> ifd;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) ifd.push_back(uint8_t(v >> (le_ ? 8 * i : 8 * (n - 1 - i))));
  };
  put(uint32_t(entries.size()), 2);
  uint32_t valuesAt = uint32_t(2 + 12 * entries.size());
  for (auto& [tag, words] : entries) {
    put(tag, 2);
    put(3, 2);
    put(uint32_t(words->size()), 4);
    if (words->size() <= 2) {  // fits the value field, as TIFF readers expect
      for (size_t i = 0; i < 2; ++i) put(i < words->size() ? (*words)[i] : 0, 2);
    } else {
      put(valuesAt, 4);
      valuesAt += uint32_t(2 * words->size());
    }
  }
  for (auto& [tag, words] : entries)
    if (words->size() > 2)
      for (uint16_t w : *words) put(w, 2);
  p_.EXIF_MakerNote.Raw = ifd;
  p_.EXIF_MakerNote.Ifd = std::move(ifd);
  p_.EXIF_MakerNote.LittleEndian = le_;
  p_.EXIF_MakerNote.EntryCount = int32_t(entries.size());
  p_.EXIF_MakerNote.Parsed = true;
}

}  // namespace

bool ReadCiffHeap(TStream& Stream, TIOParams& IOParams, const TIELoadLimits* limits) {
  const int64_t base = Stream.Position();
  const int64_t size = Stream.Size() - base;
  uint8_t h[14];
  if (size < 14 || Stream.Read(h, 14) != 14) {
    Stream.SetPosition(base);
    return false;
  }
  const bool le = h[0] == 'I' && h[1] == 'I';
  if (!(le || (h[0] == 'M' && h[1] == 'M')) || std::memcmp(h + 6, "HEAPCCDR", 8) != 0) {
    Stream.SetPosition(base);
    return false;
  }
  const int64_t rootStart = le ? int64_t(h[2] | h[3] << 8 | h[4] << 16 | uint32_t(h[5]) << 24)
                               : int64_t(uint32_t(h[2]) << 24 | h[3] << 16 | h[4] << 8 | h[5]);
  CiffWalker walker(Stream, IOParams, le, base, size, limits);
  try {
    if (rootStart >= 14 && rootStart < size) walker.Heap(rootStart, size - rootStart, 0);
  } catch (const EStreamError&) {
    // A stream that fails mid-walk keeps what was read so far.
  }
  walker.Finish();
  Stream.SetPosition(base);
  return true;
}

}  // namespace lightbox
