// A scripted VorlaAPI server for the client's tests: each method answers through a replaceable function
// (default: OK with an empty reply), records the last request and counts its calls. Ping answers the
// handshake unless told otherwise. The server runs in-process on a free loopback port.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "api/api_consts.h"
#include "vorlaapi.grpc.pb.h"

namespace vorla::ctl::test {

// Provides an in-process gRPC service that tests script and inspect. The macro gives a method a
// replaceable handler, a copy of its last request and a call count; TestServer then hosts the
// service on a loopback port. The handler runs while the service's mutex is held, so it must not
// call calls() or total_calls(), which take the same mutex. Tests should set handlers before a
// call and read the last request after it returns, since those accesses do not lock.
#define VORLA_FAKE_METHOD(Name, Req, Rep)                                                            \
 public:                                                                                          \
  std::function<grpc::Status(const vlapi::Req&, vlapi::Rep*)> on_##Name;                           \
  vlapi::Req last_##Name;                                                                         \
  grpc::Status Name(grpc::ServerContext*, const vlapi::Req* req, vlapi::Rep* rep) override {       \
    std::lock_guard<std::mutex> lock(mu_);                                                        \
    last_##Name = *req;                                                                           \
    ++calls_[#Name];                                                                              \
    return on_##Name ? on_##Name(*req, rep) : grpc::Status::OK;                                   \
  }

// Ping is written by hand because it has its own failure switches and counter; the other methods
// come from the macro.
class FakeVorla : public vlapi::VorlaAPI::Service {
 public:
  // A plain bool read on a server thread without the mutex, so set it before the client starts
  // pinging.
  bool wrong_handshake = false;
  std::atomic<int> failing_pings{0};  // Pings still to answer "unavailable", as a server too busy to answer
  grpc::Status Ping(grpc::ServerContext*, const vlapi::PingRequest* req, vlapi::PingReply* rep) override {
    ++pings;
    // fetch_sub returns the value before the decrement: a setting of 2 fails two Pings and lets
    // the third through. The counter goes on below zero, which still means success, and a new
    // setting simply overwrites it.
    if (failing_pings.fetch_sub(1) > 0) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
    // The reply is the seed XORed with the handshake constant, or with 1 for a wrong answer, so
    // seed 5 then comes back as 4.
    rep->set_seed(req->seed() ^ (wrong_handshake ? 1u : kPingHandshake));
    return grpc::Status::OK;
  }
  // Counts refused Pings too. Ping never enters the call map, so calls("Ping") stays 0 and this is
  // the number to check.
  std::atomic<int> pings{0};
  int calls(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    // Asking for a method that was not called inserts a zero entry, which leaves the total
    // unchanged.
    return calls_[name];
  }
  // Calls other than Ping.
  int total_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [_, c] : calls_) n += c;
    return n;
  }

  // Names must match the service's virtual methods exactly, since the macro marks its functions as
  // overrides; they are also the keys to pass to calls().
  VORLA_FAKE_METHOD(Version, VersionRequest, VersionReply)
  VORLA_FAKE_METHOD(NVMeDriveList, NVMeDriveListRequest, NVMeDriveListReply)
  VORLA_FAKE_METHOD(NVMeDriveListPath, NVMeDriveListPathRequest, NVMeDriveListPathReply)
  VORLA_FAKE_METHOD(PhysicalDriveCreate, PhysicalDriveCreateRequest, PhysicalDriveCreateReply)
  VORLA_FAKE_METHOD(PhysicalDriveList, PhysicalDriveListRequest, PhysicalDriveListReply)
  VORLA_FAKE_METHOD(PhysicalDriveListID, PhysicalDriveListIDRequest, PhysicalDriveListIDReply)
  VORLA_FAKE_METHOD(PhysicalDriveDescribe, PhysicalDriveDescribeRequest, PhysicalDriveDescribeReply)
  VORLA_FAKE_METHOD(PhysicalDriveDelete, PhysicalDriveDeleteRequest, PhysicalDriveDeleteReply)
  VORLA_FAKE_METHOD(PhysicalDriveReplace, PhysicalDriveReplaceRequest, PhysicalDriveReplaceReply)
  VORLA_FAKE_METHOD(PhysicalDriveEdit, PhysicalDriveEditRequest, PhysicalDriveEditReply)
  VORLA_FAKE_METHOD(DriveGroupCreate, DriveGroupCreateRequest, DriveGroupCreateReply)
  VORLA_FAKE_METHOD(DriveGroupEdit, DriveGroupEditRequest, DriveGroupEditReply)
  VORLA_FAKE_METHOD(DriveGroupList, DriveGroupListRequest, DriveGroupListReply)
  VORLA_FAKE_METHOD(DriveGroupListID, DriveGroupListIDRequest, DriveGroupListIDReply)
  VORLA_FAKE_METHOD(DriveGroupDescribe, DriveGroupDescribeRequest, DriveGroupDescribeReply)
  VORLA_FAKE_METHOD(DriveGroupDelete, DriveGroupDeleteRequest, DriveGroupDeleteReply)
  VORLA_FAKE_METHOD(VirtualDriveCreate, VirtualDriveCreateRequest, VirtualDriveCreateReply)
  VORLA_FAKE_METHOD(VirtualDriveList, VirtualDriveListRequest, VirtualDriveListReply)
  VORLA_FAKE_METHOD(VirtualDriveListID, VirtualDriveListIDRequest, VirtualDriveListIDReply)
  VORLA_FAKE_METHOD(VirtualDriveDescribe, VirtualDriveDescribeRequest, VirtualDriveDescribeReply)
  VORLA_FAKE_METHOD(VirtualDriveDelete, VirtualDriveDeleteRequest, VirtualDriveDeleteReply)
  VORLA_FAKE_METHOD(ConfigEdit, ConfigEditRequest, ConfigEditReply)
  VORLA_FAKE_METHOD(ConfigDescribe, ConfigDescribeRequest, ConfigDescribeReply)
  VORLA_FAKE_METHOD(ConfigDelete, ConfigDeleteRequest, ConfigDeleteReply)
  VORLA_FAKE_METHOD(EventList, EventListRequest, EventListReply)
  VORLA_FAKE_METHOD(EventDelete, EventDeleteRequest, Void)
  VORLA_FAKE_METHOD(CCSetScheduleMode, CCSetScheduleModeRequest, Void)
  VORLA_FAKE_METHOD(CCSetPolicy, CCSetPolicyRequest, Void)
  VORLA_FAKE_METHOD(CCSetExcludedDGs, CCSetExcludedDGsRequest, Void)
  VORLA_FAKE_METHOD(CCDescribe, Void, CCDescribeReply)
  VORLA_FAKE_METHOD(CCStartManualTask, CCStartManualTaskRequest, Void)
  VORLA_FAKE_METHOD(CCStopCurrentTask, Void, Void)

 private:
  // Guards the call map and the recording of requests, and makes the macro's methods run one at a
  // time.
  std::mutex mu_;
  std::map<std::string, int> calls_;
};

#undef VORLA_FAKE_METHOD

// The fake service on 127.0.0.1 and a port the system chose.
class TestServer {
 public:
  TestServer() {
    grpc::ServerBuilder b;
    // Port 0 asks the system for a free port. gRPC stores the chosen number in port_ during
    // BuildAndStart, so port() is meaningful after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // The builder takes a plain pointer and no ownership, so the service must outlive the server.
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
  }
  // Calls still running get one second to finish before gRPC cancels them, so a stuck handler's
  // client is not left waiting.
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  FakeVorla& fake() { return service_; }
  int port() const { return port_; }

 private:
  // Declared before server_ so that it is destroyed after it; swapping the two would leave the
  // server pointing at a dead service.
  FakeVorla service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Shortens handlers that answer with an error.
inline grpc::Status Fail(grpc::StatusCode code, const std::string& message) { return grpc::Status(code, message); }

}  // namespace vorla::ctl::test
