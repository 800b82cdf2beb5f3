// vorla_server started as a real process: the banner and the stdout log under a temporary Program Files
// folder, and `-v` printing the build version to the caller's standard output.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vorlaserver/common/build_version.h"
#include "vorlaserver/os/os_utils.h"

namespace {

namespace fs = std::filesystem;

class ServerEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VORLA_BIN");
    ASSERT_NE(bin, nullptr) << "VORLA_BIN names the folder of the built programs";
    server_ = std::string(bin) + "/vorla_server";
    root_ = fs::temp_directory_path() / ("vorla_server_entry_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("ProgramFiles", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramFiles");
    fs::remove_all(root_);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the server with args; returns its exit status and puts its standard output in out.
  int run(std::vector<std::string> args, std::string& out) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      std::vector<char*> argv{const_cast<char*>(server_.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(server_.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string server_;
  fs::path root_;
};

TEST_F(ServerEntry, VersionGoesToTheCallerAndTheBannerToTheLogs) {
  std::string out;
  ASSERT_EQ(run({"-v"}, out), 0);
  EXPECT_EQ(out, std::string(vorla::build_version()) + "\n");

  const std::string log = slurp(root_ / "Ostrana/logs/vorla_server.log");
  EXPECT_NE(log.find("] [vorla_server] [error] ========VorlaServer startup!========\n"), std::string::npos)
      << log;
  const std::string stdout_log = slurp(root_ / "Ostrana/logs/vorla_server.stdout.log");
  EXPECT_EQ(stdout_log.rfind("========[", 0), 0u) << stdout_log;
  EXPECT_NE(stdout_log.find("========VorlaServer startup!========"), std::string::npos) << stdout_log;
  EXPECT_EQ(stdout_log.find(vorla::build_version() + std::string("\n")), std::string::npos);
}

TEST_F(ServerEntry, EveryStartAppendsAStartLineToTheStdoutLog) {
  std::string out;
  ASSERT_EQ(run({"-V"}, out), 0);
  ASSERT_EQ(run({"-v"}, out), 0);
  const std::string stdout_log = slurp(root_ / "Ostrana/logs/vorla_server.stdout.log");
  size_t starts = 0;
  for (size_t p = 0; (p = stdout_log.find("========[", p)) != std::string::npos; ++p) ++starts;
  EXPECT_EQ(starts, 2u);
}

// --help and -h print the usage to the caller, exit 0 and start nothing (no dispatcher failure logged).
TEST_F(ServerEntry, HelpPrintsTheUsage) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    std::string out;
    ASSERT_EQ(run({flag}, out), 0);
    EXPECT_EQ(out.rfind("Usage: vorla_server [command]\n", 0), 0u) << out;
    for (const char* word : {"  debug ", "  install ", "  uninstall ", "  -v ", "  -h, --help ", "-p PORT"})
      EXPECT_NE(out.find(word), std::string::npos) << word;
    EXPECT_NE(out.find("Logs: " + (root_ / "Ostrana/logs/").string()), std::string::npos) << out;
    EXPECT_NE(out.find("158 the API port is in use"), std::string::npos) << out;
  }
  EXPECT_EQ(slurp(root_ / "Ostrana/logs/vorla_server.log").find("StartServiceCtrlDispatcher"), std::string::npos);
}

}  // namespace
