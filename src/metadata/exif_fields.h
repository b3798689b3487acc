// The EXIF, GPS and IPTC fields of TIFF directories into the parameters: shared by the TIFF reader and the
// EXIF blocks other formats carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/ioparams.h"
#include "metadata/tiff_ifd_reader.h"

namespace lightbox {

// Typed reads of one tag, with the defaults the readers use.
namespace ifd {
int32_t ClampInt(int64_t v);
// A rational by its stored type: SRATIONAL signed, anything else unsigned.
double Rat(TIETIFFIFDReader& ifd, uint16_t tag, uint64_t index, double def);
int32_t Int(TIETIFFIFDReader& ifd, uint16_t tag, int32_t def, uint64_t index = 0);
// UTF-16 text (the XP tags) as UTF-8, trailing zeros dropped.
std::string Wide(TIETIFFIFDReader& ifd, uint16_t tag);
// 8-bit text as UTF-8 (bytes above 127 read as Latin-1); trailing zeros dropped.
std::string AnsiToUTF8(const uint8_t* p, size_t n);
}  // namespace ifd

// IPTC records (0x1C, record, dataset, length, data), optionally inside a Photoshop resource block; out is
// cleared first.
void ParseIPTC(const std::vector<uint8_t>& b, std::vector<TIEIPTCItem>& out);

// The EXIF directory's fields, its user comment and its maker note (as the settings' maker note handling
// says); le is the byte order of the directory that points at it.
void ReadExifFields(TIETIFFIFDReader& e, TIOParams& p, bool le);
// The GPS directory's fields.
void ReadGpsFields(TIETIFFIFDReader& g, TIOParams& p);

// Loads the first directory at offset into sub, in the main directory's byte order and layout.
void LoadSubIFD(TIETIFFIFDReader& main, TIETIFFIFDReader& sub, int64_t offset, int64_t base);

}  // namespace lightbox
