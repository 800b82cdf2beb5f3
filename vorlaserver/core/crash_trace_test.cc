#include "vorlaserver/core/crash_trace.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/core/test_support.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fault in a named thread, as a crash in the GPU stand-in's stream thread would be.
[[noreturn]] void crash_in_thread(const char* name) {
  install_fatal_signal_handlers();
  std::thread t([name] {
    pthread_setname_np(pthread_self(), name);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  });
  t.join();
  std::abort();  // not reached
}

TEST(CrashTraceTest, FatalSignalNamesTheSignalAndTheThreadAndStillEndsTheProcess) {
  coretest::TempProductDir dir;
  std::filesystem::create_directories(dir.product() + "/logs");
  EXPECT_EXIT(crash_in_thread("gpu-stream"), ::testing::KilledBySignal(SIGSEGV),
              R"(\[vorla_server\] \[critical\] Fatal signal 11 \(SIGSEGV\) in thread gpu-stream \(tid [0-9]+\), )"
              R"(address 0x0)");
  // The server log holds the same line: the stderr of a service goes nowhere.
  EXPECT_NE(read_text(get_server_log_path()).find("Fatal signal 11 (SIGSEGV) in thread gpu-stream"),
            std::string::npos);
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), R"(Fatal signal 6 \(SIGABRT\) in thread )");
}

TEST(CrashTraceTest, RunMarkerTellsTheNextStartOfARunThatNeverStopped) {
  coretest::TempProductDir dir;
  release_event_db();
  EXPECT_EQ(begin_run_marker(), "");  // first start
  ASSERT_TRUE(std::filesystem::exists(get_run_marker_path()));
  end_run_marker();  // clean stop
  EXPECT_FALSE(std::filesystem::exists(get_run_marker_path()));
  EXPECT_EQ(begin_run_marker(), "");
  // No clean stop: the next start finds the marker.
  const std::string previous = begin_run_marker();
  EXPECT_EQ(previous.rfind("pid " + std::to_string(::getpid()) + " started ", 0), 0u) << previous;

  // A run that stops before it reports its predecessor hands the marker on.
  end_run_marker(previous);
  EXPECT_EQ(begin_run_marker(), previous);

  report_unclean_stop(previous);
  report_unclean_stop("");  // a clean previous run reports nothing
  auto db = VorlaEventDB::instance();
  ASSERT_TRUE(db);
  std::vector<EventRecord> rows;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, rows), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, 0);
  EXPECT_EQ(rows[0].severity, 30u);
  EXPECT_EQ(rows[0].event_keys.at("component_type"), "vorla_server");
  EXPECT_EQ(rows[0].event_keys.at("detail"), "vorla_server did not stop cleanly (" + previous +
                                                 "): it crashed, was killed or the machine lost power");
  end_run_marker();
  release_event_db();
}

}  // namespace
}  // namespace vorla
