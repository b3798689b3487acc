#include "streams/inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

namespace lightbox {

namespace {
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
}  // namespace

namespace {
template <typename Call>
TInflateResult Run(std::span<const uint8_t> in, uint8_t* out, size_t capacity, size_t& produced, Call call) {
  produced = 0;
  if (in.empty() || !out || capacity == 0) return TInflateResult::Corrupt;
  // A decompressor is a few kilobytes of tables: one per call keeps callers free to run on any thread.
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  size_t got = 0;
  switch (call(d.get(), in.data(), in.size(), out, capacity, &got)) {
    case LIBDEFLATE_SUCCESS:
      produced = got;
      return TInflateResult::Complete;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return TInflateResult::TooLarge;
    default:
      return TInflateResult::Corrupt;
  }
}
}  // namespace

TInflateResult InflateZlibKnownSize(std::span<const uint8_t> in, uint8_t* out, size_t capacity,
                                    size_t& produced) {
  return Run(in, out, capacity, produced, libdeflate_zlib_decompress);
}

TInflateResult InflateRawKnownSize(std::span<const uint8_t> in, uint8_t* out, size_t capacity,
                                   size_t& produced) {
  return Run(in, out, capacity, produced, libdeflate_deflate_decompress);
}

namespace {
// grow(done) makes room past done bytes and returns the new buffer and its size, or a size of done when the
// output may not grow.
template <typename Grow>
TInflateStop Stream(std::span<const uint8_t> in, TInflateWrapper wrapper, Grow grow, size_t& produced) {
  produced = 0;
  z_stream zs{};
  const int init = wrapper == TInflateWrapper::Raw ? inflateInit2(&zs, -MAX_WBITS) : inflateInit(&zs);
  if (init != Z_OK) return TInflateStop::Failed;
  const uint8_t* src = in.data();
  size_t left = in.size(), done = 0;
  uint8_t* buf = nullptr;
  size_t cap = 0;
  TInflateStop stop = TInflateStop::Corrupt;
  while (true) {
    if (done == cap) {
      std::tie(buf, cap) = grow(done);
      if (cap <= done) {
        stop = TInflateStop::OutputFull;
        break;
      }
    }
    // zlib counts in 32-bit units: large buffers are fed and drained in slices.
    const uInt inSlice = uInt(std::min<size_t>(left, 1u << 30));
    const uInt outSlice = uInt(std::min<size_t>(cap - done, 1u << 30));
    zs.next_in = const_cast<Bytef*>(src);
    zs.avail_in = inSlice;
    zs.next_out = buf + done;
    zs.avail_out = outSlice;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t usedIn = inSlice - zs.avail_in, gave = outSlice - zs.avail_out;
    src += usedIn;
    left -= usedIn;
    done += gave;
    if (rc == Z_STREAM_END) {
      stop = TInflateStop::StreamEnd;
      break;
    }
    if (rc == Z_STREAM_ERROR || rc == Z_VERSION_ERROR) {
      stop = TInflateStop::Failed;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // data error, dictionary, memory
    if (usedIn == 0 && gave == 0) {
      stop = left == 0 ? TInflateStop::InputEnd : TInflateStop::Corrupt;
      break;
    }
  }
  inflateEnd(&zs);
  produced = done;
  return stop;
}
}  // namespace

TInflateStop InflateStreaming(std::span<const uint8_t> in, TInflateWrapper wrapper, size_t maxOutput,
                              std::vector<uint8_t>& out, size_t initialSize) {
  out.clear();
  size_t produced = 0;
  const TInflateStop stop = Stream(
      in, wrapper,
      [&](size_t done) {
        if (done < maxOutput)
          out.resize(std::min(maxOutput, out.empty() ? std::max<size_t>(initialSize, 1) : out.size() * 2));
        return std::pair<uint8_t*, size_t>(out.data(), out.size());
      },
      produced);
  out.resize(produced);
  return stop;
}

TInflateStop InflateStreaming(std::span<const uint8_t> in, TInflateWrapper wrapper, uint8_t* out,
                              size_t capacity, size_t& produced) {
  return Stream(
      in, wrapper, [&](size_t) { return std::pair<uint8_t*, size_t>(out, capacity); }, produced);
}

}  // namespace lightbox
