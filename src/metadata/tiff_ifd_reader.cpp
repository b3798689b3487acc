/*
 * Walks a chain of TIFF directories in a stream, keeps the entries of one directory, and decodes
 * tag values on demand. ReadHeader must run first, or the caller must set the same fields, because
 * byte order, entry layout and inline size steer the later calls. ReadIFD and LoadIFDAt then fill
 * entries_ through SetEntries, and the tag readers find an entry with FindTAG and fetch either one
 * value through GetItem or a whole block through FetchValueBlock. Loading and out-of-line reads
 * move the position of the shared Stream, so each of them sets the position it needs before
 * reading.
 */
#include "metadata/tiff_ifd_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "metadata/text_encoding.h"

namespace lightbox {

namespace {

// Bytes 01 02 give 0x0201 when little is true and 0x0102 otherwise. Working by shifts makes the
// result independent of the machine's own byte order; n of 0 gives 0.
uint64_t LoadUInt(const uint8_t* b, int n, bool little) {
  uint64_t v = 0;
  if (little) {
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[i];
  } else {
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  }
  return v;
}

// Reads exactly n bytes at the stream's position; false on a short read.
bool ReadExact(TStream& s, void* dest, int64_t n) {
  return s.Read(dest, n) == n;
}

// n must not exceed 8, the size of the local buffer. On a short read v keeps its former value.
bool ReadUInt(TStream& s, int n, bool little, uint64_t& v) {
  uint8_t b[8];
  if (!ReadExact(s, b, n)) return false;
  v = LoadUInt(b, n, little);
  return true;
}

// a + b within [0, INT64_MAX], else false.
bool AddPos(int64_t a, uint64_t b, int64_t& out) {
  // Ruling out b above INT64_MAX first makes the cast below lossless, so the overflow check works
  // on the real number.
  if (a < 0 || b > uint64_t(INT64_MAX)) return false;
  return !__builtin_add_overflow(a, int64_t(b), &out);
}

constexpr size_t kMemoryStreamLimit = 1048576;

}  // namespace

// The 0 for an unknown type is a signal to callers: GetItem and ReadArrayIntegers refuse such a
// tag, while the raw readers and ReadString treat its count as a number of bytes.
int32_t TIETIFFIFDReader::TypeSize(uint16_t dataType) {
  switch (dataType) {
    case 1:
    case 2:
    case 6:
    case 7:
    case 14:
    case 15:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;
    default:
      return 0;
  }
}

bool TIETIFFIFDReader::ReadHeader(uint64_t& firstIFD, const TTIFFHeader* ProvidedHeader) {
  firstIFD = 0;
  IsBigTIFF = false;
  DataPosSize = 4;
  if (!Stream) return false;
  int64_t size = Stream->Size();
  if (ProvidedHeader) {
    // Both marks consist of two equal bytes, so this comparison holds whichever way the word was
    // loaded.
    if (ProvidedHeader->Id != 0x4949 && ProvidedHeader->Id != 0x4D4D) return false;
    LittleEndian = ProvidedHeader->Id == 0x4949;
    uint32_t p = ProvidedHeader->PosIFD;
    // PosIFD is taken as the file's bytes loaded by a little-endian machine: offset 8 in an MM
    // file arrives as 0x08000000 and is swapped back to 8.
    if (!LittleEndian) p = __builtin_bswap32(p);
    firstIFD = p;
    return int64_t(firstIFD) < size;
  }
  Stream->SetPosition(StreamBase);
  uint8_t bo[2];
  if (!ReadExact(*Stream, bo, 2)) return false;
  if (bo[0] == 'I' && bo[1] == 'I') {
    LittleEndian = true;
  } else if (bo[0] == 'M' && bo[1] == 'M') {
    LittleEndian = false;
  } else {
    return false;
  }
  uint64_t ver;
  if (!ReadUInt(*Stream, 2, LittleEndian, ver)) return false;
  // Only 43 selects the BigTIFF layout; any other version word is read as a classic header, with a
  // 4-byte offset right behind it.
  if (ver == 43) {
    uint64_t offSize, zero;
    if (!ReadUInt(*Stream, 2, LittleEndian, offSize) || !ReadUInt(*Stream, 2, LittleEndian, zero))
      return false;
    if (offSize != 8 || zero != 0) return false;
    if (!ReadUInt(*Stream, 8, LittleEndian, firstIFD)) return false;
    IsBigTIFF = true;
    DataPosSize = 8;
  } else if (!ReadUInt(*Stream, 4, LittleEndian, firstIFD)) {
    return false;
  }
  return firstIFD != 0 && firstIFD < uint64_t(size);
}

// The walk goes on after the wanted directory is loaded, because ImageCount has to cover the whole
// chain. An ImageIndex past the end therefore returns false with no entries but still yields the
// full count.
bool TIETIFFIFDReader::ReadIFD(int32_t ImageIndex, int32_t& ImageCount, uint64_t Offset) {
  Clear();
  ImageCount = 0;
  if (!Stream) return false;
  const int64_t size = Stream->Size();
  const int countBytes = IsBigTIFF ? 8 : 2;
  const int offsetBytes = IsBigTIFF ? 8 : 4;
  const uint64_t entryBytes = IsBigTIFF ? 20 : 12;
  // Offsets already reached. A chain that links back to one of them would otherwise never end; the
  // size cap bounds memory on very long chains.
  std::unordered_set<uint64_t> visited;
  visited.insert(Offset);
  bool loaded = false;
  uint64_t offset = Offset;
  while (true) {
    int64_t pos;
    uint64_t count = 0;
    if (AddPos(StreamBase, offset, pos) && pos < size) {
      Stream->SetPosition(pos);
      if (!ReadUInt(*Stream, countBytes, LittleEndian, count)) count = 0;
    } else {
      // Nothing to read there: the next-offset read below fails and ends the walk.
      Stream->Seek(0, TSeekOrigin::soEnd);
    }
    uint64_t next;
    // An empty directory is stepped over without being counted, so page numbers refer only to
    // directories with entries. Its next offset follows the count directly. A failed count read
    // also lands here as 0.
    if (count == 0) {
      if (!ReadUInt(*Stream, offsetBytes, LittleEndian, next)) break;
      if (next == offset || visited.count(next) || visited.size() >= kMaxVisitedIFDs) break;
      visited.insert(next);
      offset = next;
      continue;
    }
    // Entries beyond the end of the stream cannot be read: do not reserve room for them.
    int64_t here = Stream->Position();
    uint64_t avail = here < size ? uint64_t(size - here) : 0;
    uint64_t bytes;
    // The overflow test must come first: a BigTIFF count of 2^60 times 20 does not fit in 64 bits,
    // and a wrapped product could look small enough to pass.
    bool fits = !__builtin_mul_overflow(count, entryBytes, &bytes) && bytes <= avail;
    if (!fits) {
      if (ImageCount == ImageIndex && !loaded) {
        // Rounds up so that a cut-off last entry is kept: 30 bytes left at 12 per entry give 3
        // entries in a 36-byte buffer. The zero fill supplies the missing 6 bytes, and SetEntries
        // stays inside the buffer.
        uint64_t keep = (avail + entryBytes - 1) / entryBytes;
        std::vector<uint8_t> raw(keep * entryBytes, 0);
        Stream->Read(raw.data(), int64_t(avail));
        SetEntries(raw.data(), keep);
        loaded = true;
      }
      break;  // the next-offset field is past the end: this directory is not counted
    }
    if (ImageCount == ImageIndex && !loaded) {
      std::vector<uint8_t> raw(bytes, 0);
      Stream->Read(raw.data(), int64_t(bytes));
      SetEntries(raw.data(), count);
      loaded = true;
    } else {
      Stream->Seek(int64_t(bytes), TSeekOrigin::soCurrent);
    }
    // A directory whose next offset cannot be read is not counted, yet its entries stay loaded, so
    // the result can be true for an index equal to ImageCount.
    if (!ReadUInt(*Stream, offsetBytes, LittleEndian, next)) break;
    int64_t nextPos;
    // A bad link ends the chain instead of failing the call, so the current directory is still
    // counted below. Offsets under 8 would point into the file header.
    if (visited.count(next) || visited.size() >= kMaxVisitedIFDs) next = 0;
    if (next < 8 || !AddPos(StreamBase, next, nextPos) || nextPos >= size) next = 0;
    ++ImageCount;
    if (CountedOffsets) CountedOffsets->push_back(offset);
    if (next == 0) break;
    visited.insert(next);
    offset = next;
  }
  return loaded;
}

// Stricter than ReadIFD: a directory whose entries do not all fit is refused rather than loaded in
// part. The next offset is not read, and after a failure the reader holds no entries.
bool TIETIFFIFDReader::LoadIFDAt(uint64_t Offset) {
  Clear();
  if (!Stream) return false;
  const int64_t size = Stream->Size();
  int64_t pos;
  if (!AddPos(StreamBase, Offset, pos) || pos >= size) return false;
  Stream->SetPosition(pos);
  uint64_t count = 0;
  if (!ReadUInt(*Stream, IsBigTIFF ? 8 : 2, LittleEndian, count) || count == 0) return false;
  const uint64_t entryBytes = IsBigTIFF ? 20 : 12;
  const int64_t here = Stream->Position();
  const uint64_t avail = here < size ? uint64_t(size - here) : 0;
  uint64_t bytes;
  if (__builtin_mul_overflow(count, entryBytes, &bytes) || bytes > avail) return false;
  std::vector<uint8_t> raw(bytes, 0);
  if (Stream->Read(raw.data(), int64_t(bytes)) != int64_t(bytes)) return false;
  SetEntries(raw.data(), count);
  return true;
}

// raw must hold count whole entries. A classic entry is tag 2, type 2, count 4, value 4 bytes; a
// BigTIFF entry is 2, 2, 8, 8. DataType and DataNum have to be set before ValuesAreOffset is asked
// about the entry.
void TIETIFFIFDReader::SetEntries(const uint8_t* raw, uint64_t count) {
  const size_t entryBytes = IsBigTIFF ? 20 : 12;
  entries_.resize(size_t(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* r = raw + i * entryBytes;
    TIFDEntry& e = entries_[size_t(i)];
    e.IdTag = uint16_t(LoadUInt(r, 2, LittleEndian));
    e.DataType = uint16_t(LoadUInt(r + 2, 2, LittleEndian));
    e.DataNum = LoadUInt(r + 4, IsBigTIFF ? 8 : 4, LittleEndian);
    std::memcpy(e.ValueField, r + (IsBigTIFF ? 12 : 8), size_t(DataPosSize));
    // Inline values keep the file's byte order; DataPos then shows the raw field as a native number.
    e.DataPos = LoadUInt(e.ValueField, DataPosSize, ValuesAreOffset(e) ? LittleEndian : true);
  }
  NumTags = int32_t(count);
}

// Decides whether the value field holds the values or their offset. Three SHORTs take 6 bytes: an
// offset in classic TIFF, inline in BigTIFF. A length that overflows cannot be inline.
bool TIETIFFIFDReader::ValuesAreOffset(const TIFDEntry& e) const {
  uint64_t len;
  if (__builtin_mul_overflow(e.DataNum, uint64_t(TypeSize(e.DataType)), &len)) return true;
  // Matters for unknown types, whose size of 0 makes len 0: a classic entry with more than 4 of
  // them still counts as out of line.
  if (!IsBigTIFF && e.DataNum > 4) return true;
  return len > uint64_t(DataPosSize);
}

// A linear scan, so the entries need not be sorted by tag.
int32_t TIETIFFIFDReader::FindTAG(uint16_t tagID) const {
  for (int32_t i = 0; i < NumTags; ++i)
    if (entries_[size_t(i)].IdTag == tagID) return i;
  return -1;
}

// The pointer refers into entries_ and is valid only until the next load, Assign or Clear.
const TIFDEntry* TIETIFFIFDReader::Entry(int32_t tagIndex) const {
  if (tagIndex < 0 || tagIndex >= NumTags) return nullptr;
  return &entries_[size_t(tagIndex)];
}

uint16_t TIETIFFIFDReader::GetTagID(int32_t tagIndex) const {
  const TIFDEntry* e = Entry(tagIndex);
  return e ? e->IdTag : 0;
}
uint64_t TIETIFFIFDReader::GetDataNum(int32_t tagIndex) const {
  const TIFDEntry* e = Entry(tagIndex);
  return e ? e->DataNum : 0;
}
uint16_t TIETIFFIFDReader::GetDataType(int32_t tagIndex) const {
  const TIFDEntry* e = Entry(tagIndex);
  return e ? e->DataType : 0;
}
uint64_t TIETIFFIFDReader::GetDataPos(int32_t tagIndex) const {
  const TIFDEntry* e = Entry(tagIndex);
  return e ? e->DataPos : 0;
}
uint64_t TIETIFFIFDReader::GetDataLengthInBytes(int32_t tagIndex) const {
  const TIFDEntry* e = Entry(tagIndex);
  if (!e) return 0;
  uint64_t len;
  // The saturated value lets ReadArrayIntegers recognise an impossible length instead of working
  // with a wrapped one.
  if (__builtin_mul_overflow(e->DataNum, uint64_t(TypeSize(e->DataType)), &len)) return UINT64_MAX;
  return len;
}

// Copies len value bytes starting byteOffset bytes into the entry's values; false when outside the stream.
bool TIETIFFIFDReader::ReadValueBytes(const TIFDEntry& e, uint64_t byteOffset, void* dest, size_t len) {
  if (!ValuesAreOffset(e)) {
    if (byteOffset + len > uint64_t(DataPosSize)) return false;
    std::memcpy(dest, e.ValueField + byteOffset, len);
    return true;
  }
  if (!Stream) return false;
  int64_t pos;
  // Both sums are checked, since DataPos and the byte offset come from file data and could
  // overflow a signed position.
  if (!AddPos(StreamBase, e.DataPos, pos) || !AddPos(pos, byteOffset, pos)) return false;
  Stream->SetPosition(pos);
  return ReadExact(*Stream, dest, int64_t(len));
}

// Returns the value zero-extended; sign handling is left to ReadInteger and ReadRational.
uint64_t TIETIFFIFDReader::DecodeItem(uint16_t type, const uint8_t* b) const {
  bool le = LittleEndian;
  switch (type) {
    case 3:
    case 8:
      return LoadUInt(b, 2, le);
    case 4:
    case 9:
    case 11:
    case 13:
      return LoadUInt(b, 4, le);
    case 5:
    case 10:
      // Each half is swapped on its own, which keeps the numerator low in both byte orders: 300/2
      // becomes 0x000000020000012C. Loading 8 bytes at once would exchange the halves in
      // big-endian files.
      return LoadUInt(b, 4, le) | (LoadUInt(b + 4, 4, le) << 32);
    case 12:
    case 16:
    case 17:
    case 18:
      return LoadUInt(b, 8, le);
    default:
      return LoadUInt(b, TypeSize(type), true);
  }
}

uint64_t TIETIFFIFDReader::GetItem(int32_t tagIndex, uint64_t dataIndex) {
  const TIFDEntry* e = Entry(tagIndex);
  if (!e || dataIndex >= e->DataNum) return 0;
  int32_t s = TypeSize(e->DataType);
  if (s == 0) return 0;
  uint64_t off;
  if (__builtin_mul_overflow(dataIndex, uint64_t(s), &off)) return 0;
  uint8_t b[8] = {};
  if (!ReadValueBytes(*e, off, b, size_t(s))) return 0;
  return DecodeItem(e->DataType, b);
}

// The default covers only a missing tag. When the tag exists but the value cannot be read,
// GetItem's 0 is returned.
int64_t TIETIFFIFDReader::ReadInteger(uint16_t tagID, int64_t defaultValue, uint64_t index) {
  int32_t t = FindTAG(tagID);
  if (t < 0) return defaultValue;
  uint64_t v = GetItem(t, index);
  switch (GetDataType(t)) {
    case 5: {
      uint32_t num = uint32_t(v), den = uint32_t(v >> 32);
      return den == 0 ? int64_t(num) : int64_t(num / den);
    }
    case 10: {
      // Dividing in 64 bits keeps -2147483648 / -1 from overflowing. The quotient is cut toward
      // zero, so -9/2 gives -4.
      int64_t num = int32_t(uint32_t(v)), den = int32_t(uint32_t(v >> 32));
      return den == 0 ? num : num / den;
    }
    case 6:
      return int8_t(uint8_t(v));
    case 8:
      // GetItem delivers 0xFFFB for a stored -5; narrowing to the signed type restores the sign.
      return int16_t(uint16_t(v));
    case 9:
      return int32_t(uint32_t(v));
    default:
      // Floating-point types end up here too and yield their bit pattern, not a converted number.
      return int64_t(v);
  }
}

// The field type is not checked. A plain SHORT 640 has an empty high half, which counts as
// denominator 1, and so reads as 640.0.
double TIETIFFIFDReader::ReadRational(uint16_t tagID, uint64_t index, double defaultValue) {
  int32_t t = FindTAG(tagID);
  if (t < 0) return defaultValue;
  uint64_t v = GetItem(t, index);
  int32_t num = int32_t(uint32_t(v)), den = int32_t(uint32_t(v >> 32));
  if (den == 0) den = 1;
  return double(num) / double(den);
}

// Same split with unsigned halves: a stored -9/2 reads as 4294967287/2 here.
double TIETIFFIFDReader::ReadURational(uint16_t tagID, uint64_t index, double defaultValue) {
  int32_t t = FindTAG(tagID);
  if (t < 0) return defaultValue;
  uint64_t v = GetItem(t, index);
  uint32_t num = uint32_t(v), den = uint32_t(v >> 32);
  if (den == 0) den = 1;
  return double(num) / double(den);
}

// The whole value block of an entry (length bytes), inline or from the stream; false when it does not fit.
bool TIETIFFIFDReader::FetchValueBlock(const TIFDEntry& e, uint64_t length, std::vector<uint8_t>& out) {
  out.clear();
  if (!ValuesAreOffset(e)) {
    if (length > uint64_t(DataPosSize)) return false;
    out.assign(e.ValueField, e.ValueField + length);
    return true;
  }
  if (!Stream) return false;
  int64_t size = Stream->Size(), pos, end;
  // Checking the end against the stream before resizing keeps a huge claimed length from causing a
  // huge allocation.
  if (!AddPos(StreamBase, e.DataPos, pos) || !AddPos(pos, length, end) || end > size) return false;
  out.resize(length);
  Stream->SetPosition(pos);
  if (!ReadExact(*Stream, out.data(), int64_t(length))) {
    out.clear();
    return false;
  }
  return true;
}

// Values stay as DecodeItem packs them: an SSHORT of -5 arrives as 65531, and a rational as both
// halves in one number.
std::vector<int64_t> TIETIFFIFDReader::ReadArrayIntegers(uint16_t tagID) {
  std::vector<int64_t> result;
  int32_t t = FindTAG(tagID);
  if (t < 0) return result;
  const TIFDEntry& e = entries_[size_t(t)];
  int32_t s = TypeSize(e.DataType);
  uint64_t len = GetDataLengthInBytes(t);
  std::vector<uint8_t> block;
  // The result is sized only after the block was fetched, so DataNum is by then bounded by bytes
  // that exist.
  if (s == 0 || len == UINT64_MAX || !FetchValueBlock(e, len, block)) return result;
  // One read for the whole block: strip tables of big files hold many thousands of values.
  result.resize(e.DataNum);
  for (uint64_t i = 0; i < e.DataNum; ++i) result[i] = int64_t(DecodeItem(e.DataType, block.data() + i * s));
  return result;
}

// The caller owns the returned copy; Size is 0 whenever the result is null.
std::unique_ptr<uint8_t[]> TIETIFFIFDReader::ReadRawData(uint16_t tagID, int64_t& Size) {
  Size = 0;
  std::vector<uint8_t> v = ReadRawDataAsArrayOfByte(tagID);
  if (v.empty()) return nullptr;
  auto p = std::make_unique<uint8_t[]>(v.size());
  std::memcpy(p.get(), v.data(), v.size());
  Size = int64_t(v.size());
  return p;
}

std::vector<uint8_t> TIETIFFIFDReader::ReadRawDataAsArrayOfByte(uint16_t tagID) {
  std::vector<uint8_t> out;
  int32_t t = FindTAG(tagID);
  if (t < 0 || !Stream) return out;
  const TIFDEntry& e = entries_[size_t(t)];
  // An unknown type has no element size, so its count is taken as the byte length.
  uint64_t len = TypeSize(e.DataType) ? GetDataLengthInBytes(t) : e.DataNum;
  if (len >= uint64_t(Stream->Size())) return out;
  FetchValueBlock(e, len, out);
  return out;
}

std::unique_ptr<TStream> TIETIFFIFDReader::ReadRawDataAsStream(uint16_t tagID) {
  int32_t t = FindTAG(tagID);
  if (t < 0 || !Stream) return nullptr;
  const TIFDEntry& e = entries_[size_t(t)];
  uint64_t len = TypeSize(e.DataType) ? GetDataLengthInBytes(t) : e.DataNum;
  if (len >= uint64_t(Stream->Size())) return nullptr;
  if (len < kMemoryStreamLimit) return std::make_unique<TMemoryStream>(ReadRawDataAsArrayOfByte(tagID));
  int64_t pos, end;
  // Below this point DataPos is used as a file position, which is valid only for out-of-line
  // values.
  if (!ValuesAreOffset(e) || !AddPos(StreamBase, e.DataPos, pos) || !AddPos(pos, len, end) ||
      end > Stream->Size())
    return nullptr;
  // Large blocks go to a temporary file that is unlinked once open, so nothing is left behind.
  std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/~ietreaXXXXXX";
  // mkstemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return nullptr;
  // From here f owns the descriptor and fclose closes it; only the failure branch has to close fd
  // itself.
  std::FILE* f = fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(name.data());
    return nullptr;
  }
  Stream->SetPosition(pos);
  // Copying in 64 KiB pieces keeps memory use independent of the block's size.
  std::vector<uint8_t> buf(65536);
  uint64_t left = len;
  bool ok = true;
  while (left > 0 && ok) {
    int64_t want = int64_t(std::min<uint64_t>(left, buf.size()));
    ok = ReadExact(*Stream, buf.data(), want) && std::fwrite(buf.data(), 1, size_t(want), f) == size_t(want);
    left -= uint64_t(want);
  }
  // fclose stands first so that it also runs after a failed copy. Its result matters because
  // buffered bytes may be written only now.
  ok = (std::fclose(f) == 0) && ok;
  std::unique_ptr<TStream> result;
  if (ok) {
    // The file must be opened by name before the unlink below; the open stream then keeps the data
    // reachable. Catching the error here makes sure the unlink still happens.
    try {
      result = std::make_unique<TFileStream>(std::string(name.data()));
    } catch (const EStreamError&) {
      result.reset();
    }
  }
  ::unlink(name.data());
  return result;
}

std::string TIETIFFIFDReader::ReadString(uint16_t tagID, bool truncToEZ) {
  std::string s;
  int32_t t = FindTAG(tagID);
  if (t < 0 || !Stream) return s;
  const TIFDEntry& e = entries_[size_t(t)];
  if (e.DataNum >= uint64_t(Stream->Size())) return s;
  int32_t ts = TypeSize(e.DataType);
  // Byte-sized and unknown types are copied as they are. Wider types go through ReadArrayIntegers
  // and keep the low byte of each value, so a SHORT 65 becomes "A".
  if (ts <= 1) {
    std::vector<uint8_t> block;
    if (!FetchValueBlock(e, e.DataNum, block)) return s;
    s.assign(block.begin(), block.end());
  } else {
    std::vector<int64_t> v = ReadArrayIntegers(tagID);
    for (int64_t c : v) s.push_back(char(uint8_t(c)));
  }
  if (truncToEZ) {
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
  }
  return s;
}

std::u16string TIETIFFIFDReader::ReadWideString(uint16_t tagID) {
  std::u16string s;
  int32_t t = FindTAG(tagID);
  if (t < 0 || !Stream) return s;
  const TIFDEntry& e = entries_[size_t(t)];
  if (e.DataNum < 2 || e.DataNum >= uint64_t(Stream->Size())) return s;
  std::vector<int64_t> v = ReadArrayIntegers(tagID);
  // A size that differs from the count means the values could not be fetched.
  if (v.size() != e.DataNum) return s;
  // Leaves out a two-byte terminator: 8 values give 3 characters, and 2 values give none. The pair
  // AC 20 becomes 0x20AC whatever the file's byte order.
  uint64_t n = (e.DataNum - 2) / 2;
  s.reserve(n);
  for (uint64_t i = 0; i < n; ++i) s.push_back(char16_t((v[2 * i] & 0xFF) | ((v[2 * i + 1] & 0xFF) << 8)));
  return s;
}

// Both readers then use the same Stream, which has to outlive each of them. CountedOffsets is not
// taken over.
void TIETIFFIFDReader::Assign(const TIETIFFIFDReader& Source) {
  if (&Source == this) return;
  LittleEndian = Source.LittleEndian;
  Stream = Source.Stream;
  StreamBase = Source.StreamBase;
  IsBigTIFF = Source.IsBigTIFF;
  DataPosSize = Source.DataPosSize;
  NumTags = Source.NumTags;
  entries_ = Source.entries_;
}

// Leaves byte order and layout alone, because both loaders call this first and then depend on
// those fields.
void TIETIFFIFDReader::Clear() {
  entries_.clear();
  entries_.shrink_to_fit();
  NumTags = 0;
}

std::string IEUTF16ToUTF8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i skips the low half just used.
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

}  // namespace lightbox
