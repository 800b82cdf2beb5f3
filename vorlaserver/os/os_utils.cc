// Program paths, whole-file reads and writes, raw device transfers, external commands and sleeps, on
// the platform layer. Errors of the host are reported as negated Win32 errors where the callers expect
// Windows' numbers.
#include "vorlaserver/os/os_utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/crt_errno.h"
#include "platform/device_io.h"
#include "platform/file_write.h"
#include "platform/paths.h"
#include "platform/std_handle.h"
#include "platform/win32_error.h"
#include "vorlaserver/common/log.h"

extern char** environ;

namespace vorla {
namespace {

constexpr size_t kBlock = 4096;

int neg_win32(int e) { return -static_cast<int>(platform::win32_error_from_errno(e)); }

std::string product_path(const char* windows_suffix) {
  return platform::program_files_dir() + platform::native_path(windows_suffix);
}

// Closes fd on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of [data, data+len) at offset. 0 or errno.
[[nodiscard]] int pwrite_all(int fd, const char* data, size_t len, uint64_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Reads up to len bytes at offset; stops early only at the end of the file. 0 or errno.
[[nodiscard]] int pread_all(int fd, char* data, size_t len, uint64_t offset, size_t* got) {
  *got = 0;
  while (*got < len) {
    ssize_t n = ::pread(fd, data + *got, len - *got, static_cast<off_t>(offset + *got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return 0;
}

bool is_windows_device_text(const std::string& path) {
  return path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\", 0) == 0;
}

std::string join_argv(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

std::string get_config_file_path() { return product_path("\\Ostrana\\conf\\vorla.conf"); }
std::string get_server_conf_path() { return product_path("\\Ostrana\\conf\\vorlaserver.conf"); }
std::string get_event_db_path() { return product_path("\\Ostrana\\conf\\event.db"); }
std::string get_log_dir() { return product_path("\\Ostrana\\logs\\"); }
std::string get_server_log_path() { return product_path("\\Ostrana\\logs\\vorla_server.log"); }
std::string get_stdout_log_path() { return product_path("\\Ostrana\\logs\\vorla_server.stdout.log"); }
std::string get_led_conf_dir() { return product_path("\\Ostrana\\led_conf\\"); }
std::string get_led_vendor_file_path() { return product_path("\\Ostrana\\led_conf\\vendor.yaml"); }
std::string get_server_lock_path() { return product_path("\\Ostrana\\vorla_server.lock"); }

int os_read_file(const std::string& path, std::string& out, bool trim) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int e = errno;
    logger()->debug("Failed to open file {}: {}", path, platform::win32_error_from_errno(e));
    return neg_win32(e);
  }
  out.clear();
  char buf[kBlock];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      logger()->debug("Failed to read file {}: {}", path, platform::win32_error_from_errno(e));
      return neg_win32(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (trim) {
    size_t end = out.find_last_not_of(" \t\r\n");
    out.erase(end == std::string::npos ? 0 : end + 1);
  }
  return 0;
}

// The text goes to a temporary file beside the target, which is flushed and then renamed over it, so
// a crash leaves either the old or the new file, never a truncated one.
int os_write_file(const std::string& path, const std::string& text) {
  // Same permissions as the file being replaced, or as a plain new file. A unique temporary name: any
  // caller may write any file.
  platform::AtomicWriteOptions options;
  options.mode = 0666;
  options.temp_suffix.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    options.mode = st.st_mode & 07777;
    options.exact_mode = true;
  }
  platform::AtomicWriteFailure failure;
  const int rc = platform::write_file_atomically(path, text, options, &failure);
  if (rc == 0) return 0;
  if (failure.step == "open") {
    platform::write_os_stdout("Failed to CreateFile\n");
  } else {
    logger()->error("Failed to write file {}: {}", path, platform::win32_error_from_errno(-rc));
  }
  return neg_win32(-rc);
}

// Writes zeros over [offset, offset+length) of an existing file or device, or of a new file; bytes
// outside the range keep their contents (the file is never truncated).
int os_zero_fill(const std::string& path, uint64_t offset, uint64_t length) {
  int raw = platform::open_device_path(path, true);
  if (raw == -ENOENT && !is_windows_device_text(path)) {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (raw < 0) raw = -errno;
  }
  if (raw < 0) {
    platform::write_os_stdout("Failed to CreateFile\n");
    return neg_win32(-raw);
  }
  Fd fd(raw);
  if (offset > static_cast<uint64_t>(INT64_MAX) - length) {
    logger()->error("Failed to seek file to {}", offset);
    return neg_win32(EINVAL);
  }
  static const char zeros[kBlock] = {};
  uint64_t done = 0;
  while (done < length) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kBlock, length - done));
    int e = pwrite_all(fd.get(), zeros, piece, offset + done);
    if (e != 0) {
      logger()->error("Failed to write file {}: {}", path, platform::win32_error_from_errno(e));
      return neg_win32(e);
    }
    done += piece;
  }
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    int e = errno;
    logger()->error("Failed to write file {}: {}", path, platform::win32_error_from_errno(e));
    return neg_win32(e);
  }
  return 0;
}

// Transfers move whole 4096-byte blocks: a length that is not a multiple of 4096 goes through a
// zero-filled bounce buffer rounded up to the next multiple, so a short write replaces the rest of its
// last block with zeros, and raw disks always see whole sectors.
int os_disk_rw(const std::string& dev_path, void* buf, uint64_t offset, uint64_t length, bool read) {
  // One transfer moves less than 4 GiB, as on the raw disks of the Windows product.
  if (length >= (uint64_t{1} << 32) || offset > static_cast<uint64_t>(INT64_MAX) - (uint64_t{1} << 32)) {
    logger()->error("os_disk_rw {}: refused transfer of {} bytes at offset {}", dev_path, length, offset);
    return -EINVAL;
  }
  int raw = platform::open_device_path(dev_path, true);
  if (raw < 0) {
    logger()->error("Failed to CreateFile {}: {}", dev_path, platform::win32_error_from_errno(-raw));
    return -EACCES;
  }
  Fd fd(raw);
  if (offset != 0) {
    off_t at = ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET);
    if (at < 0 || static_cast<uint64_t>(at) != offset) {
      logger()->error("SetFilePointer failed. desired offset({}), actual offset({})", offset,
                      static_cast<int64_t>(at));
      return -EIO;
    }
  }
  const uint64_t xfer = (std::max<uint64_t>(length, 1) + kBlock - 1) / kBlock * kBlock;
  const bool bounce = xfer != length;
  std::vector<char> bounce_buf;
  char* data = static_cast<char*>(buf);
  if (bounce) {
    bounce_buf.assign(xfer, 0);
    data = bounce_buf.data();
  }
  if (read) {
    size_t got = 0;
    int e = pread_all(fd.get(), data, xfer, offset, &got);
    if (e != 0) {
      logger()->error("Failed to read offset({})-({})bytes => {}", offset, xfer,
                      platform::win32_error_from_errno(e));
      return -EIO;
    }
    // Past the end of the device or file, the block reads as zeros.
    if (got < xfer) std::memset(data + got, 0, xfer - got);
    if (bounce) std::memcpy(buf, data, length);
    return 0;
  }
  if (bounce) std::memcpy(data, buf, length);
  int e = pwrite_all(fd.get(), data, xfer, offset);
  if (e != 0) {
    logger()->error("Failed to write offset({})-({})bytes => {}", offset, xfer,
                    platform::win32_error_from_errno(e));
    return -EIO;
  }
  return 0;
}

// The child gets the pipe as standard output and /dev/null as standard input and error; argv[0] is
// looked up on PATH. The arguments reach the program as given: no shell ever interprets them.
int os_exec(const std::vector<std::string>& argv, std::string& out) {
  return os_exec(argv, out, nullptr);
}

int os_exec(const std::vector<std::string>& argv, std::string& out, int* exit_status) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    logger()->error("Create stdout pipe pair failed.({})\n", platform::win32_error_from_errno(errno));
    return -platform::crt::kEnosys;
  }
  Fd rd(pipe_fds[0]);
  Fd wr(pipe_fds[1]);

  int err = 0;
  pid_t pid = -1;
  if (argv.empty() || argv[0].empty()) {
    err = EINVAL;
  } else {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    err = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  if (err != 0) {
    logger()->debug("os_exec ({})\n", join_argv(argv));
    logger()->error("os_exec launch failed. ({})\n", platform::win32_error_from_errno(err));
    return -platform::crt::kEnosys;
  }
  ::close(wr.release());

  out.clear();
  char buf[kBlock];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exit_status)
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return 0;
}

void os_sleep(unsigned seconds) { platform::clock().sleep_for(std::chrono::seconds(seconds)); }

void os_msleep(unsigned milliseconds) {
  platform::clock().sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace vorla
