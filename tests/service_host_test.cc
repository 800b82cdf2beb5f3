// vorla_server's service host as real processes against vorla_simd: console mode (`debug`) with its exit
// codes and Ctrl-C, and service mode through the simulated service manager (install, start with `-p`,
// status reports, stop, uninstall).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/service_manager.h"
#include "testing/core/service_test_support.h"
#include "testing/e2e/debug_port_lock.h"
#include "vorlaapi.grpc.pb.h"
#include "vorlaapiv2.grpc.pb.h"

// The tests run the server binary as a child process and judge it from outside, by its exit code,
// its two output files, its logs and the status reports that the simulated service manager keeps.
// The fixture puts everything in one folder and hands it to the children through ProgramFiles and
// VORLA_SIM, so the environment has to be set before a process is spawned. A test that needs the
// control device calls start_machine first, and leaving that call out is how the missing device is
// produced. Logs are read after the server has been reaped, or as failure text.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vorla;

// Without VORLA_BIN the programs are taken from the current directory; posix_spawn does not search
// PATH for them.
std::string bin(const std::string& name) {
  const char* d = std::getenv("VORLA_BIN");
  return std::string(d ? d : ".") + "/" + name;
}

// A file that cannot be opened gives an empty string, so a missing log shows up as text not found
// and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts args[0] with standard output in out_file and standard error beside it in out_file plus
// ".err". Gives the child's pid, which the caller has to reap, or -1 when the start fails.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out_file) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the call; posix_spawn wants char* but
  // does not write through them.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC empties the file at each start, so it holds the output of the latest run alone.
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (out_file.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Blocks without a time limit until the child ends. A child killed by a signal gives 128 plus the
// signal number, as a shell does: SIGTERM, 15, becomes 143. A failed wait gives -1.
int wait_exit(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class ServiceHostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorla_host_e2e_" + std::to_string(::getpid()));
    // The folder name depends on the pid alone, so the tests of one process share it and each has
    // to begin by emptying it.
    fs::remove_all(root_);
    // This also creates root_ itself, which must exist before spawn can open its output files
    // there.
    fs::create_directories(root_ / "sim");
    ::setenv("ProgramFiles", root_.c_str(), 1);
    ::setenv("VORLA_SIM", (root_ / "sim").c_str(), 1);
  }
  void TearDown() override {
    // simd_ stays 0 when the test never started the machine, and kill with pid 0 would signal this
    // whole process group.
    if (simd_ > 0) {
      ::kill(simd_, SIGTERM);
      // The daemon has to be gone before its folder is deleted below, or it could still be writing
      // there.
      wait_exit(simd_);
    }
    ::unsetenv("ProgramFiles");
    ::unsetenv("VORLA_SIM");
    fs::remove_all(root_);
  }
  void start_machine() {
    simd_ = spawn({bin("vorla_simd"), "--dir", (root_ / "sim").string()}, root_ / "simd.out");
    ASSERT_GT(simd_, 0);
    // The socket's appearance is the sign that the daemon is ready. 600 tries of 20 ms give it
    // about 12 seconds.
    for (int i = 0; i < 600 && !fs::exists(root_ / "sim/control.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(root_ / "sim/control.sock"));
  }
  // Runs vorla_server to its end; its exit code, its standard output in out.
  int run_server(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{bin("vorla_server")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Suited to invocations that end by themselves. The error output stays in server.out.err for
    // the test to read until the next run replaces it.
    int rc = wait_exit(spawn(argv, root_ / "server.out"));
    if (out) *out = slurp(root_ / "server.out");
    return rc;
  }
  // Waits until the server on port answers the health check; false when the process ended first.
  bool wait_serving(int port, pid_t pid) {
    // The pauses alone add up to 60 seconds. When the tries run out the result is false as well,
    // but the process is then still running.
    for (int i = 0; i < 3000; ++i) {
      // A fresh channel each time: a shared one would back off between its connection attempts.
      grpc::ChannelArguments args;
      // Channels to the same target normally share a connection through a global pool, so a new
      // channel alone would still inherit the back-off.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                          args);
      if (coretest::health_check(ch) == coretest::kHealthServing) return true;
      int st = 0;
      // WNOHANG returns 0 while the child runs. When it returns the pid the child has been reaped
      // here, and a later wait_exit on it would give -1.
      if (::waitpid(pid, &st, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The server answers with the seed XORed with 0x564F524C, so 7 comes back as 0x564F524B and 0 as
  // the constant itself. A failed call is recorded as a test failure.
  uint32_t ping(int port, uint32_t seed) {
    auto stub = vlapi::VorlaAPI::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    vlapi::PingRequest req;
    req.set_seed(seed);
    vlapi::PingReply rep;
    EXPECT_TRUE(stub->Ping(&ctx, req, &rep).ok());
    return rep.seed();
  }
  std::string stdout_log() { return slurp(root_ / "Ostrana/logs/vorla_server.stdout.log"); }
  std::string server_log() { return slurp(root_ / "Ostrana/logs/vorla_server.log"); }

  fs::path root_;
  pid_t simd_ = 0;
};

TEST_F(ServiceHostProcess, DebugWithoutControlDeviceExits237) {
  // An exit status keeps the low 8 bits, so a return value of -19 arrives as 256 - 19 = 237.
  EXPECT_EQ(run_server({"debug"}), 237);
  EXPECT_NE(stdout_log().find("[error] Failed to open vorla kernel interface"), std::string::npos) << stdout_log();
  // The console hears it too: what failed and where the log is, one line.
  EXPECT_EQ(slurp(root_ / "server.out.err"),
            "vorla_server: failed to open the vorla kernel interface (error 259); check that the vorla kernel "
            "driver runs; see " +
                (root_ / "Ostrana/logs/vorla_server.log").string() + "\n");
}

TEST_F(ServiceHostProcess, DebugWithUnloadableConfigurationExits247) {
  start_machine();
  fs::create_directories(root_ / "Ostrana/conf");
  const fs::path conf = root_ / "Ostrana/conf/vorla.conf";
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"garbage", "this is no configuration", "Invalid Vorla config file: "},
      // An empty file is a lost one: refused with the way back, never replaced by a new empty configuration.
      {"empty", "", "is empty; restore it from the drives' copies with 'vorlactl restore config'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(conf, std::ios::binary | std::ios::trunc) << c.bytes; }
    // The log is kept from one run to the next; without this the second case could match lines
    // that the first one left.
    fs::remove(root_ / "Ostrana/logs/vorla_server.stdout.log");
    // Debug mode uses the fixed port 50056, so the lock is held until the iteration ends, after
    // the server has exited.
    e2e::DebugPortLock port;
    // 247 is -9 in 8 bits, 256 - 9.
    EXPECT_EQ(run_server({"debug"}), 247);
    EXPECT_NE(stdout_log().find("[error] Failed to initialize vorla config"), std::string::npos) << stdout_log();
    EXPECT_NE(stdout_log().find(c.reason), std::string::npos) << stdout_log();
    // The refused file must still hold the same bytes, so that its content is not lost to a failed
    // start.
    EXPECT_EQ(slurp(conf), c.bytes);
    EXPECT_EQ(slurp(root_ / "server.out.err"), "vorla_server: failed to initialize the vorla config (" +
                                                   conf.string() + "); see " +
                                                   (root_ / "Ostrana/logs/vorla_server.log").string() + "\n");
  }
}

TEST_F(ServiceHostProcess, DebugServesUntilCtrlCAndSavesTheConfiguration) {
  start_machine();
  // Both rounds use the same folder, so the second one starts from the configuration that the
  // first one saved.
  for (int sig : {SIGINT, SIGTERM}) {
    e2e::DebugPortLock port;
    pid_t pid = spawn({bin("vorla_server"), "debug"}, root_ / "server.out");
    ASSERT_TRUE(wait_serving(50056, pid)) << server_log();
    EXPECT_EQ(ping(50056, 7), 7u ^ 0x564F524Cu);
    // An open change stream does not hold the stop up: the server ends it.
    auto v2 = vlapiv2::VorlaAPIV2::NewStub(grpc::CreateChannel("127.0.0.1:50056", grpc::InsecureChannelCredentials()));
    // The context must outlive the stream, and a ClientContext serves one call, hence the second
    // one below.
    grpc::ClientContext stream_ctx;
    auto stream = v2->ListenResourceChange(&stream_ctx, vlapi::Void());
    {
      // Answered after the stream's request on the same connection.
      grpc::ClientContext ctx;
      vlapiv2::ManagedResourcesInfo info;
      EXPECT_TRUE(v2->ManagedResources(&ctx, vlapi::Void(), &info).ok());
    }
    ::kill(pid, sig);
    vlapiv2::ResourceChangeInfo change;
    // Read blocks until a change arrives or the stream ends, and Finish can give the final status
    // once it has returned false.
    while (stream->Read(&change)) {
    }
    // This client never cancels the call, so the status comes from the server's stop.
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(wait_exit(pid), 0) << "signal " << sig;
    // The console shows one line while the server serves; its records go to the logs.
    EXPECT_EQ(slurp(root_ / "server.out"), "vorla_server: serving on 127.0.0.1:50056 until Ctrl-C; log: " +
                                                (root_ / "Ostrana/logs/vorla_server.log").string() + "\n");
    const std::string log = server_log();
    // The log may still hold the first round's shutdown. Taking the last one and searching from
    // there ties the thread's exit to this stop.
    const size_t down = log.rfind("Shutting down...");
    ASSERT_NE(down, std::string::npos) << log;
    EXPECT_NE(log.find("gpu thread: exited", down), std::string::npos);
    // The test never wrote this file, so its presence shows that the server did.
    EXPECT_TRUE(fs::exists(root_ / "Ostrana/conf/vorla.conf"));
    EXPECT_TRUE(fs::exists(root_ / "Ostrana/l10n/en-us.json"));  // the clients' event catalogue
    EXPECT_TRUE(fs::exists(root_ / "Ostrana/led_conf/vendor.yaml"));
  }
}

TEST_F(ServiceHostProcess, ServiceInstallStartStopUninstallThroughTheManager) {
  start_machine();
  std::string out;
  ASSERT_EQ(run_server({"install"}), 0);
  EXPECT_NE(stdout_log().find("Service installed successfully"), std::string::npos);
  EXPECT_NE(stdout_log().find("Vorla service installed"), std::string::npos);
  platform::ServiceRecord rec;
  ASSERT_EQ(platform::scm_query_service("VorlaServer", rec), 0u);
  // The quotes keep a path with spaces in one piece on the service's command line. canonical is
  // needed because bin may give a relative path.
  EXPECT_EQ(rec.binary_path, "\"" + fs::canonical(bin("vorla_server")).string() + "\"");

  // A second install fails and says so: no success line, a non-zero exit.
  const size_t installed_lines = stdout_log().find("Vorla service installed");
  EXPECT_EQ(run_server({"install"}), 1);
  // 1073 is the Windows error for a service that already exists.
  EXPECT_NE(stdout_log().find("CreateService failed: 1073"), std::string::npos);
  EXPECT_EQ(stdout_log().find("Vorla service installed", installed_lines + 1), std::string::npos);

  const int port = coretest::free_loopback_port();
  int pid = 0;
  ASSERT_EQ(platform::scm_start_service("VorlaServer", {"-p", std::to_string(port)}, pid), 0u);
  ASSERT_TRUE(wait_serving(port, pid)) << server_log();
  platform::ServiceStatus s;
  // The port can answer before the manager has the running report. Sending controls earlier could
  // change the order of the reports checked below.
  while (!platform::scm_query_status("VorlaServer", s) || s.current_state != platform::kServiceRunning)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ping(port, 0), 0x564F524Cu);
  EXPECT_EQ(platform::scm_control_service("VorlaServer", platform::kControlInterrogate), 0u);
  EXPECT_EQ(platform::scm_control_service("VorlaServer", platform::kControlStop), 0u);
  // Once the process is gone no further report can arrive, so the status log read next is
  // complete.
  EXPECT_EQ(wait_exit(pid), 0);

  const auto log = platform::scm_status_log("VorlaServer");
  // The five reports are start pending, running, the answer to the interrogation, stop pending and
  // stopped. The assertion also guards the indexing.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].current_state, platform::kServiceStartPending);
  // 0x141 is 0x100 + 0x40 + 0x1, in Windows terms preshutdown, power events and stop.
  EXPECT_EQ(log[0].controls_accepted, 0x141u);
  EXPECT_EQ(log[0].check_point, 1u);
  EXPECT_EQ(log[0].wait_hint, 120000u);
  EXPECT_EQ(log[1].current_state, platform::kServiceRunning);
  EXPECT_EQ(log[1].check_point, 0u);
  EXPECT_EQ(log[1].wait_hint, 0u);
  EXPECT_EQ(log[2].current_state, platform::kServiceRunning);  // the interrogation's report
  EXPECT_EQ(log[3].current_state, platform::kServiceStopPending);
  // The check point goes on from the start's 1 to 2, although the running reports in between carry
  // 0.
  EXPECT_EQ(log[3].check_point, 2u);
  EXPECT_EQ(log[3].wait_hint, 120000u);
  EXPECT_EQ(log[4].current_state, platform::kServiceStopped);
  EXPECT_EQ(log[4].win32_exit_code, 0u);
  EXPECT_EQ(log[4].controls_accepted, 0u);
  ASSERT_EQ(platform::scm_query_service("VorlaServer", rec), 0u);
  EXPECT_EQ(rec.preshutdown_timeout_ms, 120000u);

  ASSERT_EQ(run_server({"uninstall"}, &out), 0);
  EXPECT_EQ(out, "Service deleted successfully\n");
  EXPECT_EQ(run_server({"uninstall"}, &out), 1);
  // 1060 is the Windows error for a service that does not exist.
  EXPECT_EQ(out, "OpenService failed (1060)\n");
}

TEST_F(ServiceHostProcess, ServiceWithoutControlDeviceStopsWithCode55) {
  ASSERT_EQ(run_server({"install"}), 0);
  int pid = 0;
  ASSERT_EQ(platform::scm_start_service("VorlaServer", {}, pid), 0u);
  EXPECT_EQ(wait_exit(pid), 237);  // a start that does not serve: the run sequence's -19
  const auto log = platform::scm_status_log("VorlaServer");
  // Two reports mean that the service went from start pending straight to stopped and never
  // claimed to run.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].current_state, platform::kServiceStartPending);
  EXPECT_EQ(log[1].current_state, platform::kServiceStopped);
  // The manager gets a Windows error code, which is separate from the process's exit code of 237.
  EXPECT_EQ(log[1].win32_exit_code, 55u);
}

TEST_F(ServiceHostProcess, ServiceWithUnloadableConfigurationStopsWithCode6) {
  start_machine();
  ASSERT_EQ(run_server({"install"}), 0);
  fs::create_directories(root_ / "Ostrana/conf");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the service starts.
  std::ofstream(root_ / "Ostrana/conf/vorla.conf") << "this is no configuration";
  int pid = 0;
  // The start ends at the configuration, so nothing is ever served on port 1.
  ASSERT_EQ(platform::scm_start_service("VorlaServer", {"-p", "1"}, pid), 0u);
  EXPECT_EQ(wait_exit(pid), 247);  // the run sequence's -9
  const auto log = platform::scm_status_log("VorlaServer");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].current_state, platform::kServiceStopped);
  EXPECT_EQ(log[1].win32_exit_code, 6u);
}

TEST_F(ServiceHostProcess, DispatcherFromAConsoleFailsAndReportsIt) {
  // Without arguments the server expects the service manager to have started it; here the test
  // did, which gives error 1063.
  EXPECT_EQ(run_server({}), 1);  // it serves nothing
  EXPECT_NE(stdout_log().find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos);
  EXPECT_NE(slurp(root_ / "server.out.err")
                .find("vorla_server: not started by the service manager (StartServiceCtrlDispatcher failed: 1063); "
                      "run 'vorla_server debug' to serve from this console, 'vorla_server --help' for usage"),
            std::string::npos)
      << slurp(root_ / "server.out.err");
  auto events = platform::read_event_log();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("StartServiceCtrlDispatcher failed with 1063"), std::string::npos);
}

}  // namespace
