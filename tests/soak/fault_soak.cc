// The fault soak's course: episodes of a fresh machine with one group, their steps (a load, one action drawn
// from the action table, the whole region judged after it), the requests of the load and the report.
#include "tests/soak/fault_soak.h"

#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace vorla::soak {

int Soak::run() {
  try {
    return run_episodes();
  } catch (const std::exception& e) {
    fault(std::string("the harness stopped on an exception: ") + e.what());
    keep_server_log();
    finish_episode();
    return report();
  }
}

int Soak::run_episodes() {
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

bool Soak::finished(Clock::time_point start) const {
  if (opt_.steps > 0) return step_ >= opt_.steps;
  return step_ > 0 && Clock::now() - start >= std::chrono::seconds(opt_.duration_s);
}

bool Soak::has(const char* action) const { return opt_.actions.count(action) != 0; }

void Soak::note(const std::string& text) {
  const double t = std::chrono::duration<double>(Clock::now() - began_).count();
  const std::string s = fmt("%7.1f ", t) + text;
  std::lock_guard<std::mutex> l(log_mu_);
  log_.push_back(s);
  if (opt_.verbose) std::fprintf(stderr, "%s\n", s.c_str());
}

// first: the root of what follows (the server's death), listed before the failures it caused.
void Soak::fault(const std::string& s, bool first) {
  std::lock_guard<std::mutex> l(log_mu_);
  const std::string line = fmt("step %d (%s): ", step_, action_.c_str()) + s;
  if (first) {
    faults_.insert(faults_.begin(), line);
  } else if (faults_.size() < 20) {
    faults_.push_back(line);
  }
  failed_ = true;
}

int Soak::report() {
  std::lock_guard<std::mutex> l(log_mu_);
  std::fprintf(stderr, "\nfault_soak: FAULT with seed %" PRIu64 " at step %d (%s, action %s)\n", opt_.seed, step_,
               level_.mode.c_str(), action_.c_str());
  for (const auto& f : faults_) std::fprintf(stderr, "  %s\n", f.c_str());
  std::fprintf(stderr, "reproduce: %s\naction log:\n", opt_.command_line.c_str());
  for (const auto& s : log_) std::fprintf(stderr, "  %s\n", s.c_str());
  if (!server_log_.empty()) std::fprintf(stderr, "server log (end):\n%s\n", server_log_.c_str());
  return 1;
}

void Soak::keep_server_log() {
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

bool Soak::run_episode(int episode, const Level& lv, Clock::time_point start) {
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

bool Soak::setup(const Level& lv) {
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
bool Soak::fill_region() {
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
bool Soak::finish_episode() {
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

bool Soak::ctl_ok(const std::vector<std::string>& args) {
  RunResult r = road_->ctl(args);
  if (r.exit_code == 0) return true;
  std::string all;
  for (const auto& a : args) all += a + " ";
  fault("vorlactl " + all + "failed (" + std::to_string(r.exit_code) + "): " + r.out + r.err);
  return false;
}

json Soak::rows(const char* what) {
  RunResult r = road_->ctl({"list", what});
  json j = r.json();
  if (r.exit_code != 0 || j.is_discarded() || !j.contains("Result")) return json::array();
  return j["Result"];
}

json Soak::group() {
  for (const auto& g : rows("dg")) {
    if (num(g, "DgId") == 0) return g;
  }
  return json::object();
}

bool Soak::wait_group(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit) {
  return vorla::e2e::wait_until([&] { return pred(group().value("State", "")); }, limit);
}

bool Soak::wait_unit(std::chrono::seconds limit, uint64_t* blocks) {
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

std::map<size_t, Soak::Pd> Soak::drives() {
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
int Soak::impaired(std::vector<size_t>* healthy) {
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

std::set<size_t> Soak::spares() {
  std::set<size_t> out;
  for (const auto& [i, pd] : drives()) {
    if (pd.state == "HOTSPARE" && !pulled_.count(i)) out.insert(i);
  }
  return out;
}

bool Soak::spare_ready() { return !spares().empty(); }

bool Soak::check_server_alive() {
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

// acked (optional): set when the write was acknowledged and counts as such.
bool Soak::write_once(Console& con, uint64_t lba, uint32_t n, bool* acked) {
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

bool Soak::read_once(Console& con, uint64_t lba, uint32_t n, const char* when) {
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

bool Soak::flush_once(Console& con) {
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
void Soak::took(Clock::time_point start) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  int64_t seen = worst_ms_.load();
  while (ms > seen && !worst_ms_.compare_exchange_weak(seen, ms)) {
  }
}

// The whole region read back and judged, quiet.
void Soak::verify(const char* when) {
  Console con(socket_);
  for (uint64_t lba = 0; lba < region_ && !failed_; lba += 256) {
    read_once(con, lba, static_cast<uint32_t>(std::min<uint64_t>(256, region_ - lba)), when);
  }
}

void Soak::load_thread(int which, uint64_t seed) {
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

void Soak::start_load(uint64_t seed) {
  stop_load_ = false;
  if (has("write")) {
    for (int w = 0; w < opt_.writers; ++w) load_.emplace_back([this, w, seed] { load_thread(w, mix(seed + w)); });
  }
  if (has("read")) load_.emplace_back([this, seed] { load_thread(-1, mix(seed + 101)); });
  if (has("flush")) load_.emplace_back([this, seed] { load_thread(-2, mix(seed + 102)); });
}

void Soak::stop_load() {
  stop_load_ = true;
  for (auto& t : load_) t.join();
  load_.clear();
}

void Soak::sleep_ms(std::mt19937_64& rng, uint64_t lo, uint64_t hi) {
  std::this_thread::sleep_for(std::chrono::milliseconds(lo + rng() % (hi - lo + 1)));
}

void Soak::run_step(std::mt19937_64& rng, bool last) {
  Step step{rng, {}, 0, last, group().value("State", "") == "INIT"};
  step.bad = impaired(&step.healthy);
  // Each kind on offer and eligible goes into the draw with its lots. A group still initialising takes no
  // fault but the one made for it: any member out takes it out of service.
  std::vector<const Action*> choices;
  const Action* alone = nullptr;
  for (const Action& a : actions()) {
    if (a.weight == 0 || !has(a.name) || !a.eligible(*this, step)) continue;
    if (a.weight == kAlone) {
      alone = &a;
    } else {
      choices.insert(choices.end(), static_cast<size_t>(a.weight), &a);
    }
  }
  if (alone != nullptr) {
    choices.assign(1, alone);
  } else if (step.initialising) {
    choices.clear();
  }
  const uint64_t draw = rng();  // (drawn also when only the load is left, as a seed's later draws expect)
  const Action* action = choices.empty() ? nullptr : choices[draw % choices.size()];
  action_ = action ? action->name : "load";
  const uint64_t load_seed = rng();
  const std::string state = group().value("State", "?");
  note(fmt("step %d [%s, group %s, %d impaired]: %s", step_, level_.mode.c_str(), state.c_str(), step.bad,
           action_.c_str()));
  worst_ms_ = 0;
  judge_wait_ = false;
  start_load(load_seed);
  sleep_ms(rng, 200, 1200);
  if (action) action->run(*this, step);
  sleep_ms(rng, 200, 1000);
  stop_load();
  check_server_alive();
  if (judge_wait_) {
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

std::string Soak::drive_name(size_t i) const { return road_->machine().nvme.at(i).name; }

bool Soak::simctl_ok(const std::vector<std::string>& args) {
  RunResult r = road_->simctl(args);
  if (r.exit_code == 0) return true;
  std::string all;
  for (const auto& a : args) all += a + " ";
  fault("vorla_simctl " + all + "failed: " + r.err);
  return false;
}

// Waits (the load running) while the group rebuilds, up to limit; true once it is OPTIMAL.
bool Soak::wait_rebuilt(std::chrono::seconds limit) {
  return vorla::e2e::wait_until(
      [&] { return failed_ || !check_server_alive() || group().value("State", "") == "OPTIMAL"; }, limit) &&
         !failed_;
}

std::vector<int> Soak::spare_candidates() {
  std::vector<int> out;
  if (!has("spare") || !road_) return out;
  for (const auto& [i, pd] : drives()) {
    if (pd.state == "UNCONFIGURED_GOOD" && !pulled_.count(i)) out.push_back(pd.id);
  }
  return out;
}

// An initialisation episode (for "initpull"): a parity group created with background initialisation,
// its virtual drive filled and loaded while it initialises.
bool Soak::init_episode(int episode, const Level& lv) const {
  return has("initpull") && lv.parity &&
         mix(opt_.seed * 31 + static_cast<uint64_t>(episode)) % 2 == 0;
}

bool Soak::setup_initialising(const Level& lv) {
  if (!ctl_ok({"create", "dg", lv.mode, "0-" + std::to_string(lv.members - 1), "-q", "-b"})) return false;
  if (!wait_group([](const std::string& s) { return s == "INIT" || s == "OPTIMAL"; }, 60s)) {
    fault("the new group does not initialise: " + group().dump());
    return false;
  }
  (void)road_->ctl({"edit", "dg", "0", "rebuild_speed", "low"});  // a longer initialisation to pull in
  note("  group " + group().value("State", std::string("?")) + " (background initialisation)");
  return true;
}

}  // namespace vorla::soak
