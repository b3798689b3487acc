#include "formats/ljpeg/ljpeg_markers.h"

#include <algorithm>
#include <cstring>

#include "image/settings.h"
#include "streams/endian.h"

namespace lightbox::ljpeg {

uint8_t MarkerCursor::NextMarker() {
  const size_t n = data_.size();
  while (pos_ + 1 < n) {
    if (data_[pos_] != 0xFF) {
      ++pos_;
      continue;
    }
    uint8_t code = data_[pos_ + 1];
    if (code == 0xFF) {  // fill byte
      ++pos_;
      continue;
    }
    pos_ += 2;
    if (code != 0) return code;  // 0xFF00 is a stuffed data byte, not a marker
  }
  pos_ = n;
  return 0;
}

bool MarkerCursor::Segment(std::span<const uint8_t>& payload) {
  if (data_.size() - pos_ < 2) return false;
  const size_t len = LoadBE16(data_.data() + pos_);
  if (len < 2 || len > data_.size() - pos_) return false;
  payload = data_.subspan(pos_ + 2, len - 2);
  pos_ += len;
  return true;
}

namespace {

bool ParseFrame(uint8_t marker, std::span<const uint8_t> p, FrameHeader& f, std::string& reason) {
  if (p.size() < 6) {
    reason = "the JPEG frame header is cut short";
    return false;
  }
  JpegFrameInfo& info = f.Info;
  info.Process = marker - kSOF0;
  info.Precision = p[0];
  info.Height = LoadBE16(p.data() + 1);
  info.Width = LoadBE16(p.data() + 3);
  info.Components = p[5];
  if (info.Components < 1 || info.Components > kMaxComponents) {
    reason = "JPEG data with " + std::to_string(info.Components) + " components is not supported";
    return false;
  }
  if (p.size() < 6 + 3 * size_t(info.Components)) {
    reason = "the JPEG frame header is cut short";
    return false;
  }
  if (info.Width == 0) {
    reason = "the JPEG frame has no width";
    return false;
  }
  if (info.Height == 0) {
    reason = "JPEG data whose height follows the image (DNL) is not supported";
    return false;
  }
  // Baseline frames are 8-bit by the standard; 12-bit ones marked baseline are read as extended ones,
  // as the 12-bit library reads them.
  const bool precisionOk = info.Lossless() ? info.Precision >= 2 && info.Precision <= 16
                                           : info.Precision == 8 || info.Precision == 12;
  if (!precisionOk) {
    reason =
        "JPEG data of " + std::to_string(info.Precision) + " bits per sample is not valid for its process";
    return false;
  }
  f.MaxH = f.MaxV = 1;
  for (int32_t i = 0; i < info.Components; ++i) {
    const uint8_t* c = p.data() + 6 + 3 * i;
    FrameComponent& fc = f.Comp[i];
    fc.Id = c[0];
    fc.H = c[1] >> 4;
    fc.V = c[1] & 15;
    if (fc.H < 1 || fc.H > 4 || fc.V < 1 || fc.V > 4) {
      reason = "a JPEG component has an invalid sampling factor";
      return false;
    }
    for (int32_t j = 0; j < i; ++j)
      if (f.Comp[j].Id == fc.Id) {
        reason = "two JPEG components share one id";
        return false;
      }
    f.MaxH = std::max<int32_t>(f.MaxH, fc.H);
    f.MaxV = std::max<int32_t>(f.MaxV, fc.V);
  }
  return true;
}

// The fewest entropy-coded bits a frame of that size needs: a Huffman code is at least one bit long, and
// every lossless sample, or every DCT MCU (its first block's DC difference), has one.
uint64_t MinimumBits(const FrameHeader& f) {
  const JpegFrameInfo& info = f.Info;
  if (info.Lossless()) return uint64_t(info.Width) * uint64_t(info.Height) * uint64_t(info.Components);
  const uint64_t mcuW = 8 * uint64_t(f.MaxH), mcuH = 8 * uint64_t(f.MaxV);
  return ((uint64_t(info.Width) + mcuW - 1) / mcuW) * ((uint64_t(info.Height) + mcuH - 1) / mcuH);
}

}  // namespace

bool ReadFrameHeader(MarkerCursor& cursor, FrameHeader& frame, std::string& reason, int64_t pixelLimit) {
  std::span<const uint8_t> d = cursor.Data();
  if (d.size() - cursor.Pos() < 2 || d[cursor.Pos()] != 0xFF || d[cursor.Pos() + 1] != kSOI) {
    reason = "the data is not a JPEG stream";
    return false;
  }
  cursor.SetPos(cursor.Pos() + 2);
  for (;;) {
    const uint8_t m = cursor.NextMarker();
    if (m == 0 || m == kEOI) {
      reason = "the JPEG stream has no frame header";
      return false;
    }
    if (m == kSOS) {
      reason = "the JPEG stream has image data before its frame header";
      return false;
    }
    if (m == 0xF7) {
      reason = "JPEG-LS data is not lossless JPEG";
      return false;
    }
    if (m == kSOI || (m >= kRST0 && m <= kRST7) || m == 0x01) continue;  // no length field
    std::span<const uint8_t> payload;
    if (!cursor.Segment(payload)) {
      reason = "a JPEG marker segment runs past the end of the data";
      return false;
    }
    if (m >= 0xC0 && m <= 0xCF && m != kDHT && m != 0xC8 && m != 0xCC) {
      if (m > kSOF3) {
        reason = m >= 0xC9 ? "arithmetic-coded JPEG is not supported" : "hierarchical JPEG is not supported";
        return false;
      }
      if (!ParseFrame(m, payload, frame, reason)) return false;
      const JpegFrameInfo& info = frame.Info;
      if (MinimumBits(frame) > uint64_t(d.size() - cursor.Pos()) * 8) {
        reason = "the JPEG data is far too short for an image of " + std::to_string(info.Width) + " x " +
                 std::to_string(info.Height) + " pixels";
        return false;
      }
      if (!FitsPixelLimit(info.Width, info.Height, pixelLimit)) {
        reason = "the image of " + std::to_string(info.Width) + " x " + std::to_string(info.Height) +
                 " pixels is above the pixel limit";
        return false;
      }
      return true;
    }
  }
}

bool CheckOutput(const JpegFrameInfo& info, const JpegSampleOutput& out, std::string& reason) {
  const size_t rowSamples = size_t(info.Width) * size_t(info.Components);
  if (!out.Samples || out.RowStride < rowSamples || out.RowStride > SIZE_MAX / size_t(info.Height) ||
      out.Count < (size_t(info.Height) - 1) * out.RowStride + rowSamples) {
    reason = "the sample buffer is too small for the JPEG image";
    return false;
  }
  return true;
}

void ClearRows(const JpegFrameInfo& info, const JpegSampleOutput& out, int32_t from) {
  const size_t rowSamples = size_t(info.Width) * size_t(info.Components);
  for (int32_t y = std::max(from, 0); y < info.Height; ++y)
    std::memset(out.Samples + size_t(y) * out.RowStride, 0, rowSamples * sizeof(uint16_t));
}

}  // namespace lightbox::ljpeg

namespace lightbox {

bool ReadJpegFrameInfo(std::span<const uint8_t> data, JpegFrameInfo& info, std::string& reason,
                       const TIELoadLimits& limits) {
  ljpeg::MarkerCursor cursor(data);
  ljpeg::FrameHeader frame;
  if (!ljpeg::ReadFrameHeader(cursor, frame, reason, limits.MaxImagePixels)) return false;
  info = frame.Info;
  return true;
}

bool DecodeJpegSamples(std::span<const uint8_t> data, const JpegSampleOutput& out, std::string& reason,
                       const TIELoadLimits& limits, int32_t* rowsDone) {
  if (rowsDone) *rowsDone = 0;
  JpegFrameInfo info;
  if (!ReadJpegFrameInfo(data, info, reason, limits)) return false;
  if (info.Lossless()) return DecodeLosslessJpeg(data, out, reason, limits, rowsDone);
  if (info.Precision == 12) return DecodeJpeg12(data, out, reason, limits, rowsDone);
  reason = "8-bit DCT JPEG data is for the 8-bit JPEG decoder";
  return false;
}

}  // namespace lightbox
