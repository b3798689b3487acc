// Every hostile input of the shared robustness collections (robustness/ and robustness-open/) through the
// load dispatch: frame counting, a params-only read and a full load must end cleanly (no sanitizer report,
// no escaping error other than the stream and library errors that propagate by design), and a load that
// reports success has pixels. Time bombs are loaded at the frames their README names. Run in the sanitizer
// build, where an over-read or a leak fails the test. Peak memory and time of the same files are measured
// by bench/robustness.sh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/iebitmap.h"
#include "io/frame_count.h"
#include "io/zizirarize.h"

namespace lightbox {
namespace {

namespace fs = std::filesystem;

// The two collections: the settled one and the one of inputs fixed more recently (beside it unless set).
fs::path RobustnessRoot() {
  const char* env = std::getenv("LIGHTBOX_ROBUSTNESS_DIR");
  return env && *env ? fs::path(env) : fs::path(LB_SOURCE_DIR) / ".." / "shared" / "robustness";
}
fs::path OpenRobustnessRoot() {
  const char* env = std::getenv("LIGHTBOX_ROBUSTNESS_OPEN_DIR");
  return env && *env ? fs::path(env) : fs::path(LB_SOURCE_DIR) / ".." / "shared" / "robustness-open";
}

struct HostileFile {
  std::string root;  // "robustness" or "robustness-open"
  std::string file;  // relative to it
};

std::vector<HostileFile> HostileFiles() {
  std::vector<HostileFile> files;
  for (const auto& [name, root] :
       {std::pair{"robustness", RobustnessRoot()}, std::pair{"robustness-open", OpenRobustnessRoot()}}) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      if (!e.is_regular_file()) continue;
      const std::string ext = e.path().extension().string();
      if (ext == ".md" || ext == ".txt" || ext == ".py" || ext == ".sh") continue;
      found.push_back(fs::relative(e.path(), root).string());
    }
    std::sort(found.begin(), found.end());
    for (auto& f : found) files.push_back({name, std::move(f)});
  }
  return files;
}

// The frames a time bomb of robustness-open/ is loaded at (its README): a late frame, or every frame
// through one component keeping each, as the browser's strip does. Other files: the first frame.
enum class Frames : uint8_t { First, Late, Every };
Frames FramesOf(const std::string& name, int32_t& late) {
  const std::string base = fs::path(name).filename().string();
  auto has = [&](const char* part) { return base.find(part) != std::string::npos; };
  if (base.rfind("gif_", 0) == 0 && has("restoreprev")) return late = 2200, Frames::Late;
  if (base.rfind("webp_anim_10000_", 0) == 0) return late = 9999, Frames::Late;
  if (base.rfind("tiff_", 0) == 0 && has("_pages_") && has("_unbacked")) return Frames::Every;
  return Frames::First;
}

bool LoadEndsCleanly(ZIziraRiZE& io, const std::string& name) {
  bool ok = false;
  try {
    ok = io.LoadFromFile(name);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    EXPECT_FALSE(io.IEBitmap()->IsEmpty()) << name << ": a successful load must have pixels";
  } else {
    EXPECT_TRUE(io.Aborting()) << name;
  }
  return ok;
}

class HostileInput : public testing::TestWithParam<HostileFile> {};

TEST_P(HostileInput, EndsCleanlyThroughTheDispatch) {
  const fs::path root = GetParam().root == "robustness" ? RobustnessRoot() : OpenRobustnessRoot();
  const std::string file = (root / GetParam().file).string();
  int32_t frames = 0;
  try {
    frames = CountFileFrames(file);
  } catch (const std::exception&) {
  }
  {
    ZIziraRiZE io;
    try {
      (void)io.ParamsFromFile(file);
    } catch (const std::exception&) {
    }
  }
  int32_t late = 0;
  switch (FramesOf(GetParam().file, late)) {
    case Frames::First: {
      ZIziraRiZE io;
      LoadEndsCleanly(io, file);
      break;
    }
    case Frames::Late: {
      ZIziraRiZE io;
      LoadEndsCleanly(io, file + "::" + std::to_string(late));
      break;
    }
    case Frames::Every: {
      ZIziraRiZE io;
      std::vector<std::unique_ptr<TIEBitmap>> kept;
      for (int32_t i = 0; i < std::max(frames, 1); ++i) {
        kept.push_back(std::make_unique<TIEBitmap>());
        io.SetAttachedIEBitmap(kept.back().get());
        LoadEndsCleanly(io, file + "::" + std::to_string(i));
      }
      break;
    }
  }
}

std::string TestName(const testing::TestParamInfo<HostileFile>& info) {
  std::string n = (info.param.root == "robustness" ? "" : "open_") + info.param.file;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Robustness, HostileInput, testing::ValuesIn(HostileFiles()), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostileInput);

// Both collections must be there under CI, so that the suite above is not silently empty or half empty.
TEST(HostileInputs, CollectionsArePresent) {
  for (const fs::path& root : {RobustnessRoot(), OpenRobustnessRoot()}) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) continue;
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "robustness collection missing under CI: " << root;
    GTEST_SKIP() << "robustness collection not present at " << root;
  }
}

}  // namespace
}  // namespace lightbox
