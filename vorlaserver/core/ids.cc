// Unique ids, configuration identity and version numbers.
#include "vorlaserver/core/ids.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "vorlaserver/common/bugcheck.h"
#include "vorlaserver/common/build_version.h"
#include "vorlaserver/common/log.h"
#include "platform/mutex.h"

namespace vorla {
namespace {

// Seconds since 1970 of 2021-01-01 00:00:00 local time with daylight saving time off.
int64_t base_seconds() {
  // A function-local static runs mktime once, so a later change of the process's time zone cannot
  // shift the base between ids of one run.
  static const int64_t base = [] {
    struct tm tm {};
    tm.tm_year = 2021 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    // Zero declares the date to be standard time, which matters in zones where January falls in
    // daylight saving time.
    tm.tm_isdst = 0;
    return static_cast<int64_t>(::mktime(&tm));
  }();
  return base;
}

// Makes the base time at program start, as the id clock's contract says, not at the first id.
[[maybe_unused]] const int64_t kBaseAtStart = base_seconds();

platform::Mutex g_id_mu;
// Millisecond of the newest id; -1 stands for none yet, so the first id made after the base time
// does not wait.
int64_t g_last_ms GUARDED_BY(g_id_mu) = -1;

// The sub-second part of the monotonic counter, in nanoseconds.
unsigned counter_seed() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    logger()->error("QueryPerformanceCounter failed: {}", errno);
    return 0;
  }
  return static_cast<unsigned>(ts.tv_nsec % 1000000000L);
}

}  // namespace

int64_t unique_id_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t units = duration_cast<nanoseconds>(t.time_since_epoch()).count() / 100;
  // Works in 100 ns units: one second after the base is 10000000 units, and dividing by 10000
  // gives 1000 ms.
  return (units - base_seconds() * 10000000) / 10000;
}

uint64_t pack_unique_id(uint64_t ms, uint32_t random, uint32_t kind) {
  // The masks keep the fields apart: random 0x1AB is cut to 0xAB and ends at bit 13, and a kind
  // above 63 loses its upper bits.
  return (ms << 22) | (static_cast<uint64_t>(random & 0xFF) << 6) | (kind & 0x3F);
}

uint64_t make_unique_id(uint32_t kind) {
  // Held through the wait and the draw: callers queue for their millisecond, and srand and rand,
  // which share process-wide state, run as one pair per id.
  platform::MutexLock lock(g_id_mu);
  int64_t ms = unique_id_millis(std::chrono::system_clock::now());
  while (ms == g_last_ms) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    ms = unique_id_millis(std::chrono::system_clock::now());
  }
  g_last_ms = ms;
  std::srand(counter_seed());
  const int r = std::rand();
  return pack_unique_id(static_cast<uint64_t>(ms), static_cast<uint32_t>(r), kind);
}

uint64_t random_config_uuid() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  // Both bounds are inclusive, so the value is never zero and stays positive when read as a signed
  // 64-bit number.
  std::uniform_int_distribution<uint64_t> dist(uint64_t{1} << 61, uint64_t{1} << 62);
  return dist(gen);
}

std::string config_uuid_string(uint64_t uuid_low, uint64_t uuid_high) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  auto bytes = [&](uint64_t v, int from, int to) {
    for (int i = from; i <= to; ++i) {
      const unsigned b = (v >> (8 * i)) & 0xFF;
      s += kHex[b >> 4];
      s += kHex[b & 0xF];
    }
  };
  bytes(uuid_low, 0, 3);
  s += '-';
  bytes(uuid_low, 4, 5);
  s += '-';
  bytes(uuid_low, 6, 7);
  s += '-';
  bytes(uuid_high, 0, 1);
  s += '-';
  bytes(uuid_high, 2, 7);
  return s;
}

int64_t running_version() { return parse_version(build_version()); }

int64_t parse_version(const std::string& text) {
  // The fourth group is greedy, so the build number follows the last hyphen that has a digit after
  // it: "3.4.7-1-2" gives text "-1" and build 2.
  static const std::regex re(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) {
    logger()->error("Faile to parse Vorla version string: {}", text);
    return -1;
  }
  // Digits beyond 64 bits saturate, so an absurd part is out of range rather than wrapped.
  auto number = [](const std::string& digits) {
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    return static_cast<uint64_t>(v);
  };
  const uint64_t major = number(m[1]);
  const uint64_t minor = number(m[2]);
  const uint64_t patch = number(m[3]);
  uint64_t build = number(m[5]);
  logger()->debug("Vorla running version: {}.{}.{}{}-{}", major, minor, patch, m[4].str(), build);
  // Only the build is clamped; a major, minor or patch out of range goes on to the BUGCHECK in
  // vorla_version.
  if (build > 65535) {
    logger()->warn("Local build number {} detected; Build number set to {}", build, 65535);
    build = 65535;
  }
  return static_cast<int64_t>(vorla_version(major, minor, patch, build));
}

uint64_t vorla_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  VORLA_BUGCHECK(major <= 255, 35);
  VORLA_BUGCHECK(minor <= 255, 36);
  VORLA_BUGCHECK(patch <= 65535, 37);
  VORLA_BUGCHECK(build <= 65535, 38);
  // The checked ranges keep the parts from overlapping, and the result stays below 2^48, so it
  // cannot be mistaken for -1.
  return major << 40 | minor << 32 | patch << 16 | build;
}

std::string version_string(uint64_t version) {
  // A packed -1 would print as 255.255.65535-65535, so callers test for it before formatting.
  return std::to_string((version >> 40) & 0xFF) + "." + std::to_string((version >> 32) & 0xFF) + "." +
         std::to_string((version >> 16) & 0xFFFF) + "-" + std::to_string(version & 0xFFFF);
}

std::string product_name() { return "Ostrana"; }

}  // namespace vorla
