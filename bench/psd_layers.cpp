// PSD layer decode timings, printed as lines of key=value.
//
//   bench_psd_layers FILE [-t SECONDS] [THREADS...]
//       FILE's layers decoded from memory (DecodePsdStream with layers asked for: every channel into its
//       layer's bitmap, no merge), on each given thread count (default 1 2 4); pin the process to at least
//       as many cores. One thread inflates each ZIP channel when the decode meets it; more threads inflate
//       them several at a time.
//
// Each measurement runs until at least 5 runs and -t seconds (default 1) have passed; medians are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "formats/psd/psd_reader.h"
#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "os/parallel.h"
#include "streams/streams.h"

using namespace lightbox;

namespace {

double MedianMs(double budget, const std::function<void()>& run) {
  using Clock = std::chrono::steady_clock;
  run();  // once untimed: caches and first-touch
  std::vector<double> ms;
  const auto start = Clock::now();
  while (ms.size() < 5 || std::chrono::duration<double>(Clock::now() - start).count() < budget) {
    const auto t0 = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_psd_layers FILE [-t SECONDS] [THREADS...]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  double budget = 1.0;
  std::vector<int32_t> threads;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc)
      budget = std::atof(argv[++i]);
    else
      threads.push_back(std::atoi(argv[i]));
  }
  if (threads.empty()) threads = {1, 2, 4};
  for (int32_t t : threads) {
    size_t layerCount = 0;
    bool failed = false;
    const TIELoadLimits limits = TIELoadLimits{-1, t}.Resolved();
    const double ms = MedianMs(budget, [&] {
      TIEMemoryView s(file.data(), file.size());
      TIEBitmap merged;
      TIOParams params;
      params.NativePixelFormat = true;
      TIELayerList layers;
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      progress.Limits = &limits;
      DecodePsdStream(s, &merged, params, &layers, true, progress);
      layerCount = layers.size();
      failed = failed || aborting;
    });
    std::printf("threads=%d cores=%d layers=%zu median_ms=%.1f%s\n", limits.DecodeThreads,
                PlatformCoreCount(), layerCount, ms, failed ? " FAILED" : "");
  }
  return 0;
}
