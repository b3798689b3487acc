// Area-average downscaling of interleaved sample rows, for thumbnails: every output sample is the mean of
// the source area it covers (partly covered source pixels count by their share), so nothing aliases.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace lightbox {

struct TResampleShape {
  int32_t srcW, srcH, channels;
  size_t srcStride;  // bytes
  int32_t dstW, dstH;
  size_t dstStride;  // bytes
};

namespace resample_detail {

// For each output index the first source index it touches and the weights of the source indices from there.
struct Span {
  int32_t first;
  std::vector<float> weights;
};

inline std::vector<Span> Spans(int32_t src, int32_t dst) {
  std::vector<Span> spans(static_cast<size_t>(dst));
  const double scale = double(src) / dst;
  for (int32_t i = 0; i < dst; ++i) {
    const double a = i * scale, b = std::min<double>(src, (i + 1) * scale);
    const int32_t first = int32_t(std::floor(a));
    const int32_t last = std::min<int32_t>(src - 1, int32_t(std::ceil(b)) - 1);
    Span& s = spans[size_t(i)];
    s.first = first;
    for (int32_t k = first; k <= last; ++k) {
      const double cover = std::min<double>(b, k + 1) - std::max<double>(a, k);
      s.weights.push_back(float(cover / (b - a)));
    }
  }
  return spans;
}

template <typename T>
T Store(float v) {
  if constexpr (std::is_floating_point_v<T>) {
    return T(v);
  } else {
    const float hi = float(std::numeric_limits<T>::max());
    return T(std::clamp(v + 0.5f, 0.0f, hi));
  }
}

}  // namespace resample_detail

// Scales src down to the destination size (dstW <= srcW, dstH <= srcH expected; larger sizes repeat pixels).
template <typename T>
void ResampleArea(const TResampleShape& s, const T* src, T* dst) {
  using namespace resample_detail;
  const std::vector<Span> cols = Spans(s.srcW, s.dstW), rows = Spans(s.srcH, s.dstH);
  const size_t c = size_t(s.channels);
  std::vector<float> acc(size_t(s.dstW) * c), line(size_t(s.dstW) * c);
  for (int32_t y = 0; y < s.dstH; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const Span& r = rows[size_t(y)];
    for (size_t k = 0; k < r.weights.size(); ++k) {
      const T* in = reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(src) +
                                               s.srcStride * size_t(r.first + int32_t(k)));
      // Horizontal pass of one source row, then added with its vertical weight.
      for (int32_t x = 0; x < s.dstW; ++x) {
        const Span& col = cols[size_t(x)];
        float* o = &line[size_t(x) * c];
        for (size_t ch = 0; ch < c; ++ch) o[ch] = 0;
        for (size_t j = 0; j < col.weights.size(); ++j) {
          const T* p = in + size_t(col.first + int32_t(j)) * c;
          for (size_t ch = 0; ch < c; ++ch) o[ch] += col.weights[j] * float(p[ch]);
        }
      }
      const float wy = r.weights[k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += wy * line[i];
    }
    T* out = reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(dst) + s.dstStride * size_t(y));
    for (size_t i = 0; i < acc.size(); ++i) out[i] = Store<T>(acc[i]);
  }
}

}  // namespace lightbox
