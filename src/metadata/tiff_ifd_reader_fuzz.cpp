// Walks the directory chain of arbitrary bytes and reads every value of every tag of each page.
#include <cstddef>
#include <cstdint>

#include "image/settings.h"
#include "metadata/tiff_ifd_reader.h"

using namespace lightbox;

// ReadIFD first runs for the page count alone, then once more for each page whose tags are read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TIEMemoryView stream(data, size);
  TIETIFFIFDReader ifd;
  ifd.Stream = &stream;
  uint64_t first = 0;
  if (!ifd.ReadHeader(first)) return 0;
  uint64_t sum = 0;
  int32_t pages = 0;
  ifd.ReadIFD(0, pages, first);
  // Page and item counts come from the input, so both loops stop at 64 to bound the time of a run.
  for (int32_t page = 0; page < pages && page < 64; ++page) {
    int32_t n = 0;
    if (!ifd.ReadIFD(page, n, first)) continue;
    for (int32_t t = 0; t < ifd.NumTags; ++t) {
      uint16_t tag = ifd.GetTagID(t);
      uint64_t count = ifd.GetDataNum(t);
      for (uint64_t i = 0; i < count && i < 64; ++i) sum += ifd.GetItem(t, i);
      sum += uint64_t(ifd.ReadInteger(tag, 0, 1)) + uint64_t(int64_t(ifd.ReadRational(tag, 0, 0)));
      for (int64_t v : ifd.ReadArrayIntegers(tag)) sum += uint64_t(v);
      for (char c : ifd.ReadString(tag)) sum += uint8_t(c);
      for (char16_t c : ifd.ReadWideString(tag)) sum += c;
      for (uint8_t b : ifd.ReadRawDataAsArrayOfByte(tag)) sum += b;
    }
    // Copies a loaded reader so that Assign and the destruction of both are exercised as well.
    TIETIFFIFDReader copy;
    copy.Assign(ifd);
    sum += uint64_t(copy.NumTags);
  }
  // Making the result depend on sum keeps the reads above from being dropped as unused.
  return sum == 0x12345 ? 1 : 0;
}
