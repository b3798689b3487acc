#include "streams/spill_buffer.h"

#include <algorithm>
#include <cstring>

namespace lightbox {

namespace {

// The file grows in steps of at least this, so that blocks are reserved a few times per body, not per
// piece.
constexpr int64_t kGrowStep = int64_t(16) << 20;

std::string StoreFailure(const PlatformTempFile& file) {
  return "the temporary-file store cannot take the data (" +
         (file.Failure().empty() ? std::string("write error") : file.Failure()) + ")";
}

}  // namespace

void TIESpillBuffer::Reset(int64_t spillAt) {
  file_.Close();
  memory_.clear();
  memory_.shrink_to_fit();
  spillAt_ = spillAt;
  size_ = 0;
  finished_ = false;
}

bool TIESpillBuffer::Spill(int64_t room, std::string& why) {
  if (!file_.Create(std::max(room, size_)) ||
      (!memory_.empty() && !file_.WriteAt(0, memory_.data(), memory_.size()))) {
    why = StoreFailure(file_);
    file_.Close();
    return false;
  }
  memory_.clear();
  memory_.shrink_to_fit();
  return true;
}

bool TIESpillBuffer::Expect(int64_t size, std::string& why) {
  if (size <= 0 || finished_) return true;
  if (size <= spillAt_) {
    if (!file_.IsOpen()) memory_.reserve(size_t(size));
    return true;
  }
  const int64_t room = std::min(size, size_ + kMaxAhead);
  if (!file_.IsOpen()) return Spill(room, why);
  if (!file_.Grow(room)) {
    why = StoreFailure(file_);
    return false;
  }
  return true;
}

bool TIESpillBuffer::Append(const void* data, size_t length, std::string& why) {
  if (finished_) {
    why = "the data is already complete";
    return false;
  }
  if (length == 0) return true;
  const int64_t end = size_ + int64_t(length);
  if (!file_.IsOpen() && end > spillAt_ && !Spill(std::max(end, kGrowStep), why)) return false;
  if (file_.IsOpen()) {
    const int64_t room = file_.Size();
    if ((end > room && !file_.Grow(std::max(end, room + std::max(kGrowStep, room / 2)))) ||
        !file_.WriteAt(size_, data, length)) {
      why = StoreFailure(file_);
      return false;
    }
  } else {
    const auto* p = static_cast<const uint8_t*>(data);
    memory_.insert(memory_.end(), p, p + length);
  }
  size_ = end;
  return true;
}

int64_t TIESpillBuffer::ReadAt(int64_t pos, void* buffer, int64_t count) const {
  if (count <= 0 || pos < 0 || pos >= size_) return 0;
  const int64_t n = std::min(count, size_ - pos);
  if (!file_.IsOpen()) {
    std::memcpy(buffer, memory_.data() + pos, size_t(n));
    return n;
  }
  return file_.ReadAt(pos, buffer, size_t(n)) ? n : -1;
}

std::vector<uint8_t> TIESpillBuffer::Bytes() const {
  if (!file_.IsOpen()) return memory_;
  std::vector<uint8_t> out(static_cast<size_t>(size_));
  if (ReadAt(0, out.data(), size_) != size_) throw EReadError();
  return out;
}

int64_t TIESpillStream::Read(void* buffer, int64_t count) {
  const int64_t n = buffer_.ReadAt(pos_, buffer, count);
  if (n < 0) throw EReadError();  // the store's disk failed under us: not the end of the data
  pos_ += n;
  return n;
}

int64_t TIESpillStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                       : origin == TSeekOrigin::soCurrent ? pos_
                                                          : buffer_.Size();
  int64_t np;
  if (__builtin_add_overflow(base, offset, &np) || np < 0) throw EStreamError("Invalid stream position");
  pos_ = np;
  return pos_;
}

}  // namespace lightbox
