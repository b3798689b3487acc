// Operating-system memory services used by the image buffer: total physical memory, page-granular blocks and
// the temporary-file store behind file-backed bitmaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lightbox {

// Total physical memory in bytes, or -1 when it cannot be obtained.
int64_t PlatformTotalPhysicalMemory();

// Size of one memory page.
size_t PlatformPageSize();

// Anonymous page-granular memory from the operating system (untouched until written); nullptr on failure.
void* PlatformAllocPages(size_t size);
void PlatformFreePages(void* p, size_t size);

// An unlinked temporary file of a fixed size whose regions are mapped on demand. The file has no name once
// created, so nothing is left behind whatever happens to the process.
class PlatformTempFile {
 public:
  PlatformTempFile() = default;
  ~PlatformTempFile();
  PlatformTempFile(const PlatformTempFile&) = delete;
  PlatformTempFile& operator=(const PlatformTempFile&) = delete;

  // Creates the file (name prefix "IMG") with room reserved for size bytes, in the first folder of
  // PlatformTempFileFolders() (or of `folders`) whose file system has the room. The blocks are reserved
  // before anything is mapped, so a full disk fails here and never as a fault while a row is written.
  bool Create(int64_t size);
  bool Create(int64_t size, const std::vector<std::string>& folders);
  // Where the open file was made.
  const std::string& Folder() const { return folder_; }
  // After a failed Create: why each folder was passed over ("FOLDER: reason; ...").
  const std::string& Failure() const { return failure_; }
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Size() const { return size_; }

  // Makes the open file size bytes long (never shorter), the new blocks reserved as by Create; false, with
  // the reason in Failure(), when its file system has no room.
  bool Grow(int64_t size);
  // Writes (reads) length bytes at offset, which must lie within Size(); false on an I/O error. Reads may
  // run on several threads at once.
  bool WriteAt(int64_t offset, const void* data, size_t length);
  bool ReadAt(int64_t offset, void* data, size_t length) const;

  // Maps length bytes at offset (any alignment); returns the address of offset, nullptr on failure. The
  // mapping is released with Unmap(address, length).
  uint8_t* Map(int64_t offset, size_t length, bool writable);
  static void Unmap(uint8_t* address, size_t length);

 private:
  int fd_ = -1;
  int64_t size_ = 0;
  std::string folder_;
  std::string failure_;
};

// The folders the temporary-file store tries, in order: $TMPDIR, $XDG_CACHE_HOME/lightbox (or
// ~/.cache/lightbox), /var/tmp, /tmp.
std::vector<std::string> PlatformTempFileFolders();

}  // namespace lightbox
