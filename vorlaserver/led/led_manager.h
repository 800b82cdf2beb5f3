// The LED manager: shows every physical drive's state on its bay's indicators (PCIe slot power and
// attention indicators, the slot's NPEM control register, or the management controller through IPMI on
// machines whose LED configuration names that vendor), and plays blinking ("special") patterns on a
// lighter thread in 125 ms ticks, cycles of 8.
//
// One process-wide instance (instance()). Drives call load_slot_reg / slot_of_bdf when they are set up,
// update_pd_led and locate_pd_led when their state or locating flag changes, set_pd_led(LP_FAILURE) for a
// drive found missing, and clear_pd_led when they are destroyed. The service applies configurations with
// set_config (refused with -EINVAL when it would break the manager) and clears them with clear_config.
//
// Locks: led_mutex_ (slot records, recorded patterns, pattern application) before lighter_mutex_ (blinking
// slots, each lighter tick); the lighter thread never takes led_mutex_. The profile is rewritten only
// with both held, so either one suffices to read it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vorlaserver/led/led_records.h"
#include "vorlaserver/os/vorla_handle.h"
#include "platform/mutex.h"

namespace vlapi {
class LedConfig;
}

namespace vorla {

// The largest LED configuration (serialized) that is applied and stored, whether it comes from a caller or
// from this machine's LED files: the configuration that holds it must fit every drive's 2 MiB region.
inline constexpr size_t kMaxLedConfigBytes = 64 << 10;

// Why a configuration cannot be applied (the reasons set_config names), or empty when it can.
std::string led_config_problem(const vlapi::LedConfig& conf);

class VorlaLedManager {
 public:
  // handle may be empty ("vorla handle is NULL." is logged; configuration accesses then fail).
  explicit VorlaLedManager(std::shared_ptr<VorlaHandle> handle);
  // Stops the lighter thread, then shows LP_NORMAL on every recorded slot.
  ~VorlaLedManager();
  VorlaLedManager(const VorlaLedManager&) = delete;
  VorlaLedManager& operator=(const VorlaLedManager&) = delete;

  // The process-wide manager, created with handle on the first call (later calls ignore it); its release
  // is pushed onto the process cleaner.
  static std::shared_ptr<VorlaLedManager> instance(std::shared_ptr<VorlaHandle> handle);
  static void release_instance();

  // Applies a configuration. 0, or -EINVAL with "Invalid LED config: {}" logged and nothing changed when the
  // configuration is unusable: larger than kMaxLedConfigBytes, use_conf_addr without the three states in
  // pwr_state and attn_state, use_conf_pattern without the five patterns, a pattern state outside LedState,
  // fewer led_domain than (at most 32) led_bdf entries, a special pattern of an unknown pattern, without
  // steps, with a step of 0 ms, of a type outside LedType or a state outside LedState, or with no 125 ms
  // tick.
  [[nodiscard]] int set_config(const vlapi::LedConfig& conf);
  // Marks the manager not configured ("LED config cleared"); the indicators keep what they show.
  void clear_config();
  // True while a configuration is applied.
  bool enabled() const { return enabled_.load(); }
  // Fills conf from this machine's LED files (led_config_files.h). 0 when usable; -ENOENT nothing found; -EIO a
  // chosen file could not be read (conf then holds what was read before the error and must not be
  // applied).
  [[nodiscard]] int load_led_config(vlapi::LedConfig& conf);

  // Shows the pattern of the target's drive state: failed, missing and unconfigured bad LP_FAILURE,
  // rebuild LP_REBUILD, hot spare LP_HOTSPARE, any other LP_NORMAL.
  void update_pd_led(const PdLedTarget& target);
  void locate_pd_led(const PdLedTarget& target);
  // Routes one pattern: the IPMI route (dev_bdf) on the IPMI vendor's machines, else the path route when
  // the target has no slot address, else the slot route.
  void set_pd_led(const PdLedTarget& target, vlapi::LedPattern pattern);
  // Shows LP_NORMAL by the same route, stops a blinking pattern and forgets the drive's entry.
  void clear_pd_led(const PdLedTarget& target);

  // Probes a slot and records how its indicators are written; slot < 0 keeps the recorded number.
  void load_slot_reg(PCIAddress slot_addr, int slot);
  // 0 and the recorded slot number; -ENOENT and -1 for an address without a record.
  [[nodiscard]] int slot_of_bdf(PCIAddress slot_addr, int32_t& slot) const;

  // ---- Views for diagnostics and tests.
  LedProfile profile() const;  // a copy, slot records included
  std::optional<LedSlotReg> slot_reg(PCIAddress slot_addr) const;
  std::map<PCIAddress, vlapi::LedPattern> slot_patterns() const;
  std::map<std::string, vlapi::LedPattern> path_patterns() const;
  std::map<PCIAddress, vlapi::LedPattern> dev_patterns() const;
  std::map<PCIAddress, vlapi::LedPattern> special_active() const;
  int slot_count() const;
  bool lighter_running() const { return lighter_running_.load(); }
  // Ticks the lighter thread has played since it started; waits (real time) until at least n were played.
  uint64_t lighter_ticks() const;
  void wait_lighter_ticks(uint64_t n) const;

 private:
  // Routes (each takes led_mutex_).
  void set_slot_led(PCIAddress slot_addr, vlapi::LedPattern pattern);
  void set_slot_na_led(const std::string& devpath, vlapi::LedPattern pattern);
  void set_dev_na_led(PCIAddress dev_addr, vlapi::LedPattern pattern);
  void forget_device(const std::string& devpath);
  void apply_to_all(vlapi::LedPattern pattern);
  void refresh_leds(PCIAddress filter) REQUIRES(led_mutex_);
  void set_led_pattern(PCIAddress slot_addr, vlapi::LedPattern pattern) REQUIRES(led_mutex_);
  // Take lighter_mutex_.
  void set_special_pattern(PCIAddress slot_addr, vlapi::LedPattern pattern, const LedSlotReg& reg);
  void unset_special_pattern(PCIAddress slot_addr);

  // Mechanisms (led_mechanisms.cc).
  // May create and fill the slot's record.
  bool probe_slot_led(PCIAddress slot_addr) REQUIRES(led_mutex_);
  // With the encodings of `profile`: profile_ (under led_mutex_) or lighter_profile() (under lighter_mutex_).
  void set_led_state(const LedProfile& profile, PCIAddress slot_addr, const LedSlotReg& reg, vlapi::LedState pwr,
                     vlapi::LedState attn);
  void set_npem_state(PCIAddress slot_addr, const LedSlotReg& reg, vlapi::LedPattern pattern);
  void pci_config_update(PCIAddress addr, uint32_t offset, uint32_t mask, uint32_t value, uint32_t width);

  // The lighter thread's body and one tick of it.
  void led_lighter_thread();
  // The profile as the lighter reads it, under lighter_mutex_ alone: every write of what the lighter reads
  // (all but slot_regs) holds both locks, which the analysis cannot state.
  const LedProfile& lighter_profile() const REQUIRES(lighter_mutex_) NO_THREAD_SAFETY_ANALYSIS { return profile_; }
  void lighter_tick(int tick);
  void start_lighter();
  void stop_lighter();

  std::shared_ptr<VorlaHandle> handle_;
  std::atomic<bool> enabled_{false};

  mutable platform::Mutex led_mutex_;
  // Written with led_mutex_ and lighter_mutex_ held (led_mutex_ first), read with either; slot_regs only
  // with led_mutex_. The lighter reads it through lighter_profile().
  LedProfile profile_ GUARDED_BY(led_mutex_);
  std::map<PCIAddress, vlapi::LedPattern> slot_patterns_ GUARDED_BY(led_mutex_);
  std::map<std::string, vlapi::LedPattern> path_patterns_ GUARDED_BY(led_mutex_);
  std::map<PCIAddress, vlapi::LedPattern> dev_patterns_ GUARDED_BY(led_mutex_);
  int slot_count_ GUARDED_BY(led_mutex_) = 0;

  mutable platform::Mutex lighter_mutex_;
  std::map<PCIAddress, vlapi::LedPattern> special_active_ GUARDED_BY(lighter_mutex_);
  std::map<PCIAddress, LedSlotReg> special_regs_ GUARDED_BY(lighter_mutex_);

  platform::Mutex thread_mutex_;  // starting and stopping the lighter thread
  std::thread lighter_thread_;
  std::atomic<bool> lighter_running_{false};
  mutable platform::Mutex tick_mutex_;  // the lighter's sleep and tick count
  mutable std::condition_variable tick_cv_;
  uint64_t ticks_played_ GUARDED_BY(tick_mutex_) = 0;
};

// Sends one drive's state to the management controller (generation, drive map, set state). Always 0;
// failures are logged. The server generation is learned once per process.
[[nodiscard]] int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state);
// Forgets the learned server generation (tests).
void dell_reset_server_generation();

}  // namespace vorla
