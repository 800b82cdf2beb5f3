// Fault-soak actions on one member at a time, within the level's budget: pulls and returns, a hot spare,
// marker offline and online, slow members, I/O errors, and read errors during a rebuild with no redundancy
// left.
#include <algorithm>
#include <cinttypes>
#include <thread>

#include "tests/soak/fault_soak.h"

namespace vorla::soak {

void Soak::act_pull(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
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
void Soak::act_pull_two(std::mt19937_64& rng, std::vector<size_t> healthy) {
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
void Soak::act_read_error_rebuild(std::mt19937_64& rng, std::vector<size_t> healthy) {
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

void Soak::act_return(std::mt19937_64& rng) {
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

void Soak::act_spare(std::mt19937_64& rng) {
  std::vector<int> c = spare_candidates();
  if (c.empty()) return;
  const int id = c[rng() % c.size()];
  note(fmt("  edit pd %d hotspare 0", id));
  ctl_ok({"edit", "pd", std::to_string(id), "hotspare", "0"});
  // A degraded group takes the new spare at once.
  if (!wait_rebuilt(60s) && !failed_) note("  the group is not OPTIMAL 60 s after the spare: " + group().dump());
}

void Soak::act_marker(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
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

void Soak::act_slow(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
  const size_t i = healthy[rng() % healthy.size()];
  const uint64_t ms = 50 + rng() % 1500;
  const std::set<size_t> spares_before = spares();
  note(fmt("  slow %s %" PRIu64 " ms", drive_name(i).c_str(), ms));
  if (!simctl_ok({"slow", drive_name(i), std::to_string(ms)})) return;
  sleep_ms(rng, 1000, 4000);
  simctl_ok({"slow", drive_name(i), "0"});
  note_member_state(i, "slow", false, spares_before);
}

// A member answers every command 2 s late for longer than the host waits for a request (30 s), the load
// running: no request may fail or take half the host's time-out (run_step), the member is given up
// (MISSING) well before the host's time-out, and once the drive is fast again it comes back by itself and
// the group rebuilds to OPTIMAL.
void Soak::act_slow_past_timeout(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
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

void Soak::act_ioerr(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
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
void Soak::note_member_state(size_t i, const char* what, bool may_drop, const std::set<size_t>& spares_before) {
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

}  // namespace vorla::soak
