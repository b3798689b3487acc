/*
 * Converts 8-bit and UTF-16 metadata text to UTF-8. 8-bit text that passes a strict UTF-8 check is
 * kept, and otherwise each byte is encoded as a Latin-1 character. For UTF-16 the byte order is
 * settled first, by a mark or by scoring the text in both orders, and one decoder then does the
 * conversion. Both routes write their characters through AppendUtf8.
 */
#include "metadata/text_encoding.h"

#include <vector>

namespace lightbox {
namespace {

uint16_t Unit16(const uint8_t* p, bool le) {
  return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}

struct Utf16Score {
  size_t unpaired = 0;  // lone surrogates
  size_t controls = 0;  // C0 controls other than tab and line ends, and non-characters
  size_t latin = 0;     // code units below U+0100
};

// Valid surrogate pairs enter no tally. A zero unit reads the same in both orders and counts as
// Latin.
Utf16Score Score(const uint8_t* p, size_t units, bool le) {
  Utf16Score s;
  for (size_t i = 0; i < units; ++i) {
    const uint16_t u = Unit16(p + 2 * i, le);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      const uint16_t v = Unit16(p + 2 * i + 2, le);
      if (v >= 0xDC00 && v < 0xE000) {
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000)
      ++s.unpaired;
    else if ((u < 0x20 && u != 0 && u != '\t' && u != '\n' && u != '\r') || u == 0xFFFE || u == 0xFFFF)
      ++s.controls;
    else if (u < 0x100)
      ++s.latin;
  }
  return s;
}

}  // namespace

// U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. The value is not checked here, so
// callers must keep out surrogates and anything above U+10FFFF.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string Utf16ToUtf8Units(const uint8_t* p, size_t units, bool le) {
  std::string out;
  out.reserve(units);
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = Unit16(p + 2 * i, le);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      const uint16_t v = Unit16(p + 2 * i + 2, le);
      if (v >= 0xDC00 && v < 0xE000) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (v - 0xDC00);
        ++i;
      }
    }
    // A combined pair is at least 0x10000 by now, so only a lone surrogate can still fall in this
    // range.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    AppendUtf8(out, c);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    size_t n;
    uint32_t cp, min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // n is the number of continuation bytes and min the smallest code point that needs this
      // length: C0 AF decodes to 0x2F, below 0x80, and is refused as overlong.
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const uint8_t t = uint8_t(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += n + 1;
  }
  return true;
}

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Without the cast a signed char above 127 would widen to a huge code point.
  for (char ch : s) AppendUtf8(out, uint8_t(ch));
  return out;
}

std::string Utf8OrLatin1(std::string_view s) {
  return IsValidUtf8(s) ? std::string(s) : Latin1ToUtf8(s);
}

std::string Utf16ToUtf8(const uint8_t* p, size_t n, bool littleEndianHint) {
  bool le = littleEndianHint;
  if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
    le = p[0] == 0xFF;
    p += 2, n -= 2;
  } else {
    const Utf16Score a = Score(p, n / 2, le), b = Score(p, n / 2, !le);
    // Bytes 68 00 69 00 with a big-endian hint read as U+6800 U+6900, with nothing bad and nothing
    // Latin. The other order has two Latin units out of two, so it wins.
    const size_t badA = a.unpaired + a.controls, badB = b.unpaired + b.controls;
    // Otherwise the other order wins only where it reads as mostly Latin text and the hint's does not.
    if (badB < badA || (badB == badA && b.latin > a.latin && 2 * b.latin > n / 2)) le = !le;
  }
  return Utf16ToUtf8Units(p, n / 2, le);
}

}  // namespace lightbox
