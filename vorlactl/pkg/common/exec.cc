// Running external programs with an argument vector (never through a shell).
#include "vorlactl/pkg/common/exec.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child program with the caller's environment and gathers its two output streams through
// one pipe until end of file, then reaps it for the exit status.
extern char** environ;

namespace vorla::ctl::common {

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp needs a null-terminated array; the other pointers borrow from argv, which must
  // not be empty.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed before reading, or read would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after draining, since a child blocked on a full pipe could not exit.
  if (waitpid(pid, &status, 0) < 0) return -1;
  // posix_spawnp reports an exec failure as exit status 127 of the child.
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 127 && output->empty() ? -1 : WEXITSTATUS(status);
  return -1;
}

}  // namespace vorla::ctl::common
