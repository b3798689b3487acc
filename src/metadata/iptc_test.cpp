/*
 * Runs the IPTC parser over a table of byte blocks and compares the return value and the datasets
 * with those expected. Well-formed records come from a helper, while damaged or unusual headers
 * are spelled out byte by byte. The list is filled beforehand, so each case also shows that old
 * items are dropped.
 */
#include "metadata/iptc.h"

#include <gtest/gtest.h>

#include <string>

namespace lightbox {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}
// Writes the short form with a big-endian length. The data must stay below 0x8000 bytes, since the
// parser takes a set top bit as the extended form.
Bytes Record(uint8_t rec, uint8_t ds, const Bytes& data) {
  return Cat({{0x1C, rec, ds, uint8_t(data.size() >> 8), uint8_t(data.size())}, data});
}

struct Item {
  int32_t rec, ds;
  std::string data;
};

TEST(IptcParser, BlocksAndTheirRecords) {
  const Bytes extended = Cat({{0x1C, 2, 116, 0x80, 0x04, 0, 0, 0, 3}, Text("abc")});
  // The four length bytes are -2, so the two bytes of text are the whole dataset.
  const Bytes negative = Cat({{0x1C, 2, 117, 0x80, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}, Text("xy")});
  // In the run of tags the second 0x1C starts the header: record 2, dataset 0x78 = 120, length 2.
  // The zero after the text is no tag and ends the parse.
  struct Case {
    const char* name;
    Bytes block;
    bool accepted;
    std::vector<Item> items;
  } cases[] = {
      {"plain",
       Cat({Record(2, 5, Text("Title")), Record(2, 25, Text("kw"))}),
       true,
       {{2, 5, "Title"}, {2, 25, "kw"}}},
      {"leading junk and a run of tags",
       Cat({Text("junk"), {0x1C, 0x1C}, Bytes{0x02, 0x78, 0, 2, 'h', 'i', 0}}),
       true,
       {{2, 120, "hi"}}},
      {"photoshop resource",
       Cat({Text("Photoshop 3.0"), {0}, Text("8BIM"), {4, 4, 0, 0, 0, 0, 0, 12}, Record(2, 80, Text("me"))}),
       true,
       {{2, 80, "me"}}},
      {"photoshop without IPTC resource",
       Cat({Text("Photoshop 3.0"), {0}, Record(1, 90, Text("x"))}),
       true,
       {{1, 90, "x"}}},
      {"extended length", extended, true, {{2, 116, "abc"}}},
      {"negative length counts by its size", negative, true, {{2, 117, "xy"}}},
      {"data past the end stops",
       Cat({Record(2, 5, Text("ok")), {0x1C, 2, 6, 0, 50, 'a'}}),
       true,
       {{2, 5, "ok"}}},
      {"fewer than six bytes stops",
       Cat({Record(2, 5, Text("ok")), {0x1C, 2, 6, 0, 0}}),
       true,
       {{2, 5, "ok"}}},
      {"extended header cut short", Bytes{0x1C, 2, 6, 0x80, 4, 0, 0}, false, {}},
      {"no tag at all", Text("nothing here"), false, {}},
      {"empty", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIEIPTCInfoList list;
    list.Items.push_back({9, 9, {}});
    list.UserChanged = true;
    EXPECT_EQ(list.LoadFromStandardBuffer(c.block.data(), c.block.size()), c.accepted);
    // An assertion, not an expectation, because the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(list.Items.size(), c.items.size());
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(list.Items[i].Record, c.items[i].rec);
      EXPECT_EQ(list.Items[i].DataSet, c.items[i].ds);
      EXPECT_EQ(std::string(list.Items[i].Data.begin(), list.Items[i].Data.end()), c.items[i].data);
    }
    // An empty block returns before the flag is cleared, so only accepted blocks are checked for
    // it.
    if (c.accepted) {
      EXPECT_FALSE(list.UserChanged);
    }
  }
}

}  // namespace
}  // namespace lightbox
