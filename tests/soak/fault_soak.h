// The randomized fault soak of the whole system as real processes (the simulated machine,
// `vorla_server debug`, `vorlactl`), driven by a seed: its options, the soak itself and the table of the
// action kinds a step draws from (fault_actions.cc).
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
//              [--actions A,B,... | all | all,-A,...]
//              [--episode-steps N] [--writers N] [--region-mib N] [--drive-mib N] [--verbose]
// The action kinds are the names of the action table (fault_actions.cc); every kind is on by default.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "tests/soak/console.h"
#include "tests/soak/fault_model.h"
#include "wire/raid_level.h"

namespace vorla::soak {

using nlohmann::json;
using vorla::e2e::Road;
using vorla::e2e::RunResult;
using vorla::e2e::num;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Level {
  std::string mode;  // the level's name, as vorlactl takes it
  int members;
  int budget;  // members the level may lose and still serve every block
  bool parity;
};

// A group of the level's fewest members (RAID10: two mirror pairs), with the level's facts.
inline Level soak_level(uint8_t mode, int members = 0) {
  const vorla::RaidLevel l = vorla::raid_level(mode);
  if (members == 0) members = l.min_members;
  return Level{l.name, members, l.losses_survived(members), l.parity > 0};
}

inline const std::vector<Level> kLevels{soak_level(vorla::kRaid1), soak_level(vorla::kRaid5), soak_level(vorla::kRaid6),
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
  std::set<std::string> actions;  // the action kinds on offer (main: every kind unless told otherwise)
  bool verbose = false;
  std::string command_line;
};

class Soak {
 public:
  explicit Soak(Options o) : opt_(std::move(o)) {}
  int run();

  // What a step draws its action from: the group's members as the step begins.
  struct Step {
    std::mt19937_64& rng;
    std::vector<size_t> healthy;  // members serving without a fault
    int bad;                      // members the group is short, as the budget counts them
    bool last;                    // the episode's last step
    bool initialising;            // the group initialises in the background
  };
  // One action kind: its name (on the command line and in the log), its lots in a step's draw, when it
  // may be drawn, and what it does while the load runs. Weight 0: a kind of the load (write, read, flush),
  // never drawn; kAlone: when eligible, the step's only choice.
  struct Action {
    const char* name;
    int weight;
    bool (*eligible)(Soak&, const Step&);
    void (*run)(Soak&, Step&);
  };
  static constexpr int kAlone = -1;
  // Every action kind, in the order a step offers them (fault_actions.cc).
  static const std::vector<Action>& actions();

 private:
  int run_episodes();
  bool finished(Clock::time_point start) const;
  bool has(const char* action) const;
  void note(const std::string& text);
  void fault(const std::string& s, bool first = false);
  template <class... A>
  static std::string fmt(const char* f, A... a) {
    return Model::fmt_line(f, a...);
  }
  int report();
  void keep_server_log();
  // ---- the episode: a fresh machine with one group
  bool run_episode(int episode, const Level& lv, Clock::time_point start);
  bool init_episode(int episode, const Level& lv) const;
  bool setup(const Level& lv);
  bool setup_initialising(const Level& lv);
  bool fill_region();
  bool finish_episode();
  // ---- the server through vorlactl
  bool ctl_ok(const std::vector<std::string>& args);
  json rows(const char* what);
  json group();
  bool wait_group(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit);
  bool wait_unit(std::chrono::seconds limit, uint64_t* blocks = nullptr);
  // The drives as the server sees them: nvme index -> (PD id, state, DG id).
  struct Pd {
    int id, dg;
    std::string state;
  };
  std::map<size_t, Pd> drives();
  int impaired(std::vector<size_t>* healthy);
  std::set<size_t> spares();
  bool spare_ready();
  std::vector<int> spare_candidates();
  bool check_server_alive();
  // ---- requests of the load and the checks
  bool write_once(Console& con, uint64_t lba, uint32_t n, bool* acked = nullptr);
  bool read_once(Console& con, uint64_t lba, uint32_t n, const char* when);
  bool flush_once(Console& con);
  void took(Clock::time_point start);
  void verify(const char* when);
  // ---- the load: writers, a reader and a flusher until stopped
  void load_thread(int which, uint64_t seed);
  void start_load(uint64_t seed);
  void stop_load();
  // ---- a step
  void sleep_ms(std::mt19937_64& rng, uint64_t lo, uint64_t hi);
  void run_step(std::mt19937_64& rng, bool last);
  std::string drive_name(size_t i) const;
  bool simctl_ok(const std::vector<std::string>& args);
  bool wait_rebuilt(std::chrono::seconds limit);
  // ---- the actions (fault_actions.cc: when each is drawn)
  // a member at a time (member_faults.cc)
  void act_pull(std::mt19937_64& rng, const std::vector<size_t>& healthy);
  void act_pull_two(std::mt19937_64& rng, std::vector<size_t> healthy);
  void act_read_error_rebuild(std::mt19937_64& rng, std::vector<size_t> healthy);
  void act_return(std::mt19937_64& rng);
  void act_spare(std::mt19937_64& rng);
  void act_marker(std::mt19937_64& rng, const std::vector<size_t>& healthy);
  void act_slow(std::mt19937_64& rng, const std::vector<size_t>& healthy);
  void act_slow_past_timeout(std::mt19937_64& rng, const std::vector<size_t>& healthy);
  void act_ioerr(std::mt19937_64& rng, const std::vector<size_t>& healthy);
  void note_member_state(size_t i, const char* what, bool may_drop, const std::set<size_t>& spares_before);
  // the server stopped or killed (restarts.cc)
  void act_kill_back(std::mt19937_64& rng, const std::vector<size_t>& healthy);
  void act_restart(std::mt19937_64& rng, bool kill, const std::function<void()>& while_down = {});
  bool kept_out_after_kill();
  // the group out of service and back (out_of_service.cc)
  void act_shared_failure(std::mt19937_64& rng);
  void shared_failure_way_back(std::mt19937_64& rng, Console& con);
  void shared_failure_kept_in(std::mt19937_64& rng, Console& con, bool acked);
  void act_overbudget(std::mt19937_64& rng);
  void act_init_pull(std::mt19937_64& rng);
  void act_offline(std::mt19937_64& rng);
  void come_back_in_service(const std::string& what);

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
  bool judge_wait_ = false;           // the step's action wants its longest request judged
  std::mutex log_mu_;
  std::vector<std::string> log_, faults_;
  std::string server_log_;
  const Clock::time_point began_ = Clock::now();
};

}  // namespace vorla::soak
