// The machine's socket server: serves the control-device protocol (platform/control_wire.h) and the
// operator console's JSON commands on a Unix socket, one thread per connection. A malformed frame gets an
// error answer and is logged; a client that goes away mid-request only ends its own connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/mutex.h"

namespace vorla::sim {

class Machine;

class SimServer {
 public:
  SimServer(std::shared_ptr<Machine> machine, std::string socket_path);
  ~SimServer();
  // Binds and listens (replacing a stale socket file) and starts accepting. False with a message.
  [[nodiscard]] bool start(std::string& error);
  // Stops accepting, closes every connection, makes the machine's waiting block requests give up, and
  // waits for the connection threads.
  void stop();
  const std::string& socket_path() const { return path_; }

 private:
  class Connection;
  void accept_loop();
  void serve(int fd);
  bool serve_subscription(int fd);

  std::shared_ptr<Machine> m_;
  std::string path_;
  int listen_fd_ = -1;
  std::thread accept_thread_;
  std::atomic<bool> running_{false};
  platform::Mutex mu_;
  std::condition_variable cv_;
  std::set<int> conns_ GUARDED_BY(mu_);
  int active_ GUARDED_BY(mu_) = 0;  // connection threads still running
};

}  // namespace vorla::sim
