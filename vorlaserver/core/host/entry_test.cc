// The command line table and the logging set-up of the entry point.
#include "vorlaserver/core/host/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/std_handle.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;

// Checks the entry point's parsing as plain function calls, and its logging by writing real files
// in a temporary folder and reading them back. The logging tests change process-wide state: the
// ProgramFiles variable that steers the log paths, the standard output handle, the default logger
// and the rotation limits. Each puts back what it changed, so that later tests in the same process
// are unaffected. Log files are read only after the ShutdownCleaner's scope has ended, since that
// is what flushes and closes them.
TEST(CommandLine, FirstArgumentTable) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    EntryCommand command;
    int32_t port;
    std::string error;  // kUsageError's message
  } cases[] = {
      {{}, EntryCommand::kServiceDispatcher, 50056, ""},
      {{"install"}, EntryCommand::kInstall, 50056, ""},
      {{"Install"}, EntryCommand::kInstall, 50056, ""},
      {{"UNINSTALL"}, EntryCommand::kUninstall, 50056, ""},
      {{"-v"}, EntryCommand::kVersion, 50056, ""},
      {{"-V"}, EntryCommand::kVersion, 50056, ""},
      {{"--help"}, EntryCommand::kHelp, 50056, ""},
      {{"debug"}, EntryCommand::kDebug, 50056, ""},
      {{"DEBUG"}, EntryCommand::kDebug, 50056, ""},
      {{"-p", "6000"}, EntryCommand::kServiceDispatcher, 6000, ""},
      {{"-P", "65535"}, EntryCommand::kServiceDispatcher, 65535, ""},
      // Refused, never ignored: an option the program does not have, a port it cannot serve on.
      {{"debug", "-p", "6000"}, EntryCommand::kUsageError, 50056, "debug takes no -p: it always serves on 127.0.0.1:50056"},
      {{"debug", "--bogus-flag"}, EntryCommand::kUsageError, 50056, "unexpected argument '--bogus-flag' after debug"},
      {{"install", "-p", "1"}, EntryCommand::kUsageError, 50056, "unexpected argument '-p' after install"},
      {{"-v", "x"}, EntryCommand::kUsageError, 50056, "unexpected argument 'x' after -v"},
      {{"bogus"}, EntryCommand::kUsageError, 50056, "unknown argument 'bogus'"},
      {{"-p"}, EntryCommand::kUsageError, 50056, "-p needs a port number"},
      {{"-p", "x12"}, EntryCommand::kUsageError, 50056, "invalid port 'x12' (1 to 65535)"},
      {{"-p", "  +70x"}, EntryCommand::kUsageError, 50056, "invalid port '  +70x' (1 to 65535)"},
      {{"-p", "-1"}, EntryCommand::kUsageError, 50056, "invalid port '-1' (1 to 65535)"},
      {{"-p", "0"}, EntryCommand::kUsageError, 50056, "invalid port '0' (1 to 65535)"},
      {{"-p", "65536"}, EntryCommand::kUsageError, 50056, "invalid port '65536' (1 to 65535)"},
      {{"-p", "6000", "debug"}, EntryCommand::kUsageError, 6000, "unexpected argument 'debug'"},
  };
  for (const auto& c : cases) {
    // The program name takes index 0, as in a real argv, so the case's arguments start at 1. There
    // is no closing null pointer; the parser goes by argc alone.
    std::vector<const char*> argv{"vorla_server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(cl.command, c.command) << shown;
    // The port is compared for refused lines too. It stays at the default except in the last case,
    // where 6000 was parsed before the extra argument was found.
    EXPECT_EQ(cl.port, c.port) << shown;
    EXPECT_EQ(cl.error, c.error) << shown;
  }
}

TEST(CommandLine, PortIsDecimalDigitsFrom1To65535) {
  // A marker value that none of the refused texts could produce, so the check below shows that a
  // failure leaves the port untouched.
  int32_t port = 7;
  // This is 2^32 + 1, which would wrap to a valid port 1 in 32 bits. The parser stops at the sixth
  // digit, when the value reaches 429496.
  EXPECT_FALSE(parse_port("4294967297", &port));
  EXPECT_FALSE(parse_port("", &port));
  EXPECT_FALSE(parse_port(" 12", &port));
  EXPECT_EQ(port, 7);
  // Leading zeros neither count against the range nor switch to octal.
  EXPECT_TRUE(parse_port("00080", &port));
  EXPECT_EQ(port, 80);
}

TEST(ServerLogging, LogLevelNames) {
  spdlog::level::level_enum level = spdlog::level::debug;
  EXPECT_TRUE(parse_log_level("WARNING", &level));
  EXPECT_EQ(level, spdlog::level::warn);
  EXPECT_TRUE(parse_log_level("error", &level));
  EXPECT_EQ(level, spdlog::level::err);
  EXPECT_TRUE(parse_log_level("Trace", &level));
  EXPECT_EQ(level, spdlog::level::trace);
  EXPECT_FALSE(parse_log_level("verbose", &level));
  EXPECT_FALSE(parse_log_level("", &level));
  // Still the value from "Trace": the two refused names wrote nothing.
  EXPECT_EQ(level, spdlog::level::trace);
}

// Needs a process in which server_main is not running, so the global cleaner is null and a release
// callback is refused, not stored. The mutex must still be usable then; the second lock on the
// same thread would hang if it were not recursive.
TEST(SingletonHelpers, WorkWithoutAnEntryPoint) {
  ASSERT_EQ(process_cleaner, nullptr);
  EXPECT_FALSE(push_process_release([] {}));
  std::lock_guard<std::recursive_mutex> outer(singleton_mutex());
  std::lock_guard<std::recursive_mutex> inner(singleton_mutex());  // recursive
}

// Returns an empty string when the file cannot be opened, so a missing log shows up as a failed
// search in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Shutting the server's logging down drops every logger, the default one too: the tests that run after it
// in the same process log through a default logger again.
void RestoreDefaultLogger() {
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stdout_color_sink_mt>()));
}

// Covers the plain console sink: the handle is an ordinary file and not the stdout log, so
// install_logger takes its colour-sink branch.
TEST(ServerLogging, InfoGoesToBothSinksDebugOnlyToTheFile) {
  // The process id keeps runs going on at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("vorla_entry_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("ProgramFiles", root.c_str(), 1);
  const fs::path console_path = root / "console.log";
  int fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const int old_stdout = platform::os_stdout_fd();
  // Has to precede setup_server_logging, which duplicates whatever handle is current at that
  // moment.
  platform::set_os_stdout_fd(fd);
  {
    ShutdownCleaner cleaner;
    setup_server_logging(cleaner);
    EXPECT_EQ(spdlog::default_logger()->name(), "vorla_server");
    logger()->info("an info line");
    logger()->debug("a debug line");
  }  // logging shut down and flushed
  RestoreDefaultLogger();
  // The old handle is put back before fd is closed, so standard output never refers to a closed
  // descriptor.
  platform::set_os_stdout_fd(old_stdout);
  ::close(fd);
  const std::string file = slurp(get_server_log_path());
  const std::string console = slurp(console_path);
  EXPECT_NE(file.find("] [vorla_server] [info] an info line\n"), std::string::npos) << file;
  EXPECT_NE(file.find("] [vorla_server] [debug] a debug line\n"), std::string::npos) << file;
  EXPECT_NE(console.find("] [vorla_server] [info] an info line\n"), std::string::npos) << console;
  // The default level is debug, but the console sink is never set below info.
  EXPECT_EQ(console.find("a debug line"), std::string::npos);
  EXPECT_EQ(console.find("\x1b["), std::string::npos);  // no colour into a file
  EXPECT_EQ(console[0], '[');  // the default full pattern starts with the date
  ::unsetenv("ProgramFiles");
  fs::remove_all(root);
}

// The stdout log is rotated like the main log: when it is full at start, and as the server fills it.
TEST(ServerLogging, StdoutLogIsRotated) {
  const fs::path root = fs::temp_directory_path() / ("vorla_stdout_" + std::to_string(::getpid()));
  fs::create_directories(root / "Ostrana/logs");
  ::setenv("ProgramFiles", root.c_str(), 1);
  const fs::path logs = root / "Ostrana/logs";
  const fs::path current = logs / "vorla_server.stdout.log";
  auto older = [&](int n) { return logs / ("vorla_server.stdout." + std::to_string(n) + ".log"); };
  constexpr size_t kLimit = 4096;
  // Set before the redirect, which already compares the existing file with this limit.
  detail::set_stdout_log_rotation(kLimit, 3);
  { std::ofstream(current) << std::string(kLimit, 'o'); }  // full from an earlier run
  const int old_stdout = platform::os_stdout_fd();
  redirect_stdout_to_log();
  // The old file is exactly at the limit, which counts as full at start, so it moves to .1 whole.
  EXPECT_EQ(slurp(older(1)), std::string(kLimit, 'o'));
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(slurp(current).rfind("========[", 0), 0u);  // a fresh file with the start line
  {
    ShutdownCleaner cleaner;
    setup_server_logging(cleaner);
    // The x's alone make 20000 bytes, more than the 16384 that the current file and three older
    // ones may hold, so the oldest files must be dropped along the way.
    for (int i = 0; i < 200; ++i) logger()->info("line {} {}", i, std::string(100, 'x'));
    // Goes straight to the handle, past the sink. Finding it in the current file shows that the
    // descriptor number followed the rotations.
    platform::write_os_stdout("written outside the logger\n");
  }
  RestoreDefaultLogger();
  platform::set_os_stdout_fd(old_stdout);
  // The limits live in the shared StdoutLog and would otherwise carry over into later tests; these
  // are the values it starts with.
  detail::set_stdout_log_rotation(104857600, 7);
  // Every file stays within the limit, three older ones are kept, and the newest lines are in the current.
  EXPECT_LE(fs::file_size(current), kLimit);
  for (int n = 1; n <= 3; ++n) {
    // An assertion, because file_size on the next line throws when the file is missing.
    ASSERT_TRUE(fs::exists(older(n))) << n;
    EXPECT_LE(fs::file_size(older(n)), kLimit) << n;
  }
  // With three files kept, the shift ends at .3 and what was there is replaced.
  EXPECT_FALSE(fs::exists(older(4)));
  const std::string now = slurp(current);
  EXPECT_NE(now.find("[info] line 199 "), std::string::npos) << now;
  EXPECT_NE(now.find("written outside the logger"), std::string::npos);
  ::unsetenv("ProgramFiles");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorla
