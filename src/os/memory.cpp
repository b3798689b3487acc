#include "os/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace lightbox {

int64_t PlatformTotalPhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return -1;
  if (int64_t(pages) > INT64_MAX / pageSize) return -1;
  return int64_t(pages) * pageSize;
}

size_t PlatformPageSize() {
  static const size_t size = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? size_t(p) : size_t(4096);
  }();
  return size;
}

void* PlatformAllocPages(size_t size) {
  if (size == 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Large images are written once from start to end; huge pages cut the page-fault cost of a fresh buffer
  // several times over. Advice only: without transparent huge pages this does nothing.
  if (size >= (size_t(4) << 20)) madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void PlatformFreePages(void* p, size_t size) {
  if (p) munmap(p, size);
}

PlatformTempFile::~PlatformTempFile() {
  Close();
}

std::vector<std::string> PlatformTempFileFolders() {
  std::vector<std::string> dirs;
  auto add = [&](std::string d) {
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
  };
  // The user's choice first; then disk-backed places, since /tmp is often a RAM disk, which would defeat
  // a store meant for images larger than memory.
  if (const char* t = std::getenv("TMPDIR"); t && *t) add(t);
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x && x[0] == '/') {
    add(std::string(x) + "/lightbox");
  } else if (const char* h = std::getenv("HOME"); h && *h && h[0] == '/') {
    add(std::string(h) + "/.cache/lightbox");
  }
  add("/var/tmp");
  add("/tmp");
  return dirs;
}

namespace {

// Bytes a non-root user may still write in the folder's file system, -1 when it cannot be asked.
int64_t FreeBytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return -1;
  return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

// Gives the file its blocks. Where the file system cannot allocate without writing, zeros are written: a
// sparse file would turn a full disk into SIGBUS on the first store to a mapped page.
int ReserveSpace(int fd, int64_t from, int64_t size) {
  int rc = posix_fallocate(fd, off_t(from), off_t(size - from));
  if (rc != EINVAL && rc != EOPNOTSUPP) return rc;
  std::vector<uint8_t> zeros(size_t(1) << 20, 0);
  for (int64_t at = from; at < size;) {
    const size_t n = size_t(std::min<int64_t>(int64_t(zeros.size()), size - at));
    const ssize_t got = pwrite(fd, zeros.data(), n, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? errno : ENOSPC;
    at += got;
  }
  return 0;
}

}  // namespace

bool PlatformTempFile::Create(int64_t size) {
  return Create(size, PlatformTempFileFolders());
}

bool PlatformTempFile::Create(int64_t size, const std::vector<std::string>& folders) {
  Close();
  failure_.clear();
  if (size <= 0) return false;
  auto passOver = [&](const std::string& dir, const std::string& why) {
    failure_ += (failure_.empty() ? "" : "; ") + dir + ": " + why;
  };
  for (const std::string& dir : folders) {
    std::error_code ec;
    if (dir.find("/lightbox") != std::string::npos) std::filesystem::create_directories(dir, ec);
    const int64_t free = FreeBytes(dir);
    if (free >= 0 && free < size) {  // fail over to the next place with room
      passOver(dir, "only " + std::to_string(free >> 20) + " MB free");
      continue;
    }
    std::string name = dir + "/IMGXXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      passOver(dir, std::strerror(errno));
      continue;
    }
    unlink(name.c_str());
    if (const int rc = ReserveSpace(fd, 0, size); rc != 0) {
      passOver(dir, std::strerror(rc));
      ::close(fd);
      continue;
    }
    fd_ = fd;
    size_ = size;
    folder_ = dir;
    return true;
  }
  if (failure_.empty()) failure_ = "no temporary folder";
  return false;
}

bool PlatformTempFile::Grow(int64_t size) {
  if (fd_ < 0) return false;
  if (size <= size_) return true;
  if (const int rc = ReserveSpace(fd_, size_, size); rc != 0) {
    failure_ = folder_ + ": " + std::strerror(rc);
    return false;
  }
  size_ = size;
  return true;
}

bool PlatformTempFile::WriteAt(int64_t offset, const void* data, size_t length) {
  if (fd_ < 0 || offset < 0 || offset > size_ || int64_t(length) > size_ - offset) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = pwrite(fd_, p, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ = folder_ + ": " + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    p += n;
    offset += n;
    length -= size_t(n);
  }
  return true;
}

bool PlatformTempFile::ReadAt(int64_t offset, void* data, size_t length) const {
  if (fd_ < 0 || offset < 0 || offset > size_ || int64_t(length) > size_ - offset) return false;
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = pread(fd_, p, length, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    length -= size_t(n);
  }
  return true;
}

void PlatformTempFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  folder_.clear();
}

uint8_t* PlatformTempFile::Map(int64_t offset, size_t length, bool writable) {
  if (fd_ < 0 || offset < 0 || length == 0 || offset > size_ || int64_t(length) > size_ - offset)
    return nullptr;
  const int64_t page = int64_t(PlatformPageSize());
  int64_t start = offset / page * page;
  size_t delta = size_t(offset - start);
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* p = mmap(nullptr, length + delta, prot, MAP_SHARED, fd_, off_t(start));
  if (p == MAP_FAILED) return nullptr;
  return static_cast<uint8_t*>(p) + delta;
}

void PlatformTempFile::Unmap(uint8_t* address, size_t length) {
  if (!address) return;
  const uintptr_t page = PlatformPageSize();
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  uintptr_t start = a / page * page;
  munmap(reinterpret_cast<void*>(start), length + (a - start));
}

}  // namespace lightbox
