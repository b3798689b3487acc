// Every PSD and PSB file of the psd-tools corpus against psd_expected.tsv (made once by
// psd_make_expected.py): merged images decode to the expected size and pixels; every file, also through the
// full load with layers, decodes or fails cleanly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conformance_support.h"
#include "formats/psd/psd_reader.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "streams/streams.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = conformance::CorpusRoot() / "psd-tools";

struct Expected {
  std::string path, kind;
  int width = 0, height = 0;
  std::string colourCrc, alphaCrc;
};

std::vector<Expected> LoadTable() {
  std::vector<Expected> rows;
  for (const conformance::TableRow& r : conformance::LoadTable("psd_expected.tsv")) {
    Expected e;
    e.path = r["path"], e.kind = r["kind"], e.colourCrc = r["colour_crc"], e.alphaCrc = r["alpha_crc"];
    e.width = r.Int("width"), e.height = r.Int("height");
    rows.push_back(e);
  }
  return rows;
}

std::string Hex(uLong crc) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", crc);
  return buf;
}

// The merged image in the table's canonical form for its kind.
std::string ColourCrc(const TIEBitmap& bmp, const std::string& kind) {
  const int32_t w = bmp.Width();
  std::vector<uint8_t> out;
  uLong crc = crc32(0, nullptr, 0);
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    const uint8_t* r = bmp.Scanline(y);
    out.clear();
    for (int32_t x = 0; x < w; ++x) {
      if (kind == "rgb" && bmp.PixelFormat() == ie24RGB) {
        out.insert(out.end(), {r[3 * x + 2], r[3 * x + 1], r[3 * x]});
      } else if (kind == "rgb" && bmp.PixelFormat() == ie8p) {
        const TRGB c = bmp.Palette(r[x]);
        out.insert(out.end(), {c.r, c.g, c.b});
      } else if (kind == "gray" && bmp.PixelFormat() == ie8g) {
        out.push_back(r[x]);
      } else if (kind == "bits" && bmp.PixelFormat() == ie1g) {
        out.push_back((r[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
      } else if (kind == "cmyk" && bmp.PixelFormat() == ieCMYK) {
        for (int k = 0; k < 4; ++k) out.push_back(uint8_t(255 - r[4 * x + k]));
      } else if (kind == "lab" && bmp.PixelFormat() == ieCIELab) {
        out.insert(out.end(), {r[3 * x], r[3 * x + 1], r[3 * x + 2]});
      } else {
        return "format " + std::to_string(int(bmp.PixelFormat()));
      }
    }
    crc = crc32(crc, out.data(), uInt(out.size()));
  }
  return Hex(crc);
}

std::string AlphaCrc(TIEBitmap& bmp) {
  std::vector<uint8_t> row(size_t(bmp.Width()), 255);
  const TIEBitmap* a = bmp.AlphaChannelOpt();
  uLong crc = crc32(0, nullptr, 0);
  for (int32_t y = 0; y < bmp.Height(); ++y) {
    if (a) std::memcpy(row.data(), a->Scanline(y), row.size());
    crc = crc32(crc, row.data(), uInt(row.size()));
  }
  return Hex(crc);
}

TEST(PsdConformance, MergedImagesMatchTheReference) {
  LB_REQUIRE_CORPUS("psd-tools");
  const auto table = LoadTable();
  ASSERT_GT(table.size(), 100u);
  int checked = 0;
  for (const auto& e : table) {
    if (e.kind == "-") continue;
    SCOPED_TRACE(e.path);
    TFileStream s((kRoot / e.path).string());
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = true;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    DecodePsdStream(s, &bmp, params, nullptr, false, progress);
    EXPECT_FALSE(aborting);
    ASSERT_EQ(bmp.Width(), e.width);
    ASSERT_EQ(bmp.Height(), e.height);
    EXPECT_EQ(ColourCrc(bmp, e.kind), e.colourCrc);
    if (e.alphaCrc != "-") {
      EXPECT_EQ(AlphaCrc(bmp), e.alphaCrc);
      // The load body, which may lend a single layer's transparency, shows the same transparency.
      TFileStream again((kRoot / e.path).string());
      TIEBitmap loaded;
      TIOParams loadParams;
      loadParams.NativePixelFormat = true;
      TIELoadContext ctx{again, loaded, loadParams, progress, {}};
      LoadBodyPSD(ctx);
      EXPECT_FALSE(aborting);
      EXPECT_EQ(AlphaCrc(loaded), e.alphaCrc);
    }
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

// The files Pillow cannot read (16- and 32-bit, CMYK, Lab, multichannel, transparent merged images) against
// ImageMagick's decode with this reader's rules applied to it (psd_make_reference.py says which and how):
// colour and alpha of every file, exactly where no rule leaves rounding room, else every cell of the grid.
TEST(PsdConformance, OtherFilesMatchTheReferenceUnderTheReadersRules) {
  LB_REQUIRE_CORPUS("psd-tools");
  const auto table = conformance::LoadTable("psd_reference.tsv");
  ASSERT_GT(table.size(), 60u);
  for (const auto& row : table) {
    SCOPED_TRACE(row["path"] + " (" + row["rules"] + ")");
    const bool cmyk = row["rules"].find("cmyk-naive") != std::string::npos;
    TFileStream s((kRoot / row["path"]).string());
    TIEBitmap bmp;
    TIOParams params;
    params.NativePixelFormat = cmyk;  // CMYK as stored; everything else as the browser shows it
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIELoadContext ctx{s, bmp, params, progress, {}};
    LoadBodyPSD(ctx);
    ASSERT_FALSE(aborting);
    ASSERT_EQ(bmp.Width(), row.Int("width"));
    ASSERT_EQ(bmp.Height(), row.Int("height"));
    conformance::PixelSignature sig;
    if (cmyk) {
      ASSERT_EQ(bmp.PixelFormat(), ieCMYK);
      // The stored (inverted) samples through the reference's own formula, (255 - C)(255 - K) / 255.
      std::vector<uint8_t> rgba;
      for (int32_t y = 0; y < bmp.Height(); ++y) {
        const uint8_t* r = bmp.Scanline(y);
        for (int32_t x = 0; x < bmp.Width(); ++x, r += 4)
          rgba.insert(rgba.end(), {uint8_t((r[0] * r[3] + 127) / 255), uint8_t((r[1] * r[3] + 127) / 255),
                                   uint8_t((r[2] * r[3] + 127) / 255), 255});
      }
      sig = conformance::Signature(std::move(rgba), bmp.Width(), bmp.Height());
    } else {
      sig = conformance::Signature(bmp);
    }
    const int tolerance = row.Int("tolerance");
    if (tolerance == 0) {
      EXPECT_EQ(conformance::ChecksumHex(sig.Checksum), row["checksum"]);
    }
    EXPECT_EQ(conformance::CompareGrid(sig, row.Ints("grid"), tolerance), "");
  }
}

// Every file, through the load body (layers, their merge, conversions), ends with a picture or a clean
// failure.
TEST(PsdConformance, EveryFileLoadsThroughTheLoadBody) {
  LB_REQUIRE_CORPUS("psd-tools");
  int loaded = 0, files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".psd" && ext != ".psb") continue;
    SCOPED_TRACE(entry.path().string());
    for (bool loadLayers : {false, true}) {
      TFileStream s(entry.path().string());
      TIEBitmap bmp;
      TIOParams params;
      params.PSD_LoadLayers = loadLayers;
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      TIELoadContext ctx{s, bmp, params, progress, {}};
      LoadBodyPSD(ctx);
      if (!aborting && !bmp.IsEmpty()) {
        EXPECT_EQ(bmp.Width(), params.Width);
        EXPECT_EQ(bmp.Height(), params.Height);
        ++loaded;
      }
    }
    ++files;
  }
  EXPECT_GT(files, 100);
  EXPECT_GT(loaded, 2 * files - 10);
}

}  // namespace
}  // namespace lightbox
