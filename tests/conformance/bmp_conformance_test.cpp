// Every BMP, DIB, ICO and CUR file of the shared corpus against bmp_expected.tsv (made once by
// bmp_make_expected.py from the reference decoders, with this reader's own rules applied to them): each
// frame a reference decodes matches its pixel signature, alpha included; the others load or fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "conformance_support.h"
#include "formats/bmp/bmp_reader.h"
#include "image/settings.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;
using conformance::TableRow;

// Loads one frame through the format's load body. False when the load failed (or raised).
bool Load(const fs::path& file, int frame, TIEBitmap& bmp, TIOParams& params) {
  TFileStream stream(file.string());
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  params.ResetInfo();
  params.SetImageIndex(frame);
  TIELoadContext ctx{stream, bmp, params, progress, {}};
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  try {
    if (ext == ".ico") {
      LoadBodyICO(ctx);
    } else if (ext == ".cur") {
      LoadBodyCUR(ctx);
    } else {
      LoadBodyBMP(ctx);
    }
  } catch (const std::exception&) {
    return false;
  }
  return !aborting;
}

class BmpCorpus : public ::testing::Test {};

TEST_F(BmpCorpus, EveryFrameMatchesItsReference) {
  LB_REQUIRE_CORPUS("bmpsuite");
  const std::vector<TableRow> rows = conformance::LoadTable("bmp_expected.tsv");
  ASSERT_GE(rows.size(), 100u);
  int compared = 0;
  for (const TableRow& r : rows) {
    const std::string path = r["path"];
    SCOPED_TRACE(path + "::" + r["frame"] + " (" + r["rule"] + ")");
    TIEBitmap bmp;
    TIOParams params;
    const bool ok = Load(conformance::CorpusRoot() / path, r.Int("frame"), bmp, params);
    if (r["expect"] != "ok") {
      // A decoded image is whole: every row readable.
      std::vector<TRGB> row(size_t(bmp.Width()));
      for (int32_t y = 0; ok && y < bmp.Height(); ++y) bmp.RowToRGB(y, row.data());
      continue;
    }
    ASSERT_TRUE(ok);
    ASSERT_EQ(bmp.Width(), r.Int("width"));
    ASSERT_EQ(bmp.Height(), r.Int("height"));
    const conformance::PixelSignature s = conformance::Signature(bmp);
    const int tolerance = r.Int("tolerance");
    if (tolerance == 0) {
      EXPECT_EQ(conformance::ChecksumHex(s.Checksum), r["checksum"]);
    }
    EXPECT_EQ(conformance::CompareGrid(s, r.Ints("grid"), tolerance), "");
    ++compared;
  }
  EXPECT_GE(compared, 80);
}

TEST_F(BmpCorpus, BadHeadersAreRefused) {
  // Files whose headers cannot describe an image: no decode may claim success.
  LB_REQUIRE_CORPUS("bmpsuite");
  for (const char* name :
       {"bmpsuite/b/badbitcount.bmp", "bmpsuite/b/badwidth.bmp", "bmpsuite/b/reallybig.bmp"}) {
    SCOPED_TRACE(name);
    TIEBitmap bmp;
    TIOParams params;
    EXPECT_FALSE(Load(conformance::CorpusRoot() / name, 0, bmp, params));
  }
}

}  // namespace
}  // namespace lightbox
