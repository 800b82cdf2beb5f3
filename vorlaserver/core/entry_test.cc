// The command line table and the logging set-up of the entry point.
#include "vorlaserver/core/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/std_handle.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;

// Only the first argument selects anything, in either case of letters. "-p" counts only in that
// position, so "debug -p 6000" and "install -p 1" keep the default port 50056. A "-p" without a
// value keeps it too, whereas a value that is not a number gives 0, and -1 passes through without
// a range check.
TEST(CommandLine, FirstArgumentTable) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    EntryCommand command;
    int32_t port;
  } cases[] = {
      {{}, EntryCommand::kServiceDispatcher, 50056},
      {{"install"}, EntryCommand::kInstall, 50056},
      {{"Install"}, EntryCommand::kInstall, 50056},
      {{"UNINSTALL"}, EntryCommand::kUninstall, 50056},
      {{"-v"}, EntryCommand::kVersion, 50056},
      {{"-V"}, EntryCommand::kVersion, 50056},
      {{"debug"}, EntryCommand::kDebug, 50056},
      {{"DEBUG"}, EntryCommand::kDebug, 50056},
      {{"debug", "-p", "6000"}, EntryCommand::kDebug, 50056},
      {{"-p", "6000"}, EntryCommand::kServiceDispatcher, 6000},
      {{"-P", "6000"}, EntryCommand::kServiceDispatcher, 6000},
      {{"-p"}, EntryCommand::kServiceDispatcher, 50056},
      {{"-p", "x12"}, EntryCommand::kServiceDispatcher, 0},
      {{"-p", "  +70x"}, EntryCommand::kServiceDispatcher, 70},
      {{"-p", "-1"}, EntryCommand::kServiceDispatcher, -1},
      {{"bogus"}, EntryCommand::kServiceDispatcher, 50056},
      {{"install", "-p", "1"}, EntryCommand::kInstall, 50056},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"vorla_server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // argv has no closing null pointer here, so the parser must rely on the count; the lone "-p"
    // case would otherwise read past the end.
    const CommandLine cl = parse_command_line(static_cast<int>(argv.size()), argv.data());
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(cl.command, c.command) << shown;
    EXPECT_EQ(cl.port, c.port) << shown;
  }
}

TEST(CommandLine, PortConversionWrapsInsteadOfOverflowing) {
  // 4294967297 is 2^32 + 1, so the 32-bit result wraps to 1.
  EXPECT_EQ(parse_port("4294967297"), 1);
  EXPECT_EQ(parse_port(""), 0);
  // Leading white space is skipped and conversion stops at the first character that is not a
  // digit.
  EXPECT_EQ(parse_port("\t 12 34"), 12);
}

TEST(SingletonHelpers, WorkWithoutAnEntryPoint) {
  // States the precondition: with no cleaner registered, a release function is refused with false
  // instead of being queued.
  ASSERT_EQ(process_cleaner, nullptr);
  EXPECT_FALSE(push_process_release([] {}));
  std::lock_guard<std::recursive_mutex> outer(singleton_mutex());
  // The same thread locks a second time, which a plain mutex would not allow.
  std::lock_guard<std::recursive_mutex> inner(singleton_mutex());  // recursive
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServerLogging, InfoGoesToBothSinksDebugOnlyToTheFile) {
  // The process id keeps concurrent test runs in separate directories.
  const fs::path root = fs::temp_directory_path() / ("vorla_entry_" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("ProgramFiles", root.c_str(), 1);
  const fs::path console_path = root / "console.log";
  int fd = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const int old_stdout = platform::os_stdout_fd();
  // From here the console sink's output lands in a regular file, which also lets the test check
  // that no colour codes are written when the output is not a terminal.
  platform::set_os_stdout_fd(fd);
  {
    // The logs are read only after this scope ends, because the cleaner's destructor shuts logging
    // down and so flushes it.
    ShutdownCleaner cleaner;
    setup_server_logging(cleaner);
    EXPECT_EQ(spdlog::default_logger()->name(), "vorla_server");
    logger()->info("an info line");
    logger()->debug("a debug line");
  }  // logging shut down and flushed
  // Restored before the descriptor is closed, so that no later output goes to a closed descriptor.
  platform::set_os_stdout_fd(old_stdout);
  ::close(fd);
  const std::string file = slurp(get_server_log_path());
  const std::string console = slurp(console_path);
  EXPECT_NE(file.find("] [vorla_server] [info] an info line\n"), std::string::npos) << file;
  EXPECT_NE(file.find("] [vorla_server] [debug] a debug line\n"), std::string::npos) << file;
  EXPECT_NE(console.find("] [vorla_server] [info] an info line\n"), std::string::npos) << console;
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
  // The limit is process-wide. It is lowered so that a few kilobytes force rotation, and has to be
  // put back below for the tests that follow.
  detail::set_stdout_log_rotation(kLimit, 3);
  { std::ofstream(current) << std::string(kLimit, 'o'); }  // full from an earlier run
  const int old_stdout = platform::os_stdout_fd();
  redirect_stdout_to_log();
  // The file was exactly at the limit, which already counts as full: it moves to number 1
  // unchanged.
  EXPECT_EQ(slurp(older(1)), std::string(kLimit, 'o'));
  EXPECT_EQ(slurp(current).rfind("========[", 0), 0u);  // a fresh file with the start line
  {
    ShutdownCleaner cleaner;
    setup_server_logging(cleaner);
    // Each line has over 100 characters, so 200 of them exceed 20000 bytes, more than four files
    // of 4096 hold. This fills all three older files and makes the oldest drop out.
    for (int i = 0; i < 200; ++i) logger()->info("line {} {}", i, std::string(100, 'x'));
    // Bypasses the logger but must reach the same current file, even after rotations have replaced
    // it.
    platform::write_os_stdout("written outside the logger\n");
  }
  platform::set_os_stdout_fd(old_stdout);
  detail::set_stdout_log_rotation(104857600, 7);
  // Every file stays within the limit, three older ones are kept, and the newest lines are in the current.
  EXPECT_LE(fs::file_size(current), kLimit);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(fs::exists(older(n))) << n;
    EXPECT_LE(fs::file_size(older(n)), kLimit) << n;
  }
  // With three older files kept, a fourth would mean that rotation renames without deleting.
  EXPECT_FALSE(fs::exists(older(4)));
  const std::string now = slurp(current);
  EXPECT_NE(now.find("[info] line 199 "), std::string::npos) << now;
  EXPECT_NE(now.find("written outside the logger"), std::string::npos);
  ::unsetenv("ProgramFiles");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorla
