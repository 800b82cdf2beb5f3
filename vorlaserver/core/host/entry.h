// vorla_server's process entry: standard output redirected into the stdout log, the process cleaner and
// singleton lock, the "vorla_server" logger with its console and rotating file sinks, the start-up
// banner, and the dispatch on the first argument.
// The entry point makes the process cleaner and the singleton lock (core/cleaner.h) and holds them for
// the process's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <spdlog/common.h>

#include "vorlaserver/core/cleaner.h"

namespace vorla {

inline constexpr int32_t kDefaultServerPort = 50056;

// TCP port of the management API on 127.0.0.1 (`-p PORT`).
extern int32_t server_port;
// True when the server runs in a console (`debug`).
extern bool console_mode;

// Opens (creating it and its folder when missing) the stdout log of the product folder, appends a line
// with the local start time, and makes it the operating system's standard output handle (invalid when
// the open failed). A log already 100 MiB long is rotated first, like the main log (7 files kept, named
// vorla_server.stdout.1.log and so on). The C library's stdout is left alone. Runs before main in
// vorla_server.
void redirect_stdout_to_log();

// Makes the "vorla_server" logger the default logger: a console sink (level info, or the chosen level when
// higher) on the operating system's standard output handle as it is now, and a rotating file sink (the
// chosen level, debug by default; 100 MiB, 7 files kept) on get_server_log_path(); flushes on info and
// every 3 s. A level name that is not one is logged as a warning. When the standard output handle is the
// stdout log, the console sink rotates that log as it fills, with the same size and count. Pushes the
// logging shutdown onto cleaner. A log file that cannot be opened is reported on stderr and left out.
void setup_server_logging(ShutdownCleaner& cleaner);

// The log level: the environment variable, else the key in section global of the settings file
// (conf/vorlaserver.conf), else debug. Names as parse_log_level takes them.
inline constexpr const char* kLogLevelEnv = "VORLA_LOG_LEVEL";
inline constexpr const char* kLogLevelKey = "log_level";

// trace, debug, info, warn (or warning), error, critical, off, in any letter case.
bool parse_log_level(const std::string& text, spdlog::level::level_enum* level);

struct LogLevelChoice {
  spdlog::level::level_enum level = spdlog::level::debug;
  std::string text;    // as given; empty when nothing set it
  std::string source;  // the environment variable's name or the settings file's path
  bool valid = true;   // false: `text` names no level and `level` stays debug
};
LogLevelChoice choose_log_level();

namespace detail {
// Test seam: the stdout log's rotation size and the number of older files kept.
void set_stdout_log_rotation(size_t limit_bytes, size_t files_kept);
}  // namespace detail

// What the command line asks for.
enum class EntryCommand {
  kServiceDispatcher,  // no argument, or `-p PORT`
  kInstall,            // install
  kUninstall,          // uninstall
  kVersion,            // -v
  kDebug,              // debug
  kHelp,               // -h, --help: the usage on standard output
  kUsageError,         // anything else: `error` and the usage line on standard error, exit kUsageExitCode
};

// Exit code of a command line the program does not take.
inline constexpr int kUsageExitCode = 2;

struct CommandLine {
  EntryCommand command = EntryCommand::kServiceDispatcher;
  int32_t port = kDefaultServerPort;  // from `-p PORT`; else the default
  std::string error;                  // kUsageError: what is wrong with the command line
};

// The first argument, compared without regard to case, picks the command. Every command takes no further
// argument, except `-p`, which takes exactly one: a port of 1 to 65535 in decimal digits. An unknown first
// argument, a further argument (`debug -p 6000` too: debug always serves on the default port) or a bad
// port is a usage error.
CommandLine parse_command_line(int argc, const char* const* argv);
// A port as `-p` takes it: decimal digits only, 1 to 65535. False (port untouched) otherwise.
bool parse_port(const char* text, int32_t* port);

// The usage text `--help` prints (the commands, the log folder, the exit codes of console mode).
std::string usage_text();
// The one-line usage a usage error prints under its message.
inline constexpr const char* kUsageLine = "Usage: vorla_server [debug | install | uninstall | -v | -h | -p PORT]\n";

// The whole entry point; returns the process exit code (-12 when the process cleaner cannot be made).
[[nodiscard]] int server_main(int argc, char** argv);

}  // namespace vorla
