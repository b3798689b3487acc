// Inflate of zlib and raw deflate data held in memory. A stream whose decoded size is known in advance takes
// one call of libdeflate (two to three times zlib's speed); one whose size is not known, or whose damage must
// not cost what comes before it, goes through zlib's streaming inflate, which keeps every byte the data
// yields before its damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lightbox {

enum class TInflateResult {
  Complete,  // the stream ended, its checksum matched, and produced bytes were written
  Corrupt,   // bad data or a bad checksum: the output is undefined
  TooLarge,  // the stream decodes to more than capacity bytes: the output is undefined
};

// Inflates the whole zlib stream `in` (2-byte header, deflate data, Adler-32) into out[0, capacity).
// produced gets the bytes written when the result is Complete, else 0. Callers that must keep what a
// damaged stream yields before its damage fall back to streaming inflate on anything but Complete.
TInflateResult InflateZlibKnownSize(std::span<const uint8_t> in, uint8_t* out, size_t capacity,
                                    size_t& produced);
// The same for raw deflate data (no header, no checksum).
TInflateResult InflateRawKnownSize(std::span<const uint8_t> in, uint8_t* out, size_t capacity,
                                   size_t& produced);

enum class TInflateWrapper : uint8_t { Zlib, Raw };

// Where a streaming inflate stopped. In every case the bytes produced before the stop are kept.
enum class TInflateStop : uint8_t {
  StreamEnd,   // the stream's last block (and for zlib its checksum) was read
  InputEnd,    // the input ran out first: a cut stream
  OutputFull,  // the output limit was reached
  Corrupt,     // bad data, a preset dictionary, or no memory for zlib's window
  Failed,      // zlib could not start, or reports a stream or version error
};

// Inflates in into out, which grows (from initialSize, doubling) up to maxOutput bytes rather than trusting a
// size up front; out holds the bytes produced afterwards.
TInflateStop InflateStreaming(std::span<const uint8_t> in, TInflateWrapper wrapper, size_t maxOutput,
                              std::vector<uint8_t>& out, size_t initialSize = 65536);
// The same into out[0, capacity); produced gets the bytes written.
TInflateStop InflateStreaming(std::span<const uint8_t> in, TInflateWrapper wrapper, uint8_t* out,
                              size_t capacity, size_t& produced);

}  // namespace lightbox
