#include "formats/gif/gif_compose.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "formats/data_claim.h"
#include "formats/gif/gif_compose_internal.h"
#include "formats/gif/gif_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/streams.h"

namespace lightbox {
namespace gif {
namespace {

std::unique_ptr<TIEBitmap> NewCanvas(int64_t pixelLimit) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocation(ieMemory);
  b->SetPixelLimit(pixelLimit);
  return b;
}

std::unique_ptr<TIEBitmap> CloneBitmap(const TIEBitmap& src) {
  auto b = NewCanvas(src.PixelLimit());
  b->AssignImage(src);
  return b;
}

size_t BitmapBytes(const TIEBitmap* b) {
  if (!b || b->IsEmpty()) return 0;
  size_t n = size_t(b->RowLen()) * size_t(b->Height());
  if (const TIEBitmap* a = b->AlphaChannelOpt(); a && !a->IsEmpty())
    n += size_t(a->RowLen()) * size_t(a->Height());
  return n;
}

// One row of a colour, copied into place row by row (cheaper than filling pixel by pixel).
std::vector<TRGB> ColourRow(int32_t n, TRGB c) {
  return std::vector<TRGB>(size_t(std::max(n, 1)), c);
}

// Fills the rectangle (clipped to the canvas) with the background and makes it transparent.
void ClearToBackground(TIEBitmap& canvas, int32_t x, int32_t y, int32_t w, int32_t h, TRGB bg) {
  const int32_t x1 = std::min(canvas.Width(), x + w), y1 = std::min(canvas.Height(), y + h);
  if (x >= x1 || y >= y1) return;
  TIEBitmap* alpha = canvas.AlphaChannel();
  const std::vector<TRGB> fill = ColourRow(x1 - x, bg);
  for (int32_t r = y; r < y1; ++r) {
    std::memcpy(reinterpret_cast<TRGB*>(canvas.Scanline(r)) + x, fill.data(), size_t(x1 - x) * sizeof(TRGB));
    std::memset(alpha->Scanline(r) + x, 0, size_t(x1 - x));
  }
  alpha->SetFull(false);
}

SavedArea SaveArea(const TIEBitmap& canvas, const FrameEntry& f) {
  SavedArea a;
  a.x = std::min<int32_t>(f.x, canvas.Width());
  a.y = std::min<int32_t>(f.y, canvas.Height());
  a.w = std::min<int32_t>(f.width, canvas.Width() - a.x);
  a.h = std::min<int32_t>(f.height, canvas.Height() - a.y);
  if (a.w <= 0 || a.h <= 0) {
    a.w = a.h = 0;
    return a;
  }
  const size_t w = size_t(a.w);
  a.rgb.resize(w * size_t(a.h));
  for (int32_t r = 0; r < a.h; ++r)
    std::memcpy(a.rgb.data() + size_t(r) * w, reinterpret_cast<const TRGB*>(canvas.Scanline(a.y + r)) + a.x,
                w * sizeof(TRGB));
  if (const TIEBitmap* alpha = canvas.AlphaChannelOpt(); alpha && !alpha->IsEmpty()) {
    a.alphaFull = alpha->Full();
    a.alpha.resize(w * size_t(a.h));
    for (int32_t r = 0; r < a.h; ++r)
      std::memcpy(a.alpha.data() + size_t(r) * w, alpha->Scanline(a.y + r) + a.x, w);
  }
  return a;
}

void RestoreArea(TIEBitmap& canvas, const SavedArea& a) {
  const size_t w = size_t(a.w);
  for (int32_t r = 0; r < a.h; ++r)
    std::memcpy(reinterpret_cast<TRGB*>(canvas.Scanline(a.y + r)) + a.x, a.rgb.data() + size_t(r) * w,
                w * sizeof(TRGB));
  TIEBitmap* alpha = canvas.AlphaChannelOpt();
  if (!alpha || alpha->IsEmpty() || a.alpha.empty()) return;
  for (int32_t r = 0; r < a.h; ++r)
    std::memcpy(alpha->Scanline(a.y + r) + a.x, a.alpha.data() + size_t(r) * w, w);
  // Only the frame's area changed since the save, so the whole canvas is as it was then.
  alpha->SetFull(a.alphaFull);
}

// Allocates an empty canvas, or enlarges a smaller one anchored top-left (new area: background, opaque).
bool EnsureCanvas(ComposeState& st, int32_t w, int32_t h, TRGB bg) {
  TIEBitmap& c = *st.canvas;
  if (!c.IsEmpty() && c.Width() >= w && c.Height() >= h) return true;
  auto next = NewCanvas(st.pixelLimit);
  const int32_t nw = c.IsEmpty() ? w : std::max(w, c.Width());
  const int32_t nh = c.IsEmpty() ? h : std::max(h, c.Height());
  if (!next->Allocate(nw, nh, ie24RGB, -1, 255)) return false;
  const std::vector<TRGB> fill = ColourRow(nw, bg);
  for (int32_t r = 0; r < nh; ++r) {
    auto* d = reinterpret_cast<TRGB*>(next->Scanline(r));
    const int32_t keep = r < c.Height() ? c.Width() : 0;
    if (keep) std::memcpy(d, c.Scanline(r), size_t(keep) * sizeof(TRGB));
    std::memcpy(d + keep, fill.data(), size_t(nw - keep) * sizeof(TRGB));
  }
  if (const TIEBitmap* oldAlpha = c.AlphaChannelOpt(); oldAlpha && !c.IsEmpty()) {
    TIEBitmap* a = next->AlphaChannel();
    if (!a || a->IsEmpty()) return false;
    for (int32_t r = 0; r < c.Height(); ++r)
      std::memcpy(a->Scanline(r), oldAlpha->Scanline(r), size_t(c.Width()));
    a->SetFull(false);
  }
  st.canvas = std::move(next);
  return true;
}

// Draws the frame's indices at its position: opaque pixels replace the canvas, transparent ones leave it.
// Where row r of a frame comes in its data: rows in order, or the four passes of an interlaced frame.
size_t StreamRow(const FrameEntry& f, int32_t r) {
  if (!f.interlaced) return size_t(r);
  const size_t h = f.height, y = size_t(r);
  const size_t pass1 = (h + 7) / 8, pass2 = (h + 3) / 8, pass3 = (h + 1) / 4;
  if (y % 8 == 0) return y / 8;
  if (y % 8 == 4) return pass1 + y / 8;
  if (y % 4 == 2) return pass1 + pass2 + y / 4;
  return pass1 + pass2 + pass3 + y / 2;
}

// Draws the frame's first `decoded` pixels in data order: a frame cut short leaves the canvas under the
// rest as it was.
void DrawFrame(TIEBitmap& canvas, const FileIndex& index, const FrameEntry& f, const IndexBuffer& indices,
               size_t decoded) {
  const int32_t cw = canvas.Width(), ch = canvas.Height();
  if (f.x >= cw || f.y >= ch) return;
  const int32_t fullWidth = std::min<int32_t>(f.width, cw - f.x);
  const auto table = PaddedTable(index.TableOf(f));
  const auto table32 = PackedTable(table);
  TIEBitmap* alpha = canvas.AlphaChannelOpt();
  const bool transparent = f.Transparent();
  const uint8_t ti = f.transIndex;
  for (int32_t r = 0; r < f.height && f.y + r < ch; ++r) {
    const size_t start = StreamRow(f, r) * f.width;
    if (start >= decoded) continue;
    const int32_t n = int32_t(std::min<size_t>(size_t(fullWidth), decoded - start));
    const uint8_t* src = indices.data() + size_t(r) * f.width;
    TRGB* d = reinterpret_cast<TRGB*>(canvas.Scanline(f.y + r)) + f.x;
    if (!transparent) {
      ExpandRow(src, n, table32.data(), reinterpret_cast<uint8_t*>(d));
      if (alpha) std::memset(alpha->Scanline(f.y + r) + f.x, 255, size_t(n));
      continue;
    }
    for (int32_t i = 0; i < n; ++i)
      if (src[i] != ti) d[i] = table[src[i]];
    if (alpha) {
      uint8_t* a = alpha->Scanline(f.y + r) + f.x;
      for (int32_t i = 0; i < n; ++i)
        if (src[i] != ti) a[i] = 255;
    }
  }
}

bool StoreBilevel(const TIEBitmap& canvas, TIEBitmap& target) {
  const int32_t w = canvas.Width(), h = canvas.Height();
  if (!target.Allocate(w, h, ie1g, -1, 255)) return false;
  for (int32_t y = 0; y < h; ++y) {
    const auto* s = reinterpret_cast<const TRGB*>(canvas.Scanline(y));
    uint8_t* d = target.Scanline(y);
    std::memset(d, 0, size_t((w + 7) / 8));
    for (int32_t x = 0; x < w; ++x)
      if (s[x].r * 21 + s[x].g * 71 + s[x].b * 8 >= 128 * 100) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  return true;
}

// Palette output: exact when the composite has at most 256 colours (the usual case: one global table).
bool StorePalette(const TIEBitmap& canvas, TIEBitmap& target) {
  const int32_t w = canvas.Width(), h = canvas.Height();
  std::unordered_map<uint32_t, uint8_t> colours;
  std::vector<TRGB> palette;
  auto key = [](TRGB c) { return uint32_t(c.b) | uint32_t(c.g) << 8 | uint32_t(c.r) << 16; };
  for (int32_t y = 0; y < h && palette.size() <= 256; ++y) {
    const auto* s = reinterpret_cast<const TRGB*>(canvas.Scanline(y));
    uint32_t lastKey = key(s[0]) + 1;
    for (int32_t x = 0; x < w; ++x) {
      // Neighbours are mostly alike: look a colour up only when it changes.
      const uint32_t k = key(s[x]);
      if (k == lastKey) continue;
      lastKey = k;
      if (colours.find(k) != colours.end()) continue;
      colours.emplace(k, uint8_t(palette.size()));
      palette.push_back(s[x]);
      if (palette.size() > 256) break;
    }
  }
  if (palette.size() > 256) {
    target.AssignImage(canvas);
    target.RemoveAlphaChannel();
    target.SetPixelFormat(ie8p);
    return !target.IsEmpty();
  }
  if (!target.Allocate(w, h, ie8p, -1, 255)) return false;
  for (size_t i = 0; i < palette.size(); ++i) target.SetPalette(int32_t(i), palette[i]);
  target.SetPaletteUsed(int32_t(palette.size()));
  for (int32_t y = 0; y < h; ++y) {
    const auto* s = reinterpret_cast<const TRGB*>(canvas.Scanline(y));
    uint8_t* d = target.Scanline(y);
    uint32_t lastKey = key(s[0]) + 1;
    uint8_t lastIdx = 0;
    for (int32_t x = 0; x < w; ++x) {
      const uint32_t k = key(s[x]);
      if (k != lastKey) lastKey = k, lastIdx = colours[k];
      d[x] = lastIdx;
    }
  }
  return true;
}

}  // namespace

ComposeState::ComposeState() : canvas(NewCanvas(0)) {}

size_t ComposeState::Bytes() const {
  return sizeof(*this) + BitmapBytes(canvas.get()) + BitmapBytes(saved.get()) +
         (savedArea ? savedArea->Bytes() : 0);
}

bool ComposeNext(ComposeState& st, const FileIndex& index, TStream& s, TIOParams& params, FrameBuffers& buf,
                 const char** why) {
  const int32_t a = st.frame + 1;
  if (a < 0 || size_t(a) >= index.frames.size()) return false;
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (st.canvas->IsEmpty() && !ScreenIsBacked(index)) return fail(kUnbackedClaimReason);
  const FrameEntry& f = index.frames[size_t(a)];
  const TIEPixelFormat format = FramePixelFormat(index, f, params.NativePixelFormat);
  // A frame without area adds nothing to the picture, but its disposal still applies.
  const bool empty = f.width == 0 || f.height == 0;
  FrameDecoded got;
  if (!empty) {
    if (!PassesSizeGuard(index, f, format)) return fail(kUnbackedClaimReason);
    int cs = -1;
    GatherFrameData(s, f.dataPos, cs, buf.codes, f.dataEnd);
    if (!DecodeFrame(buf.codes, cs, f, buf.indices, st.pixelLimit, why, &got)) return false;
  }
  FillFrameParams(params, index, f);
  const TRGB bg = params.GIF_Background;

  if (st.prevDisposal == ioGIF_RestorePrev && st.saved) {
    // Every restore follows a save made one frame earlier, so the saved copy is not needed again.
    st.canvas = std::move(st.saved);
  } else if (st.prevDisposal == ioGIF_RestorePrev && st.savedArea) {
    RestoreArea(*st.canvas, *st.savedArea);
    st.savedArea.reset();
  } else if (st.prevDisposal == ioGIF_DrawBackground) {
    ClearToBackground(*st.canvas, st.prevX, st.prevY, st.prevW, st.prevH, bg);
  }
  const int32_t needW = std::max<int32_t>(index.winWidth, f.width);
  const int32_t needH = std::max<int32_t>(index.winHeight, f.height);
  if (f.Disposal() == ioGIF_RestorePrev) {
    const TIEBitmap& c = *st.canvas;
    // A frame that enlarges the canvas is restored to the smaller canvas, as before it; that happens only
    // while the canvas grows, so the whole copy stays rare.
    if (c.IsEmpty() || c.Width() < needW || c.Height() < needH)
      st.saved = CloneBitmap(c);
    else
      st.savedArea = SaveArea(c, f);
  }
  if (!EnsureCanvas(st, needW, needH, bg)) return fail("not enough memory for the image");
  if (!empty) {
    DrawFrame(*st.canvas, index, f, buf.indices, got.pixels);
    st.drewPixels |= got.pixels > 0;
    if (got.Partial(f)) {
      if (st.partial.size() < TIOParams::kMaxLoadWarnings) st.partial.emplace_back(a, got);
      ++st.partialCount;
    }
  }

  st.prevX = f.x, st.prevY = f.y, st.prevW = f.width, st.prevH = f.height;
  st.prevDisposal = f.Disposal();
  st.resultFormat = st.resultFormat == ieNull ? format : std::max(st.resultFormat, format);
  st.frame = a;
  // The result covers the whole screen now.
  params.GIF_Action = ioGIF_DrawBackground;
  params.GIF_XPos = params.GIF_YPos = 0;
  return true;
}

bool ReportPartialFrames(const ComposeState& st, TIOParams& params, const char** why) {
  if (st.partial.empty()) return true;
  if (!st.drewPixels) {
    if (why) *why = "the GIF frame's image data is corrupt";
    return false;
  }
  for (const auto& [frame, got] : st.partial) params.AddLoadWarning(PartialFrameWarning(frame, got));
  // Frames past the first few still count.
  params.LoadWarningCount += st.partialCount - int32_t(st.partial.size());
  return true;
}

bool StoreComposite(ComposeState& st, TIEBitmap& target, bool keepCanvas) {
  TIEBitmap& canvas = *st.canvas;
  if (canvas.IsEmpty()) return false;
  if (st.resultFormat == ie1g || st.resultFormat == ie8p) {
    target.RemoveAlphaChannel();
    if (!(st.resultFormat == ie1g ? StoreBilevel(canvas, target) : StorePalette(canvas, target)))
      return false;
    if (TIEBitmap* a = canvas.AlphaChannelOpt()) {
      TIEBitmap* ta = target.AlphaChannel();
      const bool full = a->Full();
      if (keepCanvas)
        ta->AssignImage(*a);
      else
        ta->TakeImage(*a);
      ta->SetFull(full);
    }
    if (!keepCanvas) st.canvas = NewCanvas(st.pixelLimit);
    return true;
  }
  if (keepCanvas)
    target.AssignImage(canvas);
  else
    target.TakeImage(canvas);
  return !target.IsEmpty();
}

}  // namespace gif

// ---- the composite cache ----------------------------------------------------------------------------------

std::shared_ptr<const gif::FileIndex> TGIFCompositeCache::FindIndex(const Key& key) {
  std::lock_guard lock(mutex_);
  for (auto& e : indexes_)
    if (e.key == key) {
      e.used = ++tick_;
      return e.index;
    }
  return nullptr;
}

void TGIFCompositeCache::PutIndex(const Key& key, std::shared_ptr<const gif::FileIndex> index) {
  if (!index) return;
  std::lock_guard lock(mutex_);
  const size_t bytes = index->MemoryBytes() + sizeof(IndexEntry) + key.name.size();
  if (bytes > capacity_ / 4) return;
  for (auto& e : indexes_)
    if (e.key == key) {
      bytes_ = bytes_ - e.bytes + bytes;
      e.index = std::move(index), e.bytes = bytes, e.used = ++tick_;
      Evict();
      return;
    }
  indexes_.push_back({key, std::move(index), bytes, ++tick_});
  bytes_ += bytes;
  Evict();
}

std::unique_ptr<gif::ComposeState> TGIFCompositeCache::TakeComposite(const Key& key, int32_t maxFrame) {
  std::lock_guard lock(mutex_);
  for (auto it = composites_.begin(); it != composites_.end(); ++it) {
    if (!(it->key == key)) continue;
    if (it->state->frame > maxFrame) return nullptr;
    auto state = std::move(it->state);
    bytes_ -= it->bytes;
    composites_.erase(it);
    return state;
  }
  return nullptr;
}

void TGIFCompositeCache::PutComposite(const Key& key, std::unique_ptr<gif::ComposeState> state) {
  if (!state) return;
  const size_t bytes = state->Bytes() + key.name.size();
  std::lock_guard lock(mutex_);
  for (auto it = composites_.begin(); it != composites_.end(); ++it)
    if (it->key == key) {
      bytes_ -= it->bytes;
      composites_.erase(it);
      break;
    }
  if (bytes > capacity_ / 2) return;
  composites_.push_back({key, std::move(state), bytes, ++tick_});
  bytes_ += bytes;
  Evict();
}

void TGIFCompositeCache::Evict() {
  while (bytes_ > capacity_ && (!indexes_.empty() || !composites_.empty())) {
    auto ci = std::min_element(composites_.begin(), composites_.end(),
                               [](const auto& a, const auto& b) { return a.used < b.used; });
    auto ii = std::min_element(indexes_.begin(), indexes_.end(),
                               [](const auto& a, const auto& b) { return a.used < b.used; });
    if (ci != composites_.end() && (ii == indexes_.end() || ci->used < ii->used)) {
      bytes_ -= ci->bytes;
      composites_.erase(ci);
    } else {
      bytes_ -= ii->bytes;
      indexes_.erase(ii);
    }
  }
}

void TGIFCompositeCache::Clear() {
  std::lock_guard lock(mutex_);
  indexes_.clear();
  composites_.clear();
  bytes_ = 0;
}

void TGIFCompositeCache::SetCapacityBytes(size_t bytes) {
  std::lock_guard lock(mutex_);
  capacity_ = bytes;
  Evict();
}

size_t TGIFCompositeCache::MemoryBytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t TGIFCompositeCache::CompositeCount() {
  std::lock_guard lock(mutex_);
  return composites_.size();
}

TGIFCompositeCache& GIFCompositeCache() {
  static TGIFCompositeCache cache;
  return cache;
}

// ---- the load body ----------------------------------------------------------------------------------------

namespace {

uint64_t HashBytes(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Hashes [from, to) of the stream; the position is left undefined.
uint64_t HashRange(TStream& s, int64_t from, int64_t to, uint64_t h) {
  std::vector<uint8_t> buf(65536);
  s.SetPosition(from);
  while (from < to) {
    const int64_t got = s.Read(buf.data(), std::min<int64_t>(int64_t(buf.size()), to - from));
    if (got <= 0) break;
    // Eight bytes at a time keeps hashing far cheaper than decoding.
    size_t i = 0;
    for (; i + 8 <= size_t(got); i += 8) {
      uint64_t w;
      std::memcpy(&w, buf.data() + i, 8);
      h = (h ^ w) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    }
    h = HashBytes(h, buf.data() + i, size_t(got) - i);
    from += got;
  }
  return h;
}

std::optional<TGIFCompositeCache::Key> CacheKeyFor(const TIELoadContext& ctx, TStream& s, int64_t p0) {
  if (ctx.GIFFrameCaching == iefcNever) return std::nullopt;
  TGIFCompositeCache::Key k;
  k.offset = p0;
  k.size = s.Size();
  constexpr int64_t kPrint = 65536;
  if (!ctx.FileName.empty()) {
    struct stat st {};
    if (::stat(ctx.FileName.c_str(), &st) != 0) return std::nullopt;
    k.name = ctx.FileName;
    k.dev = uint64_t(st.st_dev), k.ino = uint64_t(st.st_ino);
    k.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The bytes themselves too, in case the name was replaced between opening and this check.
    k.hash = HashRange(s, p0, std::min(k.size, p0 + kPrint), 0xcbf29ce484222325ull);
    k.hash = HashRange(s, std::max(p0, k.size - kPrint), k.size, k.hash);
  } else if (ctx.GIFFrameCaching == iefcAlways) {
    k.hash = HashRange(s, p0, k.size, 0xcbf29ce484222325ull);
  } else {
    return std::nullopt;
  }
  s.SetPosition(p0);
  return k;
}

TColor ToColor(TRGB c) {
  return TColor(c.r) | TColor(c.g) << 8 | TColor(c.b) << 16;
}

int LoadSingleFrame(TIELoadContext& ctx, const gif::FileIndex& index, TStream& s) {
  const gif::FrameEntry& f = index.frames[0];
  ctx.Params.GIF_Comments = index.comments;
  gif::FillFrameParams(ctx.Params, index, f);
  const TIEPixelFormat format = gif::FramePixelFormat(index, f, ctx.Params.NativePixelFormat);
  std::unique_ptr<TIEMask> mask;
  const char* why = kUnbackedClaimReason;
  // Straight from the file into the bitmap a row at a time: the frame's codes and indices are not held.
  gif::FrameDecoded got;
  bool ok = gif::PassesSizeGuard(index, f, format);
  if (ok)
    ok = gif::DecodeFrameBitmap(s, index, f, format, false, &ctx.Bitmap, mask, PixelLimit(ctx.Progress), &why,
                                &got);
  if (!ok) {
    SetAborting(ctx.Progress, why);
    return 1;
  }
  if (got.Partial(f)) ctx.Params.AddLoadWarning(gif::PartialFrameWarning(-1, got));
  if (mask) ctx.Bitmap.TakeFromTIEMask(*mask);
  return 1;
}

}  // namespace

int ComposeGIFFrames(TIELoadContext& ctx) {
  TIOParams& params = ctx.Params;
  TProgressRec& progress = ctx.Progress;
  ctx.Bitmap.RemoveAlphaChannel();
  if (params.GIF_RAWLoad) {
    int32_t count = 0;
    std::unique_ptr<TIEMask> mask;
    ReadGIFFrame(ctx.Stream, &ctx.Bitmap, count, params, progress, mask);
    if (IsAborting(progress)) return 0;
    if (mask) ctx.Bitmap.TakeFromTIEMask(*mask);
    return count;
  }

  int32_t last = -99;
  if (!ReportProgress(progress, 0, last)) return 0;
  const int64_t p0 = ctx.Stream.Position();
  TIEBufferedReadStream s(ctx.Stream, 65536);
  const auto key = CacheKeyFor(ctx, s, p0);
  auto& cache = GIFCompositeCache();
  std::shared_ptr<const gif::FileIndex> index = key ? cache.FindIndex(*key) : nullptr;
  if (!index) {
    auto fresh = std::make_shared<gif::FileIndex>();
    s.SetPosition(p0);
    gif::BuildIndex(s, *fresh);
    index = fresh;
    if (key && fresh->result == gif::WalkResult::Ok && fresh->frames.size() > 1) cache.PutIndex(*key, index);
  }
  if (index->result != gif::WalkResult::Ok) {
    SetAborting(progress, index->result == gif::WalkResult::NotGIF ? "not a GIF file"
                                                                   : "the file ends inside its header");
    if (index->result == gif::WalkResult::Truncated) params.SetImageCount(0);
    return 0;
  }
  gif::FillHeaderParams(params, *index);
  const int32_t count = int32_t(index->frames.size());
  params.SetImageCount(count);
  if (count == 0) {
    SetAborting(progress, "the GIF file holds no image");
    return 0;
  }
  if (count == 1) {
    LoadSingleFrame(ctx, *index, s);
  } else {
    params.GIF_Comments = index->comments;
    const int32_t target = std::clamp(params.GIF_ImageIndex(), 0, count - 1);
    std::unique_ptr<gif::ComposeState> st;
    if (key) st = cache.TakeComposite(*key, target);
    // A composite cached by a load under a larger limit is not handed to this one: it composes afresh,
    // and fails as a first load under this limit would.
    if (st && !st->canvas->IsEmpty() && !FitsPixelLimit(progress, st->canvas->Width(), st->canvas->Height()))
      st.reset();
    if (!st) st = std::make_unique<gif::ComposeState>();
    st->pixelLimit = PixelLimit(progress);  // a cached composition continues under this load's limit
    gif::FrameBuffers buf;
    bool failed = false;
    const char* why = "the GIF frames cannot be composed";
    while (st->frame < target && !failed) {
      failed = !gif::ComposeNext(*st, *index, s, params, buf, &why);
      ReportProgress(progress, int32_t(int64_t(st->frame) * 100 / count), last);
      failed |= IsAborting(progress);
    }
    if (!failed) failed = !gif::ReportPartialFrames(*st, params, &why);
    // Resumed exactly at the target: its fields were not filled by a composition step.
    if (!failed) {
      gif::FillFrameParams(params, *index, index->frames[size_t(target)]);
      params.GIF_Action = ioGIF_DrawBackground;
      params.GIF_XPos = params.GIF_YPos = 0;
    }
    // The cache keeps the canvas; without one the composite moves into the bitmap.
    if (st->frame >= 0 && !gif::StoreComposite(*st, ctx.Bitmap, key.has_value())) failed = true;
    if (failed) {
      SetAborting(progress, why);
    } else if (key) {
      cache.PutComposite(*key, std::move(st));
    }
  }
  ctx.Background = ToColor(params.GIF_FlagTranspColor ? params.GIF_TranspColor : params.GIF_Background);
  s.SyncSource();
  // A failed load answers 0, so that callers testing the count for success do not see a success.
  return IsAborting(progress) ? 0 : count;
}

}  // namespace lightbox
