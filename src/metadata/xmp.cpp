/*
 * Turns stored XMP packets into UTF-8 and merges an extended packet, split over several blocks,
 * into its main packet. The decoder guesses the encoding from the first four bytes. The joiner
 * takes the GUID from the main packet, collects the blocks that carry it, reassembles their bytes
 * by offset and decodes the result. It then splices the inner descriptions into the main text.
 * Blocks that contradict each other or leave the packet incomplete make it return the main packet
 * unchanged.
 */
#include "metadata/xmp.h"

#include <cstring>

#include "metadata/text_encoding.h"

namespace lightbox {
namespace {

uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The GUID the main packet names, as attribute (xmpNote:HasExtendedXMP="...") or element.
std::string NamedGuid(const std::string& main) {
  const size_t at = main.find("HasExtendedXMP");
  if (at == std::string::npos) return {};
  // 14 is the length of the name just found; the loop then steps over the punctuation between it
  // and the GUID.
  size_t p = at + 14;
  while (p < main.size() && (main[p] == ' ' || main[p] == '=' || main[p] == '"' || main[p] == '\'' ||
                             main[p] == '>' || main[p] == '\n' || main[p] == '\r' || main[p] == '\t'))
    ++p;
  if (main.size() - p < 32) return {};
  return main.substr(p, 32);
}

// Extended packets are at most a few megabytes; a claimed length past this is not one.
constexpr uint32_t kMaxExtended = 64u << 20;

}  // namespace

std::string XmpPacketToUtf8(std::string_view packet) {
  const auto* b = reinterpret_cast<const uint8_t*>(packet.data());
  const size_t n = packet.size();
  // Reads past the end give 0xAA, which matches none of the tests below, so short packets need no
  // length checks.
  auto at = [&](size_t i) -> uint8_t { return i < n ? b[i] : 0xAA; };
  // UTF-32 first: its little-endian mark starts like UTF-16's.
  int width = 1;
  bool le = false;
  size_t skip = 0;
  if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) {
    width = 4, le = false, skip = 4;
  } else if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) {
    width = 4, le = true, skip = 4;
  } else if (at(0) == 0xFE && at(1) == 0xFF) {
    width = 2, le = false, skip = 2;
  } else if (at(0) == 0xFF && at(1) == 0xFE) {
    width = 2, le = true, skip = 2;
  } else if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == '<') {
    width = 4, le = false;
  } else if (at(0) == '<' && at(1) == 0 && at(2) == 0 && at(3) == 0) {
    width = 4, le = true;
  } else if (at(0) == 0 && at(1) == '<') {
    width = 2, le = false;
  } else if (at(0) == '<' && at(1) == 0) {
    // The bytes 3C 00 3F 00 fail the four-byte test above at the third byte and arrive here.
    // Nothing is skipped, because the '<' is content and not a mark.
    width = 2, le = true;
  } else if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
    return std::string(packet.substr(3));
  }
  if (width == 1) return std::string(packet);
  if (width == 2) return Utf16ToUtf8Units(b + skip, (n - skip) / 2, le);
  std::string out;
  for (size_t i = skip; i + 4 <= n; i += 4) {
    uint32_t c = le ? uint32_t(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24)
                    : uint32_t(uint32_t(b[i]) << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
    // Surrogates and values beyond Unicode become the replacement character, as UTF-8 cannot
    // represent them.
    if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
    AppendUtf8(out, c);
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string JoinExtendedXmp(const std::string& main, const std::vector<const std::vector<uint8_t>*>& blocks) {
  const std::string guid = NamedGuid(main);
  if (guid.empty()) return main;
  // 35 + 32 + 8 = 75: the GUID starts at byte 35, the full length at 67, the offset at 71 and the
  // data at 75.
  constexpr size_t kHeader = kExtendedXmpSignature.size() + 32 + 8;
  // The parts are checked and counted before the packet is sized, so a small file cannot claim a large one.
  std::vector<const std::vector<uint8_t>*> parts;
  uint32_t full = 0;
  uint64_t covered = 0;  // parts may come in any order; overlapping parts are not expected
  for (const std::vector<uint8_t>* b : blocks) {
    // Requiring more than a header keeps the fixed-position reads below in bounds and leaves at
    // least one data byte.
    if (b->size() <= kHeader || std::memcmp(b->data(), kExtendedXmpSignature.data(), 35) != 0) continue;
    if (std::memcmp(b->data() + 35, guid.data(), 32) != 0) continue;
    const uint32_t length = LoadBE32(b->data() + 67), offset = LoadBE32(b->data() + 71);
    const size_t part = b->size() - kHeader;
    if (length == 0 || length > kMaxExtended || (full != 0 && length != full)) return main;
    // Testing the offset first keeps the subtraction from wrapping. With length 100 and offset 90,
    // a part of 11 bytes is refused.
    if (offset > length || part > length - offset) return main;
    full = length;
    covered += part;
    parts.push_back(b);
  }
  if (full == 0 || covered < full) return main;
  std::string ext(full, '\0');
  for (const std::vector<uint8_t>* b : parts)
    std::memcpy(ext.data() + LoadBE32(b->data() + 71), b->data() + kHeader, b->size() - kHeader);
  // Decoding waits until the parts are joined, since a block boundary may fall inside a character.
  ext = XmpPacketToUtf8(ext);
  // The extended packet's descriptions go before the main packet's </rdf:RDF>.
  const size_t open = ext.find("<rdf:RDF"), close = ext.rfind("</rdf:RDF>");
  const size_t openEnd = open == std::string::npos ? open : ext.find('>', open);
  const size_t mainClose = main.rfind("</rdf:RDF>");
  // Without a usable rdf:RDF element in both packets there is nowhere to splice, so the extended
  // text follows on a new line.
  if (openEnd == std::string::npos || close == std::string::npos || close < openEnd ||
      mainClose == std::string::npos)
    return main + "\n" + ext;
  return main.substr(0, mainClose) + ext.substr(openEnd + 1, close - openEnd - 1) + main.substr(mainClose);
}

}  // namespace lightbox
