// What the DICOM reader's parts share: the reading context the element walk fills, the value
// representations, and the small helpers the frame decoders use. Internal to formats/dicom/.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "streams/progress.h"
#include "streams/streams.h"

namespace lightbox::dicom {

// Value representations, in the order of the dictionary table.
enum Vr : uint8_t {
  dvAE,
  dvAS,
  dvAT,
  dvCS,
  dvDA,
  dvDS,
  dvDT,
  dvFD,
  dvFL,
  dvIS,
  dvLO,
  dvLT,
  dvOB,
  dvOF,
  dvOW,
  dvPN,
  dvSH,
  dvSL,
  dvSQ,
  dvSS,
  dvST,
  dvTM,
  dvUI,
  dvUL,
  dvUN,
  dvUR,
  dvUS,
  dvUT,
  dvUSorSS,
  dvUnknown
};

constexpr double kUndefined = 10000000.0;
constexpr int64_t kUnknownValue = std::numeric_limits<int32_t>::max();
constexpr int kMaxDepth = 64;
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;

inline constexpr const char* kTsImplicitLE = "1.2.840.10008.1.2";
inline constexpr const char* kTsExplicitLE = "1.2.840.10008.1.2.1";
inline constexpr const char* kTsDeflatedLE = "1.2.840.10008.1.2.1.99";
inline constexpr const char* kTsExplicitBE = "1.2.840.10008.1.2.2";

// What the element walk learns about the data set and its pixel data.
struct DataSet {
  bool implicitKnown = false, implicitVR = false, little = true;
  std::string transferSyntax;
  int32_t spp = 1, planar = 0, frames = 1, pixrep = 0, width = 0, height = 0;
  int32_t bitsAllocated = 0, bitsStored = 0, bytesPerChannel = 0;
  std::string photometric;
  std::vector<uint16_t> map[3];
  int64_t palCount[3] = {0, 0, 0}, palFirst[3] = {0, 0, 0}, palDepth[3] = {16, 16, 16};
  std::vector<uint16_t> segmented[3];
  double windowCenter = kUndefined, windowWidth = kUndefined, intercept = 0, slope = 1;
  int64_t smallest = kUnknownValue, largest = kUnknownValue;
  int insideShared = 0;
  int64_t imagePos = -1, thumbPos = -1, imageLen = -1;  // imageLen -1: undefined (encapsulated)
  bool pixelOW = false;  // the pixel data's value representation is OW (16-bit words)
  double frameTime = 0;
  bool bad = false;
};

// One read: the data set, the stream it comes from and the caller's records.
class Inflater;

struct Context : DataSet {
  Context(TStream& stream, TIOParams& p, TProgressRec& rec)
      : s(stream), size(stream.Size()), params(p), progress(rec) {}
  // Another read of the same data set (one frame of several decoded at once).
  Context(const DataSet& d, TStream& stream, TIOParams& p, TProgressRec& rec)
      : DataSet(d), s(stream), size(stream.Size()), params(p), progress(rec) {}
  TStream& s;
  int64_t size = 0;
  TIOParams& params;
  TProgressRec& progress;
  Inflater* inflater = nullptr;  // set when s is an inflated data set still being produced
};

// Sets Aborting with the reason and answers false, for `return Fail(c, "...")`.
inline bool Fail(Context& c, std::string_view why) {
  SetAborting(c.progress, why);
  return false;
}

enum class Step { Ok, End, Pixel, ItemEnd, SeqEnd };

inline bool ReadExact(Context& c, void* buf, int64_t n) {
  return c.s.Read(buf, n) == n;
}

// ---- the element walk (dicom_parse.cpp) ----

// One element of the list at the stream's position; mainList for the data set's top level.
Step ParseElement(Context& c, std::vector<TIEDicomTag>& list, int64_t limit, int depth, bool mainList);
// The per-frame functional group of frame n overrides the window centre and width when it has its own.
void PerFrameWindow(Context& c, int32_t n);
std::string Trimmed(const std::vector<uint8_t>& data);

// ---- deflated data sets (dicom_deflate.cpp) ----

// Whether the next element belongs to the meta group (the stream position is kept).
bool PeekMetaGroup(Context& c);

// The inflated data set of a deflated transfer syntax, produced as far as it is asked for.
class Inflater {
 public:
  // Room for the data set's own elements beside the pixels.
  static constexpr int64_t kElementAllowance = int64_t(64) << 20;
  // Inflates what `source` holds from its position on, up to what the load's pixel limit allows.
  Inflater(TStream& source, int64_t pixelLimit);
  ~Inflater();
  // Inflates until the output holds upTo bytes (or the pixel limit's worth) or the data ends; false when
  // the data is not deflate data at all.
  bool FillTo(int64_t upTo);
  TMemoryStream& Stream() { return out_; }

 private:
  struct State;
  TStream& source_;
  int64_t pixelLimit_;
  std::unique_ptr<State> state_;
  std::vector<uint8_t> in_;
  TMemoryStream out_;
  bool ok_ = false, done_ = false;
};

// ---- value steps (dicom_window.cpp) ----

void Window16(Context& c, TIEBitmap& bmp);
// The 16-bit window step as a table from stored (sign-extended) 16-bit patterns to shown values, for a
// bitmap whose rows are not written yet; imageRange gives the smallest and largest stored value when the
// window has to come from them. Sets the parameters and display range as Window16 does.
std::vector<uint16_t> Window16Table(Context& c, TIEBitmap& bmp,
                                    const std::function<void(int64_t&, int64_t&)>& imageRange);
void Window8(Context& c, TIEBitmap& bmp, bool invertMono1);
void WindowFloat(Context& c, TIEBitmap& bmp);
bool Monochrome1(const Context& c);

// ---- pixel layouts (dicom_pixels.cpp) ----

int64_t SignExtend(uint32_t raw, int bits, bool isSigned);
int64_t NativeFrameBytes(const Context& c);
// One frame of native data at framePos of the stream (1-bit frames may start bitOffset bits into that byte);
// false when the layout is not one this reader knows.
bool DecodeNative(Context& c, TIEBitmap& bmp, int64_t framePos, int bitOffset);
// Samples a codec decoded (bpc bytes each in host order, rows of interleaved samples or, planar, one
// plane per sample) of c.width x c.height pixels, `bits` significant bits each, through the layouts and
// value steps of native data.
bool DecodeSamples(Context& c, TIEBitmap& bmp, const uint8_t* samples, int bpc, bool planar, int bits);
// Grey samples of more than 8 bits from a codec that writes rows of 16-bit words: decode(to, bytes,
// stride) fills c.height rows of c.width samples. Rows go straight into the bitmap where its rows are one
// block, and are windowed there; false when decode fails.
bool DecodeGray16Into(Context& c, TIEBitmap& bmp, int bits,
                      const std::function<bool(uint8_t* to, size_t bytes, size_t stride)>& decode);
// The same for 8-bit grey (fewer bits allowed) and 8-bit RGB written as interleaved pixels; false when
// the layout is not one of these or decode fails.
bool DecodeBytesInto(Context& c, TIEBitmap& bmp, int bits,
                     const std::function<bool(uint8_t* to, size_t bytes, size_t stride)>& decode);
// An RLE frame held in memory.
bool DecodeRLE(Context& c, TIEBitmap& bmp, const std::vector<uint8_t>& data);

}  // namespace lightbox::dicom
