// Decode scheduling: the deferred entries the strip wants decoded, in order (what is in view first), taken
// by workers on the strip's thread pool. The list is replaced wholesale as the view scrolls.
#pragma once

#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace lightbox {

class TIEImageInfo;

class TStripDecodeQueue {
 public:
  using Entry = std::shared_ptr<TIEImageInfo>;
  // decode runs on a worker for each wanted entry still undecoded when its turn comes, or for which stale
  // says (under the entry's data lock) that its thumbnail is to be made again.
  TStripDecodeQueue(QThreadPool& pool, std::function<void(const Entry&)> decode,
                    std::function<bool(const TIEImageInfo&)> stale = nullptr);

  void SetWorkers(int n) { workers_ = n; }
  // Replaces what is wanted and starts workers for it (up to the worker count).
  void Want(std::deque<std::weak_ptr<TIEImageInfo>> wanted);
  // Forgets what is wanted; running decodes finish.
  void Clear();
  // Clears and starts no more workers (the strip is going).
  void Stop();
  // Waits until no worker is running.
  void WaitIdle();

 private:
  void StartWorkers();
  Entry Next();

  QThreadPool& pool_;
  std::function<void(const Entry&)> decode_;
  std::function<bool(const TIEImageInfo&)> stale_;
  std::atomic<int> workers_{1};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::condition_variable idle_;
  std::deque<std::weak_ptr<TIEImageInfo>> wanted_;
  int running_ = 0;
};

}  // namespace lightbox
