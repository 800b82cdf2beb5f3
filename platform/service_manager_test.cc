// The simulated service manager: the service database, command-line splitting, the event log, and a
// service dispatcher in this process driven through the manager's controls.
#include "platform/service_manager.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vorla::platform {
namespace {

// Points ProgramFiles at a folder of this process, so records, logs and the control channel stay
// out of the real product folder. SetUp empties the folder first in case an earlier run with the
// same process id left files. TearDown also clears VORLA_SCM_SERVICE, or a later test would look
// like a process the manager had started.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("vorla_scm_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ::setenv("ProgramFiles", root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramFiles");
    ::unsetenv("VORLA_SCM_SERVICE");
    std::filesystem::remove_all(root);
  }
  // The quoted path contains a blank, so it shows that the command line is stored exactly as
  // given. The program need not exist, because no test here starts it. Fields not set keep their
  // defaults, which the database test reads back.
  static ServiceRecord record(const std::string& name) {
    ServiceRecord r;
    r.name = name;
    r.display_name = name;
    r.binary_path = "\"/opt/Program Files/x/y.exe\" -p 6000";
    return r;
  }
  std::filesystem::path root;
};

TEST_F(ServiceManagerTest, DatabaseCreatesQueriesAndDeletes) {
  EXPECT_EQ(scm_open_manager(), 0u);
  ASSERT_EQ(scm_create_service(record("Svc")), 0u);
  EXPECT_EQ(scm_create_service(record("Svc")), kErrServiceExists);
  ServiceRecord r;
  ASSERT_EQ(scm_query_service("Svc", r), 0u);
  EXPECT_EQ(r.binary_path, "\"/opt/Program Files/x/y.exe\" -p 6000");
  EXPECT_EQ(r.service_type, 16u);
  EXPECT_EQ(r.start_type, 3u);
  EXPECT_EQ(r.account, "LocalSystem");
  ASSERT_EQ(scm_set_preshutdown_timeout("Svc", 120000), 0u);
  ASSERT_EQ(scm_query_service("Svc", r), 0u);
  EXPECT_EQ(r.preshutdown_timeout_ms, 120000u);
  EXPECT_EQ(scm_delete_service("Svc"), 0u);
  EXPECT_EQ(scm_delete_service("Svc"), kErrServiceDoesNotExist);
  EXPECT_EQ(scm_query_service("Svc", r), kErrServiceDoesNotExist);
  EXPECT_EQ(scm_set_preshutdown_timeout("Svc", 1), kErrServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, CommandLineSplitsOnBlanksOutsideQuotes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  // A run of blanks separates only once. An empty line gives no arguments, but a pair of quotes
  // with nothing between them gives one empty argument.
  const Case cases[] = {
      {"\"/a b/c\"", {"/a b/c"}},
      {"\"/a b/c\" -p 6000", {"/a b/c", "-p", "6000"}},
      {"/a/c  debug", {"/a/c", "debug"}},
      {"", {}},
      {"\"\"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

TEST_F(ServiceManagerTest, EventLogKeepsEveryEntry) {
  ASSERT_TRUE(report_event("VorlaServer", kEventLogErrorType, 0, 0xC0020001, {"VorlaServer", "X failed with 5"}));
  ASSERT_TRUE(report_event("VorlaServer", kEventLogErrorType, 0, 0xC0020001, {"VorlaServer", "Y failed with 6"}));
  auto log = read_event_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("X failed with 5"), std::string::npos);
  // 0xC0020001 written as an unsigned decimal; a signed 32-bit conversion would make it negative.
  EXPECT_NE(log[1].find("\"event_id\":3221356545"), std::string::npos);
}

TEST_F(ServiceManagerTest, OnlyAProcessTheManagerStartedCanDispatch) {
  // VORLA_SCM_SERVICE is not set here, so the call returns at once and the empty main is enough.
  EXPECT_EQ(start_service_ctrl_dispatcher("Svc", [](int, char**) {}), kErrFailedServiceControllerConnect);
  uint32_t err = 0;
  EXPECT_EQ(register_service_ctrl_handler("Svc", nullptr, err), 0u);
  EXPECT_EQ(err, kErrFailedServiceControllerConnect);
  ASSERT_EQ(scm_create_service(record("Svc")), 0u);
  // The record exists but no dispatcher runs, which is a different error from the unknown name
  // below.
  EXPECT_EQ(scm_control_service("Svc", kControlStop), kErrServiceNotActive);
  EXPECT_EQ(scm_control_service("Other", kControlStop), kErrServiceDoesNotExist);
}

// Three threads take part: this one sends controls as the operator, the dispatcher thread runs the
// handler, and service_main runs on a thread the dispatcher starts. Setting VORLA_SCM_SERVICE by
// hand takes the place of scm_start_service, so the dispatcher may connect within this process.
TEST_F(ServiceManagerTest, ControlsReachTheHandlerUntilTheServiceStops) {
  ASSERT_EQ(scm_create_service(record("Svc")), 0u);
  ::setenv("VORLA_SCM_SERVICE", "Svc", 1);
  // Guards stop and controls, which the handler writes on the dispatcher thread.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<ServiceStatusHandle> handle{0};
  std::vector<uint32_t> controls;
  auto service_main = [&](int, char**) {
    uint32_t err = 0;
    handle = register_service_ctrl_handler(
        "Svc",
        [&](uint32_t control, uint32_t, const void*) -> uint32_t {
          std::lock_guard<std::mutex> l(mu);
          controls.push_back(control);
          if (control == kControlStop) {
            // Set under mu, so the change cannot fall between the waiting main's test of stop and
            // its sleep, which would lose the wakeup.
            stop = true;
            cv.notify_all();
          }
          return 0;
        },
        err);
    // The last two values are check point 1 and a wait hint of 5000; the log check below looks for
    // that check point.
    set_service_status(handle, {16, kServiceStartPending, kAcceptStop, 0, 0, 1, 5000});
    set_service_status(handle, {16, kServiceRunning, kAcceptStop, 0, 0, 0, 0});
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return stop; });
    l.unlock();
    set_service_status(handle, {16, kServiceStopped, 0, 0, 0, 0, 0});
  };
  // The dispatcher returns only after STOPPED is reported and service_main has returned, so
  // joining this thread waits for both.
  std::thread dispatcher([&] { EXPECT_EQ(start_service_ctrl_dispatcher("Svc", service_main), 0u); });
  // The query fails until the first report and may then show START_PENDING, so the loop waits for
  // RUNNING before sending controls.
  ServiceStatus s;
  while (!scm_query_status("Svc", s) || s.current_state != kServiceRunning) std::this_thread::yield();

  // Succeeds although the reported mask holds only kAcceptStop, since interrogate needs no accept
  // bit.
  EXPECT_EQ(scm_control_service("Svc", kControlInterrogate), 0u);
  EXPECT_EQ(scm_control_service("Svc", kControlPreshutdown), kErrInvalidServiceControl);  // not accepted
  EXPECT_EQ(scm_control_service("Svc", kControlStop), 0u);
  dispatcher.join();
  // The refused pre-shutdown never reached the handler. Reading controls without mu is sound here
  // because the join has ended the thread that wrote it.
  EXPECT_EQ(controls, (std::vector<uint32_t>{kControlInterrogate, kControlStop}));
  auto log = scm_status_log("Svc");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].current_state, kServiceStartPending);
  EXPECT_EQ(log[0].check_point, 1u);
  EXPECT_EQ(log[2].current_state, kServiceStopped);
  // The record is still in the database, so the error is not active rather than does not exist.
  EXPECT_EQ(scm_control_service("Svc", kControlStop), kErrServiceNotActive);
}

}  // namespace
}  // namespace vorla::platform
