// The client's one connection to vorla_server: made on first use, kept for the run, closed by the root's
// post-run. Every call gets its own deadline (300 s; the liveness Ping 1 s). The liveness check tries again
// for a few seconds before it gives up, so a busy machine is not taken for a stopped server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorlaapi.grpc.pb.h"

namespace vorla::ctl {

inline constexpr std::chrono::seconds kCallDeadline{300};
inline constexpr std::chrono::seconds kPingDeadline{1};
// How long the liveness check keeps trying while a server process runs but does not answer yet.
inline constexpr std::chrono::milliseconds kLivenessWindow{5000};

// Whether something may accept TCP connections on the port of the loopback interface. False only when
// 127.0.0.1 refuses the connection and ::1 refuses it too or is not there: that is known at once, so a
// command need not wait for a server that is not there at all. Any other outcome counts as a listener.
bool PortHasListener(int port);

class ApiClient {
 public:
  ApiClient();

  // 0, or -22 for a port outside 1..65535 (nothing stored then).
  int SetPort(int32_t port);
  const std::string& port_text() const { return port_text_; }  // ":<port>"

  // The cached client, or nullptr when no server process runs or no connection is made within 3 seconds
  // (nothing is cached then, so a later call tries again).
  vlapi::VorlaAPI::Stub* Get();
  // The same, waiting for the connection until `until` at most (and never past the 3 seconds).
  vlapi::VorlaAPI::Stub* Get(std::chrono::system_clock::time_point until);
  void Close();

  // Alive when a client can be had and Ping answers seed ^ kPingHandshake within 1 second. A failed
  // connection or Ping is tried again until `liveness_window` has passed; no server process, nothing
  // listening on the port, or an answer with the wrong handshake (another program on the port), ends the
  // check at once.
  bool CheckVorlaServer();
  std::chrono::milliseconds liveness_window = kLivenessWindow;  // tests shorten it

  // A context whose deadline is `d` from now.
  static std::unique_ptr<grpc::ClientContext> Context(std::chrono::seconds d = kCallDeadline);

  // Whether a process of the server runs; the default looks for "vorla_server" in /proc. Tests replace it.
  std::function<bool()> server_process_running;

  // The ids and paths offered for shell completion; empty when no client or the call fails.
  std::vector<std::string> GetExistPDIDs();
  std::vector<std::string> GetExistDGIDs();
  std::vector<std::string> GetExistVDIDs(int32_t dg_id);
  std::vector<std::string> GetAvailableNVMes();

 private:
  std::string port_text_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<vlapi::VorlaAPI::Stub> stub_;
};

// Whether a process whose name is `name` runs; true also when the process list cannot be read.
bool ProcessRunning(const std::string& name);

}  // namespace vorla::ctl
