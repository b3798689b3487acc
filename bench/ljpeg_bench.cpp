// In-process decode loop for lossless and 12-bit JPEG: bench_ljpeg_bench FILE [-t SECONDS] [-j THREADS]
// (THREADS as DecodeThreads: 0 = the decoder's choice, the default; 1 = none). FILE is a JPEG
// stream or a DICOM file with encapsulated pixel data (its first fragment after the offset table). Each
// decode starts from the file name and frees everything, as the peers' harnesses do. Prints one line:
// median_ms=.. min_ms=.. max_ms=.. runs=.. w=.. h=.. ch=.. depth=..
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "formats/ljpeg/ljpeg.h"
#include "image/settings.h"
#include "streams/endian.h"

namespace {

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first frame's stream of a DICOM file, or the file itself.
std::vector<uint8_t> JpegStream(std::vector<uint8_t> file) {
  if (file.size() < 132 || std::memcmp(&file[128], "DICM", 4) != 0) return file;
  static const uint8_t kTag[] = {0xE0, 0x7F, 0x10, 0x00, 'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  auto it = std::find_end(file.begin(), file.end(), std::begin(kTag), std::end(kTag));
  if (it == file.end()) return {};
  size_t p = size_t(it - file.begin()) + sizeof(kTag);
  for (int item = 0; p + 8 <= file.size(); ++item) {
    const size_t n = lightbox::LoadLE32(&file[p + 4]);
    p += 8;
    if (n > file.size() - p) break;
    if (item == 1) return {file.begin() + p, file.begin() + p + n};
    p += n;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [-t SECONDS]\n", argv[0]);
    return 2;
  }
  double budget = 1.0;
  int32_t threads = 0;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-t") == 0)
      budget = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "-j") == 0)
      threads = std::atoi(argv[i + 1]);
  lightbox::JpegFrameInfo info;
  std::vector<double> times;
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0;; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<uint8_t> data = JpegStream(ReadFile(argv[1]));
    std::string reason;
    lightbox::TIELoadLimits limits = lightbox::TIELoadLimits{-1, threads}.Resolved();
    if (!lightbox::ReadJpegFrameInfo(data, info, reason, limits)) {
      std::fprintf(stderr, "%s: %s\n", argv[1], reason.c_str());
      return 1;
    }
    const size_t stride = size_t(info.Width) * info.Components;
    auto samples = std::make_unique_for_overwrite<uint16_t[]>(stride * info.Height);
    if (threads == 0) limits.DecodeThreads = lightbox::LosslessJpegThreads(info, limits.DecodeThreads);
    if (!lightbox::DecodeJpegSamples(data, {samples.get(), stride * info.Height, stride}, reason, limits)) {
      std::fprintf(stderr, "%s: %s\n", argv[1], reason.c_str());
      return 1;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (run > 0) times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (times.size() >= 3 && std::chrono::duration<double>(t1 - start).count() >= budget) break;
  }
  std::sort(times.begin(), times.end());
  std::printf("median_ms=%.3f min_ms=%.3f max_ms=%.3f runs=%zu w=%d h=%d ch=%d depth=%d\n",
              times[times.size() / 2], times.front(), times.back(), times.size(), info.Width, info.Height,
              info.Components, info.Precision);
  return 0;
}
