// The vorlactl program itself: exit statuses as the shell sees them (the code modulo 256) while the JSON
// record keeps the full code, and the log line each run appends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorlactl/internal/vltest/fake_server.h"

extern char** environ;

namespace vorla::ctl {
namespace {

namespace fs = std::filesystem;

struct Proc {
  int status = -1;
  std::string out;
};

// Runs the program with stdout captured to a file; stderr is discarded.
Proc RunBinary(const std::vector<std::string>& args, const fs::path& dir) {
  const char* bin = std::getenv("VORLA_BIN");
  const std::string exe = std::string(bin != nullptr ? bin : "build/bin") + "/vorlactl";
  const std::string out = (dir / "stdout").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Proc p;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) return p;
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  waitpid(pid, &st, 0);
  p.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  p.out = ss.str();
  return p;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlactl_prog_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    setenv("ProgramFiles", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (fake_server_pid_ > 0) {
      kill(fake_server_pid_, SIGKILL);
      waitpid(fake_server_pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // A process named vorla_server (a copy of sleep), so the client looks for the server on its port.
  void StartServerProcess() {
    const fs::path copy = dir_ / "vorla_server";
    fs::copy_file("/bin/sleep", copy);
    std::string path = copy.string();
    std::string secs = "30";
    char* argv[] = {path.data(), secs.data(), nullptr};
    ASSERT_EQ(posix_spawn(&fake_server_pid_, path.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  fs::path dir_;
  pid_t fake_server_pid_ = 0;
};

TEST_F(ProgramTest, ExitStatusIsTheCodeModulo256) {
  test::TestServer server;
  server.fake().on_PhysicalDriveDelete = [](const auto& req, vlapi::PhysicalDriveDeleteReply* rep) {
    auto* f = rep->add_failed_pds();
    f->set_id(req.pd_ids(0));
    f->set_code(16);
    f->set_error_message("busy");
    return grpc::Status::OK;
  };
  StartServerProcess();
  const std::string port = std::to_string(server.port());
  auto p = RunBinary({"delete", "pd", "1", "--daemon-port", port, "--format", "json"}, dir_);
  EXPECT_EQ(p.status, 1001 % 256);
  EXPECT_NE(p.out.find("\"ErrorCode\": 1001,"), std::string::npos) << p.out;
  p = RunBinary({"delete", "pd", "x", "--daemon-port", port}, dir_);
  EXPECT_EQ(p.status, 3);
  p = RunBinary({"list", "pd", "--daemon-port", "0"}, dir_);
  EXPECT_EQ(p.status, 1);
  // Each run appends its command line to the product's log.
  std::ifstream log(dir_ / "Ostrana/logs/vorlactl.log");
  int lines = 0;
  for (std::string l; std::getline(log, l);) {
    EXPECT_NE(l.find("] [INFO] vorlactl["), std::string::npos) << l;
    ++lines;
  }
  EXPECT_EQ(lines, 3);
}

TEST_F(ProgramTest, NoServerProcessMeansNotRunning) {
  auto p = RunBinary({"list", "dg", "--daemon-port", "1"}, dir_);
  EXPECT_EQ(p.status, 9);
  p = RunBinary({"bogus"}, dir_);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "Unknown command bogus\n");
}

}  // namespace
}  // namespace vorla::ctl
