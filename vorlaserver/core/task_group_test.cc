// TaskGroup: results in the order of add, every thread joined, exceptions passed on.
#include "vorlaserver/core/task_group.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace vorla {
namespace {

TEST(TaskGroup, EmptyGroupGivesZero) {
  TaskGroup g;
  EXPECT_EQ(g.wait_all(), 0);
}

TEST(TaskGroup, ResultIsTheLastNonZeroInOrderOfAdd) {
  struct Case {
    std::vector<int32_t> results;
    int32_t want;
  } cases[] = {
      {{0, -5, 0, -22}, -22},
      {{-5, 0}, -5},
      {{0, 0, 0}, 0},
      {{3}, 3},
  };
  for (const auto& c : cases) {
    TaskGroup g;
    for (int32_t r : c.results) g.add([r] { return r; });
    EXPECT_EQ(g.wait_all(), c.want);
  }
}

TEST(TaskGroup, WaitAllJoinsEveryJobEvenAfterAnEarlyFailure) {
  std::atomic<int> finished{0};
  std::atomic<bool> release{false};
  TaskGroup g;
  g.add([] { return -5; });
  for (int i = 0; i < 4; ++i) {
    g.add([&] {
      while (!release) std::this_thread::yield();
      ++finished;
      return 0;
    });
  }
  std::thread releaser([&] { release = true; });
  EXPECT_EQ(g.wait_all(), -5);
  EXPECT_EQ(finished.load(), 4);
  releaser.join();
}

TEST(TaskGroup, JobsRunInParallel) {
  // Each job waits for all the others to have started: only parallel threads can finish this.
  constexpr int kJobs = 8;
  std::atomic<int> started{0};
  TaskGroup g;
  for (int i = 0; i < kJobs; ++i) {
    g.add([&] {
      ++started;
      while (started.load() < kJobs) std::this_thread::yield();
      return 0;
    });
  }
  EXPECT_EQ(g.wait_all(), 0);
}

TEST(TaskGroup, ThrowingJobRaisesAfterAllThreadsJoined) {
  std::atomic<int> finished{0};
  TaskGroup g;
  g.add([]() -> int32_t { throw std::runtime_error("job failed"); });
  g.add([&] {
    ++finished;
    return -22;
  });
  EXPECT_THROW((void)g.wait_all(), std::runtime_error);
  EXPECT_EQ(finished.load(), 1);
  EXPECT_EQ(g.wait_all(), 0);  // the group is empty again
}

}  // namespace
}  // namespace vorla
