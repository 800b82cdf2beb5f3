// vorla_server's entry: logging set-up and command dispatch.
#include "vorlaserver/core/host/entry.h"

#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "platform/std_handle.h"
#include "vorlaserver/common/build_version.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/server_config.h"
#include "vorlaserver/core/host/service_host.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

// Brings the vorla_server process up and down: it builds the logging, parses the command line and
// passes control to the service or console code. server_main makes the cleaner and the lock, then
// the logger, and only then parses, so that a refused command line is logged too.
// redirect_stdout_to_log must come before setup_server_logging, because install_logger picks the
// console sink by comparing the current standard output handle with the stdout log's descriptor.
// One shared StdoutLog carries that descriptor, the path and the limits to both the start-up
// rotation and the sink's own.
int32_t server_port = kDefaultServerPort;
bool console_mode = false;

namespace {

constexpr size_t kLogFileSize = 104857600;  // 100 MiB, both logs
constexpr size_t kLogFilesKept = 7;
constexpr auto kFlushInterval = std::chrono::seconds(3);

// The stdout log: open for the life of the process, closed at exit. It is rotated like the main log (same
// size, same number of files kept, same names): at start when it is full, and while the server writes.
struct StdoutLog {
  int fd = -1;
  std::string path;
  size_t limit = kLogFileSize;
  size_t kept = kLogFilesKept;
  // The guard covers a log that was never opened or failed to open, where fd is -1.
  ~StdoutLog() {
    if (fd >= 0) ::close(fd);
  }
};
// Function-local, so it exists whatever the order of the static initialisers that run before main.
StdoutLog& stdout_log() {
  static StdoutLog log;
  return log;
}

// Shifts path.N-1 to path.N (the oldest dropped) and path to path.1, with the main log's naming
// ("vorla_server.stdout.1.log").
void rotate_files(const std::string& path, size_t kept) {
  using spdlog::sinks::rotating_file_sink_mt;
  // Errors land in ec and are ignored: a rename that fails leaves its file where it is and the
  // loop goes on.
  std::error_code ec;
  // Works from the oldest down, so each target has already moved on before it is replaced. With
  // kept = 3: .2 becomes .3 (replacing the old .3), .1 becomes .2, then the current file becomes
  // .1. With kept = 0 nothing moves.
  for (size_t i = kept; i > 0; --i) {
    const std::string from = i == 1 ? path : rotating_file_sink_mt::calc_filename(path, i - 1);
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, rotating_file_sink_mt::calc_filename(path, i), ec);
  }
}

// Returns -1 on failure. O_APPEND puts each write at the end of the file, whichever descriptor
// sharing it makes the write.
[[nodiscard]] int open_stdout_log(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The console sink of the server while its standard output is the stdout log: the console's plain
// format, written straight to the handle, which is swapped for a new file when the log is full. The
// handle's descriptor number stays the same, so everything else that writes to standard output follows.
class StdoutLogSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so two records cannot rotate the file at the same
  // time.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    StdoutLog& log = stdout_log();
    // Rotates only while standard output still is the stdout log; once the handle points
    // elsewhere, the record is written there and the log files stay as they are.
    if (log.fd >= 0 && platform::os_stdout_fd() == log.fd) {
      struct stat st {};
      // The check comes before the write, so a record that would cross the limit opens the new
      // file instead. With a limit of 4096, a 158-byte record rotates a 4000-byte file (4158) but
      // not a 3900-byte one (4058). An empty file is never rotated, so a record larger than the
      // limit is still written.
      if (::fstat(log.fd, &st) == 0 && size_t(st.st_size) + text.size() > log.limit && st.st_size > 0) {
        rotate_files(log.path, log.kept);
        int fresh = open_stdout_log(log.path);
        // dup2 puts the new file under the old number, and the spare descriptor is then closed. If
        // the open failed, log.fd still refers to the renamed file and records continue there.
        if (fresh >= 0) {
          ::dup2(fresh, log.fd);
          ::close(fresh);
        }
      }
    }
    platform::write_os_stdout(std::string_view(text.data(), text.size()));
  }
  // Nothing to flush: sink_it_ hands each record over at once and keeps no buffer.
  void flush_() override {}
};

// The file behind the console sink: the operating system's standard output handle at the time the
// sink is made (the stdout log in vorla_server), or /dev/null when that handle is invalid.
FILE* open_console_file() {
  int fd = platform::os_stdout_fd();
  if (fd >= 0) {
    // A duplicate, so that the fclose at logging shutdown closes this copy and leaves the real
    // standard output handle open.
    int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd >= 0) {
      if (FILE* f = ::fdopen(dup_fd, "a")) return f;
      ::close(dup_fd);
    }
  }
  return std::fopen("/dev/null", "we");
}

// Returns null when the file cannot be opened, and install_logger then runs without it. The report
// goes to stderr because the logger is still being built. The final false means an existing log is
// appended to at start, not rotated.
std::shared_ptr<spdlog::sinks::sink> make_file_sink() {
  try {
    return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(get_server_log_path(), kLogFileSize,
                                                                  kLogFilesKept, false);
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "Failed to open %s: %s\n", get_server_log_path().c_str(), e.what());
    return nullptr;
  }
}

// Builds the "vorla_server" logger with its sinks and makes it the default logger. The file sink and the
// logger take `level`; the console sink takes it too, but never below info.
void install_logger(FILE* console_file, spdlog::level::level_enum level) {
  // spdlog levels rise from trace to off, so max keeps the stricter one: debug gives info on the
  // console, error stays error.
  const auto console_level = std::max(level, spdlog::level::info);
  std::vector<spdlog::sink_ptr> sinks;
  const StdoutLog& out = stdout_log();
  // The fd >= 0 test matters: after a failed open both sides can be -1 and would compare equal.
  if (out.fd >= 0 && platform::os_stdout_fd() == out.fd) {
    auto console = std::make_shared<StdoutLogSink>();
    console->set_level(console_level);
    sinks.push_back(console);
  } else if (console_file != nullptr) {
    // Automatic mode colours only a terminal, so a redirected console stays plain text. The sink
    // does not own console_file; setup_server_logging's cleaner closes it.
    auto console = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        console_file, spdlog::color_mode::automatic);
    console->set_level(console_level);
    sinks.push_back(console);
  }
  if (auto file = make_file_sink()) {
    file->set_level(level);
    sinks.push_back(file);
  }
  auto log = std::make_shared<spdlog::logger>(kServerLoggerName, sinks.begin(), sinks.end());
  spdlog::set_level(level);
  log->set_level(level);
  log->flush_on(spdlog::level::info);
  // register_logger throws when the name is already taken, so the old entry has to go first;
  // dropping an absent name does nothing.
  spdlog::drop(kServerLoggerName);  // a stand-in made before the entry point
  spdlog::register_logger(log);
  spdlog::set_default_logger(log);
  // Covers records below info, which do not trigger flush_on and would otherwise sit in the file's
  // buffer.
  spdlog::flush_every(kFlushInterval);
}

// Runs the parsed command and returns the process exit code. The service and debug cases block
// until the server ends; the others finish at once.
[[nodiscard]] int dispatch(const CommandLine& cl) {
  switch (cl.command) {
    case EntryCommand::kInstall: {
      int rc = service_install();
      if (rc == 0) logger()->info("Vorla service installed");
      return rc;
    }
    case EntryCommand::kUninstall: {
      int rc = service_uninstall();
      if (rc == 0) logger()->info("Vorla service uninstalled");
      return rc;
    }
    case EntryCommand::kVersion:
      std::printf("%s\n", build_version());
      std::fflush(stdout);
      return 0;
    case EntryCommand::kHelp:
      std::fputs(usage_text().c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case EntryCommand::kDebug:
      console_mode = true;
      // server_port still has its default here, because parse_command_line refuses a port after
      // debug.
      return run_console(server_port);
    case EntryCommand::kServiceDispatcher:
      // Set before the dispatcher starts, since run_server builds its listening address from this
      // global.
      server_port = cl.port;
      return service_dispatch();
    case EntryCommand::kUsageError:
      logger()->error("Refused command line: {}", cl.error);
      std::fprintf(stderr, "vorla_server: %s\n%s", cl.error.c_str(), kUsageLine);
      std::fflush(stderr);
      return kUsageExitCode;
  }
  return 0;
}

}  // namespace

namespace detail {
// Takes effect at the next size check. The fields are plain and unlocked, so call this while
// nothing logs through the sink.
void set_stdout_log_rotation(size_t limit_bytes, size_t files_kept) {
  stdout_log().limit = limit_bytes;
  stdout_log().kept = files_kept;
}
}  // namespace detail

// Compares whole names, so "warn" and "warning" both match but "warnings" does not. On false,
// *level is untouched, which lets choose_log_level keep its debug default.
bool parse_log_level(const std::string& text, spdlog::level::level_enum* level) {
  static const std::pair<const char*, spdlog::level::level_enum> kNames[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},       {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn},      {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
  for (const auto& [name, value] : kNames) {
    if (::strcasecmp(text.c_str(), name) == 0) {
      *level = value;
      return true;
    }
  }
  return false;
}

// The first source with a non-empty value wins, even if that value is no level name:
// VORLA_LOG_LEVEL=verbose gives debug with valid = false, and the settings file is not consulted.
// An empty variable counts as unset.
LogLevelChoice choose_log_level() {
  LogLevelChoice c;
  if (const char* env = std::getenv(kLogLevelEnv); env != nullptr && *env != '\0') {
    c.text = env;
    c.source = kLogLevelEnv;
  } else {
    std::map<std::string, std::string> settings;
    if (IniStore::parse(get_server_conf_path(), settings)) {
      // Parsed settings are keyed by section, hyphen and key, here "global-log_level".
      auto it = settings.find(std::string("global-") + kLogLevelKey);
      if (it != settings.end() && !it->second.empty()) {
        c.text = it->second;
        c.source = get_server_conf_path();
      }
    }
  }
  c.valid = c.text.empty() || parse_log_level(c.text, &c.level);
  return c;
}

void setup_server_logging(ShutdownCleaner& cleaner) {
  FILE* console_file = open_console_file();
  const LogLevelChoice level = choose_log_level();
  install_logger(console_file, level.level);
  // The level was chosen before the logger existed, so a bad name can be reported only now.
  if (!level.valid) {
    logger()->warn("Unknown log level '{}' from {} (trace, debug, info, warn, error, critical, off); using debug",
                   level.text, level.source);
  }
  cleaner.push([console_file] {
    // The loggers go first: the console sink may still write to console_file, which must stay open
    // until they are gone.
    spdlog::shutdown();
    if (console_file != nullptr) std::fclose(console_file);
  });
}

void redirect_stdout_to_log() {
  StdoutLog& log = stdout_log();
  log.path = get_stdout_log_path();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(log.path).parent_path(), ec);
  // For a missing file file_size returns the largest value and sets ec; without the !ec test a
  // first start would count as full. A file exactly at the limit is rotated.
  if (std::filesystem::file_size(log.path, ec) >= log.limit && !ec) rotate_files(log.path, log.kept);
  log.fd = open_stdout_log(log.path);
  if (log.fd >= 0) {
    char stamp[64];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    size_t n = std::strftime(stamp, sizeof stamp, "========[%Y-%m-%d.%X]========\n", &tm);
    if (::write(log.fd, stamp, n) < 0) {
      // Nothing to report to: the log is the place reports would go.
    }
  }
  // Also passes on -1 after a failed open; open_console_file then falls back to /dev/null.
  platform::set_os_stdout_fd(log.fd);
}

bool parse_port(const char* text, int32_t* port) {
  int32_t value = 0;
  const char* p = text;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + (*p - '0');
    // Checked after every digit, so value is at most 65535 before the next multiplication and
    // cannot overflow, however long the text.
    if (value > 65535) return false;
  }
  // Refuses empty text, trailing characters and zero. Leading zeros are accepted: "00080" is 80.
  if (p == text || *p != '\0' || value == 0) return false;
  *port = value;
  return true;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine cl;
  if (argc < 2) return cl;
  const char* first = argv[1];
  struct Word {
    const char* text;
    EntryCommand command;
  };
  static constexpr Word kWords[] = {{"install", EntryCommand::kInstall}, {"uninstall", EntryCommand::kUninstall},
                                    {"-v", EntryCommand::kVersion},       {"debug", EntryCommand::kDebug},
                                    {"-h", EntryCommand::kHelp},          {"--help", EntryCommand::kHelp}};
  // Turns the result into a usage error but keeps a port already parsed: "-p 6000 debug" is
  // refused with port 6000.
  auto refuse = [&cl](std::string error) {
    cl.command = EntryCommand::kUsageError;
    cl.error = std::move(error);
    return cl;
  };
  // Handled apart from the word table because it is the one option that takes a value.
  if (::strcasecmp(first, "-p") == 0) {
    if (argc < 3) return refuse("-p needs a port number");
    if (!parse_port(argv[2], &cl.port)) return refuse(std::string("invalid port '") + argv[2] + "' (1 to 65535)");
    if (argc > 3) return refuse(std::string("unexpected argument '") + argv[3] + "'");
    return cl;
  }
  for (const Word& w : kWords) {
    if (::strcasecmp(first, w.text) != 0) continue;
    cl.command = w.command;
    if (argc == 2) return cl;
    if (w.command == EntryCommand::kDebug && ::strcasecmp(argv[2], "-p") == 0)
      return refuse("debug takes no -p: it always serves on 127.0.0.1:" + std::to_string(kDefaultServerPort));
    return refuse(std::string("unexpected argument '") + argv[2] + "' after " + first);
  }
  return refuse(std::string("unknown argument '") + first + "'");
}

// The exit codes are the low byte of run_server's negative results: -16 shows as 240, -19 as 237,
// -9 as 247 and -98 as 158.
std::string usage_text() {
  return "Usage: vorla_server [command]\n"
         "  debug        serve from this console until Ctrl-C (API on 127.0.0.1:" +
         std::to_string(kDefaultServerPort) +
         ")\n"
         "  install      register the service " + std::string(kServiceName) + "\n"
         "  uninstall    delete the service\n"
         "  -v           print the version\n"
         "  -h, --help   print this help\n"
         "  (none), -p PORT\n"
         "               run as the service (started by the service manager; API on PORT, 1 to 65535)\n"
         "Logs: " + get_log_dir() + " (level: " + kLogLevelEnv + ", or " + kLogLevelKey + " in [global] of\n"
         "  " + get_server_conf_path() + ": trace, debug (default), info, warn, error, critical, off)\n"
         "Exit codes: 0 stopped; 240 another vorla_server runs (this product folder or machine); 237 no\n"
         "vorla kernel interface; 247 the configuration is refused (the log says why and how to restore it);\n"
         "158 the API port is in use; 2 a command line it does not take; 1 service mode started from a\n"
         "console, not by the service manager.\n";
}

int server_main(int argc, char** argv) {
  std::unique_ptr<ShutdownCleaner> cleaner(new (std::nothrow) ShutdownCleaner());
  if (!cleaner) {
    std::fputs("Failed to allocate shutdown cleaner\n", stderr);
    return -ENOMEM;
  }
  // The globals point at this local and at the cleaner, so both must outlive dispatch.
  std::recursive_mutex lock;
  process_cleaner = cleaner.get();
  singleton_lock = &lock;
  cleaner->push([] {
    process_cleaner = nullptr;
    singleton_lock = nullptr;
  });

  setup_server_logging(*cleaner);

  // Logged as an error so that the banner also appears when the level is warn or error.
  logger()->error("========VorlaServer startup!========");
  const int rc = dispatch(parse_command_line(argc, argv));
  // Done explicitly while lock still exists: locals are destroyed in reverse order, so leaving it
  // to the scope's end would destroy the mutex before the cleaner.
  cleaner.reset();
  return rc;
}

}  // namespace vorla
