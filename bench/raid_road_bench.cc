// What a request through a virtual drive costs, real processes end to end, next to two baselines measured in
// the same run: the same requests sent straight to as many files with O_DIRECT, and the copy ceiling of this
// design.
//
// The simulated machine, `vorla_server debug` and `vorlactl` build the groups; the bench sends its reads and
// writes to the miniport's logical unit over the machine's console socket as the block frames `vorla_simctl
// read/write` send, one connection per request in flight (the machine serves every connection on a thread of
// its own and every request through a request buffer of its own), so a queue depth of N is N connections.
//
// Groups, built in turn on the machine's first drives: RAID0 x4, RAID1 x2, RAID10 x4, RAID5 x3, x4 and x6,
// RAID6 x4. Each group's cases (RAID5 x3 and x6: the sequential write only):
//   seq_write   1 MiB requests from block 0 on, queue depth kSeqDepth, then a flush, inside the timing
//   seq_read    the same requests read back
//   rand_read   4 KiB requests at random places of what was written, queue depth 1 and 32
//   rand_write  4 KiB writes at random places of what was written, queue depth 32
// and, on the system side alone, for the levels with redundancy:
//   deg_read    member 1 pulled out: what was written read back once, in the sequential requests
//   rebuild     member 1 put back: the time until the group is optimal again
// A sequential case covers its region at least once and runs at least kSeqMinTime (it starts again at block 0
// when it got to the end sooner; its direct side at least kDirectSeqMinTime); a random case runs kRandTime.
//
// Three sides per case, each with the same requests (size, queue depth, places):
//   system   through the virtual drive
//   direct   to as many raw files as the group has drives, in the folder of the drives' images, opened with
//            O_DIRECT; request k of a sequential case goes to file k mod n, so the files fill side by side
//   ceiling  what this design cannot go below: on as many threads as requests in flight, a read goes from the
//            same raw files (buffered, as the emulated drives read their images) into a shared mapping (as the
//            machine's memory is one) and is copied out to the requester's buffer; a write goes the other way
// The raw files are written in full before any timing, and the drives' images are allocated in full before
// each write case, so no side pays for allocating blocks. Before each case (outside its timing) the dirty
// pages of the images and the raw files are written back, so no side pays for another's.
//
// CPU per request: utime + stime from /proc/<pid>/stat over the case, of vorla_simd, vorla_server and this
// process together for the system side, of this process for the other two; per request for random cases, per
// GB moved for sequential ones. Last, with a virtual drive present and no I/O, the CPU of vorla_simd and
// vorla_server over kIdleTime.
//
// Device I/O: the machine counts the blocks every drive reads and writes (`vorla_simctl stats`). For the
// sequential write, the random write, the degraded read and the rebuild, the member blocks moved are set
// against the least the level needs for what was asked: whole rows written, data times members / data
// members, nothing read; a 4 KiB write, 2 blocks read and 2 written (RAID5), 3 and 3 (RAID6), one write per
// copy (mirrors), one (RAID0); a read of whole rows with a member out, as many blocks as were asked (per row
// the others' blocks the math needs, or one copy); a rebuild, per member block the blocks its row's math
// needs read once (members - 1 for RAID5, members - 2 for RAID6, one copy for mirrors) and the block
// written once.
//
// Then, in the same run, the number storage people quote: each case once more with fio, its nbd engine on the
// virtual drive's block export (the machine's NBD server, whose requests take the same road as the console's)
// against fio on the same raw files with O_DIRECT (io_uring, or psync with one job per request in flight where
// io_uring is not to be had), same request size and queue depth, time-based (kFioTime). One line per case with
// both sides and their ratio ("fio nbd/direct").
//
// Prints one line per case and, last:
//   e2e cost: seq_read_cpu_s_gb=… seq_write_cpu_s_gb=… rand32_cpu_us=… qd1_cpu_us=… qd1_p50_us=… qd1_p99_us=…
//             raid5_write_6_vs_3=… idle_core=…
//   fio nbd/direct: seq_write=… seq_read=… rand_read_qd1=… rand_read_qd32=…
//             (each the smallest ratio of the rate through the export to the raw files' over the groups)
//   device io vs minimum: seq_write=… rand_write=… degraded_read=… rebuild=…
// (each of the first six the system side's largest over the groups measured; raid5_write_6_vs_3 the system's
// sequential write rate with 6 RAID5 members over that with 3; idle_core CPU seconds per second of vorla_simd
// and vorla_server; the device-I/O figures the largest over the groups). Arguments, when given, are the
// levels to measure (RAID5: all three RAID5 groups) or single groups by name (RAID5x6), measured in the
// order given, and --seq-kib=N: the sequential requests are N KiB (a multiple of 4, at most 1024) instead of
// 1 MiB. 1 MiB is not a whole number of rows of a RAID5 group of 4 or 6 members (3 or 5 data blocks a row),
// so each such request begins and ends inside a row that the request beside it, in flight at the same time,
// writes too (the kernels then write the row once, with the blocks of both, when the two meet on it).
// --seq-kib=960 (240 blocks: whole rows for 2, 3, 4 and 5 data members) leaves every row to one request.
// --no-bit-bucket gives the machine NVMe drives that take no SGLs: a RAID5/6 read then moves the parity
// blocks between a member's data blocks into a page nobody reads (instead of the drive discarding them).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include "sim/common/console_buffer.h"
#include "testing/e2e/road.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace wire = vorla::platform::wire;
namespace fs = std::filesystem;

constexpr uint64_t kSeqBytes = 1u << 20;  // one sequential request, unless --seq-kib gives another size
uint64_t g_seq_bytes = kSeqBytes;
constexpr uint64_t kRandBytes = 4096;     // one random request
constexpr uint64_t kRegionBytes = 512ull << 20;  // what a group's sequential cases write and read
constexpr int kSeqDepth = 8;                     // requests in flight in the sequential cases
constexpr auto kSeqMinTime = std::chrono::milliseconds(600);
// The direct side of a sequential case costs little CPU per byte and moves bytes at the disk's pace: it runs
// longer, for enough clock ticks of CPU time to count.
constexpr auto kDirectSeqMinTime = std::chrono::seconds(2);
constexpr auto kSeqLimit = std::chrono::seconds(10);  // a sequential case stops issuing after this
constexpr auto kRandTime = std::chrono::milliseconds(1500);
constexpr uint64_t kRandRequests = 1000000;  // places of a random case (it stops at kRandTime before)
constexpr auto kIdleTime = std::chrono::seconds(5);
constexpr int kFioTime = 2;  // seconds of each fio side

struct Level {
  const char* name;  // what the output and the arguments call it
  const char* mode;
  size_t drives;
  bool write_only;  // only the sequential write
  // The level's least device I/O, in member blocks: data blocks of a row (mirrors: of one copy), blocks a 4
  // KiB write moves (RAID5 reads and writes the block and P, RAID6 also Q; mirrors write each copy), and
  // blocks read to rebuild one member block (0: the level has no redundancy).
  unsigned data;
  unsigned small_write;
  unsigned rebuild_reads;
};
constexpr Level kLevels[] = {{"RAID0x4", "RAID0", 4, false, 4, 1, 0},  {"RAID1x2", "RAID1", 2, false, 1, 2, 1},
                             {"RAID10x4", "RAID10", 4, false, 2, 2, 1}, {"RAID5x3", "RAID5", 3, true, 2, 4, 2},
                             {"RAID5x4", "RAID5", 4, false, 3, 4, 3},   {"RAID5x6", "RAID5", 6, true, 5, 4, 5},
                             {"RAID6x4", "RAID6", 4, false, 2, 6, 2}};
constexpr uint64_t kMemberBlock = 4096;        // a member block: the unit of the device-I/O figures
constexpr auto kRebuildLimit = std::chrono::minutes(10);
constexpr size_t kMaxDrives = 6;
constexpr size_t kMinDrives = 2;
// A raw file holds its share of a sequential region: the most with the fewest drives.
constexpr uint64_t kRawFileBytes = kRegionBytes / kMinDrives;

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

// The i-th pseudo-random number of a case (the same on every side, no shared state between workers).
uint64_t mix(uint64_t i) {
  uint64_t z = i + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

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

double cpu_seconds(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += std::max(cpu_seconds(p), 0.0);
  return sum;
}

// How a case runs: depth workers take requests 0, 1, ... in turn; request i is place i mod count. Issuing
// stops once count requests were issued and min_time passed, or once limit passed.
struct Plan {
  int depth = 1;
  uint64_t count = 0;
  Clock::duration min_time{}, limit{};
};

// What a side of a case did: requests finished, the seconds from the first request to the last (and the
// flush), the CPU seconds of the processes that serve it over that time, and each request's time in
// microseconds at queue depth 1.
struct Run {
  uint64_t requests = 0;
  double seconds = 0;
  double cpu = 0;
  std::vector<double> latency_us;
  bool ok = true;
};

// job(worker, place) is false on a failure; finish runs after the last request, inside the timing.
Run run_jobs(const Plan& plan, const std::vector<pid_t>& cpu_of, const std::function<bool(int, uint64_t)>& job,
             const std::function<bool()>& finish = {}) {
  std::atomic<uint64_t> next{0}, done{0};
  std::atomic<bool> go{false}, failed{false};
  std::atomic<int> ready{0};
  Clock::time_point start, min_end, deadline;
  std::vector<std::vector<double>> latencies(plan.depth);
  const bool timed = plan.depth == 1;
  if (timed) latencies[0].reserve(1 << 20);
  std::vector<std::thread> workers;
  for (int w = 0; w < plan.depth; ++w) {
    workers.emplace_back([&, w] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!failed.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        if (t0 >= deadline) break;
        const uint64_t i = next.fetch_add(1);
        if (i >= plan.count && t0 >= min_end) break;
        if (!job(w, i % plan.count)) {
          failed = true;
          break;
        }
        if (timed) latencies[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        done.fetch_add(1);
      }
    });
  }
  while (ready.load() < plan.depth) std::this_thread::yield();
  const double cpu_before = cpu_seconds(cpu_of);
  start = Clock::now();
  min_end = start + plan.min_time;
  deadline = start + plan.limit;
  go.store(true, std::memory_order_release);
  for (auto& t : workers) t.join();
  Run r;
  r.ok = !failed.load() && (!finish || finish());
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpu_seconds(cpu_of) - cpu_before;
  r.requests = done.load();
  for (auto& l : latencies) r.latency_us.insert(r.latency_us.end(), l.begin(), l.end());
  return r;
}

// A page-aligned buffer per worker, filled with data.
struct Buffers {
  Buffers(int n, const std::vector<uint8_t>& data) {
    for (int i = 0; i < n; ++i) {
      void* p = nullptr;
      if (::posix_memalign(&p, 4096, data.size()) != 0) std::abort();
      std::memcpy(p, data.data(), data.size());
      bufs.emplace_back(static_cast<uint8_t*>(p), &std::free);
    }
  }
  uint8_t* operator[](int i) { return bufs[i].get(); }
  std::vector<std::unique_ptr<uint8_t, decltype(&std::free)>> bufs;
};

// Moves all n bytes at off of fd to or from buf.
bool transfer(bool write, int fd, uint8_t* buf, uint64_t n, uint64_t off) {
  for (uint64_t done = 0; done < n;) {
    const ssize_t got = write ? ::pwrite(fd, buf + done, n - done, static_cast<off_t>(off + done))
                              : ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

std::vector<uint8_t> payload(uint64_t bytes) {
  std::vector<uint8_t> p(bytes);
  std::mt19937 rng(static_cast<uint32_t>(bytes));
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// Where request i of a case goes on the raw side: the file and the offset in it.
using Place = std::function<std::pair<size_t, uint64_t>(uint64_t)>;

class Bench {
 public:
  Bench() : road_("bench") {}
  ~Bench() {
    for (int fd : direct_fds_) ::close(fd);
    for (int fd : buffered_fds_) ::close(fd);
    for (const auto& p : raw_paths_) fs::remove(p);
    if (ok_) road_.stop_server();
  }

  // bit_bucket false: the machine's NVMe drives take no SGLs (parity reads then move the parity into a page
  // of their own).
  bool start(bool bit_bucket, std::string& error) {
    if (!bit_bucket) {
      const uint64_t capacity = vorla::sim::default_machine_config().nvme.at(0).capacity;
      road_.describe_machine(capacity, [](vorla::sim::MachineConfig& m) {
        for (auto& c : m.nvme) c.sgl = false;
      });
    }
    if (!road_.start_machine() || !road_.start_server()) {
      error = "the machine or the server did not start";
      return false;
    }
    if (road_.machine().nvme.size() < kMaxDrives) {
      error = "the machine has fewer than " + std::to_string(kMaxDrives) + " NVMe drives";
      return false;
    }
    socket_ = (road_.sim_dir() / "control.sock").string();
    std::vector<std::string> args{"create", "pd", "-q"};
    for (size_t i = 0; i < kMaxDrives; ++i) args.push_back(road_.machine().nvme.at(i).nqn);
    if (!ok(args)) {
      error = "creating the physical drives failed: " + last_.out + last_.err;
      return false;
    }
    // The raw files, beside the drives' images, written in full (allocated) before any timing.
    const std::vector<uint8_t> data = payload(kSeqBytes);
    Buffers buf(1, data);
    for (size_t i = 0; i < kMaxDrives; ++i) {
      const fs::path p = road_.image(i).parent_path() / ("raw" + std::to_string(i) + ".img");
      raw_paths_.push_back(p);
      const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
      const int bfd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) direct_fds_.push_back(fd);
      if (bfd >= 0) buffered_fds_.push_back(bfd);
      bool written = fd >= 0 && bfd >= 0;
      for (uint64_t off = 0; written && off < kRawFileBytes; off += kSeqBytes) {
        written = transfer(true, fd, buf[0], kSeqBytes, off);
      }
      if (!written || ::fdatasync(fd) != 0) {
        error = "cannot write " + p.string() + " with O_DIRECT: " + std::strerror(errno);
        return false;
      }
    }
    ok_ = true;
    return true;
  }

  // Builds the group (the one before is deleted first) with a virtual drive filling it; false when that
  // failed.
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
      error = std::string("creating a ") + level.name + " group failed: " + last_.out + last_.err;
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
              unit_blocks_ = l.value("blocks", 0ull);
              nbd_ = l.value("nbd", "");
              return block_ != 0;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    if (!presented) {
      error = std::string("the ") + level.name + " unit was not presented";
      return false;
    }
    target_ = dg;
    drives_ = level.drives;
    return true;
  }

  // The system side: depth connections, one request in flight on each; offset_of gives a request's place
  // on the unit.
  Run system(bool write, uint64_t request_bytes, const Plan& plan, const std::function<uint64_t(uint64_t)>& offset_of,
             bool flush) {
    std::vector<int> conns(plan.depth, -1);
    // Each connection's answer buffer is kept, as the other sides keep theirs; a write's data goes out from
    // the one payload without being copied into the frame.
    std::vector<std::vector<uint8_t>> bodies(plan.depth);
    const std::vector<uint8_t> data = payload(request_bytes);
    // Where the machine lends a connection a request buffer, the requests run on it in place: a write's
    // buffer is filled once before the clock starts, as the other sides write from one filled buffer, and a
    // read's blocks are left in it for the requester.
    std::vector<std::unique_ptr<vorla::sim::ConsoleBuffer>> lent(plan.depth);
    auto job = [&](int w, uint64_t i) {
      const uint64_t off = offset_of(i);
      if (lent[w]) {
        json r;
        const uint32_t count = static_cast<uint32_t>(request_bytes / block_);
        if (!lent[w]->io(conns[w], write, static_cast<uint32_t>(target_), 0, off / block_, count, &r)) return false;
        if (!r.value("ok", false)) {
          std::fprintf(stderr, "request failed: %s\n", r.dump().c_str());
          return false;
        }
        return true;
      }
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
    for (size_t w = 0; w < conns.size(); ++w) {
      conns[w] = connect_console(socket_);
      auto buf = std::make_unique<vorla::sim::ConsoleBuffer>();
      std::string why;
      if (conns[w] >= 0 && request_bytes <= (1u << 20) && buf->open(conns[w], why) && buf->bytes() >= request_bytes) {
        if (write) std::memcpy(buf->data(), data.data(), request_bytes);
        lent[w] = std::move(buf);
      }
    }
    Run r = run_jobs(plan, {road_.machine_pid(), road_.server_pid(), ::getpid()}, job, [&] {
      if (!flush) return true;
      json a = console(socket_, {{"cmd", "lun_flush"}, {"target", target_}, {"lun", 0}});
      return !a.is_discarded() && a.value("ok", false);
    });
    for (int c : conns) {
      if (c >= 0) ::close(c);
    }
    return r;
  }

  // The direct side: the same requests to the raw files with O_DIRECT.
  Run direct(bool write, uint64_t request_bytes, const Plan& plan, const Place& place_of) {
    Buffers bufs(plan.depth, payload(request_bytes));
    auto job = [&](int w, uint64_t i) {
      const auto [file, off] = place_of(i);
      return transfer(write, direct_fds_.at(file), bufs[w], request_bytes, off);
    };
    return run_jobs(plan, {::getpid()}, job);
  }

  // The copy ceiling: the same requests between the raw files (buffered) and a slot of a shared mapping per
  // worker, copied between the slot and the worker's own buffer.
  Run ceiling(bool write, uint64_t request_bytes, const Plan& plan, const Place& place_of) {
    Buffers bufs(plan.depth, payload(request_bytes));
    const size_t map_bytes = static_cast<size_t>(plan.depth) * request_bytes;
    const int mfd = ::memfd_create("ceiling", MFD_CLOEXEC);
    void* m = mfd >= 0 && ::ftruncate(mfd, static_cast<off_t>(map_bytes)) == 0
                  ? ::mmap(nullptr, map_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0)
                  : MAP_FAILED;
    if (mfd >= 0) ::close(mfd);
    if (m == MAP_FAILED) {
      Run r;
      r.ok = false;
      return r;
    }
    uint8_t* shared = static_cast<uint8_t*>(m);
    std::memset(shared, 0, map_bytes);  // its pages present before the timing, as the machine's memory is
    auto job = [&](int w, uint64_t i) {
      const auto [file, off] = place_of(i);
      uint8_t* slot = shared + static_cast<size_t>(w) * request_bytes;
      if (write) std::memcpy(slot, bufs[w], request_bytes);
      if (!transfer(write, buffered_fds_.at(file), slot, request_bytes, off)) return false;
      if (!write) std::memcpy(bufs[w], slot, request_bytes);
      return true;
    };
    Run r = run_jobs(plan, {::getpid()}, job);
    ::munmap(m, map_bytes);
    return r;
  }

  // CPU of the machine and the server together over kIdleTime, in cores.
  double idle_cores() {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // what the last case left settles
    const std::vector<pid_t> pids{road_.machine_pid(), road_.server_pid()};
    const double before = cpu_seconds(pids);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kIdleTime);
    const double after = cpu_seconds(pids);
    return (after - before) / std::chrono::duration<double>(Clock::now() - t0).count();
  }

  // Outside the timing, before each side of a case: writes the dirty pages of the drives' images and of the
  // raw files out, so no side pays for another's, and (write cases) allocates the images' blocks in full: the
  // machine creates them sparse (and a group's fast initialization deallocates its members, punching them
  // again), so a first write into them would pay for allocating blocks, which the raw files (written in full)
  // do not. Allocating keeps what they
  // hold. File by file: a sync of the whole file system would also write out the machine's physical memory
  // (a file beside them), and every page of it written again afterwards would then fault, a cost no side
  // has in use.
  void settle(bool allocate) {
    for (int fd : buffered_fds_) ::fdatasync(fd);
    for (size_t i = 0; i < kMaxDrives; ++i) {
      const int fd = ::open(road_.image(i).c_str(), allocate ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (allocate) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || ::fallocate(fd, 0, 0, st.st_size) != 0) {
          if (!warned_) std::fprintf(stderr, "raid_road_bench: cannot allocate %s: %s\n", road_.image(i).c_str(),
                                     std::strerror(errno));
          warned_ = true;
        }
      }
      ::fdatasync(fd);
      ::close(fd);
    }
  }

  // fio on one side of a case: its rate in bytes per second (NaN when it failed, with why on stderr).
  // nbd: fio's nbd engine on the unit's export; else fio on the group's count of raw files with O_DIRECT.
  double fio(bool nbd, const char* rw, uint64_t request_bytes, int depth, uint64_t region) {
    std::vector<std::string> args{"/usr/bin/fio", "--name=side", std::string("--rw=") + rw,
                                  "--bs=" + std::to_string(request_bytes), "--size=" + std::to_string(region),
                                  "--time_based", "--runtime=" + std::to_string(kFioTime), "--output-format=json",
                                  "--randrepeat=1", "--norandommap"};
    if (std::string(rw).find("write") != std::string::npos) args.push_back("--end_fsync=1");
    if (nbd) {
      args.insert(args.end(), {"--ioengine=nbd", "--uri=" + nbd_, "--iodepth=" + std::to_string(depth)});
    } else {
      std::string files;
      for (size_t i = 0; i < drives_; ++i) files += (i ? ":" : "") + raw_paths_[i].string();
      args.insert(args.end(), {"--filename=" + files, "--direct=1"});
      if (io_uring_) {
        args.insert(args.end(), {"--ioengine=io_uring", "--iodepth=" + std::to_string(depth)});
      } else {
        args.insert(args.end(), {"--ioengine=psync", "--numjobs=" + std::to_string(depth), "--group_reporting"});
      }
    }
    vorla::e2e::RunResult r = vorla::e2e::run_program(args);
    const size_t at = r.out.find('{');  // the nbd engine's "connected" line comes first
    json j = json::parse(at == std::string::npos ? "" : r.out.substr(at), nullptr, false);
    if (r.exit_code != 0 || j.is_discarded() || j["jobs"].empty()) {
      std::fprintf(stderr, "raid_road_bench: fio failed (%d): %s%s\n", r.exit_code, r.out.c_str(), r.err.c_str());
      return NAN;
    }
    const json& job = j["jobs"][0];
    const json& side = job[std::string(rw).find("write") != std::string::npos ? "write" : "read"];
    return side.value("bw_bytes", 0.0);
  }
  // Whether fio's io_uring engine works with O_DIRECT here (a sandbox may forbid io_uring).
  void probe_io_uring() {
    if (raw_paths_.empty()) return;
    vorla::e2e::RunResult r = vorla::e2e::run_program(
        {"/usr/bin/fio", "--name=probe", "--ioengine=io_uring", "--direct=1", "--rw=read", "--bs=4k", "--size=64k",
         "--filename=" + raw_paths_[0].string(), "--output-format=json"});
    io_uring_ = r.exit_code == 0;
  }
  bool io_uring() const { return io_uring_; }
  bool has_export() const { return !nbd_.empty(); }

  size_t drives() const { return drives_; }
  bool has_unit() const { return target_ >= 0; }
  // The unit's size in member blocks.
  uint64_t unit_member_blocks() const { return unit_blocks_ * block_ / kMemberBlock; }

  // Member blocks every drive of the machine read and wrote since the last call (counting starts again);
  // false when the machine does not answer.
  struct DeviceIo {
    uint64_t read = 0, written = 0;
  };
  bool device_io(DeviceIo& io) {
    io = {};
    const json r = console(socket_, {{"cmd", "stats"}, {"reset", true}});
    if (r.is_discarded() || !r.value("ok", false)) return false;
    for (const auto& d : r["drives"]) {
      const uint64_t bs = d.value("block_size", 0ull);
      io.read += d.value("blocks_read", 0ull) * bs / kMemberBlock;
      io.written += d.value("blocks_written", 0ull) * bs / kMemberBlock;
    }
    return true;
  }

  // Pulls the group's member m out (true) or puts it back (false).
  bool pull(size_t m, bool out) {
    return road_.simctl({out ? "unplug" : "plug", road_.machine().nvme.at(m).name}).exit_code == 0;
  }
  // Waits until the group's state (as `list dg` shows it) is one of states.
  bool wait_state(const std::vector<std::string>& states, Clock::duration limit) {
    return vorla::e2e::wait_until(
        [&] {
          if (!ok({"list", "dg"})) return false;
          for (const auto& g : last_.json().value("Result", json::array())) {
            if (g.value("DgId", -1) != target_) continue;
            const std::string st = g.value("State", "");
            return std::find(states.begin(), states.end(), st) != states.end();
          }
          return false;
        },
        std::chrono::duration_cast<std::chrono::seconds>(limit));
  }

 private:
  bool ok(const std::vector<std::string>& args) {
    last_ = road_.ctl(args);
    return last_.exit_code == 0;
  }

  vorla::e2e::Road road_;
  vorla::e2e::RunResult last_;
  std::string socket_;
  bool ok_ = false;
  bool warned_ = false;
  int target_ = -1;
  uint32_t block_ = 0;
  uint64_t unit_blocks_ = 0;
  std::string nbd_;  // the unit's block export
  bool io_uring_ = false;
  size_t drives_ = 0;
  std::vector<fs::path> raw_paths_;
  std::vector<int> direct_fds_, buffered_fds_;
};

// A side's figures.
struct Figures {
  double rate = NAN;     // bytes per second
  double cpu_s_gb = NAN;  // CPU seconds per 10^9 bytes moved
  double cpu_us = NAN;    // CPU microseconds per request
  double p50_us = NAN, p99_us = NAN;  // request times (queue depth 1)
  bool ok = true;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

Figures figures(const Run& r, uint64_t request_bytes) {
  Figures f;
  f.ok = r.ok && r.requests > 0;
  if (r.requests == 0) return f;
  const double bytes = static_cast<double>(r.requests * request_bytes);
  f.rate = r.seconds > 0 ? bytes / r.seconds : NAN;
  f.cpu_s_gb = r.cpu / (bytes / 1e9);
  f.cpu_us = r.cpu * 1e6 / static_cast<double>(r.requests);
  f.p50_us = percentile(r.latency_us, 0.50);
  f.p99_us = percentile(r.latency_us, 0.99);
  return f;
}

std::string describe(const char* side, const Figures& f, uint64_t request_bytes) {
  char t[160];
  if (request_bytes != kRandBytes) {
    std::snprintf(t, sizeof t, "%s %7.0f MB/s %6.3f cpu-s/GB", side, f.rate / 1e6, f.cpu_s_gb);
  } else {
    std::snprintf(t, sizeof t, "%s %7.0f IOPS %6.1f cpu-us", side, f.rate / static_cast<double>(request_bytes),
                  f.cpu_us);
  }
  std::string s = t;
  if (!std::isnan(f.p50_us)) {
    std::snprintf(t, sizeof t, " p50 %.0f p99 %.0f us", f.p50_us, f.p99_us);
    s += t;
  }
  return s + (f.ok ? "" : " (FAILED)");
}

// One case: the three sides, printed on one line; the system's figures.
struct Case {
  const char* name;
  bool write;
  uint64_t request_bytes;
  Plan plan;
  std::function<uint64_t(uint64_t)> unit_offset;  // request i's place on the unit
  Place raw_place;                                 // request i's place in the raw files
};

Figures run_case(Bench& bench, const Level& level, const Case& c, int& failures, uint64_t* requests = nullptr) {
  bench.settle(c.write);
  const Run s = bench.system(c.write, c.request_bytes, c.plan, c.unit_offset, c.write);
  if (requests) *requests = s.requests;
  bench.settle(c.write);
  Plan direct_plan = c.plan;
  if (c.request_bytes != kRandBytes) {
    direct_plan.min_time = std::max<Clock::duration>(c.plan.min_time, kDirectSeqMinTime);
  }
  const Run d = bench.direct(c.write, c.request_bytes, direct_plan, c.raw_place);
  bench.settle(c.write);
  const Run x = bench.ceiling(c.write, c.request_bytes, c.plan, c.raw_place);
  const Figures fig_s = figures(s, c.request_bytes), fig_d = figures(d, c.request_bytes);
  const Figures fig_x = figures(x, c.request_bytes);
  std::printf("%-8s %-9s qd%-3d %s | %s | %s\n", level.name, c.name, c.plan.depth,
              describe("system", fig_s, c.request_bytes).c_str(), describe("direct", fig_d, c.request_bytes).c_str(),
              describe("ceiling", fig_x, c.request_bytes).c_str());
  std::fflush(stdout);
  failures += !fig_s.ok || !fig_d.ok || !fig_x.ok;
  return fig_s;
}

// The member blocks the drives moved since the bench last counted, against the least the level needs for
// what was asked (minimum), printed on a line of its own and kept in worst when larger; false when the
// machine gave no counts or nothing was asked.
bool device_line(Bench& bench, const Level& level, const char* name, uint64_t minimum,
                 std::map<std::string, double>& worst) {
  Bench::DeviceIo io;
  if (!bench.device_io(io) || minimum == 0) {
    std::fprintf(stderr, "raid_road_bench: no device counts for %s %s\n", level.name, name);
    return false;
  }
  const double ratio = static_cast<double>(io.read + io.written) / static_cast<double>(minimum);
  std::printf("%-8s %-13s device io: %llu read + %llu written member blocks, minimum %llu: %.3f\n", level.name, name,
              static_cast<unsigned long long>(io.read), static_cast<unsigned long long>(io.written),
              static_cast<unsigned long long>(minimum), ratio);
  std::fflush(stdout);
  if (!worst.count(name) || ratio > worst[name]) worst[name] = ratio;
  return true;
}

// fio's two sides of a case, and their ratio, on one line; the ratio.
double fio_case(Bench& bench, const Level& level, const char* name, const char* rw, uint64_t request_bytes,
                int depth, uint64_t region) {
  bench.settle(std::string(rw).find("write") != std::string::npos);
  const double nbd = bench.fio(true, rw, request_bytes, depth, region);
  bench.settle(false);
  const double direct = bench.fio(false, rw, request_bytes, depth, region);
  auto rate = [&](double bw) {
    char t[64];
    if (request_bytes == kRandBytes) {
      std::snprintf(t, sizeof t, "%7.0f IOPS", bw / static_cast<double>(request_bytes));
    } else {
      std::snprintf(t, sizeof t, "%7.0f MB/s", bw / 1e6);
    }
    return std::string(t);
  };
  const double ratio = nbd / direct;
  std::printf("%-8s fio %-9s qd%-3d nbd %s | direct %s | nbd/direct %.3f\n", level.name, name, depth,
              rate(nbd).c_str(), rate(direct).c_str(), ratio);
  std::fflush(stdout);
  return ratio;
}

// The smallest of a list; NaN when it is empty or holds a NaN (a side failed).
double smallest(const std::vector<double>& v) {
  double m = NAN;
  for (double x : v) {
    if (std::isnan(x)) return NAN;
    if (std::isnan(m) || x < m) m = x;
  }
  return m;
}

// The largest of a figure over the groups' cases; NaN when none measured it.
double largest(const std::vector<Figures>& v, double Figures::*field) {
  double m = NAN;
  for (const auto& f : v) {
    if (!std::isnan(f.*field) && (std::isnan(m) || f.*field > m)) m = f.*field;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Level> levels;
  bool bad = false, bit_bucket = true;
  int named = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-bit-bucket") {
      bit_bucket = false;
      continue;
    }
    if (a.rfind("--seq-kib=", 0) != 0) {
      ++named;
      continue;
    }
    char* end = nullptr;
    const unsigned long kib = std::strtoul(a.c_str() + 10, &end, 10);
    // At most 1 MiB: the raw files are filled in 1 MiB steps.
    bad |= *end != '\0' || kib == 0 || kib % 4 != 0 || kib > (kSeqBytes >> 10);
    g_seq_bytes = static_cast<uint64_t>(kib) << 10;
  }
  // In the order given (RAID5x6 RAID5x3 measures 6 members first), each group once.
  for (int i = 1; i < argc; ++i) {
    for (const auto& l : kLevels) {
      const bool named_here = std::string(argv[i]) == l.mode || std::string(argv[i]) == l.name;
      const bool seen = std::any_of(levels.begin(), levels.end(),
                                    [&](const Level& m) { return std::string(m.name) == l.name; });
      if (named_here && !seen) levels.push_back(l);
    }
  }
  if (bad || (named > 0 && levels.empty())) {
    std::fprintf(stderr,
                 "usage: raid_road_bench [--seq-kib=N] [--no-bit-bucket] [RAID0|RAID1|RAID10|RAID5|RAID6|<group, e.g. "
                 "RAID5x6>]...\n");
    return 2;
  }
  if (levels.empty()) levels.assign(std::begin(kLevels), std::end(kLevels));
  Bench bench;
  std::string error;
  if (!bench.start(bit_bucket, error)) {
    std::fprintf(stderr, "raid_road_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("system: through the virtual drive, one console connection per request in flight; direct: the same "
              "requests to as many raw files with O_DIRECT; ceiling: file <-> shared mapping <-> requester, one "
              "thread per request in flight. CPU: per GB (sequential) or per request (random)\n");
  std::vector<Figures> seq_read, seq_write, rand32, qd1;
  std::map<std::string, double> worst_io;  // device I/O over its minimum, the largest over the groups
  bench.probe_io_uring();
  std::map<std::string, std::vector<double>> fio_ratio;
  std::map<std::string, double> write_rate;
  int failures = 0;
  for (const auto& level : levels) {
    if (!bench.use(level, error)) {
      std::fprintf(stderr, "raid_road_bench: %s\n", error.c_str());
      ++failures;
      continue;
    }
    const size_t n = bench.drives();
    const uint64_t region_requests = kRegionBytes / g_seq_bytes;
    auto unit_seq = [](uint64_t i) { return i * g_seq_bytes; };
    auto raw_seq = [n](uint64_t i) { return std::pair<size_t, uint64_t>{i % n, (i / n) * g_seq_bytes}; };
    uint64_t written = 0;
    Bench::DeviceIo io;
    bench.device_io(io);  // counting starts here
    const Figures w = run_case(bench, level,
                               {"seq_write", true, g_seq_bytes, {kSeqDepth, region_requests, kSeqMinTime, kSeqLimit},
                                unit_seq, raw_seq},
                               failures, &written);
    // Whole rows written: the data and its redundancy (n / data of it), nothing read.
    failures += !device_line(bench, level, "seq_write", written * g_seq_bytes / kMemberBlock * level.drives / level.data,
                             worst_io);
    seq_write.push_back(w);
    write_rate[level.name] = w.rate;
    written = std::min(written, region_requests);  // requests from block 0 on: what the reads read
    if (level.write_only || written == 0) continue;
    seq_read.push_back(run_case(
        bench, level,
        {"seq_read", false, g_seq_bytes, {kSeqDepth, written, kSeqMinTime, kSeqLimit}, unit_seq, raw_seq}, failures));
    // Random 4 KiB reads within what was written: the unit's first `written` requests, the files' first
    // written/n requests each.
    const uint64_t unit_slots = written * (g_seq_bytes / kRandBytes);
    const uint64_t file_slots = std::max<uint64_t>(unit_slots / n, 1);
    auto unit_rand = [unit_slots](uint64_t i) { return (mix(i) % unit_slots) * kRandBytes; };
    auto raw_rand = [n, file_slots](uint64_t i) {
      const uint64_t x = mix(i);
      return std::pair<size_t, uint64_t>{x % n, ((x / n) % file_slots) * kRandBytes};
    };
    for (int depth : {1, 32}) {
      const Figures r = run_case(
          bench, level, {"rand_read", false, kRandBytes, {depth, kRandRequests, kRandTime, kRandTime}, unit_rand, raw_rand},
          failures);
      (depth == 1 ? qd1 : rand32).push_back(r);
    }
    if (!bench.has_export()) {
      std::fprintf(stderr, "raid_road_bench: the %s unit has no block export: no fio lines\n", level.name);
      ++failures;
    } else {
      // fio's side by side: the same cases over the same region.
      const uint64_t region = written * g_seq_bytes;
      fio_ratio["seq_write"].push_back(fio_case(bench, level, "seq_write", "write", g_seq_bytes, kSeqDepth, region));
      fio_ratio["seq_read"].push_back(fio_case(bench, level, "seq_read", "read", g_seq_bytes, kSeqDepth, region));
      for (int depth : {1, 32}) {
        fio_ratio["rand_read_qd" + std::to_string(depth)].push_back(
            fio_case(bench, level, "rand_read", "randread", kRandBytes, depth, region));
      }
    }
    uint64_t small_writes = 0;
    bench.device_io(io);
    run_case(bench, level,
             {"rand_write", true, kRandBytes, {32, kRandRequests, kRandTime, kRandTime}, unit_rand, raw_rand}, failures,
             &small_writes);
    failures += !device_line(bench, level, "rand_write", small_writes * level.small_write, worst_io);
    if (level.rebuild_reads == 0) continue;
    // Member 1 pulled: what was written read back once, in the sequential requests; then put back and
    // rebuilt.
    if (!bench.pull(1, true) || !bench.wait_state({"DEGRADED", "PARTIALLY_DEGRADED"}, std::chrono::seconds(60))) {
      std::fprintf(stderr, "raid_road_bench: %s did not degrade with a member pulled\n", level.name);
      ++failures;
      continue;
    }
    bench.settle(false);
    bench.device_io(io);
    const Run dr = bench.system(false, g_seq_bytes, {kSeqDepth, written, {}, kSeqLimit}, unit_seq, false);
    const Figures fdr = figures(dr, g_seq_bytes);
    failures += !fdr.ok;
    std::printf("%-8s %-9s qd%-3d %s\n", level.name, "deg_read", kSeqDepth,
                describe("system", fdr, g_seq_bytes).c_str());
    // Whole rows: each row's blocks the math needs, as many as the data asked.
    failures += !device_line(bench, level, "degraded_read", dr.requests * g_seq_bytes / kMemberBlock, worst_io);
    const auto t0 = Clock::now();
    if (!bench.pull(1, false) || !bench.wait_state({"OPTIMAL"}, kRebuildLimit)) {
      std::fprintf(stderr, "raid_road_bench: %s did not rebuild its member\n", level.name);
      ++failures;
      continue;
    }
    std::printf("%-8s %-9s %.1f s\n", level.name, "rebuild",
                std::chrono::duration<double>(Clock::now() - t0).count());
    // Every member block: the blocks its row's math needs read once, the block written once.
    failures += !device_line(bench, level, "rebuild",
                             bench.unit_member_blocks() / level.data * (level.rebuild_reads + 1), worst_io);
  }
  const double idle = bench.has_unit() ? bench.idle_cores() : NAN;
  std::printf("idle: vorla_simd + vorla_server %.3f cores over %lld s with a virtual drive present\n", idle,
              static_cast<long long>(kIdleTime.count()));
  const double r53 = write_rate.count("RAID5x3") ? write_rate["RAID5x3"] : NAN;
  const double r56 = write_rate.count("RAID5x6") ? write_rate["RAID5x6"] : NAN;
  std::printf("e2e cost: seq_read_cpu_s_gb=%.3f seq_write_cpu_s_gb=%.3f rand32_cpu_us=%.1f qd1_cpu_us=%.1f "
              "qd1_p50_us=%.1f qd1_p99_us=%.1f raid5_write_6_vs_3=%.3f idle_core=%.3f\n",
              largest(seq_read, &Figures::cpu_s_gb), largest(seq_write, &Figures::cpu_s_gb),
              largest(rand32, &Figures::cpu_us), largest(qd1, &Figures::cpu_us), largest(qd1, &Figures::p50_us),
              largest(qd1, &Figures::p99_us), r56 / r53, idle);
  std::printf("fio nbd/direct: seq_write=%.3f seq_read=%.3f rand_read_qd1=%.3f rand_read_qd32=%.3f (direct: %s)\n",
              smallest(fio_ratio["seq_write"]), smallest(fio_ratio["seq_read"]), smallest(fio_ratio["rand_read_qd1"]),
              smallest(fio_ratio["rand_read_qd32"]), bench.io_uring() ? "io_uring" : "psync, a job per request");
  for (const auto& [name, ratios] : fio_ratio) failures += std::isnan(smallest(ratios));
  auto io_ratio = [&](const char* c) { return worst_io.count(c) ? worst_io[c] : NAN; };
  std::printf("device io vs minimum: seq_write=%.3f rand_write=%.3f degraded_read=%.3f rebuild=%.3f\n",
              io_ratio("seq_write"), io_ratio("rand_write"), io_ratio("degraded_read"), io_ratio("rebuild"));
  return failures == 0 ? 0 : 1;
}
