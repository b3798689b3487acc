// DICOM reader: the header, the walk over the data set, the position of the requested frame, and the
// decoder its transfer syntax calls for.
#include "formats/dicom/dicom_reader.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/dicom/dicom_codecs.h"
#include "formats/dicom/dicom_context.h"
#include "image/settings.h"
#include "os/parallel.h"
#include "streams/endian.h"

namespace lightbox {

namespace dicom {
namespace {

enum class Codec { Native, Jpeg, JpegLossless, JpegLS, Jpeg2000, Rle, Mpeg, Unsupported };

bool OneOf(const std::string& ts, std::initializer_list<const char*> list) {
  for (const char* t : list)
    if (ts == t) return true;
  return false;
}

Codec CodecOf(const std::string& ts, bool encapsulated) {
  if (OneOf(ts, {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51"})) return Codec::Jpeg;
  if (OneOf(ts, {"1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70"})) return Codec::JpegLossless;
  if (OneOf(ts, {"1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81"})) return Codec::JpegLS;
  // JPEG 2000 and its High-Throughput profile (.201 to .203) share one decoder.
  if (OneOf(ts, {"1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91", "1.2.840.10008.1.2.4.201",
                 "1.2.840.10008.1.2.4.202", "1.2.840.10008.1.2.4.203"}))
    return Codec::Jpeg2000;
  if (ts == "1.2.840.10008.1.2.5") return Codec::Rle;
  if (ts.rfind("1.2.840.10008.1.2.4.10", 0) == 0) return Codec::Mpeg;  // .100 to .108: MPEG-2, MPEG-4, HEVC
  return encapsulated ? Codec::Unsupported : Codec::Native;
}

TIEDicomCompression CompressionOf(const std::string& ts) {
  switch (CodecOf(ts, true)) {
    case Codec::Jpeg:
      return iedcJPEG;
    case Codec::JpegLossless:
      return iedcJPEGLossless;
    case Codec::Jpeg2000:
      return iedcJ2000;
    case Codec::Rle:
      return iedcRLE;
    case Codec::JpegLS:
      return iedcJPEGLS;
    default:
      break;
  }
  if (ts.empty() || ts == kTsImplicitLE || ts == kTsExplicitLE || ts == kTsExplicitBE || ts == kTsDeflatedLE)
    return iedcUncompressed;
  return iedcOther;
}

bool IsEncapsulated(Context& c) {
  if (c.imagePos < 0) return false;
  c.s.SetPosition(c.imagePos);
  uint8_t b[4];
  return ReadExact(c, b, 4) && LoadLE16(b) == 0xFFFE && LoadLE16(b + 2) == 0xE000;
}

// Frames the pixel data can hold at most: a bound on a Number of Frames that claims more.
int32_t FramesAvailable(Context& c, bool encapsulated) {
  int64_t avail = c.size - std::max<int64_t>(c.imagePos, 0);
  // Deflated pixel data is inflated only when a frame is decoded: its length is taken as it stands.
  if (c.imageLen >= 0) avail = c.inflater ? c.imageLen : std::min(avail, c.imageLen);
  int64_t most;
  if (encapsulated)
    most = avail / 8;  // every fragment has an 8-byte item header
  else if (c.bitsAllocated == 1)
    most = int64_t(c.width) * c.height * c.spp > 0 ? avail * 8 / (int64_t(c.width) * c.height * c.spp) : 0;
  else
    most = NativeFrameBytes(c) > 0 ? avail / NativeFrameBytes(c) : 0;
  return int32_t(std::clamp<int64_t>(std::min<int64_t>(most, c.frames), 1, c.frames));
}

// Reads item headers of encapsulated data: false at anything that is not an item.
bool ReadItem(Context& c, uint32_t& len) {
  uint8_t b[8];
  if (!ReadExact(c, b, 8)) return false;
  if (LoadLE16(b) != 0xFFFE || LoadLE16(b + 2) != 0xE000) return false;
  len = LoadLE32(b + 4);
  return len != kUndefinedLength;
}

// The bytes of frame n of encapsulated data; false when the items are broken.
bool EncapsulatedFrame(Context& c, int32_t n, int32_t frames, std::vector<uint8_t>& out) {
  c.s.SetPosition(c.imagePos);
  uint32_t tableLen;
  if (!ReadItem(c, tableLen)) return false;
  int64_t tableStart = c.s.Position();
  if (int64_t(tableLen) > c.size - tableStart) return false;
  std::vector<uint32_t> offsets;
  if (tableLen >= 4) {
    int64_t count = std::min<int64_t>(tableLen / 4, int64_t(frames));
    std::vector<uint8_t> raw(size_t(count) * 4);
    if (!ReadExact(c, raw.data(), int64_t(raw.size()))) return false;
    for (int64_t i = 0; i < count; ++i) offsets.push_back(LoadLE32(&raw[size_t(4 * i)]));
  }
  int64_t firstItem = tableStart + tableLen;
  auto appendItem = [&](uint32_t len) {
    if (int64_t(len) > c.size - c.s.Position()) return false;
    size_t at = out.size();
    out.resize(at + len);
    return ReadExact(c, out.data() + at, len);
  };
  // Fragments from pos up to limit (or the sequence delimiter), appended together.
  auto collect = [&](int64_t pos, int64_t limit) {
    c.s.SetPosition(pos);
    bool any = false;
    while (c.s.Position() < limit) {
      int64_t at = c.s.Position();
      uint8_t b[8];
      if (!ReadExact(c, b, 8)) break;
      if (LoadLE16(b) != 0xFFFE || LoadLE16(b + 2) != 0xE000) {
        c.s.SetPosition(at);
        break;
      }
      if (!appendItem(LoadLE32(b + 4))) return false;
      any = true;
    }
    return any;
  };
  if (!offsets.empty() && size_t(n) < offsets.size()) {
    int64_t pos = firstItem + offsets[size_t(n)];
    int64_t limit = size_t(n) + 1 < offsets.size() ? firstItem + offsets[size_t(n) + 1] : c.size;
    if (pos < firstItem || pos >= c.size || limit <= pos) return false;
    return collect(pos, std::min(limit, c.size));
  }
  c.s.SetPosition(firstItem);
  if (frames == 1) return collect(firstItem, c.size);  // every fragment belongs to the one frame
  // No table: one fragment per frame.
  for (int32_t i = 0; i < n; ++i) {
    uint32_t len;
    if (!ReadItem(c, len) || int64_t(len) > c.size - c.s.Position()) return false;
    c.s.Seek(len, TSeekOrigin::soCurrent);
  }
  uint32_t len;
  if (!ReadItem(c, len)) return false;
  return appendItem(len);
}

// Writes the parameters every read fills; answers the number of frames (0 without pixel data).
int32_t WriteParams(Context& c, bool& encapsulated) {
  TIOParams& p = c.params;
  // Pixel data without rows or columns holds nothing to show.
  bool has = (c.imagePos >= 0 && c.width > 0 && c.height > 0) || c.thumbPos >= 0;
  encapsulated = has && IsEncapsulated(c);
  int32_t frames = has ? FramesAvailable(c, encapsulated) : 0;
  p.Width = p.OriginalWidth = c.width;
  p.Height = p.OriginalHeight = c.height;
  p.BitsPerSample = c.bitsStored;
  p.SamplesPerPixel = c.spp;
  p.SetImageCount(frames);
  p.DICOM_ContainsImage = has;
  p.DICOM_RescaleIntercept = c.intercept;
  p.DICOM_RescaleSlope = c.slope;
  p.DICOM_WindowCenter = c.windowCenter;
  p.DICOM_WindowWidth = c.windowWidth;
  p.DICOM_WindowCenterOffset = 0;
  p.DICOM_RangeAdjusted = 0;
  p.DICOM_Compression = CompressionOf(c.transferSyntax);
  p.DICOM_FrameTime = c.frameTime;
  int32_t index = std::clamp(p.ImageIndex(), 0, std::max(frames - 1, 0));
  if (index != p.ImageIndex()) p.SetImageIndex(index);
  return frames;
}

// Decodes compressed frame bytes by the transfer syntax's codec.
bool DecodeCompressed(Context& c, Codec codec, TIEBitmap& bmp, const std::vector<uint8_t>& data) {
  switch (codec) {
    case Codec::Rle:
      return DecodeRLE(c, bmp, data);
    case Codec::Jpeg:
    case Codec::JpegLossless:
      return DecodeJpegFrame(c, bmp, data);
    case Codec::JpegLS:
      return DecodeJpegLSFrame(c, bmp, data);
    case Codec::Jpeg2000:
      return DecodeJpeg2000Frame(c, bmp, data);
    case Codec::Mpeg:
      return Fail(c, "video transfer syntaxes (MPEG, HEVC) are not decoded");
    default:
      return Fail(c,
                  "the pixel data's transfer syntax " + c.transferSyntax + " is not one this reader knows");
  }
}

bool DecodeFrame(Context& c, TIEBitmap& bmp, int32_t index, int32_t frames, bool encapsulated) {
  if (c.imagePos < 0) {
    // Only a JPEG stream in place of the pixel data.
    std::vector<uint8_t> data(size_t(std::min<int64_t>(c.size - c.thumbPos, int64_t(1) << 31)));
    c.s.SetPosition(c.thumbPos);
    data.resize(size_t(c.s.Read(data.data(), int64_t(data.size()))));
    return DecodeJpegFrame(c, bmp, data);
  }
  if (c.width <= 0 || c.height <= 0 || c.spp <= 0)
    return Fail(c, "the image has no rows, columns or samples");
  PerFrameWindow(c, index);
  Codec codec = CodecOf(c.transferSyntax, encapsulated);
  if (codec == Codec::Native && encapsulated) codec = Codec::Unsupported;
  if (codec == Codec::Native) {
    int64_t framePos = c.imagePos;
    int bitOffset = 0;
    if (c.transferSyntax == kTsImplicitLE || c.transferSyntax == kTsExplicitLE ||
        c.transferSyntax == kTsExplicitBE || c.transferSyntax == kTsDeflatedLE) {
      if (c.bitsAllocated == 1) {
        // 1-bit frames follow each other bit by bit: a frame may start inside a byte.
        const int64_t bit = int64_t(index) * c.width * c.height * c.spp;
        framePos += bit / 8;
        bitOffset = int(bit % 8);
      } else {
        framePos += int64_t(index) * NativeFrameBytes(c);
      }
    }
    if (c.inflater) {
      // Inflated as far as this frame reaches, within what the pixel data claims.
      const int64_t end = c.imageLen >= 0 ? c.imagePos + c.imageLen : c.imagePos;
      c.inflater->FillTo(std::min(framePos + NativeFrameBytes(c) + 2, std::max(end, framePos)));
      c.size = c.s.Size();
    }
    if (framePos + NativeFrameBytes(c) > c.size + 2)
      return Fail(c, "the file ends inside the frame's pixel data");
    if (!DecodeNative(c, bmp, framePos, bitOffset))
      return Fail(c, "this combination of samples, bits and photometric interpretation is not decoded");
    return true;
  }
  if (codec == Codec::Mpeg || codec == Codec::Unsupported) return DecodeCompressed(c, codec, bmp, {});
  std::vector<uint8_t> data;
  if (!EncapsulatedFrame(c, index, frames, data))
    return Fail(c, "the frame's fragments are missing or broken");
  return DecodeCompressed(c, codec, bmp, data);
}

void GetImage(Context& c, TIEBitmap* bitmap, bool paramsOnly) {
  bool encapsulated = false;
  int32_t frames = WriteParams(c, encapsulated);
  if (frames == 0) {
    // Nothing to show is a failed load, not an empty picture; the parameters still say why.
    if (bitmap && !paramsOnly) {
      bitmap->Clear();
      SetAborting(c.progress, "the DICOM file holds no image (no pixel data)");
    }
    return;
  }
  if (paramsOnly || !bitmap) return;
  if (!DecodeFrame(c, *bitmap, c.params.ImageIndex(), frames, encapsulated))
    SetAborting(c.progress, "the frame's pixel data cannot be decoded");
}

// The items of encapsulated pixel data after the offset table, found in one walk, and the table itself.
struct Fragments {
  std::vector<std::pair<int64_t, uint32_t>> items;  // value position and length
  std::vector<uint32_t> offsets;                    // from the offset table, relative to the first item
  int64_t firstItem = 0;
};

bool ListFragments(Context& c, int32_t frames, Fragments& f) {
  c.s.SetPosition(c.imagePos);
  uint32_t tableLen;
  if (!ReadItem(c, tableLen) || int64_t(tableLen) > c.size - c.s.Position()) return false;
  const int64_t count = std::min<int64_t>(tableLen / 4, int64_t(frames));
  std::vector<uint8_t> raw(size_t(count) * 4);
  if (!ReadExact(c, raw.data(), int64_t(raw.size()))) return false;
  for (int64_t i = 0; i < count; ++i) f.offsets.push_back(LoadLE32(&raw[size_t(4 * i)]));
  f.firstItem = c.imagePos + 8 + tableLen;
  c.s.SetPosition(f.firstItem);
  for (;;) {
    uint8_t b[8];
    if (!ReadExact(c, b, 8) || LoadLE16(b) != 0xFFFE || LoadLE16(b + 2) != 0xE000) break;
    const uint32_t len = LoadLE32(b + 4);
    if (len == kUndefinedLength || int64_t(len) > c.size - c.s.Position()) return false;
    f.items.emplace_back(c.s.Position(), len);
    c.s.Seek(len, TSeekOrigin::soCurrent);
  }
  return true;
}

// Whether frame n is a fragment (or run of fragments) of its own, so that frames decode independently;
// `data` then holds its bytes. The same rules as EncapsulatedFrame, over the listed fragments.
bool FrameBytes(Context& c, const Fragments& f, int32_t n, int32_t frames, std::vector<uint8_t>& data) {
  data.clear();
  auto append = [&](const std::pair<int64_t, uint32_t>& item) {
    const size_t at = data.size();
    data.resize(at + item.second);
    c.s.SetPosition(item.first);
    return ReadExact(c, data.data() + at, item.second);
  };
  if (!f.offsets.empty() && size_t(n) < f.offsets.size()) {
    const int64_t pos = f.firstItem + f.offsets[size_t(n)];
    const int64_t limit = size_t(n) + 1 < f.offsets.size() ? f.firstItem + f.offsets[size_t(n) + 1] : c.size;
    bool any = false;
    for (const auto& item : f.items)
      if (item.first - 8 >= pos && item.first - 8 < limit) {
        if (!append(item)) return false;
        any = true;
      }
    return any;
  }
  if (frames == 1) {
    for (const auto& item : f.items)
      if (!append(item)) return false;
    return !f.items.empty();
  }
  return size_t(n) < f.items.size() && append(f.items[size_t(n)]);
}

}  // namespace

// Reads the header and walks the data set up to the main image's pixel data. A deflated data set is
// inflated by `inflater` and the walk goes on there; `active` is then the context over it.
bool ReadDataSet(Context& c, std::unique_ptr<Inflater>& inflater, std::unique_ptr<Context>& active) {
  uint8_t pre[132] = {};
  if (c.s.Read(pre, 132) == 132 && std::memcmp(pre + 128, "DICM", 4) == 0) {
    c.implicitKnown = false;  // the meta group's transfer syntax decides
  } else {
    c.s.SetPosition(0);
    // No meta header: the data set must open with a low group (one of the standard groups up to the image
    // group, in either byte order); anything else is not DICOM data at all.
    c.implicitKnown = false;
    uint16_t g = LoadLE16(pre), swapped = LoadBE16(pre);
    bool little = g % 2 == 0 && g <= 0x0028, big = !little && swapped % 2 == 0 && swapped <= 0x0028;
    if (c.size < 8 || (!little && !big)) return Fail(c, "not a DICOM data set");
    c.little = little;
  }
  c.windowCenter = c.params.DICOM_WindowCenter;
  c.windowWidth = c.params.DICOM_WindowWidth;
  c.intercept = c.params.DICOM_RescaleIntercept;
  c.slope = c.params.DICOM_RescaleSlope;
  c.params.DICOM_Tags.clear();
  Context* walk = &c;
  while (!walk->bad) {
    if (walk == &c && c.transferSyntax == kTsDeflatedLE && !PeekMetaGroup(c)) {
      // Everything after the meta group is one raw deflate stream: its elements first.
      inflater = std::make_unique<Inflater>(c.s, PixelLimit(c.progress));
      if (!inflater->FillTo(Inflater::kElementAllowance)) return Fail(c, "the deflated data set is corrupt");
      active =
          std::make_unique<Context>(static_cast<const DataSet&>(c), inflater->Stream(), c.params, c.progress);
      active->inflater = inflater.get();
      walk = active.get();
    }
    Step st = ParseElement(*walk, c.params.DICOM_Tags, walk->size, 0, true);
    if (st == Step::Pixel || st == Step::End) break;
  }
  if (walk->bad) return Fail(c, "the data set's elements are broken");
  return true;
}

}  // namespace dicom

using namespace dicom;

void DecodeDicomStream(TStream& Stream, TIOParams& IOParams, TIEBitmap* Bitmap, bool ParamsOnly,
                       TProgressRec& Progress) {
  int64_t base = Stream.Position();
  TIEStreamView region(Stream, base, std::max<int64_t>(Stream.Size() - base, 0));
  TIEBufferedReadStream buffered(region, 65536);
  Context c(buffered, IOParams, Progress);
  try {
    std::unique_ptr<Inflater> inflated;
    std::unique_ptr<Context> active;
    if (!ReadDataSet(c, inflated, active)) {
      SetAborting(Progress, "the DICOM data set cannot be read");
      return;
    }
    GetImage(active ? *active : c, Bitmap, ParamsOnly);
  } catch (const EReadError&) {
    SetAborting(Progress, "the file ends early");
  }
}

bool DecodeDicomFrames(TStream& Stream, TIOParams& IOParams, TProgressRec& Progress,
                       const TDicomFrameSink& OnFrame, const TDicomFrameRange& Range) {
  int64_t base = Stream.Position();
  TIEStreamView region(Stream, base, std::max<int64_t>(Stream.Size() - base, 0));
  TIEBufferedReadStream buffered(region, 65536);
  Context c0(buffered, IOParams, Progress);
  try {
    std::unique_ptr<Inflater> inflated;
    std::unique_ptr<Context> active;
    if (!ReadDataSet(c0, inflated, active)) {
      SetAborting(Progress, "the DICOM data set cannot be read");
      return false;
    }
    Context& c = active ? *active : c0;
    bool encapsulated = false;
    const int32_t frames = WriteParams(c, encapsulated);
    if (frames == 0) return Fail(c, "the DICOM file holds no image (no pixel data)");
    const int32_t begin = std::clamp(Range.First, 0, frames);
    const int32_t end = begin + std::clamp(Range.Count, 0, frames - begin);
    const Codec codec = c.imagePos >= 0 ? CodecOf(c.transferSyntax, encapsulated) : Codec::Native;
    Fragments fragments;
    const bool independent = encapsulated && codec != Codec::Native && codec != Codec::Mpeg &&
                             codec != Codec::Unsupported && c.width > 0 && c.height > 0 && c.spp > 0 &&
                             ListFragments(c, frames, fragments);
    if (!independent) {
      // One frame after the other through the stream, as single loads do.
      for (int32_t i = begin; i < end; ++i) {
        TIEBitmap bmp;
        bmp.SetPixelLimit(PixelLimit(Progress));
        Context fc(static_cast<const DataSet&>(c), c.s, IOParams, Progress);
        fc.inflater = c.inflater;
        IOParams.SetImageIndex(i);
        WriteParams(fc, encapsulated);
        if (!DecodeFrame(fc, bmp, i, frames, encapsulated)) {
          SetAborting(Progress, "the frame's pixel data cannot be decoded");
          return false;
        }
        if (!OnFrame(i, bmp, IOParams)) return true;
      }
      return true;
    }
    // Frames that are fragments of their own decode side by side, a batch at a time; the tags stay with
    // the caller's record and are lent to each frame's parameters while the sink looks at them.
    const int32_t threads = DecodeThreadCount(Progress);
    const int32_t batch = std::max(1, std::min(end - begin, threads * 2));
    std::vector<TIEDicomTag> tags = std::move(IOParams.DICOM_Tags);
    IOParams.DICOM_Tags.clear();
    TIOParams common;
    common.Assign(IOParams);
    IOParams.DICOM_Tags = std::move(tags);
    struct Slot {
      DataSet set;
      std::vector<uint8_t> data;
      TIOParams params;
      TIEBitmap bmp;
      bool aborting = false;
      std::string reason;
    };
    std::vector<Slot> slots(static_cast<size_t>(batch));
    for (int32_t first = begin; first < end; first += batch) {
      const int32_t n = std::min(batch, end - first);
      for (int32_t j = 0; j < n; ++j) {
        Slot& sl = slots[size_t(j)];
        if (!FrameBytes(c, fragments, first + j, frames, sl.data))
          return Fail(c, "the frame's fragments are missing or broken");
        Context window(static_cast<const DataSet&>(c), c.s, IOParams, Progress);
        PerFrameWindow(window, first + j);
        sl.set = static_cast<const DataSet&>(window);
        sl.params.Assign(common);
        sl.params.SetImageIndex(first + j);
        sl.bmp.Clear();
        sl.bmp.SetPixelLimit(PixelLimit(Progress));
        sl.aborting = false;
        sl.reason.clear();
      }
      PlatformParallelFor(n, threads, [&](int64_t j) {
        Slot& sl = slots[size_t(j)];
        TProgressRec rec;
        rec.Aborting = &sl.aborting;
        rec.Reason = &sl.reason;
        rec.Limits = Progress.Limits;
        TIEMemoryView none(nullptr, 0);
        Context fc(sl.set, none, sl.params, rec);
        if (!DecodeCompressed(fc, codec, sl.bmp, sl.data)) SetAborting(rec, "the frame cannot be decoded");
      });
      for (int32_t j = 0; j < n; ++j) {
        Slot& sl = slots[size_t(j)];
        if (sl.aborting) {
          SetAborting(Progress, sl.reason);
          return false;
        }
        sl.params.DICOM_Tags.swap(IOParams.DICOM_Tags);
        const bool more = OnFrame(first + j, sl.bmp, sl.params);
        sl.params.DICOM_Tags.swap(IOParams.DICOM_Tags);
        if (!more) return true;
      }
    }
    return true;
  } catch (const EReadError&) {
    SetAborting(Progress, "the file ends early");
    return false;
  }
}

int32_t CountDICOMFrames(TStream& Stream) {
  int64_t pos = Stream.Position();
  TIOParams params;
  bool aborting = false;
  TProgressRec rec;
  rec.Aborting = &aborting;
  DecodeDicomStream(Stream, params, nullptr, true, rec);
  Stream.SetPosition(pos);
  return aborting ? 0 : params.ImageCount();
}

}  // namespace lightbox
