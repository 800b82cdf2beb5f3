// Whole-file writes on Linux: write(2) in a loop that resumes after EINTR, fsync, rename(2), and an fsync
// of the folder so that the rename itself is durable.
#include "platform/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace vorla::platform {

namespace {

// Writes bytes whole at the descriptor's offset and syncs them. 0 or a negative errno.
int write_and_sync(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;  // a regular file takes at least one byte or says why not
    done += size_t(n);
  }
  return ::fsync(fd) == 0 ? 0 : -errno;
}

// Opens a new temporary file for path: path + suffix, or with an empty suffix a name no other file has.
// The file is always created here (exclusive, never through a link): a name already there, whether a
// crash left it or someone planted it (a link to a file elsewhere, a folder), is removed, not opened. The
// descriptor, or a negative errno; tmp is set either way.
int open_temp(const std::string& path, const AtomicWriteOptions& o, std::string& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!o.temp_suffix.empty()) {
    tmp = path + o.temp_suffix;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::open(tmp.c_str(), kFlags, o.mode);
      if (fd >= 0) return fd;
      if (errno != EEXIST) return -errno;
      // unlink removes a link itself, never what it points to; a folder is not removed and fails here.
      if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return -errno;
    }
    return -EEXIST;
  }
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = path + ".";
    for (int i = 0; i < 6; ++i) tmp += kChars[rng() % (sizeof kChars - 1)];
    const int fd = ::open(tmp.c_str(), kFlags, o.mode);
    if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
  }
  return -EEXIST;
}

std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int write_file_atomically(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options,
                          AtomicWriteFailure* failure) {
  auto fail = [&](int rc, const char* step, const std::string& file) {
    if (failure) *failure = {step, file};
    return rc;
  };
  std::string tmp;
  const int fd = open_temp(path, options, tmp);
  if (fd < 0) return fail(fd, "open", tmp);
  int rc = 0;
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) rc = -errno;
  if (rc == 0) rc = write_and_sync(fd, bytes);
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  if (rc != 0) {
    ::unlink(tmp.c_str());
    return fail(rc, "write", tmp);
  }
  if (options.before_rename) {
    if (int hook = options.before_rename(); hook != 0) {
      ::unlink(tmp.c_str());
      return fail(hook, "rename", path);
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    rc = -errno;
    ::unlink(tmp.c_str());
    return fail(rc, "rename", path);
  }
  // The rename itself is durable only once the folder is synced.
  const int dfd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

int write_file_whole(const std::string& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  int rc = write_and_sync(fd, bytes);
  if (::close(fd) != 0 && rc == 0) rc = -errno;
  return rc;
}

}  // namespace vorla::platform
