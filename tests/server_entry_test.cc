// vorla_server started as a real process: the banner and the stdout log under a temporary Program Files
// folder, and `-v` printing the build version to the caller's standard output.
#include <fcntl.h>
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
  // Runs the server with args; returns its exit status and puts its standard output in out (and its
  // standard error in err).
  int run(std::vector<std::string> args, std::string& out, std::string* err = nullptr) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const fs::path err_file = root_ / "server.err";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err_fd >= 0) ::dup2(err_fd, 2);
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
    if (err != nullptr) *err = slurp(err_file);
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

// A command line the program does not take starts nothing: the reason and the usage line on standard
// error, exit 2. Without an argument, from a console, it serves nothing either and ends with 1.
TEST_F(ServerEntry, CommandLinesItDoesNotTakeFailWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"bogus"}, 2, "vorla_server: unknown argument 'bogus'\n"},
      {{"-p", "50057"}, 1, "vorla_server: not started by the service manager"},
      {{"-p"}, 2, "vorla_server: -p needs a port number\n"},
      {{"-p", "x12"}, 2, "vorla_server: invalid port 'x12' (1 to 65535)\n"},
      {{"debug", "-p", "50059"}, 2, "vorla_server: debug takes no -p: it always serves on 127.0.0.1:50056\n"},
      {{"debug", "--bogus-flag"}, 2, "vorla_server: unexpected argument '--bogus-flag' after debug\n"},
      {{"-v", "extra"}, 2, "vorla_server: unexpected argument 'extra' after -v\n"},
      {{}, 1, "vorla_server: not started by the service manager"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::string out, err;
    EXPECT_EQ(run(c.args, out, &err), c.code);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    if (c.code == 2) {
      EXPECT_EQ(err, c.err + "Usage: vorla_server [debug | install | uninstall | -v | -h | -p PORT]\n");
    }
  }
  EXPECT_NE(slurp(root_ / "Ostrana/logs/vorla_server.log").find("Refused command line: unknown argument 'bogus'"),
            std::string::npos);
}

// The log level comes from VORLA_LOG_LEVEL, else from log_level in section global of the settings file;
// debug when neither sets it, or when the name is none (said in the log).
TEST_F(ServerEntry, LogLevelFromTheEnvironmentOrTheSettingsFile) {
  const fs::path log = root_ / "Ostrana/logs/vorla_server.log";
  const std::string banner = "========VorlaServer startup!========";  // logged at error
  std::string out;
  fs::create_directories(root_ / "Ostrana/conf");
  std::ofstream(root_ / "Ostrana/conf/vorlaserver.conf") << "[global]\nlog_level = critical\n";
  ASSERT_EQ(run({"-v"}, out), 0);
  EXPECT_EQ(slurp(log).find(banner), std::string::npos);

  ::setenv("VORLA_LOG_LEVEL", "error", 1);  // the environment wins over the file
  ASSERT_EQ(run({"-v"}, out), 0);
  EXPECT_NE(slurp(log).find(banner), std::string::npos);

  fs::remove(log);
  ::setenv("VORLA_LOG_LEVEL", "loud", 1);
  ASSERT_EQ(run({"-v"}, out), 0);
  ::unsetenv("VORLA_LOG_LEVEL");
  EXPECT_NE(slurp(log).find("[warning] Unknown log level 'loud' from VORLA_LOG_LEVEL"), std::string::npos)
      << slurp(log);
  EXPECT_NE(slurp(log).find(banner), std::string::npos);
}

}  // namespace
