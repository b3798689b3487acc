#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "platform/service_image.h"

namespace lightbox {
namespace {

// Maps and touches the asked number of bytes: 0 when it could, 3 when the mapping was refused.
int MapInChild(void* context) {
  const size_t n = *static_cast<const size_t*>(context);
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 3;
  for (size_t i = 0; i < n; i += 4096) static_cast<volatile uint8_t*>(p)[i] = 1;
  munmap(p, n);
  return 0;
}

// The budget the HEIF adapter decodes under: counted from what the child inherits, so it holds the same
// way in a process that already has much memory mapped (or the sanitizers' shadow) and in a small one.
TEST(RunIsolated, MemoryBudgetRefusesMappingsBeyondIt) {
  constexpr uint64_t kBudget = uint64_t(64) << 20;
  size_t small = size_t(16) << 20, large = size_t(256) << 20;
  IsolatedResult r = RunIsolated(MapInChild, &small, 10000, kBudget);
  EXPECT_EQ(r.outcome, IsolatedOutcome::kExited);
  EXPECT_EQ(r.exitCode, 0);
  r = RunIsolated(MapInChild, &large, 10000, kBudget);
  EXPECT_EQ(r.outcome, IsolatedOutcome::kExited);
  EXPECT_EQ(r.exitCode, 3);
  // Without a budget the child maps what it asks for, and this process's own limit is untouched.
  r = RunIsolated(MapInChild, &large, 10000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(MapInChild(&large), 0);
}

int RaiseInChild(void* context) {
  raise(*static_cast<const int*>(context));
  for (;;) pause();  // a signal that only stops the child leaves it here until it is killed
}

// A child that did not exit is reported as what happened to it, not as damaged data.
TEST(RunIsolated, SaysWhatEndedAChildThatDidNotExit) {
  struct Case {
    int signal;
    IsolatedOutcome outcome;
    const char* text;
  };
  const Case cases[] = {
      {SIGSEGV, IsolatedOutcome::kFailed, "the decoder crashed (signal 11, Segmentation fault)"},
      {SIGKILL, IsolatedOutcome::kFailed, "the decoder was killed by signal 9 (Killed)"},
      {SIGXCPU, IsolatedOutcome::kFailed,
       "the decoder used up its processor time (signal 24, CPU time limit exceeded)"},
      {SIGSTOP, IsolatedOutcome::kTimedOut,
       "the decoder was stopped (signal 19, Stopped (signal)) and did not finish in time"},
      {0, IsolatedOutcome::kTimedOut, "the decoder did not finish in time"},  // still running
  };
  for (const Case& c : cases) {
    int sig = c.signal;
    const IsolatedResult r = RunIsolated(RaiseInChild, &sig, 300);
    EXPECT_EQ(r.outcome, c.outcome) << c.text;
    EXPECT_EQ(IsolatedFailureText(r, "the decoder"), c.text);
  }
  const IsolatedResult exited = RunIsolated([](void*) { return 0; }, nullptr, 10000);
  EXPECT_EQ(exited.outcome, IsolatedOutcome::kExited);
  EXPECT_EQ(IsolatedFailureText(exited, "the decoder"), "");
}

}  // namespace
}  // namespace lightbox
