// The DICOM reader: data elements into DICOM_Tags, one frame of the pixel data into a TIEBitmap.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/load_context.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox {

// Values of TIOParams::DICOM_Range.
enum TIEDicomRange : uint8_t { iedrAdjust = 0, iedrSetBlackWhite = 1 };

// Reads the data set at the stream's position and decodes frame IOParams.ImageIndex() into Bitmap.
// With ParamsOnly (or a null Bitmap) only the parameters are filled (ImageCount = frames, 0 without pixel
// data). Bad data sets Progress.Aborting; it never raises.
void DecodeDicomStream(TStream& Stream, TIOParams& IOParams, TIEBitmap* Bitmap, bool ParamsOnly,
                       TProgressRec& Progress);

// Which frames DecodeDicomFrames decodes: Count of them from First (clipped to the frames there are).
struct TDicomFrameRange {
  int32_t First = 0;
  int32_t Count = INT32_MAX;
};

// Every frame of the DICOM data set at the stream's position (or those of Range), in order: OnFrame gets
// each decoded frame and its parameters (valid during the call; return false to stop). Frames that are
// fragments of their own (encapsulated data) decode side by side on the load's thread count
// (DecodeThreadCount), a batch at a time, with the same result as loading them one by one. False when a
// frame fails (Aborting set).
using TDicomFrameSink = std::function<bool(int32_t Index, TIEBitmap& Bitmap, TIOParams& Params)>;
bool DecodeDicomFrames(TStream& Stream, TIOParams& IOParams, TProgressRec& Progress,
                       const TDicomFrameSink& OnFrame, const TDicomFrameRange& Range = {});

// Number of frames of the DICOM data set at the stream's position (0 when it holds no pixel data or is
// unreadable). The stream position is kept.
int32_t CountDICOMFrames(TStream& Stream);

// One PackBits segment of DICOM RLE into a plane of planeSize bytes. Returns the bytes written; output
// beyond the plane is dropped.
size_t DecodeDicomRLESegment(const uint8_t* src, size_t srcLen, uint8_t* plane, size_t planeSize);

// Expands a segmented palette lookup table (8 or 16 bits per entry word as given by depth) into at most
// maxEntries values.
std::vector<uint16_t> DecodeSegmentedPalette(const std::vector<uint16_t>& words, size_t maxEntries);

// Load and params-only bodies, as the dispatch table calls them.
int LoadBodyDICOM(TIELoadContext& ctx);
void ParamsBodyDICOM(TStream& stream, TIOParams& params, TProgressRec& progress);

}  // namespace lightbox
