// Fuzz target: the IPTC block parser.
#include <cstddef>
#include <cstdint>

#include "metadata/iptc.h"

// Parses the fuzzer's bytes as an IPTC block, then sums the items into a volatile so that reading
// them is not optimised away.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lightbox::TIEIPTCInfoList list;
  list.LoadFromStandardBuffer(data, size);
  volatile uint32_t sink = 0;
  for (const auto& item : list.Items)
    for (uint8_t b : item.Data) sink = sink + b + uint32_t(item.Record) + uint32_t(item.DataSet);
  (void)sink;
  return 0;
}
