// IPTC datasets as stored in JPEG APP13 blocks and Photoshop resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/ioparams.h"

namespace lightbox {

class TIEIPTCInfoList {
 public:
  // Parses a block of 0x1C-tagged datasets, optionally inside a "Photoshop 3.0" resource block. The list is
  // cleared first. True when at least one dataset was read.
  bool LoadFromStandardBuffer(const void* Buffer, size_t BufferLength);

  std::vector<TIEIPTCItem> Items;
  bool UserChanged = false;
};

}  // namespace lightbox
