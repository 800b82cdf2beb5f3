// The client log on spdlog: a size-rotating file sink with time-stamped backups and level texts of our own.
#include "vorlactl/internal/vllog/log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "vorlactl/pkg/common/paths.h"

namespace vorla::ctl::vllog {

namespace fs = std::filesystem;

namespace {

// New builds a console sink and a size-rotating file sink, wraps them in three loggers and keeps
// them all in one static Loggers object. A record passes the level of its logger, then that of the
// sink, and is then laid out by the sink's formatter, where LevelFlag supplies the level text. The
// file sink opens its file at the first write and rotates when the next record would not fit; its
// helpers return error text, empty for success, which ends up on the errors stream. Until New has
// run, the accessors return null and SetLevels, FileInfof and Free do nothing.
struct LevelInfo {
  const char* text;
  int color;
};

// spdlog levels: trace, debug, info, warn, err, critical, off.
const LevelInfo* Info(int level) {
  // Static storage keeps the returned pointers valid for the life of the program.
  static const LevelInfo kDebug{"[DEBUG]", 35}, kInfo{"[INFO]", 32}, kWarn{"[WARN]", 33}, kError{"[ERROR]", 31},
      kFatal{"[FATAL]", 31};
  switch (level) {
    case spdlog::level::debug: return &kDebug;
    case spdlog::level::info: return &kInfo;
    case spdlog::level::warn: return &kWarn;
    case spdlog::level::err: return &kError;
    case spdlog::level::critical: return &kFatal;
    // Trace and off land here; the null result sends callers to UnknownLevel.
    default: return nullptr;
  }
}

std::string UnknownLevel(int level) {
  std::string name(spdlog::level::to_string_view(static_cast<spdlog::level::level_enum>(level)).data());
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  // Pads to five characters inside the brackets: "off" becomes "[OFF  ]", while "trace" already
  // fills the width.
  if (name.size() < 5) name.append(5 - name.size(), ' ');
  return "[" + name + "]";
}

class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool color) : color_(color) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string s = color_ ? LevelColorText(msg.level) : LevelText(msg.level);
    dest.append(s.data(), s.data() + s.size());
  }
  // spdlog clones a pattern formatter together with its custom flags, so the copy has to carry the
  // colour choice along.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(color_); }

 private:
  bool color_;
};

std::unique_ptr<spdlog::formatter> MakeFormatter(bool color, const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern, which compiles the pattern and looks up "*" at
  // that moment.
  f->add_flag<LevelFlag>('*', color).set_pattern(pattern);
  return f;
}

// Go's default time text: "2006-01-02 15:04:05.999999999 -0700 MST" (trailing zeros of the fraction cut).
std::string DefaultTimeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char base[64];
  std::strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &tm);
  // Nine digits keep the leading zeros: 120000000 ns ends as ".12", and a whole second leaves no
  // fraction and no dot.
  std::string frac = fmt::format("{:09d}", ns % 1000000000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return std::string(base) + (frac.empty() ? "" : "." + frac) + " " + zone;
}

// Appends to the log file; a write that would pass max_size first renames the file to a time-stamped
// backup and keeps only the newest max_backups backups.
class RotatingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Touches no file; the first Write opens it. The errors stream is not owned and must outlive the
  // sink.
  RotatingSink(std::string path, uint64_t max_size, int max_backups, std::ostream* errors)
      : path_(std::move(path)), max_size_(max_size), max_backups_(max_backups), errors_(errors) {}
  ~RotatingSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

 protected:
  // base_sink calls this with its mutex held, so Write, Rotate and Open need no lock of their own.
  // A failed write loses that record but the caller of the logger sees nothing of it.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const std::string err = Write(buf.data(), buf.size());
    if (!err.empty()) {
      *errors_ << DefaultTimeText(msg.time) << " write error: " << err << "\n";
      errors_->flush();
    }
  }
  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  std::string Open() {
    std::error_code ec;
    fs::create_directories(fs::path(path_).parent_path(), ec);
    if (ec) return fmt::format("can't make directories for new logfile: {}", ec.message());
    file_ = std::fopen(path_.c_str(), "a");
    if (file_ == nullptr) return fmt::format("can't open new logfile: open {}: {}", path_, std::strerror(errno));
    // Counts what earlier runs left in the file, so the size limit holds across runs that append
    // to it.
    size_ = fs::file_size(path_, ec);
    if (ec) size_ = 0;
    return {};
  }

  // The stamp is in UTC with fixed-width fields, milliseconds included (5 becomes "005"), so that
  // sorting the names as text also sorts them by age.
  std::string BackupName() const {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    const fs::path p(path_);
    return (p.parent_path() / fmt::format("{}-{}.{:03d}{}", p.stem().string(), stamp, ms % 1000,
                                          p.extension().string()))
        .string();
  }

  std::string Rotate() {
    if (file_ != nullptr) std::fclose(file_);
    // If the rename below fails, the null handle makes the next Write open the file again and
    // retry the rotation.
    file_ = nullptr;
    std::error_code ec;
    fs::rename(path_, BackupName(), ec);
    if (ec) return fmt::format("can't rename log file: {}", ec.message());
    // Backups sort by their time stamp; keep the newest max_backups.
    const fs::path p(path_);
    // The trailing "-" keeps the live file itself out of the list of backups.
    const std::string prefix = p.stem().string() + "-";
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && e.path().extension() == p.extension()) backups.push_back(e.path());
    }
    std::sort(backups.begin(), backups.end());
    // With 9 backups and a limit of 7, indexes 0 and 1, the oldest, are removed. Adding the limit
    // to i rather than subtracting it from the size avoids unsigned wraparound when there are
    // fewer backups than that.
    for (size_t i = 0; i + static_cast<size_t>(max_backups_) < backups.size(); ++i) fs::remove(backups[i], ec);
    return Open();
  }

  std::string Write(const char* data, size_t n) {
    // Checked first, because a record larger than the limit would not fit even into a fresh file
    // and would only cause a pointless rotation.
    if (n > max_size_) return fmt::format("write length {} exceeds maximum file size {}", n, max_size_);
    if (file_ == nullptr) {
      if (auto err = Open(); !err.empty()) return err;
    }
    // Filling the file exactly is allowed: with a limit of 200 and 150 bytes written, 50 more
    // still fit and 51 rotate.
    if (size_ + n > max_size_) {
      if (auto err = Rotate(); !err.empty()) return err;
    }
    if (std::fwrite(data, 1, n, file_) != n) return fmt::format("write {}: {}", path_, std::strerror(errno));
    std::fflush(file_);  // every record reaches the file at once: the process may end without Free
    size_ += n;
    return {};
  }

  std::string path_;
  uint64_t max_size_;
  int max_backups_;
  std::ostream* errors_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

struct Loggers {
  std::shared_ptr<spdlog::sinks::sink> console_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::shared_ptr<spdlog::logger> console, file, combo;
};

// The function-local static is built at the first call, with every pointer in it null until New
// fills them.
Loggers& State() {
  static Loggers l;
  return l;
}

}  // namespace

std::string LevelText(int level) {
  const LevelInfo* i = Info(level);
  return i != nullptr ? i->text : UnknownLevel(level);
}

std::string LevelColorText(int level) {
  const LevelInfo* i = Info(level);
  const std::string text = i != nullptr ? i->text : UnknownLevel(level);
  // Levels without an entry of their own are shown in 31, the colour of errors.
  return fmt::format("\x1b[{}m{}\x1b[0m", i != nullptr ? i->color : 31, text);
}

void New(const Options& options) {
  Loggers& l = State();
  std::ostream* console = options.console != nullptr ? options.console : &std::cerr;
  std::ostream* errors = options.errors != nullptr ? options.errors : &std::cerr;
  const std::string path = options.path.empty() ? common::ClientLogFile() : options.path;
  const int pid = options.pid != 0 ? options.pid : static_cast<int>(getpid());

  // The true makes the sink flush after each record. The stream is held by reference, so it must
  // outlive the loggers.
  l.console_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*console, true);
  l.console_sink->set_formatter(MakeFormatter(true, "%* %v"));
  l.file_sink = std::make_shared<RotatingSink>(path, options.max_size, options.max_backups, errors);
  // %n prints the logger's name, which is how the process id built into the name below reaches
  // each line.
  l.file_sink->set_formatter(MakeFormatter(false, "[%Y-%m-%d %H:%M:%S.%e] %* %n %v"));

  const std::string name = fmt::format("vorlactl[{}]", pid);
  l.console = std::make_shared<spdlog::logger>("console", l.console_sink);
  l.file = std::make_shared<spdlog::logger>(name, l.file_sink);
  l.combo = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{l.console_sink, l.file_sink});
  // An spdlog logger starts at info and would drop debug records before any sink saw them; opening
  // it to debug leaves the choice to the sink levels.
  for (auto* lg : {&l.console, &l.file, &l.combo}) (*lg)->set_level(spdlog::level::debug);
  SetLevels(false, false);
}

// The loggers stay in place and can still be used afterwards.
void Free() {
  Loggers& l = State();
  for (auto* lg : {&l.console, &l.file, &l.combo}) {
    if (*lg) (*lg)->flush();
  }
}

// The levels sit on the sinks, which the combined logger shares with the other two, so one call
// changes all three.
void SetLevels(bool console_debug, bool file_debug) {
  Loggers& l = State();
  if (!l.console_sink) return;
  l.console_sink->set_level(console_debug ? spdlog::level::debug : spdlog::level::info);
  l.file_sink->set_level(file_debug ? spdlog::level::debug : spdlog::level::info);
}

void FileInfof(const std::string& message) {
  // The message goes in as an argument, not as the format string, so braces in a command line are
  // written as they are.
  if (State().file) State().file->info("{}", message);
}

std::shared_ptr<spdlog::logger> ConsoleLog() { return State().console; }
std::shared_ptr<spdlog::logger> FileLog() { return State().file; }
std::shared_ptr<spdlog::logger> ComboLog() { return State().combo; }

}  // namespace vorla::ctl::vllog
