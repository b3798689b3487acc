#include "widgets/strip_prefetch.h"

#include <algorithm>

#include "image/iebitmap.h"
#include "image/ioparams.h"

namespace lightbox {

TStripPrefetcher::TStripPrefetcher(QThreadPool& pool, std::function<void(TStripPrefetchJob&)> run,
                                   std::function<void()> finished)
    : pool_(pool), run_(std::move(run)), finished_(std::move(finished)) {}

// Decodes run at most this far ahead of the additions that take them, so that results waiting to be taken
// stay few (they may hold whole pictures).
size_t TStripPrefetcher::Window() const {
  return std::min(jobs_.size(), size_t(2 * workers_ + 2));
}

void TStripPrefetcher::Add(std::vector<Job> jobs) {
  if (stopping_) return;
  {
    std::lock_guard lock(lock_);
    for (auto& j : jobs) jobs_.push_back(std::move(j));
  }
  StartWorkers();
}

TStripPrefetcher::Job TStripPrefetcher::NextQueued() {
  const size_t window = Window();
  for (size_t i = 0; i < window && !stopping_; ++i)
    if (jobs_[i]->State == TStripPrefetchJob::Queued) return jobs_[i];
  return nullptr;
}

void TStripPrefetcher::StartWorkers() {
  std::lock_guard lock(lock_);
  const size_t window = Window();
  int queued = 0;
  for (size_t i = 0; i < window; ++i) queued += jobs_[i]->State == TStripPrefetchJob::Queued;
  while (!stopping_ && running_ < workers_ && queued > 0) {
    ++running_;
    --queued;
    pool_.start([this] {
      for (;;) {
        Job job;
        {
          std::lock_guard l(lock_);
          job = NextQueued();
          if (!job) {
            // The worker's last step, under the lock: StartWorkers sees a consistent count, and a waiter
            // that sees zero is ordered after all the worker did.
            --running_;
            changed_.notify_all();
            return;
          }
          job->State = TStripPrefetchJob::Running;
        }
        run_(*job);
        {
          std::lock_guard l(lock_);
          job->State = TStripPrefetchJob::Done;
          changed_.notify_all();
        }
        finished_();
      }
    });
  }
}

TStripPrefetcher::Job TStripPrefetcher::Take(const std::string& name) {
  Job job;
  {
    std::unique_lock lock(lock_);
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j->Name == name; });
    if (it == jobs_.end()) return nullptr;
    job = *it;
    jobs_.erase(it);
    if (job->State == TStripPrefetchJob::Queued)
      job.reset();  // not started: the caller decodes it
    else
      changed_.wait(lock, [&] { return job->State == TStripPrefetchJob::Done; });
  }
  StartWorkers();  // the window moved on
  return job;
}

bool TStripPrefetcher::Ready(const std::string& name) const {
  std::lock_guard lock(lock_);
  for (const auto& j : jobs_)
    if (j->Name == name) return j->State == TStripPrefetchJob::Done;
  return true;
}

void TStripPrefetcher::Cancel() {
  std::lock_guard lock(lock_);
  // Running decodes are told to stop (a download would otherwise go on to its end unseen).
  for (const Job& j : jobs_)
    if (j->State == TStripPrefetchJob::Running) j->Cancelled = true;
  jobs_.clear();
}

void TStripPrefetcher::Stop() {
  stopping_ = true;
  Cancel();
}

void TStripPrefetcher::WaitIdle() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace lightbox
