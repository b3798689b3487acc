// The marker layer both decoders share: walking marker segments with every length checked against the
// data, and the frame header. Fields are read one by one from bytes (big-endian, as JPEG stores them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "formats/ljpeg/ljpeg.h"

namespace lightbox::ljpeg {

inline constexpr int kMaxComponents = 4;

struct FrameComponent {
  uint8_t Id = 0;
  uint8_t H = 1;  // sampling factors, 1..4
  uint8_t V = 1;
};

struct FrameHeader {
  JpegFrameInfo Info;
  std::array<FrameComponent, kMaxComponents> Comp{};
  int32_t MaxH = 1;
  int32_t MaxV = 1;
};

// Marker codes (the byte after 0xFF) this layer names.
enum Marker : uint8_t {
  kSOF0 = 0xC0,
  kSOF3 = 0xC3,
  kDHT = 0xC4,
  kRST0 = 0xD0,
  kRST7 = 0xD7,
  kSOI = 0xD8,
  kEOI = 0xD9,
  kSOS = 0xDA,
  kDNL = 0xDC,
  kDRI = 0xDD,
};

// A position in the stream, between marker segments.
class MarkerCursor {
 public:
  explicit MarkerCursor(std::span<const uint8_t> data, size_t pos = 0) : data_(data), pos_(pos) {}

  // The next marker code, skipping fill bytes (and, as decoders commonly do, stray bytes before it);
  // 0 at the end of the data.
  uint8_t NextMarker();
  // The payload of the segment whose length field is at the cursor, which then moves past it. False
  // when the length is below 2 or runs past the data.
  bool Segment(std::span<const uint8_t>& payload);

  size_t Pos() const { return pos_; }
  void SetPos(size_t pos) { pos_ = pos; }
  std::span<const uint8_t> Data() const { return data_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_;
};

// Reads from SOI up to and including the frame header; the cursor is left after it. Checks the header's
// fields, the supported processes, the size plausibility described in ljpeg.h and the pixel limit.
bool ReadFrameHeader(MarkerCursor& cursor, FrameHeader& frame, std::string& reason, int64_t pixelLimit);

// Checks that `out` can hold the frame.
bool CheckOutput(const JpegFrameInfo& info, const JpegSampleOutput& out, std::string& reason);

// Zeroes the rows from `from` to the bottom (the part a failed decode leaves undefined).
void ClearRows(const JpegFrameInfo& info, const JpegSampleOutput& out, int32_t from);

}  // namespace lightbox::ljpeg
