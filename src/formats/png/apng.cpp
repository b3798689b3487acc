#include "formats/png/apng.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "formats/png/png_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "platform/service_image.h"
#include "streams/endian.h"
#include "streams/progress.h"

namespace lightbox {

namespace apng {

int32_t Index::Count() const {
  if (!animated || frames.empty()) return 1;
  const size_t n = frames.size() + (defaultIsFrame ? 0 : 1);
  return int32_t(std::min<size_t>(n, size_t(std::numeric_limits<int32_t>::max())));
}

namespace {

bool Is(const uint8_t* type, const char* name) {
  return std::memcmp(type, name, 4) == 0;
}

int32_t DelayMs(uint16_t num, uint16_t den) {
  if (den == 0) den = 100;  // a zero denominator means hundredths
  return int32_t((uint32_t(num) * 1000 + den / 2) / den);
}

// Reads the 26-byte body of a frame control chunk into a frame, with the reason it cannot be drawn.
Frame ReadFrameControl(const uint8_t* b, const Index& idx) {
  Frame f;
  f.width = LoadBE32(b + 4);
  f.height = LoadBE32(b + 8);
  f.x = LoadBE32(b + 12);
  f.y = LoadBE32(b + 16);
  f.delayMs = DelayMs(LoadBE16(b + 20), LoadBE16(b + 22));
  f.dispose = b[24];
  f.blend = b[25];
  if (f.width == 0 || f.height == 0)
    f.damage = "it has no size";
  else if (uint64_t(f.x) + f.width > idx.width || uint64_t(f.y) + f.height > idx.height)
    f.damage = "it lies outside the canvas";
  else if (f.dispose > kDisposePrevious || f.blend > kBlendOver)
    f.damage = "its dispose or blend operation is unknown";
  return f;
}

}  // namespace

bool BuildIndex(TStream& s, int64_t start, Index& out) {
  out = Index{};
  const int64_t size = s.Size();
  uint8_t sig[8];
  s.SetPosition(start);
  if (s.Read(sig, 8) != 8 || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0) return false;
  int64_t pos = start + 8;
  bool seenIhdr = false, seenIdat = false, extra = false, cut = false;
  uint32_t expectSeq = 0;
  // The frame whose fdAT chunks are being read; none for the default image or a frame past the count.
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  size_t open = kNone;
  uint8_t h[8], body[26];
  auto readBody = [&](int64_t at, uint8_t* dst, uint32_t n) {
    s.SetPosition(at);
    return s.Read(dst, n) == int64_t(n);
  };
  while (pos + 12 <= size) {
    s.SetPosition(pos);
    if (s.Read(h, 8) != 8) break;
    const uint32_t len = LoadBE32(h);
    const uint8_t* type = h + 4;
    const int64_t at = pos + 8;
    if (len > 0x7fffffffu) break;
    const bool complete = at + int64_t(len) + 4 <= size;
    if (!seenIhdr) {
      if (!Is(type, "IHDR") || len != 13 || !complete || !readBody(at, out.ihdr, 13)) return false;
      out.width = LoadBE32(out.ihdr);
      out.height = LoadBE32(out.ihdr + 4);
      seenIhdr = true;
    } else if (Is(type, "IEND")) {
      break;
    } else if (Is(type, "IDAT")) {
      // Animation control comes before the image data: a still image needs no further walk.
      if (!out.animated) {
        seenIdat = true;
        break;
      }
      seenIdat = true;
      out.imageData += uint64_t(std::min<int64_t>(len, size - at));
      open = kNone;
    } else if (!seenIdat && Is(type, "PLTE") && len <= 768 && complete) {
      out.plte.resize(len);
      if (!readBody(at, out.plte.data(), len)) out.plte.clear();
    } else if (!seenIdat && Is(type, "tRNS") && len <= 256 && complete) {
      out.trns.resize(len);
      if (!readBody(at, out.trns.data(), len)) out.trns.clear();
    } else if (Is(type, "acTL")) {
      // Only before the image data, and only the first one counts.
      if (!seenIdat && !out.animated && len == 8 && complete && readBody(at, body, 8)) {
        out.declared = LoadBE32(body);
        out.animated = out.declared > 0;
      }
    } else if (Is(type, "fcTL") && out.animated) {
      open = kNone;
      if (out.frames.size() >= out.declared) {
        extra = true;
      } else if (len != 26 || !complete || !readBody(at, body, 26)) {
        if (!complete) {
          cut = true;
          break;
        }
        Frame f;
        f.damage = "its frame control chunk has the wrong size";
        out.frames.push_back(std::move(f));
        open = out.frames.size() - 1;
      } else {
        Frame f = ReadFrameControl(body, out);
        const uint32_t seq = LoadBE32(body);
        if (seq != expectSeq && f.damage.empty()) f.damage = "its chunks are out of sequence";
        expectSeq = seq + 1;
        if (!seenIdat) {
          // The default image is the first frame: it must cover the canvas exactly.
          if (!out.frames.empty()) {
            f.damage = "a second frame starts before the image data";
          } else {
            out.defaultIsFrame = true;
            if (f.damage.empty() && (f.x || f.y || f.width != out.width || f.height != out.height))
              f.damage = "the default image's frame does not cover the canvas";
          }
          out.frames.push_back(std::move(f));
        } else {
          out.frames.push_back(std::move(f));
          open = out.frames.size() - 1;
        }
      }
    } else if (Is(type, "fdAT") && open != kNone) {
      Frame& f = out.frames[open];
      if (len < 4 || !complete || !readBody(at, body, 4)) {
        if (f.damage.empty()) f.damage = "its image data is cut short";
        if (!complete) {
          cut = true;
          break;
        }
      } else {
        const uint32_t seq = LoadBE32(body);
        if (seq != expectSeq && f.damage.empty()) f.damage = "its chunks are out of sequence";
        expectSeq = seq + 1;
        if (len > 4) f.data.push_back({at + 4, len - 4});
      }
    }
    pos = at + int64_t(len) + 4;
  }
  if (!seenIhdr) return false;
  if (!seenIdat || out.frames.empty()) {
    out.animated = false;
    out.frames.clear();
    return true;
  }
  for (size_t i = out.defaultIsFrame ? 1 : 0; i < out.frames.size(); ++i) {
    Frame& f = out.frames[i];
    if (f.damage.empty() && f.data.empty()) f.damage = "it has no image data";
    // Deflate expands at most about 1032:1: data that cannot hold the frame's rows is cut short.
    uint64_t packed = 0;
    for (const Range& r : f.data) packed += r.size;
    if (f.damage.empty() && packed * 1032 + 4096 < uint64_t(f.width) * f.height / 8)
      f.damage = "its image data is cut short";
  }
  if (out.frames.size() < out.declared)
    out.warnings.push_back("the animation declares " + std::to_string(out.declared) +
                           " frames; the file holds " + std::to_string(out.frames.size()) +
                           (cut ? " (it ends early)" : ""));
  if (extra) out.warnings.push_back("frames past the animation's declared count are left out");
  return true;
}

}  // namespace apng

namespace {

using apng::Frame;
using apng::Index;

std::atomic<int64_t> framesDrawn{0};

struct Key {
  std::string name;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0, offset = 0;
  uint64_t hash = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// Hashes [from, to) of the stream.
uint64_t HashRange(TStream& s, int64_t from, int64_t to, uint64_t h) {
  uint8_t buf[16384];
  s.SetPosition(from);
  while (from < to) {
    const int64_t got = s.Read(buf, std::min<int64_t>(int64_t(sizeof buf), to - from));
    if (got <= 0) break;
    for (int64_t i = 0; i < got; ++i) h = (h ^ buf[i]) * 0x100000001b3ull;
    from += got;
  }
  return h;
}

// Whether an acTL chunk with frames comes before the image data: the walk over the chunks before it, which
// every PNG load makes, so that still images pay nothing more.
bool DeclaresAnimation(TStream& s, int64_t start) {
  const int64_t size = s.Size();
  uint8_t h[8], body[8];
  for (int64_t pos = start + 8; pos + 12 <= size;) {
    s.SetPosition(pos);
    if (s.Read(h, 8) != 8) return false;
    const uint32_t len = LoadBE32(h);
    if (len > 0x7fffffffu || apng::Is(h + 4, "IDAT") || apng::Is(h + 4, "IEND")) return false;
    if (apng::Is(h + 4, "acTL"))
      return len == 8 && pos + 20 <= size && s.Read(body, 8) == 8 && LoadBE32(body) > 0;
    pos += 12 + int64_t(len);
  }
  return false;
}

// A file's identity: its name, inode, size and time, and its first and last bytes in case the name was
// replaced between opening and this check. Stream loads have none and are not cached.
std::optional<Key> KeyFor(const TIELoadContext& ctx, int64_t start) {
  if (ctx.FileName.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(ctx.FileName.c_str(), &st) != 0) return std::nullopt;
  Key k;
  k.name = ctx.FileName;
  k.dev = uint64_t(st.st_dev);
  k.ino = uint64_t(st.st_ino);
  k.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  k.offset = start;
  TStream& s = ctx.Stream;
  k.size = s.Size();
  constexpr int64_t kPrint = 8192;
  k.hash = HashRange(s, start, std::min(k.size, start + kPrint), 0xcbf29ce484222325ull);
  k.hash = HashRange(s, std::max(start, k.size - kPrint), k.size, k.hash);
  return k;
}

// The canvas after the animation frames drawn so far, and what the last of them leaves to undo.
struct Composite {
  std::shared_ptr<const Index> index;
  std::vector<uint8_t> canvas;  // blue, green, red, alpha
  size_t next = 0;              // the animation frame to draw next
  uint8_t dispose = apng::kDisposeNone;
  uint32_t x = 0, y = 0, w = 0, h = 0;  // the last frame's area
  std::vector<uint8_t> saved;           // that area before the last frame, for kDisposePrevious
  size_t Bytes() const { return canvas.size() + saved.size(); }
};

// One composite per file; a load takes it out while it draws, so no two threads share one. Memory is
// bounded; the least recently used entries go first.
class CompositeCache {
 public:
  std::unique_ptr<Composite> Take(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->key == key) {
        std::unique_ptr<Composite> c = std::move(it->composite);
        bytes_ -= c->Bytes();
        entries_.erase(it);
        return c;
      }
    return nullptr;
  }
  void Put(const Key& key, std::unique_ptr<Composite> c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->Bytes() > kCapacity) return;
    bytes_ += c->Bytes();
    entries_.push_back({key, std::move(c), ++tick_});
    while (bytes_ > kCapacity || entries_.size() > kMaxEntries) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.used < b.used; });
      bytes_ -= oldest->composite->Bytes();
      entries_.erase(oldest);
    }
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    Key key;
    std::unique_ptr<Composite> composite;
    uint64_t used = 0;
  };
  static constexpr size_t kCapacity = size_t(256) << 20;
  static constexpr size_t kMaxEntries = 16;
  std::mutex mutex_;
  std::vector<Entry> entries_;
  size_t bytes_ = 0;
  uint64_t tick_ = 0;
};

CompositeCache& Composites() {
  static CompositeCache cache;
  return cache;
}

void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
  uint8_t h[8];
  StoreBE32(h, uint32_t(n));
  std::memcpy(h + 4, type, 4);
  out.insert(out.end(), h, h + 8);
  const size_t at = out.size();
  out.resize(at + n);
  if (n) std::memcpy(out.data() + at, data, n);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, out.data() + at, uInt(n));
  StoreBE32(h, uint32_t(crc));
  out.insert(out.end(), h, h + 4);
}

struct Outcome {
  bool aborting = false;
  std::string reason;
};

// Decodes a PNG in memory, or the default image of the file, through the still reader, in colour.
void DecodeStill(TStream& stream, TIEBitmap& bmp, const TProgressRec& parent, Outcome& o) {
  TIOParams params;
  TProgressRec rec;
  rec.Aborting = &o.aborting;
  rec.Reason = &o.reason;
  rec.Limits = parent.Limits;
  DecodePngStream(stream, &bmp, params, rec, false);
  if (!o.aborting && bmp.PixelFormat() != ie24RGB) bmp.SetPixelFormat(ie24RGB);
}

// A frame's own PNG: the file's header at the frame's size, the chunks every frame shares and the frame's
// data as one IDAT chunk, so the still reader (and its one-call inflate) decodes it as any other PNG.
bool DecodeFrame(TStream& s, const Index& idx, const Frame& f, TIEBitmap& bmp, const TProgressRec& parent,
                 Outcome& o) {
  uint64_t packed = 0;
  for (const apng::Range& r : f.data) packed += r.size;
  if (packed > 0x7fffffffu) {
    o.reason = "its image data is too large";
    return false;
  }
  std::vector<uint8_t> png;
  png.reserve(size_t(packed) + idx.plte.size() + idx.trns.size() + 80);
  png.resize(8);
  std::memcpy(png.data(), "\x89PNG\r\n\x1a\n", 8);
  uint8_t ihdr[13];
  std::memcpy(ihdr, idx.ihdr, 13);
  StoreBE32(ihdr, f.width);
  StoreBE32(ihdr + 4, f.height);
  AppendChunk(png, "IHDR", ihdr, 13);
  if (!idx.plte.empty()) AppendChunk(png, "PLTE", idx.plte.data(), idx.plte.size());
  if (!idx.trns.empty()) AppendChunk(png, "tRNS", idx.trns.data(), idx.trns.size());
  std::vector<uint8_t> data(static_cast<size_t>(packed));
  size_t at = 0;
  for (const apng::Range& r : f.data) {
    s.SetPosition(r.pos);
    if (s.Read(data.data() + at, r.size) != int64_t(r.size)) {
      o.reason = "its image data is cut short";
      return false;
    }
    at += r.size;
  }
  AppendChunk(png, "IDAT", data.data(), data.size());
  data = {};
  AppendChunk(png, "IEND", nullptr, 0);
  TIEMemoryView view(png.data(), png.size());
  DecodeStill(view, bmp, parent, o);
  return !o.aborting;
}

inline uint8_t Div255(uint32_t v) {
  return uint8_t((v + 128 + ((v + 128) >> 8)) >> 8);
}

// Draws a decoded frame (BGR rows and an optional alpha channel) at (x, y) of the canvas.
void Blend(Composite& c, const Frame& f, TIEBitmap& bmp) {
  const size_t cw = c.index->width;
  TIEBitmap* alpha = bmp.AlphaChannelOpt();
  for (uint32_t r = 0; r < f.height; ++r) {
    const uint8_t* src = bmp.Scanline(int32_t(r));
    const uint8_t* a = alpha ? alpha->Scanline(int32_t(r)) : nullptr;
    uint8_t* d = c.canvas.data() + ((size_t(f.y) + r) * cw + f.x) * 4;
    if (f.blend == apng::kBlendSource || !a) {
      for (uint32_t x = 0; x < f.width; ++x, src += 3, d += 4) {
        d[0] = src[0], d[1] = src[1], d[2] = src[2];
        d[3] = a ? a[x] : 255;
      }
      continue;
    }
    for (uint32_t x = 0; x < f.width; ++x, src += 3, d += 4) {
      const uint32_t sa = a[x];
      if (sa == 255) {
        d[0] = src[0], d[1] = src[1], d[2] = src[2], d[3] = 255;
      } else if (sa != 0) {
        // Straight alpha over straight alpha.
        const uint32_t da = d[3], rest = (255 - sa) * da;  // destination weight, in 255ths
        const uint32_t oa = sa * 255 + rest;               // out alpha, in 255ths
        for (int k = 0; k < 3; ++k) d[k] = uint8_t((src[k] * sa * 255 + d[k] * rest + oa / 2) / oa);
        d[3] = Div255(oa);
      }
    }
  }
}

void CopyArea(std::vector<uint8_t>& area, const std::vector<uint8_t>& canvas, size_t cw, uint32_t x,
              uint32_t y, uint32_t w, uint32_t h, bool save) {
  if (save) area.resize(size_t(w) * h * 4);
  for (uint32_t r = 0; r < h; ++r) {
    const size_t at = ((size_t(y) + r) * cw + x) * 4;
    uint8_t* a = area.data() + size_t(r) * w * 4;
    if (save)
      std::memcpy(a, canvas.data() + at, size_t(w) * 4);
    else
      std::memcpy(const_cast<uint8_t*>(canvas.data()) + at, a, size_t(w) * 4);
  }
}

// Undoes what the last drawn frame asked to be undone before the next is drawn.
void Dispose(Composite& c) {
  const size_t cw = c.index->width;
  if (c.dispose == apng::kDisposeBackground) {
    for (uint32_t r = 0; r < c.h; ++r)
      std::memset(c.canvas.data() + ((size_t(c.y) + r) * cw + c.x) * 4, 0, size_t(c.w) * 4);
  } else if (c.dispose == apng::kDisposePrevious) {
    CopyArea(c.saved, c.canvas, cw, c.x, c.y, c.w, c.h, false);
  }
  c.dispose = apng::kDisposeNone;
  c.saved = {};
}

// Draws decoded animation frame k (BGR rows) on the canvas and notes what it leaves to undo.
void Place(Composite& c, size_t k, TIEBitmap& bmp) {
  const Frame& f = c.index->frames[k];
  // A first frame has nothing before it to go back to.
  c.dispose = f.dispose == apng::kDisposePrevious && k == 0 ? uint8_t(apng::kDisposeBackground) : f.dispose;
  c.x = f.x, c.y = f.y, c.w = f.width, c.h = f.height;
  if (c.dispose == apng::kDisposePrevious)
    CopyArea(c.saved, c.canvas, c.index->width, f.x, f.y, f.width, f.height, true);
  Blend(c, f, bmp);
}

// Draws the next animation frame. A frame that cannot be drawn leaves the canvas as it was, with a
// warning; the frames after it are still drawn.
void DrawNext(Composite& c, TStream& s, int64_t start, TIOParams& params, const TProgressRec& progress) {
  const Index& idx = *c.index;
  const size_t k = c.next++;
  const Frame& f = idx.frames[k];
  Dispose(c);
  Outcome o;
  o.reason = f.damage;
  TIEBitmap bmp;
  bool drawn = false;
  if (f.damage.empty()) {
    if (k == 0 && idx.defaultIsFrame) {
      s.SetPosition(start);
      DecodeStill(s, bmp, progress, o);
      drawn = !o.aborting;
    } else {
      drawn = DecodeFrame(s, idx, f, bmp, progress, o);
    }
    drawn = drawn && uint32_t(bmp.Width()) == f.width && uint32_t(bmp.Height()) == f.height;
  }
  ++framesDrawn;
  if (!drawn) {
    const int32_t shown = int32_t(k) + (idx.defaultIsFrame ? 0 : 1);
    params.AddLoadWarning("animation frame " + std::to_string(shown) + " is not drawn (" +
                          (o.reason.empty() ? std::string("its data is damaged") : o.reason) + ")");
    return;
  }
  Place(c, k, bmp);
}

}  // namespace

int32_t CountPngFrames(TStream& stream) {
  // The dispatch has told a PNG by its signature; whatever is not a readable animation counts as one image.
  Index idx;
  try {
    if (!apng::BuildIndex(stream, stream.Position(), idx)) return 1;
  } catch (const EStreamError&) {
    return 1;
  }
  return idx.Count();
}

bool LoadAnimatedPng(TIELoadContext& ctx) {
  TStream& s = ctx.Stream;
  TIOParams& params = ctx.Params;
  TProgressRec& progress = ctx.Progress;
  const int64_t start = s.Position();
  const int32_t target = params.ImageIndex();
  if (!DeclaresAnimation(s, start)) {
    s.SetPosition(start);
    return false;
  }
  const std::optional<Key> key = KeyFor(ctx, start);
  std::unique_ptr<Composite> c = key ? Composites().Take(*key) : nullptr;
  std::shared_ptr<const Index> index = c ? c->index : nullptr;
  if (!index) {
    auto fresh = std::make_shared<Index>();
    if (!apng::BuildIndex(s, start, *fresh) || !fresh->animated) {
      s.SetPosition(start);
      return false;
    }
    index = std::move(fresh);
  }
  const Index& idx = *index;
  const int32_t count = idx.Count();
  if (target < 0 || target >= count) {
    FailMissingFrame(progress, target, count);
    return true;
  }
  // The header, text and metadata, as for the still image.
  s.SetPosition(start);
  DecodePngStream(s, nullptr, params, progress, true);
  if (IsAborting(progress)) return true;
  params.SetImageCount(count);
  for (const std::string& w : idx.warnings) params.AddLoadWarning(w);
  const bool shown = target > 0 || idx.defaultIsFrame;
  params.PNG_DelayTime = shown ? idx.frames[idx.AnimationFrame(target)].delayMs : 0;
  if (target == 0) {
    // The default image exactly as a still PNG reader gives it.
    s.SetPosition(start);
    ctx.Bitmap.RemoveAlphaChannel();
    DecodePngStream(s, &ctx.Bitmap, params, progress, false);
    params.SetImageCount(count);
    if (!key) return true;
    // When it is the animation's first frame, it goes on a fresh canvas too, so that the next frame's load
    // draws only that frame.
    const Frame& first = idx.frames[0];
    if (idx.defaultIsFrame && first.damage.empty() && !IsAborting(progress) &&
        uint32_t(ctx.Bitmap.Width()) == idx.width && uint32_t(ctx.Bitmap.Height()) == idx.height) {
      try {
        c = std::make_unique<Composite>();
        c->index = index;
        c->canvas.assign(size_t(idx.width) * idx.height * 4, 0);
        c->next = 1;
        if (ctx.Bitmap.PixelFormat() == ie24RGB) {
          Place(*c, 0, ctx.Bitmap);
        } else {
          TIEBitmap colour;
          colour.Assign(ctx.Bitmap);
          colour.SetPixelFormat(ie24RGB);
          Place(*c, 0, colour);
        }
      } catch (const std::bad_alloc&) {
        c.reset();
      }
    }
    if (c) Composites().Put(*key, std::move(c));
    return true;
  }
  if (!FitsPixelLimit(progress, idx.width, idx.height)) {
    SetAborting(progress, "the image is larger than the pixel limit");
    return true;
  }
  // The default image covers the canvas whether or not it is part of the animation: image data that cannot
  // hold it is cut short (deflate expands at most about 1032:1), and refusing it here keeps a tiny file
  // from sizing a huge canvas, as the still reader refuses it.
  static const int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
  const int colourType = idx.ihdr[9] <= 6 ? idx.ihdr[9] : 6;
  const uint64_t bits = uint64_t(idx.ihdr[8]) * uint64_t(std::max(kSamples[colourType], 1));
  if (idx.imageData * 1032 + 4096 < (uint64_t(idx.width) * idx.height * bits + 7) / 8) {
    SetAborting(progress, "the file ends early");
    return true;
  }
  const size_t frame = idx.AnimationFrame(target);
  try {
    if (!c || c->next > frame + 1) {
      c = std::make_unique<Composite>();
      c->index = index;
    }
    if (c->canvas.empty()) c->canvas.assign(size_t(idx.width) * idx.height * 4, 0);
    int32_t last = -99;
    const size_t from = c->next;
    while (c->next <= frame) {
      DrawNext(*c, s, start, params, progress);
      if (!ReportProgress(progress, int32_t((c->next - from) * 90 / (frame + 1 - from)), last)) break;
    }
    if (!IsAborting(progress) &&
        AllocateServiceImage(ctx.Bitmap, int32_t(idx.width), int32_t(idx.height), true, progress))
      StoreServiceRows(ctx.Bitmap, c->canvas.data(), ptrdiff_t(idx.width) * 4, ServicePixels::BGRA, progress);
  } catch (const std::bad_alloc&) {
    SetAborting(progress, "not enough memory for the animation");
    return true;
  }
  if (key && c->next == frame + 1) Composites().Put(*key, std::move(c));
  return true;
}

int64_t ApngFramesDrawn() {
  return framesDrawn.load();
}

void ClearApngCompositeCache() {
  Composites().Clear();
}

}  // namespace lightbox
