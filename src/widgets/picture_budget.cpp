/*
 * Keeps a list of entries with whole pictures, most recently used first, and drops pictures from
 * its back when their bytes exceed the budget. An entry's pictureBytes_ is its share of bytes_,
 * and zero means not counted. Where both locks are held, lock_ is taken before the entry's
 * dataLock_; mixing the order could deadlock.
 */
#include "widgets/picture_budget.h"

#include <algorithm>

#include "image/iebitmap.h"
#include "widgets/strip_entry.h"

namespace lightbox {

int64_t TPictureBudget::BytesHeld() const {
  std::lock_guard lock(lock_);
  return bytes_;
}

int TPictureBudget::PicturesHeld() const {
  std::lock_guard lock(lock_);
  return int(pictures_.size());
}

void TPictureBudget::Keep(const std::shared_ptr<TIEImageInfo>& e) {
  std::lock_guard pictures(lock_);
  {
    std::lock_guard lock(e->dataLock_);
    if (e->removed_ || !e->image || e->SourceType != iestDefault || e->pictureBytes_) return;
    const TIEBitmap& b = *e->image;
    // At least 1, since 0 would mark the picture as not counted.
    e->pictureBytes_ = std::max<int64_t>(1, int64_t(b.RowLen()) * b.Height());
    bytes_ += e->pictureBytes_;
  }
  pictures_.push_front(e);
  const int64_t budget = budget_;
  // With a budget of 100 and two pictures of 60, the second raises the total to 120 and the first
  // is dropped, leaving 60.
  while (bytes_ > budget && pictures_.size() > 1) {
    auto old = pictures_.back().lock();
    pictures_.pop_back();
    if (!old) continue;
    // Declared after old, so the mutex is unlocked before what may be the last reference to the
    // entry goes.
    std::lock_guard lock(old->dataLock_);
    bytes_ -= old->pictureBytes_;
    old->pictureBytes_ = 0;
    old->image.reset();
  }
}

void TPictureBudget::Forget(TIEImageInfo& e) {
  std::lock_guard pictures(lock_);
  {
    std::lock_guard lock(e.dataLock_);
    if (!e.pictureBytes_) return;
    bytes_ -= e.pictureBytes_;
    e.pictureBytes_ = 0;
  }
  std::erase_if(pictures_, [&](const std::weak_ptr<TIEImageInfo>& w) {
    auto p = w.lock();
    return !p || p.get() == &e;
  });
}

void TPictureBudget::Touch(const std::shared_ptr<TIEImageInfo>& e) {
  std::lock_guard pictures(lock_);
  auto it = std::find_if(pictures_.begin(), pictures_.end(),
                         [&](const std::weak_ptr<TIEImageInfo>& w) { return w.lock() == e; });
  if (it != pictures_.end() && it != pictures_.begin()) {
    auto w = *it;
    pictures_.erase(it);
    pictures_.push_front(w);
  }
}

void TPictureBudget::Clear(const std::vector<std::shared_ptr<TIEImageInfo>>& gone) {
  {
    std::lock_guard pictures(lock_);
    pictures_.clear();
    bytes_ = 0;
  }
  for (auto& e : gone) {
    std::lock_guard lock(e->dataLock_);
    e->pictureBytes_ = 0;
  }
}

}  // namespace lightbox
