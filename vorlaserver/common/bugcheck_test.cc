// A failed internal check logs its line and ends the process with 999.
#include "vorlaserver/common/bugcheck.h"

#include <gtest/gtest.h>

namespace vorla {
namespace {

int checked_half(int v) {
  VORLA_BUGCHECK(v % 2 == 0, 7);
  return v / 2;
}

TEST(BugcheckDeathTest, FailedCheckLogsAndExitsWith999) {
  EXPECT_EQ(checked_half(4), 2);
  EXPECT_EXIT(checked_half(3), ::testing::ExitedWithCode(kBugcheckExitCode & 0xFF),
              "BUGCHECK FAILED: checked_half : 7");
}

}  // namespace
}  // namespace vorla
