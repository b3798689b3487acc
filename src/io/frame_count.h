// Frame counting: how many images (frames, pages, directory entries) a file holds.
#pragma once

#include <cstdint>
#include <string>

namespace lightbox {

class TStream;

// Number of frames of the file; 0 when it holds no image that can be loaded. A name with a frame suffix
// is not an existing file and counts 0.
int32_t CountFileFrames(const std::string& FileName);

// Pages of the main directory chain of a TIFF (sub-directories are not counted).
int32_t CountTIFFPages(TStream& Stream);
// The image count of an icon header, as stored.
int32_t CountIconImages(TStream& Stream);
// The image count of a cursor whose directory is sound, else 0.
int32_t CountCursorImages(TStream& Stream);
// Non-zero offsets of a DCX page table (at most 1024).
int32_t CountDCXPages(TStream& Stream);

}  // namespace lightbox
