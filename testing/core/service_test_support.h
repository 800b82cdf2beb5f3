// Test support for the service core: a product folder, an in-process simulated machine installed as the
// platform's back end, a time-scaled clock (activation waits a second, the worker cycles every second),
// and the release of the process-wide configuration, event database and drive services between tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/sync_stream.h>
#include <gtest/gtest.h>

#include "blockport/blockport.h"
#include "platform/gpu_sim.h"
#include "platform/nvml.h"
#include "platform/test_clock.h"
#include "sim/machine/machine.h"
#include "testing/core/test_support.h"
#include "testing/sim/small_machine.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/led/led_manager.h"

namespace vorla::coretest {

class InProcessMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::gpu_sim_reset();
    (void)platform::nvml_init();  // the reset forgets the management library's start
    std::string err;
    machine = sim::Machine::create(dir.str(), sim::small_machine_config(), err);
    ASSERT_TRUE(machine) << err;
    machine->set_miniport(blockport::DriverEntry);
    machine->install_in_process();
  }
  void TearDown() override {
    release_config();
    release_event_db();
    reset_drive_services();  // an activation points the drives' notifier at a service that is gone now
    VorlaLedManager::release_instance();  // the next test's activation reads its own LED files
    if (machine) machine->stop();
    platform::gpu_sim_reset();
  }

  TempProductDir product;
  sim::TempDir dir{"service"};
  platform::ScopedClock clock{std::make_shared<platform::ScaledClock>(50.0)};
  std::shared_ptr<sim::Machine> machine;
};

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Clients of the standard services (health checking, server reflection) over the raw wire: their
// generated stubs are not installed on this machine, and their messages are tiny.
inline grpc::ByteBuffer wire_bytes(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}
inline std::string wire_text(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}
// The serving status number of a HealthCheckResponse (field 1; absent = 0 UNKNOWN).
inline int health_status(const grpc::ByteBuffer& response) {
  const std::string b = wire_text(response);
  return b.size() >= 2 && b[0] == 0x08 ? b[1] : 0;
}
inline constexpr int kHealthServing = 1;
// Health/Check for the whole server: the status number, or -1 when the call failed.
inline int health_check(const std::shared_ptr<grpc::Channel>& ch) {
  grpc::ClientContext ctx;
  grpc::ByteBuffer reply;
  grpc::internal::RpcMethod m("/grpc.health.v1.Health/Check", grpc::internal::RpcMethod::NORMAL_RPC, ch);
  grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      ch.get(), m, &ctx, wire_bytes(""), &reply);
  return st.ok() ? health_status(reply) : -1;
}
// Health/Watch for the whole server: an open stream.
inline std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> health_watch(const std::shared_ptr<grpc::Channel>& ch,
                                                                         grpc::ClientContext& ctx) {
  grpc::internal::RpcMethod m("/grpc.health.v1.Health/Watch", grpc::internal::RpcMethod::SERVER_STREAMING, ch);
  return std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>>(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(ch.get(), m, &ctx, wire_bytes("")));
}

// ServerReflectionInfo with list_services "*": the raw answer (holds the service names).
inline std::string reflection_list_services(const std::shared_ptr<grpc::Channel>& ch) {
  grpc::ClientContext ctx;
  grpc::internal::RpcMethod m("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                              grpc::internal::RpcMethod::BIDI_STREAMING, ch);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(ch.get(), m, &ctx));
  std::string answer;
  if (stream->Write(wire_bytes(std::string("\x3a\x01*", 3)))) {
    grpc::ByteBuffer reply;
    if (stream->Read(&reply)) answer = wire_text(reply);
  }
  stream->WritesDone();
  (void)stream->Finish();
  return answer;
}

}  // namespace vorla::coretest
