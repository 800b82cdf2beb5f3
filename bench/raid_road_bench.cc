// Throughput of the whole system through a virtual drive, real processes end to end: the simulated machine,
// `vorla_server debug` and `vorlactl` build the groups, and the benchmark sends its reads and writes to the
// miniport's logical units over the machine's console socket, as the block frames `vorla_simctl read/write`
// send.
//
// One drive group stays for the whole run: RAID0 of one drive, the measure of "one emulated drive" through
// the same road. RAID0, RAID5 and RAID6 groups of four other drives are built in turn. Each case writes or
// reads sequentially (1 MiB requests) or randomly (4 KiB requests within the first 256 MiB); its counter
// x_one_drive is its throughput divided by the same case's throughput on the one-drive group, so a
// regression in any layer shows as a falling ratio.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control_wire.h"
#include "tests/e2e_road.h"

namespace {

using nlohmann::json;
namespace wire = vorla::platform::wire;

constexpr uint64_t kBlock = 4096;
constexpr uint32_t kSeqBlocks = 256;            // 1 MiB
constexpr uint64_t kRegionBlocks = 65536;       // 256 MiB: where the cases read and write
constexpr size_t kLevelDrives = 4;

enum class Pattern { kSeqWrite, kSeqRead, kRandWrite, kRandRead };

int connect_console(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// One frame to the machine's console and the body of its answer of type want; false when there is none.
bool exchange(const std::string& socket_path, wire::Writer& w, uint8_t want, std::vector<uint8_t>& body) {
  int fd = connect_console(socket_path);
  if (fd < 0) return false;
  uint8_t type = 0;
  const bool ok = wire::write_frame(fd, w.frame()) && wire::read_frame(fd, type, body) && type == want;
  ::close(fd);
  return ok;
}

// One command to the machine's console; the answer, or a discarded value.
json console(const std::string& socket_path, const json& req) {
  wire::Writer w(wire::kCtlReq);
  w.text(req.dump());
  std::vector<uint8_t> body;
  if (!exchange(socket_path, w, wire::kCtlResp, body)) return json::value_t::discarded;
  wire::Reader rd(body.data(), body.size());
  return json::parse(rd.text(), nullptr, false);
}

// The running system: the one-drive group and the group of the level measured now.
class Lab {
 public:
  static Lab& get() {
    static Lab lab;
    return lab;
  }
  const std::string& error() const { return error_; }

  // Makes the measured group the given level ("" is the one-drive group); its target, or -1.
  int use(const std::string& mode) {
    if (!error_.empty()) return -1;
    if (mode.empty()) return base_target_;
    if (mode == level_mode_) return level_target_;
    if (level_target_ >= 0) {
      if (!ok({"delete", "vd", std::to_string(level_target_), "0"}) ||
          !ok({"delete", "dg", std::to_string(level_target_)})) {
        return fail("deleting the " + level_mode_ + " group");
      }
      level_target_ = -1;
    }
    level_target_ = build(mode, "1-" + std::to_string(kLevelDrives));
    level_mode_ = level_target_ >= 0 ? mode : "";
    return level_target_;
  }

  // One block request on the benchmark's own connection (kept open: the cost of a connection is not the
  // data path's); false when it failed.
  bool io(int target, Pattern p, uint64_t lba, uint32_t blocks) {
    const bool write = p == Pattern::kSeqWrite || p == Pattern::kRandWrite;
    wire::Writer w(wire::kLunIoReq);
    w.u8(write ? 1 : 0).u32(static_cast<uint32_t>(target)).u32(0).u64(lba).u32(write ? 0 : blocks);
    const std::vector<uint8_t>& data = write ? payload(blocks) : none_;
    w.bytes(data.data(), static_cast<uint32_t>(data.size()));
    if (conn_ < 0) conn_ = connect_console(socket_);
    uint8_t type = 0;
    std::vector<uint8_t> body;
    if (conn_ < 0 || !wire::write_frame(conn_, w.frame()) || !wire::read_frame(conn_, type, body) ||
        type != wire::kLunIoResp) {
      if (conn_ >= 0) ::close(conn_);
      conn_ = -1;
      return false;
    }
    wire::Reader rd(body.data(), body.size());
    json r = json::parse(rd.text(), nullptr, false);
    return !r.is_discarded() && r.is_object() && r.value("ok", false);
  }

  std::map<Pattern, double> base_rate;  // bytes per second of each case on the one-drive group

 private:
  Lab() : road_("bench") {
    if (!road_.start_machine() || !road_.start_server()) {
      error_ = "the machine or the server did not start";
      return;
    }
    socket_ = (road_.sim_dir() / "control.sock").string();
    std::vector<std::string> args{"create", "pd", "-q"};
    for (size_t i = 0; i <= kLevelDrives; ++i) args.push_back(road_.machine().nvme.at(i).nqn);
    if (!ok(args)) {
      fail("creating the physical drives");
      return;
    }
    base_target_ = build("RAID0", "0");
  }
  ~Lab() {
    if (conn_ >= 0) ::close(conn_);
    if (error_.empty()) road_.stop_server();
  }

  int fail(const std::string& what) {
    error_ = what + " failed";
    return -1;
  }
  bool ok(const std::vector<std::string>& args) {
    last_ = road_.ctl(args);
    return last_.exit_code == 0;
  }
  // A group of the level on the drives and a virtual drive filling it; the group's target once its unit
  // is presented, or -1.
  int build(const std::string& mode, const std::string& pds) {
    if (!ok({"create", "dg", mode, pds, "-q"})) return fail("creating a " + mode + " group: " + last_.out);
    const int dg = last_.json()["Result"].value("DgId", -1);
    if (dg < 0 || !ok({"create", "vd", std::to_string(dg)})) return fail("creating a virtual drive: " + last_.out);
    const bool presented = vorla::e2e::wait_until(
        [&] {
          json luns = console(socket_, {{"cmd", "lun_list"}});
          if (luns.is_discarded()) return false;
          for (const auto& l : luns.value("luns", json::array())) {
            if (l.value("target", -1) == dg && l.value("lun", -1) == 0) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    return presented ? dg : fail("presenting the " + mode + " unit");
  }
  const std::vector<uint8_t>& payload(uint32_t blocks) {
    auto& p = payloads_[blocks];
    if (p.empty()) {
      p.resize(blocks * kBlock);
      std::mt19937 rng(blocks);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
    }
    return p;
  }

  vorla::e2e::Road road_;
  std::string socket_, error_, level_mode_;
  vorla::e2e::RunResult last_;
  int base_target_ = -1, level_target_ = -1;
  int conn_ = -1;  // the block requests' connection to the machine's console
  std::map<uint32_t, std::vector<uint8_t>> payloads_;
  const std::vector<uint8_t> none_;
};

void run_case(benchmark::State& state, const std::string& mode, Pattern p) {
  Lab& lab = Lab::get();
  const int target = lab.use(mode);
  if (target < 0) {
    state.SkipWithError(lab.error().c_str());
    return;
  }
  const bool seq = p == Pattern::kSeqWrite || p == Pattern::kSeqRead;
  const uint32_t blocks = seq ? kSeqBlocks : 1;
  std::mt19937_64 rng(42);
  uint64_t next = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint64_t lba = seq ? next : rng() % kRegionBlocks;
    next = (next + blocks) % kRegionBlocks;
    if (!lab.io(target, p, lba, blocks)) {
      state.SkipWithError("an I/O failed");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(state.iterations()) * blocks * kBlock;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  const double rate = seconds > 0 ? bytes / seconds : 0;
  if (mode.empty()) {
    lab.base_rate[p] = rate;  // the last run of a case is the one reported
    state.counters["x_one_drive"] = 1;
  } else if (lab.base_rate[p] > 0) {
    state.counters["x_one_drive"] = rate / lab.base_rate[p];
  }
}

// The cases in order: every pattern on the one-drive group first, then on each level.
void register_cases() {
  const std::pair<const char*, Pattern> patterns[] = {{"seq_write", Pattern::kSeqWrite},
                                                      {"seq_read", Pattern::kSeqRead},
                                                      {"rand_write", Pattern::kRandWrite},
                                                      {"rand_read", Pattern::kRandRead}};
  for (const char* mode : {"", "RAID0", "RAID5", "RAID6"}) {
    for (const auto& [name, p] : patterns) {
      const std::string label = std::string(*mode ? mode : "one_drive") + "/" + name;
      benchmark::RegisterBenchmark(label.c_str(),
                                   [mode = std::string(mode), p = p](benchmark::State& s) { run_case(s, mode, p); })
          ->UseRealTime()
          ->MinTime(1.0)
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

const bool registered = (register_cases(), true);

}  // namespace
