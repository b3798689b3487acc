// The archive library of this platform: libarchive, for ZIP (and CBZ), 7z, TAR (also compressed) and RAR.
// Entries are walked in the archive's order in one pass; the data of the current entry can be read as it
// goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lightbox {

class TStream;

struct TIEArchiveEntry {
  std::string Name;   // path inside the archive, "/"-separated
  int64_t Size = -1;  // -1 when the archive does not say
  int32_t Index = 0;  // 0-based position among the archive's file entries
};

// Largest entry read into memory.
inline constexpr int64_t kMaxArchiveEntryBytes = int64_t(1) << 30;

// One pass over the file entries of an archive read from a stream (which must outlive the reader).
class TIEArchiveReader {
 public:
  TIEArchiveReader();
  ~TIEArchiveReader();
  TIEArchiveReader(const TIEArchiveReader&) = delete;
  TIEArchiveReader& operator=(const TIEArchiveReader&) = delete;

  // False, with the reason, when the data is not an archive of a supported kind.
  bool Open(TStream& stream, std::string& why);
  // The next file entry (folders, links and the like are passed over). False at the end, or on damaged
  // data with the reason in why.
  bool Next(TIEArchiveEntry& entry, std::string& why);
  // Up to maxBytes of the current entry's data, from its start; complete tells whether that is all of it.
  // Each entry's data can be read once. False, with the reason, on damaged or encrypted data or an entry
  // larger than kMaxArchiveEntryBytes when all of it is asked for.
  bool ReadData(int64_t maxBytes, std::vector<uint8_t>& out, bool& complete, std::string& why);
  // The current entry's size as the archive states it (-1 when it does not): a hint, never a promise.
  int64_t DeclaredSize();
  // After ReadData of a prefix: reads on, appending to out until it holds maxBytes or the entry ends.
  bool ReadMore(int64_t maxBytes, std::vector<uint8_t>& out, bool& complete, std::string& why);

 private:
  bool Append(int64_t maxBytes, std::vector<uint8_t>& out, bool& complete, std::string& why);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lightbox
