#include "formats/tiff/tiff_decompress.h"

#include <algorithm>
#include <cstring>

#include "formats/tiff/tiff_classify.h"
#include "metadata/tiff_tags.h"
#include "streams/endian.h"

namespace lightbox {

namespace {

inline void Store16(uint8_t* p, uint16_t v, bool bigEndian) {
  if (bigEndian) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  } else {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }
}

// One row step of each scheme. Each leaves row null past the end of the data and returns false for data
// it cannot decode.

bool UncompressedRow(TIFFBlockState& st, const TTIFFReaderContext& c, size_t rowSize, const uint8_t*& row) {
  const std::span<const uint8_t> in = st.data;
  if (st.cursor >= in.size()) {
    st.exhausted = true;
    row = nullptr;
    return true;
  }
  const size_t avail = in.size() - st.cursor;
  // Fill order 2 reverses the bits of every byte, at any depth.
  const bool inPlace = c.BitsPerSample >= 8 && c.FillOrder == 1 && avail >= rowSize;
  if (inPlace) {
    row = in.data() + st.cursor;
  } else {
    const size_t n = std::min(avail, rowSize);
    std::memcpy(st.rowBuf.data(), in.data() + st.cursor, n);
    if (c.FillOrder == 2) ReverseTIFFBits(st.rowBuf.data(), n);
  }
  st.cursor += std::min(avail, rowSize);
  if (st.cursor >= in.size()) st.exhausted = true;
  return true;
}

// Fax rows are 1 bit per pixel, whatever the layout claims: nothing to unpack.
bool FaxRow(TIFFBlockState& st, const TTIFFReaderContext& c, int32_t width, const uint8_t*& row,
            size_t& rowLen) {
  const std::span<const uint8_t> in = st.data;
  const int fo = c.FillOrder;
  const int64_t endBits = int64_t(in.size()) * 8;
  if (st.bitPos >= endBits) {
    st.exhausted = true;
    row = nullptr;
    return true;
  }
  const size_t lineBytes = (size_t(width) + 7) / 8;
  if (st.refLine.size() != lineBytes) {
    st.refLine.assign(lineBytes, 0xFF);
    st.fax.Reset();
  }
  int64_t next;
  if (c.Compression == compressionCCITTRLE) {
    next = DecodeFaxRow1D(st.rowBuf.data(), in, fo, st.bitPos, width, &st.fax);
    if (next >= 0) next = (next + 7) / 8 * 8;  // each row starts on a byte boundary
  } else if (c.Compression == compressionCCITTFax3) {
    next = (c.T4Options & 1)
               ? DecodeFaxRow2D(st.rowBuf.data(), in, true, fo, st.bitPos, st.refLine.data(), width, &st.fax)
               : DecodeFaxRow1D(st.rowBuf.data(), in, fo, st.bitPos, width, &st.fax);
  } else {
    next = DecodeFaxRowG4(st.rowBuf.data(), in, (c.T4Options & 4) != 0, fo, st.bitPos, st.refLine.data(),
                          width, &st.fax);
  }
  if (next < 0) return false;
  st.bitPos = std::max(next, st.bitPos + 1);
  rowLen = lineBytes;
  return true;
}

bool LZWRow(TIFFBlockState& st, const TTIFFReaderContext& c, size_t rowSize, int32_t rows,
            const uint8_t*& row) {
  // Rows past the end of the data are not written (nor is memory grown for them).
  if (st.lzwStarted && st.lzw->Exhausted()) {
    st.exhausted = true;
    row = nullptr;
    return true;
  }
  const std::span<const uint8_t> in = st.data;
  if (in.empty()) return true;  // no data: the row keeps the buffer's contents
  if (!st.lzw)
    st.lzw = std::make_unique<TIFFLZWDecoder>(in, rows, c.FillOrder, rowSize, st.rowsWritable);
  else if (!st.lzwStarted)
    st.lzw->Start(in, rows, c.FillOrder, rowSize, st.rowsWritable);
  st.lzwStarted = true;
  row = st.lzw->NextRow();
  return row != nullptr;
}

// Deflate and LZMA: the whole block is decompressed at its first row.
void DeflateRow(TIFFBlockState& st, const TTIFFReaderContext& c, int32_t r, size_t rowSize, int32_t rows,
                const uint8_t*& row) {
  const std::span<const uint8_t> in = st.data;
  if (!st.inflatedReady) {
    const size_t maxOutput = rowSize * size_t(std::max(rows, 1));
    auto decompress = [&](std::span<const uint8_t> data) {
      if (c.Compression == compressionLZMA)
        DecompressLZMATIFFBlock(data, maxOutput, st.inflated);
      else
        InflateTIFFBlock(data, maxOutput, st.inflated);
    };
    if (c.FillOrder == 2) {
      // The compressed bytes are stored bit-reversed.
      std::vector<uint8_t> flipped(in.begin(), in.end());
      ReverseTIFFBits(flipped.data(), flipped.size());
      decompress(flipped);
    } else {
      decompress(in);
    }
    st.inflatedReady = true;
  }
  const size_t off = size_t(r) * rowSize;
  if (off >= st.inflated.size()) {
    st.exhausted = true;
    row = nullptr;
    return;
  }
  if (off + rowSize <= st.inflated.size())
    row = st.inflated.data() + off;
  else
    std::memcpy(st.rowBuf.data(), st.inflated.data() + off, st.inflated.size() - off);
}

void PackBitsRow(TIFFBlockState& st, const TTIFFReaderContext& c, size_t rowSize, const uint8_t*& row) {
  if (st.cursor >= st.data.size() && st.packBits.run == 0) {
    st.exhausted = true;
    row = nullptr;
    return;
  }
  UnpackBitsRow(st.data, st.cursor, st.rowBuf.data(), rowSize, c.FillOrder, st.packBits);
}

// SGI log data: every row holds each byte of its pixels' values in turn (the most significant first), each
// as runs (a header of 128 or more repeats the next byte header - 126 times) and literals (up to 127 bytes).
// The row comes out as the values, most significant byte first.
void SGILogRow(TIFFBlockState& st, size_t bytesPerPixel, int32_t width, const uint8_t*& row) {
  const std::span<const uint8_t> in = st.data;
  if (st.cursor >= in.size()) {
    st.exhausted = true;
    row = nullptr;
    return;
  }
  uint8_t* out = st.rowBuf.data();
  const size_t n = size_t(width);
  std::memset(out, 0, n * bytesPerPixel);
  size_t i = st.cursor;
  for (size_t plane = 0; plane < bytesPerPixel; ++plane) {
    for (size_t x = 0; x < n && i < in.size();) {
      const uint8_t h = in[i++];
      if (h >= 128) {
        if (i >= in.size()) break;
        const uint8_t v = in[i++];
        for (size_t k = size_t(h) - 126; k > 0 && x < n; --k) out[x++ * bytesPerPixel + plane] = v;
      } else {
        for (size_t k = h; k > 0 && x < n && i < in.size(); --k) out[x++ * bytesPerPixel + plane] = in[i++];
      }
    }
  }
  st.cursor = i;
}

}  // namespace

bool IsTIFFLogLuv(const TTIFFReaderContext& c) {
  return c.Compression == compressionSGILog &&
         ((c.PhotometricInterpretation == 32844 && c.SamplesPerPixel == 1) ||
          (c.PhotometricInterpretation == 32845 && c.SamplesPerPixel == 3)) &&
         c.BitsPerSample == 16;
}

size_t TIFFRowBytes(const TTIFFReaderContext& c, int64_t w, bool plane) {
  if (w <= 0) return 0;
  // Log luminance is two bytes a pixel, log luminance and chromaticity four.
  if (IsTIFFLogLuv(c)) return size_t(w) * (c.PhotometricInterpretation == 32845 ? 4 : 2);
  // Subsampled YCbCr rows are rows of sample blocks: h x v lumas, then Cb and Cr.
  if (!plane && IsTIFFYCbCr(c) && c.Compression != compressionJPEG) {
    const int64_t h = c.YCbCrSubSampling[0], v = c.YCbCrSubSampling[1];
    return size_t((w + h - 1) / h * (h * v + 2));
  }
  const int64_t bits =
      int64_t(std::max(1, c.BitsPerSample)) * (plane ? 1 : std::max(1, c.SamplesPerPixel)) * w;
  return size_t((bits + 7) / 8);
}

bool DecompressTIFFRow(int32_t r, TIFFBlockState& st, const uint8_t*& row, size_t& rowLen, size_t rowSize,
                       int32_t width, int32_t rows, const TTIFFReaderContext& c, bool plane) {
  if (st.rowBuf.size() < rowSize + 4) st.rowBuf.resize(rowSize + 4, 0);
  row = st.rowBuf.data();
  rowLen = rowSize;
  switch (c.Compression) {
    case compressionNone:
      UncompressedRow(st, c, rowSize, row);
      break;
    case compressionCCITTRLE:
    case compressionCCITTFax3:
    case compressionCCITTFax4:
      return FaxRow(st, c, width, row, rowLen);
    case compressionLZW:
      if (!LZWRow(st, c, rowSize, rows, row)) return false;
      break;
    case compressionDeflate:
    case compressionDeflateOld:
    case compressionLZMA:
      DeflateRow(st, c, r, rowSize, rows, row);
      break;
    case compressionPackBits:
      PackBitsRow(st, c, rowSize, row);
      break;
    case compressionSGILog:
      if (!IsTIFFLogLuv(c)) return false;
      SGILogRow(st, c.PhotometricInterpretation == 32845 ? 4 : 2, width, row);
      return true;
    default:
      break;
  }
  if (!row) return true;
  const int bps = c.BitsPerSample;
  if (bps >= 2 && bps <= 7 && st.unpack) {
    const size_t count = size_t(width) * size_t(plane ? 1 : c.SamplesPerPixel);
    if (st.unpacked.size() < count) st.unpacked.resize(count);
    // The packed row must hold every sample it is unpacked into.
    if (rowLen < (count * size_t(bps) + 7) / 8) return false;
    UnpackTIFFSamples(row, st.unpacked.data(), bps, count, c.PhotometricInterpretation < 2);
    row = st.unpacked.data();
    rowLen = count;
  }
  return true;
}

void UndoTIFFPredictor(const TTIFFReaderContext& c, uint8_t* row, int32_t count, bool singlePlane) {
  if (count < 1) return;
  const int bps = c.BitsPerSample;
  const int spp = singlePlane ? 1 : c.SamplesPerPixel;
  const bool be = !c.LittleEndian;
  if (c.Predictor == 2) {
    if (bps == 8) {
      const size_t n = size_t(count) * size_t(spp);
      if (spp == 3) {
        // Running sums kept in registers: no store-to-load round trip per byte.
        uint8_t r = row[0], g = row[1], b = row[2];
        for (size_t i = 3; i < n; i += 3) {
          row[i] = r = uint8_t(r + row[i]);
          row[i + 1] = g = uint8_t(g + row[i + 1]);
          row[i + 2] = b = uint8_t(b + row[i + 2]);
        }
      } else if (spp == 1) {
        uint8_t v = row[0];
        for (size_t i = 1; i < n; ++i) row[i] = v = uint8_t(v + row[i]);
      } else {
        for (size_t i = size_t(spp); i < n; ++i) row[i] = uint8_t(row[i] + row[i - size_t(spp)]);
      }
    } else if (bps == 16) {
      const size_t n = size_t(count) * size_t(spp);
      for (size_t i = size_t(spp); i < n; ++i) {
        uint16_t v = uint16_t(Load16(row + 2 * i, !be) + Load16(row + 2 * (i - size_t(spp)), !be));
        Store16(row + 2 * i, v, be);
      }
    } else if (bps == 32 || bps == 64) {
      // Per-sample sums of whole words, kept in the file's byte order.
      const size_t bytes = size_t(bps / 8), n = size_t(count) * size_t(spp);
      for (size_t i = size_t(spp); i < n; ++i) {
        uint8_t* p = row + i * bytes;
        const uint8_t* q = p - size_t(spp) * bytes;
        unsigned carry = 0;
        for (size_t k = 0; k < bytes; ++k) {
          const size_t at = be ? bytes - 1 - k : k;
          const unsigned sum = unsigned(p[at]) + q[at] + carry;
          p[at] = uint8_t(sum);
          carry = sum >> 8;
        }
      }
    }
  } else if (c.Predictor == 3 && c.SampleFormat == 3 && bps % 8 == 0 && bps >= 8) {
    const size_t bytes = size_t(bps / 8), samples = size_t(count) * size_t(spp), n = samples * bytes;
    for (size_t i = size_t(spp); i < n; ++i) row[i] = uint8_t(row[i] + row[i - size_t(spp)]);
    // The stored row holds the most significant byte of every sample, then the next byte, and so on.
    std::vector<uint8_t> tmp(row, row + n);
    for (size_t i = 0; i < samples; ++i)
      for (size_t j = 0; j < bytes; ++j) row[i * bytes + j] = tmp[(bytes - 1 - j) * samples + i];
    if (bps == 32) {
      for (size_t i = 0; i < samples; ++i) {
        uint32_t u;
        std::memcpy(&u, row + i * 4, 4);
        float f;
        std::memcpy(&f, &u, 4);
        if ((u & 0x7F800000u) == 0x7F800000u || f > 1.f)
          f = 1.f;
        else if (f < 0.f)
          f = 0.f;
        std::memcpy(row + i * 4, &f, 4);
      }
    }
  }
}
}  // namespace lightbox
