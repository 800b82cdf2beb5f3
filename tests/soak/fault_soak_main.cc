// fault_soak: the randomized fault soak of the whole system (fault_soak.h tells what it does); the command
// line.
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/soak/fault_soak.h"

namespace vorla::soak {
namespace {

// Empty pieces are dropped, so "a,,b" gives two words and an empty string none. The option loop
// relies on this when it looks at w[0].
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string w;
  while (std::getline(in, w, ',')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// Returns 2, so a bad command line can be told from a run that found a fault (1) or none (0).
int usage(const char* msg) {
  std::fprintf(stderr,
               "fault_soak: %s\nusage: fault_soak [--seed N] [--steps N | --duration SECONDS] [--levels L,...] "
               "[--actions A,... | all | all,-A,...] [--episode-steps N] [--writers N] [--region-mib N] [--drive-mib N] [--verbose]\nactions:",
               msg);
  for (const auto& a : Soak::actions()) std::fprintf(stderr, " %s", a.name);
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace
}  // namespace vorla::soak

int main(int argc, char** argv) {
  using namespace vorla::soak;
  Options o;
  for (const auto& a : Soak::actions()) o.actions.insert(a.name);
  for (int i = 0; i < argc; ++i) o.command_line += (i ? " " : "") + std::string(argv[i]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the text after '=', or else consumes the next argument by advancing i, so an option
    // may call it only once. With nothing left it gives "", on which the number parsers throw.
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
        // At least one step: an episode without steps would never advance step_, and the run would
        // never count as finished.
        o.episode_steps = std::max(1, std::stoi(value()));
      } else if (key == "--writers") {
        o.writers = std::max(1, std::stoi(value()));
      } else if (key == "--region-mib") {
        o.region_mib = std::max(1ull, std::stoull(value()));
      } else if (key == "--drive-mib") {
        // The last 64 MiB of a drive hold the configuration, so 72 leaves 8 MiB for data.
        o.drive_mib = std::max(72ull, std::stoull(value()));
      } else if (key == "--verbose" || key == "-v") {
        o.verbose = true;
      } else if (key == "--actions") {
        // Kinds by name; "all" for every kind, "-name" to take one out again.
        o.actions.clear();
        // Words apply from left to right: "all,-pull" leaves out pull, while "-pull,all" ends with
        // every kind.
        for (const auto& w : split(value())) {
          if (w == "all") {
            for (const auto& k : Soak::actions()) o.actions.insert(k.name);
            continue;
          }
          const bool out = w[0] == '-';
          const std::string name = out ? w.substr(1) : w;
          const auto& kinds = Soak::actions();
          if (std::none_of(kinds.begin(), kinds.end(), [&](const Soak::Action& k) { return name == k.name; })) {
            return usage(("unknown action " + name).c_str());
          }
          if (out) {
            o.actions.erase(name);
          } else {
            o.actions.insert(name);
          }
        }
      } else if (key == "--levels") {
        o.levels.clear();
        for (const auto& w : split(value())) {
          auto it = std::find_if(kLevels.begin(), kLevels.end(), [&](const Level& l) { return l.mode == w; });
          if (it == kLevels.end()) return usage(("unknown level " + w).c_str());
          // Repeats are kept and weigh the rotation: with RAID1,RAID1,RAID5 two of three
          // successive episodes use RAID1.
          o.levels.push_back(*it);
        }
        // The episode loop takes an index modulo the number of levels, so the list must not be
        // empty.
        if (o.levels.empty()) return usage("no level");
      } else {
        return usage(("unknown argument " + a).c_str());
      }
    } catch (const std::exception&) {
      return usage(("bad value for " + key).c_str());
    }
  }
  // With neither limit given, 12 steps make two full episodes of the default six. If both are
  // given, finished() goes by the steps alone.
  if (o.steps <= 0 && o.duration_s <= 0) o.steps = 12;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Soak(std::move(o)).run();
}
