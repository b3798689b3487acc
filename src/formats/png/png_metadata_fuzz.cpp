// Fuzz target for the PNG metadata pre-pass and the raw profile decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/png/png_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lightbox;
  TIEMemoryView s(data, size);
  TIOParams params;
  ScanPngMetadataChunks(s, params);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = DecodeRawProfileText(text, "exif");
  auto b = DecodeRawProfileText(text, "xmp");
  return int((a ? a->size() : 0) + (b ? b->size() : 0)) & 0;
}
