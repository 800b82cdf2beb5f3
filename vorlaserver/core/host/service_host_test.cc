// The run sequence in this process against an in-process simulated machine, in console mode: start, serve
// the health check and the API, stop on the console control, tear down before STOPPED; the failures that
// end the sequence early; and a stop while a stream is open.
#include "vorlaserver/core/host/service_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "testing/core/service_test_support.h"
#include "vorlaapi.grpc.pb.h"
#include "vorlaserver/core/host/entry.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {
namespace {

class RunSequenceTest : public coretest::InProcessMachine {
 protected:
  void SetUp() override {
    InProcessMachine::SetUp();
    console_mode = true;
    server_port = coretest::free_loopback_port();
    report_service_status(kStateStartPending, 0, 0);
  }
  void TearDown() override {
    if (runner.joinable()) {
      console_ctrl_handler(0);
      runner.join();
    }
    console_mode = false;
    server_port = kDefaultServerPort;
    InProcessMachine::TearDown();
  }
  void start() {
    runner = std::thread([this] { result = run_server(); });
  }
  // Waits until the run sequence serves (RUNNING) or has ended.
  bool wait_running() {
    while (recorded_service_state() != kStateRunning) {
      if (finished()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool finished() { return recorded_service_state() == kStateStopped; }
  std::shared_ptr<grpc::Channel> channel() {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(server_port), grpc::InsecureChannelCredentials());
  }
  int stop_and_join() {
    console_ctrl_handler(0);
    runner.join();
    return result;
  }

  LogCapture log;
  std::thread runner;
  int result = 1;
};

TEST_F(RunSequenceTest, ServesHealthAndPingThenStopsCleanly) {
  start();
  ASSERT_TRUE(wait_running());
  ASSERT_TRUE(running_service());
  EXPECT_TRUE(running_service()->activated_flag());

  auto ch = channel();
  EXPECT_EQ(coretest::health_check(ch), coretest::kHealthServing);
  const std::string services = coretest::reflection_list_services(ch);
  EXPECT_NE(services.find("vlapi.VorlaAPI"), std::string::npos);
  EXPECT_NE(services.find("grpc.health.v1.Health"), std::string::npos);

  vlapi::PingRequest preq;
  preq.set_seed(0x1234);
  vlapi::PingReply prep;
  grpc::ClientContext pctx;
  ASSERT_TRUE(vlapi::VorlaAPI::NewStub(ch)->Ping(&pctx, preq, &prep).ok());
  EXPECT_EQ(prep.seed(), 0x1234u ^ 0x564F524Cu);

  EXPECT_EQ(stop_and_join(), 0);
  EXPECT_EQ(recorded_service_state(), kStateStopped);
  EXPECT_FALSE(running_service());
  EXPECT_TRUE(std::filesystem::exists(product.conf("vorla.conf")));
  const std::string text = log.text();
  const size_t listening = text.find("Server listening on 127.0.0.1:" + std::to_string(server_port));
  const size_t down = text.find("Shutting down...");
  const size_t exited = text.find("gpu thread: exited");
  ASSERT_NE(listening, std::string::npos) << text;
  ASSERT_NE(down, std::string::npos);
  ASSERT_NE(exited, std::string::npos);
  EXPECT_LT(listening, down);
  EXPECT_LT(down, exited);
}

// The product folder's server lock held by another server: the sequence ends before any request to the
// machine, and starts normally once the lock is free.
TEST_F(RunSequenceTest, AnotherServersLockEndsTheSequenceBeforeAnyDeviceRequest) {
  std::unique_ptr<platform::FileLock> other;
  ASSERT_EQ(platform::FileLock::acquire(get_server_lock_path(), other), 0);
  machine->journal().clear();
  EXPECT_EQ(run_server(), -16);
  EXPECT_TRUE(log.contains("Another vorla_server is running (it holds " + get_server_lock_path() +
                      "); this one stops and leaves it alone"))
      << log.text();
  EXPECT_FALSE(log.contains("Vorla Server starting"));
  EXPECT_TRUE(machine->journal().entries().empty()) << "the machine received requests";
  EXPECT_EQ(recorded_service_state(), kStateStopped);

  other.reset();
  report_service_status(kStateStartPending, 0, 0);
  start();
  ASSERT_TRUE(wait_running()) << log.text();
  EXPECT_EQ(stop_and_join(), 0);
}

TEST_F(RunSequenceTest, MissingControlDeviceEndsTheSequence) {
  machine->uninstall_in_process();
  platform::set_control_backend(platform::make_socket_control_backend(dir.str() + "/none.sock"));
  EXPECT_EQ(run_server(), -19);
  platform::set_control_backend(nullptr);
  EXPECT_TRUE(log.contains("Failed to open vorla kernel interface"));
  EXPECT_EQ(recorded_service_state(), kStateStopped);
  EXPECT_FALSE(running_service());
}

TEST_F(RunSequenceTest, UnloadableConfigurationEndsTheSequence) {
  std::ofstream(product.conf("vorla.conf")) << "not a configuration";
  EXPECT_EQ(run_server(), -9);
  EXPECT_TRUE(log.contains("Failed to initialize vorla config"));
  EXPECT_EQ(recorded_service_state(), kStateStopped);
}

TEST_F(RunSequenceTest, StopDuringStartUpSkipsTheWait) {
  console_ctrl_handler(0);  // nothing runs yet: the stop is recorded
  EXPECT_EQ(recorded_service_state(), kStateStopPending);
  EXPECT_EQ(run_server(), 0);
  EXPECT_TRUE(log.contains("Shutting down..."));
  EXPECT_EQ(recorded_service_state(), kStateStopped);
}

// Another listener on the port ends the sequence with "address in use", whether it shares its port (a
// second server of the same kind, built with gRPC's defaults) or not (any other program), before a single
// request reaches the machine.
TEST_F(RunSequenceTest, BusyPortEndsTheSequenceBeforeAnyDeviceRequest) {
  struct Case {
    const char* holder;
    bool sharing;  // the holder allows the port to be shared
  } cases[] = {{"a gRPC server with port sharing", true}, {"a plain listening socket", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    LogCapture log;
    std::unique_ptr<grpc::Server> other;
    int fd = -1;
    int port = 0;
    if (c.sharing) {
      grpc::ServerBuilder b;
      b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
      other = b.BuildAndStart();
      ASSERT_TRUE(other);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(fd, 4), 0);
      ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
      port = ntohs(a.sin_port);
    }
    ASSERT_GT(port, 0);
    server_port = port;
    report_service_status(kStateStartPending, 0, 0);
    machine->journal().clear();
    start();
    if (wait_running()) {
      ADD_FAILURE() << "a second listener started on port " << port;
      console_ctrl_handler(0);
    }
    runner.join();
    EXPECT_EQ(result, -98);
    EXPECT_TRUE(log.contains("Failed to start server on 127.0.0.1:" + std::to_string(port))) << log.text();
    EXPECT_FALSE(log.contains("Server listening on"));
    EXPECT_FALSE(log.contains("Vorla Server starting"));
    EXPECT_TRUE(machine->journal().entries().empty()) << "the machine received requests";
    EXPECT_EQ(recorded_service_state(), kStateStopped);
    if (other) other->Shutdown(std::chrono::system_clock::now());
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(RunSequenceTest, PortOutsideTheRangeEndsTheSequence) {
  server_port = 70000;  // not a port: nothing can listen there
  EXPECT_EQ(run_server(), -98);
  EXPECT_TRUE(log.contains("Failed to start server on 127.0.0.1:70000"));
  EXPECT_TRUE(log.contains("gpu thread: exited"));
  EXPECT_EQ(recorded_service_state(), kStateStopped);
}

TEST_F(RunSequenceTest, OpenStreamDoesNotHoldTheStop) {
  start();
  ASSERT_TRUE(wait_running());
  grpc::ClientContext ctx;
  auto stream = coretest::health_watch(channel(), ctx);
  grpc::ByteBuffer rep;
  ASSERT_TRUE(stream->Read(&rep));
  EXPECT_EQ(coretest::health_status(rep), coretest::kHealthServing);

  EXPECT_EQ(stop_and_join(), 0);
  while (stream->Read(&rep)) {
  }
  (void)stream->Finish();
  EXPECT_EQ(recorded_service_state(), kStateStopped);
}

}  // namespace
}  // namespace vorla
