// Character-set conversions for metadata text: files store Latin-1, UTF-8 and UTF-16 in either byte order,
// and everything the parameters hold is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lightbox {

void AppendUtf8(std::string& out, uint32_t codePoint);

bool IsValidUtf8(std::string_view s);
// Every byte as the Latin-1 character of that code.
std::string Latin1ToUtf8(std::string_view s);
// Valid UTF-8 as it is, anything else read as Latin-1 (8-bit text fields that say nothing of their set).
std::string Utf8OrLatin1(std::string_view s);

// UTF-16 text of unknown byte order: a byte-order mark decides (and is dropped), else the order that gives
// well-formed text, and then the one that reads as mostly Latin text, littleEndianHint on a tie. Unpaired
// surrogates become U+FFFD; trailing zeros are dropped.
std::string Utf16ToUtf8(const uint8_t* p, size_t n, bool littleEndianHint);
// UTF-16 code units of a known byte order; unpaired surrogates become U+FFFD, trailing zeros are dropped.
std::string Utf16ToUtf8Units(const uint8_t* p, size_t units, bool littleEndian);

}  // namespace lightbox
