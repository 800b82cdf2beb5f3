// The fault soak's action kinds: one row each, from which the command line's --actions, a step's draw (the
// lots and when a kind may be drawn) and what the step then does all come. The order is the order a step
// offers them in, which a seed's draws depend on: a new kind goes at the end.
#include "tests/soak/fault_soak.h"

namespace vorla::soak {

const std::vector<Soak::Action>& Soak::actions() {
  // The group may lose one more member, and has a healthy one to lose.
  constexpr auto room = [](Soak& s, const Step& t) { return t.bad < s.level_.budget && !t.healthy.empty(); };
  static const std::vector<Action> kActions{
      // The load's kinds: writers, a reader, a flusher.
      {"write", 0, nullptr, nullptr},
      {"read", 0, nullptr, nullptr},
      {"flush", 0, nullptr, nullptr},
      {"pull", 3, room, [](Soak& s, Step& t) { s.act_pull(t.rng, t.healthy); }},
      {"marker", 2, room, [](Soak& s, Step& t) { s.act_marker(t.rng, t.healthy); }},
      {"slow", 2, room, [](Soak& s, Step& t) { s.act_slow(t.rng, t.healthy); }},
      {"slowpast", 1, room,
       [](Soak& s, Step& t) {
         s.judge_wait_ = true;
         s.act_slow_past_timeout(t.rng, t.healthy);
       }},
      {"ioerr", 2, room, [](Soak& s, Step& t) { s.act_ioerr(t.rng, t.healthy); }},
      {"killback", 1, room, [](Soak& s, Step& t) { s.act_kill_back(t.rng, t.healthy); }},
      {"pull2", 2,
       [](Soak& s, const Step& t) { return s.level_.budget - t.bad >= 2 && t.healthy.size() >= 2; },
       [](Soak& s, Step& t) { s.act_pull_two(t.rng, t.healthy); }},
      {"return", 4, [](Soak& s, const Step&) { return !s.pulled_.empty(); },
       [](Soak& s, Step& t) { s.act_return(t.rng); }},
      // A parity group with a member to spare for the errors once the others are pulled to the budget (or one
      // pulled already to return), and no hot spare that would rebuild first.
      {"readerr", 2,
       [](Soak& s, const Step& t) {
         return s.level_.parity && !s.spare_ready() && !t.healthy.empty() &&
                t.healthy.size() > static_cast<size_t>(std::max(0, s.level_.budget - t.bad)) &&
                (t.bad < s.level_.budget || !s.pulled_.empty());
       },
       [](Soak& s, Step& t) { s.act_read_error_rebuild(t.rng, t.healthy); }},
      {"shared", 1, [](Soak&, const Step& t) { return t.bad == 0; },
       [](Soak& s, Step& t) { s.act_shared_failure(t.rng); }},
      {"spare", 2, [](Soak& s, const Step&) { return !s.spare_candidates().empty(); },
       [](Soak& s, Step& t) { s.act_spare(t.rng); }},
      {"stop", 1, [](Soak&, const Step&) { return true; }, [](Soak& s, Step& t) { s.act_restart(t.rng, false); }},
      {"kill", 1, [](Soak&, const Step&) { return true; }, [](Soak& s, Step& t) { s.act_restart(t.rng, true); }},
      // The levels whose members out of service come back current (no parity written around them); a hot
      // spare would take the first pulled member's place and the group would not go out of service.
      {"offline", 2, [](Soak& s, const Step& t) { return t.bad == 0 && !s.level_.parity && !s.spare_ready(); },
       [](Soak& s, Step& t) { s.act_offline(t.rng); }},
      // On an episode's last step, one time in two (the coin is thrown whether the group initialises or not).
      {"overbudget", kAlone, [](Soak&, const Step& t) { return t.last && t.rng() % 2 == 0 && !t.initialising; },
       [](Soak& s, Step& t) { s.act_overbudget(t.rng); }},
      {"initpull", kAlone, [](Soak&, const Step& t) { return t.initialising; },
       [](Soak& s, Step& t) { s.act_init_pull(t.rng); }},
  };
  return kActions;
}

}  // namespace vorla::soak
