#include "formats/tiff/tiff_units.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "formats/tiff/tiff_classify.h"
#include "formats/tiff/tiff_convert.h"
#include "formats/tiff/tiff_decompress.h"
#include "formats/tiff/tiff_jpeg.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "metadata/tiff_tags.h"
#include "os/parallel.h"
#include "platform/webp_engine.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// Reads up to count bytes at pos into buf (resized to what was read).
void ReadAt(TStream& s, int64_t pos, uint64_t count, std::vector<uint8_t>& buf) {
  const int64_t size = s.Size();
  buf.clear();
  if (pos < 0 || pos >= size) return;
  const uint64_t len = std::min<uint64_t>(count, uint64_t(size - pos));
  buf.resize(size_t(len));
  s.SetPosition(pos);
  buf.resize(size_t(s.Read(buf.data(), int64_t(len))));
}

int64_t ClampOffset(uint64_t v) {
  return int64_t(std::min<uint64_t>(v, uint64_t(INT64_MAX / 2)));
}

}  // namespace

TIFFUnits TIFFUnits::Make(const TTIFFReaderContext& c, bool tiled) {
  TIFFUnits u;
  u.tiled = tiled;
  u.planar = c.PlanarConfiguration == 2;
  const size_t spp = size_t(std::max(1, c.SamplesPerPixel));
  u.planes = u.planar ? std::min<size_t>(spp, kTIFFMaxPlanes) : 1;
  if (tiled) {
    u.offsets = &c.TileOffsets, u.counts = &c.TileByteCounts;
    u.unitW = c.TileWidth, u.unitH = c.TileLength;
    u.across = (int64_t(c.ImageWidth) + u.unitW - 1) / u.unitW;
    u.down = (int64_t(c.ImageHeight) + u.unitH - 1) / u.unitH;
  } else {
    u.offsets = &c.StripOffsets, u.counts = &c.StripByteCounts;
    u.unitW = c.ImageWidth, u.unitH = std::max(1, c.RowsPerStrip);
    u.down = (int64_t(c.ImageHeight) + u.unitH - 1) / u.unitH;
  }
  const size_t perPlane = u.planar ? u.offsets->size() / spp : u.offsets->size();
  const int32_t getTile = c.RefParams ? c.RefParams->TIFF_GetTile : -1;
  if (tiled && getTile >= 0) {
    u.first = size_t(getTile);
    u.count = std::min<size_t>(perPlane, u.first + 1);
  } else {
    u.count = tiled ? perPlane : std::min<size_t>(perPlane, size_t(u.down));
  }
  // Subsampled YCbCr rows hold several image rows each.
  const int32_t vert = !u.planar && IsTIFFYCbCr(c) ? c.YCbCrSubSampling[1] : 1;
  u.fullUnit = uint64_t(TIFFRowBytes(c, u.unitW, u.planar)) * uint64_t((int64_t(u.unitH) + vert - 1) / vert);
  return u;
}
size_t TIFFUnits::PerPlane(const TTIFFReaderContext& c) const {
  return planar ? offsets->size() / size_t(std::max(1, c.SamplesPerPixel)) : offsets->size();
}
void TIFFUnits::Place(size_t i, int32_t& x, int32_t& y) const {
  const int64_t k = int64_t(i - first);
  if (!tiled) {
    x = 0, y = int32_t(std::min<int64_t>(k * unitH, INT32_MAX));
    return;
  }
  x = int32_t((k % across) * unitW);
  y = int32_t(((k / across) % down) * unitH);
}
uint64_t TIFFUnits::Bytes(const TTIFFReaderContext& c, size_t i, size_t j, int64_t size, int64_t& pos) const {
  const size_t idx = i + j * PerPlane(c);
  pos = 0;
  if (idx >= offsets->size()) return 0;
  pos = c.StreamBase + ClampOffset((*offsets)[idx]);
  if (pos >= size) return 0;
  uint64_t n;
  if (idx < counts->size()) {
    n = (*counts)[idx];
    if (c.Compression == compressionNone && !tiled) n = std::max(n, fullUnit);
    if (n == 0) n = uint64_t(size - pos);  // runs to the end of the stream
  } else {
    // Planar strips need their byte counts; elsewhere a missing count runs to the end of the stream.
    if (planar && !tiled) return 0;
    n = uint64_t(size - pos);
  }
  return std::min<uint64_t>(n, uint64_t(size - pos));
}

namespace {

// The most rows of one unit that n bytes of compressed data can produce, from the scheme's largest output
// per input byte: a claim beyond it is a claim the file cannot back.
int64_t RowsReachable(const TTIFFReaderContext& c, uint64_t n, uint64_t rowBytes, int32_t unitRows) {
  if (n == 0 || rowBytes == 0) return 0;
  double reach;
  switch (c.Compression) {
    case compressionCCITTRLE:
    case compressionCCITTFax3:
    case compressionCCITTFax4:
      return std::min<int64_t>(
          unitRows, int64_t(std::min<uint64_t>(n, uint64_t(1) << 40) * 8));  // a row takes a bit at least
    case compressionNone:
      reach = double(n);
      break;
    case compressionPackBits:
      reach = double(n) * 128;  // a 2-byte run gives 128 bytes
      break;
    case compressionSGILog:
      reach = double(n) * 129;  // a 2-byte run gives 129 bytes of one byte plane
      break;
    case compressionDeflate:
    case compressionDeflateOld:
      reach = double(n) * 1032;  // deflate's limit
      break;
    case compressionLZW:
      reach = double(n) * 1366;  // 12-bit codes for strings up to 4094 bytes long between clears
      break;
    default:
      return unitRows;  // JPEG and the others are judged by their own decoders
  }
  return std::min<int64_t>(unitRows, int64_t(std::min(reach / double(rowBytes), 1e15)));
}

}  // namespace

int64_t TIFFPixelsReachable(const TTIFFReaderContext& c, const TIFFUnits& u) {
  const int64_t size = c.Stream->Size();
  const uint64_t rowBytes = TIFFRowBytes(c, u.unitW, u.planar);
  int64_t total = 0;
  for (size_t i = u.first; i < u.count; ++i) {
    int64_t rows = 0;
    for (size_t j = 0; j < u.planes; ++j) {
      int64_t pos;
      rows = std::max(rows, RowsReachable(c, u.Bytes(c, i, j, size, pos), rowBytes, u.unitH));
    }
    total += rows * u.unitW;
    if (total >= int64_t(c.ImageWidth) * c.ImageHeight) break;
  }
  return total;
}

namespace {

// Reads every plane of unit i into sc.data.
void ReadTIFFUnit(const TTIFFReaderContext& c, const TIFFUnits& u, size_t i, TIFFUnitScratch& sc) {
  const int64_t size = c.Stream->Size();
  sc.data.resize(u.planes);
  for (size_t j = 0; j < u.planes; ++j) {
    int64_t pos;
    const uint64_t n = u.Bytes(c, i, j, size, pos);
    if (n == 0)
      sc.data[j].clear();
    else
      ReadAt(*c.Stream, pos, n, sc.data[j]);
  }
}

// Decodes unit i (strip or tile) from sc.data into its own rows of the bitmap. It shares nothing with other
// units but the decoder's fixed tables, so units may be decoded in any order, or at once with a scratch
// each. rowsDone: rows written from the unit's first row on.
bool DecodeTIFFUnit(const TIFFRowDecoder& dec, const TIFFUnits& u, size_t i, TIFFUnitScratch& sc,
                    int32_t& rowsDone) {
  rowsDone = 0;
  int32_t x, y;
  u.Place(i, x, y);
  if (sc.data.empty() || sc.data[0].empty()) return true;
  if (!u.planar) return dec.DecodeBlock(y, u.unitH, u.unitW, sc.data[0], x, sc, rowsDone);
  std::vector<std::span<const uint8_t>> planes(sc.data.begin(), sc.data.end());
  return dec.DecodePlanarBlock(y, u.unitH, u.unitW, planes, x, sc, rowsDone);
}

// The rows of a strip or tile whose data ended part-way (done rows of it decoded) show white, as lenient
// viewers show them, rather than black: the photometric's white is every bit set in every pixel format but
// float grey (1.0) and palette indices (no white: left as they are). Returns the rows the unit now covers.
int32_t FillShortUnit(const TTIFFReaderContext& c, TIEBitmap& bmp, const TIFFUnits& u, int32_t x, int32_t y,
                      int32_t done, std::vector<uint8_t>& written) {
  const int32_t rows = int32_t(std::min<int64_t>(u.unitH, int64_t(c.ImageHeight) - y));
  const int32_t w = int32_t(std::min<int64_t>(u.unitW, int64_t(c.ImageWidth) - x));
  const TIEPixelFormat f = bmp.PixelFormat();
  if (done <= 0 || done >= rows || w <= 0 || f == ie8p) return done;
  for (int32_t r = done; r < rows; ++r) {
    uint8_t* line = bmp.Scanline(y + r);
    if (f == ie1g) {
      for (int32_t px = x; px < x + w; ++px) line[px >> 3] |= uint8_t(0x80 >> (px & 7));
    } else if (f == ie32f) {
      std::fill_n(reinterpret_cast<float*>(line) + x, w, 1.f);
    } else {
      const size_t bpp = size_t(bmp.BitCount() / 8);
      std::memset(line + size_t(x) * bpp, 0xFF, size_t(w) * bpp);
    }
    if (size_t(y + r) < written.size()) written[size_t(y + r)] = 1;
  }
  return rows;
}

// Counts the units FillShortUnit completed and, when the decode is done, tells the load's parameters.
struct ShortUnitWarning {
  TTIFFReaderContext& c;
  std::atomic<int32_t> count{0};
  void Note(int32_t done, int32_t filled) {
    if (filled > done) count.fetch_add(1, std::memory_order_relaxed);
  }
  ~ShortUnitWarning() {
    const int32_t n = count.load();
    if (n > 0 && c.RefParams)
      c.RefParams->AddLoadWarning(std::to_string(n) +
                                  (n == 1 ? " strip or tile ends" : " strips or tiles end") +
                                  " early: the missing rows are white");
  }
};

// Below this many pixels an image decodes faster on one thread than the pool costs to start.
constexpr int64_t kParallelMinPixels = 2'000'000;

// Threads for the units of an image; 1 decodes them in order on the calling thread. A converter other than
// the plain default may keep state of its own: it stays on one thread. (Each thread maps its own rows of a
// file-backed bitmap.)
int32_t UnitThreads(const TTIFFReaderContext& c, const TIEBitmap& bmp, const TIFFUnits& u,
                    const TProgressRec& pr) {
  const auto& g = IEGlobalSettings();
  int32_t threads = DecodeThreadCount(pr);
  if (bmp.Location() == ieFile) threads = std::min(threads, kIEFileStoreMaxThreads);
  const size_t n = u.count - std::min(u.count, u.first);
  if (threads <= 1 || n < 2 || int64_t(c.ImageWidth) * c.ImageHeight < kParallelMinPixels) return 1;
  // Uncompressed and PackBits data decode at memory speed: more threads only contend for the new bitmap's
  // pages. Pages of the file store cost a page-cache fill each, which several threads get through sooner.
  if ((c.Compression == compressionNone || c.Compression == compressionPackBits) && bmp.Location() != ieFile)
    return 1;
  if ((g.ConvertColorFunction && g.ConvertColorFunction != DefaultConvertColor) || g.EnableCMS) return 1;
  // Tiles beyond the grid wrap onto earlier tiles' pixels: only the file order decides what stays.
  if (u.tiled && int64_t(n) > u.across * u.down) return 1;
  return int32_t(std::min<size_t>(size_t(threads), n));
}

// Decodes the units on `threads` threads, in groups of consecutive units, each group writing only its own
// rows (tiles are grouped by whole rows of tiles, so no two groups share a row). The outcome is the one of
// the serial decode: a unit that fails ends the load with its reason, and rows of later units, which the
// serial decode would not have reached, are cleared. Progress is reported from the calling thread only.
void DecodeUnitsParallel(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u,
                         int32_t threads, std::vector<uint8_t>& written) {
  const size_t n = u.count - u.first;
  // Enough groups for an even spread across the threads, each at least one row of tiles.
  const size_t step = u.tiled ? size_t(u.across) : 1;
  const size_t lines = (n + step - 1) / step;
  const size_t groups = std::min(lines, size_t(threads) * 4);
  std::vector<size_t> failedAt(groups, SIZE_MAX);
  std::vector<std::string> reasons(groups);
  // The first failing unit so far: units after it are skipped, units before it still decode, as they
  // would in file order. An abort through progress stops everything.
  std::atomic<size_t> failIndex{SIZE_MAX};
  std::atomic<bool> stop{false};
  std::atomic<size_t> unitsDone{0};
  std::vector<int32_t> unitRows(n, 0);  // rows each unit wrote
  ShortUnitWarning shortUnits{c};
  std::mutex streamLock;
  const std::thread::id caller = std::this_thread::get_id();
  int32_t last = -99;
  PlatformParallelFor(int64_t(groups), threads, [&](int64_t g) {
    const size_t begin = u.first + std::min(n, size_t(g) * lines / groups * step);
    const size_t end = u.first + std::min(n, size_t(g + 1) * lines / groups * step);
    // Rows this group mapped from a file-backed bitmap are unmapped when it is done.
    struct Unmap {
      TIEBitmap& b;
      ~Unmap() { b.ReleaseScanlines(); }
    } unmap{bmp};
    // Failures of this group land in its own record; the calling thread hands them on.
    bool aborted = false;
    TProgressRec local;
    local.Aborting = &aborted;
    local.Reason = &reasons[size_t(g)];
    local.Limits = pr.Limits;
    TIFFRowDecoder dec(c, bmp, local, u.planar);
    TIFFUnitScratch sc;
    for (size_t i = begin; i < end && i < failIndex.load() && !stop.load(std::memory_order_relaxed); ++i) {
      {
        std::lock_guard<std::mutex> hold(streamLock);
        ReadTIFFUnit(c, u, i, sc);
      }
      int32_t x, y, done = 0;
      u.Place(i, x, y);
      const bool ok = DecodeTIFFUnit(dec, u, i, sc, done);
      // Kept only where unwritten rows are to be cleared.
      for (int32_t r = 0; r < done && size_t(y + r) < written.size(); ++r) written[size_t(y + r)] = 1;
      if (ok && !aborted) {
        const int32_t decoded = done;
        done = FillShortUnit(c, bmp, u, x, y, done, written);
        shortUnits.Note(decoded, done);
      }
      unitRows[i - u.first] = done;
      if (!ok || aborted) {
        failedAt[size_t(g)] = i;
        size_t seen = failIndex.load();
        while (i < seen && !failIndex.compare_exchange_weak(seen, i)) {
        }
        return;
      }
      const size_t finished = unitsDone.fetch_add(1, std::memory_order_relaxed) + 1;
      if (std::this_thread::get_id() == caller &&
          (!ReportProgress(pr, int32_t(100.0 * double(finished) / double(n)), last) || IsAborting(pr)))
        stop.store(true, std::memory_order_relaxed);
    }
  });
  const auto first = std::min_element(failedAt.begin(), failedAt.end());
  if (first == failedAt.end() || *first == SIZE_MAX) {
    if (!IsAborting(pr)) ReportProgress(pr, 100, last);
    return;
  }
  SetAborting(pr, reasons[size_t(first - failedAt.begin())]);
  // Rows of the units after the failing one, which a decode in file order never writes.
  const size_t failed = *first;
  int32_t fx, fy;
  u.Place(failed, fx, fy);
  for (size_t i = failed + 1; i < u.count; ++i) {
    int32_t x, y;
    u.Place(i, x, y);
    // Tiles after the failing one in its own row of tiles were in its group, which stopped there.
    if (u.tiled && y == fy) continue;
    for (int32_t r = 0; r < unitRows[i - u.first] && y + r < c.ImageHeight; ++r) {
      if (size_t(y + r) < written.size()) written[size_t(y + r)] = 0;
      std::memset(bmp.Scanline(y + r), 0, size_t(bmp.RowLen()));
      if (c.AlphaMask && *c.AlphaMask && !c.IgnoreAlpha)
        std::memset((*c.AlphaMask)->Scanline(y + r), 255, size_t((*c.AlphaMask)->RowLen()));
    }
  }
}

}  // namespace

void DecodeTIFFUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u,
                     bool clearUnwritten) {
  TIFFRowDecoder dec(c, bmp, pr, u.planar);
  // Which rows were written, kept only where unwritten rows are to be cleared.
  std::vector<uint8_t> written(clearUnwritten ? size_t(std::max(0, c.ImageHeight)) : 0, 0);
  struct Finish {
    TIEBitmap& b;
    std::vector<uint8_t>& w;
    bool clear;
    ~Finish() {
      if (!clear) return;
      for (int32_t y = 0; y < b.Height(); ++y)
        if (size_t(y) >= w.size() || !w[size_t(y)]) std::memset(b.Scanline(y), 0, size_t(b.RowLen()));
    }
  } finish{bmp, written, clearUnwritten};
  if (dec.Kind() == TIFFRowKind::None) {
    SetAborting(pr, "this sample layout is not supported (photometric " +
                        std::to_string(c.PhotometricInterpretation) + ", " +
                        std::to_string(c.SamplesPerPixel) + " x " + std::to_string(c.BitsPerSample) +
                        " bits)");
    return;
  }
  const int64_t totalRows = int64_t(u.count - std::min(u.count, u.first)) * u.unitH;
  int64_t rowsSoFar = 0;
  int32_t last = -99;
  TIFFUnitScratch sc;
  TStream& s = *c.Stream;
  ShortUnitWarning shortUnits{c};
  // Uncompressed 8-bit single-strip images are read a row at a time: no buffer of the whole strip.
  const bool streamed = !u.tiled && !u.planar && c.Compression == compressionNone && c.BitsPerSample == 8 &&
                        u.unitH >= c.ImageHeight && u.count == 1 && dec.Kind() != TIFFRowKind::YCbCr8;
  if (!streamed) {
    if (const int32_t threads = UnitThreads(c, bmp, u, pr); threads > 1) {
      DecodeUnitsParallel(c, bmp, pr, u, threads, written);
      return;
    }
  }
  for (size_t i = u.first; i < u.count; ++i) {
    int32_t x, y, done = 0;
    u.Place(i, x, y);
    if (streamed) {
      int64_t pos;
      const uint64_t rowBytes = TIFFRowBytes(c, c.ImageWidth, false);
      uint64_t n = u.Bytes(c, i, 0, s.Size(), pos);
      sc.data.assign(1, std::vector<uint8_t>(size_t(rowBytes)));
      s.SetPosition(pos);
      for (int32_t r = 0; r < c.ImageHeight && n > 0; ++r) {
        const int64_t got = s.Read(sc.data[0].data(), int64_t(std::min<uint64_t>(rowBytes, n)));
        if (got <= 0) break;
        int32_t one = 0;
        if (!dec.DecodeBlock(r, 1, c.ImageWidth, {sc.data[0].data(), size_t(got)}, 0, sc, one)) return;
        if (one && size_t(r) < written.size()) written[size_t(r)] = 1;
        if (one) done = r + 1;
        n -= uint64_t(got);
        if (!ReportProgress(pr, int32_t(100.0 * (r + 1) / c.ImageHeight), last) || IsAborting(pr)) return;
        if (uint64_t(got) < rowBytes) break;
      }
      shortUnits.Note(done, FillShortUnit(c, bmp, u, x, y, done, written));
    } else {
      ReadTIFFUnit(c, u, i, sc);
      const bool ok = DecodeTIFFUnit(dec, u, i, sc, done);
      for (int32_t r = 0; r < done && size_t(y + r) < written.size(); ++r) written[size_t(y + r)] = 1;
      if (!ok) return;
      shortUnits.Note(done, FillShortUnit(c, bmp, u, x, y, done, written));
    }
    rowsSoFar += u.unitH;
    if (totalRows > 0 && !ReportProgress(pr, int32_t(100.0 * double(rowsSoFar) / double(totalRows)), last))
      return;
    if (IsAborting(pr)) return;
  }
}

namespace {

// Planar JPEG: each plane of a unit is a datastream of its own. The planes are decoded to samples,
// interleaved, and converted as uncompressed chunky rows of the same layout.
void DecodeJpegPlanarUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u) {
  const size_t spp = size_t(c.SamplesPerPixel);
  if (c.BitsPerSample != 8 || spp > kTIFFMaxPlanes) {
    SetAborting(pr, "planar JPEG data of this layout is not supported");
    return;
  }
  // The chunky view of the same image: uncompressed, interleaved, chroma at full resolution.
  struct Restore {
    TTIFFReaderContext& c;
    int32_t compression, planar, sub0, sub1;
    ~Restore() {
      c.Compression = compression, c.PlanarConfiguration = planar;
      c.YCbCrSubSampling[0] = sub0, c.YCbCrSubSampling[1] = sub1;
    }
  } restore{c, c.Compression, c.PlanarConfiguration, c.YCbCrSubSampling[0], c.YCbCrSubSampling[1]};
  c.Compression = compressionNone, c.PlanarConfiguration = 1;
  c.YCbCrSubSampling[0] = c.YCbCrSubSampling[1] = 1;
  TIFFRowDecoder dec(c, bmp, pr, false);
  if (dec.Kind() == TIFFRowKind::None) {
    SetAborting(pr, "planar JPEG data of this layout is not supported");
    return;
  }
  TIFFUnitScratch sc;
  std::vector<uint8_t> plane, chunky;
  for (size_t i = u.first; i < u.count; ++i) {
    int32_t x, y, done = 0;
    u.Place(i, x, y);
    if (y >= c.ImageHeight) break;
    ReadTIFFUnit(c, u, i, sc);
    const int32_t rows = u.tiled ? u.unitH : int32_t(std::min<int64_t>(u.unitH, c.ImageHeight - y));
    chunky.assign(size_t(rows) * size_t(u.unitW) * spp, 0);
    for (size_t j = 0; j < u.planes; ++j) {
      if (sc.data[j].empty()) continue;
      if (!DecodeTIFFJpegPlane(c, sc.data[j], rows, u.unitW, plane, pr)) {
        SetAborting(pr, "a JPEG plane cannot be decoded");
        return;
      }
      for (size_t k = 0; k < plane.size(); ++k) chunky[k * spp + j] = plane[k];
    }
    if (!dec.DecodeBlock(y, rows, u.unitW, chunky, x, sc, done) || IsAborting(pr)) return;
  }
}

}  // namespace

void DecodeTIFFJpegUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u) {
  if (u.planar) {
    DecodeJpegPlanarUnits(c, bmp, pr, u);
    return;
  }
  TIFFUnitScratch sc;
  const bool single = u.count - u.first == 1;
  for (size_t i = u.first; i < u.count; ++i) {
    int32_t x, y;
    u.Place(i, x, y);
    if (y >= c.ImageHeight) break;
    ReadTIFFUnit(c, u, i, sc);
    if (sc.data.empty() || sc.data[0].empty()) continue;
    const int32_t rows = u.tiled ? u.unitH : int32_t(std::min<int64_t>(u.unitH, c.ImageHeight - y));
    if (!DecodeTIFFJpegBlock(c, bmp, y, pr, rows, u.unitW, sc.data[0], x, single) || IsAborting(pr)) return;
  }
}

void DecodeTIFFWebPUnits(TTIFFReaderContext& c, TIEBitmap& bmp, TProgressRec& pr, const TIFFUnits& u) {
  if (u.planar || c.BitsPerSample != 8 || (c.SamplesPerPixel != 3 && c.SamplesPerPixel != 4) ||
      bmp.PixelFormat() != ie24RGB) {
    SetAborting(pr, "WebP data of this sample layout is not supported");
    return;
  }
  TIEMask* mask = !c.IgnoreAlpha && c.AlphaMask && *c.AlphaMask ? c.AlphaMask->get() : nullptr;
  TIFFUnitScratch sc;
  int32_t last = -99;
  for (size_t i = u.first; i < u.count; ++i) {
    int32_t x, y;
    u.Place(i, x, y);
    if (y >= c.ImageHeight) break;
    ReadTIFFUnit(c, u, i, sc);
    if (sc.data.empty() || sc.data[0].empty()) continue;
    // Each strip or tile is a WebP file of its own.
    TIEBitmap block;
    block.SetPixelLimit(PixelLimit(pr));
    TIOParams blockParams;
    // A unit's picture larger than the unit is refused before it is decoded: its pixels could not be shown
    // and would cost what its own header claims.
    IEWebPDecode(sc.data[0].data(), sc.data[0].size(), nullptr, blockParams, pr, true);
    if (IsAborting(pr)) return;
    if (blockParams.Width > u.unitW || blockParams.Height > u.unitH) {
      SetAborting(pr, "a WebP strip or tile holds a picture larger than the strip or tile");
      return;
    }
    IEWebPDecode(sc.data[0].data(), sc.data[0].size(), &block, blockParams, pr, false);
    if (IsAborting(pr)) return;
    const int32_t w = std::min({block.Width(), u.unitW, c.ImageWidth - x});
    const int32_t h = std::min({block.Height(), u.unitH, c.ImageHeight - y});
    TIEBitmap* alpha = mask ? block.AlphaChannelOpt() : nullptr;
    for (int32_t r = 0; r < h && w > 0; ++r) {
      std::memcpy(bmp.Scanline(y + r) + size_t(x) * 3, block.Scanline(r), size_t(w) * 3);
      if (alpha) std::memcpy(mask->Scanline(y + r) + x, alpha->Scanline(r), size_t(w));
    }
    if (!ReportProgress(pr, int32_t(100.0 * double(i + 1 - u.first) / double(u.count - u.first)), last))
      return;
  }
}

}  // namespace lightbox
