// Product folders, device path resolution and error mapping of the platform layer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/device_io.h"
#include "platform/paths.h"
#include "platform/win32_error.h"

namespace vorla::platform {
namespace {

// Sets or clears an environment variable for the scope of the test.
class ScopedEnv {
 public:
  // The old value is copied before the change because setenv may invalidate the pointer getenv
  // returned. had_ keeps a variable that was set but empty apart from one that was unset. Only the
  // name's pointer is kept, so the name must outlive this object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The second case drops a trailing slash, since callers append suffixes that begin with a
// separator. An empty variable counts as unset.
TEST(Paths, ProgramFilesComesFromTheEnvironment) {
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {"/tmp/pf", "/tmp/pf"},
      {"/tmp/pf/", "/tmp/pf"},
      {"", kDefaultProgramFilesDir},
      {nullptr, kDefaultProgramFilesDir},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so the environment is restored before the next case.
    ScopedEnv env("ProgramFiles", c.env);
    EXPECT_EQ(program_files_dir(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(Paths, WindowsSuffixesUseTheHostSeparator) {
  EXPECT_EQ(native_path("\\Ostrana\\conf\\vorla.conf"), "/Ostrana/conf/vorla.conf");
  EXPECT_EQ(native_path("\\Ostrana\\logs\\"), "/Ostrana/logs/");
}

// The process id in the folder name keeps concurrent test runs apart.
class DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorla_devio_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    image_ = (dir_ / "disk3.img").string();
    std::ofstream(image_) << "image";
  }
  void TearDown() override {
    // The resolver outlives a single test, and the one installed below captures the fixture, so it
    // must go even when an ASSERT ends the test early.
    set_device_path_resolver(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string image_;
};

TEST_F(DeviceIo, DefaultTreatsThePathAsAFile) {
  int fd = open_device_path(image_, true);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Failure comes back as a negated errno, which cannot be mistaken for a descriptor.
  EXPECT_EQ(open_device_path((dir_ / "missing").string(), false), -ENOENT);
}

TEST_F(DeviceIo, InstalledResolverMapsDeviceTextsUntilRemoved) {
  set_device_path_resolver([this](const std::string& path, bool write) {
    if (path != "\\\\.\\PHYSICALDRIVE3") return -ENOENT;
    return open_device_path_as_file(image_, write);
  });
  int fd = open_device_path("\\\\.\\PHYSICALDRIVE3", false);
  ASSERT_GE(fd, 0);
  char buf[5];
  EXPECT_EQ(::read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "image");
  ::close(fd);
  // An installed resolver replaces the default entirely: the image exists, yet its plain path is
  // refused.
  EXPECT_EQ(open_device_path(image_, false), -ENOENT);
  set_device_path_resolver(nullptr);
  // With the default back, the device text is just the name of a file that does not exist.
  EXPECT_EQ(open_device_path("\\\\.\\PHYSICALDRIVE3", false), -ENOENT);
}

TEST(Win32Error, CommonErrnoValues) {
  struct Case {
    int e;
    uint32_t want;
  } cases[] = {{0, 0},        {ENOENT, 2},  {ENOTDIR, 3}, {EACCES, 5},  {EPERM, 5},
               {ENOMEM, 8},   {EEXIST, 80}, {EINVAL, 87}, {ENOSPC, 112}, {EIO, 1117},
               {EXDEV, 31}};
  for (const auto& c : cases) EXPECT_EQ(win32_error_from_errno(c.e), c.want) << c.e;
}

}  // namespace
}  // namespace vorla::platform
