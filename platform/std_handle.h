// The process's operating-system standard output handle. The server redirects it into its stdout log
// before main runs, while the C library's stdout keeps the stream the process was started with (so
// `vorla_server -v` still reaches the caller). Text the system writes "to standard output" outside the
// logger goes through write_os_stdout and so lands in the stdout log.
#pragma once

#include <string_view>

namespace vorla::platform {

// The current handle: a file descriptor, or -1 when it is invalid. Initially 1.
int os_stdout_fd();
// Makes fd (owned by the caller, kept open for the process) the standard output handle; -1 for none.
void set_os_stdout_fd(int fd);
// Writes text to the standard output handle; nothing happens when the handle is invalid.
void write_os_stdout(std::string_view text);

}  // namespace vorla::platform
