// Connection, liveness test and the id look-ups of shell completion.
#include "vorlactl/internal/vlapi/client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "api/api_consts.h"

namespace vorla::ctl {

namespace fs = std::filesystem;

// Owns the client's gRPC connection and decides whether the server can be reached. The liveness
// check goes from cheap to costly: a scan of /proc for the process name, a plain connect to the
// loopback port, then a channel and a Ping. Get makes the channel and stub on first use and caches
// them, so later calls share one connection until Close. The list methods at the end go through
// Get and turn a failure into an empty list, which leaves completion with nothing to offer.
bool ProcessRunning(const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return true;  // a failed listing is ignored: try to connect
  for (const auto& e : it) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Linux keeps at most 15 characters of a program's name in comm, so a longer name would not
    // match; "vorla_server" has 12. A process that ends during the scan just fails to read and is
    // passed over.
    std::ifstream comm(e.path() / "comm");
    std::string comm_name;
    if (std::getline(comm, comm_name) && comm_name == name) return true;
  }
  return false;
}

namespace {

// -1: refused; 1: connected; 0: anything else (no such address, a failure of another kind).
int ProbeConnect(int family, const void* addr, socklen_t len) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int r = connect(fd, static_cast<const sockaddr*>(addr), len);
  // errno is saved first because close may overwrite it.
  const int err = errno;
  close(fd);
  if (r == 0) return 1;
  return err == ECONNREFUSED ? -1 : 0;
}

}  // namespace

bool PortHasListener(int port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only a refusal leads on to IPv6. Another kind of failure proves nothing about the port, so it
  // counts as a possible listener.
  if (ProbeConnect(AF_INET, &v4, sizeof v4) != -1) return true;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  // No IPv6 loopback at all (family or address not available) is no listener either.
  return ProbeConnect(AF_INET6, &v6, sizeof v6) == 1;
}

ApiClient::ApiClient() : server_process_running([] { return ProcessRunning("vorla_server"); }) {
  SetPort(kDefaultApiPort);
}

int ApiClient::SetPort(int32_t port) {
  if (port < 1 || port > 65535) return -EINVAL;
  // The new port takes effect with the next connection: Get returns a cached stub before it looks
  // at port_text_.
  port_text_ = ":" + std::to_string(port);
  port_ = port;
  return 0;
}

// The largest time point leaves the 3-second limit in Get as the only bound.
vlapi::VorlaAPI::Stub* ApiClient::Get() { return Get(std::chrono::system_clock::time_point::max()); }

vlapi::VorlaAPI::Stub* ApiClient::Get(std::chrono::system_clock::time_point until) {
  if (stub_) return stub_.get();
  if (server_process_running && !server_process_running()) return nullptr;
  auto channel = grpc::CreateChannel("localhost" + port_text_, grpc::InsecureChannelCredentials());
  const auto wait = std::min(until, std::chrono::system_clock::now() + std::chrono::seconds(3));
  if (!channel->WaitForConnected(wait)) return nullptr;
  // Members are set only once the channel is connected, so a cached stub means that a connection
  // was made at least once.
  channel_ = channel;
  stub_ = vlapi::VorlaAPI::NewStub(channel_);
  return stub_.get();
}

void ApiClient::Close() {
  stub_.reset();
  channel_.reset();
}

bool ApiClient::CheckVorlaServer() {
  using Clock = std::chrono::system_clock;
  const auto until = Clock::now() + liveness_window;
  std::mt19937 rng(static_cast<uint32_t>(Clock::now().time_since_epoch().count()));
  for (;;) {
    if (server_process_running && !server_process_running()) return false;
    // The probe is skipped when a stub is cached; the Ping then tests the existing connection.
    if (!stub_ && !PortHasListener(port_)) return false;
    if (auto* api = Get(until)) {
      vlapi::PingRequest req;
      req.set_seed(static_cast<uint32_t>(rng()));
      vlapi::PingReply reply;
      auto ctx = Context(kPingDeadline);
      const grpc::Status st = api->Ping(ctx.get(), req, &reply);
      // A Ping that succeeds settles the matter either way, and a wrong handshake is not retried.
      // A failed Ping leaves the stub cached, so the next round pings over the same channel.
      if (st.ok()) return reply.seed() == (req.seed() ^ kPingHandshake);
    }
    // The time is tested after the attempt, so even a window of zero gets one full try. The last
    // Ping may run past the window by up to its own deadline.
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::unique_ptr<grpc::ClientContext> ApiClient::Context(std::chrono::seconds d) {
  // gRPC allows a ClientContext to serve one call only, so callers take a new one each time. The
  // deadline is a point in time and starts counting here, not when the call is sent.
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + d);
  return ctx;
}

namespace {

template <typename Ids>
std::vector<std::string> Texts(const Ids& ids) {
  std::vector<std::string> out;
  for (auto id : ids) out.push_back(std::to_string(id));
  return out;
}

}  // namespace

std::vector<std::string> ApiClient::GetExistPDIDs() {
  auto* api = Get();
  // Get gives null when there is no server or no connection, so this test must come before the
  // call, here and in the three methods below.
  if (api == nullptr) return {};
  vlapi::PhysicalDriveListIDReply reply;
  auto ctx = Context();
  if (!api->PhysicalDriveListID(ctx.get(), {}, &reply).ok()) return {};
  return Texts(reply.pd_ids());
}

std::vector<std::string> ApiClient::GetExistDGIDs() {
  auto* api = Get();
  if (api == nullptr) return {};
  vlapi::DriveGroupListIDReply reply;
  auto ctx = Context();
  if (!api->DriveGroupListID(ctx.get(), {}, &reply).ok()) return {};
  return Texts(reply.dg_ids());
}

std::vector<std::string> ApiClient::GetExistVDIDs(int32_t dg_id) {
  auto* api = Get();
  if (api == nullptr) return {};
  vlapi::VirtualDriveListIDRequest req;
  req.set_dg_id(static_cast<uint32_t>(dg_id));
  vlapi::VirtualDriveListIDReply reply;
  auto ctx = Context();
  if (!api->VirtualDriveListID(ctx.get(), req, &reply).ok()) return {};
  return Texts(reply.vd_ids());
}

std::vector<std::string> ApiClient::GetAvailableNVMes() {
  auto* api = Get();
  if (api == nullptr) return {};
  vlapi::NVMeDriveListPathReply reply;
  auto ctx = Context();
  if (!api->NVMeDriveListPath(ctx.get(), {}, &reply).ok()) return {};
  return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
}

}  // namespace vorla::ctl
