/*
 * Splits an IPTC block into datasets, each kept with its record number, dataset number and raw
 * bytes. Parsing starts at the first tag byte, looked for after the Photoshop resource header if
 * there is one, and goes on from dataset to dataset. It stops at a byte that is not a tag or at an
 * entry that does not fit, keeping what came before.
 */
#include "metadata/iptc.h"

#include <cstdlib>
#include <cstring>

#include "streams/endian.h"

namespace lightbox {
namespace {

constexpr uint8_t kTag = 0x1C;

// Offset just after the IPTC resource header of a Photoshop resource block, or 0 when there is none.
size_t AfterIptcResource(const uint8_t* b, size_t n) {
  static const uint8_t kSig[6] = {'8', 'B', 'I', 'M', 0x04, 0x04};
  for (size_t i = 0; i + sizeof kSig <= n; ++i)
    if (std::memcmp(b + i, kSig, sizeof kSig) == 0) return i + sizeof kSig;
  return 0;
}

}  // namespace

bool TIEIPTCInfoList::LoadFromStandardBuffer(const void* Buffer, size_t BufferLength) {
  Items.clear();
  if (!Buffer || BufferLength == 0) return false;
  const auto* b = static_cast<const uint8_t*>(Buffer);
  const size_t n = BufferLength;

  size_t pos = 0;
  if (n >= 13 && std::memcmp(b, "Photoshop 3.0", 13) == 0) pos = AfterIptcResource(b, n);
  while (pos < n && b[pos] != kTag) ++pos;
  while (pos + 1 < n && b[pos + 1] == kTag) ++pos;

  while (pos < n && b[pos] == kTag) {
    if (n - pos < 6) break;
    const int32_t record = b[pos + 1];
    const int32_t dataSet = b[pos + 2];
    uint64_t length;
    size_t data;
    if ((b[pos + 3] & 0x80) == 0) {
      length = LoadBE16(b + pos + 3);
      data = pos + 5;
    } else {
      if (n - pos < 9) break;
      // The length is signed and its size counts: 0xFFFFFFFE is -2, read as 2. Widening first
      // keeps the most negative value representable.
      length = uint64_t(std::llabs(int64_t(int32_t(LoadBE32(b + pos + 5)))));
      data = pos + 9;
    }
    if (length > n - data) break;
    Items.push_back(TIEIPTCItem{record, dataSet, std::vector<uint8_t>(b + data, b + data + length)});
    pos = data + size_t(length);
  }
  UserChanged = false;
  return !Items.empty();
}

}  // namespace lightbox
