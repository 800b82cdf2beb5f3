// The client's log: a console output on standard error ("<coloured [LEVEL]> <message>") and a file output
// "<product>/logs/vorlactl.log" ("[yyyy-mm-dd hh:mm:ss.mmm] [LEVEL] vorlactl[<pid>] <message>") rotated at
// 100 MiB with 7 backups named vorlactl-<UTC yyyy-mm-ddThh-mm-ss.mmm>.log. Log failures never stop a
// command; they are reported on standard error as "<time> write error: <error>".
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace spdlog {
class logger;
}

namespace vorla::ctl::vllog {

struct Options {
  std::string path;                   // empty: the product's log file
  int pid = 0;                        // 0: this process
  std::ostream* console = nullptr;    // nullptr: standard error
  std::ostream* errors = nullptr;     // where write errors go; nullptr: standard error
  uint64_t max_size = 104857600;      // bytes
  int max_backups = 7;
};

// Builds the outputs and the three loggers (console only, file only, both); levels start at info.
void New(const Options& options = {});
// Flushes the loggers.
void Free();
// Minimum levels: debug when set, else info.
void SetLevels(bool console_debug, bool file_debug);
// One info record to the file only.
void FileInfof(const std::string& message);

std::shared_ptr<spdlog::logger> ConsoleLog();
std::shared_ptr<spdlog::logger> FileLog();
std::shared_ptr<spdlog::logger> ComboLog();

// "\x1b[32m[INFO]\x1b[0m" and so on: the console's level text.
std::string LevelColorText(int spdlog_level);
// "[INFO]" and so on.
std::string LevelText(int spdlog_level);

}  // namespace vorla::ctl::vllog
