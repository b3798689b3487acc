// Pieces shared by the GIF frame reader, the composer and the multi-image loader.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/ie_types.h"
#include "image/iemask.h"

namespace lightbox {

class TStream;
class TIEBitmap;
class TIOParams;

namespace gif {

// A frame's palette indices, reused from frame to frame and grown without clearing.
class IndexBuffer {
 public:
  bool Resize(size_t n);  // false when the memory cannot be had
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0, cap_ = 0;
};

// One image descriptor, with the graphic control values that apply to it.
struct FrameEntry {
  int64_t dataPos = 0;    // the LZW minimum code size byte
  int64_t dataEnd = 0;    // just past the data sub-blocks
  int64_t dataBytes = 0;  // the code stream's length: the sub-blocks' contents
  uint16_t x = 0, y = 0, width = 0, height = 0;
  bool interlaced = false;
  uint8_t gcFlags = 0;  // bit 0 transparency, bits 2-4 disposal
  uint16_t delay = 0;   // hundredths of a second
  uint8_t transIndex = 0;
  int32_t localTable = -1;  // index into FileIndex::localTables, -1 = the global table
  int tableBits = 1;        // n + 1 of the table in use

  bool Transparent() const { return gcFlags & 1; }
  uint8_t Disposal() const { return uint8_t((gcFlags >> 2) & 7); }
};

enum class WalkResult { Ok, NotGIF, Truncated };

// What one walk over a file learns: the header, the tables, every frame and every comment.
struct FileIndex {
  WalkResult result = WalkResult::NotGIF;
  std::string version;
  uint16_t winWidth = 0, winHeight = 0;
  uint8_t screenPacked = 0, bgIndex = 0, ratio = 0;
  bool hasGlobal = false;
  std::vector<TRGB> globalTable;  // 2^(n+1) entries; a grey ramp when the file has none
  std::vector<std::vector<TRGB>> localTables;
  std::vector<FrameEntry> frames;
  std::vector<std::string> comments;
  int64_t streamSize = 0;

  int GlobalBits() const { return (screenPacked & 7) + 1; }
  const std::vector<TRGB>& TableOf(const FrameEntry& f) const {
    return f.localTable >= 0 ? localTables[size_t(f.localTable)] : globalTable;
  }
  size_t MemoryBytes() const;
};

// Walks the blocks from the stream's position to the trailer or the end of the stream. When gatherFrame is
// a frame's number, that frame's code stream is gathered into *codes and its minimum code size into *cs
// (-1 when unreadable).
void BuildIndex(TStream& s, FileIndex& index, int32_t gatherFrame = -1, std::vector<uint8_t>* codes = nullptr,
                int* cs = nullptr);

// Reads the minimum code size and the data sub-blocks of a frame from dataPos; dataEnd (the index's, 0 when
// unknown) sizes the buffer.
void GatherFrameData(TStream& s, int64_t dataPos, int& cs, std::vector<uint8_t>& codes, int64_t dataEnd = 0);

// A 256-entry lookup of the table in use; entries the table lacks are black.
std::array<TRGB, 256> PaddedTable(const std::vector<TRGB>& table);

// The same as blue | green << 8 | red << 16, for four-byte stores; and a row of indices expanded with it into
// n blue-green-red pixels (memory-order little-endian).
std::array<uint32_t, 256> PackedTable(const std::array<TRGB, 256>& table);
void ExpandRow(const uint8_t* src, int32_t n, const uint32_t* table, uint8_t* dest);

// Header fields (version, screen, ratio, background, DPI, samples).
void FillHeaderParams(TIOParams& params, const FileIndex& index);
// The requested frame's fields, its colour map and BitsPerSample.
void FillFrameParams(TIOParams& params, const FileIndex& index, const FrameEntry& frame);

bool IsBilevel(const std::vector<TRGB>& table, int bits);
TIEPixelFormat FramePixelFormat(const FileIndex& index, const FrameEntry& frame, bool nativePixelFormat);

// False for a colour frame above 65000 pixels in width or height with fewer than 2000 bytes after its data:
// a tiny file that asks for a huge picture.
bool PassesSizeGuard(const FileIndex& index, const FrameEntry& frame, TIEPixelFormat format);

// The most indices a code stream of `bytes` bytes can produce.
int64_t MaxLZWOutput(size_t bytes, int cs);

// How far a frame's data decoded, for callers that show a damaged frame as far as it goes.
struct FrameDecoded {
  size_t pixels = 0;     // indices decoded, in the order the data gives them (pass order when interlaced)
  bool damaged = false;  // a code the table cannot hold stopped the decode

  bool Partial(const FrameEntry& f) const { return damaged || pixels < size_t(f.width) * f.height; }
};

// Decodes a frame's indices into a zeroed width x height buffer. False on LZW failure, when the area is
// zero, the buffer is over pixelLimit (the load's), the frame has no data or far more pixels than its data
// can produce; *why (when given) then says which. With got, damaged or missing data is not a failure: *got
// says how far it decoded (the rest of the buffer is zero).
bool DecodeFrame(const std::vector<uint8_t>& codes, int cs, const FrameEntry& frame, IndexBuffer& indices,
                 int64_t pixelLimit, const char** why = nullptr, FrameDecoded* got = nullptr);

// A single frame decoded straight from the stream into bitmap (and the mask unless ignoreAlpha), one row at
// a time, without the frame's code stream or indices in memory. The same checks and reasons as
// DecodeFrame, PassesSizeGuard and WriteFrameBitmap, in that order.
// With got, damaged data that decoded at least one pixel is not a failure: *got says how far it went (the
// rest of the frame is index 0).
bool DecodeFrameBitmap(TStream& s, const FileIndex& index, const FrameEntry& frame, TIEPixelFormat format,
                       bool ignoreAlpha, TIEBitmap* bitmap, std::unique_ptr<TIEMask>& mask,
                       int64_t pixelLimit, const char** why, FrameDecoded* got = nullptr);

// The load warning of a frame that decoded only in part (frame < 0: the file's only frame).
std::string PartialFrameWarning(int32_t frame, const FrameDecoded& got);

// False when the logical screen is far larger than all the file's frames together: a few tiny frames on a
// huge screen would make the composer allocate and fill the whole screen for nothing.
bool ScreenIsBacked(const FileIndex& index);

// The frame's pixels into bitmap at the frame's size (and the mask, within pixelLimit, unless ignoreAlpha).
// False when the bitmap or mask cannot be allocated.
bool WriteFrameBitmap(const FileIndex& index, const FrameEntry& frame, const IndexBuffer& indices,
                      TIEPixelFormat format, bool ignoreAlpha, TIEBitmap& bitmap,
                      std::unique_ptr<TIEMask>& mask, int64_t pixelLimit);

}  // namespace gif
}  // namespace lightbox
