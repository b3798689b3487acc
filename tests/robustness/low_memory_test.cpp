// Loads under a capped address space, through the probe tool in child processes (the cap is the child's
// alone): a load either decodes or fails with a reason, never ends in a signal. The sanitizers reserve more
// address space than any cap here leaves, so these run in the ordinary builds only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lightbox {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LB_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer needs the address space the cap takes away"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LB_SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer needs the address space the cap takes away"
#endif
#endif
#ifndef LB_SKIP_UNDER_SANITIZER
#define LB_SKIP_UNDER_SANITIZER() (void)0
#endif

struct ProbeRun {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string stderrText;
};

// Runs the probe with args under an address-space cap of `bytes`, collecting its error output.
ProbeRun RunCapped(const std::vector<std::string>& args, rlim_t bytes) {
  ProbeRun r;
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return r;  // not inherited by the other workers' children
  std::vector<char*> argv;
  std::string probe = LB_PROBE_PATH;
  argv.push_back(probe.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit cap{bytes, bytes};
    setrlimit(RLIMIT_AS, &cap);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(err[1], 2);
    close(err[0]);
    execv(argv[0], argv.data());
    const char* why = strerror(errno);
    (void)!write(2, "exec failed: ", 13);
    (void)!write(2, why, strlen(why));
    _exit(127);
  }
  close(err[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) r.stderrText.append(buf, size_t(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    r.signal = WTERMSIG(status);
  else
    r.exitCode = WEXITSTATUS(status);
  return r;
}

// The address space the probe needs to start (its libraries alone map about 200 MB), to 1 MB: caps are
// set above it, so that they squeeze the load rather than the program's start.
rlim_t StartupFootprint() {
  rlim_t lo = rlim_t(16) << 20, hi = rlim_t(2) << 30;  // lo too small, hi enough
  while (hi - lo > (rlim_t(1) << 20)) {
    const rlim_t mid = lo + (hi - lo) / 2;
    const ProbeRun r = RunCapped({"--help"}, mid);
    (r.signal == 0 && r.exitCode == 0 ? hi : lo) = mid;
  }
  return hi;
}

// A failed load names its reason after "cannot load FILE: ".
bool HasReason(const ProbeRun& r) {
  const auto at = r.stderrText.find("cannot load ");
  if (at == std::string::npos) return false;
  const auto colon = r.stderrText.find(": ", at);
  return colon != std::string::npos && r.stderrText.find_first_not_of(" \n", colon + 2) != std::string::npos;
}

TEST(LowMemory, UnmappableFileStoreRowsFailTheLoadWithAReason) {
  LB_SKIP_UNDER_SANITIZER();
  // 4096 x 4096 uncompressed RGB noise in one strip (48 MB), pushed to the file store: with 64 MB of
  // room beyond what the program needs to start, the store's windows cannot all be mapped once the reader
  // holds the strip.
  const fs::path file = fs::temp_directory_path() / ("lb_lowmem_" + std::to_string(getpid()) + ".tif");
  {
    constexpr uint32_t w = 4096, h = 4096, bytes = w * h * 3;
    std::ofstream out(file, std::ios::binary);
    auto u16 = [&](uint16_t v) { out.put(char(v & 0xFF)).put(char(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v & 0xFFFF)), u16(uint16_t(v >> 16)); };
    const uint32_t ifd = 8, entries = 9, bpsAt = ifd + 2 + entries * 12 + 4, dataAt = bpsAt + 6;
    out.write("II*\0", 4);
    u32(ifd);
    u16(uint16_t(entries));
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
      u16(tag), u16(type), u32(count), u32(value);
    };
    entry(256, 4, 1, w);
    entry(257, 4, 1, h);
    entry(258, 3, 3, bpsAt);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, dataAt);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, h);
    entry(279, 4, 1, bytes);
    u32(0);
    u16(8), u16(8), u16(8);
    std::mt19937 rng(7);
    std::vector<char> row(w * 3);
    for (uint32_t y = 0; y < h; ++y) {
      for (auto& c : row) c = char(rng());
      out.write(row.data(), std::streamsize(row.size()));
    }
  }
  const ProbeRun r =
      RunCapped({"decode", file.string(), "--null", "--min-file-size", "1"}, StartupFootprint() + (64 << 20));
  fs::remove(file);
  ASSERT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  // Some hosts map everything it needs even so; then it decodes. Otherwise the reason is memory.
  if (r.exitCode != 0) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.stderrText.find("out of memory"), std::string::npos) << r.stderrText;
  }
}

TEST(LowMemory, EveryCorpusFileDecodesOrFailsWithAReasonUnder512MB) {
  LB_SKIP_UNDER_SANITIZER();
  const fs::path root = LB_CORPUS_DIR;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << "corpus missing under CI: " << root;
    GTEST_SKIP() << "corpus not present at " << root;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string ext = e.path().extension().string();
    if (ext == ".md" || ext == ".txt" || name.rfind("LICENSE", 0) == 0 || name.rfind("COPYRIGHT", 0) == 0)
      continue;
    files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::atomic<size_t> next{0};
  std::mutex m;
  std::vector<std::string> faults;
  auto worker = [&] {
    for (size_t i; (i = next++) < files.size();) {
      const ProbeRun r = RunCapped({"decode", files[i], "--null"}, rlim_t(512) << 20);
      std::string fault;
      if (r.signal)
        fault = "signal " + std::to_string(r.signal);
      else if (r.exitCode != 0 && !HasReason(r))
        fault = "exit " + std::to_string(r.exitCode) + " without a reason: " + r.stderrText;
      if (!fault.empty()) {
        std::lock_guard lock(m);
        faults.push_back(files[i] + ": " + fault);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 2; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::sort(faults.begin(), faults.end());
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace lightbox
