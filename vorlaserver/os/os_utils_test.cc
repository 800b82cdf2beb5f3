// Product paths, file helpers, raw device transfers and external commands.
#include "vorlaserver/os/os_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/device_io.h"
#include "platform/std_handle.h"
#include "platform/test_clock.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;

// Runs the path, file, device, exec and sleep helpers against real files in a scratch directory
// that SetUp makes for each test and names in ProgramFiles, so product paths resolve inside it.
// put and slurp go around the helpers under test, so bytes are set up and checked independently of
// them. Device tests install a process-wide path resolver, which TearDown clears together with the
// variable and the directory. Failure tests also check the text that reaches the log or the
// standard output descriptor.
class OsUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep directories apart when several test processes run at
    // the same time.
    dir_ = fs::temp_directory_path() / ("vorla_os_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ::setenv("ProgramFiles", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramFiles");
    // The resolvers installed by tests capture the fixture through this, so none may stay in place
    // after the test.
    platform::set_device_path_resolver(nullptr);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST_F(OsUtils, ProductPathsLiveUnderProgramFiles) {
  const std::string root = dir_.string() + "/Ostrana/";
  struct Case {
    std::string got, want;
  } cases[] = {
      {get_config_file_path(), root + "conf/vorla.conf"},
      {get_server_conf_path(), root + "conf/vorlaserver.conf"},
      {get_event_db_path(), root + "conf/event.db"},
      {get_log_dir(), root + "logs/"},
      {get_server_log_path(), root + "logs/vorla_server.log"},
      {get_stdout_log_path(), root + "logs/vorla_server.stdout.log"},
      {get_led_conf_dir(), root + "led_conf/"},
      {get_led_vendor_file_path(), root + "led_conf/vendor.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(OsUtils, ReadFileWholeAndTrimmed) {
  struct Case {
    std::string content;
    bool trim;
    std::string want;
  } cases[] = {
      {"", false, ""},
      {"", true, ""},
      {"abc\r\n", true, "abc"},
      {"abc\r\n", false, "abc\r\n"},
      {" \t\r\n", true, ""},
      {" a b \t", true, " a b"},
      {std::string(10000, 'x') + "\n", true, std::string(10000, 'x')},
  };
  for (const auto& c : cases) {
    put(path("f"), c.content);
    // The stale text shows that a successful read replaces out, even when the file is empty.
    std::string out = "stale";
    EXPECT_EQ(os_read_file(path("f"), out, c.trim), 0);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(OsUtils, ReadMissingFileIsNegatedWin32ErrorAndLeavesOutput) {
  LogCapture logs;
  std::string out = "kept";
  // -2 is the negated Win32 code 2 (file not found); the log line carries the same code without
  // the sign.
  EXPECT_EQ(os_read_file(path("missing"), out, false), -2);
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(logs.contains("debug: Failed to open file " + path("missing") + ": 2"));
}

TEST_F(OsUtils, WriteFileReplacesWholeFileAndLeavesNoTemporary) {
  // The old text is longer than the new one, so a write that did not replace the whole file would
  // leave a tail of o bytes.
  put(path("conf"), std::string(5000, 'o'));
  ASSERT_EQ(os_write_file(path("conf"), "new"), 0);
  EXPECT_EQ(slurp(path("conf")), "new");
  // One directory entry means that only conf is left, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(OsUtils, WriteFileFailureGoesToStandardOutputHandle) {
  const std::string out_path = path("stdout.log");
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const int old = platform::os_stdout_fd();
  // Each failed open below writes one line to this descriptor, which gives the two lines compared
  // at the end. The old descriptor has to be restored before fd is closed, or later output would
  // go to a closed descriptor.
  platform::set_os_stdout_fd(fd);
  EXPECT_EQ(os_write_file(path("no/such/dir/conf"), "x"), -2);
  EXPECT_EQ(os_zero_fill(path("no/such/dir/disk"), 0, 10), -2);
  platform::set_os_stdout_fd(old);
  ::close(fd);
  EXPECT_EQ(slurp(out_path), "Failed to CreateFile\nFailed to CreateFile\n");
}

TEST_F(OsUtils, ZeroFillKeepsBytesOutsideItsRange) {
  put(path("disk"), std::string(20000, 'A'));
  // The range covers bytes 100 to 10099, so it starts and ends inside a 4096-byte block, and the
  // 100 bytes before it and 9900 after it must survive.
  ASSERT_EQ(os_zero_fill(path("disk"), 100, 10000), 0);
  const std::string got = slurp(path("disk"));
  ASSERT_EQ(got.size(), 20000u);
  EXPECT_EQ(got.substr(0, 100), std::string(100, 'A'));
  EXPECT_EQ(got.substr(100, 10000), std::string(10000, '\0'));
  EXPECT_EQ(got.substr(10100), std::string(9900, 'A'));
}

TEST_F(OsUtils, ZeroFillCreatesMissingFile) {
  // 10000 zeros at offset 4096 give a file of 4096 + 10000 = 14096 bytes, and the gap before the
  // offset reads as zeros too.
  ASSERT_EQ(os_zero_fill(path("new"), 4096, 10000), 0);
  EXPECT_EQ(slurp(path("new")), std::string(14096, '\0'));
}

TEST_F(OsUtils, ZeroFillReachesDevicesThroughTheResolver) {
  put(path("img"), std::string(8192, 'B'));
  // Maps one device text to the image file and answers -ENOENT for others, which os_zero_fill
  // reports as -2.
  platform::set_device_path_resolver([this](const std::string& p, bool write) {
    return p == "\\\\.\\PHYSICALDRIVE3" ? platform::open_device_path_as_file(path("img"), write) : -ENOENT;
  });
  ASSERT_EQ(os_zero_fill("\\\\.\\PHYSICALDRIVE3", 0, 4096), 0);
  EXPECT_EQ(slurp(path("img")), std::string(4096, '\0') + std::string(4096, 'B'));
  EXPECT_EQ(os_zero_fill("\\\\.\\PHYSICALDRIVE9", 0, 4096), -2);
  // A device text that does not resolve must not end up as an ordinary file of that name.
  EXPECT_FALSE(fs::exists("\\\\.\\PHYSICALDRIVE9"));
}

TEST_F(OsUtils, DiskWriteShortLengthPadsTheBlockWithZeros) {
  put(path("disk"), std::string(16384, 'A'));
  const std::string rec(512, 'r');
  // The 512 bytes go out as one 4096-byte block, so the 3584 bytes from 8704 to 12287 become zero
  // and the old bytes resume at 12288. The cast is needed because one non-const buffer parameter
  // serves both reads and writes.
  ASSERT_EQ(os_disk_rw(path("disk"), const_cast<char*>(rec.data()), 8192, 512, false), 0);
  const std::string got = slurp(path("disk"));
  ASSERT_EQ(got.size(), 16384u);
  EXPECT_EQ(got.substr(0, 8192), std::string(8192, 'A'));
  EXPECT_EQ(got.substr(8192, 512), rec);
  EXPECT_EQ(got.substr(8704, 3584), std::string(3584, '\0'));
  EXPECT_EQ(got.substr(12288), std::string(4096, 'A'));
}

TEST_F(OsUtils, DiskReadShortLengthReturnsTheFirstBytesOfTheBlock) {
  std::string content;
  // Neighbouring bytes differ, so data shifted within the block would show in the comparison.
  for (int i = 0; i < 8192; ++i) content += static_cast<char>(i * 7);
  put(path("disk"), content);
  // One byte longer than the read: copying the whole padded block out would overwrite the marker
  // in buf[100].
  char buf[101];
  buf[100] = '#';
  ASSERT_EQ(os_disk_rw(path("disk"), buf, 4096, 100, true), 0);
  EXPECT_EQ(std::string(buf, 100), content.substr(4096, 100));
  EXPECT_EQ(buf[100], '#');  // nothing past length is touched
}

TEST_F(OsUtils, DiskTransferOfManyBlocksRoundTrips) {
  put(path("disk"), std::string(3 * 4096, '\0'));
  std::string data(5000, 'd');
  ASSERT_EQ(os_disk_rw(path("disk"), data.data(), 0, data.size(), false), 0);
  // 5000 bytes go out as two whole blocks: the tail of the second is zero.
  EXPECT_EQ(slurp(path("disk")), data + std::string(8192 - 5000, '\0') + std::string(4096, '\0'));
  // 8192 is a whole number of blocks, so this read also brings back the zeros written after byte
  // 5000.
  std::string back(8192, 'x');
  ASSERT_EQ(os_disk_rw(path("disk"), back.data(), 0, back.size(), true), 0);
  EXPECT_EQ(back, data + std::string(8192 - 5000, '\0'));
}

TEST_F(OsUtils, DiskTransferThroughResolverAndErrors) {
  put(path("img"), std::string(8192, 'I'));
  platform::set_device_path_resolver([this](const std::string& p, bool write) {
    return p == "\\\\.\\PHYSICALDRIVE3" ? platform::open_device_path_as_file(path("img"), write) : -ENOENT;
  });
  char buf[16];
  ASSERT_EQ(os_disk_rw("\\\\.\\PHYSICALDRIVE3", buf, 0, sizeof buf, true), 0);
  EXPECT_EQ(std::string(buf, 16), std::string(16, 'I'));
  LogCapture logs;
  // The resolver's -ENOENT becomes -EACCES (-13) in the result, while the log line keeps the code
  // 2.
  EXPECT_EQ(os_disk_rw("\\\\.\\PHYSICALDRIVE7", buf, 0, sizeof buf, true), -13);
  EXPECT_TRUE(logs.contains("error: Failed to CreateFile \\\\.\\PHYSICALDRIVE7: 2"));
  // Exactly 4 GiB is the smallest length that is refused, with -EINVAL (-22). buf has only 16
  // bytes, so the refusal must come before any transfer.
  EXPECT_EQ(os_disk_rw("\\\\.\\PHYSICALDRIVE3", buf, 0, uint64_t{1} << 32, true), -22);
}

TEST_F(OsUtils, ExecCapturesOutputLargerThanAPipe) {
  std::string out;
  // This is more than a default Linux pipe holds (64 KiB), so the output has to be drained while
  // the child runs, or each side would wait for the other.
  ASSERT_EQ(os_exec({"head", "-c", "300000", "/dev/zero"}, out), 0);
  EXPECT_EQ(out.size(), 300000u);
}

TEST_F(OsUtils, ExecPassesArgumentsLiterallyWithoutAShell) {
  const std::string marker = path("created_by_shell");
  std::string out;
  // Every argument after the format holds text that a shell would act on. printf reuses its format
  // for each of them, so they come back unchanged, one on a line.
  ASSERT_EQ(os_exec({"printf", "%s\\n", "a; touch " + marker, "b & c", "$(id)", "\"q t\""}, out), 0);
  EXPECT_EQ(out, "a; touch " + marker + "\nb & c\n$(id)\n\"q t\"\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OsUtils, ExecIgnoresExitCodeAndStandardError) {
  std::string out;
  ASSERT_EQ(os_exec({"sh", "-c", "echo out; echo err >&2; exit 3"}, out), 0);
  EXPECT_EQ(out, "out\n");
  int status = -1;
  ASSERT_EQ(os_exec({"sh", "-c", "echo out; exit 3"}, out, &status), 0);
  EXPECT_EQ(status, 3);
  // The shell kills itself with signal 9, so it has no exit code of its own and the status is 128
  // + 9 = 137.
  ASSERT_EQ(os_exec({"sh", "-c", "kill -9 $$"}, out, &status), 0);
  EXPECT_EQ(status, 128 + 9);
}

TEST_F(OsUtils, ExecOfMissingProgramIsMinus40WithBothLines) {
  LogCapture logs;
  std::string out;
  EXPECT_EQ(os_exec({"vorla-no-such-program", "x"}, out), -40);
  EXPECT_TRUE(logs.contains("debug: os_exec (vorla-no-such-program x)\n"));
  EXPECT_TRUE(logs.contains("error: os_exec launch failed. (2)\n"));
  // An empty list names no program to start and gives the same -kEnosys (-40).
  EXPECT_EQ(os_exec({}, out), -40);
}

TEST_F(OsUtils, SleepsGoThroughThePlatformClock) {
  auto manual = std::make_shared<platform::ManualClock>();
  platform::ScopedClock use(manual);
  std::atomic<bool> first_done{false};
  std::thread t([&] {
    os_sleep(20);
    first_done = true;
    os_msleep(500);
  });
  // The clock may move only once the thread is asleep; time advanced earlier would not count
  // towards its 20 seconds.
  manual->wait_for_sleepers(1);
  manual->advance(std::chrono::seconds(20));
  while (!first_done) std::this_thread::yield();
  // first_done is set after the first sleep has returned, so the sleeper counted here can only be
  // the second one.
  manual->wait_for_sleepers(1);  // now in os_msleep
  manual->advance(std::chrono::milliseconds(500));
  t.join();
}

}  // namespace
}  // namespace vorla
