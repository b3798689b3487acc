#include "streams/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace lightbox {
namespace {

TEST(ProgressAbort, TheFirstReasonIsKeptAndNeverLeftEmpty) {
  bool aborting = false;
  std::string reason;
  TProgressRec rec;
  rec.Aborting = &aborting;
  rec.Reason = &reason;
  SetAborting(rec, "the file ends early");
  SetAborting(rec, "damaged data");
  EXPECT_TRUE(aborting);
  EXPECT_EQ(reason, "the file ends early");

  // A helper that failed without a word still leaves a sentence.
  reason.clear();
  SetAborting(rec, "");
  EXPECT_EQ(reason, "the file cannot be read");

  // Records without a flag or a reason (probes, nested decodes) are left alone.
  TProgressRec bare;
  SetAborting(bare, "ignored");
  EXPECT_FALSE(IsAborting(bare));
}

}  // namespace
}  // namespace lightbox
