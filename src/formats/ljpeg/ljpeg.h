// JPEG data beyond 8-bit baseline, decoded to samples of up to 16 bits: what DICOM's lossless and 12-bit
// transfer syntaxes carry.
//
// - Lossless (process 14, SOF3): our own decoder, written from ITU-T T.81 Annex H. All seven predictors,
//   point transform, restart intervals, 2 to 16 bits, 1 to 4 components in one interleaved scan or in
//   several scans, a Huffman table per component, and the 16-bit difference of category 16.
// - DCT with 12-bit samples (SOF1 extended sequential, SOF2 progressive, Huffman coded; processes 2 and 4):
//   through the 12-bit IJG build Debian ships with GDCM (libgdcmjpeg12, headers in libgdcm-dev), which
//   also upsamples subsampled components and turns YCbCr into RGB.
//
// Use: ReadJpegFrameInfo on the stream gives the size (within the load's pixel limit); the caller allocates
// Height x RowStride samples and calls DecodeJpegSamples (or the decoder for the process it expects).
// Samples are written components interleaved, rows top first, each sample in the low bits of its word
// (values below 2^Precision, already multiplied by 2^point transform for lossless data; lossless data that
// is corrupt but decodable can give any 16-bit value, as the standard's modulo arithmetic does). Restart
// intervals of a lossless scan decode on the load's thread count (LosslessJpegThreads fits it to the
// image). Every call takes the load's resolved limits. Everything is
// checked against the data: corrupt or truncated streams fail with a reason in plain words and never read
// outside `data` or write outside the output; stateless, so any number of threads may decode at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "streams/load_limits.h"

namespace lightbox {

struct JpegFrameInfo {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Precision = 0;   // bits per sample as coded: 2..16 lossless, 8 or 12 DCT
  int32_t Components = 0;  // 1..4
  int32_t Process = 0;     // n of the SOFn marker: 0 baseline, 1 extended, 2 progressive, 3 lossless
  bool Lossless() const { return Process == 3; }
};

// Reads the markers up to the frame header. Fails (reason set) when the data is not JPEG, uses a process
// we do not decode (arithmetic coding, hierarchical), or claims more samples than it could hold: every
// lossless sample costs at least one bit, every DCT block at least one, so a tiny stream claiming
// 65535 x 65535 fails here, before anything is allocated. Also fails beyond limits.MaxImagePixels.
bool ReadJpegFrameInfo(std::span<const uint8_t> data, JpegFrameInfo& info, std::string& reason,
                       const TIELoadLimits& limits);

// The threads worth starting for a lossless frame, at most `threads`: each gets a millisecond or so of work
// to pay for starting it.
int32_t LosslessJpegThreads(const JpegFrameInfo& info, int32_t threads);

// Where decoded samples go: Height rows of Width x Components samples, RowStride samples apart.
struct JpegSampleOutput {
  uint16_t* Samples = nullptr;
  size_t Count = 0;      // samples the buffer holds, at least (Height - 1) x RowStride + Width x Components
  size_t RowStride = 0;  // at least Width x Components
};

// Decodes a lossless stream, its restart intervals on limits.Threads() threads. On failure `rowsDone`
// (when given) says how many top rows hold decoded samples; the rows below it are zeroed.
bool DecodeLosslessJpeg(std::span<const uint8_t> data, const JpegSampleOutput& out, std::string& reason,
                        const TIELoadLimits& limits, int32_t* rowsDone = nullptr);

// Decodes a 12-bit DCT stream. Three components are turned into RGB when the stream says they are YCbCr
// (JFIF, Adobe transform, or component ids other than 'R','G','B'), unless keepColorSpace is set.
bool DecodeJpeg12(std::span<const uint8_t> data, const JpegSampleOutput& out, std::string& reason,
                  const TIELoadLimits& limits, int32_t* rowsDone = nullptr, bool keepColorSpace = false);

// Either of the two, by the frame header. 8-bit DCT data is the 8-bit JPEG reader's and fails here.
bool DecodeJpegSamples(std::span<const uint8_t> data, const JpegSampleOutput& out, std::string& reason,
                       const TIELoadLimits& limits, int32_t* rowsDone = nullptr);

}  // namespace lightbox
