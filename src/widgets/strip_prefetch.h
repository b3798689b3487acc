// Decodes ahead: the plain names about to be added to the strip are decoded on its thread pool, in the order
// asked for and at most a window ahead, so that adding them takes a finished result instead of holding the
// GUI thread.
#pragma once

#include <QImage>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "widgets/strip_io.h"

namespace lightbox {

class TIEBitmap;
class TIOParams;

// One decode ahead of the addition that takes it.
struct TStripPrefetchJob {
  enum TState { Queued, Running, Done };
  std::string Name;
  TStripLoadOptions Options;
  TState State = Queued;               // under the prefetcher's lock
  std::atomic<bool> Cancelled{false};  // set by Cancel while the job runs: its load stops
  TStripLoadResult Result;
  std::shared_ptr<TIEBitmap> Picture;
  std::unique_ptr<TIOParams> Params;
  QImage Thumb;
};

class TStripPrefetcher {
 public:
  using Job = std::shared_ptr<TStripPrefetchJob>;
  // run decodes a job on a worker; finished is called on the worker after each job is done.
  TStripPrefetcher(QThreadPool& pool, std::function<void(TStripPrefetchJob&)> run,
                   std::function<void()> finished);

  void SetWorkers(int n) { workers_ = n; }
  bool Stopping() const { return stopping_; }
  // Queues jobs after those already queued and starts workers for them.
  void Add(std::vector<Job> jobs);
  // Takes the first job for name: a finished one (waiting for it while it runs), or nullptr when there is
  // none or it has not started (the caller then decodes it itself).
  Job Take(const std::string& name);
  // Whether the first job for name is finished (true when there is none).
  bool Ready(const std::string& name) const;
  // Forgets jobs not yet taken; running ones finish on their thread.
  void Cancel();
  // Cancels and starts no more workers (the strip is going).
  void Stop();
  // Waits until no worker is running.
  void WaitIdle();

 private:
  void StartWorkers();
  Job NextQueued();  // under lock_
  size_t Window() const;

  QThreadPool& pool_;
  std::function<void(TStripPrefetchJob&)> run_;
  std::function<void()> finished_;
  std::atomic<int> workers_{1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::condition_variable changed_;  // a job finished or a worker ended
  std::deque<Job> jobs_;
  int running_ = 0;
};

}  // namespace lightbox
