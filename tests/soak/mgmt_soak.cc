// mgmt_soak: a randomized fault test of the management plane as real processes (the simulated machine,
// `vorla_server debug`, `vorlactl`, `vorla_simctl`), driven by a seed.
//
// Each step is one administrative command drawn at random (create or delete a drive, a drive group or a
// virtual drive; a rebuild-speed edit; a hot spare set or taken back; a consistency check; a clean stop or a
// kill of the server and a start; a configuration restore from the drives with the server stopped) or one
// fault on the machine (a drive pulled, slowed, or failing its reads or writes, each undone a few steps
// later). A writer keeps the virtual drives under I/O all along. After every step two rules are judged
// against what the server lists:
//   - a command that answered success left its object working: listed, in a usable state; a new virtual
//     drive presents its unit, and what is written to it reads back;
//   - a command that failed changed nothing: the same drives, groups and virtual drives with the same facts.
// And always: every virtual drive reads back the stamp written when it was made while its group serves,
// also across stops, kills and restores; a new virtual drive never shows an earlier one's stamp; a block
// the writer wrote and read back whole reads back what it wrote.
// The first fault ends the run with the seed, the step and the action log, exit code 1.
//
//   mgmt_soak [--seed N] [--steps N | --duration SECONDS] [--drive-mib N] [--tolerate-stale-vd] [--verbose]
// --tolerate-stale-vd notes a new virtual drive that shows an old one's stamp and goes on, so that a long run
// looks past that one known fault.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/e2e/road.h"

namespace {

using nlohmann::json;
using vorla::e2e::Road;
using vorla::e2e::RunResult;
using vorla::e2e::num;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kBlock = 4096;
constexpr uint32_t kStampBlocks = 4;     // at the start of every virtual drive
constexpr uint64_t kIoFirst = 64;        // the writer's blocks: [kIoFirst, kIoFirst + kIoBlocks)
constexpr uint64_t kIoBlocks = 1024;
constexpr const char* kStampMagic = "MGMTSOAK";

struct Options {
  uint64_t seed = 1;
  int steps = 0;
  int duration_s = 0;
  uint64_t drive_mib = 192;
  bool verbose = false;
  bool tolerate_stale_vd = false;  // a new virtual drive showing an old one's blocks is noted, not the end
  std::string command_line;
};

std::string text(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "";
  return j[key].is_string() ? j[key].get<std::string>() : j[key].dump();
}

// What the server lists: drives, groups and virtual drives.
struct View {
  struct Pd {
    int dg = -1;
    std::string guid, state;
  };
  struct Dg {
    std::string mode, capacity, state;
  };
  struct Vd {
    std::string size, state;
  };
  bool ok = false;
  std::map<int, Pd> pds;
  std::map<int, Dg> dgs;
  std::map<std::pair<int, int>, Vd> vds;

  // The objects and the facts no failed command may change (states move by themselves under faults, and a
  // hot spare takes a member's place by itself, so neither counts).
  std::string shape() const {
    std::string s;
    for (const auto& [id, p] : pds) s += "PD" + std::to_string(id) + " " + p.guid + "\n";
    for (const auto& [id, g] : dgs) s += "DG" + std::to_string(id) + " " + g.mode + " " + g.capacity + "\n";
    for (const auto& [k, v] : vds)
      s += "VD" + std::to_string(k.first) + "/" + std::to_string(k.second) + " " + v.size + "\n";
    return s;
  }
  std::string dump() const {
    std::string s;
    for (const auto& [id, p] : pds)
      s += "  PD" + std::to_string(id) + " DG" + std::to_string(p.dg) + " " + p.state + " " + p.guid + "\n";
    for (const auto& [id, g] : dgs) s += "  DG" + std::to_string(id) + " " + g.mode + " " + g.state + "\n";
    for (const auto& [k, v] : vds)
      s += "  VD" + std::to_string(k.first) + "/" + std::to_string(k.second) + " " + v.size + " " + v.state + "\n";
    return s;
  }
};

// A group state in which the group serves its virtual drives.
bool serving(const std::string& state) {
  return state == "OPTIMAL" || state == "PARTIALLY_DEGRADED" || state == "DEGRADED";
}

class Soak {
 public:
  explicit Soak(Options opt) : opt_(std::move(opt)), rng_(opt_.seed) {}

  int run() {
    road_ = std::make_unique<Road>("mgmt_soak_" + std::to_string(opt_.seed));
    if (!road_->describe_machine(opt_.drive_mib << 20) || !road_->start_machine()) {
      std::cerr << "mgmt_soak: the machine did not start\n";
      return 2;
    }
    if (!road_->start_server()) {
      std::cerr << "mgmt_soak: the server did not start\n" << road_->server_log();
      return 2;
    }
    for (const auto& d : road_->machine().nvme) drives_.push_back(d.name);
    // A start that gives the first steps something to act on: four drives, a group, a virtual drive (each
    // judged like any step's command).
    for (int i = 0; i < 4 && !failed_; ++i) create_pd(view());
    for (int i = 0; i < 5 && !failed_ && view().dgs.empty(); ++i) create_dg(view());
    for (int i = 0; i < 3 && !failed_ && stamps_.empty(); ++i) create_vd(view());
    writer_ = std::thread([this] { write_loop(); });
    const auto start = Clock::now();
    for (step_ = 1; !failed_; ++step_) {
      if (opt_.steps > 0 && step_ > opt_.steps) break;
      if (opt_.duration_s > 0 && Clock::now() - start > std::chrono::seconds(opt_.duration_s)) break;
      run_step();
    }
    stop_writer_ = true;
    writer_.join();
    if (failed_) return report();
    std::printf("mgmt_soak: seed %llu, %d steps (%d commands answered success, %d failed), %llu writer rounds: "
                "no fault (%d tolerated)\n",
                static_cast<unsigned long long>(opt_.seed), step_ - 1, succeeded_, refused_,
                static_cast<unsigned long long>(writer_rounds_.load()), known_);
    road_.reset();
    return 0;
  }

 private:
  // ---- the log and the verdict ----
  void note(const std::string& s) {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.push_back("[" + std::to_string(step_) + "] " + s);
    if (opt_.verbose) std::cerr << log_.back() << "\n";
  }
  size_t log_size() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_.size();
  }
  void fault(const std::string& s) {
    note("FAULT: " + s);
    std::lock_guard<std::mutex> lock(log_mu_);
    if (!failed_.exchange(true)) first_fault_ = "step " + std::to_string(step_) + ": " + s;
  }
  int report() {
    stop_writer_ = true;
    std::cerr << "mgmt_soak: FAULT (seed " << opt_.seed << ", " << first_fault_ << ")\n"
              << "reproduce: " << opt_.command_line << "\naction log:\n";
    for (const auto& l : log_) std::cerr << "  " << l << "\n";
    const std::string log = road_->server_log();
    std::cerr << "server log (end):\n" << (log.size() > 12000 ? log.substr(log.size() - 12000) : log) << "\n";
    const std::string keep = "/tmp/mgmt_soak_" + std::to_string(opt_.seed) + "_server.log";
    FILE* f = std::fopen(keep.c_str(), "w");
    if (f) {
      std::fwrite(log.data(), 1, log.size(), f);
      std::fclose(f);
      std::cerr << "whole server log: " << keep << "\n";
    }
    return 1;
  }

  // ---- what the server lists ----
  json rows(const char* what, bool* ok) {
    RunResult r = road_->ctl({"list", what});
    json j = r.json();
    if (r.exit_code != 0 || j.is_discarded() || !j.contains("Result")) {
      // An empty system answers its lists with an error ("No PDs can be listed").
      *ok = *ok && r.exit_code != 9 && r.exit_code != 14 && !j.is_discarded();
      return json::array();
    }
    return j["Result"].is_array() ? j["Result"] : json::array();
  }
  View view() {
    View v;
    v.ok = true;
    for (const auto& p : rows("pd", &v.ok)) v.pds[num(p, "PdId")] = {num(p, "DgId"), text(p, "Guid"), text(p, "State")};
    for (const auto& g : rows("dg", &v.ok))
      v.dgs[num(g, "DgId")] = {text(g, "Mode"), text(g, "Capacity"), text(g, "State")};
    for (const auto& d : rows("vd", &v.ok)) v.vds[{num(d, "DgId"), num(d, "VdId")}] = {text(d, "Size"), text(d, "State")};
    return v;
  }
  // The machine's drive name of a configured drive's guid (an NQN), or "".
  std::string drive_of(const std::string& guid) const {
    for (const auto& d : road_->machine().nvme)
      if (d.nqn == guid) return d.name;
    return "";
  }
  bool impaired(const std::string& drive) const { return faulted_.count(drive) != 0; }

  // ---- the unit of a virtual drive ----
  bool unit_listed(int dg, int vd) {
    RunResult r = road_->simctl({"lun", "list", "--json"});
    json j = r.json();
    if (r.exit_code != 0 || j.is_discarded()) return false;
    for (const auto& l : j.value("luns", json::array()))
      if (l.value("target", -1) == dg && l.value("lun", -1) == vd) return true;
    return false;
  }
  static std::string stamp(uint64_t seed, int dg, int vd, int incarnation) {
    std::string s(kStampBlocks * kBlock, '\0');
    for (size_t i = 0; i < s.size(); i += 64) {
      char line[65];
      std::snprintf(line, sizeof line, "%s seed %llu DG%d VD%d #%d block %zu", kStampMagic,
                    static_cast<unsigned long long>(seed), dg, vd, incarnation, i / kBlock);
      std::memcpy(&s[i], line, std::min<size_t>(64, std::strlen(line)));
    }
    return s;
  }
  std::string read_blocks(int dg, int vd, uint64_t lba, uint32_t n, bool* ok) {
    RunResult r = road_->simctl({"read", std::to_string(dg), std::to_string(vd), std::to_string(lba), std::to_string(n)});
    *ok = r.exit_code == 0 && r.out.size() == n * kBlock;
    return r.out;
  }
  bool write_blocks(int dg, int vd, uint64_t lba, const std::string& data) {
    return road_->simctl({"write", std::to_string(dg), std::to_string(vd), std::to_string(lba)}, data).exit_code == 0 &&
           road_->simctl({"flush", std::to_string(dg), std::to_string(vd)}).exit_code == 0;
  }

  // ---- the writer: write, read back, compare, on the virtual drives the soak stamped ----
  void write_loop() {
    std::mt19937_64 rng(opt_.seed * 7919 + 1);
    uint64_t round = 0;
    while (!stop_writer_) {
      std::unique_lock<std::mutex> io(io_mu_);
      if (stamps_.empty()) {
        io.unlock();
        std::this_thread::sleep_for(200ms);
        continue;
      }
      auto it = stamps_.begin();
      std::advance(it, static_cast<long>(rng() % stamps_.size()));
      const auto [dg, vd] = it->first;
      const uint64_t lba = kIoFirst + rng() % (kIoBlocks - 4);
      std::string data(4 * kBlock, '\0');
      for (size_t i = 0; i < data.size(); i += 8) {
        const uint64_t v = (round << 32) ^ (lba * kBlock + i) ^ opt_.seed;
        std::memcpy(&data[i], &v, 8);
      }
      ++round;
      if (road_->simctl({"write", std::to_string(dg), std::to_string(vd), std::to_string(lba)}, data).exit_code != 0)
        continue;  // a write may fail while a member is pulled or failing; only what it answered counts
      bool ok = false;
      const std::string back = read_blocks(dg, vd, lba, 4, &ok);
      if (ok && back != data)
        fault("the writer's blocks " + std::to_string(lba) + "+4 of VD" + std::to_string(dg) + "/" +
              std::to_string(vd) + " read back otherwise right after an acknowledged write");
      ++writer_rounds_;
    }
  }

  // ---- one step ----
  void run_step() {
    undo_due_faults();
    const View before = view();
    if (!before.ok) {
      fault("the server does not answer its lists");
      return;
    }
    struct Choice {
      const char* name;
      int weight;
      void (Soak::*act)(const View&);
    };
    static const Choice kChoices[] = {
        {"create pd", 4, &Soak::create_pd}, {"delete pd", 2, &Soak::delete_pd},   {"create dg", 4, &Soak::create_dg},
        {"delete dg", 2, &Soak::delete_dg}, {"create vd", 4, &Soak::create_vd},   {"delete vd", 2, &Soak::delete_vd},
        {"edit dg", 1, &Soak::edit_dg},     {"hotspare", 2, &Soak::hotspare},     {"cc", 1, &Soak::start_cc},
        {"stop", 1, &Soak::restart_stop},   {"kill", 1, &Soak::restart_kill},     {"restore", 1, &Soak::restore},
        {"pull", 2, &Soak::pull},           {"slow", 1, &Soak::slow},             {"ioerr", 1, &Soak::ioerr},
    };
    int total = 0;
    for (const auto& c : kChoices) total += c.weight;
    // An action with nothing to act on (no group to delete, no free drive) gives way to another draw.
    const size_t logged = log_size();
    for (int draw = 0; draw < 20 && log_size() == logged && !failed_; ++draw) {
      int pick = static_cast<int>(rng_() % static_cast<uint64_t>(total));
      for (const auto& c : kChoices) {
        if ((pick -= c.weight) >= 0) continue;
        (this->*c.act)(before);
        break;
      }
    }
    if (!failed_) check_stamps();
  }

  // Runs a vorlactl command: whether it answered success; its record's "Result" in *result.
  bool command(const std::vector<std::string>& args, json* result = nullptr) {
    std::string all = "vorlactl";
    for (const auto& a : args) all += " " + a;
    RunResult r = road_->ctl(args);
    json j = r.json();
    const bool ok = r.exit_code == 0 && !j.is_discarded() && j.value("ErrorCode", -1) == 0;
    const std::string said = j.is_discarded() ? r.out + r.err : j.dump();
    note(all + (ok ? ": success" : ": failed (" + std::to_string(r.exit_code) + ") " + first_line(said)));
    if (ok && result && j.contains("Result")) *result = j["Result"];
    ok ? ++succeeded_ : ++refused_;
    return ok;
  }
  static std::string first_line(const std::string& s) {
    std::string t = s.substr(0, s.find('\n'));
    return t.size() > 300 ? t.substr(0, 300) + "..." : t;
  }
  // A failed command changed nothing.
  void unchanged(const View& before, const std::string& what) {
    const View after = view();
    if (after.shape() != before.shape())
      fault(what + " failed but changed what the server lists:\nbefore\n" + before.dump() + "after\n" + after.dump());
  }
  // After a success: the objects other than the command's own are as they were.
  void others_unchanged(const View& before, const View& after, const std::string& what, const std::string& own) {
    std::string b = before.shape(), a = after.shape();
    auto drop = [&own](std::string& s) {
      std::string out, line;
      for (size_t i = 0; i < s.size(); i = s.find('\n', i) + 1) {
        line = s.substr(i, s.find('\n', i) - i);
        if (line.rfind(own + " ", 0) != 0) out += line + "\n";
      }
      s = out;
    };
    drop(b);
    drop(a);
    if (a != b) fault(what + " changed other objects:\nbefore\n" + before.dump() + "after\n" + after.dump());
  }

  // ---- drives ----
  void create_pd(const View& v) {
    std::set<std::string> taken;
    for (const auto& [id, p] : v.pds) taken.insert(p.guid);
    std::vector<const vorla::sim::NvmeControllerConfig*> free;
    for (const auto& d : road_->machine().nvme)
      if (!taken.count(d.nqn) && !pulled_.count(d.name)) free.push_back(&d);
    if (free.empty()) return;
    const auto* d = free[rng_() % free.size()];
    if (!command({"create", "pd", "-q", d->nqn})) return unchanged(v, "create pd " + d->name);
    const View after = view();
    int id = -1;
    for (const auto& [pid, p] : after.pds)
      if (p.guid == d->nqn) id = pid;
    if (id < 0) return fault("create pd " + d->name + " answered success but the drive is not listed\n" + after.dump());
    const std::string state = after.pds.at(id).state;
    if (!impaired(d->name) && (state == "MISSING" || state == "FAILED" || state == "OFFLINE"))
      fault("create pd " + d->name + " answered success but PD" + std::to_string(id) + " is " + state);
    others_unchanged(v, after, "create pd", "PD" + std::to_string(id));
  }
  void delete_pd(const View& v) {
    if (v.pds.empty()) return;
    auto it = v.pds.begin();
    std::advance(it, static_cast<long>(rng_() % v.pds.size()));
    const int id = it->first;
    if (!command({"delete", "pd", std::to_string(id)})) return unchanged(v, "delete pd " + std::to_string(id));
    const View after = view();
    if (after.pds.count(id)) return fault("delete pd " + std::to_string(id) + " answered success but it is listed\n" + after.dump());
    if (it->second.dg >= 0 && v.dgs.count(it->second.dg) && it->second.state != "HOTSPARE")
      note("  (PD" + std::to_string(id) + " was listed in DG" + std::to_string(it->second.dg) + ")");
    others_unchanged(v, after, "delete pd", "PD" + std::to_string(id));
  }

  // ---- groups ----
  void create_dg(const View& v) {
    std::vector<int> free;
    for (const auto& [id, p] : v.pds)
      if (p.dg < 0 && p.state != "HOTSPARE" && p.state != "MISSING") free.push_back(id);
    static const struct {
      const char* mode;
      size_t members;
    } kModes[] = {{"RAID0", 2}, {"RAID1", 2}, {"RAID5", 3}, {"RAID6", 4}, {"RAID10", 4}};
    const auto& m = kModes[rng_() % std::size(kModes)];
    if (free.size() < m.members) return;
    std::shuffle(free.begin(), free.end(), rng_);
    free.resize(m.members);
    std::string ids;
    for (int id : free) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    std::lock_guard<std::mutex> io(io_mu_);
    json result;
    if (!command({"create", "dg", "-q", m.mode, ids}, &result)) return unchanged(v, std::string("create dg ") + m.mode);
    const int dg = num(result, "DgId");
    View after = view();
    if (dg < 0 || !after.dgs.count(dg))
      return fault(std::string("create dg ") + m.mode + " " + ids + " answered success but the group is not listed\n" +
                   result.dump() + "\n" + after.dump());
    bool members_ok = true;
    for (int id : free) members_ok = members_ok && after.pds.count(id) && after.pds.at(id).dg == dg;
    if (!members_ok) fault("create dg: not every member drive names DG" + std::to_string(dg) + "\n" + after.dump());
    bool touched = false;
    for (int id : free) touched = touched || impaired(drive_of(after.pds[id].guid));
    const std::string state = after.dgs.at(dg).state;
    if (!touched && (state == "FAILED" || state == "OFFLINE" || state.empty()))
      fault("create dg " + ids + " answered success but DG" + std::to_string(dg) + " is " + state + "\n" + after.dump());
    others_unchanged(v, after, "create dg", "DG" + std::to_string(dg));
  }
  void delete_dg(const View& v) {
    if (v.dgs.empty()) return;
    auto it = v.dgs.begin();
    std::advance(it, static_cast<long>(rng_() % v.dgs.size()));
    const int dg = it->first;
    std::lock_guard<std::mutex> io(io_mu_);
    if (!command({"delete", "dg", std::to_string(dg)})) return unchanged(v, "delete dg " + std::to_string(dg));
    const View after = view();
    if (after.dgs.count(dg)) return fault("delete dg " + std::to_string(dg) + " answered success but it is listed");
    for (const auto& [id, p] : after.pds)
      if (p.dg == dg) fault("delete dg " + std::to_string(dg) + " answered success but PD" + std::to_string(id) + " still names it");
    others_unchanged(v, after, "delete dg", "DG" + std::to_string(dg));
  }

  // ---- virtual drives ----
  void create_vd(const View& v) {
    if (v.dgs.empty()) return;
    auto it = v.dgs.begin();
    std::advance(it, static_cast<long>(rng_() % v.dgs.size()));
    const int dg = it->first;
    const std::string size = std::to_string(8 << (rng_() % 3)) + "MiB";
    std::lock_guard<std::mutex> io(io_mu_);
    json result;
    if (!command({"create", "vd", std::to_string(dg), size}, &result))
      return unchanged(v, "create vd " + std::to_string(dg) + " " + size);
    const int vd = num(result, "VdId");
    const View after = view();
    if (vd < 0 || !after.vds.count({dg, vd}))
      return fault("create vd " + std::to_string(dg) + " answered success but no new VD is listed\n" + result.dump() +
                   "\n" + after.dump());
    others_unchanged(v, after, "create vd", "VD" + std::to_string(dg) + "/" + std::to_string(vd));
    if (!serving(after.dgs.at(dg).state)) {
      note("  DG" + std::to_string(dg) + " is " + after.dgs.at(dg).state + ": the unit is not judged");
      return;
    }
    if (!vorla::e2e::wait_until([&] { return unit_listed(dg, vd); }, 60s))
      return fault("create vd answered success but the unit of VD" + std::to_string(dg) + "/" + std::to_string(vd) +
                   " does not come");
    bool ok = false;
    const std::string first = read_blocks(dg, vd, 0, kStampBlocks, &ok);
    if (ok && first.find(kStampMagic) != std::string::npos && opt_.tolerate_stale_vd) {
      note("KNOWN FAULT: the new VD" + std::to_string(dg) + "/" + std::to_string(vd) + " shows an earlier drive's stamp");
      ++known_;
    } else if (ok && first.find(kStampMagic) != std::string::npos)
      return fault("the new VD" + std::to_string(dg) + "/" + std::to_string(vd) + " shows an earlier drive's stamp: " +
                   first.substr(0, 48));
    const std::string s = stamp(opt_.seed, dg, vd, ++incarnation_);
    if (!write_blocks(dg, vd, 0, s)) {
      if (!any_fault()) fault("the stamp of the new VD" + std::to_string(dg) + "/" + std::to_string(vd) + " cannot be written");
      return;
    }
    const std::string back = read_blocks(dg, vd, 0, kStampBlocks, &ok);
    if (ok && back != s) return fault("the new VD's stamp reads back otherwise");
    if (!ok && !any_fault()) return fault("the new VD's stamp cannot be read back");
    stamps_[{dg, vd}] = s;
  }
  void delete_vd(const View& v) {
    if (v.vds.empty()) return;
    auto it = v.vds.begin();
    std::advance(it, static_cast<long>(rng_() % v.vds.size()));
    const auto [dg, vd] = it->first;
    std::lock_guard<std::mutex> io(io_mu_);
    if (!command({"delete", "vd", std::to_string(dg), std::to_string(vd)}))
      return unchanged(v, "delete vd " + std::to_string(dg) + " " + std::to_string(vd));
    stamps_.erase({dg, vd});
    const View after = view();
    if (after.vds.count({dg, vd})) return fault("delete vd answered success but it is listed");
    others_unchanged(v, after, "delete vd", "VD" + std::to_string(dg) + "/" + std::to_string(vd));
    if (vorla::e2e::wait_until([&] { return !unit_listed(dg, vd); }, 30s)) return;
    fault("delete vd answered success but the unit of VD" + std::to_string(dg) + "/" + std::to_string(vd) + " stays");
  }

  // ---- edits ----
  void edit_dg(const View& v) {
    if (v.dgs.empty()) return;
    auto it = v.dgs.begin();
    std::advance(it, static_cast<long>(rng_() % v.dgs.size()));
    static const char* kSpeeds[] = {"low", "normal", "high"};
    if (!command({"edit", "dg", std::to_string(it->first), "rebuild_speed", kSpeeds[rng_() % 3]}))
      return unchanged(v, "edit dg");
    others_unchanged(v, view(), "edit dg", "");
  }
  void hotspare(const View& v) {
    std::vector<int> candidates;
    for (const auto& [id, p] : v.pds)
      if (p.dg < 0 || p.state == "HOTSPARE") candidates.push_back(id);
    if (candidates.empty()) return;
    const int id = candidates[rng_() % candidates.size()];
    const bool was_spare = v.pds.at(id).state == "HOTSPARE";
    std::string target = "none";
    if (!was_spare) target = !v.dgs.empty() && rng_() % 2 ? std::to_string(v.dgs.begin()->first) : "global";
    if (!command({"edit", "pd", std::to_string(id), "hotspare", target})) return unchanged(v, "edit pd hotspare");
    const View after = view();
    if (!after.pds.count(id)) return fault("edit pd " + std::to_string(id) + " hotspare: the drive is gone");
    const std::string state = after.pds.at(id).state;
    // A new spare may be taken at once into a group short of a member.
    if (target != "none" && state != "HOTSPARE" && after.pds.at(id).dg < 0)
      fault("edit pd " + std::to_string(id) + " hotspare " + target + " answered success but the drive is " + state);
    if (target == "none" && state == "HOTSPARE")
      fault("edit pd " + std::to_string(id) + " hotspare none answered success but the drive is still a spare");
    others_unchanged(v, after, "edit pd hotspare", "");
  }
  void start_cc(const View& v) {
    if (v.dgs.empty()) return;
    auto it = v.dgs.begin();
    std::advance(it, static_cast<long>(rng_() % v.dgs.size()));
    if (!command({"start", "cc", "manual_task", std::to_string(it->first)})) return unchanged(v, "start cc");
    others_unchanged(v, view(), "start cc", "");
  }

  // ---- the server stopped and started ----
  bool start_again(const View& before, const std::string& what) {
    if (!road_->start_server()) {
      fault(what + ": the server does not start again");
      return false;
    }
    const View after = view();
    if (after.shape() != before.shape())
      fault(what + ": the server came back with other objects:\nbefore\n" + before.dump() + "after\n" + after.dump());
    return true;
  }
  void restart(const View& v, bool kill) {
    std::lock_guard<std::mutex> io(io_mu_);
    note(kill ? "kill -9 the server, start it" : "stop the server, start it");
    const int rc = kill ? road_->kill_server() : road_->signal_server(SIGINT, 120s);
    if (!kill && rc != 0) fault("the server's clean stop ended with " + std::to_string(rc));
    start_again(v, kill ? "kill and start" : "stop and start");
  }
  void restart_stop(const View& v) { restart(v, false); }
  void restart_kill(const View& v) { restart(v, true); }
  void restore(const View& v) {
    std::lock_guard<std::mutex> io(io_mu_);
    note("stop the server, restore config --auto, start it");
    const int rc = road_->signal_server(SIGINT, 120s);
    if (rc != 0) fault("the server's clean stop ended with " + std::to_string(rc));
    const auto conf = road_->product_dir() / "conf/vorla.conf";
    const std::string file = vorla::e2e::slurp(conf);
    const bool restored = command({"restore", "config", "--auto"});
    if (!restored && vorla::e2e::slurp(conf) != file) fault("restore config failed but changed vorla.conf");
    start_again(v, "restore and start");
  }

  // ---- faults on the machine ----
  bool any_fault() const { return !faulted_.empty(); }
  std::string pick_drive() { return drives_[rng_() % drives_.size()]; }
  void pull(const View&) {
    if (any_fault()) return;
    const std::string d = pick_drive();
    note("unplug " + d);
    if (road_->simctl({"unplug", d}).exit_code != 0) return fault("unplug " + d + " refused");
    pulled_.insert(d);
    faulted_[d] = {step_ + 1 + static_cast<int>(rng_() % 3), "plug"};
  }
  void slow(const View&) {
    if (any_fault()) return;
    const std::string d = pick_drive();
    const std::string ms = std::to_string(20 + rng_() % 200);
    note("slow " + d + " " + ms + " ms");
    if (road_->simctl({"slow", d, ms}).exit_code != 0) return fault("slow " + d + " refused");
    faulted_[d] = {step_ + 1 + static_cast<int>(rng_() % 2), "slow"};
  }
  void ioerr(const View&) {
    if (any_fault()) return;
    const std::string d = pick_drive();
    const bool reads = rng_() % 2 == 0;
    const std::string rule = std::string("nvme=") + (reads ? "read" : "write") + " drive=" + d + " lba=0-100000000 error=" +
                             std::to_string(reads ? 0x281 : 0x280);
    note("fault add " + rule);
    if (road_->simctl({"fault", "add", rule}).exit_code != 0) return fault("fault add " + rule + " refused");
    faulted_[d] = {step_ + 1 + static_cast<int>(rng_() % 2), "clear"};
  }
  void undo_due_faults() {
    for (auto it = faulted_.begin(); it != faulted_.end();) {
      const auto& [d, f] = *it;
      if (f.until > step_) {
        ++it;
        continue;
      }
      if (f.undo == "plug") {
        note("plug " + d);
        if (road_->simctl({"plug", d}).exit_code != 0) fault("plug " + d + " refused");
        pulled_.erase(d);
      } else if (f.undo == "slow") {
        note("slow " + d + " 0");
        road_->simctl({"slow", d, "0"});
      } else {
        note("fault clear");
        road_->simctl({"fault", "clear"});
      }
      it = faulted_.erase(it);
    }
  }

  // ---- the stamps ----
  void check_stamps() {
    std::lock_guard<std::mutex> io(io_mu_);
    const View v = view();
    for (auto it = stamps_.begin(); it != stamps_.end();) {
      const auto [dg, vd] = it->first;
      const std::string name = "VD" + std::to_string(dg) + "/" + std::to_string(vd);
      if (!v.vds.count({dg, vd})) {
        fault(name + " is gone though no command deleted it\n" + v.dump());
        return;
      }
      const std::string state = v.dgs.count(dg) ? v.dgs.at(dg).state : "";
      ++it;
      if (!serving(state)) continue;
      bool ok = false;
      std::string back;
      // A group that just came back may take a moment to present its unit again.
      vorla::e2e::wait_until([&] {
        back = read_blocks(dg, vd, 0, kStampBlocks, &ok);
        return ok;
      }, any_fault() ? 5s : 60s);
      if (ok && back != stamps_[{dg, vd}]) return fault(name + " reads its stamp back otherwise (DG " + state + ")");
      if (!ok && !any_fault()) return fault(name + "'s stamp cannot be read while DG" + std::to_string(dg) + " is " + state);
    }
  }

  struct Fault {
    int until = 0;      // the step before which it is undone
    std::string undo;   // "plug", "slow", "clear"
  };

  Options opt_;
  std::mt19937_64 rng_;
  std::unique_ptr<Road> road_;
  std::vector<std::string> drives_;
  int step_ = 0;
  int succeeded_ = 0, refused_ = 0;
  int incarnation_ = 0;
  int known_ = 0;  // tolerated faults (--tolerate-stale-vd)
  std::set<std::string> pulled_;
  std::map<std::string, Fault> faulted_;  // drive -> how and when its fault ends

  std::mutex io_mu_;  // the writer's write-and-read-back against commands that change the units
  std::map<std::pair<int, int>, std::string> stamps_;  // GUARDED_BY(io_mu_): (dg, vd) -> its stamp
  std::thread writer_;
  std::atomic<bool> stop_writer_{false};
  std::atomic<uint64_t> writer_rounds_{0};

  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::atomic<bool> failed_{false};
  std::string first_fault_;
};

int usage(const char* msg) {
  std::cerr << "mgmt_soak: " << msg << "\n"
            << "usage: mgmt_soak [--seed N] [--steps N | --duration SECONDS] [--drive-mib N] [--tolerate-stale-vd] "
               "[--verbose]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 0; i < argc; ++i) opt.command_line += (i ? " " : "") + std::string(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--verbose") {
      opt.verbose = true;
    } else if (a == "--tolerate-stale-vd") {
      opt.tolerate_stale_vd = true;
    } else if ((a == "--seed" || a == "--steps" || a == "--duration" || a == "--drive-mib") && (v = value())) {
      const uint64_t n = std::strtoull(v, nullptr, 10);
      if (a == "--seed") opt.seed = n;
      if (a == "--steps") opt.steps = static_cast<int>(n);
      if (a == "--duration") opt.duration_s = static_cast<int>(n);
      if (a == "--drive-mib") opt.drive_mib = n;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (opt.steps == 0 && opt.duration_s == 0) opt.steps = 20;
  return Soak(opt).run();
}
