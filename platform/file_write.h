// Writing a whole file so that no reader and no crash ever sees part of it. write_file_atomically writes
// the bytes to a temporary file beside the target, syncs it, renames it over the target and syncs the
// folder: at any moment the target is the old file or the new one, never a truncated or mixed one, and
// once it returns 0 the new file survives a power loss. Writes interrupted by signals are resumed.
//
//   AtomicWriteFailure why;
//   if (int rc = write_file_atomically(path, text, {.mode = 0600}, &why); rc != 0)
//     log("{} {}: {}", why.step, why.file, std::strerror(-rc));
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorla::platform {

struct AtomicWriteOptions {
  // Permission bits of the new file. The process's umask applies, as it does to open(2), unless
  // exact_mode is set (then the file gets these bits whatever the umask).
  unsigned mode = 0644;
  bool exact_mode = false;
  // The temporary file is the target's path with this suffix, created anew each time: whatever has that
  // name (a file a crash left behind, a link planted to a file elsewhere) is removed first, never
  // opened or written through. Empty: a fresh unique name ("<path>.XXXXXX") for a
  // target that several writers may replace at once (the last rename wins).
  std::string temp_suffix = ".tmp";
  // Runs when the temporary file is whole and synced, just before the rename. A non-zero result
  // abandons the write (the temporary file is removed, the target keeps its old bytes) and is returned
  // as it is. Tests stand a crash or a fault at that moment with it.
  std::function<int()> before_rename;
};

// Where a failed write stopped: step "open" or "write" (writing, syncing or closing) of the temporary
// file, or "rename" of the target; file is the one named.
struct AtomicWriteFailure {
  std::string step;
  std::string file;
};

// Replaces (or creates) the file at path with bytes. The folder must exist. 0, or a negative errno (or
// before_rename's result) with the target unchanged and no temporary file left; failure, when given,
// says where it stopped. A failed sync of the folder after the rename is not reported (the new file is
// in place by then).
[[nodiscard]] int write_file_atomically(const std::string& path, std::string_view bytes,
                                        const AtomicWriteOptions& options = {},
                                        AtomicWriteFailure* failure = nullptr);

// Creates or truncates the file at path, writes bytes whole and syncs it: not atomic (a crash may leave
// part of it), for files inside a folder that is itself renamed into place once complete. mode as for
// open(2). 0 or a negative errno.
[[nodiscard]] int write_file_whole(const std::string& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace vorla::platform
