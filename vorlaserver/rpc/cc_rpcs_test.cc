// Consistency-check handlers over a real channel: settings round trip, manual start and stop with their
// refusals, and the gate while the manager is missing.
#include <cstring>

#include <gtest/gtest.h>

#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/drives_test_support.h"
#include "vorlaserver/rpc/rpc_test_support.h"

namespace vorla {
namespace {

using namespace vlapi;

class CcRpcTest : public rpctest::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    std::memset(&page, 0, sizeof page);
    svc->cc_mgr = std::make_shared<CCManager>(config);
  }

  void add_mirror(int32_t dg_id) {
    DgCreateArgs a;
    a.dg_id = dg_id;
    a.mode = DGM_RAID1;
    a.block_num = 1000;
    for (int i = 0; i < 2; ++i) {
      auto d = drivetest::ScriptedDrive::make(dg_id * 8 + i, "d" + std::to_string(dg_id * 8 + i), PDT_GENERIC_BLK,
                                              &page);
      d->join_dg(dg_id, false);
      a.members.push_back(d);
    }
    a.ipc_page = &page;
    svc->dg_map[dg_id] = VorlaDriveGroup::create(std::move(a));
  }

  IPCPage page;
};

TEST_F(CcRpcTest, SettingsAreStoredAndDescribed) {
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
  EXPECT_EQ(config->proto().cc_conf().schedule_mode(), CCS_WEEKLY);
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
  grpc::Status s = call_start();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
  s = call_stop();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Failed to stop current CC: No running CC task.");

  add_mirror(2);
  ASSERT_TRUE(call_start().ok());
  EXPECT_TRUE(config->proto().cc_conf().cur_task().running());
  s = call_start();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(s.error_message(), "Failed to start manual CC: Another CC task is running.");
  ASSERT_TRUE(call_stop().ok());
  EXPECT_FALSE(config->proto().cc_conf().cur_task().running());
}

TEST_F(CcRpcTest, MissingManagerReadsAsNotActivated) {
  svc->cc_mgr.reset();
  grpc::ClientContext c;
  CCDescribeReply r;
  grpc::Status s = stub->CCDescribe(&c, Void(), &r);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");
}

}  // namespace
}  // namespace vorla
