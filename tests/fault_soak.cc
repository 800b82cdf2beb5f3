// fault_soak: a randomized fault test of the whole system as real processes (the simulated machine,
// `vorla_server debug`, `vorlactl`), driven by a seed.
//
// Each episode builds a RAID0, RAID1, RAID5, RAID6 or RAID10 group with one virtual drive on a fresh machine and
// fills a region of its unit with known blocks. Each step then runs a load (several writers of random data
// at random offsets, a reader, a flusher) and, at a random instant, one fault action: a member pulled or
// returned within the level's budget, a hot-spare rebuild, a member marked offline and online again, a slow
// member, a member slow past the host's request time-out, I/O errors on a member, a clean stop or a SIGKILL
// of the server, members of a RAID0 or mirror group pulled until it is out of service and plugged back
// ("offline"), and in an episode whose parity group initialises in the background, a member pulled before it
// is done ("initpull"); the last step of an episode may take more members than the level survives. A group
// out of service and back keeps every block it acknowledged. After every step the whole region is read back
// and judged against a shadow model that knows, per block, which values it may legally hold:
//   - a block whose write was acknowledged and flushed holds that write's data, also after a SIGKILL;
//   - a block whose write was acknowledged holds it while the server lives and after a clean stop;
//   - a write that failed, or was in flight at a crash, may or may not have landed;
//   - no read returns bytes that were never written there (every block names its write and address);
//   - within the budget no read or write fails; beyond it reads fail rather than return wrong data.
// The first fault ends the run with the seed, the step and the action log, exit code 1.
//
// pull2: two members pulled at the same moment, where the level survives two (RAID6).
// killback: a member pulled, the load writes on without it, the server is killed and the member plugged
// back before the next start: the group must know from what it stored that the member missed writes.
// readerr: a read-error range on a surviving member of a parity group while a rebuild runs with no redundancy
// left (members pulled to the level's budget, one returned to rebuild): the member stays in the group, only
// the rows that need its unreadable blocks fail meanwhile, and once the error clears the rebuild ends.
//
//   fault_soak [--seed N] [--steps N | --duration SECONDS] [--levels RAID1,RAID5,...]
//              [--actions write,read,flush,pull,return,spare,marker,slow,slowpast,ioerr,stop,kill,overbudget,pull2,
//                         shared,initpull,offline,killback,readerr]
//              [--episode-steps N] [--writers N] [--region-mib N] [--drive-mib N] [--verbose]
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/control_wire.h"
#include "testing/e2e/road.h"
#include "wire/raid_level.h"

namespace {

using nlohmann::json;
using vorla::e2e::Road;
using vorla::e2e::RunResult;
using vorla::e2e::num;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace wire = vorla::platform::wire;

constexpr char kMagic[8] = {'V', 'S', 'O', 'A', 'K', 'b', 'l', 'k'};

const std::vector<std::string> kAllActions{"write", "read",  "flush",      "pull",     "return", "spare",
                                           "marker", "slow", "ioerr",      "stop",     "kill",   "overbudget",
                                           "slowpast", "pull2", "shared", "initpull", "offline", "killback",
                                           "readerr"};

struct Level {
  std::string mode;  // the level's name, as vorlactl takes it
  int members;
  int budget;  // members the level may lose and still serve every block
  bool parity;
};

// A group of the level's fewest members (RAID10: two mirror pairs), with the level's facts.
Level soak_level(uint8_t mode, int members = 0) {
  const vorla::RaidLevel l = vorla::raid_level(mode);
  if (members == 0) members = l.min_members;
  return Level{l.name, members, l.losses_survived(members), l.parity > 0};
}

const std::vector<Level> kLevels{soak_level(vorla::kRaid1), soak_level(vorla::kRaid5), soak_level(vorla::kRaid6),
                                 soak_level(vorla::kRaid10, 4), soak_level(vorla::kRaid0, 2)};

struct Options {
  uint64_t seed = 1;
  int steps = 0;
  int duration_s = 0;
  int episode_steps = 6;
  int writers = 3;
  uint64_t region_mib = 8;
  uint64_t drive_mib = 96;  // small drives initialize and rebuild quickly (the last 64 MiB hold the configuration)
  std::vector<Level> levels = kLevels;
  std::set<std::string> actions{kAllActions.begin(), kAllActions.end()};
  bool verbose = false;
  std::string command_line;
};

uint64_t mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// ---- the data of a write: every block names the write, its block address and the run, the rest derives
// from them, so a block read back tells where it came from.

void fill_block(uint8_t* p, size_t bs, uint64_t run, uint32_t id, uint64_t lba) {
  std::memcpy(p, kMagic, 8);
  std::memcpy(p + 8, &run, 8);
  uint64_t id64 = id;
  std::memcpy(p + 16, &id64, 8);
  std::memcpy(p + 24, &lba, 8);
  uint64_t s = mix(run ^ mix(id64 * 0x100000001b3ull ^ lba));
  for (size_t i = 32; i < bs; i += 8) {
    s = mix(s);
    std::memcpy(p + i, &s, std::min<size_t>(8, bs - i));
  }
}

// ---- the machine's console socket: block I/O and commands, one connection per thread.

class Console {
 public:
  explicit Console(std::string path) : path_(std::move(path)) {}
  ~Console() { drop(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // A block read (data null) or write. 0 when it succeeded; 1 when the machine answered with a failure
  // (err); -1 when there was no answer (the machine gone, or nothing within the time limit).
  int io(bool write, uint64_t lba, uint32_t count, const std::vector<uint8_t>* data, std::vector<uint8_t>* out,
         std::string& err) {
    wire::Writer w(wire::kLunIoReq);
    w.u8(write ? 1 : 0).u32(0).u32(0).u64(lba).u32(write ? 0 : count);
    w.bytes(data ? data->data() : nullptr, data ? static_cast<uint32_t>(data->size()) : 0);
    std::vector<uint8_t> body;
    if (!exchange(w, wire::kLunIoResp, body)) {
      err = "no answer from the machine";
      return -1;
    }
    wire::Reader rd(body.data(), body.size());
    json r = json::parse(rd.text(), nullptr, false);
    uint32_t n = 0;
    const uint8_t* p = rd.bytes(n);
    if (r.is_discarded() || !r.is_object()) {
      err = "unreadable answer";
      return -1;
    }
    if (!r.value("ok", false)) {
      err = r.value("error", std::string("failed"));
      return 1;
    }
    if (out) out->assign(p, p + n);
    return 0;
  }
  // A console command; a discarded value when there was no answer.
  json ctl(const json& req) {
    wire::Writer w(wire::kCtlReq);
    w.text(req.dump());
    std::vector<uint8_t> body;
    if (!exchange(w, wire::kCtlResp, body)) return json::value_t::discarded;
    wire::Reader rd(body.data(), body.size());
    return json::parse(rd.text(), nullptr, false);
  }

 private:
  bool exchange(wire::Writer& w, uint8_t want, std::vector<uint8_t>& body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return false;
      uint8_t type = 0;
      if (wire::write_frame(fd_, w.frame()) && wire::read_frame(fd_, type, body)) return type == want;
      const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      drop();
      if (timed_out) return false;
    }
    return false;
  }
  bool connect() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // The port gives a request 30 s before it counts it lost; an answer later than this is a hang.
    timeval tv{75, 0};
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

// ---- the shadow model: per block, the writes whose data it may hold.

struct WriteRec {
  int step;
  uint64_t lba;
  uint32_t count;
  char outcome;  // 'p' in flight, 'a' acknowledged, 'f' failed or uncertain
};

struct BlockState {
  std::vector<uint32_t> now;      // what a read may return while the server lives
  std::vector<uint32_t> durable;  // what the block may hold after the server is killed
  uint64_t acked_at = 0;          // sequence number of its last acknowledged write
  bool claimed = false;           // a request of the load owns it
};

void add_value(std::vector<uint32_t>& set, uint32_t id) {
  if (std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
}

class Model {
 public:
  void reset(uint64_t blocks) {
    std::lock_guard<std::mutex> l(mu_);
    blocks_.assign(blocks, BlockState{});
    writes_.assign(1, WriteRec{0, 0, 0, 'f'});  // id 0: never written (the group's initial contents)
  }
  uint64_t size() const { return blocks_.size(); }

  // Claims [lba, lba+n) for one request; false when another request owns a block of it.
  bool claim(uint64_t lba, uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    for (uint64_t b = lba; b < lba + n; ++b) {
      if (blocks_[b].claimed) return false;
    }
    for (uint64_t b = lba; b < lba + n; ++b) blocks_[b].claimed = true;
    return true;
  }
  void release(uint64_t lba, uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    for (uint64_t b = lba; b < lba + n; ++b) blocks_[b].claimed = false;
  }
  uint32_t begin_write(int step, uint64_t lba, uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    writes_.push_back(WriteRec{step, lba, n, 'p'});
    return static_cast<uint32_t>(writes_.size() - 1);
  }
  // acked: the write was acknowledged and the server was not killed meanwhile; otherwise it may or may not
  // have landed.
  void end_write(uint32_t id, bool acked) {
    std::lock_guard<std::mutex> l(mu_);
    WriteRec& w = writes_[id];
    w.outcome = acked ? 'a' : 'f';
    const uint64_t at = ++seq_;
    for (uint64_t b = w.lba; b < w.lba + w.count; ++b) {
      BlockState& s = blocks_[b];
      if (acked) {
        s.now.assign(1, id);
        s.acked_at = at;
      } else {
        add_value(s.now, id);
      }
      add_value(s.durable, id);
    }
  }
  uint64_t flush_begin() {
    std::lock_guard<std::mutex> l(mu_);
    return ++seq_;
  }
  // A flush that began at start succeeded: what was acknowledged before it is on the members.
  void flush_done(uint64_t start) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : blocks_) {
      if (s.acked_at < start) s.durable = s.now;
    }
  }
  // The server stopped cleanly: everything acknowledged is kept.
  void clean_stop() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : blocks_) s.durable = s.now;
  }
  // The server was killed: what was not flushed may be gone.
  void crash() {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : blocks_) s.now = s.durable;
  }

  // Judges count blocks read at lba; "" when each holds a value it may hold, else what is wrong (the
  // first few blocks).
  std::string judge(const uint8_t* data, uint64_t lba, uint32_t count, size_t bs, uint64_t run) {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    int bad = 0;
    std::vector<uint8_t> want(bs);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* p = data + i * bs;
      const BlockState& s = blocks_[lba + i];
      std::string why = judge_block(p, lba + i, s, bs, run, want);
      if (why.empty()) continue;
      if (++bad <= 4) out += fmt_line("block %" PRIu64 ": %s; may hold writes %s\n", lba + i, why.c_str(), ids(s.now).c_str());
    }
    if (bad > 4) out += fmt_line("... %d wrong blocks in this read of %u at %" PRIu64 "\n", bad, count, lba);
    return out;
  }

  std::string describe_write(uint32_t id) const {
    if (id >= writes_.size()) return "an unknown write";
    const WriteRec& w = writes_[id];
    return fmt_line("write %u (step %d, %u blocks at %" PRIu64 ", %s)", id, w.step, w.count, w.lba,
                    w.outcome == 'a' ? "acknowledged" : w.outcome == 'p' ? "in flight" : "failed");
  }

  template <class... A>
  static std::string fmt_line(const char* f, A... a) {
    char buf[512];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
  }

 private:
  std::string ids(const std::vector<uint32_t>& v) const {
    // Each write with its outcome: a(cknowledged), f(ailed or uncertain), p (in flight); the acknowledged
    // one first.
    std::vector<uint32_t> order(v);
    std::stable_partition(order.begin(), order.end(), [&](uint32_t id) { return writes_[id].outcome == 'a'; });
    std::string s = "{";
    for (size_t i = 0; i < order.size() && i < 6; ++i) {
      s += (i ? "," : "") + std::to_string(order[i]) + writes_[order[i]].outcome;
    }
    return s + (order.size() > 6 ? ",...}" : "}");
  }
  std::string judge_block(const uint8_t* p, uint64_t lba, const BlockState& s, size_t bs, uint64_t run,
                          std::vector<uint8_t>& want) const {
    uint64_t r_run = 0, r_id = 0, r_lba = 0;
    std::memcpy(&r_run, p + 8, 8);
    std::memcpy(&r_id, p + 16, 8);
    std::memcpy(&r_lba, p + 24, 8);
    if (std::memcmp(p, kMagic, 8) != 0 || r_run != run) {
      const bool zero = std::all_of(p, p + bs, [](uint8_t c) { return c == 0; });
      if (zero && std::find(s.now.begin(), s.now.end(), 0u) != s.now.end()) return "";
      return zero ? "all zeros (never written there)" : "bytes no write of this run wrote (garbage)";
    }
    fill_block(want.data(), bs, run, static_cast<uint32_t>(r_id), r_lba);
    if (std::memcmp(p, want.data(), bs) != 0) {
      return "torn: the header of " + describe_write(static_cast<uint32_t>(r_id)) + " with other bytes";
    }
    if (r_lba != lba) {
      return fmt_line("the data of block %" PRIu64 " (", r_lba) + describe_write(static_cast<uint32_t>(r_id)) +
             ") at the wrong address";
    }
    if (std::find(s.now.begin(), s.now.end(), static_cast<uint32_t>(r_id)) != s.now.end()) return "";
    return "stale: holds " + describe_write(static_cast<uint32_t>(r_id));
  }

  std::mutex mu_;
  std::vector<BlockState> blocks_;
  std::vector<WriteRec> writes_;
  uint64_t seq_ = 0;
};

// A window in which failures are allowed (the server down or beyond the budget) or acknowledgements are
// not trusted (the server killed): a request overlapping an open window falls under it.
class Window {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    ++gen_;
    open_ = true;
  }
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  struct Mark {
    uint64_t gen;
    bool open;
  };
  Mark mark() {
    std::lock_guard<std::mutex> l(mu_);
    return {gen_, open_};
  }
  bool overlapped(const Mark& start) {
    Mark end = mark();
    return start.open || end.open || start.gen != end.gen;
  }

 private:
  std::mutex mu_;
  uint64_t gen_ = 0;
  bool open_ = false;
};

// ---- the soak

class Soak {
 public:
  explicit Soak(Options o) : opt_(std::move(o)) {}

  int run() {
    try {
      return run_episodes();
    } catch (const std::exception& e) {
      fault(std::string("the harness stopped on an exception: ") + e.what());
      keep_server_log();
      finish_episode();
      return report();
    }
  }

 private:
  int run_episodes() {
    const auto start = Clock::now();
    int episode = 0;
    while (!finished(start)) {
      // The levels in turn, from one the seed picks.
      const Level lv = opt_.levels[static_cast<size_t>(mix(opt_.seed) + static_cast<uint64_t>(episode)) %
                                   opt_.levels.size()];
      if (!run_episode(episode, lv, start)) return report();
      ++episode;
    }
    std::printf("fault_soak: seed %" PRIu64 ": %d steps in %d episodes, %" PRIu64 " writes, %" PRIu64
                " reads, %" PRIu64 " flushes (%" PRIu64 " failed where failing is allowed), no fault\n",
                opt_.seed, step_, episode, n_writes_.load(), n_reads_.load(), n_flushes_.load(),
                n_tolerated_.load());
    if (!opt_.verbose) {  // (verbose showed it as it went)
      for (const auto& s : log_) std::printf("  %s\n", s.c_str());
    }
    return 0;
  }

  bool finished(Clock::time_point start) const {
    if (opt_.steps > 0) return step_ >= opt_.steps;
    return step_ > 0 && Clock::now() - start >= std::chrono::seconds(opt_.duration_s);
  }
  bool has(const char* action) const { return opt_.actions.count(action) != 0; }

  void note(const std::string& text) {
    const double t = std::chrono::duration<double>(Clock::now() - began_).count();
    const std::string s = fmt("%7.1f ", t) + text;
    std::lock_guard<std::mutex> l(log_mu_);
    log_.push_back(s);
    if (opt_.verbose) std::fprintf(stderr, "%s\n", s.c_str());
  }
  // first: the root of what follows (the server's death), listed before the failures it caused.
  void fault(const std::string& s, bool first = false) {
    std::lock_guard<std::mutex> l(log_mu_);
    const std::string line = fmt("step %d (%s): ", step_, action_.c_str()) + s;
    if (first) {
      faults_.insert(faults_.begin(), line);
    } else if (faults_.size() < 20) {
      faults_.push_back(line);
    }
    failed_ = true;
  }
  template <class... A>
  static std::string fmt(const char* f, A... a) {
    return Model::fmt_line(f, a...);
  }

  int report() {
    std::lock_guard<std::mutex> l(log_mu_);
    std::fprintf(stderr, "\nfault_soak: FAULT with seed %" PRIu64 " at step %d (%s, action %s)\n", opt_.seed, step_,
                 level_.mode.c_str(), action_.c_str());
    for (const auto& f : faults_) std::fprintf(stderr, "  %s\n", f.c_str());
    std::fprintf(stderr, "reproduce: %s\naction log:\n", opt_.command_line.c_str());
    for (const auto& s : log_) std::fprintf(stderr, "  %s\n", s.c_str());
    if (!server_log_.empty()) std::fprintf(stderr, "server log (end):\n%s\n", server_log_.c_str());
    return 1;
  }
  void keep_server_log() {
    if (!road_) return;
    // The last lines above debug level.
    std::stringstream in(road_->server_log());
    std::vector<std::string> lines;
    std::string last_shape;
    int repeats = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("] [debug] ") != std::string::npos) continue;
      // A run of lines that differ in numbers only is shown by its first line and a count.
      std::string shape = line.size() > 26 ? line.substr(26) : line;
      shape.erase(std::remove_if(shape.begin(), shape.end(), [](char c) { return c >= '0' && c <= '9'; }),
                  shape.end());
      if (shape == last_shape) {
        ++repeats;
        continue;
      }
      if (repeats > 0) lines.push_back(fmt("    (and %d more like it)", repeats));
      repeats = 0;
      last_shape = shape;
      lines.push_back(line);
    }
    if (repeats > 0) lines.push_back(fmt("    (and %d more like it)", repeats));
    server_log_.clear();
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) server_log_ += lines[i] + "\n";
  }

  // ---- the episode: a fresh machine with one group

  bool run_episode(int episode, const Level& lv, Clock::time_point start) {
    level_ = lv;
    initialising_ = init_episode(episode, lv);
    action_ = "setup";
    over_budget_ = false;
    pulled_.clear();
    impaired_.clear();
    tolerant_.close();
    crash_.close();
    server_expected_ = true;
    note(fmt("episode %d: %s of %d members%s", episode, lv.mode.c_str(), lv.members,
             has("spare") ? " with a hot spare" : ""));
    if (!setup(lv)) {
      keep_server_log();
      finish_episode();
      return false;
    }
    for (int k = 0; k < opt_.episode_steps && !finished(start) && !over_budget_; ++k) {
      ++step_;
      const bool last = k + 1 == opt_.episode_steps;
      std::mt19937_64 srng(mix(opt_.seed ^ mix(static_cast<uint64_t>(step_))));
      run_step(srng, last);
      if (!failed_) verify("after the step");
      if (!failed_) check_server_alive();
      if (failed_) {
        keep_server_log();
        finish_episode();
        return false;
      }
    }
    finish_episode();
    return !failed_;
  }

  bool setup(const Level& lv) {
    road_ = std::make_unique<Road>("soak");
    if (!road_->describe_machine(opt_.drive_mib << 20) || !road_->start_machine()) {
      fault("the machine did not start: " + vorla::e2e::slurp(road_->root() / "simd.out.err"));
      return false;
    }
    if (!road_->start_server()) {
      keep_server_log();
      fault("the server did not start");
      return false;
    }
    socket_ = (road_->sim_dir() / "control.sock").string();
    note("  machine and server up");
    const int drives = lv.members + (has("spare") ? 1 : 0);
    std::vector<std::string> args{"create", "pd", "-q"};
    for (int i = 0; i < drives; ++i) args.push_back(road_->machine().nvme.at(static_cast<size_t>(i)).nqn);
    if (!ctl_ok(args)) return false;
    if (initialising_) return setup_initialising(lv) && fill_region();
    if (!ctl_ok({"create", "dg", lv.mode, "0-" + std::to_string(lv.members - 1), "-q"})) return false;
    if (!wait_group([](const std::string& s) { return s == "OPTIMAL"; }, 180s)) {
      fault("the new group is not OPTIMAL: " + group().dump());
      return false;
    }
    note("  group OPTIMAL");
    if (has("spare") && !ctl_ok({"edit", "pd", std::to_string(lv.members), "hotspare", "0"})) return false;
    return fill_region();
  }

  // The virtual drive created and presented, the region filled once and flushed.
  bool fill_region() {
    if (!ctl_ok({"create", "vd", "0"})) return false;
    uint64_t blocks = 0;
    if (!wait_unit(60s, &blocks)) {
      fault("the miniport presents no unit for DG0/VD0");
      return false;
    }
    run_ = mix(opt_.seed + static_cast<uint64_t>(step_) * 31 + 17);
    region_ = std::min<uint64_t>((opt_.region_mib << 20) / bs_, blocks);
    model_.reset(region_);
    // The region filled once and flushed: every block has a known value from here on.
    Console con(socket_);
    for (uint64_t lba = 0; lba < region_; lba += 256) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(256, region_ - lba));
      if (!write_once(con, lba, n)) return false;
    }
    if (!flush_once(con)) return false;
    verify("after the fill");
    return !failed_;
  }

  // Ends the episode: the server stopped, the machine stopped; false when the machine would not stop.
  bool finish_episode() {
    if (!road_) return true;
    bool ok = true;
    if (road_->server_running()) road_->signal_server(SIGINT, 60s);
    const int rc = road_->stop_machine_within(60s);
    if (rc != 0 && !failed_) {
      fault(rc < 0 ? "the machine did not stop within 60 s of SIGTERM" : fmt("the machine exited with %d", rc));
      ok = false;
    }
    road_.reset();
    return ok;
  }

  // ---- the server through vorlactl

  bool ctl_ok(const std::vector<std::string>& args) {
    RunResult r = road_->ctl(args);
    if (r.exit_code == 0) return true;
    std::string all;
    for (const auto& a : args) all += a + " ";
    fault("vorlactl " + all + "failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err);
    return false;
  }
  json rows(const char* what) {
    RunResult r = road_->ctl({"list", what});
    json j = r.json();
    if (r.exit_code != 0 || j.is_discarded() || !j.contains("Result")) return json::array();
    return j["Result"];
  }
  json group() {
    for (const auto& g : rows("dg")) {
      if (num(g, "DgId") == 0) return g;
    }
    return json::object();
  }
  bool wait_group(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit) {
    return vorla::e2e::wait_until([&] { return pred(group().value("State", "")); }, limit);
  }
  bool wait_unit(std::chrono::seconds limit, uint64_t* blocks = nullptr) {
    Console con(socket_);
    return vorla::e2e::wait_until(
        [&] {
          json j = con.ctl({{"cmd", "lun_list"}});
          if (j.is_discarded()) return false;
          for (const auto& l : j.value("luns", json::array())) {
            if (l.value("target", -1) == 0 && l.value("lun", -1) == 0) {
              if (blocks) {  // (setup: no load runs yet)
                *blocks = l.value("blocks", 0ull);
                bs_ = l.value("block_size", 4096u);
              }
              return true;
            }
          }
          return false;
        },
        limit);
  }
  // The drives as the server sees them: nvme index -> (PD id, state, DG id).
  struct Pd {
    int id, dg;
    std::string state;
  };
  std::map<size_t, Pd> drives() {
    std::map<size_t, Pd> out;
    for (const auto& p : rows("pd")) {
      const std::string serial = p.value("Serial", "");
      for (size_t i = 0; i < road_->machine().nvme.size(); ++i) {
        if (road_->machine().nvme[i].serial == serial) {
          out[i] = Pd{num(p, "PdId"), num(p, "DgId"), p.value("State", "")};
        }
      }
    }
    return out;
  }
  // How many members the group is short as the budget counts them (taken out, rebuilding, pulled and not yet
  // noticed, under a fault, or a slot with no drive), and the members that are healthy.
  int impaired(std::vector<size_t>* healthy) {
    int bad = 0, members = 0;
    for (const auto& [i, pd] : drives()) {
      if (pd.dg != 0 || pd.state == "HOTSPARE") continue;
      ++members;
      if (pd.state == "ONLINE" && !pulled_.count(i) && !impaired_.count(i)) {
        if (healthy) healthy->push_back(i);
      } else {
        ++bad;
      }
    }
    return bad + std::max(0, level_.members - members);
  }
  std::set<size_t> spares() {
    std::set<size_t> out;
    for (const auto& [i, pd] : drives()) {
      if (pd.state == "HOTSPARE" && !pulled_.count(i)) out.insert(i);
    }
    return out;
  }
  bool spare_ready() { return !spares().empty(); }
  bool check_server_alive() {
    int code = 0;
    if (road_ && !road_->server_running(&code) && server_expected_) {
      fault(fmt("the server ended unexpectedly with exit code %d%s", code,
                code == 128 + SIGSEGV ? " (SIGSEGV)" : code == 128 + SIGABRT ? " (SIGABRT)" : ""),
            true);
      server_expected_ = false;
      return false;
    }
    return true;
  }

  // ---- requests of the load and the checks

  // acked (optional): set when the write was acknowledged and counts as such.
  bool write_once(Console& con, uint64_t lba, uint32_t n, bool* acked = nullptr) {
    const Window::Mark t0 = tolerant_.mark(), c0 = crash_.mark();
    const uint32_t id = model_.begin_write(step_, lba, n);
    std::vector<uint8_t> data(n * bs_);
    for (uint32_t i = 0; i < n; ++i) fill_block(&data[i * bs_], bs_, run_, id, lba + i);
    std::string err;
    const auto t = Clock::now();
    const int rc = con.io(true, lba, n, &data, nullptr, err);
    took(t);
    const bool tolerant = tolerant_.overlapped(t0), crashed = crash_.overlapped(c0);
    model_.end_write(id, rc == 0 && !crashed);
    if (acked) *acked = rc == 0 && !crashed;
    ++n_writes_;
    if (rc != 0 && tolerant) ++n_tolerated_;
    if (rc != 0 && !tolerant) {
      fault(fmt("write %u of %u blocks at %" PRIu64 " failed within the budget: ", id, n, lba) + err);
      return false;
    }
    return true;
  }
  bool read_once(Console& con, uint64_t lba, uint32_t n, const char* when) {
    const Window::Mark t0 = tolerant_.mark();
    std::vector<uint8_t> out;
    std::string err;
    const auto t = Clock::now();
    const int rc = con.io(false, lba, n, nullptr, &out, err);
    took(t);
    const bool tolerant = tolerant_.overlapped(t0);
    ++n_reads_;
    if (rc != 0) {
      if (tolerant) ++n_tolerated_;
      if (!tolerant) fault(fmt("read of %u blocks at %" PRIu64 " %s failed within the budget: ", n, lba, when) + err);
      return tolerant;
    }
    if (out.size() != n * bs_) {
      fault(fmt("read of %u blocks at %" PRIu64 " %s returned %zu bytes", n, lba, when, out.size()));
      return false;
    }
    const std::string wrong = model_.judge(out.data(), lba, n, bs_, run_);
    if (!wrong.empty()) {
      fault(fmt("read of %u blocks at %" PRIu64 " %s returned wrong data%s:\n", n, lba, when,
                over_budget_ ? " beyond the budget" : "") +
            wrong);
      return false;
    }
    return true;
  }
  bool flush_once(Console& con) {
    const Window::Mark t0 = tolerant_.mark();
    const uint64_t start = model_.flush_begin();
    const auto t = Clock::now();
    json r = con.ctl({{"cmd", "lun_flush"}, {"target", 0}, {"lun", 0}});
    took(t);
    ++n_flushes_;
    if (!r.is_discarded() && r.value("ok", false)) {
      model_.flush_done(start);
      return true;
    }
    if (!tolerant_.overlapped(t0)) {
      fault("flush failed within the budget: " + (r.is_discarded() ? std::string("no answer") : r.dump()));
      return false;
    }
    return true;
  }

  // The longest a request of the step has taken so far.
  void took(Clock::time_point start) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    int64_t seen = worst_ms_.load();
    while (ms > seen && !worst_ms_.compare_exchange_weak(seen, ms)) {
    }
  }

  // The whole region read back and judged, quiet.
  void verify(const char* when) {
    Console con(socket_);
    for (uint64_t lba = 0; lba < region_ && !failed_; lba += 256) {
      read_once(con, lba, static_cast<uint32_t>(std::min<uint64_t>(256, region_ - lba)), when);
    }
  }

  // ---- the load: writers, a reader and a flusher until stopped

  void load_thread(int which, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Console con(socket_);
    const bool writer = which >= 0;
    auto next_pause = Clock::now() + std::chrono::milliseconds(rng() % 600 + 200);
    while (!stop_load_ && !failed_) {
      if (which == -2) {  // the flusher
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 500 + 200));
        if (!stop_load_) flush_once(con);
        continue;
      }
      const uint64_t r = rng() % 100;
      uint32_t n = r < 70 ? 1 + rng() % 8 : r < 95 ? 9 + rng() % 56 : 65 + rng() % 192;
      n = static_cast<uint32_t>(std::min<uint64_t>(n, region_));
      const uint64_t lba = rng() % (region_ - n + 1);
      if (!model_.claim(lba, n)) continue;
      if (writer) {
        write_once(con, lba, n);
      } else {
        read_once(con, lba, n, "during the step");
      }
      model_.release(lba, n);
      if (Clock::now() >= next_pause) {  // a short pause now and then lets the others' requests through
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
        next_pause = Clock::now() + std::chrono::milliseconds(rng() % 600 + 200);
      }
    }
  }
  void start_load(uint64_t seed) {
    stop_load_ = false;
    if (has("write")) {
      for (int w = 0; w < opt_.writers; ++w) load_.emplace_back([this, w, seed] { load_thread(w, mix(seed + w)); });
    }
    if (has("read")) load_.emplace_back([this, seed] { load_thread(-1, mix(seed + 101)); });
    if (has("flush")) load_.emplace_back([this, seed] { load_thread(-2, mix(seed + 102)); });
  }
  void stop_load() {
    stop_load_ = true;
    for (auto& t : load_) t.join();
    load_.clear();
  }

  // ---- a step

  void sleep_ms(std::mt19937_64& rng, uint64_t lo, uint64_t hi) {
    std::this_thread::sleep_for(std::chrono::milliseconds(lo + rng() % (hi - lo + 1)));
  }

  void run_step(std::mt19937_64& rng, bool last) {
    std::vector<size_t> healthy;
    const int bad = impaired(&healthy);
    std::vector<std::string> choices;
    auto offer = [&](const char* a, int weight) {
      if (has(a)) {
        for (int i = 0; i < weight; ++i) choices.push_back(a);
      }
    };
    const bool room = bad < level_.budget && !healthy.empty();
    if (room) {
      offer("pull", 3);
      offer("marker", 2);
      offer("slow", 2);
      offer("slowpast", 1);
      offer("ioerr", 2);
      offer("killback", 1);
    }
    if (level_.budget - bad >= 2 && healthy.size() >= 2) offer("pull2", 2);
    if (!pulled_.empty()) offer("return", 4);
    if (level_.parity && !spare_ready() && !healthy.empty() &&
        healthy.size() > static_cast<size_t>(std::max(0, level_.budget - bad)) &&
        (bad < level_.budget || !pulled_.empty()))
      offer("readerr", 2);
    if (bad == 0) offer("shared", 1);
    if (!spare_candidates().empty()) offer("spare", 2);
    offer("stop", 1);
    offer("kill", 1);
    // (A hot spare would take the first pulled member's place: the group would not go out of service.)
    if (bad == 0 && out_of_service_fits() && !spare_ready()) offer("offline", 2);
    if (last && has("overbudget") && rng() % 2 == 0) choices.assign(1, "overbudget");
    // A group still initialising takes no other fault: any member out takes it out of service.
    if (group().value("State", "") == "INIT") choices.assign(1, has("initpull") ? "initpull" : "load");
    if (choices.empty()) choices.push_back("load");
    action_ = choices[rng() % choices.size()];
    const uint64_t load_seed = rng();
    const std::string state = group().value("State", "?");
    note(fmt("step %d [%s, group %s, %d impaired]: %s", step_, level_.mode.c_str(), state.c_str(), bad,
             action_.c_str()));
    worst_ms_ = 0;
    start_load(load_seed);
    sleep_ms(rng, 200, 1200);
    if (action_ == "pull") {
      act_pull(rng, healthy);
    } else if (action_ == "return") {
      act_return(rng);
    } else if (action_ == "spare") {
      act_spare(rng);
    } else if (action_ == "marker") {
      act_marker(rng, healthy);
    } else if (action_ == "slow") {
      act_slow(rng, healthy);
    } else if (action_ == "slowpast") {
      act_slow_past_timeout(rng, healthy);
    } else if (action_ == "ioerr") {
      act_ioerr(rng, healthy);
    } else if (action_ == "stop") {
      act_restart(rng, false);
    } else if (action_ == "kill") {
      act_restart(rng, true);
    } else if (action_ == "overbudget") {
      act_overbudget(rng);
    } else if (action_ == "pull2") {
      act_pull_two(rng, healthy);
    } else if (action_ == "readerr") {
      act_read_error_rebuild(rng, healthy);
    } else if (action_ == "shared") {
      act_shared_failure(rng);
    } else if (action_ == "initpull") {
      act_init_pull(rng);
    } else if (action_ == "offline") {
      act_offline(rng);
    } else if (action_ == "killback") {
      act_kill_back(rng, healthy);
    }
    sleep_ms(rng, 200, 1000);
    stop_load();
    check_server_alive();
    if (action_ == "slowpast") {
      // With redundancy left a request is served from the other members and the slow one is given up after
      // a few seconds: half the host's 30 s time-out is far from that, and still tells a request that
      // waited for the member's own time-out.
      note(fmt("  the longest request of the step took %.1f s", worst_ms_ / 1000.0));
      if (!failed_ && worst_ms_ >= 15000) {
        fault(fmt("a request took %.1f s with a slow member the group can do without", worst_ms_ / 1000.0));
      }
    }
    if (!failed_ && has("flush") && !over_budget_ && rng() % 4 != 0) {
      Console con(socket_);
      flush_once(con);
    }
  }

  std::string drive_name(size_t i) const { return road_->machine().nvme.at(i).name; }
  bool simctl_ok(const std::vector<std::string>& args) {
    RunResult r = road_->simctl(args);
    if (r.exit_code == 0) return true;
    std::string all;
    for (const auto& a : args) all += a + " ";
    fault("vorla_simctl " + all + "failed: " + r.err);
    return false;
  }
  // Waits (the load running) while the group rebuilds, up to limit; true once it is OPTIMAL.
  bool wait_rebuilt(std::chrono::seconds limit) {
    return vorla::e2e::wait_until(
        [&] { return failed_ || !check_server_alive() || group().value("State", "") == "OPTIMAL"; }, limit) &&
           !failed_;
  }

  void act_pull(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
    const size_t i = healthy[rng() % healthy.size()];
    note(fmt("  unplug %s", drive_name(i).c_str()));
    if (!simctl_ok({"unplug", drive_name(i)})) return;
    const bool spare = spare_ready();
    pulled_.insert(i);
    // The group degrades; with a hot spare it rebuilds onto the spare while the load reads.
    if (!wait_group([](const std::string& s) { return s != "OPTIMAL"; }, 20s)) {
      note("  the group still reads OPTIMAL 20 s after the pull");
    }
    if (spare) {
      if (wait_rebuilt(90s)) {
        note("  rebuilt onto the hot spare");
      } else if (!failed_) {
        note("  the group is not OPTIMAL 90 s after the pull: " + group().dump());
      }
    }
  }
  // Two members pulled together, within the budget: the load must go on without a failure and without a
  // stall that would reach the host's time-out, and every block must stay where it was written.
  void act_pull_two(std::mt19937_64& rng, std::vector<size_t> healthy) {
    std::shuffle(healthy.begin(), healthy.end(), rng);
    const size_t a = healthy[0], b = healthy[1];
    note(fmt("  unplug %s and %s together", drive_name(a).c_str(), drive_name(b).c_str()));
    std::thread second([&] {
      if (simctl_ok({"unplug", drive_name(b)})) pulled_.insert(b);
    });
    const bool first = simctl_ok({"unplug", drive_name(a)});
    second.join();
    if (!first) return;
    pulled_.insert(a);
    if (!wait_group([](const std::string& s) { return s != "OPTIMAL" && s != "PARTIALLY_DEGRADED"; }, 20s)) {
      note("  the group is " + group().value("State", std::string("?")) + " 20 s after the two pulls");
    }
  }
  // Members pulled to the budget, a read-error range on a surviving member, one pulled member returned: it
  // rebuilds with no redundancy left. Requests of the rows that need the unreadable blocks may fail until the
  // error clears and the rebuild has written them; the member with the errors must stay in the group.
  void act_read_error_rebuild(std::mt19937_64& rng, std::vector<size_t> healthy) {
    std::shuffle(healthy.begin(), healthy.end(), rng);
    const size_t h = healthy.back();
    healthy.pop_back();
    const std::set<size_t> spares_before = spares();
    // The member returned: one pulled now, else one pulled before that is still the group's (a member a hot
    // spare replaced comes back outside the group).
    std::vector<size_t> members_out;
    for (int bad = impaired(nullptr); bad < level_.budget && !healthy.empty(); ++bad) {
      const size_t i = healthy.back();
      healthy.pop_back();
      note(fmt("  unplug %s", drive_name(i).c_str()));
      if (!simctl_ok({"unplug", drive_name(i)})) return;
      pulled_.insert(i);
      members_out.push_back(i);
    }
    if (members_out.empty()) {
      for (const auto& [i, pd] : drives()) {
        if (pulled_.count(i) && pd.dg == 0) members_out.push_back(i);
      }
    }
    if (members_out.empty()) {
      note("  no pulled member of the group to return");
      return;
    }
    if (!wait_group([](const std::string& s) { return s == "DEGRADED"; }, 20s)) {
      note("  the group is " + group().value("State", std::string("?")) + " 20 s after the pulls");
    }
    const uint64_t member_blocks = (opt_.region_mib << 20) / road_->machine().nvme.at(h).block_size;
    const uint64_t first = rng() % member_blocks, last = first + rng() % 2048;
    const std::string rule = fmt("nvme=read drive=%s lba=%" PRIu64 "-%" PRIu64 " error=641%s", drive_name(h).c_str(),
                                 first, last, rng() % 2 ? " dnr" : "");
    note("  fault add " + rule);
    tolerant_.open();
    Console con(socket_);
    json r = con.ctl({{"cmd", "fault_add"}, {"rule", rule}});
    if (r.is_discarded() || !r.value("ok", false)) {
      fault("fault add " + rule + " refused: " + (r.is_discarded() ? std::string("no answer") : r.dump()));
      return;
    }
    const size_t back = members_out[rng() % members_out.size()];
    note(fmt("  plug %s: it rebuilds while %s answers reads with errors", drive_name(back).c_str(),
             drive_name(h).c_str()));
    if (!simctl_ok({"plug", drive_name(back)})) return;
    pulled_.erase(back);
    vorla::e2e::wait_until([&] { return failed_ || drives()[back].state == "REBUILD"; }, 20s);
    sleep_ms(rng, 1000, 4000);
    con.ctl({{"cmd", "fault_clear"}});
    if (!vorla::e2e::wait_until([&] { return failed_ || !check_server_alive() || drives()[back].state == "ONLINE"; },
                                120s)) {
      fault(fmt("%s is %s 120 s after the read errors cleared: the rebuild did not end", drive_name(back).c_str(),
                drives()[back].state.c_str()));
    }
    tolerant_.close();
    note_member_state(h, "readerr", false, spares_before);
  }
  void act_return(std::mt19937_64& rng) {
    std::vector<size_t> p(pulled_.begin(), pulled_.end());
    const size_t i = p[rng() % p.size()];
    note(fmt("  plug %s", drive_name(i).c_str()));
    if (!simctl_ok({"plug", drive_name(i)})) return;
    pulled_.erase(i);
    // It rebuilds while the load reads; replaced by a spare meanwhile, it comes back outside the group.
    Pd pd{-1, -1, ""};
    vorla::e2e::wait_until(
        [&] {
          auto d = drives();
          if (d.count(i)) pd = d[i];
          return pd.state != "" && pd.state != "MISSING";
        },
        20s);
    if (pd.dg != 0 || pd.state == "HOTSPARE") {
      note("  it is back outside the group: " + pd.state);
      return;
    }
    if (!wait_rebuilt(90s) && !failed_) note("  the group is not OPTIMAL 90 s after the return: " + group().dump());
  }
  std::vector<int> spare_candidates() {
    std::vector<int> out;
    if (!has("spare") || !road_) return out;
    for (const auto& [i, pd] : drives()) {
      if (pd.state == "UNCONFIGURED_GOOD" && !pulled_.count(i)) out.push_back(pd.id);
    }
    return out;
  }
  void act_spare(std::mt19937_64& rng) {
    std::vector<int> c = spare_candidates();
    if (c.empty()) return;
    const int id = c[rng() % c.size()];
    note(fmt("  edit pd %d hotspare 0", id));
    ctl_ok({"edit", "pd", std::to_string(id), "hotspare", "0"});
    // A degraded group takes the new spare at once.
    if (!wait_rebuilt(60s) && !failed_) note("  the group is not OPTIMAL 60 s after the spare: " + group().dump());
  }
  void act_marker(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
    const size_t i = healthy[rng() % healthy.size()];
    const int id = drives()[i].id;
    note(fmt("  edit pd %d marker offline", id));
    if (!ctl_ok({"edit", "pd", std::to_string(id), "marker", "offline"})) return;
    impaired_.insert(i);
    sleep_ms(rng, 300, 1500);
    if (!check_server_alive()) return;
    note(fmt("  edit pd %d marker online", id));
    if (!ctl_ok({"edit", "pd", std::to_string(id), "marker", "online"})) return;
    if (!wait_rebuilt(90s) && !failed_) {
      note("  the group is not OPTIMAL 90 s after marker online: " + group().dump());
    }
    if (drives()[i].state == "ONLINE") impaired_.erase(i);
  }
  void act_slow(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
    const size_t i = healthy[rng() % healthy.size()];
    const uint64_t ms = 50 + rng() % 1500;
    const std::set<size_t> spares_before = spares();
    note(fmt("  slow %s %" PRIu64 " ms", drive_name(i).c_str(), ms));
    if (!simctl_ok({"slow", drive_name(i), std::to_string(ms)})) return;
    sleep_ms(rng, 1000, 4000);
    simctl_ok({"slow", drive_name(i), "0"});
    note_member_state(i, "slow", false, spares_before);
  }
  // ---- slow member past the host's request time-out
  // A member answers every command 2 s late for longer than the host waits for a request (30 s), the load
  // running: no request may fail or take half the host's time-out (run_step), the member is given up
  // (MISSING) well before the host's time-out, and once the drive is fast again it comes back by itself and
  // the group rebuilds to OPTIMAL.
  void act_slow_past_timeout(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
    const size_t i = healthy[rng() % healthy.size()];
    note(fmt("  slow %s 2000 ms for 32 s", drive_name(i).c_str()));
    if (!simctl_ok({"slow", drive_name(i), "2000"})) return;
    impaired_.insert(i);
    const auto start = Clock::now();
    if (!vorla::e2e::wait_until([&] { return failed_ || drives()[i].state == "MISSING"; }, 20s) && !failed_) {
      fault(fmt("the slow member %s is %s 20 s after it turned slow", drive_name(i).c_str(),
                drives()[i].state.c_str()));
    }
    std::this_thread::sleep_until(start + 32s);
    if (!simctl_ok({"slow", drive_name(i), "0"})) return;
    if (failed_) return;
    if (!vorla::e2e::wait_until([&] { return failed_ || drives()[i].state != "MISSING"; }, 30s) && !failed_) {
      fault(fmt("the member %s, fast again, is still MISSING 30 s later", drive_name(i).c_str()));
      return;
    }
    // Replaced by a hot spare meanwhile, it comes back outside the group.
    const Pd pd = drives()[i];
    if (pd.dg != 0 || pd.state == "HOTSPARE") {
      note("  it is back outside the group: " + pd.state);
      impaired_.erase(i);
      return;
    }
    if (!wait_rebuilt(90s) && !failed_) note("  the group is not OPTIMAL 90 s after the member came back");
    if (drives()[i].state == "ONLINE") impaired_.erase(i);
  }
  // ---- end of slow member past the host's request time-out

  void act_ioerr(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
    const size_t i = healthy[rng() % healthy.size()];
    const bool reads = rng() % 2 == 0;
    const std::set<size_t> spares_before = spares();
    // Unrecovered read error or write fault, on the member's blocks of the region (its own block size).
    const uint64_t member_blocks = (opt_.region_mib << 20) / road_->machine().nvme.at(i).block_size;
    const uint64_t first = rng() % member_blocks, last = first + rng() % 2048;
    const std::string rule = fmt("nvme=%s drive=%s lba=%" PRIu64 "-%" PRIu64 " error=%u", reads ? "read" : "write",
                                 drive_name(i).c_str(), first, last, reads ? 0x281u : 0x280u);
    note("  fault add " + rule);
    Console con(socket_);
    json r = con.ctl({{"cmd", "fault_add"}, {"rule", rule}});
    if (r.is_discarded() || !r.value("ok", false)) {
      fault("fault add " + rule + " refused: " + (r.is_discarded() ? std::string("no answer") : r.dump()));
      return;
    }
    impaired_.insert(i);
    sleep_ms(rng, 1000, 3000);
    con.ctl({{"cmd", "fault_clear"}});
    note_member_state(i, "ioerr", true, spares_before);
  }
  // After a fault on one member: what the server made of it. A member with errors may be taken out (it
  // stays impaired, the budget counts it), and a hot spare (one of spares_before) then rebuilds in its
  // place; a member that was only slow, far within a drive's time-out, and every other member must stay.
  void note_member_state(size_t i, const char* what, bool may_drop, const std::set<size_t>& spares_before) {
    const std::string st = drives()[i].state;
    if (st != "ONLINE") {
      note(fmt("  after %s, %s is %s", what, drive_name(i).c_str(), st.c_str()));
      if (!may_drop) fault(fmt("after %s, the member %s is %s", what, drive_name(i).c_str(), st.c_str()));
      impaired_.insert(i);
    } else {
      impaired_.erase(i);
    }
    for (const auto& [j, pd] : drives()) {
      if (j != i && pd.dg == 0 && pd.state != "ONLINE" && pd.state != "HOTSPARE" && !pulled_.count(j) &&
          !impaired_.count(j) && !spares_before.count(j)) {
        fault(fmt("after %s on %s, the healthy member %s is %s", what, drive_name(i).c_str(), drive_name(j).c_str(),
                  pd.state.c_str()));
      }
    }
  }
  // A member pulled, the load writing on without it; then the server killed and the member plugged back
  // while it is down. Every block must read back as written: the member missed writes and must not be
  // served as it stands.
  void act_kill_back(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
    const size_t i = healthy[rng() % healthy.size()];
    act_pull(rng, {i});
    if (failed_) return;
    sleep_ms(rng, 300, 1500);
    {
      Console con(socket_);  // what the group took without the member is on the others
      if (!flush_once(con)) return;
    }
    act_restart(rng, true, [&] {
      // The load ends with the server: what it would write after the start would cover what the member
      // holds before the check after the step reads it.
      stop_load();
      note(fmt("  plug %s while the server is down", drive_name(i).c_str()));
      if (simctl_ok({"plug", drive_name(i)})) pulled_.erase(i);
    });
    if (!failed_ && !over_budget_ && !wait_rebuilt(120s) && !failed_)
      note("  the group is not OPTIMAL 120 s after the restart: " + group().dump());
  }
  void act_restart(std::mt19937_64& rng, bool kill, const std::function<void()>& while_down = {}) {
    const std::string before = group().value("State", "");
    // A parity group that was not shut down cleanly rebuilds its parity from its members, which it cannot do
    // with a member out: a row the kill left half written would give that member's blocks back wrong. So
    // the server keeps such a group FAILED (a stale member out: until an administrator turns rescue mode on)
    // or OFFLINE (until the member is back), and the episode ends there, as beyond the budget: failures stay
    // tolerated and blocks are no longer judged.
    const bool parity = level_.parity;
    const bool guarded = kill && parity &&
                         (before == "DEGRADED" || before == "PARTIALLY_DEGRADED" || before == "RECOVERY");
    tolerant_.open();
    if (kill) crash_.open();
    server_expected_ = false;
    note(kill ? "  SIGKILL the server" : "  SIGINT the server");
    const int rc = road_->signal_server(kill ? SIGKILL : SIGINT, 90s);
    if (kill) {
      model_.crash();
    } else if (rc != 0) {
      fault(rc < 0 ? "the server did not end within 90 s of SIGINT" : fmt("the clean stop exited with %d", rc));
    } else {
      model_.clean_stop();
    }
    sleep_ms(rng, 0, 500);
    if (while_down && !failed_) while_down();
    if (!failed_) {
      note("  start the server");
      if (!road_->start_server()) {
        fault("the server did not start again");
      } else {
        server_expected_ = true;
        if (guarded) {
          if (kept_out_after_kill()) {
            over_budget_ = true;
            crash_.close();
            return;  // failures stay tolerated, as beyond the budget
          }
        } else {
          if (!wait_unit(60s)) fault("the unit is not presented again within 60 s of the restart");
          // (A member back meanwhile is rebuilt, or resynchronised with the group.)
          const bool kept = wait_group(
              [&](const std::string& s) {
                return s == before || s == "OPTIMAL" || (while_down && (s == "RECOVERY" || s == "RESYNC"));
              },
              60s);
          if (!kept) fault("the group came back " + group().value("State", std::string("(none)")) + ", was " + before);
        }
      }
    }
    if (kill) crash_.close();
    tolerant_.close();
  }
  // A parity group killed with a member out (see act_restart): true when it came back FAILED or OFFLINE;
  // a FAILED one must then be served again in rescue mode, the administrator's way back to the data.
  bool kept_out_after_kill() {
    if (!wait_group([](const std::string& s) { return s == "FAILED" || s == "OFFLINE"; }, 60s)) {
      fault("killed with a member out, the group came back " + group().value("State", std::string("(none)")) +
            ", not FAILED or OFFLINE");
      return false;
    }
    const std::string state = group().value("State", std::string());
    note("  the group comes back " + state + ": killed with a member out");
    if (state == "FAILED" && ctl_ok({"edit", "dg", "0", "rescue_mode", "on"})) {
      note("  edit dg 0 rescue_mode on");
      if (!wait_group([](const std::string& s) { return s == "RESCUE"; }, 60s) || !wait_unit(60s)) {
        fault("in rescue mode the group is " + group().value("State", std::string("(none)")) +
              " and its unit is not presented within 60 s");
      }
    }
    return true;
  }
  // ---- shared failure of every member
  // Every member fails at once under the load, from one cause (write faults on every drive, as when the
  // file system under the images fills up). A redundant group gives its members up and goes FAILED, and host
  // requests fail. Once the cause is gone the administrator's way back: "marker good" on each member, rescue
  // mode (which must read every block as acknowledged, from the members as they stand), then "marker
  // forced_online" (refused while a member that missed writes is still being rebuilt), and the group is
  // OPTIMAL and writable again. A RAID0 group keeps its members (see shared_failure_kept_in).
  // The load pauses from the failure until the group takes writes again. One write meets the fault on every
  // member at once: if the write-back cache acknowledged it, it is kept and written when the group takes
  // writes again, and must read back at every stage like any other acknowledged write.
  void act_shared_failure(std::mt19937_64& rng) {
    std::vector<size_t> members;
    for (const auto& [i, pd] : drives()) {
      if (pd.dg == 0 && pd.state != "HOTSPARE") members.push_back(i);
    }
    stop_load();
    Console con(socket_);
    if (!flush_once(con)) return;
    tolerant_.open();
    for (size_t i : members) {
      const std::string rule = "nvme=write drive=" + drive_name(i) + " error=640";  // write fault
      note("  fault add " + rule);
      json r = con.ctl({{"cmd", "fault_add"}, {"rule", rule}});
      if (r.is_discarded() || !r.value("ok", false)) {
        fault("fault add " + rule + " refused");
        con.ctl({{"cmd", "fault_clear"}});
        tolerant_.close();
        return;
      }
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % 64, region_));
    const uint64_t lba = rng() % (region_ - n + 1);
    bool acked = false;
    write_once(con, lba, n, &acked);
    note(fmt("  write of %u blocks at %" PRIu64 " %s", n, lba, acked ? "acknowledged" : "failed"));
    if (level_.mode == "RAID0") {
      shared_failure_kept_in(rng, con, acked);
    } else {
      shared_failure_way_back(rng, con);
    }
    tolerant_.close();
  }
  void shared_failure_way_back(std::mt19937_64& rng, Console& con) {
    const bool down = wait_group([](const std::string& s) { return s == "FAILED" || s == "OFFLINE"; }, 60s);
    sleep_ms(rng, 0, 500);
    con.ctl({{"cmd", "fault_clear"}});
    note("  fault clear; the group is " + group().value("State", std::string("?")));
    if (!down) {
      fault("every member failing, the group is " + group().value("State", std::string("?")) + " after 60 s");
      return;
    }
    for (const auto& [i, pd] : drives()) {
      if (pd.dg != 0 || pd.state != "FAILED") continue;
      note(fmt("  edit pd %d marker good", pd.id));
      if (!ctl_ok({"edit", "pd", std::to_string(pd.id), "marker", "good"})) break;
    }
    if (!failed_ && group().value("State", "") == "FAILED") {
      note("  edit dg 0 rescue_mode on");
      if (ctl_ok({"edit", "dg", "0", "rescue_mode", "on"}) &&
          (!wait_group([](const std::string& s) { return s == "RESCUE"; }, 60s) || !wait_unit(60s))) {
        fault("in rescue mode the group is " + group().value("State", std::string("?")) +
              " and its unit is not presented within 60 s");
      }
      if (!failed_) verify("in rescue mode after every member failed");
      RunResult forced;
      const bool taken = !failed_ && vorla::e2e::wait_until(
                                         [&] {
                                           forced = road_->ctl({"edit", "dg", "0", "marker", "forced_online"});
                                           return forced.exit_code == 0;
                                         },
                                         180s);
      if (!failed_) {
        note("  edit dg 0 marker forced_online");
        if (!taken) fault("marker forced_online is refused 180 s into rescue mode: " + forced.out + forced.err);
      }
    }
    start_load(rng());
    if (!failed_ && !wait_rebuilt(180s) && !failed_) {
      fault("after every member failed, the group is " + group().value("State", std::string("?")) +
            ", not OPTIMAL, 180 s after the way back");
    }
    if (!failed_ && !wait_unit(60s)) fault("the unit is not presented within 60 s of the way back");
  }
  // A RAID0 member that fails writes stays in its group: with no copy of its blocks elsewhere, giving it up
  // would take the group out of service until an administrator forces it back, while the member still holds
  // every block it took. Writes fail meanwhile (or are kept by the write-back cache, acknowledged), no flush
  // succeeds while acknowledged data is not on the members, and once the cause is gone the kept data is
  // written and the group serves on by itself.
  void shared_failure_kept_in(std::mt19937_64& rng, Console& con, bool acked) {
    sleep_ms(rng, 2000, 4000);
    if (acked) {
      json r = con.ctl({{"cmd", "lun_flush"}, {"target", 0}, {"lun", 0}});
      if (!r.is_discarded() && r.value("ok", false)) {
        fault("a flush succeeded while every member failed writes and an acknowledged write was not on them");
      }
    }
    con.ctl({{"cmd", "fault_clear"}});
    note("  fault clear; the group is " + group().value("State", std::string("?")));
    const bool flushed = vorla::e2e::wait_until(
        [&] {
          const uint64_t start = model_.flush_begin();
          json r = con.ctl({{"cmd", "lun_flush"}, {"target", 0}, {"lun", 0}});
          if (r.is_discarded() || !r.value("ok", false)) return false;
          model_.flush_done(start);
          return true;
        },
        60s);
    if (!flushed) {
      fault("no flush succeeds 60 s after the cause of the write faults was gone; the group is " +
            group().value("State", std::string("?")));
      return;
    }
    note("  a flush succeeds: the group serves again, " + group().value("State", std::string("?")));
    verify("after every member failed writes and the cause was gone");
    start_load(rng());
  }

  void act_overbudget(std::mt19937_64& rng) {
    // Members pulled until one more than the level survives is gone.
    std::vector<size_t> healthy;
    int bad = impaired(&healthy);
    std::shuffle(healthy.begin(), healthy.end(), rng);
    // RAID10 of four: three gone take both halves of a mirror pair, wherever the pairs are.
    const int need = level_.mode == "RAID10" ? 3 : level_.budget + 1;
    over_budget_ = true;
    tolerant_.open();
    for (size_t i : healthy) {
      if (bad >= need) break;
      note(fmt("  unplug %s", drive_name(i).c_str()));
      if (!simctl_ok({"unplug", drive_name(i)})) return;
      pulled_.insert(i);
      ++bad;
    }
    if (!wait_group([](const std::string& s) { return s == "OFFLINE" || s == "FAILED"; }, 30s)) {
      note("  the group is " + group().value("State", std::string("?")) + " 30 s after the loss");
    }
  }

  // ---- a group out of service and back: acknowledged data must survive it

  // An initialisation episode (for "initpull"): a parity group created with background initialisation,
  // its virtual drive filled and loaded while it initialises.
  bool init_episode(int episode, const Level& lv) const {
    return has("initpull") && lv.parity &&
           mix(opt_.seed * 31 + static_cast<uint64_t>(episode)) % 2 == 0;
  }
  bool setup_initialising(const Level& lv) {
    if (!ctl_ok({"create", "dg", lv.mode, "0-" + std::to_string(lv.members - 1), "-q", "-b"})) return false;
    if (!wait_group([](const std::string& s) { return s == "INIT" || s == "OPTIMAL"; }, 60s)) {
      fault("the new group does not initialise: " + group().dump());
      return false;
    }
    (void)road_->ctl({"edit", "dg", "0", "rebuild_speed", "low"});  // a longer initialisation to pull in
    note("  group " + group().value("State", std::string("?")) + " (background initialisation)");
    return true;
  }
  // "offline": the levels whose members out of service come back current (no parity written around them).
  bool out_of_service_fits() const {
    return has("offline") && !level_.parity;
  }

  // A member pulled while the group initialises: the group goes OFFLINE (the initialisation rule), and once
  // the member is back it is rebuilt and the initialisation goes on. Everything acknowledged stays.
  void act_init_pull(std::mt19937_64& rng) {
    std::vector<size_t> healthy;
    impaired(&healthy);
    if (healthy.empty()) return;
    const size_t i = healthy[rng() % healthy.size()];
    tolerant_.open();
    note(fmt("  unplug %s during the initialisation (at %s)", drive_name(i).c_str(),
             group().value("Progress", std::string("?")).c_str()));
    if (simctl_ok({"unplug", drive_name(i)})) {
      pulled_.insert(i);
      if (!wait_group([](const std::string& s) { return s == "OFFLINE"; }, 30s)) {
        note("  the group is " + group().value("State", std::string("?")) + " 30 s after the pull");
      }
      sleep_ms(rng, 1000, 4000);
      note(fmt("  plug %s", drive_name(i).c_str()));
      if (simctl_ok({"plug", drive_name(i)})) pulled_.erase(i);
      come_back_in_service("its member lost during the initialisation");
    }
    tolerant_.close();
    if (!failed_ && !wait_rebuilt(240s) && !failed_) note("  the group is not OPTIMAL 240 s after the return: " + group().dump());
  }

  // Members pulled one after another until the group is out of service (RAID0: one; RAID1: both; RAID10: a
  // mirror pair), under load, then plugged back. Write-back data acknowledged before is kept meanwhile and
  // written when the group serves again: every acknowledged block must read back, flushed or not.
  void act_offline(std::mt19937_64& rng) {
    std::vector<size_t> healthy;
    impaired(&healthy);
    std::vector<size_t> take;
    if (level_.mode == "RAID0") {
      take.push_back(healthy[rng() % healthy.size()]);
    } else if (level_.mode == "RAID10") {
      // Members k and n-1-k of the group's member list mirror each other; a hot spare that rebuilt in a
      // member's place holds that place, so the drives are found by their place, not by their number.
      RunResult d = road_->ctl({"describe", "dg", "0"});
      const json described = d.json();
      const json ids = d.exit_code == 0 && !described.is_discarded() && described.contains("Result")
                           ? described["Result"].value("PdIds", json::array())
                           : json::array();
      std::map<int, size_t> drive_of;
      for (const auto& [i, pd] : drives()) drive_of[pd.id] = i;
      auto at = [&](size_t pos) {
        const json& v = ids.at(pos);
        const auto it = drive_of.find(v.is_string() ? std::stoi(v.get<std::string>()) : v.get<int>());
        return it == drive_of.end() ? healthy.at(0) : it->second;
      };
      const size_t k = rng() % 2, n = static_cast<size_t>(level_.members);
      if (ids.size() != n) {
        fault("the group describes " + std::to_string(ids.size()) + " members: " + d.out + d.err);
        return;
      }
      take = {at(k), at(n - 1 - k)};
    } else {
      take = healthy;
    }
    std::shuffle(take.begin(), take.end(), rng);
    tolerant_.open();
    for (size_t n = 0; n < take.size() && !failed_; ++n) {
      note(fmt("  unplug %s", drive_name(take[n]).c_str()));
      if (!simctl_ok({"unplug", drive_name(take[n])})) break;
      pulled_.insert(take[n]);
      // The server takes each member out before the next one goes: the group writes around the first
      // (degraded; a RAID10 with a whole mirror pair left reads PARTIALLY_DEGRADED).
      const bool last = n + 1 == take.size();
      const std::string want = last ? "OFFLINE" : "DEGRADED";
      if (!wait_group([&](const std::string& s) { return s == want || (!last && s == "PARTIALLY_DEGRADED"); },
                      30s)) {
        fault("with " + std::to_string(n + 1) + " member(s) pulled the group is " +
              group().value("State", std::string("?")) + ", not " + want);
      }
    }
    if (!failed_) {
      sleep_ms(rng, 1000, 4000);
      for (auto it = take.rbegin(); it != take.rend(); ++it) {
        note(fmt("  plug %s", drive_name(*it).c_str()));
        if (simctl_ok({"plug", drive_name(*it)})) pulled_.erase(*it);
      }
      come_back_in_service("out of service");
    }
    tolerant_.close();
    if (!failed_ && !wait_rebuilt(180s) && !failed_) note("  the group is not OPTIMAL 180 s after the return: " + group().dump());
  }
  // After the members came back: the group serves again and its unit is presented.
  void come_back_in_service(const std::string& what) {
    const bool back = wait_group(
        [](const std::string& s) { return s != "OFFLINE" && s != "FAILED" && s != "" && s != "?"; }, 90s);
    if (!back) {
      fault("the group " + what + " is " + group().value("State", std::string("(none)")) +
            " 90 s after its members came back");
    } else if (!wait_unit(60s)) {
      fault("the unit of the group " + what + " is not presented again within 60 s");
    } else {
      note("  the group serves again: " + group().value("State", std::string("?")));
    }
  }

  Options opt_;
  bool initialising_ = false;  // this episode's group was created with background initialisation
  std::unique_ptr<Road> road_;
  std::string socket_;
  Model model_;
  Level level_;
  uint64_t run_ = 0;
  uint64_t region_ = 0;
  size_t bs_ = 4096;
  int step_ = 0;
  std::string action_ = "setup";
  std::set<size_t> pulled_;    // drives unplugged and not plugged back
  std::set<size_t> impaired_;  // members under a fault or taken out by one
  std::atomic<bool> over_budget_{false};
  bool server_expected_ = true;
  Window tolerant_, crash_;
  std::atomic<bool> stop_load_{false}, failed_{false};
  std::vector<std::thread> load_;
  std::atomic<uint64_t> n_writes_{0}, n_reads_{0}, n_flushes_{0}, n_tolerated_{0};
  std::atomic<int64_t> worst_ms_{0};  // the longest request of the step, in ms
  std::mutex log_mu_;
  std::vector<std::string> log_, faults_;
  std::string server_log_;
  const Clock::time_point began_ = Clock::now();
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string w;
  while (std::getline(in, w, ',')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

int usage(const char* msg) {
  std::fprintf(stderr,
               "fault_soak: %s\nusage: fault_soak [--seed N] [--steps N | --duration SECONDS] [--levels L,...] "
               "[--actions A,...] [--episode-steps N] [--writers N] [--region-mib N] [--drive-mib N] [--verbose]\nactions:",
               msg);
  for (const auto& a : kAllActions) std::fprintf(stderr, " %s", a.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) o.command_line += (i ? " " : "") + std::string(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      const auto eq = a.find('=');
      if (eq != std::string::npos) return a.substr(eq + 1);
      return i + 1 < argc ? argv[++i] : "";
    };
    const std::string key = a.substr(0, a.find('='));
    try {
      if (key == "--seed") {
        o.seed = std::stoull(value());
      } else if (key == "--steps") {
        o.steps = std::stoi(value());
      } else if (key == "--duration") {
        o.duration_s = std::stoi(value());
      } else if (key == "--episode-steps") {
        o.episode_steps = std::max(1, std::stoi(value()));
      } else if (key == "--writers") {
        o.writers = std::max(1, std::stoi(value()));
      } else if (key == "--region-mib") {
        o.region_mib = std::max(1ull, std::stoull(value()));
      } else if (key == "--drive-mib") {
        o.drive_mib = std::max(72ull, std::stoull(value()));
      } else if (key == "--verbose" || key == "-v") {
        o.verbose = true;
      } else if (key == "--actions") {
        o.actions.clear();
        for (const auto& w : split(value())) {
          if (std::find(kAllActions.begin(), kAllActions.end(), w) == kAllActions.end()) {
            return usage(("unknown action " + w).c_str());
          }
          o.actions.insert(w);
        }
      } else if (key == "--levels") {
        o.levels.clear();
        for (const auto& w : split(value())) {
          auto it = std::find_if(kLevels.begin(), kLevels.end(), [&](const Level& l) { return l.mode == w; });
          if (it == kLevels.end()) return usage(("unknown level " + w).c_str());
          o.levels.push_back(*it);
        }
        if (o.levels.empty()) return usage("no level");
      } else {
        return usage(("unknown argument " + a).c_str());
      }
    } catch (const std::exception&) {
      return usage(("bad value for " + key).c_str());
    }
  }
  if (o.steps <= 0 && o.duration_s <= 0) o.steps = 12;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Soak(std::move(o)).run();
}
