// Service mode in this process: the dispatcher started as the service manager would start it, the status
// reports of a start, an interrogation and a pre-shutdown (21 STOP_PENDING reports a second apart on the
// scaled clock, then the stop), and STOPPED after the teardown.
#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "testing/core/service_test_support.h"
#include "vorlaserver/core/host/entry.h"
#include "vorlaserver/core/host/service_host.h"

namespace vorla {
namespace {

class ServiceModeTest : public coretest::InProcessMachine {
 protected:
  void SetUp() override {
    InProcessMachine::SetUp();
    console_mode = false;
    server_port = coretest::free_loopback_port();
    ASSERT_EQ(service_install(), 0);
    ::setenv("VORLA_SCM_SERVICE", kServiceName, 1);
  }
  void TearDown() override {
    ::unsetenv("VORLA_SCM_SERVICE");
    server_port = kDefaultServerPort;
    InProcessMachine::TearDown();
  }
  bool wait_state(uint32_t state) {
    platform::ServiceStatus s;
    for (int i = 0; i < 20000; ++i) {
      if (platform::scm_query_status(kServiceName, s) && s.current_state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST_F(ServiceModeTest, PreshutdownReportsStopPendingThenStops) {
  LogCapture log;
  std::thread dispatcher([] { EXPECT_EQ(service_dispatch(), 0); });
  ASSERT_TRUE(wait_state(platform::kServiceRunning));
  EXPECT_EQ(platform::scm_control_service(kServiceName, platform::kControlInterrogate), 0u);
  EXPECT_EQ(platform::scm_control_service(kServiceName, platform::kControlPreshutdown), 0u);
  dispatcher.join();

  const auto reports = platform::scm_status_log(kServiceName);
  ASSERT_EQ(reports.size(), 2u + 1u + 21u + 1u + 1u);
  EXPECT_EQ(reports[0].current_state, platform::kServiceStartPending);
  EXPECT_EQ(reports[1].current_state, platform::kServiceRunning);
  EXPECT_EQ(reports[2].current_state, platform::kServiceRunning);  // interrogation
  EXPECT_EQ(reports[2].wait_hint, 0u);
  uint32_t last_check_point = reports[0].check_point;
  for (size_t i = 3; i < 3 + 21; ++i) {
    EXPECT_EQ(reports[i].current_state, platform::kServiceStopPending);
    EXPECT_EQ(reports[i].wait_hint, 60000u);
    EXPECT_EQ(reports[i].controls_accepted, 0x141u);
    EXPECT_GT(reports[i].check_point, last_check_point);
    last_check_point = reports[i].check_point;
  }
  EXPECT_EQ(reports[24].current_state, platform::kServiceStopPending);
  EXPECT_EQ(reports[24].wait_hint, 120000u);
  EXPECT_EQ(reports[25].current_state, platform::kServiceStopped);
  EXPECT_EQ(reports[25].win32_exit_code, 0u);
  // STOPPED comes after the teardown.
  const std::string text = log.text();
  EXPECT_NE(text.find("gpu thread: exited"), std::string::npos);
  EXPECT_EQ(recorded_service_state(), kStateStopped);
}

}  // namespace
}  // namespace vorla
