// The log file's line format, appending, rotation and write errors.
#include "vorlactl/internal/vllog/log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace vorla::ctl::vllog {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlactl_log_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The loggers outlive the test, and later tests of this program log through them: they get streams
    // that live as long as the program, and a file that can never be made (each write error goes to the
    // stream), instead of this test's streams and folder.
    static std::ostringstream after;
    Options o;
    o.path = "/proc/vorlactl-cannot-exist/vorlactl.log";
    o.console = &after;
    o.errors = &after;
    New(o);
    fs::remove_all(dir_);
  }
  std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream f(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
};

TEST_F(LogTest, FileLineFormatAndTwoRunsAppend) {
  const fs::path file = dir_ / "logs/vorlactl.log";
  std::ostringstream console;
  for (int pid : {4242, 4243}) {
    Options o;
    o.path = file.string();
    o.pid = pid;
    o.console = &console;
    New(o);
    FileInfof("C:\\tools\\vorlactl.exe list pd {}");
    Free();
  }
  const auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] vorlactl\[(\d+)\] C:\\tools\\vorlactl\.exe list pd \{\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
  EXPECT_EQ(m[1], "4242");
  ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
  EXPECT_EQ(m[1], "4243");
  EXPECT_EQ(console.str(), "");  // the command line goes to the file only
}

TEST_F(LogTest, ConsoleRecordsAreColouredLevelAndMessage) {
  std::ostringstream console;
  Options o;
  o.path = (dir_ / "vorlactl.log").string();
  o.console = &console;
  New(o);
  ComboLog()->info("hello");
  ComboLog()->debug("hidden");
  SetLevels(true, true);
  ComboLog()->debug("shown");
  Free();
  EXPECT_EQ(console.str(), "\x1b[32m[INFO]\x1b[0m hello\n\x1b[35m[DEBUG]\x1b[0m shown\n");
  const auto lines = Lines(dir_ / "vorlactl.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("] [DEBUG] vorlactl["), std::string::npos);
  EXPECT_EQ(LevelText(spdlog::level::critical), "[FATAL]");
  EXPECT_EQ(LevelText(spdlog::level::trace), "[TRACE]");
}

TEST_F(LogTest, RotatesBySizeAndKeepsSevenBackups) {
  const fs::path file = dir_ / "vorlactl.log";
  Options o;
  o.path = file.string();
  o.max_size = 200;
  std::ostringstream console;
  o.console = &console;
  New(o);
  for (int i = 0; i < 40; ++i) FileInfof(std::string(60, 'x'));
  Free();
  int backups = 0;
  const std::regex name(R"(vorlactl-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)");
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string n = e.path().filename().string();
    if (n == "vorlactl.log") continue;
    EXPECT_TRUE(std::regex_match(n, name)) << n;
    EXPECT_LE(fs::file_size(e.path()), 200u);
    ++backups;
  }
  // Backups made within one millisecond share a name, so at most seven remain and at least one exists.
  EXPECT_GE(backups, 1);
  EXPECT_LE(backups, 7);
  EXPECT_LE(fs::file_size(file), 200u);
}

TEST_F(LogTest, WriteErrorsAreReportedNotFatal) {
  std::ostringstream errors, console;
  Options o;
  o.path = "/proc/vorlactl-cannot-exist/vorlactl.log";
  o.errors = &errors;
  o.console = &console;
  New(o);
  FileInfof("x");
  Free();
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)? [+-]\d{4} \S+ write error: can't make directories for new logfile: .*\n)");
  EXPECT_TRUE(std::regex_match(errors.str(), line)) << errors.str();
}

}  // namespace
}  // namespace vorla::ctl::vllog
