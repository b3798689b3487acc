#include "widgets/decode_queue.h"

#include "widgets/strip_entry.h"

namespace lightbox {

TStripDecodeQueue::TStripDecodeQueue(QThreadPool& pool, std::function<void(const Entry&)> decode,
                                     std::function<bool(const TIEImageInfo&)> stale)
    : pool_(pool), decode_(std::move(decode)), stale_(std::move(stale)) {}

void TStripDecodeQueue::Want(std::deque<std::weak_ptr<TIEImageInfo>> wanted) {
  {
    std::lock_guard lock(lock_);
    wanted_ = std::move(wanted);
  }
  StartWorkers();
}

void TStripDecodeQueue::Clear() {
  std::lock_guard lock(lock_);
  wanted_.clear();
}

void TStripDecodeQueue::Stop() {
  stopping_ = true;
  Clear();
}

void TStripDecodeQueue::StartWorkers() {
  std::lock_guard lock(lock_);
  while (!stopping_ && running_ < workers_ && running_ < int(wanted_.size())) {
    ++running_;
    pool_.start([this] {
      while (auto e = Next()) decode_(e);
    });
  }
}

TStripDecodeQueue::Entry TStripDecodeQueue::Next() {
  std::lock_guard lock(lock_);
  while (!stopping_ && !wanted_.empty()) {
    auto e = wanted_.front().lock();
    wanted_.pop_front();
    if (!e || e->removed_) continue;
    std::lock_guard data(e->dataLock_);
    if (!e->decoded_ || (stale_ && stale_(*e))) return e;
  }
  // The worker's last step, under the lock: StartWorkers sees a consistent count, and a waiter that sees
  // zero is ordered after all the worker did.
  --running_;
  if (running_ == 0) idle_.notify_all();
  return nullptr;
}

void TStripDecodeQueue::WaitIdle() {
  std::unique_lock lock(lock_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace lightbox
