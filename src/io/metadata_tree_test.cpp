#include "io/metadata_tree.h"

#include <gtest/gtest.h>

#include "image/file_types.h"
#include "image/ioparams.h"

namespace lightbox {
namespace {

using json = nlohmann::json;

TEST(MetadataTree, IptcValuesAreNumbersTextOrHex) {
  TIOParams p;
  auto add = [&](int32_t record, int32_t dataset, std::vector<uint8_t> data) {
    p.IPTC_Info.push_back(TIEIPTCItem{record, dataset, std::move(data)});
  };
  add(1, 0, {0, 4});                       // envelope record version
  add(2, 0, {0, 0});                       // record version 0, once shown as ""
  add(2, 5, {'C', 'a', 'f', 0xE9, 0, 0});  // Latin-1 without a declared character set
  add(2, 25, {'a', 0, 'b'});               // a zero inside is not text
  add(2, 202, {'J', 'P', 'E', 'G'});       // preview data is bytes even when printable
  const json iptc = MetadataJson(p, false)["iptc"];
  ASSERT_EQ(iptc.size(), 5u);
  EXPECT_EQ(iptc[0]["value"], 4);
  EXPECT_EQ(iptc[1]["value"], 0);
  EXPECT_EQ(iptc[2]["value"], "Caf\xC3\xA9");
  EXPECT_EQ(iptc[3]["value"], (json{{"hex", "610062"}, {"length", 3}}));
  EXPECT_EQ(iptc[4]["value"]["hex"], "4a504547");

  // With CodedCharacterSet "ESC % G" the text is UTF-8 as it stands.
  p.IPTC_Info.clear();
  add(1, 90, {0x1B, '%', 'G'});
  add(2, 5, {'C', 'a', 'f', 0xC3, 0xA9});
  EXPECT_EQ(MetadataJson(p, false)["iptc"][1]["value"], "Caf\xC3\xA9");
}

TEST(MetadataTree, DicomNumbersByTheirValueRepresentation) {
  TIOParams p;
  p.FileType = ioDICOM;
  // Values end with the reader's own zero byte.
  p.DICOM_Tags.push_back({0x0028, 0x0100, "US", {32, 0, 0}, {}});  // once shown as "" (a space and zeros)
  p.DICOM_Tags.push_back({0x0028, 0x0101, "US", {12, 0, 16, 0}, {}});
  p.DICOM_Tags.push_back({0x0008, 0x0060, "CS", {'M', 'R', 0}, {}});
  p.DICOM_Tags.push_back({0x0020, 0x0013, "IS", {'7', ' ', 0}, {}});
  p.DICOM_Tags.push_back({0x0018, 0x0050, "FD", {0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0}, {}});
  p.DICOM_Tags.push_back({0x0028, 0x0008, "US", {1, 2, 3, 4, 5}, {}});  // not whole values: bytes
  const json d = MetadataJson(p, false)["dicom_tags"];
  EXPECT_EQ(d["bits_allocated"], 32);
  EXPECT_EQ(d["bits_stored"], json::array({12, 16}));
  EXPECT_EQ(d["modality"], "MR");
  EXPECT_EQ(d["instance_number"], "7");
  EXPECT_EQ(d["slice_thickness"], 1.5);
  EXPECT_EQ(d["number_of_frames"]["hex"], "0102030405");
}

TEST(MetadataTree, ExifTextAndTimeOffsets) {
  TIOParams p;
  p.EXIF_Copyright = "\xA9 1996";  // 8-bit text that is not UTF-8
  p.EXIF_Artist = "Jos\xC3\xA9";
  p.EXIF_OffsetTimeOriginal = "+09:00";
  const json e = MetadataJson(p, false)["exif"];
  EXPECT_EQ(e["copyright"], "\xC2\xA9 1996");
  EXPECT_EQ(e["artist"], "Jos\xC3\xA9");
  EXPECT_EQ(e["offset_time_original"], "+09:00");
}

}  // namespace
}  // namespace lightbox
