/*
 * Checks the 8-bit and UTF-16 conversions against tables of input and expected UTF-8, then the
 * decoding of XMP packets and the joining of extended XMP parts. The XMP tests derive their inputs
 * from one text: the same packet in several encodings, or one extended packet cut into parts that
 * arrive out of order, incomplete or with a false offset.
 */
#include "metadata/text_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/xmp.h"

namespace lightbox {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(TextEncoding, EightBitTextIsUtf8WhenValidElseLatin1) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // UTF-8 kept, not encoded twice
      {"caf\xE9", "caf\xC3\xA9"},                    // Latin-1
      {"\xA9 1996", "\xC2\xA9 1996"},                // a lone lead byte
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},              // an overlong form is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // nor is an encoded surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},      // four bytes
      {"\xE2\x82", "\xC3\xA2\xC2\x82"},              // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8OrLatin1(c.in), c.out) << c.in;
}

TEST(TextEncoding, Utf16OrderFromMarkOrContent) {
  // Inputs holding zero bytes carry an explicit length, since a plain literal would end at the
  // first zero. In the lone surrogate case the hint reads D800 0041, while the other order reads
  // 00D8 4100 with nothing bad, and wins. The CJK bytes are free of errors and of Latin units in
  // both orders, which leaves the hint to decide.
  struct Case {
    std::string in;
    bool hintLE;
    std::string out;
  } cases[] = {
      {std::string("h\0i\0", 4), true, "hi"},
      {std::string("\0h\0i", 4), true, "hi"},  // the hint is wrong: the other order is Latin text
      {std::string("h\0i\0", 4), false, "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), true, "hi"},  // a mark decides and is dropped
      {std::string("\xFF\xFEh\0i\0\0\0", 8), false, "hi"},
      {std::string("\x3D\xD8\x00\xDE", 4), true, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {std::string("\0\xD8\x41\0", 4), true, "\xC3\x98\xE4\x84\x80"},  // the hint gives a lone surrogate
      {std::string("\x30\x42\x30\x44", 4), false, "\xE3\x81\x82\xE3\x81\x84"},  // CJK keeps the hint
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = Bytes(c.in);
    EXPECT_EQ(Utf16ToUtf8(b.data(), b.size(), c.hintLE), c.out);
  }
}

TEST(Xmp, PacketsInAnyUnicodeEncodingBecomeUtf8) {
  const std::string text = "<x:xmpmeta>\xC3\xA9</x:xmpmeta>";
  auto utf16 = [&](bool le, bool mark) {
    std::string s = mark ? (le ? "\xFF\xFE" : "\xFE\xFF") : "";
    // Each character here fits one UTF-16 unit, so splitting it into two bytes is enough.
    for (char16_t c : std::u16string(u"<x:xmpmeta>\u00e9</x:xmpmeta>")) {
      const char lo = char(c & 0xFF), hi = char(c >> 8);
      s += le ? std::string{lo, hi} : std::string{hi, lo};
    }
    return s;
  };
  std::string utf32le;
  // Each ASCII character followed by three zeros is little-endian UTF-32, here without a mark.
  for (char c : std::string("<a/>")) utf32le += std::string{c, 0, 0, 0};
  EXPECT_EQ(XmpPacketToUtf8(text), text);
  EXPECT_EQ(XmpPacketToUtf8("\xEF\xBB\xBF" + text), text);
  EXPECT_EQ(XmpPacketToUtf8(utf16(true, false)), text);
  EXPECT_EQ(XmpPacketToUtf8(utf16(false, false)), text);
  EXPECT_EQ(XmpPacketToUtf8(utf16(true, true)), text);
  EXPECT_EQ(XmpPacketToUtf8(utf16(false, true)), text);
  EXPECT_EQ(XmpPacketToUtf8(utf32le), "<a/>");
}

// Lays out one extended part: signature, GUID, full length, offset, data. Both numbers are
// big-endian, so offset 20 is written as 00 00 00 14.
std::vector<uint8_t> ExtendedPart(const std::string& guid, uint32_t full, uint32_t offset, std::string data) {
  std::string b(kExtendedXmpSignature);
  b += guid;
  for (uint32_t v : {full, offset})
    for (int s = 24; s >= 0; s -= 8) b.push_back(char(v >> s));
  return Bytes(b + data);
}

TEST(Xmp, ExtendedPacketIsJoinedIntoTheMainOne) {
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  const std::string main =
      "<x:xmpmeta><rdf:RDF><rdf:Description xmpNote:HasExtendedXMP=\"" + guid + "\"/></rdf:RDF></x:xmpmeta>";
  const std::string ext = "<x:xmpmeta><rdf:RDF a=\"1\"><rdf:Description b=\"2\"/></rdf:RDF></x:xmpmeta>";
  // Only what lies inside the extended packet's rdf:RDF element is carried over, placed before the
  // main packet's closing rdf:RDF tag. The outer tags, and the attribute a on the extended one,
  // are left out.
  const std::string joined = "<x:xmpmeta><rdf:RDF><rdf:Description xmpNote:HasExtendedXMP=\"" + guid +
                             "\"/><rdf:Description b=\"2\"/></rdf:RDF></x:xmpmeta>";
  const uint32_t n = uint32_t(ext.size());
  // The cut at 20 falls inside the rdf:RDF start tag, so the parts only make sense once their
  // bytes are joined.
  const auto first = ExtendedPart(guid, n, 0, ext.substr(0, 20));
  const auto second = ExtendedPart(guid, n, 20, ext.substr(20));
  const auto other = ExtendedPart("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", n, 0, ext);
  // Its n bytes start at n - 2 and would end at 2n - 2. Together with a good first part it must
  // still leave the main packet unchanged.
  const auto lying = ExtendedPart(guid, n, n - 2, ext);  // reaches past the claimed length
  const std::vector<uint8_t> unrelated = Bytes("Exif\0\0II*\0");

  // The second part comes before the first, with an unrelated block and another GUID's part
  // between them, so placement has to follow the offsets and the GUID.
  EXPECT_EQ(JoinExtendedXmp(main, {&unrelated, &second, &other, &first}), joined);  // any order
  EXPECT_EQ(JoinExtendedXmp(main, {&first}), main);                                 // incomplete
  EXPECT_EQ(JoinExtendedXmp(main, {&other}), main);                                 // another GUID
  EXPECT_EQ(JoinExtendedXmp(main, {&first, &lying}), main);
  EXPECT_EQ(JoinExtendedXmp("<x:xmpmeta/>", {&first, &second}), "<x:xmpmeta/>");  // none named
}

}  // namespace
}  // namespace lightbox
