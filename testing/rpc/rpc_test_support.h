// Test support of the handler tests: a VorlaService that counts as activated without a machine (its
// members are set by the test), served by VorlaApiService on a loopback port of the kernel's choosing.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "testing/core/test_support.h"
#include "vorlaapi.grpc.pb.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/rpc/api_service.h"

namespace vorla::rpctest {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = std::make_shared<VorlaConfig>();
    svc = std::make_shared<VorlaService>(nullptr, config, nullptr, 4);
    svc->activated = true;
    api = std::make_unique<VorlaApiService>(svc);
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(api.get());
    server = b.BuildAndStart();
    ASSERT_TRUE(server);
    stub = vlapi::VorlaAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server) server->Shutdown();
    server.reset();
    api.reset();
    svc.reset();
  }

  coretest::TempProductDir product;
  std::shared_ptr<VorlaConfig> config;
  std::shared_ptr<VorlaService> svc;
  std::unique_ptr<VorlaApiService> api;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<vlapi::VorlaAPI::Stub> stub;
};

}  // namespace vorla::rpctest
