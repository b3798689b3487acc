// One TIFF image file directory in memory, with typed tag access in either byte order.
//
// Used by the TIFF reader, by the content probes and by the EXIF parsers of other formats. Offsets in the
// file are relative to StreamBase. Values are fetched from the stream on demand; only the entries of the
// loaded directory are kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "streams/streams.h"

namespace lightbox {

// The 8-byte classic header: byte-order word, version word, first-IFD offset.
struct TTIFFHeader {
  uint16_t Id = 0;
  uint16_t Ver = 0;
  uint32_t PosIFD = 0;
};

// One directory entry. DataPos is the offset of the values when they do not fit inline; ValueField keeps the
// raw bytes of the field as stored (inline values stay in the file's byte order until GetItem swaps them).
struct TIFDEntry {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  uint64_t DataNum = 0;
  uint64_t DataPos = 0;
  uint8_t ValueField[8] = {};
};

class TIETIFFIFDReader {
 public:
  TIETIFFIFDReader() = default;
  virtual ~TIETIFFIFDReader() = default;
  TIETIFFIFDReader(const TIETIFFIFDReader&) = delete;
  TIETIFFIFDReader& operator=(const TIETIFFIFDReader&) = delete;

  bool LittleEndian = true;
  TStream* Stream = nullptr;  // not owned
  int64_t StreamBase = 0;
  bool IsBigTIFF = false;
  int32_t DataPosSize = 4;
  int32_t NumTags = 0;

  // Size in bytes of one value of a field type (0 for unknown types).
  static int32_t TypeSize(uint16_t dataType);

  // Reads the file header at StreamBase (or takes ProvidedHeader instead, classic layout): sets LittleEndian,
  // IsBigTIFF and DataPosSize and returns the first directory offset in firstIFD. False when the header is
  // refused: bad byte order, a BigTIFF offset size other than 8, a zero first offset read from the stream, or
  // a first offset not below the stream size.
  bool ReadHeader(uint64_t& firstIFD, const TTIFFHeader* ProvidedHeader = nullptr);

  // Walks the chain from Offset, loads directory number ImageIndex and counts the non-empty directories of
  // the chain into ImageCount. True when the requested directory was loaded.
  virtual bool ReadIFD(int32_t ImageIndex, int32_t& ImageCount, uint64_t Offset);
  // When set, ReadIFD appends the offset of every directory it counts, in chain order.
  std::vector<uint64_t>* CountedOffsets = nullptr;
  // Loads the entries of the directory at Offset, one ReadIFD counted, without walking the chain. False
  // when no directory can be loaded there.
  bool LoadIFDAt(uint64_t Offset);

  // Index of the first entry with that tag number, or -1.
  int32_t FindTAG(uint16_t tagID) const;

  // Entry fields (0 for an index out of range).
  uint16_t GetTagID(int32_t tagIndex) const;
  uint64_t GetDataNum(int32_t tagIndex) const;
  uint16_t GetDataType(int32_t tagIndex) const;
  uint64_t GetDataPos(int32_t tagIndex) const;
  uint64_t GetDataLengthInBytes(int32_t tagIndex) const;  // count x type size (saturated)
  const TIFDEntry* Entry(int32_t tagIndex) const;

  // Value number dataIndex in native order; rationals as numerator (low half) and denominator (high half).
  // 0 when dataIndex is past the count, the type is unknown, or the value lies outside the stream.
  uint64_t GetItem(int32_t tagIndex, uint64_t dataIndex);

  // Integer value: default when the tag is missing, the truncated quotient for rationals, signed types
  // sign-extended.
  int64_t ReadInteger(uint16_t tagID, int64_t defaultValue, uint64_t index = 0);
  // Rational value; a zero denominator counts as 1.
  double ReadRational(uint16_t tagID, uint64_t index, double defaultValue);
  double ReadURational(uint16_t tagID, uint64_t index, double defaultValue);
  // Every value of the tag; empty when missing or when the values do not fit in the stream.
  std::vector<int64_t> ReadArrayIntegers(uint16_t tagID);

  // The value bytes (count x type size, inline or at DataPos). Empty / null when the tag is missing, when the
  // length is not below the stream size or when the bytes lie outside the stream.
  std::unique_ptr<uint8_t[]> ReadRawData(uint16_t tagID, int64_t& Size);
  std::vector<uint8_t> ReadRawDataAsArrayOfByte(uint16_t tagID);
  // The value bytes in a new stream: memory below 1 MiB, an unlinked temporary file above. Null when missing.
  std::unique_ptr<TStream> ReadRawDataAsStream(uint16_t tagID);

  // count values as 8-bit characters; with truncToEZ cut before the first zero.
  std::string ReadString(uint16_t tagID, bool truncToEZ = true);
  // (count - 2) / 2 UTF-16 characters, each from two byte values, low byte first.
  std::u16string ReadWideString(uint16_t tagID);

  // Copies another reader, entries included.
  void Assign(const TIETIFFIFDReader& Source);
  // Frees the entries.
  void Clear();

  // Capacity of the visited-offset set of the chain walk.
  static constexpr size_t kMaxVisitedIFDs = 262144;

 private:
  // Decodes count raw directory entries (in the file's byte order) into the entry table.
  void SetEntries(const uint8_t* raw, uint64_t count);
  bool ValuesAreOffset(const TIFDEntry& e) const;
  bool ReadValueBytes(const TIFDEntry& e, uint64_t byteOffset, void* dest, size_t len);
  bool FetchValueBlock(const TIFDEntry& e, uint64_t length, std::vector<uint8_t>& out);
  uint64_t DecodeItem(uint16_t type, const uint8_t* bytes) const;

  std::vector<TIFDEntry> entries_;
};

// UTF-16 text as UTF-8 (unpaired surrogates become U+FFFD).
std::string IEUTF16ToUTF8(const std::u16string& s);

}  // namespace lightbox
