#include "formats/tiff/tiff_codecs.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "image/ie_types.h"
#include "streams/inflate.h"

namespace lightbox {

// ---- Deflate ---------------------------------------------------------------------------------------------

namespace {
// A zlib header of deflate data without a preset dictionary.
bool PlainZlibHeader(std::span<const uint8_t> in) {
  return in.size() > 2 && (in[0] & 0x0F) == 8 && (in[0] >> 4) <= 7 && !(in[1] & 0x20) &&
         ((unsigned(in[0]) << 8 | in[1]) % 31) == 0;
}

// Streaming inflate that keeps whatever a damaged stream yields before its damage. A well-formed zlib header
// is skipped and the body inflated raw: the trailing checksum would only confirm what a data error already
// tells.
std::vector<uint8_t> InflateStreamed(std::span<const uint8_t> input, size_t maxOutput) {
  std::vector<uint8_t> out;
  const bool plainHeader = PlainZlibHeader(input);
  // Grow as the data inflates rather than trusting the expected size up front.
  const size_t initial = std::min(maxOutput, std::max<size_t>(((input.size() * 4 + 255) / 256) * 256, 65536));
  const TInflateStop stop =
      InflateStreaming(plainHeader ? input.subspan(2) : input,
                       plainHeader ? TInflateWrapper::Raw : TInflateWrapper::Zlib, maxOutput, out, initial);
  if (stop == TInflateStop::Failed) throw EIEException("Error");
  return out;
}
}  // namespace

void InflateTIFFBlock(std::span<const uint8_t> input, size_t maxOutput, std::vector<uint8_t>& out) {
  if (input.empty() || maxOutput == 0) {
    out.clear();
    return;
  }
  // A sound block inflates in one call into a buffer of its rows (the caller's, reused from block to block;
  // only its growth is cleared, as the inflated bytes overwrite it). Deflate expands at most 1032 times, so
  // a block that claims more rows than its bytes can give is not given room for them.
  const size_t room =
      std::min(maxOutput, input.size() > SIZE_MAX / 1032 ? SIZE_MAX : input.size() * 1032 + 64);
  out.resize(room);
  size_t produced = 0;
  // As in the streamed inflate, the body under a plain zlib header is inflated raw: the trailing checksum
  // would only confirm what a data error already tells.
  const TInflateResult result = PlainZlibHeader(input)
                                    ? InflateRawKnownSize(input.subspan(2), out.data(), out.size(), produced)
                                    : InflateZlibKnownSize(input, out.data(), out.size(), produced);
  if (result == TInflateResult::Complete) {
    out.resize(produced);
    return;
  }
  // Damaged data, a bad checksum or more data than the rows hold: inflate as a stream, which keeps the
  // rows before the damage and stops at the block's rows.
  out = InflateStreamed(input, maxOutput);
}

std::vector<uint8_t> InflateTIFFBlock(std::span<const uint8_t> input, size_t maxOutput) {
  std::vector<uint8_t> out;
  InflateTIFFBlock(input, maxOutput, out);
  return out;
}

// ---- LZMA ------------------------------------------------------------------------------------------------

void DecompressLZMATIFFBlock(std::span<const uint8_t> input, size_t maxOutput, std::vector<uint8_t>& out) {
  out.clear();
  if (input.empty() || maxOutput == 0) return;
  lzma_stream z = LZMA_STREAM_INIT;
  // The stream's header names the dictionary it needs: a tiny block must not make the decoder reserve
  // gigabytes.
  if (lzma_stream_decoder(&z, uint64_t(256) << 20, LZMA_CONCATENATED) != LZMA_OK) return;
  struct End {
    lzma_stream* z;
    ~End() { lzma_end(z); }
  } end{&z};
  z.next_in = input.data();
  z.avail_in = input.size();
  // Grown as the data decodes rather than trusting the rows' size up front.
  size_t have = 0;
  out.resize(std::min(maxOutput, std::max<size_t>(input.size() * 4, 65536)));
  for (;;) {
    z.next_out = out.data() + have;
    z.avail_out = out.size() - have;
    const lzma_ret r = lzma_code(&z, LZMA_FINISH);
    have = out.size() - z.avail_out;
    if (r != LZMA_OK || have == maxOutput) break;  // the end, damage, or every row there is
    if (z.avail_out == 0) out.resize(std::min(maxOutput, out.size() * 2));
  }
  out.resize(have);
}

// ---- PackBits --------------------------------------------------------------------------------------------

// ---- Sub-byte samples ------------------------------------------------------------------------------------

void UnpackTIFFSamples(const uint8_t* src, uint8_t* dst, int bps, size_t count, bool scaleGray) {
  uint8_t scale = 1;
  if (scaleGray) scale = bps == 4 ? 17 : bps == 2 ? 85 : bps == 7 ? 2 : 1;
  if (bps == 4) {
    for (size_t i = 0; i + 1 < count; i += 2) {
      uint8_t b = src[i >> 1];
      dst[i] = uint8_t((b >> 4) * scale);
      dst[i + 1] = uint8_t((b & 15) * scale);
    }
    if (count & 1) dst[count - 1] = uint8_t((src[count >> 1] >> 4) * scale);
    return;
  }
  const unsigned mask = (1u << bps) - 1;
  uint64_t bit = 0;
  for (size_t i = 0; i < count; ++i, bit += unsigned(bps)) {
    size_t byte = size_t(bit >> 3);
    unsigned shift = unsigned(bit & 7);
    // Samples of up to 7 bits span at most two bytes.
    unsigned word = unsigned(src[byte]) << 8;
    if (shift + unsigned(bps) > 8) word |= src[byte + 1];
    dst[i] = uint8_t(((word >> (16 - shift - unsigned(bps))) & mask) * scale);
  }
}

}  // namespace lightbox
