// The file lock: one holder at a time, free again when the holder ends (also when the holder is a process
// that is killed); the port check: a listener makes the port busy, a closed one leaves it free.
#include "platform/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

namespace vorla::platform {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorla_single_instance_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SingleInstance, OneHolderAtATimeAndFreeWhenItEnds) {
  const std::string path = (dir_ / "sub" / "x.lock").string();  // the folder is made
  std::unique_ptr<FileLock> first, second;
  ASSERT_EQ(FileLock::acquire(path, first), 0);
  EXPECT_EQ(FileLock::acquire(path, second), -EWOULDBLOCK);
  EXPECT_EQ(second, nullptr);
  first.reset();
  EXPECT_EQ(FileLock::acquire(path, second), 0);
}

TEST_F(SingleInstance, AKilledHolderLeavesTheLockFree) {
  const std::string path = (dir_ / "x.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::unique_ptr<FileLock> held;
    const char c = FileLock::acquire(path, held) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  std::unique_ptr<FileLock> mine;
  EXPECT_EQ(FileLock::acquire(path, mine), -EWOULDBLOCK);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(FileLock::acquire(path, mine), 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(SingleInstance, PortIsBusyWhileSomethingListensOnIt) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // a port of the system's choice
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int32_t port = ntohs(addr.sin_port);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(check_loopback_port_free(port), -EADDRINUSE);
  ::close(fd);
  EXPECT_EQ(check_loopback_port_free(port), 0);
  EXPECT_EQ(check_loopback_port_free(0), -EINVAL);
  EXPECT_EQ(check_loopback_port_free(70000), -EINVAL);
}

}  // namespace
}  // namespace vorla::platform
