// The simulated service control manager: records, status log and event log as files in the product folder,
// and a Unix-socket control channel per running service.
#include "platform/service_manager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/control_device.h"
#include "platform/mutex.h"
#include "platform/paths.h"

// Imitates the Windows service control manager with files and Unix sockets. Service records are
// JSON files, status reports are lines appended to a per-service log, and controls travel over a
// socket named after the service. scm_start_service spawns the program with an environment
// variable naming the service; in that process start_service_ctrl_dispatcher checks the variable,
// opens the socket and runs the service main on its own thread. The accept thread and device
// notifications fill one queue, which the dispatcher thread drains into the registered handler.
// g_mu guards the process's current dispatcher and is taken before a dispatcher's own mu where
// both are held.
extern char** environ;

namespace vorla::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kServiceEnv = "VORLA_SCM_SERVICE";
constexpr uint32_t kErrAccess = 5;

std::string record_path(const std::string& name) { return scm_dir() + "/" + name + ".service"; }
std::string status_log_path(const std::string& name) { return scm_dir() + "/" + name + ".status.log"; }
std::string socket_path(const std::string& name) { return scm_dir() + "/" + name + ".sock"; }

int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool append_line(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  if (!out) return false;
  out << line << '\n';
  // Flushed before the stream is tested, so that a write failing in the buffer is also reported as
  // false.
  out.flush();
  return static_cast<bool>(out);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

json status_to_json(const ServiceStatus& s) {
  return json{{"service_type", s.service_type},     {"state", s.current_state},
              {"controls", s.controls_accepted},    {"win32_exit_code", s.win32_exit_code},
              {"specific_exit_code", s.service_specific_exit_code},
              {"check_point", s.check_point},       {"wait_hint", s.wait_hint},
              {"time_ms", unix_ms()}};
}

ServiceStatus status_from_json(const json& j) {
  ServiceStatus s;
  s.service_type = j.value("service_type", 0u);
  s.current_state = j.value("state", 0u);
  s.controls_accepted = j.value("controls", 0u);
  s.win32_exit_code = j.value("win32_exit_code", 0u);
  s.service_specific_exit_code = j.value("specific_exit_code", 0u);
  s.check_point = j.value("check_point", 0u);
  s.wait_hint = j.value("wait_hint", 0u);
  return s;
}

bool write_all(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    // send may take part of the buffer, so the loop advances by what was taken. MSG_NOSIGNAL turns
    // a peer that has hung up into an error here; without it SIGPIPE would by default end the
    // process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    // A stream socket can deliver 8 bytes as 3 and then 5, so reading goes on until n have
    // arrived. A result of 0 means the peer closed early and counts as failure.
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool make_sockaddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero: with Linux's 108 bytes the longest path that
  // fits is 107. A longer one is refused instead of being cut, which would name another socket.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A connected socket to the service's control channel, or -1.
int connect_channel(const std::string& name) {
  sockaddr_un addr;
  if (!make_sockaddr(socket_path(name), addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Maps a control to the bit a service must have set in controls_accepted. Controls without a
// mapping give 0, which accept_loop treats as not accepted.
uint32_t accept_bit(uint32_t control) {
  switch (control) {
    case kControlStop: return kAcceptStop;
    case kControlPowerEvent: return kAcceptPowerEvent;
    case kControlPreshutdown: return kAcceptPreshutdown;
    default: return 0;
  }
}

// One control waiting for the dispatcher thread.
struct ControlItem {
  uint32_t control = 0;
  uint32_t event_type = 0;
  std::optional<DeviceNotification> notification;
  int reply_fd = -1;  // the manager's connection, answered with the handler's result
};

// The dispatcher of the one service this process runs.
struct Dispatcher {
  std::string name;
  Mutex mu;
  std::condition_variable cv;
  std::deque<ControlItem> queue GUARDED_BY(mu);
  ServiceHandlerFn handler GUARDED_BY(mu);
  ServiceStatusHandle handle GUARDED_BY(mu) = 0;
  ServiceStatus last GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;  // STOPPED reported
  bool main_done GUARDED_BY(mu) = false;
  std::map<uint64_t, uint64_t> subscriptions GUARDED_BY(mu);  // registration -> machine subscription
  uint64_t next_registration GUARDED_BY(mu) = 1;
  int listen_fd = -1;

  void push(ControlItem item) {
    MutexLock lock(mu);
    queue.push_back(std::move(item));
    cv.notify_all();
  }
};

Mutex g_mu;
std::shared_ptr<Dispatcher> g_dispatcher GUARDED_BY(g_mu);
ServiceStatusHandle g_next_handle GUARDED_BY(g_mu) = 0x5C00;

std::shared_ptr<Dispatcher> current_dispatcher() {
  MutexLock lock(g_mu);
  return g_dispatcher;
}

// Takes ownership of fd and closes it after answering. Items from device notifications carry -1
// and have nobody to answer.
void reply(int fd, uint32_t result) {
  if (fd < 0) return;
  write_all(fd, &result, sizeof result);
  ::close(fd);
}

void accept_loop(std::shared_ptr<Dispatcher> d) {
  for (;;) {
    int fd = ::accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // the listening socket was shut down
    }
    uint32_t req[2];
    // A request is two 32-bit words. The probe in scm_start_service connects and closes without
    // sending, which ends up here and is dropped.
    if (!read_all(fd, req, sizeof req)) {
      ::close(fd);
      continue;
    }
    ControlItem item;
    item.control = req[0];
    item.event_type = req[1];
    item.reply_fd = fd;
    {
      MutexLock lock(d->mu);
      // Interrogate is let through whatever the service accepts. Other controls need their bit in
      // the last reported status: a stop sent while kAcceptStop is clear is refused here and does
      // not reach the handler.
      if (item.control != kControlInterrogate && (d->last.controls_accepted & accept_bit(item.control)) == 0) {
        reply(fd, kErrInvalidServiceControl);
        continue;
      }
    }
    d->push(std::move(item));
  }
}

}  // namespace

std::string scm_dir() { return program_files_dir() + native_path("\\Ostrana\\scm"); }

uint32_t scm_open_manager() {
  std::error_code ec;
  fs::create_directories(scm_dir(), ec);
  if (ec || ::access(scm_dir().c_str(), W_OK) != 0) return kErrAccess;
  return 0;
}

uint32_t scm_create_service(const ServiceRecord& r) {
  if (uint32_t err = scm_open_manager()) return err;
  std::error_code ec;
  if (fs::exists(record_path(r.name), ec)) return kErrServiceExists;
  json j{{"name", r.name},
         {"display_name", r.display_name},
         {"binary_path", r.binary_path},
         {"service_type", r.service_type},
         {"start_type", r.start_type},
         {"error_control", r.error_control},
         {"account", r.account},
         {"preshutdown_timeout_ms", r.preshutdown_timeout_ms}};
  std::ofstream out(record_path(r.name), std::ios::trunc);
  if (!out) return kErrAccess;
  out << j.dump(2) << '\n';
  out.flush();
  return out ? 0 : kErrAccess;
}

uint32_t scm_query_service(const std::string& name, ServiceRecord& r) {
  std::ifstream in(record_path(name));
  if (!in) return kErrServiceDoesNotExist;
  // With exceptions off, malformed JSON yields a discarded value; it is reported as a missing
  // service, and r stays untouched.
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return kErrServiceDoesNotExist;
  r.name = j.value("name", name);
  r.display_name = j.value("display_name", "");
  r.binary_path = j.value("binary_path", "");
  r.service_type = j.value("service_type", kServiceWin32OwnProcess);
  r.start_type = j.value("start_type", kServiceDemandStart);
  r.error_control = j.value("error_control", kServiceErrorNormal);
  r.account = j.value("account", "LocalSystem");
  r.preshutdown_timeout_ms = j.value("preshutdown_timeout_ms", 180000u);
  return 0;
}

uint32_t scm_set_preshutdown_timeout(const std::string& name, uint32_t timeout_ms) {
  ServiceRecord r;
  if (uint32_t err = scm_query_service(name, r)) return err;
  r.preshutdown_timeout_ms = timeout_ms;
  std::error_code ec;
  // The old record has to go first: scm_create_service answers kErrServiceExists while the file is
  // there. The other fields come back from the copy read above.
  fs::remove(record_path(name), ec);
  return scm_create_service(r);
}

uint32_t scm_delete_service(const std::string& name) {
  std::error_code ec;
  if (!fs::exists(record_path(name), ec)) return kErrServiceDoesNotExist;
  if (!fs::remove(record_path(name), ec) || ec) return kErrAccess;
  return 0;
}

uint32_t start_service_ctrl_dispatcher(const std::string& name, const ServiceMainFn& service_main) {
  const char* env = std::getenv(kServiceEnv);
  // scm_start_service sets the variable for its child, so a program run without it, or one asking
  // for a different service name, is told it has no controller.
  if (env == nullptr || name != env || scm_open_manager() != 0) return kErrFailedServiceControllerConnect;
  auto d = std::make_shared<Dispatcher>();
  d->name = name;
  sockaddr_un addr;
  if (!make_sockaddr(socket_path(name), addr)) return kErrFailedServiceControllerConnect;
  ::unlink(socket_path(name).c_str());
  d->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails on a path that already exists, hence the unlink above, which removes a socket file
  // left by an earlier run.
  if (d->listen_fd < 0 || ::bind(d->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(d->listen_fd, 16) != 0) {
    if (d->listen_fd >= 0) ::close(d->listen_fd);
    return kErrFailedServiceControllerConnect;
  }
  {
    MutexLock lock(g_mu);
    // Published before the threads start, so that a service_main that registers its handler finds
    // the dispatcher here.
    g_dispatcher = d;
  }
  std::thread acceptor(accept_loop, d);
  std::thread main_thread([d, service_main] {
    char arg0[128];
    std::snprintf(arg0, sizeof arg0, "%s", d->name.c_str());
    char* argv[] = {arg0, nullptr};
    service_main(1, argv);
    MutexLock lock(d->mu);
    d->main_done = true;
    d->cv.notify_all();
  });

  // Controls run here, one at a time, until the service has stopped and its main returned.
  MutexLock lock(d->mu);
  for (;;) {
    d->cv.wait(lock.native(), [&] {
      d->mu.assert_held();
      // Both flags are needed: a service may report STOPPED before its main returns, or return
      // from main while its handler is still serving controls. A nonempty queue also ends the
      // wait, so items already queued are handled before the loop is left.
      return !d->queue.empty() || (d->stopped && d->main_done);
    });
    if (d->queue.empty()) break;
    ControlItem item = std::move(d->queue.front());
    d->queue.pop_front();
    ServiceHandlerFn handler = d->handler;
    // The handler runs unlocked because it may call set_service_status, which locks the same mu.
    // It was copied above so that a new registration can replace the member meanwhile.
    lock.unlock();
    uint32_t result = kErrServiceCannotAcceptCtrl;
    if (handler) {
      // Points into the local item, so the handler may use the data only until it returns.
      const void* data = item.notification ? &*item.notification : nullptr;
      result = handler(item.control, item.event_type, data);
    }
    reply(item.reply_fd, result);
    lock.lock();
  }
  std::deque<ControlItem> left;
  // Queue and subscriptions are moved out under the lock and worked off after it is released,
  // since the notification callback takes mu in push.
  left.swap(d->queue);
  std::map<uint64_t, uint64_t> subs;
  subs.swap(d->subscriptions);
  lock.unlock();
  for (auto& [reg, sub] : subs) unsubscribe_notifications(sub);
  for (auto& item : left) reply(item.reply_fd, kErrServiceNotActive);
  ::shutdown(d->listen_fd, SHUT_RDWR);
  ::close(d->listen_fd);
  ::unlink(socket_path(name).c_str());
  // The shutdown above makes the blocked accept4 fail, which ends accept_loop; joining before it
  // would hang.
  acceptor.join();
  main_thread.join();
  MutexLock g(g_mu);
  if (g_dispatcher == d) g_dispatcher.reset();
  return 0;
}

ServiceStatusHandle register_service_ctrl_handler(const std::string& name, ServiceHandlerFn handler,
                                                  uint32_t& error) {
  MutexLock g(g_mu);
  if (!g_dispatcher || g_dispatcher->name != name) {
    error = kErrFailedServiceControllerConnect;
    return 0;
  }
  MutexLock lock(g_dispatcher->mu);
  g_dispatcher->handler = std::move(handler);
  // A second registration swaps the handler but keeps the handle, so statuses reported with the
  // earlier value still match.
  if (g_dispatcher->handle == 0) g_dispatcher->handle = g_next_handle++;
  error = 0;
  return g_dispatcher->handle;
}

bool set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  auto d = current_dispatcher();
  if (!d || handle == 0) return false;
  MutexLock lock(d->mu);
  if (d->handle != handle) return false;
  d->last = status;
  append_line(status_log_path(d->name), status_to_json(status).dump());
  if (status.current_state == kServiceStopped) {
    d->stopped = true;
    d->cv.notify_all();
  }
  return true;
}

uint64_t register_service_device_notifications(ServiceStatusHandle handle) {
  auto d = current_dispatcher();
  if (!d || handle == 0) return 0;
  {
    MutexLock lock(d->mu);
    if (d->handle != handle) return 0;
  }
  // A weak pointer keeps the subscription from holding the dispatcher alive; notifications that
  // arrive after it is gone are dropped.
  std::weak_ptr<Dispatcher> weak = d;
  // Subscribed without holding mu, which the callback takes in push. These items bypass the
  // controls_accepted test that accept_loop applies to socket requests.
  uint64_t sub = subscribe_notifications([weak](const DeviceNotification& n) {
    auto disp = weak.lock();
    if (!disp) return;
    ControlItem item;
    item.control = n.power ? kControlPowerEvent : kControlDeviceEvent;
    item.event_type = n.event_type;
    item.notification = n;
    disp->push(std::move(item));
  });
  if (sub == 0) return 0;
  MutexLock lock(d->mu);
  uint64_t reg = d->next_registration++;
  d->subscriptions[reg] = sub;
  return reg;
}

void unregister_service_device_notifications(uint64_t registration) {
  auto d = current_dispatcher();
  if (!d) return;
  uint64_t sub = 0;
  {
    MutexLock lock(d->mu);
    auto it = d->subscriptions.find(registration);
    if (it == d->subscriptions.end()) return;
    sub = it->second;
    // Erased under the lock before unsubscribing, so of two callers with the same registration one
    // finds nothing and returns.
    d->subscriptions.erase(it);
  }
  unsubscribe_notifications(sub);
}

bool report_event(const std::string& source, uint16_t type, uint16_t category, uint32_t event_id,
                  const std::vector<std::string>& strings) {
  if (scm_open_manager() != 0) return false;
  json j{{"source", source}, {"type", type},       {"category", category},
         {"event_id", event_id}, {"strings", strings}, {"time_ms", unix_ms()}};
  static Mutex log_mu;
  MutexLock lock(log_mu);
  return append_line(scm_dir() + "/Application.log", j.dump());
}

std::vector<std::string> read_event_log() { return read_lines(scm_dir() + "/Application.log"); }

uint32_t scm_start_service(const std::string& name, const std::vector<std::string>& args, int& pid) {
  ServiceRecord r;
  if (uint32_t err = scm_query_service(name, r)) return err;
  // A successful connect is the sign that the service runs: a socket file whose process is gone
  // refuses the connection.
  int probe = connect_channel(name);
  if (probe >= 0) {
    ::close(probe);
    return kErrServiceAlreadyRunning;
  }
  std::vector<std::string> argv_s = split_command_line(r.binary_path);
  if (argv_s.empty()) return 2;  // ERROR_FILE_NOT_FOUND
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_s, so that vector must be complete before this and
  // outlive the spawn. envp depends on env_s in the same way.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    // 18 is the length of the prefix with its equals sign. An inherited value is dropped so that
    // the child sees one entry, the name added below.
    if (std::strncmp(*e, "VORLA_SCM_SERVICE=", 18) != 0) env_s.emplace_back(*e);
  }
  env_s.push_back(std::string(kServiceEnv) + "=" + name);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::error_code ec;
  fs::remove(status_log_path(name), ec);  // the log tells the story of this run
  pid_t child = 0;
  // argv[0] is used as a path, without a PATH search. Success means the process was spawned, not
  // that its control socket is already listening.
  int rc = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return rc == ENOENT ? 2u : 5u;
  pid = child;
  return 0;
}

uint32_t scm_control_service(const std::string& name, uint32_t control, uint32_t event_type) {
  ServiceRecord r;
  if (uint32_t err = scm_query_service(name, r)) return err;
  int fd = connect_channel(name);
  if (fd < 0) return kErrServiceNotActive;
  uint32_t req[2] = {control, event_type};
  uint32_t result = kErrServiceNotActive;
  // Blocks until the dispatcher thread has run the handler, whose result is the reply, or
  // accept_loop has refused the control. If the service goes away first, the read fails and the
  // caller gets kErrServiceNotActive.
  if (!write_all(fd, req, sizeof req) || !read_all(fd, &result, sizeof result)) result = kErrServiceNotActive;
  ::close(fd);
  return result;
}

std::vector<ServiceStatus> scm_status_log(const std::string& name) {
  std::vector<ServiceStatus> out;
  for (const auto& line : read_lines(status_log_path(name))) {
    json j = json::parse(line, nullptr, false);
    // Lines that do not parse to an object are skipped, so a half-written last line does not hide
    // the earlier reports.
    if (!j.is_discarded() && j.is_object()) out.push_back(status_from_json(j));
  }
  return out;
}

bool scm_query_status(const std::string& name, ServiceStatus& out) {
  auto log = scm_status_log(name);
  if (log.empty()) return false;
  out = log.back();
  return true;
}

// Splits at spaces and tabs outside quotes and drops the quotes themselves. For "/opt/a b/svc" -x
// the result is /opt/a b/svc and -x. Backslashes are ordinary characters, so they do not escape a
// quote.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_quotes = false, have = false;
  for (char c : line) {
    if (c == '"') {
      in_quotes = !in_quotes;
      // A quote marks an argument as present even when nothing is inside, so a bare "" yields an
      // empty string, while a run of spaces yields nothing.
      have = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur.push_back(c);
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

}  // namespace vorla::platform
