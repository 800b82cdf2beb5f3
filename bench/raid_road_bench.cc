// Throughput of the whole system through a virtual drive, real processes end to end, next to the raw
// throughput of the same number of image files on the same file system, measured in the same run.
//
// The simulated machine, `vorla_server debug` and `vorlactl` build the groups; the bench sends its reads and
// writes to the miniport's logical unit over the machine's console socket as the block frames `vorla_simctl
// read/write` send, one connection per request in flight (the machine serves every connection on a thread of
// its own and every request through a request buffer of its own), so a queue depth of N is N connections.
//
// Levels, built in turn on the machine's first drives: RAID0 x4, RAID1 x2, RAID10 x4, RAID5 x4, RAID6 x4.
// Each level's cases:
//   seq_write   1 MiB requests from block 0 on, queue depth kSeqDepth, then a flush, inside the timing
//   seq_read    the same requests read back
//   rand_read   4 KiB requests at random places of what was written, queue depth 1 and 32
// and each case's raw twin: the same bytes in requests of the same size at the same queue depth, to as many
// image files as the group has drives, in the folder of the drives' images, opened as the emulated drives open
// theirs (buffered, no O_DIRECT); request k of a sequential case goes to file k mod n, so the files fill side by
// side. The emulated drives' flush does not sync their images, so the raw write's flush does nothing either;
// before each write case (outside its timing) the file system's dirty pages are written back, so neither side
// pays for the other's.
//
// A case stops early when it runs longer than its time limit; the raw twin then moves the bytes the system
// moved. Last, with a virtual drive present and no I/O, the CPU of vorla_simd and vorla_server over 10 s.
//
// Prints one line per case and, last:
//   e2e ratio vs raw: raid0_write=… raid0_read=… raid5_write=… raid5_read=… qd1_read_us=… idle_core=…
// (ratios of bytes per second; qd1_read_us is RAID0's mean 4 KiB read time at queue depth 1; idle_core is
// CPU seconds per second of both processes together). Arguments, when given, are the levels to measure.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control_wire.h"
#include "tests/e2e_road.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace wire = vorla::platform::wire;
namespace fs = std::filesystem;

constexpr uint64_t kSeqBytes = 1u << 20;             // one sequential request
constexpr uint64_t kRandBytes = 4096;                // one random request
// What a level's sequential cases write and read. Long enough that the raw side, whose reads come from the
// page cache at memory speed, is timed over more than the start of its threads.
constexpr uint64_t kRegionBytes = 768ull << 20;
constexpr int kSeqDepth = 8;                         // requests in flight in the sequential cases
constexpr uint64_t kRandRequests = 200000;           // at most, per random case
constexpr auto kSeqLimit = std::chrono::seconds(20);  // a sequential case stops issuing after this
constexpr auto kRandLimit = std::chrono::seconds(4);
constexpr auto kIdleTime = std::chrono::seconds(10);

struct Level {
  const char* mode;
  size_t drives;
};
constexpr Level kLevels[] = {{"RAID0", 4}, {"RAID1", 2}, {"RAID10", 4}, {"RAID5", 4}, {"RAID6", 4}};
constexpr size_t kMaxDrives = 4;

int connect_console(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) wire::size_for_transfers(fd);
  return fd;
}

// One command to the machine's console; the answer, or a discarded value.
json console(const std::string& socket_path, const json& req) {
  wire::Writer w(wire::kCtlReq);
  w.text(req.dump());
  int fd = connect_console(socket_path);
  if (fd < 0) return json::value_t::discarded;
  uint8_t type = 0;
  std::vector<uint8_t> body;
  const bool ok = wire::write_frame(fd, w.frame()) && wire::read_frame(fd, type, body) && type == wire::kCtlResp;
  ::close(fd);
  if (!ok) return json::value_t::discarded;
  wire::Reader rd(body.data(), body.size());
  return json::parse(rd.text(), nullptr, false);
}

// The i-th pseudo-random number of a case (the same on both sides, no shared state between workers).
uint64_t mix(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// What a case did: requests finished and the seconds from the first request to the last (and the flush).
struct Run {
  uint64_t requests = 0;
  double seconds = 0;
  bool ok = true;
};

// Runs jobs 0, 1, ... up to count with depth workers, each taking the next job when its last one finished,
// until count jobs ran or limit passed; then finish (when given). job(worker, index) is false on a failure.
Run run_jobs(int depth, uint64_t count, Clock::duration limit, const std::function<bool(int, uint64_t)>& job,
             const std::function<bool()>& finish = {}) {
  std::atomic<uint64_t> next{0}, done{0};
  std::atomic<bool> go{false}, failed{false};
  std::atomic<int> ready{0};
  Clock::time_point start, deadline;
  std::vector<std::thread> workers;
  for (int w = 0; w < depth; ++w) {
    workers.emplace_back([&, w] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!failed.load(std::memory_order_relaxed) && Clock::now() < deadline) {
        const uint64_t i = next.fetch_add(1);
        if (i >= count) break;
        if (!job(w, i)) {
          failed = true;
          break;
        }
        done.fetch_add(1);
      }
    });
  }
  while (ready.load() < depth) std::this_thread::yield();
  start = Clock::now();
  deadline = start + limit;
  go.store(true, std::memory_order_release);
  for (auto& t : workers) t.join();
  Run r;
  r.ok = !failed.load() && (!finish || finish());
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.requests = done.load();
  return r;
}

// A page-aligned buffer per worker.
struct Buffers {
  Buffers(int n, size_t bytes) {
    for (int i = 0; i < n; ++i) {
      void* p = nullptr;
      if (::posix_memalign(&p, 4096, bytes) != 0) std::abort();
      std::memset(p, 0, bytes);
      bufs.emplace_back(static_cast<uint8_t*>(p), &std::free);
    }
  }
  uint8_t* operator[](int i) { return bufs[i].get(); }
  std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> bufs;
};

// CPU seconds (user and system) a process has used so far, from /proc/<pid>/stat; negative when unknown.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (pid <= 0 || paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));  // from field 3 (state) on
  std::string f;
  uint64_t utime = 0, stime = 0;
  for (int n = 3; n <= 15 && fields >> f; ++n) {
    if (n == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Bench {
 public:
  Bench() : road_("bench") {}
  ~Bench() {
    for (int fd : raw_fds_) ::close(fd);
    for (const auto& p : raw_paths_) fs::remove(p);
    if (ok_) road_.stop_server();
  }

  bool start(std::string& error) {
    if (!road_.start_machine() || !road_.start_server()) {
      error = "the machine or the server did not start";
      return false;
    }
    socket_ = (road_.sim_dir() / "control.sock").string();
    std::vector<std::string> args{"create", "pd", "-q"};
    for (size_t i = 0; i < kMaxDrives; ++i) args.push_back(road_.machine().nvme.at(i).nqn);
    if (!ok(args)) {
      error = "creating the physical drives failed: " + last_.out + last_.err;
      return false;
    }
    // The raw image files: beside the drives' images, as large, opened as the controllers open theirs.
    for (size_t i = 0; i < kMaxDrives; ++i) {
      const fs::path p = road_.image(i).parent_path() / ("raw" + std::to_string(i) + ".img");
      const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(road_.machine().nvme.at(i).capacity)) != 0) {
        error = "cannot create " + p.string() + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
      }
      raw_paths_.push_back(p);
      raw_fds_.push_back(fd);
    }
    ok_ = true;
    return true;
  }

  // Builds the level's group (the one before is deleted first) with a virtual drive filling it; false when
  // that failed.
  bool use(const Level& level, std::string& error) {
    if (target_ >= 0) {
      if (!ok({"delete", "vd", std::to_string(target_), "0"}) || !ok({"delete", "dg", std::to_string(target_)})) {
        error = "deleting the group failed: " + last_.out + last_.err;
        return false;
      }
      target_ = -1;
    }
    // Without initialization: a background resync would share the drives with the measured requests.
    if (!ok({"create", "dg", level.mode, "0-" + std::to_string(level.drives - 1), "-q", "-f"})) {
      error = std::string("creating a ") + level.mode + " group failed: " + last_.out + last_.err;
      return false;
    }
    const int dg = last_.json()["Result"].value("DgId", -1);
    if (dg < 0 || !ok({"create", "vd", std::to_string(dg)})) {
      error = "creating a virtual drive failed: " + last_.out + last_.err;
      return false;
    }
    const bool presented = vorla::e2e::wait_until(
        [&] {
          json luns = console(socket_, {{"cmd", "lun_list"}});
          for (const auto& l : luns.is_discarded() ? json::array() : luns.value("luns", json::array())) {
            if (l.value("target", -1) == dg && l.value("lun", -1) == 0) {
              block_ = l.value("block_size", 0u);
              return block_ != 0;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    if (!presented) {
      error = std::string("the ") + level.mode + " unit was not presented";
      return false;
    }
    target_ = dg;
    drives_ = level.drives;
    return true;
  }

  // The system's side of a case: depth connections, one request in flight on each.
  Run e2e(bool write, uint64_t request_bytes, int depth, uint64_t count, Clock::duration limit,
          const std::function<uint64_t(uint64_t)>& offset_of, bool flush) {
    std::vector<int> conns(depth, -1);
    // Each connection's answer buffer is kept, as the raw side keeps its buffers; a write's data goes out
    // from the one payload without being copied into the frame.
    std::vector<std::vector<uint8_t>> bodies(depth);
    const std::vector<uint8_t> data = payload(request_bytes);
    auto job = [&](int w, uint64_t i) {
      const uint64_t off = offset_of(i);
      const uint32_t n_data = write ? static_cast<uint32_t>(data.size()) : 0;
      wire::Writer f(wire::kLunIoReq);
      f.u8(write ? 1 : 0).u32(static_cast<uint32_t>(target_)).u32(0).u64(off / block_);
      f.u32(write ? 0 : static_cast<uint32_t>(request_bytes / block_)).u32(n_data);
      if (conns[w] < 0) conns[w] = connect_console(socket_);
      uint8_t type = 0;
      std::vector<uint8_t>& body = bodies[w];
      if (conns[w] < 0 || !wire::write_frame(conns[w], f.frame_before(n_data), data.data(), n_data) ||
          !wire::read_frame(conns[w], type, body) || type != wire::kLunIoResp) {
        return false;
      }
      wire::Reader rd(body.data(), body.size());
      json r = json::parse(rd.text(), nullptr, false);
      uint32_t n = 0;
      rd.bytes(n);
      if (r.is_discarded() || !r.value("ok", false)) {
        std::fprintf(stderr, "request failed: %s\n", r.is_discarded() ? "unreadable answer" : r.dump().c_str());
        return false;
      }
      return write || n == request_bytes;
    };
    // Connections are opened before the clock starts: their cost is not the data path's.
    for (auto& c : conns) c = connect_console(socket_);
    Run r = run_jobs(depth, count, limit, job, [&] {
      if (!flush) return true;
      json a = console(socket_, {{"cmd", "lun_flush"}, {"target", target_}, {"lun", 0}});
      return !a.is_discarded() && a.value("ok", false);
    });
    for (int c : conns) {
      if (c >= 0) ::close(c);
    }
    return r;
  }

  // The raw side: the same requests to the image files (offset_of gives the file and the offset in it).
  Run raw(bool write, uint64_t request_bytes, int depth, uint64_t count,
          const std::function<std::pair<size_t, uint64_t>(uint64_t)>& place_of) {
    Buffers bufs(depth, request_bytes);
    const std::vector<uint8_t> data = payload(request_bytes);
    for (int w = 0; w < depth; ++w) std::memcpy(bufs[w], data.data(), data.size());
    auto job = [&](int w, uint64_t i) {
      const auto [file, off] = place_of(i);
      const int fd = raw_fds_.at(file);
      for (uint64_t done = 0; done < request_bytes;) {
        ssize_t n = write ? ::pwrite(fd, bufs[w] + done, request_bytes - done, static_cast<off_t>(off + done))
                          : ::pread(fd, bufs[w] + done, request_bytes - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
      }
      return true;
    };
    return run_jobs(depth, count, std::chrono::hours(1), job);
  }

  // CPU of the machine and the server together over kIdleTime, in cores.
  double idle_cores() {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // what the last case left settles
    const pid_t pids[] = {road_.machine_pid(), road_.server_pid()};
    double before = 0, after = 0;
    for (pid_t p : pids) before += cpu_seconds(p);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kIdleTime);
    for (pid_t p : pids) after += cpu_seconds(p);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return (after - before) / secs;
  }

  // Writes what the cases before wrote to the drives' images and the raw files out to disk (outside the
  // timing), so each write case starts with no dirty pages left by the case before. File by file: a sync
  // of the whole file system would also write out the machine's physical memory (a file beside them), and
  // every page of it written again afterwards would then fault, a cost neither side has in use.
  void settle() {
    for (int fd : raw_fds_) ::fdatasync(fd);
    for (size_t i = 0; i < kMaxDrives; ++i) {
      const int fd = ::open(road_.image(i).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
      }
    }
  }

  size_t drives() const { return drives_; }
  bool has_unit() const { return target_ >= 0; }

 private:
  bool ok(const std::vector<std::string>& args) {
    last_ = road_.ctl(args);
    return last_.exit_code == 0;
  }
  static std::vector<uint8_t> payload(uint64_t bytes) {
    std::vector<uint8_t> p(bytes);
    std::mt19937 rng(static_cast<uint32_t>(bytes));
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    return p;
  }

  vorla::e2e::Road road_;
  vorla::e2e::RunResult last_;
  std::string socket_;
  bool ok_ = false;
  int target_ = -1;
  uint32_t block_ = 0;
  size_t drives_ = 0;
  std::vector<fs::path> raw_paths_;
  std::vector<int> raw_fds_;
};

double rate(const Run& r, uint64_t request_bytes) {
  return r.seconds > 0 ? static_cast<double>(r.requests * request_bytes) / r.seconds : 0;
}

struct Measured {
  double e2e = 0, raw = 0;  // bytes per second
  double e2e_us = 0, raw_us = 0;  // mean time of one request (queue depth 1)
  double ratio() const { return raw > 0 ? e2e / raw : 0; }
};

void print_case(const std::string& level, const char* name, int depth, uint64_t request_bytes, const Run& e,
                const Run& r, Measured& m) {
  m.e2e = rate(e, request_bytes);
  m.raw = rate(r, request_bytes);
  if (depth == 1) {
    m.e2e_us = e.requests ? e.seconds * 1e6 / static_cast<double>(e.requests) : 0;
    m.raw_us = r.requests ? r.seconds * 1e6 / static_cast<double>(r.requests) : 0;
  }
  std::string extra;
  if (request_bytes == kRandBytes) {
    extra = " iops e2e " + std::to_string(static_cast<uint64_t>(m.e2e / kRandBytes)) + " raw " +
            std::to_string(static_cast<uint64_t>(m.raw / kRandBytes));
  }
  if (depth == 1) {
    char t[96];
    std::snprintf(t, sizeof t, " mean_us e2e %.1f raw %.1f", m.e2e_us, m.raw_us);
    extra += t;
  }
  std::printf("%-7s %-10s qd%-3d %5llu MiB  e2e %9.1f MB/s  raw %9.1f MB/s  ratio %.4f%s%s\n", level.c_str(), name,
              depth, static_cast<unsigned long long>(e.requests * request_bytes >> 20), m.e2e / 1e6, m.raw / 1e6,
              m.ratio(), extra.c_str(), e.ok && r.ok ? "" : "  (FAILED)");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Level> levels;
  for (int i = 1; i < argc; ++i) {
    for (const auto& l : kLevels) {
      if (std::string(argv[i]) == l.mode) levels.push_back(l);
    }
  }
  if (levels.empty()) levels.assign(std::begin(kLevels), std::end(kLevels));
  Bench bench;
  std::string error;
  if (!bench.start(error)) {
    std::fprintf(stderr, "raid_road_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("e2e: 1 MiB / 4 KiB requests through the console, one connection per request in flight; "
              "raw: the same requests to as many buffered image files\n");
  std::map<std::string, std::map<std::string, Measured>> results;
  int failures = 0;
  for (const auto& level : levels) {
    if (!bench.use(level, error)) {
      std::fprintf(stderr, "raid_road_bench: %s\n", error.c_str());
      ++failures;
      continue;
    }
    const size_t n = bench.drives();
    auto seq_place = [n](uint64_t i) { return std::pair<size_t, uint64_t>{i % n, (i / n) * kSeqBytes}; };
    auto& res = results[level.mode];
    // Sequential write, flush inside the timing; then the raw twin with as many requests.
    const uint64_t seq_count = kRegionBytes / kSeqBytes;
    bench.settle();
    Run e = bench.e2e(true, kSeqBytes, kSeqDepth, seq_count, kSeqLimit, [](uint64_t i) { return i * kSeqBytes; },
                      true);
    bench.settle();
    Run r = bench.raw(true, kSeqBytes, kSeqDepth, e.requests, seq_place);
    print_case(level.mode, "seq_write", kSeqDepth, kSeqBytes, e, r, res["seq_write"]);
    failures += !e.ok || !r.ok;
    const uint64_t written = e.requests;  // 1 MiB requests from block 0 on: what the read cases read
    if (written == 0) continue;
    e = bench.e2e(false, kSeqBytes, kSeqDepth, written, kSeqLimit, [](uint64_t i) { return i * kSeqBytes; }, false);
    r = bench.raw(false, kSeqBytes, kSeqDepth, e.requests, seq_place);
    print_case(level.mode, "seq_read", kSeqDepth, kSeqBytes, e, r, res["seq_read"]);
    failures += !e.ok || !r.ok;
    // Random 4 KiB reads within what was written: the unit's bytes [0, written MiB), the files' first
    // written/n MiB each.
    const uint64_t unit_slots = written * (kSeqBytes / kRandBytes);
    const uint64_t file_slots = std::max<uint64_t>(unit_slots / n, 1);
    for (int depth : {1, 32}) {
      e = bench.e2e(false, kRandBytes, depth, kRandRequests, kRandLimit,
                    [unit_slots](uint64_t i) { return (mix(i) % unit_slots) * kRandBytes; }, false);
      r = bench.raw(false, kRandBytes, depth, e.requests, [n, file_slots](uint64_t i) {
        const uint64_t x = mix(i);
        return std::pair<size_t, uint64_t>{x % n, ((x / n) % file_slots) * kRandBytes};
      });
      print_case(level.mode, "rand_read", depth, kRandBytes, e, r, res[depth == 1 ? "rand_read_qd1" : "rand_read_qd32"]);
      failures += !e.ok || !r.ok;
    }
  }
  const double idle = bench.has_unit() ? bench.idle_cores() : -1;
  std::printf("idle: vorla_simd + vorla_server %.3f cores over %lld s with a virtual drive present\n", idle,
              static_cast<long long>(kIdleTime.count()));
  auto ratio = [&](const char* level, const char* c) {
    auto it = results.find(level);
    return it == results.end() || !it->second.count(c) ? NAN : it->second.at(c).ratio();
  };
  const double qd1_us =
      results.count("RAID0") && results["RAID0"].count("rand_read_qd1") ? results["RAID0"]["rand_read_qd1"].e2e_us
                                                                          : NAN;
  std::printf("e2e ratio vs raw: raid0_write=%.4f raid0_read=%.4f raid5_write=%.4f raid5_read=%.4f "
              "qd1_read_us=%.1f idle_core=%.3f\n",
              ratio("RAID0", "seq_write"), ratio("RAID0", "seq_read"), ratio("RAID5", "seq_write"),
              ratio("RAID5", "seq_read"), qd1_us, idle);
  return failures == 0 ? 0 : 1;
}
