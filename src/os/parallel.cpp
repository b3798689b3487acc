#include "os/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lightbox {

int32_t PlatformCoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int32_t(std::max(1u, std::thread::hardware_concurrency()));
}

void PlatformParallelFor(int64_t count, int32_t threads, const std::function<void(int64_t)>& task) {
  if (count <= 0) return;
  if (threads <= 1 || count == 1) {
    for (int64_t i = 0; i < count; ++i) task(i);
    return;
  }
  const int64_t workers = std::min<int64_t>(threads, count);
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorLock;
  auto run = [&] {
    for (;;) {
      const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || failed.load(std::memory_order_relaxed)) return;
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(errorLock);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(size_t(workers - 1));
    // A thread that cannot be started (its stack cannot be mapped when memory is short) leaves its share
    // to the others; the calling thread alone still finishes the work.
    try {
      for (int64_t t = 1; t < workers; ++t) pool.emplace_back(run);
    } catch (const std::system_error&) {
    }
    run();
  }  // joins
  if (error) std::rethrow_exception(error);
}

}  // namespace lightbox
