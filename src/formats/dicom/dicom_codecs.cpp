// DICOM compressed frames handed to other decoders: JPEG through the JPEG reader, JPEG 2000 (and its
// High-Throughput profile) through the JPEG 2000 reader, JPEG-LS through CharLS; then the value steps.
#include "formats/dicom/dicom_codecs.h"

#include <charls/charls.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "formats/jpeg/jpeg_reader.h"
#include "formats/jpeg2000/jpeg2000_reader.h"
#include "formats/ljpeg/ljpeg.h"
#include "image/settings.h"
#include "streams/endian.h"

namespace lightbox::dicom {

namespace {

// What the markers ahead of the first scan say about a JPEG stream.
struct JpegHeader {
  bool ok = false;
  int process = -1;  // n of SOFn
  int precision = 0, width = 0, height = 0, components = 0;
  bool arithmetic = false;
  int64_t jfifIdent = -1;       // offset of the "JFIF" identifier of an APP0 segment
  int64_t adobeTransform = -1;  // offset of the transform byte of an Adobe APP14 segment
  size_t scanStart = 0;         // first byte after the first SOS segment
};

JpegHeader ScanJpeg(const std::vector<uint8_t>& d) {
  JpegHeader h;
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return h;
  size_t p = 2;
  while (p + 4 <= d.size()) {
    if (d[p] != 0xFF) return h;
    const uint8_t m = d[p + 1];
    if (m == 0xFF) {
      ++p;  // fill byte
      continue;
    }
    const size_t len = LoadBE16(&d[p + 2]);
    if (len < 2 || p + 2 + len > d.size()) return h;
    const uint8_t* seg = &d[p + 4];
    const size_t n = len - 2;
    if (m == 0xE0 && n >= 5 && std::equal(seg, seg + 5, "JFIF")) h.jfifIdent = int64_t(p + 4);
    if (m == 0xEE && n >= 12 && std::equal(seg, seg + 5, "Adobe")) h.adobeTransform = int64_t(p + 4 + 11);
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && n >= 6) {
      h.process = m & 0x0F;
      h.arithmetic = m >= 0xC8;
      h.precision = seg[0];
      h.height = LoadBE16(seg + 1);
      h.width = LoadBE16(seg + 3);
      h.components = seg[5];
    }
    if (m == 0xDA) {
      h.scanStart = p + 2 + len;
      h.ok = h.process >= 0;
      return h;
    }
    p += 2 + len;
  }
  return h;
}

// The fewest entropy-coded bytes a JPEG stream of this size can have: every 8x8 block of the first
// component costs at least one bit with Huffman coding; arithmetic coding can squeeze a block of nothing
// into a small fraction of a bit, so it gets a looser bound.
bool JpegDataCanHold(const JpegHeader& h, size_t dataSize) {
  const int64_t blocks = ((int64_t(h.width) + 7) / 8) * ((int64_t(h.height) + 7) / 8);
  const int64_t bytes = int64_t(dataSize) - int64_t(h.scanStart);
  return bytes * (h.arithmetic ? 8 * 64 : 8) >= blocks;
}

// RGB-coded JPEG data must not go through the YCbCr transform: the decoder is told so by an Adobe
// marker with transform 0, and a JFIF marker (which would imply YCbCr) is renamed out of its way.
std::vector<uint8_t> MarkAsRGB(const std::vector<uint8_t>& d, const JpegHeader& h) {
  static const uint8_t kAdobe[] = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                                   'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::vector<uint8_t> out;
  size_t moved = 0;
  if (h.adobeTransform >= 0) {
    out = d;
    out[size_t(h.adobeTransform)] = 0;
  } else {
    out.reserve(d.size() + sizeof kAdobe);
    out.insert(out.end(), d.begin(), d.begin() + 2);
    out.insert(out.end(), std::begin(kAdobe), std::end(kAdobe));
    out.insert(out.end(), d.begin() + 2, d.end());
    moved = sizeof kAdobe;
  }
  if (h.jfifIdent >= 0) out[size_t(h.jfifIdent) + moved + 3] = 'X';
  return out;
}

}  // namespace

bool DecodeJpegFrame(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& data) {
  const JpegHeader h = ScanJpeg(data);
  if (!h.ok) return Fail(c, "the frame is not a JPEG stream");
  if (h.process == 3 || h.precision > 8) return DecodeJpegSamplesFrame(c, bmp, data);
  if (!FitsPixelLimit(c.progress, h.width, h.height))
    return Fail(c, "the JPEG frame is larger than the image size limit");
  if (!JpegDataCanHold(h, data.size())) return Fail(c, "the JPEG frame is too short for the size it claims");
  const bool rgb = c.photometric == "RGB" && h.components == 3;
  const std::vector<uint8_t> patched = rgb ? MarkAsRGB(data, h) : std::vector<uint8_t>();
  const std::vector<uint8_t>& use = rgb ? patched : data;
  TIEMemoryView view(use.data(), use.size());
  TIOParams scratch;
  bool aborting = false;
  TProgressRec rec = c.progress;
  rec.Aborting = &aborting;
  rec.Reason = nullptr;
  DecodeJpegStream(view, &bmp, scratch, rec, {.ReadMetaTags = false, .NativePixelFormat = true});
  if (aborting || bmp.IsEmpty()) return Fail(c, "the JPEG frame cannot be decoded");
  if (bmp.PixelFormat() == ie8g) {
    Window8(c, bmp, true);
    return true;
  }
  // Colour is shown as stored.
  return bmp.PixelFormat() == ie24RGB || Fail(c, "the JPEG frame decodes to an unexpected pixel format");
}

bool DecodeJpeg2000Frame(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& data) {
  TIEMemoryView view(data.data(), data.size());
  TIOParams scratch;
  scratch.NativePixelFormat = true;
  bool aborting = false;
  std::string why;
  TProgressRec rec = c.progress;
  rec.Aborting = &aborting;
  rec.Reason = &why;
  // A frame's samples keep their two's-complement bits: the pixel representation says what they mean.
  DecodeJpeg2000Stream(view, &bmp, scratch, rec, {.OffsetSigned = false});
  if (aborting || bmp.IsEmpty())
    return Fail(
        c, why.empty() ? std::string("the JPEG 2000 frame cannot be decoded") : "JPEG 2000 frame: " + why);
  int decodedBits = scratch.BitsPerSample;
  if (decodedBits > 0) c.bitsStored = decodedBits;
  c.params.BitsPerSample = c.bitsStored;
  if (bmp.PixelFormat() == ie16g) {
    // The decoder scales samples to 16 bits; bring them back to stored values for the window step.
    int bits = std::clamp(c.bitsStored, 1, 16);
    if (bits < 16) {
      double top = std::ldexp(1.0, bits) - 1;
      for (int32_t y = 0; y < bmp.Height(); ++y) {
        uint16_t* r = reinterpret_cast<uint16_t*>(bmp.Scanline(y));
        for (int32_t x = 0; x < bmp.Width(); ++x) {
          uint32_t v = uint32_t(std::trunc(top * r[x] / 65535.0 + 0.5));
          r[x] = uint16_t(SignExtend(v, bits, c.pixrep == 1));
        }
      }
    }
    Window16(c, bmp);
  } else if (bmp.PixelFormat() == ie8g) {
    Window8(c, bmp, true);
  }
  return true;
}

// Whether a JPEG-family stream ends with its EOI marker (a fragment's padding byte aside).
bool EndsWithEOI(const std::vector<uint8_t>& d) {
  size_t n = d.size();
  if (n > 0 && d[n - 1] == 0) --n;
  return n >= 2 && d[n - 2] == 0xFF && d[n - 1] == 0xD9;
}

bool DecodeJpegLSFrame(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& frame) {
  // CharLS spends seconds on a stream that stops short without its end marker: it gets one, so that a
  // cut stream fails at once.
  std::vector<uint8_t> closed;
  if (!EndsWithEOI(frame)) {
    closed.reserve(frame.size() + 2);
    closed = frame;
    closed.insert(closed.end(), {0xFF, 0xD9});
  }
  const std::vector<uint8_t>& data = closed.empty() ? frame : closed;
  std::unique_ptr<charls_jpegls_decoder, void (*)(const charls_jpegls_decoder*)> dec(
      charls_jpegls_decoder_create(), charls_jpegls_decoder_destroy);
  if (!dec) return Fail(c, "out of memory");
  charls_frame_info info{};
  charls_interleave_mode mode{};
  if (charls_jpegls_decoder_set_source_buffer(dec.get(), data.data(), data.size()) !=
          charls::jpegls_errc::success ||
      charls_jpegls_decoder_read_header(dec.get()) != charls::jpegls_errc::success ||
      charls_jpegls_decoder_get_frame_info(dec.get(), &info) != charls::jpegls_errc::success ||
      charls_jpegls_decoder_get_interleave_mode(dec.get(), &mode) != charls::jpegls_errc::success)
    return Fail(c, "the frame is not a JPEG-LS stream");
  const int comps = info.component_count, bits = info.bits_per_sample;
  if ((comps != 1 && comps != 3) || bits < 2 || bits > 16)
    return Fail(c, "JPEG-LS frames of " + std::to_string(comps) + " components and " + std::to_string(bits) +
                       " bits are not decoded");
  if (!FitsPixelLimit(c.progress, info.width, info.height))
    return Fail(c, "the JPEG-LS frame is larger than the image size limit");
  // Even a frame of one value costs a bit per line and component, and a bit per 2^15 samples in a run.
  const int64_t samples = int64_t(info.width) * info.height * comps;
  if (int64_t(data.size()) * 8 < std::max<int64_t>(int64_t(info.height) * comps, samples >> 15))
    return Fail(c, "the JPEG-LS frame is too short for the size it claims");
  c.spp = comps;
  c.width = int32_t(info.width);
  c.height = int32_t(info.height);
  // Signed data and windows go by Bits Stored when it is no wider than the coded samples.
  const int significant = c.bitsStored > 0 && c.bitsStored <= bits ? c.bitsStored : bits;
  charls_jpegls_errc rc = charls::jpegls_errc::success;
  auto decode = [&](uint8_t* to, size_t bytes, size_t stride) {
    rc = charls_jpegls_decoder_decode_to_buffer(dec.get(), to, bytes, uint32_t(stride));
    return rc == charls::jpegls_errc::success;
  };
  auto failed = [&] {
    return Fail(c, std::string("the JPEG-LS frame cannot be decoded: ") + charls_get_error_message(rc));
  };
  const bool palette = c.photometric == "PALETTE COLOR";
  if (comps == 1 && bits > 8 && !palette) return DecodeGray16Into(c, bmp, significant, decode) || failed();
  if (!palette && bits <= 8 && (comps == 1 || (bits == 8 && mode == charls::interleave_mode::sample)))
    return DecodeBytesInto(c, bmp, significant, decode) || failed();
  size_t size = 0;
  if (charls_jpegls_decoder_get_destination_size(dec.get(), 0, &size) != charls::jpegls_errc::success)
    return Fail(c, "the JPEG-LS frame cannot be decoded");
  std::vector<uint8_t> samplesBuf(size);
  if (!decode(samplesBuf.data(), size, 0)) return failed();
  const bool planar = comps > 1 && mode == charls::interleave_mode::none;
  return DecodeSamples(c, bmp, samplesBuf.data(), bits <= 8 ? 1 : 2, planar, significant);
}

bool DecodeJpegSamplesFrame(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& data) {
  JpegFrameInfo info;
  std::string why;
  TIELoadLimits limits = LoadLimits(c.progress);
  if (!ReadJpegFrameInfo(data, info, why, limits)) return Fail(c, "JPEG frame: " + why);
  limits.DecodeThreads = LosslessJpegThreads(info, limits.DecodeThreads);
  if (info.Components != 1 && info.Components != 3)
    return Fail(c, "JPEG frames of " + std::to_string(info.Components) + " components are not decoded");
  const size_t stride = size_t(info.Width) * size_t(info.Components);
  std::vector<uint16_t> samples(stride * size_t(info.Height));
  const JpegSampleOutput out{samples.data(), samples.size(), stride};
  // RGB-coded data keeps its colour space, as with 8-bit frames.
  const bool ok = info.Lossless() ? DecodeLosslessJpeg(data, out, why, limits)
                                  : DecodeJpeg12(data, out, why, limits, nullptr, c.photometric == "RGB");
  if (!ok) return Fail(c, "JPEG frame: " + why);
  c.spp = info.Components;
  c.width = info.Width;
  c.height = info.Height;
  const int significant = c.bitsStored > 0 && c.bitsStored <= info.Precision ? c.bitsStored : info.Precision;
  return DecodeSamples(c, bmp, reinterpret_cast<const uint8_t*>(samples.data()), 2, false, significant);
}

}  // namespace lightbox::dicom
