#include "formats/gif/gif_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codecs/gif_lzw.h"
#include "formats/data_claim.h"
#include "formats/gif/gif_internal.h"
#include "formats/gif/gif_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "streams/endian.h"
#include "streams/streams.h"

namespace lightbox {
namespace gif {
namespace {

// Reads a colour table of 2^bits entries, red-green-blue in the file. False when the stream ends first.
bool ReadTable(TStream& s, int bits, std::vector<TRGB>& table) {
  const size_t n = size_t(1) << bits;
  uint8_t raw[3 * 256];
  if (s.Read(raw, int64_t(3 * n)) != int64_t(3 * n)) return false;
  table.resize(n);
  for (size_t i = 0; i < n; ++i) table[i] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
  return true;
}

// Passes over (or collects) a data sub-block sequence; it also ends at the end of the stream. Answers the
// length of the contents.
int64_t SkipSubBlocks(TStream& s, int64_t size, std::vector<uint8_t>* out = nullptr) {
  // The data cannot be longer than the rest of the stream: one allocation instead of repeated growth.
  if (out) out->reserve(out->size() + size_t(std::clamp<int64_t>(size - s.Position(), 0, int64_t(1) << 30)));
  int64_t total = 0;
  for (;;) {
    uint8_t len = 0;
    if (!s.TryReadU8(len) || len == 0) return total;
    if (out) {
      const size_t old = out->size();
      out->resize(old + len);
      const int64_t got = s.Read(out->data() + old, len);
      if (got < len) {
        out->resize(old + size_t(std::max<int64_t>(got, 0)));
        return total + std::max<int64_t>(got, 0);
      }
      total += len;
    } else {
      const int64_t from = s.Position();
      const int64_t to = s.Seek(len, TSeekOrigin::soCurrent);
      total += std::clamp<int64_t>(std::min<int64_t>(to, size) - from, 0, len);
      if (to >= size) return total;
    }
  }
}

}  // namespace

size_t FileIndex::MemoryBytes() const {
  size_t n = sizeof(*this) + frames.size() * sizeof(FrameEntry) + globalTable.size() * sizeof(TRGB);
  for (const auto& t : localTables) n += sizeof(t) + t.size() * sizeof(TRGB);
  for (const auto& c : comments) n += sizeof(c) + c.size();
  return n;
}

void BuildIndex(TStream& s, FileIndex& index, int32_t gatherFrame, std::vector<uint8_t>* codes, int* cs) {
  index = FileIndex{};
  if (cs) *cs = -1;
  const int64_t size = s.Size();
  index.streamSize = size;
  uint8_t h[13];
  const int64_t got = s.Read(h, 13);
  if (got < 3 || std::memcmp(h, "GIF", 3) != 0) return;
  index.result = WalkResult::Truncated;
  if (got < 13) return;
  index.version.assign(reinterpret_cast<const char*>(h), 6);
  index.winWidth = LoadLE16(h + 6);
  index.winHeight = LoadLE16(h + 8);
  index.screenPacked = h[10];
  index.bgIndex = h[11];
  index.ratio = h[12];
  index.hasGlobal = h[10] & 0x80;
  if (index.hasGlobal) {
    if (!ReadTable(s, index.GlobalBits(), index.globalTable)) return;
  } else {
    // No table in the file: a grey ramp gives black-and-white for 1 bit and a sensible picture otherwise.
    const size_t n = size_t(1) << index.GlobalBits();
    index.globalTable.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t v = uint8_t(i * 255 / (n - 1));
      index.globalTable[i] = TRGB{v, v, v};
    }
  }
  if (s.Position() >= size) return;
  index.result = WalkResult::Ok;

  FrameEntry pending;  // graphic control values for the next image descriptor
  for (;;) {
    uint8_t intro = 0;
    if (!s.TryReadU8(intro) || s.Position() >= size) break;  // the last byte counts as the trailer
    if (intro == 0x3B) break;
    if (intro == 0x21) {
      uint8_t label = 0;
      if (!s.TryReadU8(label)) break;
      if (label == 0xF9) {
        uint8_t len = 0;
        if (!s.TryReadU8(len)) break;
        if (len > 0) {
          uint8_t b[255];
          const int64_t n = s.Read(b, len);
          if (n >= 4) {
            pending.gcFlags = b[0];
            pending.delay = LoadLE16(b + 1);
            pending.transIndex = b[3];
          }
          if (n == len) SkipSubBlocks(s, size);
        }
      } else if (label == 0xFE) {
        std::vector<uint8_t> block;
        for (;;) {
          uint8_t len = 0;
          if (!s.TryReadU8(len) || len == 0) break;
          block.resize(len);
          block.resize(size_t(s.Read(block.data(), len)));
          if (!block.empty() && block[0] != 0) index.comments.emplace_back(block.begin(), block.end());
          if (block.size() < len) break;
        }
      } else {
        SkipSubBlocks(s, size);
      }
      continue;
    }
    if (intro != 0x2C) continue;
    uint8_t d[9];
    if (s.Read(d, 9) != 9) break;
    FrameEntry f = pending;
    pending = FrameEntry{};
    f.x = LoadLE16(d), f.y = LoadLE16(d + 2), f.width = LoadLE16(d + 4), f.height = LoadLE16(d + 6);
    f.interlaced = d[8] & 0x40;
    f.tableBits = index.GlobalBits();
    if (d[8] & 0x80) {
      f.tableBits = (d[8] & 7) + 1;
      std::vector<TRGB> table;
      if (!ReadTable(s, f.tableBits, table)) break;
      f.localTable = int32_t(index.localTables.size());
      index.localTables.push_back(std::move(table));
    }
    f.dataPos = s.Position();
    const bool gather = codes && int32_t(index.frames.size()) == gatherFrame;
    f.dataEnd = f.dataPos;
    index.frames.push_back(f);
    uint8_t code = 0;
    if (!s.TryReadU8(code)) break;
    if (gather) {
      *cs = code;
      index.frames.back().dataBytes = SkipSubBlocks(s, size, codes);
    } else {
      index.frames.back().dataBytes = SkipSubBlocks(s, size);
    }
    index.frames.back().dataEnd = s.Position();
  }
}

void GatherFrameData(TStream& s, int64_t dataPos, int& cs, std::vector<uint8_t>& codes, int64_t dataEnd) {
  codes.clear();
  cs = -1;
  s.SetPosition(dataPos);
  uint8_t b = 0;
  if (!s.TryReadU8(b)) return;
  cs = b;
  // The index knows where the frame's sub-blocks end: reserve that much, not the rest of the file.
  SkipSubBlocks(s, dataEnd > dataPos ? std::min(dataEnd, s.Size()) : s.Size(), &codes);
}

std::array<uint32_t, 256> PackedTable(const std::array<TRGB, 256>& table) {
  std::array<uint32_t, 256> t{};
  for (size_t i = 0; i < 256; ++i)
    t[i] = uint32_t(table[i].b) | uint32_t(table[i].g) << 8 | uint32_t(table[i].r) << 16;
  return t;
}

void ExpandRow(const uint8_t* src, int32_t n, const uint32_t* table, uint8_t* d) {
  if (n <= 0) return;
  // Four-byte stores, each overlapping the next pixel's first byte, which that pixel then rewrites.
  for (int32_t x = 0; x + 1 < n; ++x) std::memcpy(d + 3 * x, &table[src[x]], 4);
  std::memcpy(d + 3 * (n - 1), &table[src[n - 1]], 3);
}

std::array<TRGB, 256> PaddedTable(const std::vector<TRGB>& table) {
  std::array<TRGB, 256> t{};
  std::memcpy(t.data(), table.data(), std::min<size_t>(table.size(), 256) * sizeof(TRGB));
  return t;
}

void FillHeaderParams(TIOParams& params, const FileIndex& index) {
  params.GIF_Version = index.version;
  params.GIF_WinWidth = index.winWidth;
  params.GIF_WinHeight = index.winHeight;
  params.GIF_Ratio = index.ratio;
  const auto& g = IEGlobalSettings();
  params.UpdateDpi(g.DefaultDpiX, g.DefaultDpiY);
  params.SamplesPerPixel = 1;
  if (index.hasGlobal) params.GIF_Background = PaddedTable(index.globalTable)[index.bgIndex];
}

void FillFrameParams(TIOParams& params, const FileIndex& index, const FrameEntry& f) {
  const auto& table = index.TableOf(f);
  params.GIF_TranspColor = PaddedTable(table)[f.transIndex];
  params.GIF_XPos = f.x;
  params.GIF_YPos = f.y;
  params.Width = params.OriginalWidth = f.width;
  params.Height = params.OriginalHeight = f.height;
  params.GIF_DelayTime = f.delay;
  params.GIF_FlagTranspColor = f.Transparent();
  params.GIF_Interlaced = f.interlaced;
  params.GIF_Action = TIEGIFAction(f.Disposal());
  params.InitColorMap(int32_t(table.size()), table.data());
  params.BitsPerSample = f.tableBits;
}

bool IsBilevel(const std::vector<TRGB>& table, int bits) {
  return bits == 1 && table.size() == 2 && table[0] == TRGB{0, 0, 0} && table[1] == TRGB{255, 255, 255};
}

TIEPixelFormat FramePixelFormat(const FileIndex& index, const FrameEntry& f, bool nativePixelFormat) {
  if (IsBilevel(index.TableOf(f), f.tableBits)) return ie1g;
  return nativePixelFormat ? ie8p : ie24RGB;
}

bool PassesSizeGuard(const FileIndex& index, const FrameEntry& f, TIEPixelFormat format) {
  return format == ie1g || (f.width <= 65000 && f.height <= 65000) || f.dataEnd + 2000 <= index.streamSize;
}

bool IndexBuffer::Resize(size_t n) {
  if (n > cap_) {
    p_.reset(new (std::nothrow) uint8_t[n]);
    cap_ = p_ ? n : 0;
    if (!p_) {
      size_ = 0;
      return false;
    }
  }
  size_ = n;
  return true;
}

int64_t MaxLZWOutput(size_t bytes, int cs) {
  // At least cs + 1 bits per code; the k-th code after a clear code stands for at most k indices (each new
  // table entry is one longer than an older one), and no code for more than the 4096-entry table allows.
  const int64_t codes = int64_t(bytes) * 8 / std::max(cs + 1, 3) + 1;
  const int64_t ramp = std::min<int64_t>(codes, 4096);
  return ramp * (ramp + 1) / 2 + (codes - ramp) * 4096;
}

bool ScreenIsBacked(const FileIndex& index) {
  int64_t w = index.winWidth, h = index.winHeight, covered = 0;
  for (const FrameEntry& f : index.frames) {
    w = std::max<int64_t>(w, f.width), h = std::max<int64_t>(h, f.height);
    // A frame backs no more of the screen than its data can produce (the smallest code size expands most).
    const size_t bytes = f.dataEnd > f.dataPos ? size_t(f.dataEnd - f.dataPos) : 0;
    covered += std::min<int64_t>(int64_t(f.width) * f.height, MaxLZWOutput(bytes, 2));
  }
  return ClaimIsBacked(w * h, covered, 4 * w * h);  // the canvas and its alpha channel
}

bool DecodeFrame(const std::vector<uint8_t>& codes, int cs, const FrameEntry& f, IndexBuffer& indices,
                 int64_t pixelLimit, const char** why, FrameDecoded* got) {
  const int64_t area = int64_t(f.width) * f.height;
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (area == 0) return fail("the GIF frame has no pixels (width or height 0)");
  if (!FitsPixelLimit(f.width, f.height, pixelLimit)) return fail("the image is larger than the pixel limit");
  if (codes.empty() && !got) return fail("the GIF frame holds no image data");
  // The index buffer and the bitmap made from it.
  if (!ClaimIsBacked(area, MaxLZWOutput(codes.size(), cs), 4 * area)) return fail(kUnbackedClaimReason);
  if (!indices.Resize(size_t(area))) return fail("not enough memory for the image");
  // Interlaced rows arrive out of order: clear first. Otherwise only what the data does not reach.
  if (f.interlaced || codes.empty()) std::memset(indices.data(), 0, size_t(area));
  if (codes.empty()) {
    *got = {.pixels = 0, .damaged = true};
    return true;
  }
  size_t produced = 0;
  const bool ok = DecodeGIFLZWCodes(codes.data(), codes.size(), cs, f.height, f.width, f.interlaced,
                                    indices.data(), &produced);
  if (!f.interlaced) std::memset(indices.data() + produced, 0, size_t(area) - produced);
  if (got) {
    got->pixels = std::min(produced, size_t(area));
    got->damaged = !ok;
    return true;
  }
  return ok || fail("the GIF frame's image data is corrupt");
}

std::string PartialFrameWarning(int32_t frame, const FrameDecoded& got) {
  const std::string what =
      frame < 0 ? "the GIF image data" : "the data of GIF frame " + std::to_string(frame);
  return what + (got.damaged ? " is damaged" : " ends early") + ": shown as far as it decodes";
}

namespace {

// One row of indices into a bitmap row of the frame's pixel format.
void WriteRow(const uint8_t* src, int32_t w, TIEPixelFormat format, const uint32_t* table32, uint8_t* d) {
  if (format == ie1g) {
    const int64_t rowBytes = (int64_t(w) + 7) / 8;
    std::memset(d, 0, size_t(rowBytes));
    for (int32_t x = 0; x < w; ++x)
      if (src[x] == 1) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
  } else if (format == ie8p) {
    std::memcpy(d, src, size_t(w));
  } else {
    ExpandRow(src, w, table32, d);
  }
}

// One row of the transparency mask; true when a pixel of it is transparent.
bool WriteMaskRow(const uint8_t* src, int32_t w, uint8_t transIndex, uint8_t* m) {
  bool any = false;
  for (int32_t x = 0; x < w; ++x) {
    const bool t = src[x] == transIndex;
    m[x] = t ? 0 : 255;
    any |= t;
  }
  return any;
}

}  // namespace

bool DecodeFrameBitmap(TStream& s, const FileIndex& index, const FrameEntry& f, TIEPixelFormat format,
                       bool ignoreAlpha, TIEBitmap* bitmap, std::unique_ptr<TIEMask>& mask,
                       int64_t pixelLimit, const char** why, FrameDecoded* got) {
  const int64_t area = int64_t(f.width) * f.height;
  auto fail = [&](const char* reason) {
    *why = reason;
    return false;
  };
  if (area == 0) return fail("the GIF frame has no pixels (width or height 0)");
  if (!FitsPixelLimit(f.width, f.height, pixelLimit)) return fail("the image is larger than the pixel limit");
  s.SetPosition(f.dataPos);
  uint8_t cs = 0;
  if (!s.TryReadU8(cs) || f.dataBytes == 0) return fail("the GIF frame holds no image data");
  if (!ClaimIsBacked(area, MaxLZWOutput(size_t(f.dataBytes), cs), 4 * area))
    return fail(kUnbackedClaimReason);
  const int32_t w = f.width, h = f.height;
  const bool withMask = !ignoreAlpha && f.Transparent();
  // The later checks fail only after a good decode: a corrupt frame reports its corruption first.
  const char* late = nullptr;
  if (!PassesSizeGuard(index, f, format)) {
    late = kUnbackedClaimReason;
  } else if (!bitmap || !bitmap->Allocate(w, h, format, -1, 255)) {
    late = "not enough memory for the image";
  } else if (withMask) {
    if (!mask) mask = std::make_unique<TIEMask>();
    if (!mask->AllocateBits(w, h, 8, pixelLimit)) {
      mask.reset();
      late = "not enough memory for the image";
    }
  }
  if (late) {
    if (!DecodeGIFLZWRows(s, cs, h, w, f.interlaced, [](int32_t, const uint8_t*) {}))
      return fail("the GIF frame's image data is corrupt");
    return fail(late);
  }
  const auto table = PaddedTable(index.TableOf(f));
  const auto table32 = PackedTable(table);
  if (format == ie8p) {
    for (int i = 0; i < 256; ++i) bitmap->SetPalette(i, table[size_t(i)]);
    bitmap->SetPaletteUsed(1 << f.tableBits);
  }
  bool anyTransparent = false;
  size_t produced = 0;
  const bool ok = DecodeGIFLZWRows(
      s, cs, h, w, f.interlaced,
      [&](int32_t y, const uint8_t* src) {
        WriteRow(src, w, format, table32.data(), bitmap->Scanline(y));
        if (withMask) anyTransparent |= WriteMaskRow(src, w, f.transIndex, mask->Scanline(y));
      },
      &produced);
  if (withMask) {
    if (!anyTransparent) {
      mask.reset();
    } else {
      mask->SyncFull();
    }
  }
  // Data that gives no pixel at all leaves nothing to show, damaged or not.
  if (produced == 0)
    return fail(ok ? "the GIF frame's image data gives no pixels" : "the GIF frame's image data is corrupt");
  if (got) {
    got->pixels = std::min(produced, size_t(area));
    got->damaged = !ok;
    return true;
  }
  return ok || fail("the GIF frame's image data is corrupt");
}

bool WriteFrameBitmap(const FileIndex& index, const FrameEntry& f, const IndexBuffer& indices,
                      TIEPixelFormat format, bool ignoreAlpha, TIEBitmap& bitmap,
                      std::unique_ptr<TIEMask>& mask, int64_t pixelLimit) {
  const int32_t w = f.width, h = f.height;
  if (!bitmap.Allocate(w, h, format, -1, 255)) return false;
  const auto table = PaddedTable(index.TableOf(f));
  const auto table32 = PackedTable(table);
  if (format == ie8p) {
    for (int i = 0; i < 256; ++i) bitmap.SetPalette(i, table[size_t(i)]);
    bitmap.SetPaletteUsed(1 << f.tableBits);
  }
  for (int32_t y = 0; y < h; ++y)
    WriteRow(indices.data() + size_t(y) * size_t(w), w, format, table32.data(), bitmap.Scanline(y));
  if (ignoreAlpha || !f.Transparent()) return true;
  if (!mask) mask = std::make_unique<TIEMask>();
  if (!mask->AllocateBits(w, h, 8, pixelLimit)) {
    mask.reset();
    return false;
  }
  bool any = false;
  for (int32_t y = 0; y < h; ++y)
    any |= WriteMaskRow(indices.data() + size_t(y) * size_t(w), w, f.transIndex, mask->Scanline(y));
  if (!any) {
    mask.reset();
  } else {
    mask->SyncFull();
  }
  return true;
}

}  // namespace gif

void ReadGIFFrame(TStream& Stream, TIEBitmap* Bitmap, int32_t& FrameCount, TIOParams& Params,
                  TProgressRec& Progress, std::unique_ptr<TIEMask>& AlphaMask,
                  const TGIFReadOptions& Options) {
  const bool ParamsOnly = Options.ParamsOnly, IgnoreAlpha = Options.IgnoreAlpha;
  FrameCount = 0;
  int32_t last = -99;
  if (!ReportProgress(Progress, 0, last)) return;
  TIEBufferedReadStream s(Stream, 65536);
  gif::FileIndex index;
  const int32_t want = Params.GIF_ImageIndex();
  gif::BuildIndex(s, index);
  s.SyncSource();
  if (index.result == gif::WalkResult::NotGIF) {
    SetAborting(Progress, "not a GIF file");
    return;
  }
  FrameCount = int32_t(index.frames.size());
  if (index.result == gif::WalkResult::Truncated) {
    SetAborting(Progress, "the file ends inside its header");
    Params.SetImageCount(0);
    return;
  }
  gif::FillHeaderParams(Params, index);
  // The whole file's comments, appended to what the record holds.
  Params.GIF_Comments.insert(Params.GIF_Comments.end(), index.comments.begin(), index.comments.end());
  Params.SetImageCount(FrameCount);

  auto finish = [&] {
    if (Progress.OnProgress && !IsAborting(Progress)) ReportProgress(Progress, 100, last);
  };
  if (want < 0 || want >= FrameCount) {
    // No such frame: nothing can be decoded.
    if (!ParamsOnly) SetAborting(Progress, "the GIF file has no such frame");
    return finish();
  }
  if (!ReportProgress(Progress, 30, last)) return;
  const gif::FrameEntry& f = index.frames[size_t(want)];
  gif::FillFrameParams(Params, index, f);
  if (ParamsOnly) return finish();

  // The frame goes from the file to the bitmap a row at a time: neither its codes nor its indices are held.
  const char* why = "the GIF frame cannot be decoded";
  const TIEPixelFormat format = gif::FramePixelFormat(index, f, Params.NativePixelFormat);
  gif::FrameDecoded got;
  const bool ok = gif::DecodeFrameBitmap(s, index, f, format, IgnoreAlpha, Bitmap, AlphaMask,
                                         PixelLimit(Progress), &why, &got);
  s.SyncSource();
  if (!ok) return SetAborting(Progress, why);
  if (got.Partial(f)) Params.AddLoadWarning(gif::PartialFrameWarning(FrameCount > 1 ? want : -1, got));
  if (!ReportProgress(Progress, 70, last)) return SetAborting(Progress, "the load was stopped");
  finish();
}

int CountGIFFrames(TStream& stream) {
  try {
    const int64_t p0 = stream.Position();
    TIEBufferedReadStream s(stream, 65536);
    gif::FileIndex index;
    gif::BuildIndex(s, index);
    stream.SetPosition(p0);
    return index.result == gif::WalkResult::Ok ? int(index.frames.size()) : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace lightbox
