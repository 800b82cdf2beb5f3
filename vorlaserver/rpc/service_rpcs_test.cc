// The service-level handlers and the service gate through a real gRPC channel: answers before and after
// activation, the gate's status 14 texts, and the unsupported-feature answers.
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testing/core/service_test_support.h"
#include "vorlaapi.grpc.pb.h"
#include "vorlaserver/common/build_version.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/os/vorla_handle.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {
namespace {

// Runs the real API service behind a gRPC server on the loopback interface and calls it through a
// client stub, so answers pass through actual serialization and status transport. SetUp builds the
// service without initializing it, which leaves the gate closed until a test calls initialize().
// Tests also set the service's flags directly and watch two views of them: the status reply, which
// has no gate, and DriveGroupList, which serves as the gated probe.
class ServiceRpcTest : public coretest::InProcessMachine {
 protected:
  void SetUp() override {
    InProcessMachine::SetUp();
    handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    config = VorlaConfig::load();
    ASSERT_TRUE(config);
    svc = std::make_shared<VorlaService>(handle, config, nullptr, 4);
    api = std::make_unique<VorlaApiService>(svc);
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port; the number is stored in port during
    // BuildAndStart(), so the channel can be created only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(api.get());
    server = b.BuildAndStart();
    ASSERT_TRUE(server);
    stub = vlapi::VorlaAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    // The server stops first, so that no handler is running when the API object and the service
    // behind it go away. The null checks matter because TearDown also runs after a failed ASSERT
    // in SetUp.
    if (server) server->Shutdown();
    server.reset();
    api.reset();
    if (svc) svc->shutdown();
    svc.reset();
    config.reset();
    handle.reset();
    InProcessMachine::TearDown();
  }
  grpc::Status list_groups() {
    // A ClientContext serves one call only, so each helper makes its own.
    grpc::ClientContext ctx;
    vlapi::DriveGroupListRequest req;
    vlapi::DriveGroupListReply rep;
    return stub->DriveGroupList(&ctx, req, &rep);
  }
  vlapi::ServiceStatusReply status() {
    grpc::ClientContext ctx;
    vlapi::ServiceStatusRequest req;
    vlapi::ServiceStatusReply rep;
    EXPECT_TRUE(stub->ServiceStatus(&ctx, req, &rep).ok());
    return rep;
  }
  vlapi::VersionReply version() {
    grpc::ClientContext ctx;
    vlapi::VersionRequest req;
    vlapi::VersionReply rep;
    EXPECT_TRUE(stub->Version(&ctx, req, &rep).ok());
    return rep;
  }

  std::shared_ptr<VorlaHandle> handle;
  std::shared_ptr<VorlaConfig> config;
  std::shared_ptr<VorlaService> svc;
  std::unique_ptr<VorlaApiService> api;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<vlapi::VorlaAPI::Stub> stub;
};

TEST_F(ServiceRpcTest, UngatedCallsAnswerBeforeActivation) {
  const vlapi::VersionReply v = version();
  EXPECT_EQ(v.server_version(), build_version());
  EXPECT_EQ(v.kmod_version(), "1.0.0.1");
  EXPECT_EQ(v.uuid_low(), config->proto().uuid_low());
  EXPECT_EQ(v.uuid_high(), config->proto().uuid_high());
  EXPECT_EQ(v.gpu_type(), 12);
  EXPECT_EQ(v.product_line(), "Ostrana");

  for (uint32_t seed : {0u, 1u, 0x564F524Cu, 0xFFFFFFFFu}) {
    grpc::ClientContext ctx;
    vlapi::PingRequest req;
    req.set_seed(seed);
    vlapi::PingReply rep;
    ASSERT_TRUE(stub->Ping(&ctx, req, &rep).ok());
    // The answer is the seed XORed with a fixed number: 0 returns 0x564F524C itself, that number
    // returns 0, and 0xFFFFFFFF returns 0xA9B0ADB3.
    EXPECT_EQ(rep.seed(), seed ^ 0x564F524Cu);
  }

  const vlapi::ServiceStatusReply s = status();
  EXPECT_FALSE(s.service_ready());
  EXPECT_TRUE(s.controller_available());
  EXPECT_FALSE(s.need_reboot());

  grpc::Status gated = list_groups();
  EXPECT_EQ(gated.error_code(), grpc::StatusCode::UNAVAILABLE);
  // With neither reboot flag set, the gate falls through to its last check and gives the plain
  // text.
  EXPECT_EQ(gated.error_message(), "Service not activated");
}

TEST_F(ServiceRpcTest, GateNamesThePendingRebootTccFirst) {
  struct Case {
    bool tcc, hags;
    const char* text;
  };
  // The first row sets both flags and expects the TCC text, which pins the order of the checks.
  // The service is never activated here, so every row also shows that a pending reboot wins over
  // the plain "not activated" answer.
  const Case cases[] = {
      {true, true, kTccPendingText},
      {true, false, kTccPendingText},
      {false, true, kHagsPendingText},
  };
  for (const Case& c : cases) {
    svc->tcc_switch_pending = c.tcc;
    svc->hags_switch_pending = c.hags;
    grpc::Status st = list_groups();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), c.text);
    // Either flag alone is enough for the status reply to ask for a reboot.
    EXPECT_TRUE(status().need_reboot());
  }
  EXPECT_NE(std::string(kTccPendingText).find("activated\r\nDue to"), std::string::npos);
}

TEST_F(ServiceRpcTest, FailedActivationKeepsTheGateClosed) {
  platform::gpu_sim_set_driver_model(0, platform::NvmlDriverModel::kWddm, platform::NvmlDriverModel::kWddm);
  EXPECT_EQ(svc->initialize(false), -22);
  const vlapi::ServiceStatusReply s = status();
  EXPECT_FALSE(s.service_ready());
  EXPECT_TRUE(s.need_reboot());
  // The gate gives this text only while tcc_switch_pending is set, so the failed initialize() must
  // have set it.
  EXPECT_EQ(list_groups().error_message(), kTccPendingText);
}

TEST_F(ServiceRpcTest, ActivatedServiceOpensTheGate) {
  ASSERT_EQ(svc->initialize(false), 0);
  EXPECT_TRUE(status().service_ready());
  // Checks only that the gate let the call through; what the listing returns is not tested here.
  EXPECT_NE(list_groups().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(ServiceRpcTest, FabricTargetsAnswerEmptyAndRemoteTargetsUnsupported) {
  {
    grpc::ClientContext ctx;
    vlapi::NVMeoFTargetListRequest req;
    vlapi::NVMeoFTargetListReply rep;
    EXPECT_TRUE(stub->NVMeoFTargetList(&ctx, req, &rep).ok());
    // A serialized size of zero means that no field of the reply was set.
    EXPECT_EQ(rep.ByteSizeLong(), 0u);
  }
  grpc::ClientContext ctx;
  vlapi::RemoteTargetListRequest req;
  vlapi::RemoteTargetListReply rep;
  grpc::Status st = stub->RemoteTargetList(&ctx, req, &rep);
  // The service is not activated in this test, so UNIMPLEMENTED instead of UNAVAILABLE shows that
  // the gate did not answer first.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "Feature not supported for Windows");
}

}  // namespace
}  // namespace vorla
