// Metadata of the corpus as `lightbox-probe info` prints it, against the values ExifTool reads
// (metadata_expected.tsv, made by metadata_make_expected.py). Both the full load and the params-only read
// must give each value; a row with a rule holds our value where a rule of ours differs on purpose ("-":
// the field is absent, "*": any value).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "conformance_support.h"

#ifndef LB_PROBE_PATH
#define LB_PROBE_PATH ""
#endif

namespace lightbox::conformance {
namespace {

using json = nlohmann::json;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

json Info(const std::string& file, bool paramsOnly) {
  const std::string cmd =
      Quote(LB_PROBE_PATH) + " info " + (paramsOnly ? "--params-only " : "") + Quote(file) + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return json::parse(out, nullptr, false);
}

// The value at a dotted path; "x.abs" is the absolute value of x (or of x.decimal for a coordinate), and
// "png.text.K" the text of keyword K.
const json* At(const json& j, const std::string& path, json& scratch) {
  if (path.rfind("png.text.", 0) == 0) {
    if (!j.contains("png")) return nullptr;
    const json& keys = j["png"]["text_keys"];
    const json& values = j["png"]["text_values"];
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
      if (keys[i] == path.substr(9)) return &values[i];
    return nullptr;
  }
  const json* cur = &j;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t dot = std::min(path.find('.', start), path.size());
    const std::string key = path.substr(start, dot - start);
    if (key == "abs") {
      const json* v = cur->is_object() && cur->contains("decimal") ? &(*cur)["decimal"] : cur;
      if (!v->is_number()) return nullptr;
      scratch = std::abs(v->get<double>());
      return &scratch;
    }
    if (!cur->is_object() || !cur->contains(key)) return nullptr;
    cur = &(*cur)[key];
    start = dot + 1;
  }
  return cur;
}

std::string Matches(const json* got, const std::string& want) {
  if (want == "-") return got ? "present: " + got->dump() : "";
  if (!got) return "absent";
  if (want == "*") return "";
  if (got->is_number()) {
    char* end = nullptr;
    const double w = std::strtod(want.c_str(), &end);
    if (!end || *end) return "not a number: " + want;
    const double g = got->get<double>();
    return std::abs(g - w) <= std::max(1e-3, std::abs(w) * 0.005) ? "" : "ours " + got->dump();
  }
  if (got->is_string()) {
    // Padding is not part of the value (ExifTool drops it too).
    std::string g = got->get<std::string>();
    for (char& c : g)
      if (c == '\n' || c == '\t' || c == '\r') c = ' ';  // as the table holds it
    while (!g.empty() && (g.back() == ' ' || g.back() == '\0')) g.pop_back();
    return g == want ? "" : "ours " + got->dump();
  }
  return "ours " + got->dump();
}

TEST(MetadataConformance, CorpusAgreesWithExifToolInBothReads) {
  LB_REQUIRE_CORPUS("pillow");
  if (std::string(LB_PROBE_PATH).empty()) GTEST_SKIP() << "the probe tool is not built";
  const std::vector<TableRow> rows = LoadTable("metadata_expected.tsv");
  ASSERT_GT(rows.size(), 500u);
  std::map<std::string, std::vector<const TableRow*>> byFile;
  for (const TableRow& r : rows) byFile[r["path"]].push_back(&r);
  int compared = 0;
  for (const auto& [path, fields] : byFile) {
    const std::string file = (CorpusRoot() / path).string();
    if (!std::filesystem::exists(file)) continue;
    json groups[2];  // the format's own group of each read
    for (bool paramsOnly : {false, true}) {
      SCOPED_TRACE(path + (paramsOnly ? " (params only)" : " (full load)"));
      const json j = Info(file, paramsOnly);
      if (j.is_object() && j.contains("psd")) groups[paramsOnly] = j["psd"];
      ASSERT_TRUE(j.is_object()) << "no JSON from the probe";
      for (const TableRow* r : fields) {
        json scratch;
        const std::string why = Matches(At(j, (*r)["field"], scratch), (*r)["value"]);
        EXPECT_EQ(why, "") << (*r)["field"] << " = " << (*r)["value"]
                           << ((*r)["rule"].empty() ? "" : " (" + (*r)["rule"] + ")");
        ++compared;
      }
    }
    // What the document says of itself (merged image, transparency) needs no pixels.
    EXPECT_EQ(groups[0], groups[1]) << path;
  }
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace lightbox::conformance
