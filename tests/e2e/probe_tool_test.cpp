// The lightbox-probe command line: exit codes, output lines, JSON shape and PAM output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "io/io_test_support.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"
#include "platform/fetch_test_server.h"

namespace lightbox {
namespace {

using testing::Bytes;
using testing::Str;

#ifndef LB_PROBE_PATH
#define LB_PROBE_PATH ""
#endif

struct Result {
  int rc = -1;
  std::string out, err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ProbeTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(LB_PROBE_PATH).empty()) GTEST_SKIP() << "the probe tool is not built";
  }
  Result Run(const std::vector<std::string>& args) {
    std::string cmd = Quote(LB_PROBE_PATH);
    for (const std::string& a : args) {
      cmd += ' ';
      cmd += Quote(a);
    }
    std::string out = dir.Path("stdout"), err = dir.Path("stderr");
    cmd += " >" + Quote(out) + " 2>" + Quote(err);
    int status = std::system(cmd.c_str());
    Result r;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }
  testing::TempDir dir;
};

// A 3 x 2 binary PPM whose pixel i has the colour (10 i, 20 i, 30 i).
Bytes Ppm() {
  Bytes b = Str("P6\n3 2\n255\n");
  for (int i = 0; i < 6; ++i) {
    b.push_back(uint8_t(10 * i));
    b.push_back(uint8_t(20 * i));
    b.push_back(uint8_t(30 * i));
  }
  return b;
}

// A 2 x 2 RGBA PNG with alpha 0, 85, 170, 255.
Bytes RgbaPng() {
  auto be32 = [](Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto chunk = [&](Bytes& out, const char* type, const Bytes& data) {
    be32(out, uint32_t(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
  };
  Bytes ihdr;
  be32(ihdr, 2);
  be32(ihdr, 2);
  for (uint8_t v : {8, 6, 0, 0, 0}) ihdr.push_back(v);
  Bytes raw = {0, 255, 0, 0, 0, 0, 255, 0, 85, 0, 0, 0, 255, 170, 9, 9, 9, 255};
  Bytes z(compressBound(uLong(raw.size())));
  uLongf zlen = uLongf(z.size());
  compress(z.data(), &zlen, raw.data(), uLong(raw.size()));
  z.resize(zlen);
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

const char kPamHeader[] = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";

std::string PamHeader(int w, int h) {
  char buf[128];
  std::snprintf(buf, sizeof buf, kPamHeader, w, h);
  return buf;
}

TEST_F(ProbeTool, UsageErrorsExitWith2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"explode", "x"},
      {"detect"},
      {"detect", "a", "b"},
      {"detect", "a", "--mode", "3"},
      {"detect", "a", "--mode"},
      {"count", "a", "--params-only"},
      {"decode", "a"},
      {"decode", "a", "-o", "x.pam", "--null"},
      {"bench", "a", "-t", "soon"},
      {"info", "a", "--bogus"},
      {"decode", "a", "--null", "--min-file-size", "-1"},
      {"decode", "a", "--null", "--min-file-size", "lots"},
      {"info", "a", "--min-file-size", "0"},
      {"decode", "a", "--null", "--max-pixels", "-5"},
      {"decode", "a", "--null", "--max-pixels"},
      {"detect", "a", "--threads", "2"},
      {"bench", "a", "--threads", "many"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    std::string what = args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : "");
    EXPECT_EQ(r.rc, 2) << what;
    EXPECT_NE(r.err.find("usage: lightbox-probe"), std::string::npos) << what;
    EXPECT_TRUE(r.out.empty()) << what;
  }
  Result help = Run({"--help"});
  EXPECT_EQ(help.rc, 0);
  EXPECT_NE(help.out.find("usage: lightbox-probe"), std::string::npos);
}

TEST_F(ProbeTool, DetectAndCount) {
  std::string png = dir.Write("img.png", RgbaPng());
  std::string pngAsJpg = dir.Write("img.jpg", RgbaPng());
  std::string text = dir.Write("notes.bmp", Str("some text\n"));
  testing::TiffBuilder t(true);
  for (int i = 0; i < 3; ++i) t.AddIFD({{256, 3, {1}}, {257, 3, {1}}});
  t.Chain();
  std::string tiff = dir.Write("pages.tif", t.data);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"detect", png}, "8 Portable Network Graphics\n"},
      {{"detect", pngAsJpg, "--mode", "1"}, "0 unknown\n"},
      {{"detect", pngAsJpg, "--mode", "2"}, "8 Portable Network Graphics\n"},
      {{"detect", text}, "0 unknown\n"},
      {{"detect", text, "--mode", "2"}, "5 Windows Bitmap\n"},
      {{"detect", dir.Path("missing.png")}, "0 unknown\n"},
      {{"count", tiff}, "3\n"},
      {{"count", png}, "1\n"},
      {{"count", tiff + "::1"}, "0\n"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.rc, 0) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
  }
}

// Web addresses (the loopback test server) and names inside archives, for every command.
TEST_F(ProbeTool, WebAddressesAndArchivePaths) {
  dir.Write("img.png", RgbaPng());
  testing::FetchTestServer server({dir.Path("")});
  const std::string url = server.Url("/files/img.png");
  const std::string blue = std::string(LB_SOURCE_DIR) + "/src/io/testdata/archive/pics.zip/sub/blue.bmp";
  EXPECT_EQ(Run({"count", url}).out, "1\n");
  EXPECT_EQ(Run({"count", blue}).out, "1\n");
  Result pam = Run({"decode", url, "-o", "-"});
  EXPECT_EQ(pam.rc, 0) << pam.err;
  EXPECT_EQ(pam.out.substr(0, PamHeader(2, 2).size()), PamHeader(2, 2));
  Result info = Run({"info", blue});
  ASSERT_EQ(info.rc, 0) << info.err;
  EXPECT_EQ(nlohmann::json::parse(info.out).value("width", 0), 5) << info.out;
  Result missing = Run({"decode", server.Url("/missing"), "--null"});
  EXPECT_NE(missing.rc, 0);
  EXPECT_NE(missing.err.find("HTTP 404"), std::string::npos) << missing.err;
}

TEST_F(ProbeTool, InfoPrintsOneJsonObject) {
  std::string ppm = dir.Write("img.ppm", Ppm());
  std::string text = dir.Write("notes.txt", Str("some text\n"));
  for (bool paramsOnly : {false, true}) {
    std::vector<std::string> args = {"info", ppm + "::0"};
    if (paramsOnly) args.push_back("--params-only");
    Result r = Run(args);
    ASSERT_EQ(r.rc, 0) << r.err;
    nlohmann::json j = nlohmann::json::parse(r.out);
    for (const char* key : {"ok", "aborting", "file_type", "file_type_name", "width", "height",
                            "original_width", "original_height", "bits_per_sample", "samples_per_pixel",
                            "pixel_format", "has_alpha", "dpi_x", "dpi_y", "image_index", "image_count"})
      EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["aborting"], false);
    EXPECT_EQ(j["file_type"], 12);
    EXPECT_EQ(j["file_type_name"], "Portable Pixmap");
    EXPECT_EQ(j["width"], 3);
    EXPECT_EQ(j["height"], 2);
    if (paramsOnly)
      EXPECT_TRUE(j["pixel_format"].is_null());
    else
      EXPECT_EQ(j["pixel_format"], "ie24RGB");
  }
  Result bad = Run({"info", text});
  EXPECT_EQ(bad.rc, 1);
  nlohmann::json j = nlohmann::json::parse(bad.out);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["aborting"], true);
  EXPECT_EQ(j["file_type"], 0);
  EXPECT_EQ(j["file_type_name"], "unknown");
  EXPECT_FALSE(bad.err.empty());
}

TEST_F(ProbeTool, DecodeWritesPam) {
  std::string ppm = dir.Write("img.ppm", Ppm());
  std::string out = dir.Path("out.pam");
  Result r = Run({"decode", ppm, "-o", out});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string expected = PamHeader(3, 2);
  for (int i = 0; i < 6; ++i) expected += {char(10 * i), char(20 * i), char(30 * i), char(255)};
  EXPECT_EQ(ReadAll(out), expected);

  Result toStdout = Run({"decode", ppm, "-o", "-"});
  EXPECT_EQ(toStdout.rc, 0);
  EXPECT_EQ(toStdout.out, expected);

  Result null = Run({"decode", ppm, "--null"});
  EXPECT_EQ(null.rc, 0);
  EXPECT_TRUE(null.out.empty());

  // Alpha comes from the image's alpha channel.
  std::string png = dir.Write("rgba.png", RgbaPng());
  Result a = Run({"decode", png, "-o", "-"});
  ASSERT_EQ(a.rc, 0) << a.err;
  std::string header = PamHeader(2, 2);
  ASSERT_EQ(a.out.size(), header.size() + 16);
  EXPECT_EQ(a.out.substr(0, header.size()), header);
  const uint8_t* px = reinterpret_cast<const uint8_t*>(a.out.data() + header.size());
  const uint8_t want[16] = {255, 0, 0, 0, 0, 255, 0, 85, 0, 0, 255, 170, 9, 9, 9, 255};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(px[i], want[i]) << "byte " << i;

  Result bad = Run({"decode", dir.Write("t.txt", Str("text")), "-o", out});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("cannot load"), std::string::npos);
  Result unwritable = Run({"decode", ppm, "-o", dir.Path("no/such/dir/out.pam")});
  EXPECT_EQ(unwritable.rc, 1);
}

// The load's limits come from the command line: a 3 x 2 image needs 6 pixels, on any thread count.
TEST_F(ProbeTool, MaxPixelsAndThreadsApplyToTheLoad) {
  std::string ppm = dir.Write("img.ppm", Ppm());
  Result over = Run({"decode", ppm, "--null", "--max-pixels", "5"});
  EXPECT_EQ(over.rc, 1);
  EXPECT_NE(over.err.find("pixel limit"), std::string::npos) << over.err;
  for (const char* threads : {"0", "1", "3"}) {
    Result fits = Run({"decode", ppm, "--null", "--max-pixels", "6", "--threads", threads});
    EXPECT_EQ(fits.rc, 0) << threads << ": " << fits.err;
  }
  EXPECT_EQ(Run({"info", ppm, "--max-pixels", "5"}).rc, 1);
  EXPECT_EQ(Run({"count", ppm, "--max-pixels", "5"}).out, "1\n") << "a header-only count is not a load";
}

TEST_F(ProbeTool, DecodeIntoTheFileStore) {
  // The same pixels from the temporary-file store as from memory, and the tool says where they lived.
  std::string ppm = dir.Write("img.ppm", Ppm());
  Result memory = Run({"decode", ppm, "-o", "-", "--location", "--digest"});
  Result stored = Run({"decode", ppm, "-o", "-", "--location", "--digest", "--min-file-size", "0"});
  ASSERT_EQ(memory.rc, 0) << memory.err;
  ASSERT_EQ(stored.rc, 0) << stored.err;
  EXPECT_EQ(stored.out, memory.out);
  std::smatch m, s;
  const std::regex line("location=(memory|file) folder=(\\S+) bytes=24\ndigest=([0-9a-f]{16})\n");
  ASSERT_TRUE(std::regex_match(memory.err, m, line)) << memory.err;
  ASSERT_TRUE(std::regex_match(stored.err, s, line)) << stored.err;
  EXPECT_EQ(m[1], "memory");
  EXPECT_EQ(m[2], "-");
  EXPECT_EQ(s[1], "file");
  EXPECT_EQ(s[2].str().front(), '/');
  EXPECT_EQ(s[3], m[3]);
}

TEST_F(ProbeTool, BenchPrintsTheHarnessLine) {
  std::string ppm = dir.Write("img.ppm", Ppm());
  Result r = Run({"bench", ppm, "-t", "0"});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(r.out, m,
                       std::regex("median_ms=([0-9.]+) min_ms=([0-9.]+) max_ms=([0-9.]+) runs=([0-9]+) "
                                  "w=3 h=2\n")))
      << r.out;
  EXPECT_GE(std::stoi(m[4]), 3);
  EXPECT_LE(std::stod(m[2]), std::stod(m[1]));
  EXPECT_LE(std::stod(m[1]), std::stod(m[3]));
  EXPECT_EQ(Run({"bench", dir.Path("missing.ppm")}).rc, 1);
}

}  // namespace
}  // namespace lightbox
