// Program paths, whole-file reads and writes, raw device transfers, external commands and sleeps.
// Paths are under the product folder "Ostrana" of the Program Files folder: $ProgramFiles when set, else
// the fixed default of platform::program_files_dir(). Results: 0 on success, a negative number on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorla {

std::string get_config_file_path();   // <pf>/Ostrana/conf/vorla.conf
std::string get_server_conf_path();   // <pf>/Ostrana/conf/vorlaserver.conf
std::string get_event_db_path();      // <pf>/Ostrana/conf/event.db
std::string get_log_dir();            // <pf>/Ostrana/logs/   (ends with the separator)
std::string get_server_log_path();    // <pf>/Ostrana/logs/vorla_server.log
std::string get_stdout_log_path();    // <pf>/Ostrana/logs/vorla_server.stdout.log
std::string get_led_conf_dir();       // <pf>/Ostrana/led_conf/ (ends with the separator)
std::string get_led_vendor_file_path();  // <pf>/Ostrana/led_conf/vendor.yaml
std::string get_server_lock_path();   // <pf>/Ostrana/vorla_server.lock (held by the running server)

// Whole file as text; trim removes trailing space, tab, CR and LF. 0 or the negated Win32 error.
[[nodiscard]] int os_read_file(const std::string& path, std::string& out, bool trim);
// Replaces the file with text. 0 or the negated Win32 error.
[[nodiscard]] int os_write_file(const std::string& path, const std::string& text);
// Writes length zero bytes at offset; never truncates the file. 0 or the negated Win32 error.
[[nodiscard]] int os_zero_fill(const std::string& path, uint64_t offset, uint64_t length);
// Raw transfer on a device path (a Windows device text resolved by the platform layer, or a file).
// Transfers are whole 4096-byte blocks: a length that is not a multiple of 4096 moves through a
// zero-padded buffer rounded up to one (a short write zeroes the rest of its last block; a read past
// the end gives zeros). 0, -EACCES (cannot open), -EIO (seek or transfer failed), -EINVAL (length of 4 GiB or
// more).
[[nodiscard]] int os_disk_rw(const std::string& dev_path, void* buf, uint64_t offset, uint64_t length, bool read);
// Runs argv[0] with the given arguments (never through a shell) and returns its standard output.
// 0 when the process ran, whatever its exit code; -kEnosys when it cannot be started.
[[nodiscard]] int os_exec(const std::vector<std::string>& argv, std::string& out);
// The same, also giving the program's exit status (128 + signal number when a signal ended it).
[[nodiscard]] int os_exec(const std::vector<std::string>& argv, std::string& out, int* exit_status);
// Sleeps through the platform clock, so tests can speed time up or drive it by hand.
void os_sleep(unsigned seconds);
void os_msleep(unsigned milliseconds);

}  // namespace vorla
