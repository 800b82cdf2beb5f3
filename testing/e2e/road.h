// The whole system as real processes for end-to-end tests and benchmarks: a simulated machine
// (`vorla_simd`) in a temporary folder, `vorla_server debug` against it with a temporary Program Files
// folder, and the programs a person would call (`vorlactl`, `vorla_simctl`).
//
// `vorla_server debug` always listens on 127.0.0.1:50056. Where the process may (root), the road takes a
// network namespace of its own for itself and its children, so roads of parallel test programs do not meet;
// elsewhere it holds the debug-port lock while it lives.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_consts.h"
#include "sim/common/machine_config.h"
#include "testing/e2e/debug_port_lock.h"

extern char** environ;

namespace vorla::e2e {

namespace fs = std::filesystem;

// What a program run left: its exit code (128 + signal when killed), standard output and error.
struct RunResult {
  int exit_code = -1;
  std::string out, err;
  // Standard output as JSON; a discarded value when it is none.
  nlohmann::json json() const { return nlohmann::json::parse(out, nullptr, false); }
};

// A number field of a vorlactl record, given as a number or as text; -1 when it is neither.
inline int num(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return -1;
  const nlohmann::json& v = j[key];
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_string()) {
    try {
      return std::stoi(v.get<std::string>());
    } catch (const std::exception&) {
      return -1;
    }
  }
  return -1;
}

// A built program: in VORLA_BIN, else beside the running program.
inline std::string bin_path(const std::string& name) {
  if (const char* d = std::getenv("VORLA_BIN")) return std::string(d) + "/" + name;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ((ec ? fs::path(".") : self.parent_path()) / name).string();
}

inline int wait_exit(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs a program (no shell) with input on its standard input; collects its output.
inline RunResult run_program(const std::vector<std::string>& args, const std::string& input = "") {
  RunResult r;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool spawned = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::thread feed([&] {
    for (size_t off = 0; spawned && off < input.size();) {
      ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(in_pipe[1]);
  });
  auto drain = [](int fd, std::string& s) {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
  };
  std::thread err_reader([&] { drain(err_pipe[0], r.err); });
  drain(out_pipe[0], r.out);
  err_reader.join();
  feed.join();
  if (spawned) r.exit_code = wait_exit(pid);
  return r;
}

// Starts a program in the background with its output in files; its pid, or -1.
inline pid_t spawn_program(const std::vector<std::string>& args, const fs::path& out_file) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (out_file.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for a child to end within limit; its exit code, or -1 when it still runs.
inline int wait_exit_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes [offset, offset + n) of a file (shorter at its end).
inline std::string read_bytes(const fs::path& p, uint64_t offset, size_t n) {
  std::string s(n, '\0');
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = ::pread(fd, s.data(), n, static_cast<off_t>(offset));
  ::close(fd);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

// Polls pred every 100 ms until it holds or timeout passes (emulated-time waits of a test harness: the
// system under test runs in other processes on the real clock).
inline bool wait_until(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

class Road {
 public:
  // name: a word for the temporary folder.
  explicit Road(const std::string& name) {
    root_ = fs::temp_directory_path() / ("vorla_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "sim");
    ::setenv("ProgramFiles", root_.c_str(), 1);
    ::setenv("VORLA_SIM", sim_dir().c_str(), 1);
    if (!own_network()) port_lock_ = std::make_unique<DebugPortLock>();
  }
  ~Road() {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      wait_exit(server_);
    }
    stop_machine();
    ::unsetenv("ProgramFiles");
    ::unsetenv("VORLA_SIM");
    if (!std::getenv("VORLA_KEEP")) fs::remove_all(root_);
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  fs::path root() const { return root_; }
  fs::path sim_dir() const { return root_ / "sim"; }
  fs::path product_dir() const { return root_ / "Ostrana"; }
  const sim::MachineConfig& machine() const { return machine_; }
  fs::path image(size_t nvme_index) const {
    return sim::image_path(sim_dir().string(), machine_.nvme.at(nvme_index).image);
  }

  // The default machine with NVMe drives of capacity bytes each (small drives rebuild quickly), changed
  // further by edit when given.
  bool describe_machine(uint64_t nvme_capacity, const std::function<void(sim::MachineConfig&)>& edit = {}) {
    machine_ = sim::default_machine_config();
    for (auto& c : machine_.nvme) c.capacity = nvme_capacity;
    if (edit) edit(machine_);
    std::ofstream(sim_dir() / "machine.yaml") << sim::emit_machine_config(machine_);
    return true;
  }

  bool start_machine() {
    if (machine_.nvme.empty()) {
      std::string error;
      if (!sim::load_or_create_machine_config(sim_dir().string(), machine_, error)) return false;
    }
    simd_ = spawn_program({bin_path("vorla_simd"), "--dir", sim_dir().string()}, root_ / "simd.out");
    if (simd_ <= 0) return false;
    return wait_until([this] { return simctl({"list"}).exit_code == 0; }, std::chrono::seconds(60));
  }
  int stop_machine() {
    if (simd_ <= 0) return -1;
    ::kill(simd_, SIGTERM);
    const int rc = wait_exit(simd_);
    simd_ = 0;
    return rc;
  }

  // Starts `vorla_server debug`; true once vorlactl reaches it.
  bool start_server() {
    server_ = spawn_program({bin_path("vorla_server"), "debug"}, root_ / "server.out");
    if (server_ <= 0) return false;
    return wait_until(
        [this] {
          int st = 0;
          if (server_ <= 0 || ::waitpid(server_, &st, WNOHANG) == server_) {
            server_ = 0;
            return true;  // ended: reported below
          }
          return ctl({"list", "dg"}).exit_code != 9;  // 9: "VORLA service is not running"
        },
        std::chrono::seconds(90)) &&
           server_ > 0;
  }
  // SIGKILL, as a crash ends the server: nothing of its deactivation runs. Its exit code (128 + 9).
  int kill_server() {
    if (server_ <= 0) return -1;
    ::kill(server_, SIGKILL);
    const int rc = wait_exit(server_);
    server_ = 0;
    return rc;
  }
  // Ctrl-C; the server's exit code.
  int stop_server() {
    if (server_ <= 0) return -1;
    ::kill(server_, SIGINT);
    const int rc = wait_exit(server_);
    server_ = 0;
    return rc;
  }

  // Sends sig to the server and waits up to limit for it to end: its exit code; -1 when it had to be killed
  // (it did not end in time) or none runs.
  int signal_server(int sig, std::chrono::seconds limit) {
    if (server_ <= 0) return -1;
    ::kill(server_, sig);
    int rc = wait_exit_within(server_, limit);
    if (rc < 0) {
      ::kill(server_, SIGKILL);
      wait_exit(server_);
    }
    server_ = 0;
    return rc;
  }
  // Whether the server still runs; once it has ended, false with its exit code in *code.
  bool server_running(int* code = nullptr) {
    if (server_ <= 0) return false;
    const int rc = wait_exit_within(server_, std::chrono::milliseconds(0));
    if (rc < 0) return true;
    if (code) *code = rc;
    server_ = 0;
    return false;
  }
  // Stops the machine (SIGTERM) waiting up to limit: its exit code; -1 when it had to be killed.
  int stop_machine_within(std::chrono::seconds limit) {
    if (simd_ <= 0) return -1;
    ::kill(simd_, SIGTERM);
    int rc = wait_exit_within(simd_, limit);
    if (rc < 0) {
      ::kill(simd_, SIGKILL);
      wait_exit(simd_);
    }
    simd_ = 0;
    return rc;
  }

  // vorlactl with the arguments, JSON output.
  RunResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), bin_path("vorlactl"));
    args.insert(args.end(), {"--format", "json"});
    return run_program(args);
  }
  // vorla_simctl with the arguments and input.
  RunResult simctl(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), bin_path("vorla_simctl"));
    return run_program(args, input);
  }

  std::string server_log() const { return slurp(product_dir() / "logs/vorla_server.log"); }

  // The running processes (0 when not running): for a bench that reads their CPU time.
  pid_t machine_pid() const { return simd_; }
  pid_t server_pid() const { return server_; }

 private:
  // A network namespace of its own with the loopback interface up; false where the process may not.
  static bool own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    // The API port lies in Linux's ephemeral range: a client that connects while no server listens (the
    // road's own start-up polls) may be given that very port and connect to itself, holding it, and the
    // server's start then fails ("address in use"). Reserved in this namespace, no connection is given it.
    std::ofstream("/proc/sys/net/ipv4/ip_local_reserved_ports") << kDefaultApiPort;
    return up;
  }

  fs::path root_;
  sim::MachineConfig machine_;
  std::unique_ptr<DebugPortLock> port_lock_;
  pid_t simd_ = 0;
  pid_t server_ = 0;
};

}  // namespace vorla::e2e
