// The stream family every reader reads from.
//
// Read returns how many bytes it got (fewer at the end of the data, never past it); ReadBuffer raises
// EReadError on a short read. Positions and sizes are 64-bit.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lightbox {

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EReadError : public EStreamError {
 public:
  EReadError() : EStreamError("Stream read error") {}
};
class EWriteError : public EStreamError {
 public:
  EWriteError() : EStreamError("Stream write error") {}
};
class EFOpenError : public EStreamError {
 public:
  explicit EFOpenError(const std::string& msg) : EStreamError(msg) {}
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to count bytes; returns the number read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes count bytes; streams that cannot be written raise EWriteError.
  virtual int64_t Write(const void* buffer, int64_t count);
  // Returns the new position. Seeking past the end is allowed; reads there return 0.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  // Reads up to count bytes at pos, leaving the position alone; several threads may call it at once. -1
  // when the stream cannot (the caller then reads under a lock of its own).
  virtual int64_t ReadAt(int64_t pos, void* buffer, int64_t count);

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  // Bytes from the position to the end (0 when the position is past the end).
  int64_t Remaining();

  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes (all remaining when count <= 0) from source; returns bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);

  // Fixed-size reads; they raise EReadError at the end of the data.
  uint8_t ReadU8();
  uint16_t ReadU16LE();
  uint16_t ReadU16BE();
  uint32_t ReadU32LE();
  uint32_t ReadU32BE();
  uint64_t ReadU64LE();
  uint64_t ReadU64BE();

  // Non-raising forms: false on a short read (the position has still moved by what was read).
  bool TryReadU8(uint8_t& v);
  bool TryReadU16LE(uint16_t& v);
  bool TryReadU32LE(uint32_t& v);
};

// Read-only file stream (opened with O_CLOEXEC). Open failures raise EFOpenError naming the file.
class TFileStream : public TStream {
 public:
  explicit TFileStream(const std::string& fileName);
  ~TFileStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t ReadAt(int64_t pos, void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
  int fd_ = -1;
  int64_t pos_ = 0;
  int64_t size_ = 0;
};

// Growable in-memory stream that owns its bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
  TMemoryStream(const void* data, size_t size);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t ReadAt(int64_t pos, void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return int64_t(data_.size()); }
  void SetSize(int64_t size);
  std::vector<uint8_t>& Data() { return data_; }
  const std::vector<uint8_t>& Data() const { return data_; }
  void LoadFromStream(TStream& source);
  void LoadFromFile(const std::string& fileName);

 private:
  std::vector<uint8_t> data_;
  int64_t pos_ = 0;
};

// Read-only stream over memory owned by someone else.
class TIEMemoryView : public TStream {
 public:
  TIEMemoryView(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(int64_t(size)) {}
  int64_t Read(void* buffer, int64_t count) override;
  int64_t ReadAt(int64_t pos, void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }

 private:
  const uint8_t* data_;
  int64_t size_;
  int64_t pos_ = 0;
};

// Read buffer in front of another stream (8,192 and 65,536 bytes are the sizes used). The source position is
// left undefined while the buffer is in use; Seek on the buffered stream is always exact.
class TIEBufferedReadStream : public TStream {
 public:
  TIEBufferedReadStream(TStream& source, size_t bufferSize);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t ReadAt(int64_t pos, void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  // Puts the source at the logical position (for handing the source back to other code).
  void SyncSource();
  // The stream read through the buffer.
  TStream& Source() { return src_; }

 private:
  bool Fill();
  TStream& src_;
  std::vector<uint8_t> buf_;
  int64_t bufStart_ = 0;  // source offset of buf_[0]
  size_t bufLen_ = 0;
  int64_t pos_ = 0;
  int64_t size_ = -1;
};

// A bounded region [offset, offset + length) of another stream, seen as a stream of its own starting at 0.
class TIEStreamView : public TStream {
 public:
  TIEStreamView(TStream& source, int64_t offset, int64_t length);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t ReadAt(int64_t pos, void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return length_; }

 private:
  TStream& src_;
  int64_t offset_;
  int64_t length_;
  int64_t pos_ = 0;
};

}  // namespace lightbox
