// Pages of a multi-page TIFF file loaded one by one through the same parameter record: the chain of
// directories is walked once, and later pages are read straight from the offsets it found.
#pragma once

#include <cstdint>
#include <string>

#include "image/ioparams.h"
#include "metadata/tiff_ifd_reader.h"

namespace lightbox {

class TStream;

// Names the file behind the stream and its state (path, device, inode, size, modification time) with the
// TIFF's place in it; empty when the stream is not a file, or the file on disk is not the one it reads.
std::string TIFFFileKey(TStream* stream, int64_t base);

// As ifd.ReadIFD(index, count, first), with params.TIFF_PageIndex as the file's index: used when it was made
// for this very file (files only; other streams always walk), made or replaced after a walk.
bool ReadTIFFPageDirectory(TIETIFFIFDReader& ifd, TIOParams& params, int32_t index, int32_t& count,
                           uint64_t first);

}  // namespace lightbox
