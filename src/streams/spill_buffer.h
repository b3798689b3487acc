// Bytes that arrive in pieces (a download, an archive entry), kept in memory while they are few and moved to
// the temporary-file store once they pass a threshold, so that a large body costs disk rather than memory.
// The file is read back with positioned reads, not mapped: a decoder that walks the whole body then holds
// only its own buffers, not the body's pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/memory.h"
#include "streams/streams.h"

namespace lightbox {

class TIESpillBuffer {
 public:
  // Bytes held in memory before the rest goes to the file store.
  static constexpr int64_t kDefaultSpillBytes = int64_t(16) << 20;
  // Most room reserved ahead of the bytes that have arrived, so that a lying size costs no disk.
  static constexpr int64_t kMaxAhead = int64_t(64) << 20;

  explicit TIESpillBuffer(int64_t spillAt = kDefaultSpillBytes) : spillAt_(spillAt) {}
  TIESpillBuffer(const TIESpillBuffer&) = delete;
  TIESpillBuffer& operator=(const TIESpillBuffer&) = delete;

  // Empties the buffer for a new body, spilling past spillAt bytes.
  void Reset(int64_t spillAt);
  void Clear() { Reset(spillAt_); }

  // A size announced before the bytes (only a hint: room still follows the bytes that arrive). Over the
  // threshold the bytes go to the file from here on, with room reserved for at most kMaxAhead of them;
  // below it the memory is reserved.
  bool Expect(int64_t size, std::string& why);
  // Adds bytes at the end. False, with the reason, when the file store cannot take them.
  bool Append(const void* data, size_t length, std::string& why);
  // Ends the writing; no bytes can be added after it.
  void Finish() { finished_ = true; }

  int64_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Whether the bytes went to the file store.
  bool Spilled() const { return file_.IsOpen(); }
  // Up to count bytes from pos; the number read (0 past the end, -1 on a read error). Safe from several
  // threads at once once the writing has ended.
  int64_t ReadAt(int64_t pos, void* buffer, int64_t count) const;
  // Every byte, copied (small bodies and tests).
  std::vector<uint8_t> Bytes() const;

 private:
  bool Spill(int64_t room, std::string& why);

  int64_t spillAt_;
  int64_t size_ = 0;
  std::vector<uint8_t> memory_;
  PlatformTempFile file_;
  bool finished_ = false;
};

// A read-only stream over a buffer that outlives it; each stream has its own position.
class TIESpillStream : public TStream {
 public:
  explicit TIESpillStream(const TIESpillBuffer& buffer) : buffer_(buffer) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t ReadAt(int64_t pos, void* buffer, int64_t count) override {
    return buffer_.ReadAt(pos, buffer, count);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return buffer_.Size(); }

 private:
  const TIESpillBuffer& buffer_;
  int64_t pos_ = 0;
};

}  // namespace lightbox
