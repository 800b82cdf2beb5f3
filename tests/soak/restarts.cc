// Fault-soak actions on the server: a clean stop or a SIGKILL and a start, and a kill while a pulled member
// is plugged back.
#include <signal.h>

#include "tests/soak/fault_soak.h"

namespace vorla::soak {

// A member pulled, the load writing on without it; then the server killed and the member plugged back
// while it is down. Every block must read back as written: the member missed writes and must not be
// served as it stands.
void Soak::act_kill_back(std::mt19937_64& rng, const std::vector<size_t>& healthy) {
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

void Soak::act_restart(std::mt19937_64& rng, bool kill, const std::function<void()>& while_down) {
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
bool Soak::kept_out_after_kill() {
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

}  // namespace vorla::soak
