// Consistency-check handlers over a real channel: settings round trip, manual start and stop with their
// refusals, and the gate while the manager is missing.
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "testing/drives/drives_test_support.h"
#include "testing/rpc/rpc_test_support.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"

namespace vorla {
namespace {

using namespace vlapi;

// Calls go through the client stub, while the tests also reach into the service and its
// configuration to prepare state and check what was stored. No drive group exists until a test
// adds one.
class CcRpcTest : public rpctest::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // Starts each test with assert_code at 0; the test of an asserted GPU sets it itself.
    std::memset(&page, 0, sizeof page);
    // The manager works on the fixture's own configuration object, which is why the tests can read
    // the effect of a call from config->proto().
    svc->cc_mgr = std::make_shared<CCManager>(config);
  }

  // Puts a two-drive RAID1 group straight into the service's map, without the create handler.
  // Drive ids are dg_id * 8 + i, so group 2 gets drives 16 and 17 and groups do not share ids.
  void add_mirror(int32_t dg_id) {
    DgCreateArgs a;
    a.dg_id = dg_id;
    a.mode = DGM_RAID1;
    a.block_num = 1000;
    for (int i = 0; i < 2; ++i) {
      auto d = drivetest::ScriptedDrive::make(dg_id * 8 + i, "d" + std::to_string(dg_id * 8 + i), PDT_GENERIC_BLK,
                                              &page);
      // Each drive is joined to the group id before the group is built from it.
      d->join_dg(dg_id, false);
      a.members.push_back(d);
    }
    a.ipc_page = &page;
    svc->dg_map[dg_id] = VorlaDriveGroup::create(std::move(a));
  }

  // The drives and groups made here are given this page's address. The service's own ipc pointer
  // is set to it only in the test of an asserted GPU.
  IPCPage page;
};

TEST_F(CcRpcTest, SettingsAreStoredAndDescribed) {
  // A ClientContext serves one call only, so each of the four calls has its own.
  grpc::ClientContext c1, c2, c3, c4;
  Void none;
  CCSetScheduleModeRequest mode;
  mode.set_mode(CCS_WEEKLY);
  mode.set_base_epoch(1700000000);
  ASSERT_TRUE(stub->CCSetScheduleMode(&c1, mode, &none).ok());
  CCSetPolicyRequest policy;
  policy.set_policy(CCP_AUTO_FIX);
  ASSERT_TRUE(stub->CCSetPolicy(&c2, policy, &none).ok());
  CCSetExcludedDGsRequest excl;
  // Sent as 3, then 1, so that the check below for 1 in first place shows the ids come back in
  // ascending order.
  excl.add_dg_ids(3);
  excl.add_dg_ids(1);
  ASSERT_TRUE(stub->CCSetExcludedDGs(&c3, excl, &none).ok());

  CCDescribeReply r;
  ASSERT_TRUE(stub->CCDescribe(&c4, none, &r).ok());
  EXPECT_EQ(r.schedule_mode(), CCS_WEEKLY);
  EXPECT_EQ(r.schedule_base_epoch(), 1700000000u);
  EXPECT_EQ(r.cc_policy(), CCP_AUTO_FIX);
  ASSERT_EQ(r.excluded_dgs_size(), 2);
  EXPECT_EQ(r.excluded_dgs(0), 1u);
  // Reads the configuration itself, since the reply alone would only show what the manager holds.
  EXPECT_EQ(config->proto().cc_conf().schedule_mode(), CCS_WEEKLY);
}

// Values outside their ranges are refused with the accepted ones and change nothing stored.
TEST_F(CcRpcTest, OutOfRangeSettingsAreRefused) {
  // The expected texts list every value of the enumeration, so adding a mode or a policy means
  // extending these strings and the first refused numbers in the table.
  const std::string modes = "; accepted: 0 CCS_OFF, 1 CCS_CONTINUOUSLY, 2 CCS_HOURLY, 3 CCS_DAILY, 4 CCS_WEEKLY, "
                            "5 CCS_MONTHLY";
  const std::string policies = "; accepted: 0 CCP_NONE, 1 CCP_STOP_ON_ERROR, 2 CCP_AUTO_FIX";
  Void none;
  auto set_mode = [&](int v) {
    grpc::ClientContext c;
    CCSetScheduleModeRequest r;
    // The cast lets the request carry a number that the enumeration lacks, which the server then
    // has to refuse.
    r.set_mode(static_cast<CCScheduleMode>(v));
    return stub->CCSetScheduleMode(&c, r, &none);
  };
  auto set_policy = [&](int v) {
    grpc::ClientContext c;
    CCSetPolicyRequest r;
    r.set_policy(static_cast<CCPolicy>(v));
    return stub->CCSetPolicy(&c, r, &none);
  };
  auto exclude = [&](int v) {
    grpc::ClientContext c;
    CCSetExcludedDGsRequest r;
    // A valid id goes first, so a refusal of the second one also shows that no part of the list
    // was stored. It is also why the accepted row ends with two exclusions, 0 and 3.
    r.add_dg_ids(0);
    r.add_dg_ids(static_cast<uint32_t>(v));
    return stub->CCSetExcludedDGs(&c, r, &none);
  };
  auto start = [&](int v) {
    grpc::ClientContext c;
    CCStartManualTaskRequest r;
    r.set_policy(static_cast<CCPolicy>(v));
    return stub->CCStartManualTask(&c, r, &none);
  };
  // The rows run in order on one service, so what an accepted row stores is still there for the
  // rows after it.
  struct Case {
    std::function<grpc::Status(int)> call;
    int value;
    std::string message;  // empty: accepted
  } cases[] = {
      {set_mode, 99, "Invalid consistency check schedule mode 99" + modes},
      {set_mode, -1, "Invalid consistency check schedule mode -1" + modes},
      {set_mode, 6, "Invalid consistency check schedule mode 6" + modes},
      {set_mode, 7, "Invalid consistency check schedule mode 7" + modes},
      {set_mode, CCS_MONTHLY, ""},
      {set_policy, 99, "Invalid consistency check policy 99" + policies},
      {set_policy, -1, "Invalid consistency check policy -1" + policies},
      {set_policy, CCP_AUTO_FIX, ""},
      {exclude, -1, "Invalid drive group id 4294967295; accepted: 0 to 3"},
      {exclude, 4, "Invalid drive group id 4; accepted: 0 to 3"},
      {exclude, 3, ""},
      {start, 3, "Invalid consistency check policy 3" + policies},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Taken anew for each row, because accepted rows change the configuration; a single copy from
    // before the loop would fail the first refusal that follows one.
    const std::string before = config->proto().cc_conf().SerializeAsString();
    grpc::Status s = c.call(c.value);
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      // An accepted row is meant to change the configuration, so it skips the comparison with the
      // earlier bytes.
      continue;
    }
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_EQ(config->proto().cc_conf().SerializeAsString(), before);
  }
  // Each setting has one accepted row, so these values show that it was stored and that later
  // refusals did not disturb it.
  EXPECT_EQ(config->proto().cc_conf().schedule_mode(), CCS_MONTHLY);
  EXPECT_EQ(config->proto().cc_conf().policy(), CCP_AUTO_FIX);
  EXPECT_EQ(config->proto().cc_conf().excluded_dgs_size(), 2);
}

TEST_F(CcRpcTest, ManualStartAndStopWithTheirRefusals) {
  Void none;
  CCStartManualTaskRequest start;
  auto call_start = [&] {
    grpc::ClientContext c;
    return stub->CCStartManualTask(&c, start, &none);
  };
  auto call_stop = [&] {
    grpc::ClientContext c;
    return stub->CCStopCurrentTask(&c, none, &none);
  };
  // There is no group yet, so the start finds nothing to check, and the stop after it finds no
  // task.
  grpc::Status s = call_start();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
  s = call_stop();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to stop current CC: No running CC task.");

  // The request still names no group ids; adding DG2 is all it takes for the same call to succeed.
  add_mirror(2);
  ASSERT_TRUE(call_start().ok());
  EXPECT_TRUE(config->proto().cc_conf().cur_task().running());
  // The task of the first start is still running, so this one meets the -EBUSY branch.
  s = call_start();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(s.error_message(), "Failed to start manual CC: Another CC task is running.");
  ASSERT_TRUE(call_stop().ok());
  EXPECT_FALSE(config->proto().cc_conf().cur_task().running());
}

// A start or stop the GPU does not take up (here: it has asserted) is stored, and the call says that the GPU
// has not taken it up instead of answering OK.
TEST_F(CcRpcTest, StartAndStopTheGpuDidNotTakeUpFail) {
  add_mirror(2);
  svc->ipc = &page;
  // Has to be set before the start, so that the save succeeds and only the kick to the GPU fails.
  page.assert_code = 1;
  Void none;
  grpc::Status s;
  {
    grpc::ClientContext c;
    s = stub->CCStartManualTask(&c, CCStartManualTaskRequest(), &none);
  }
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "The manual CC task is stored, but the GPU has not taken it up (-5)");
  // The failed answer has not undone the task. The stop below depends on this: without a running
  // task it would answer NOT_FOUND and not reach the kick.
  EXPECT_TRUE(config->proto().cc_conf().cur_task().running());
  {
    grpc::ClientContext c;
    s = stub->CCStopCurrentTask(&c, none, &none);
  }
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "The CC task's stop is stored, but the GPU has not taken it up (-5)");
  EXPECT_FALSE(config->proto().cc_conf().cur_task().running());
}

TEST_F(CcRpcTest, MissingManagerReadsAsNotActivated) {
  // Only the manager is removed. The rest of the service is as in the other tests, where the
  // general gate lets calls through, so the refusal comes from the manager test in cc_gate.
  svc->cc_mgr.reset();
  grpc::ClientContext c;
  CCDescribeReply r;
  grpc::Status s = stub->CCDescribe(&c, Void(), &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");
}

}  // namespace
}  // namespace vorla
