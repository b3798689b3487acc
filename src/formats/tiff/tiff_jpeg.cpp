// JPEG-compressed TIFF data handed to the JPEG reader: new-style blocks (compression 7) with their shared
// tables and one decoder kept across the blocks of an image, and the three old-style forms.
#include "formats/tiff/tiff_jpeg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/jpeg/jpeg_reader.h"
#include "formats/tiff/tiff_ycbcr.h"
#include "image/ioparams.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

// What the context keeps between blocks: the decoder, and the block bitmap (same size every time, so its
// storage is reused).
struct JpegDecoderSlot {
  std::unique_ptr<TIEGenericJPEG> decoder;
  TIEBitmap block;
};

// The parameter fields a block decode may change but that describe the TIFF image.
struct SavedGeometry {
  explicit SavedGeometry(TIOParams& p)
      : p_(p),
        dpiX_(p.DpiX()),
        dpiY_(p.DpiY()),
        w_(p.Width),
        h_(p.Height),
        ow_(p.OriginalWidth),
        oh_(p.OriginalHeight),
        count_(p.ImageCount()),
        bps_(p.BitsPerSample),
        spp_(p.SamplesPerPixel),
        scale_(p.JPEG_Scale) {
    // Blocks are placed at full size: a reduced DCT scale asked for the whole file (thumbnail loads) would
    // leave most of the image unwritten.
    p.JPEG_Scale = ioJPEG_FULLSIZE;
  }
  ~SavedGeometry() {
    p_.JPEG_Scale = scale_;
    p_.SetDpiRaw(dpiX_, dpiY_);
    p_.Width = w_;
    p_.Height = h_;
    p_.OriginalWidth = ow_;
    p_.OriginalHeight = oh_;
    p_.SetImageCount(count_);
    p_.BitsPerSample = bps_;
    p_.SamplesPerPixel = spp_;
  }
  SavedGeometry(const SavedGeometry&) = delete;
  SavedGeometry& operator=(const SavedGeometry&) = delete;

 private:
  TIOParams& p_;
  int32_t dpiX_, dpiY_, w_, h_, ow_, oh_, count_, bps_, spp_;
  TIOJPEGScale scale_;
};

// Copies the part of src that falls inside the image into dst at (x0, y0); formats must agree.
void CopyBlock(TIEBitmap& src, TIEBitmap& dst, int32_t x0, int32_t y0, int32_t rows, int32_t cols,
               int32_t imageW, int32_t imageH) {
  if (src.PixelFormat() != dst.PixelFormat()) src.SetPixelFormat(dst.PixelFormat());
  if (src.PixelFormat() != dst.PixelFormat() || dst.BitCount() % 8 != 0 || x0 < 0 || y0 < 0) return;
  const int64_t bpp = dst.BitCount() / 8;
  const int32_t h = std::min({rows, src.Height(), imageH - y0, dst.Height() - y0});
  const int32_t w = std::min({cols, src.Width(), imageW - x0, dst.Width() - x0});
  if (w <= 0) return;
  // One row of each bitmap at a time: a file-backed bitmap keeps only its last row mapped.
  for (int32_t r = 0; r < h; ++r)
    std::memcpy(dst.Scanline(y0 + r) + bpp * x0, src.Scanline(r), size_t(bpp * w));
}

void SwapRedBlue(TIEBitmap& b) {
  if (b.PixelFormat() != ie24RGB) return;
  for (int32_t y = 0; y < b.Height(); ++y) {
    uint8_t* p = b.Scanline(y);
    for (int32_t x = 0; x < b.Width(); ++x) std::swap(p[3 * x], p[3 * x + 2]);
  }
}

// Bytes [pos, pos + n) of the stream, cut at its end.
std::vector<uint8_t> ReadRange(TStream& s, int64_t pos, uint64_t n) {
  std::vector<uint8_t> v;
  const int64_t size = s.Size();
  if (pos < 0 || pos >= size) return v;
  n = std::min<uint64_t>(n, uint64_t(size - pos));
  v.resize(size_t(n));
  s.SetPosition(pos);
  v.resize(size_t(std::max<int64_t>(0, s.Read(v.data(), int64_t(n)))));
  return v;
}

// Length of the JPEG datastream at pos, found by walking its markers up to the end of image (or the end of
// the stream).
int64_t JpegStreamLength(TStream& s, int64_t pos) {
  const int64_t size = s.Size();
  std::vector<uint8_t> buf(65536);
  int64_t p = pos;
  // Reads in blocks for the byte scan; segment skips seek.
  int64_t blockStart = -1, blockLen = 0;
  auto next = [&](int64_t at, uint8_t& b) {
    if (at < blockStart || at >= blockStart + blockLen) {
      if (at >= size) return false;
      s.SetPosition(at);
      blockLen = s.Read(buf.data(), int64_t(buf.size()));
      blockStart = at;
      if (blockLen <= 0) return false;
    }
    b = buf[size_t(at - blockStart)];
    return true;
  };
  uint8_t b = 0, m = 0;
  while (next(p, b)) {
    if (b != 0xFF) {
      ++p;
      continue;
    }
    if (!next(p + 1, m)) break;
    if (m == 0xD9) return p + 2 - pos;
    if ((m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE)) {
      uint8_t hi, lo;
      if (!next(p + 2, hi) || !next(p + 3, lo)) break;
      p += 2 + ((int64_t(hi) << 8) | lo);
      continue;
    }
    p += 1;
  }
  return std::min(p, size) - pos;
}

// Sets the height in the frame header found among the first `within` bytes of datastream v to rows.
void SetFrameHeight(std::vector<uint8_t>& v, size_t within, int32_t rows) {
  within = std::min(within, v.size());
  for (size_t i = 0; i + 4 <= within && v[i] == 0xFF;) {
    const uint8_t m = v[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      i += 2;
      continue;
    }
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame && i + 7 <= v.size()) {
      v[i + 5] = uint8_t(rows >> 8);
      v[i + 6] = uint8_t(rows);
      return;
    }
    if (m == 0xDA || m == 0xD9) return;
    i += 2 + (size_t(v[i + 2]) << 8 | v[i + 3]);
  }
}

void PutSegment(std::vector<uint8_t>& v, uint8_t marker, const std::vector<uint8_t>& payload) {
  v.push_back(0xFF);
  v.push_back(marker);
  const size_t n = payload.size() + 2;
  v.push_back(uint8_t(n >> 8));
  v.push_back(uint8_t(n));
  v.insert(v.end(), payload.begin(), payload.end());
}

// The datastream of one tile of old-style files that give only table offsets: SOI, JFIF, tables, a frame of
// w x h, scan, the tile's bytes, EOI. Empty when a table cannot be read.
std::vector<uint8_t> BuildFromTables(TTIFFReaderContext& c, size_t tile, int32_t w, int32_t h) {
  TStream& s = *c.Stream;
  int comps = 0;
  while (comps < 4 && c.JPEGQTables[comps] > 0) ++comps;
  if (comps == 0 || w <= 0 || h <= 0 || w > 65535 || h > 65535 || tile >= c.TileOffsets.size()) return {};
  std::vector<uint8_t> v = {0xFF, 0xD8};
  PutSegment(v, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0});
  for (int i = 0; i < comps; ++i) {
    std::vector<uint8_t> q = ReadRange(s, c.StreamBase + c.JPEGQTables[i], 64);
    if (q.size() != 64) return {};
    q.insert(q.begin(), uint8_t(i));
    PutSegment(v, 0xDB, q);
  }
  std::vector<uint8_t> sof = {8, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), uint8_t(comps)};
  for (int i = 0; i < comps; ++i) {
    sof.push_back(uint8_t(i + 1));
    // Luma carries the chroma subsampling of YCbCr data; a frame claiming 1x1 would misread every MCU.
    const bool subsampledLuma = i == 0 && comps == 3 && c.PhotometricInterpretation == 6;
    sof.push_back(subsampledLuma ? uint8_t(std::clamp(c.YCbCrSubSampling[0], 1, 4) << 4 |
                                           std::clamp(c.YCbCrSubSampling[1], 1, 4))
                                 : uint8_t(0x11));
    sof.push_back(uint8_t(i));
  }
  PutSegment(v, 0xC0, sof);
  for (int i = 0; i < comps; ++i) {
    for (int ac = 0; ac < 2; ++ac) {
      const int64_t off = ac ? c.JPEGACTables[i] : c.JPEGDCTables[i];
      std::vector<uint8_t> counts = ReadRange(s, c.StreamBase + off, 16);
      if (off <= 0 || counts.size() != 16) return {};
      size_t total = 0;
      for (uint8_t n : counts) total += n;
      std::vector<uint8_t> values = ReadRange(s, c.StreamBase + off + 16, total);
      if (values.size() != total) return {};
      std::vector<uint8_t> dht = {uint8_t(ac ? 0x10 + i : i)};
      dht.insert(dht.end(), counts.begin(), counts.end());
      dht.insert(dht.end(), values.begin(), values.end());
      PutSegment(v, 0xC4, dht);
    }
  }
  std::vector<uint8_t> sos = {uint8_t(comps)};
  for (int i = 0; i < comps; ++i) {
    sos.push_back(uint8_t(i + 1));
    sos.push_back(uint8_t(i << 4 | i));
  }
  sos.insert(sos.end(), {0, 63, 0});
  PutSegment(v, 0xDA, sos);
  const uint64_t n = tile < c.TileByteCounts.size() ? c.TileByteCounts[tile] : uint64_t(INT64_MAX / 2);
  const std::vector<uint8_t> data = ReadRange(
      s, c.StreamBase + int64_t(std::min<uint64_t>(c.TileOffsets[tile], uint64_t(INT64_MAX / 2))), n);
  v.insert(v.end(), data.begin(), data.end());
  v.push_back(0xFF);
  v.push_back(0xD9);
  return v;
}

// Old-style YCbCr data whose ReferenceBlackWhite is not full range: decoded as YCbCr samples and converted
// here, with the codes moved to the full range first (the JPEG decoder's conversion assumes full range).
bool StudioRange(const TTIFFReaderContext& c) {
  return c.PhotometricInterpretation == 6 && !TIFFYCbCrCodes(c).identity;
}
void FinishStudioRange(const TTIFFReaderContext& c, const TIOParams& p, TIEBitmap& bmp, bool studio) {
  if (studio && p.JPEG_ColorSpace == ioJPEG_YCbCr) ConvertTIFFYCbCrRows(c, bmp);
}

void DecodeWhole(TTIFFReaderContext& c, const std::vector<uint8_t>& stream, TIEBitmap& bitmap,
                 TProgressRec& pr) {
  TIOParams scratch;
  TIOParams& p = c.RefParams ? *c.RefParams : scratch;
  SavedGeometry keep(p);
  TIEMemoryView s(stream.data(), stream.size());
  const bool studio = StudioRange(c);
  DecodeJpegStream(s, &bitmap, p, pr, {.Raw = studio, .ReadMetaTags = false});
  if (!IsAborting(pr)) FinishStudioRange(c, p, bitmap, studio);
}

}  // namespace

bool DecodeTIFFJpegBlock(TTIFFReaderContext& ctx, TIEBitmap& bitmap, int32_t y0, TProgressRec& progress,
                         int32_t rows, int32_t cols, std::span<const uint8_t> data, int32_t x0,
                         bool singleBlock) {
  TIOParams scratch;
  TIOParams& p = ctx.RefParams ? *ctx.RefParams : scratch;
  const bool tables = !ctx.JPEGTables.empty();
  const int32_t pi = ctx.PhotometricInterpretation;
  const bool invertCMYK = !tables || pi == 5;
  const bool raw = tables && pi == 2;
  const bool more = int64_t(y0) + rows < ctx.ImageHeight;

  if (!ctx.jpgDecompressor) ctx.jpgDecompressor = std::make_shared<JpegDecoderSlot>();
  auto& slot = *static_cast<JpegDecoderSlot*>(ctx.jpgDecompressor.get());

  TIEMemoryView block(data.data(), data.size());
  TIEMemoryView tablesStream(ctx.JPEGTables.data(), ctx.JPEGTables.size());
  TIEBitmap& tmp = slot.block;
  tmp.SetPixelLimit(PixelLimit(progress));
  TProgressRec quiet;
  quiet.Aborting = progress.Aborting;
  quiet.Limits = progress.Limits;
  TProgressRec& pr = singleBlock ? progress : quiet;
  TIOJPEGColorspace coded;
  {
    SavedGeometry keep(p);
    DecodeJpegStream(block, &tmp, p, pr,
                     {.Raw = raw,
                      .ReadMetaTags = false,
                      .InvertCMYK = invertCMYK,
                      .ConsumeICC = false,
                      .NativePixelFormat = p.NativePixelFormat,
                      .Tables = tables ? &tablesStream : nullptr,
                      .Decoder = &slot.decoder,
                      .KeepDecoder = more});
    coded = p.JPEG_ColorSpace;
  }
  if (IsAborting(progress)) return false;
  // RGB data the library took for YCbCr comes back raw, in red-green-blue order.
  if (raw && coded == ioJPEG_YCbCr) SwapRedBlue(tmp);
  CopyBlock(tmp, bitmap, x0, y0, rows, cols, ctx.ImageWidth, ctx.ImageHeight);
  if (!singleBlock && ctx.ImageHeight > 0) {
    const int32_t per =
        int32_t(100.0 * std::min<int64_t>(int64_t(y0) + rows, ctx.ImageHeight) / ctx.ImageHeight);
    if (!ReportProgress(progress, per)) return false;
  }
  return !IsAborting(progress);
}

bool DecodeTIFFJpegPlane(TTIFFReaderContext& ctx, std::span<const uint8_t> data, int32_t rows, int32_t cols,
                         std::vector<uint8_t>& samples, const TProgressRec& progress) {
  TIOParams scratch;
  TIOParams& p = ctx.RefParams ? *ctx.RefParams : scratch;
  TIEMemoryView block(data.data(), data.size());
  TIEMemoryView tablesStream(ctx.JPEGTables.data(), ctx.JPEGTables.size());
  TIEBitmap tmp;
  tmp.SetPixelLimit(PixelLimit(progress));
  bool aborting = false;
  TProgressRec quiet;
  quiet.Aborting = &aborting;
  quiet.Limits = progress.Limits;
  {
    SavedGeometry keep(p);
    // Raw: a plane's samples are taken as they are coded, whatever colour space the file declares.
    DecodeJpegStream(block, &tmp, p, quiet,
                     {.Raw = true,
                      .ReadMetaTags = false,
                      .ConsumeICC = false,
                      .NativePixelFormat = true,
                      .Tables = ctx.JPEGTables.empty() ? nullptr : &tablesStream});
  }
  if (aborting || tmp.IsEmpty() || tmp.Width() < cols || tmp.Height() < std::min(rows, ctx.ImageHeight))
    return false;
  if (tmp.PixelFormat() != ie8g) tmp.SetPixelFormat(ie8g);
  if (tmp.PixelFormat() != ie8g) return false;
  samples.assign(size_t(rows) * size_t(cols), 0);
  for (int32_t y = 0; y < rows && y < tmp.Height(); ++y)
    std::memcpy(&samples[size_t(y) * size_t(cols)], tmp.Scanline(y), size_t(cols));
  return true;
}

void DecodeOldJPEG(TTIFFReaderContext& c, TIEBitmap& bitmap, TProgressRec& progress) {
  if (!c.Stream) {
    SetAborting(progress, "the old-style JPEG data cannot be read");
    return;
  }
  TStream& s = *c.Stream;
  TIOParams scratch;
  TIOParams& p = c.RefParams ? *c.RefParams : scratch;
  const bool studio = StudioRange(c);

  if (!c.StripByteCounts.empty() && !c.StripOffsets.empty()) {
    // One datastream per strip: the shared header, strip 0's leading segment for later strips, the strip.
    const int32_t rps =
        std::max(1, std::min(c.RowsPerStrip > 0 ? c.RowsPerStrip : c.ImageHeight, c.ImageHeight));
    if (c.ImageWidth <= 0 || c.ImageHeight <= 0 ||
        !bitmap.Allocate(c.ImageWidth, c.ImageHeight, ie24RGB, -1, 255)) {
      SetAborting(progress, "the old-style JPEG data cannot be read");
      return;
    }
    const std::vector<uint8_t> header =
        ReadRange(s, c.StreamBase + c.JPEGInterchangeFormat,
                  uint64_t(std::max<int64_t>(0, c.JPEGInterchangeFormatLength)));
    const int64_t strip0 =
        c.StreamBase + int64_t(std::min<uint64_t>(c.StripOffsets[0], uint64_t(INT64_MAX / 2)));
    std::vector<uint8_t> lead;
    const std::vector<uint8_t> len = ReadRange(s, strip0 + 2, 2);
    if (len.size() == 2) lead = ReadRange(s, strip0, uint64_t((len[0] << 8 | len[1]) + 2));
    const size_t strips = std::min(c.StripOffsets.size(), c.StripByteCounts.size());
    for (size_t i = 0; i < strips && int64_t(i) * rps < c.ImageHeight; ++i) {
      std::vector<uint8_t> stream = header;
      // The header's frame is the whole page; this strip's datastream is a frame of its own rows only, so
      // that the decoder judges the strip's data by what the strip holds.
      SetFrameHeight(stream, header.size(),
                     int32_t(std::min<int64_t>(rps, int64_t(c.ImageHeight) - int64_t(i) * rps)));
      if (i > 0) stream.insert(stream.end(), lead.begin(), lead.end());
      const std::vector<uint8_t> body =
          ReadRange(s, c.StreamBase + int64_t(std::min<uint64_t>(c.StripOffsets[i], uint64_t(INT64_MAX / 2))),
                    c.StripByteCounts[i]);
      stream.insert(stream.end(), body.begin(), body.end());
      TIEBitmap tmp;
      tmp.SetPixelLimit(PixelLimit(progress));
      int32_t got;
      {
        SavedGeometry keep(p);
        TIEMemoryView ms(stream.data(), stream.size());
        got = DecodeJpegStream(ms, &tmp, p, progress,
                               {.Raw = studio, .ReadMetaTags = false, .PreloadICC = false, .MaxRows = rps});
      }
      // A strip that stops short past its middle still shows what it holds.
      if (IsAborting(progress) && got > rps / 2) *progress.Aborting = false;
      if (IsAborting(progress)) return;
      FinishStudioRange(c, p, tmp, studio);
      CopyBlock(tmp, bitmap, 0, int32_t(i) * rps, rps, c.ImageWidth, c.ImageWidth, c.ImageHeight);
      if (!ReportProgress(progress, int32_t(100.0 * double(i) / double(strips)))) return;
    }
    return;
  }

  if (c.JPEGInterchangeFormat == 0 && c.StripOffsets.empty() && !c.TileOffsets.empty() &&
      c.JPEGQTables[0] > 0) {
    // Each tile is coded on its own at the tile size: decode every one in place (a frame of the image's
    // size over the first tile's bytes alone would give a scrambled picture).
    const int32_t tw = c.TileWidth >= 1 ? c.TileWidth : c.ImageWidth;
    const int32_t tl = c.TileLength >= 1 ? c.TileLength : c.ImageHeight;
    if (c.ImageWidth <= 0 || c.ImageHeight <= 0 ||
        !bitmap.Allocate(c.ImageWidth, c.ImageHeight, ie24RGB, -1, 255)) {
      SetAborting(progress, "the old-style JPEG data cannot be read");
      return;
    }
    int64_t x = 0, y = 0;
    for (size_t i = 0; i < c.TileOffsets.size() && y < c.ImageHeight; ++i) {
      const std::vector<uint8_t> stream = BuildFromTables(c, i, tw, tl);
      if (stream.empty()) {
        SetAborting(progress, "the old-style JPEG data cannot be read");
        return;
      }
      TIEBitmap tmp;
      tmp.SetPixelLimit(PixelLimit(progress));
      {
        SavedGeometry keep(p);
        TIEMemoryView ms(stream.data(), stream.size());
        DecodeJpegStream(ms, &tmp, p, progress, {.Raw = studio, .ReadMetaTags = false, .PreloadICC = false});
      }
      if (IsAborting(progress)) return;
      FinishStudioRange(c, p, tmp, studio);
      CopyBlock(tmp, bitmap, int32_t(x), int32_t(y), tl, tw, c.ImageWidth, c.ImageHeight);
      x += tw;
      if (x >= c.ImageWidth) {
        x = 0;
        y += tl;
      }
    }
    return;
  }

  // The whole datastream in one piece.
  int64_t start = c.JPEGInterchangeFormat;
  if (start == 0 && !c.StripOffsets.empty())
    start = int64_t(std::min<uint64_t>(c.StripOffsets[0], uint64_t(INT64_MAX / 2)));
  if (start <= 0 && c.JPEGInterchangeFormat == 0) {
    SetAborting(progress, "the old-style JPEG data cannot be read");
    return;
  }
  start += c.StreamBase;
  const int64_t length = JpegStreamLength(s, start);
  const std::vector<uint8_t> stream = ReadRange(s, start, uint64_t(std::max<int64_t>(0, length)));
  if (stream.empty()) {
    SetAborting(progress, "the old-style JPEG data cannot be read");
    return;
  }
  DecodeWhole(c, stream, bitmap, progress);
}

}  // namespace lightbox
