#include "streams/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lightbox {

namespace {
int64_t ResolveSeek(int64_t offset, TSeekOrigin origin, int64_t pos, int64_t size) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0 : origin == TSeekOrigin::soCurrent ? pos : size;
  int64_t np;
  if (__builtin_add_overflow(base, offset, &np) || np < 0) throw EStreamError("Invalid stream position");
  return np;
}
}  // namespace

int64_t TStream::Write(const void*, int64_t) {
  throw EWriteError();
}

int64_t TStream::ReadAt(int64_t, void*, int64_t) {
  return -1;
}

int64_t TStream::Size() {
  int64_t pos = Position();
  int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return end;
}

int64_t TStream::Remaining() {
  int64_t left = Size() - Position();
  return left > 0 ? left : 0;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count <= 0) return;
  if (Read(buffer, count) != count) throw EReadError();
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count <= 0) return;
  if (Write(buffer, count) != count) throw EWriteError();
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  uint8_t buf[65536];
  int64_t total = 0;
  bool all = count <= 0;
  while (all || total < count) {
    int64_t want = all ? int64_t(sizeof buf) : std::min<int64_t>(sizeof buf, count - total);
    int64_t got = source.Read(buf, want);
    if (got <= 0) break;
    WriteBuffer(buf, got);
    total += got;
  }
  return total;
}

uint8_t TStream::ReadU8() {
  uint8_t v;
  ReadBuffer(&v, 1);
  return v;
}
uint16_t TStream::ReadU16LE() {
  uint8_t b[2];
  ReadBuffer(b, 2);
  return uint16_t(b[0] | (b[1] << 8));
}
uint16_t TStream::ReadU16BE() {
  uint8_t b[2];
  ReadBuffer(b, 2);
  return uint16_t((b[0] << 8) | b[1]);
}
uint32_t TStream::ReadU32LE() {
  uint8_t b[4];
  ReadBuffer(b, 4);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
uint32_t TStream::ReadU32BE() {
  uint8_t b[4];
  ReadBuffer(b, 4);
  return uint32_t(b[3]) | (uint32_t(b[2]) << 8) | (uint32_t(b[1]) << 16) | (uint32_t(b[0]) << 24);
}
uint64_t TStream::ReadU64LE() {
  uint64_t lo = ReadU32LE();
  uint64_t hi = ReadU32LE();
  return lo | (hi << 32);
}
uint64_t TStream::ReadU64BE() {
  uint64_t hi = ReadU32BE();
  uint64_t lo = ReadU32BE();
  return lo | (hi << 32);
}
bool TStream::TryReadU8(uint8_t& v) {
  return Read(&v, 1) == 1;
}
bool TStream::TryReadU16LE(uint16_t& v) {
  uint8_t b[2];
  if (Read(b, 2) != 2) return false;
  v = uint16_t(b[0] | (b[1] << 8));
  return true;
}
bool TStream::TryReadU32LE(uint32_t& v) {
  uint8_t b[4];
  if (Read(b, 4) != 4) return false;
  v = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  return true;
}

// ---------------------------------------------------------------------------------------------------------

TFileStream::TFileStream(const std::string& fileName) : fileName_(fileName) {
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd_);
    fd_ = -1;
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(err));
  }
  size_ = st.st_size;
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t total = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (total < count) {
    ssize_t got = ::pread(fd_, p + total, size_t(count - total), off_t(pos_ + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EReadError();
    }
    if (got == 0) break;
    total += got;
  }
  pos_ += total;
  return total;
}

int64_t TFileStream::ReadAt(int64_t pos, void* buffer, int64_t count) {
  if (count <= 0 || pos < 0) return 0;
  int64_t total = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (total < count) {
    ssize_t got = ::pread(fd_, p + total, size_t(count - total), off_t(pos + total));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EReadError();
    }
    if (got == 0) break;
    total += got;
  }
  return total;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  pos_ = ResolveSeek(offset, origin, pos_, size_);
  return pos_;
}

int64_t TFileStream::Size() {
  return size_;
}

// ---------------------------------------------------------------------------------------------------------

TMemoryStream::TMemoryStream(const void* data, size_t size)
    : data_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = int64_t(data_.size());
  if (count <= 0 || pos_ >= size) return 0;
  int64_t n = std::min(count, size - pos_);
  std::memcpy(buffer, data_.data() + pos_, size_t(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::ReadAt(int64_t pos, void* buffer, int64_t count) {
  const int64_t size = int64_t(data_.size());
  if (count <= 0 || pos < 0 || pos >= size) return 0;
  const int64_t n = std::min(count, size - pos);
  std::memcpy(buffer, data_.data() + pos, size_t(n));
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int64_t end;
  if (__builtin_add_overflow(pos_, count, &end)) throw EWriteError();
  if (end > int64_t(data_.size())) data_.resize(size_t(end));
  std::memcpy(data_.data() + pos_, buffer, size_t(count));
  pos_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  pos_ = ResolveSeek(offset, origin, pos_, int64_t(data_.size()));
  return pos_;
}

void TMemoryStream::SetSize(int64_t size) {
  data_.resize(size_t(std::max<int64_t>(0, size)));
  if (pos_ > size) pos_ = size;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  data_.clear();
  pos_ = 0;
  source.SetPosition(0);
  CopyFrom(source, 0);
  pos_ = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream f(fileName);
  LoadFromStream(f);
}

// ---------------------------------------------------------------------------------------------------------

int64_t TIEMemoryView::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= size_) return 0;
  int64_t n = std::min(count, size_ - pos_);
  std::memcpy(buffer, data_ + pos_, size_t(n));
  pos_ += n;
  return n;
}

int64_t TIEMemoryView::ReadAt(int64_t pos, void* buffer, int64_t count) {
  if (count <= 0 || pos < 0 || pos >= size_) return 0;
  const int64_t n = std::min(count, size_ - pos);
  std::memcpy(buffer, data_ + pos, size_t(n));
  return n;
}

int64_t TIEMemoryView::Seek(int64_t offset, TSeekOrigin origin) {
  pos_ = ResolveSeek(offset, origin, pos_, size_);
  return pos_;
}

// ---------------------------------------------------------------------------------------------------------

TIEBufferedReadStream::TIEBufferedReadStream(TStream& source, size_t bufferSize)
    : src_(source), buf_(std::max<size_t>(bufferSize, 16)) {
  pos_ = source.Position();
  bufStart_ = pos_;
}

int64_t TIEBufferedReadStream::Size() {
  if (size_ < 0) size_ = src_.Size();
  return size_;
}

bool TIEBufferedReadStream::Fill() {
  src_.SetPosition(pos_);
  bufStart_ = pos_;
  int64_t got = src_.Read(buf_.data(), int64_t(buf_.size()));
  bufLen_ = got > 0 ? size_t(got) : 0;
  return bufLen_ > 0;
}

int64_t TIEBufferedReadStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t total = 0;
  while (total < count) {
    if (pos_ >= bufStart_ && pos_ < bufStart_ + int64_t(bufLen_)) {
      size_t off = size_t(pos_ - bufStart_);
      int64_t n = std::min<int64_t>(count - total, int64_t(bufLen_ - off));
      std::memcpy(out + total, buf_.data() + off, size_t(n));
      total += n;
      pos_ += n;
      continue;
    }
    // Large reads bypass the buffer.
    if (count - total >= int64_t(buf_.size())) {
      src_.SetPosition(pos_);
      int64_t got = src_.Read(out + total, count - total);
      if (got <= 0) break;
      total += got;
      pos_ += got;
      break;
    }
    if (!Fill()) break;
  }
  return total;
}

int64_t TIEBufferedReadStream::ReadAt(int64_t pos, void* buffer, int64_t count) {
  return src_.ReadAt(pos, buffer, count);
}

int64_t TIEBufferedReadStream::Seek(int64_t offset, TSeekOrigin origin) {
  pos_ = ResolveSeek(offset, origin, pos_, origin == TSeekOrigin::soEnd ? Size() : 0);
  return pos_;
}

void TIEBufferedReadStream::SyncSource() {
  src_.SetPosition(pos_);
}

// ---------------------------------------------------------------------------------------------------------

TIEStreamView::TIEStreamView(TStream& source, int64_t offset, int64_t length)
    : src_(source), offset_(std::max<int64_t>(0, offset)), length_(std::max<int64_t>(0, length)) {}

int64_t TIEStreamView::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= length_) return 0;
  int64_t n = std::min(count, length_ - pos_);
  src_.SetPosition(offset_ + pos_);
  int64_t got = src_.Read(buffer, n);
  if (got > 0) pos_ += got;
  return got > 0 ? got : 0;
}

int64_t TIEStreamView::ReadAt(int64_t pos, void* buffer, int64_t count) {
  if (count <= 0 || pos < 0 || pos >= length_) return 0;
  const int64_t got = src_.ReadAt(offset_ + pos, buffer, std::min(count, length_ - pos));
  return got < 0 ? -1 : got;
}

int64_t TIEStreamView::Seek(int64_t offset, TSeekOrigin origin) {
  pos_ = ResolveSeek(offset, origin, pos_, length_);
  return pos_;
}

}  // namespace lightbox
