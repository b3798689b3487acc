// Pages of a multi-page TIFF file loaded one by one through the same parameter record: the chain of
// directories is walked once, and later pages are read straight from the offsets it found.
#pragma once

#include <cstdint>

#include "image/ioparams.h"
#include "metadata/tiff_ifd_reader.h"

namespace lightbox {

// As ifd.ReadIFD(index, count, first), with params.TIFF_PageIndex as the file's index: used when it was made
// for this very file (files only; other streams always walk), made or replaced after a walk.
bool ReadTIFFPageDirectory(TIETIFFIFDReader& ifd, TIOParams& params, int32_t index, int32_t& count,
                           uint64_t first);

}  // namespace lightbox
