/*
 * Exercises the page allocator and the temporary-file store against the real operating system, so
 * the results depend on a writable temp folder and on free disk space. The store tests steer the
 * choice of folder through environment variables or an explicit list. They then check which folder
 * was used, or the reason given for passing one over. ScopedEnv puts the environment back so that
 * one test does not affect the next.
 */
#include "os/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace lightbox {
namespace {

TEST(PlatformMemory, PhysicalMemoryAndPages) {
  // 1 << 24 is 16 MB; the bound also rejects the -1 that signals failure.
  EXPECT_GT(PlatformTotalPhysicalMemory(), int64_t(1) << 24);
  EXPECT_EQ(PlatformPageSize() & (PlatformPageSize() - 1), 0u);
  void* p = PlatformAllocPages(3 * PlatformPageSize() + 1);
  ASSERT_NE(p, nullptr);
  // This is the last byte asked for, and it lies on a fourth page.
  static_cast<uint8_t*>(p)[3 * PlatformPageSize()] = 1;
  PlatformFreePages(p, 3 * PlatformPageSize() + 1);
  EXPECT_EQ(PlatformAllocPages(0), nullptr);
}

TEST(PlatformMemory, TempFileMapsAnyOffset) {
  PlatformTempFile f;
  ASSERT_TRUE(f.Create(10000));
  // Unaligned regions, written through one mapping and read back through another.
  uint8_t* w = f.Map(4097, 300, true);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 300; ++i) w[i] = uint8_t(i);
  PlatformTempFile::Unmap(w, 300);
  const uint8_t* r = f.Map(4000, 500, false);
  ASSERT_NE(r, nullptr);
  // File offset 4097 is index 97 in a mapping that starts at 4000.
  EXPECT_EQ(r[97], 0);
  EXPECT_EQ(r[98], 1);
  // 299 does not fit in a byte and wraps to 43, on both the writing and the checking side.
  EXPECT_EQ(r[97 + 299], uint8_t(299));
  PlatformTempFile::Unmap(const_cast<uint8_t*>(r), 500);
  // Regions outside the file are refused.
  EXPECT_EQ(f.Map(9990, 11, false), nullptr);
  EXPECT_EQ(f.Map(-1, 1, false), nullptr);
  PlatformTempFile none;
  EXPECT_FALSE(none.Create(0));
  EXPECT_EQ(none.Map(0, 1, false), nullptr);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // had_ tells a variable that was unset from one set to an empty string, so the destructor can
    // restore either state.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(PlatformMemory, TempFileStoreGoesWhereTheUserSaysThenToDisk) {
  namespace fs = std::filesystem;
  // The process id keeps parallel test runs out of each other's folder.
  const fs::path mine = fs::temp_directory_path() / ("lb-store-" + std::to_string(getpid()));
  fs::create_directories(mine);
  {
    ScopedEnv tmp("TMPDIR", mine.string());
    EXPECT_EQ(PlatformTempFileFolders().front(), mine.string());
    PlatformTempFile f;
    ASSERT_TRUE(f.Create(1 << 20));
    EXPECT_EQ(f.Folder(), mine.string());
    EXPECT_TRUE(fs::is_empty(mine)) << "the file has no name once created";
  }
  {
    // A folder that cannot hold the file is passed over; the disk-backed places follow /tmp's absence.
    ScopedEnv tmp("TMPDIR", (mine / "missing").string());
    ScopedEnv cache("XDG_CACHE_HOME", (mine / "cache").string());
    const auto dirs = PlatformTempFileFolders();
    ASSERT_GE(dirs.size(), 4u);
    EXPECT_EQ(dirs[1], (mine / "cache" / "lightbox").string());
    EXPECT_EQ(dirs[2], "/var/tmp");
    PlatformTempFile f;
    ASSERT_TRUE(f.Create(1 << 20));
    // Create makes missing folders only for paths containing "/lightbox", so the first choice
    // fails and the cache folder is created and used.
    EXPECT_EQ(f.Folder(), dirs[1]);
  }
  fs::remove_all(mine);
}

TEST(PlatformMemory, TempFileSaysWhyNoFolderWouldDo) {
  PlatformTempFile f;
  const std::string missing = "/nonexistent-" + std::to_string(getpid());
  EXPECT_FALSE(f.Create(1 << 20, {missing}));
  // Free space cannot be asked of a missing folder, so the failure comes from creating the file.
  EXPECT_NE(f.Failure().find(missing + ": "), std::string::npos) << f.Failure();
  // More than any disk holds: passed over before a file is made, not found out when a page is written.
  EXPECT_FALSE(f.Create(int64_t(1) << 60, {"/var/tmp", "/tmp"}));
  EXPECT_NE(f.Failure().find("/var/tmp: only "), std::string::npos) << f.Failure();
  EXPECT_NE(f.Failure().find("/tmp: only "), std::string::npos) << f.Failure();
  EXPECT_FALSE(f.IsOpen());
  // The same object is reused after failing, because Create starts by resetting its state.
  ASSERT_TRUE(f.Create(1 << 20, {missing, "/tmp"}));
  EXPECT_EQ(f.Folder(), "/tmp");
}

}  // namespace
}  // namespace lightbox
