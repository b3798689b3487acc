// The picture budget: whole pictures the strip keeps beyond thumbnails, counted in bytes; the least recently
// used beyond the budget are dropped (their entries decode them again when asked for).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace lightbox {

class TIEImageInfo;

class TPictureBudget {
 public:
  explicit TPictureBudget(int64_t bytes) : budget_(bytes) {}

  void SetBudget(int64_t bytes) { budget_ = bytes < 0 ? 0 : bytes; }
  int64_t Budget() const { return budget_; }
  int64_t BytesHeld() const;
  int PicturesHeld() const;

  // Counts the entry's whole picture (any thread) and drops the least recently used beyond the budget; the
  // newest stays even alone over it, as it is the one being looked at.
  void Keep(const std::shared_ptr<TIEImageInfo>& entry);
  // Stops counting the entry's picture (it is being replaced).
  void Forget(TIEImageInfo& entry);
  // The entry's picture was used again: it becomes the last to be dropped.
  void Touch(const std::shared_ptr<TIEImageInfo>& entry);
  // Forgets every picture; gone are the entries just removed from the strip.
  void Clear(const std::vector<std::shared_ptr<TIEImageInfo>>& gone);

 private:
  mutable std::mutex lock_;
  std::deque<std::weak_ptr<TIEImageInfo>> pictures_;  // most recently used first
  int64_t bytes_ = 0;
  std::atomic<int64_t> budget_;
};

}  // namespace lightbox
