// ShutdownCleaner: newest first, clear, and the failure of an empty action.
#include "vorlaserver/core/cleaner.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace vorla {
namespace {

// Has actions append letters to a string or count their runs, so that order and number can be read
// afterwards; inner scopes end a cleaner's life before the check, to cover the run its destructor
// makes.
TEST(ShutdownCleaner, RunsNewestFirstOnDestruction) {
  std::string order;
  {
    ShutdownCleaner c;
    c.push([&] { order += 'A'; });
    c.push([&] { order += 'B'; });
    c.push([&] { order += 'C'; });
  }
  EXPECT_EQ(order, "CBA");
}

TEST(ShutdownCleaner, RunAllEmptiesTheList) {
  std::string order;
  ShutdownCleaner c;
  c.push([&] { order += 'A'; });
  c.push([&] { order += 'B'; });
  c.run_all();
  // Had the first run kept its actions, the order would now read BABA.
  c.run_all();
  EXPECT_EQ(order, "BA");
  EXPECT_EQ(c.size(), 0u);
}

TEST(ShutdownCleaner, ClearThenDestroyRunsNothing) {
  int runs = 0;
  {
    ShutdownCleaner c;
    c.push([&] { ++runs; });
    c.clear();
  }
  EXPECT_EQ(runs, 0);
}

TEST(ShutdownCleaner, EmptyActionStopsTheRunAndKeepsTheRest) {
  std::string order;
  ShutdownCleaner c;
  c.push([&] { order += 'A'; });
  c.push(std::function<void()>());
  c.push([&] { order += 'C'; });
  EXPECT_THROW(c.run_all(), std::bad_function_call);
  EXPECT_EQ(order, "C");
  EXPECT_EQ(c.size(), 1u);  // A stays, not run
  // The throwing action was already removed, so this run reaches A.
  c.run_all();
  EXPECT_EQ(order, "CA");
}

}  // namespace
}  // namespace vorla
