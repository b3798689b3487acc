// XMP packets as files store them: in any Unicode encoding, and in JPEG split over several blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lightbox {

// An XMP packet in whatever encoding it was stored (UTF-8, UTF-16 or UTF-32 of either order, told by a
// byte-order mark or by the zero bytes around the leading '<'), as UTF-8.
std::string XmpPacketToUtf8(std::string_view packet);

// The signature of a JPEG APP1 block holding a part of an extended XMP packet (with its zero).
inline constexpr std::string_view kExtendedXmpSignature{"http://ns.adobe.com/xmp/extension/\0", 35};

// The main packet with the extended packet its xmpNote:HasExtendedXMP names joined in: blocks are the APP1
// payloads (signature, 32-character GUID, full length, offset, data; other blocks are ignored). The
// extended packet's descriptions go inside the main packet's rdf:RDF. The main packet alone when no
// complete extended packet with that GUID is there.
std::string JoinExtendedXmp(const std::string& main, const std::vector<const std::vector<uint8_t>*>& blocks);

}  // namespace lightbox
