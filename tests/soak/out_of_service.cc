// Fault-soak actions that take the group out of service and back: every member failing together, more
// members lost than the level survives, a member pulled during the initialisation, and members pulled until
// a RAID0 or mirror group stops serving. Acknowledged data must survive them.
#include <algorithm>
#include <cinttypes>

#include "tests/soak/fault_soak.h"

namespace vorla::soak {

// Every member fails at once under the load, from one cause (write faults on every drive, as when the
// file system under the images fills up). A redundant group gives its members up and goes FAILED, and host
// requests fail. Once the cause is gone the administrator's way back: "marker good" on each member, rescue
// mode (which must read every block as acknowledged, from the members as they stand), then "marker
// forced_online" (refused while a member that missed writes is still being rebuilt), and the group is
// OPTIMAL and writable again. A RAID0 group keeps its members (see shared_failure_kept_in).
// The load pauses from the failure until the group takes writes again. One write meets the fault on every
// member at once: if the write-back cache acknowledged it, it is kept and written when the group takes
// writes again, and must read back at every stage like any other acknowledged write.
void Soak::act_shared_failure(std::mt19937_64& rng) {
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

void Soak::shared_failure_way_back(std::mt19937_64& rng, Console& con) {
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
void Soak::shared_failure_kept_in(std::mt19937_64& rng, Console& con, bool acked) {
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

void Soak::act_overbudget(std::mt19937_64& rng) {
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

// A member pulled while the group initialises: the group goes OFFLINE (the initialisation rule), and once
// the member is back it is rebuilt and the initialisation goes on. Everything acknowledged stays.
void Soak::act_init_pull(std::mt19937_64& rng) {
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
void Soak::act_offline(std::mt19937_64& rng) {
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
void Soak::come_back_in_service(const std::string& what) {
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

}  // namespace vorla::soak
