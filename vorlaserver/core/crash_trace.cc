// Fatal-signal trace and the run marker.
#include "vorlaserver/core/crash_trace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
char g_log_path[4096];  // the server log, copied at installation: the handler may not build strings
std::atomic<bool> g_installed{false};

// A fixed buffer the handler formats into.
struct Line {
  char text[512];
  size_t n = 0;
  void add(const char* s) {
    while (*s && n < sizeof text - 1) text[n++] = *s++;
  }
  void num(uint64_t v, unsigned base = 10, int width = 1) {
    char digits[24];
    int k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0 && k < 24);
    while (k < width && k < 24) digits[k++] = '0';
    while (k > 0 && n < sizeof text - 1) text[n++] = digits[--k];
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

// "[YYYY-MM-DD HH:MM:SS.mmm UTC] " from the real-time clock, by hand (gmtime is not async-signal-safe).
void add_time(Line& l) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t days = ts.tv_sec / 86400;
  int64_t secs = ts.tv_sec % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const int64_t era = days / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  l.add("[");
  l.num(static_cast<uint64_t>(y), 10, 4);
  l.add("-");
  l.num(static_cast<uint64_t>(m), 10, 2);
  l.add("-");
  l.num(static_cast<uint64_t>(d), 10, 2);
  l.add(" ");
  l.num(static_cast<uint64_t>(secs / 3600), 10, 2);
  l.add(":");
  l.num(static_cast<uint64_t>(secs / 60 % 60), 10, 2);
  l.add(":");
  l.num(static_cast<uint64_t>(secs % 60), 10, 2);
  l.add(".");
  l.num(static_cast<uint64_t>(ts.tv_nsec / 1000000), 10, 3);
  l.add(" UTC] ");
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  char thread[17] = {};
  if (::prctl(PR_GET_NAME, thread, 0, 0, 0) != 0) thread[0] = '\0';
  Line l;
  add_time(l);
  l.add("[vorla_server] [critical] Fatal signal ");
  l.num(static_cast<uint64_t>(sig));
  l.add(" (");
  l.add(signal_name(sig));
  l.add(") in thread ");
  l.add(thread[0] ? thread : "?");
  l.add(" (tid ");
  l.num(static_cast<uint64_t>(::syscall(SYS_gettid)));
  l.add("), address 0x");
  l.num(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr), 16);
  l.add("\n");
  write_all(STDERR_FILENO, l.text, l.n);
  write_all(STDOUT_FILENO, l.text, l.n);
  if (g_log_path[0]) {
    int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, l.text, l.n);
      ::close(fd);
    }
  }
  errno = saved;
  // The handler was reset to the default action on entry: the signal now ends the process as it would
  // have (a fault re-raised by the instruction on return, a sent signal raised again here).
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

}  // namespace

void install_fatal_signal_handlers() {
  if (g_installed.exchange(true)) return;
  const std::string path = get_server_log_path();
  if (path.size() < sizeof g_log_path) std::memcpy(g_log_path, path.c_str(), path.size() + 1);
  // A stack of the handler's own for the thread that installs it, so an overflow of that stack is traced.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  (void)::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    // A handler already there (a sanitizer's) reports the crash better: it stays.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO ? old.sa_sigaction != nullptr
                                                                          : old.sa_handler != SIG_DFL))
      continue;
    (void)::sigaction(sig, &sa, nullptr);
  }
}

std::string get_run_marker_path() {
  return (std::filesystem::path(get_config_file_path()).parent_path() / "vorla_server.running").string();
}

std::string begin_run_marker() {
  const std::string path = get_run_marker_path();
  std::string previous;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    if (os_read_file(path, previous, true) != 0 || previous.empty()) previous = "a run of unknown start";
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &tm);
  if (int rc = os_write_file(path, "pid " + std::to_string(::getpid()) + " started " + stamp + "\n"); rc != 0)
    logger()->warn("Failed to write the run marker {}: {}", path, rc);
  return previous;
}

void end_run_marker(const std::string& unreported) {
  if (!unreported.empty() && os_write_file(get_run_marker_path(), unreported + "\n") == 0) return;
  std::error_code ec;
  std::filesystem::remove(get_run_marker_path(), ec);
}

void report_unclean_stop(const std::string& previous) {
  if (previous.empty()) return;
  const std::string detail = "vorla_server did not stop cleanly (" + previous +
                             "): it crashed, was killed or the machine lost power";
  if (auto db = VorlaEventDB::instance())
    (void)db->add_note(30, "vorla_server", "run", detail);  // logged by add_note
  else
    logger()->error("{}", detail);
}

}  // namespace vorla
