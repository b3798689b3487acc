// Runs independent pieces of one decode (strips, tiles, channels, frames) on several cores.
#pragma once

#include <cstdint>
#include <functional>

namespace lightbox {

// Number of cores this process may run on (at least 1).
int32_t PlatformCoreCount();

// Calls task(i) for every i in [0, count), on up to `threads` threads (the caller's among them), each
// thread taking the next index as it finishes one. threads <= 1 or count <= 1 runs everything on the
// calling thread, in order. Returns when every task has returned. An exception from a task is rethrown
// here after the others have finished (the first one wins); tasks not yet started are then skipped.
void PlatformParallelFor(int64_t count, int32_t threads, const std::function<void(int64_t)>& task);

}  // namespace lightbox
