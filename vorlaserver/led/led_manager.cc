// The LED manager: routes, recorded patterns, configurations and the lighter thread.
#include "vorlaserver/led/led_manager.h"

#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/cleaner.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/led/ipmi.h"
#include "vorlaserver/led/led_config_files.h"

namespace vorla {
namespace {

using vlapi::LedPattern;

// Records which LED pattern each drive should show and brings it to the hardware. set_config
// checks a configuration, copies it into the profile, loads the slot registers and starts the
// lighter thread when there are special patterns. The drive routes record a pattern by slot,
// device address or path, and refresh_leds then writes the recorded ones again. Steady patterns
// are written at once; special ones are only marked active, and the lighter thread plays them tick
// by tick. Where both are held, led_mutex_ is taken before lighter_mutex_; the reverse order could
// deadlock.
std::shared_ptr<VorlaLedManager>& instance_ptr() {
  static std::shared_ptr<VorlaLedManager> p;
  return p;
}

// Slot -1 means that no slot number is known, the same value slot_of_bdf gives for an unknown
// address.
std::string slot_text(int32_t slot) { return slot == -1 ? std::string("N/A") : std::to_string(slot); }

}  // namespace

// Returns the first problem found as text, or an empty string when the configuration can be used.
// set_config relies on it: it reads the maps with at(), which needs the key to exist, and builds
// tick tables that need at least one tick.
std::string led_config_problem(const vlapi::LedConfig& c) {
  // Stored in the configuration, which every drive's 2 MiB region must hold.
  if (const size_t bytes = c.ByteSizeLong(); bytes > kMaxLedConfigBytes)
    return fmt::format("{} bytes, more than the {} bytes an LED config may take", bytes, kMaxLedConfigBytes);
  // Entries beyond kLedMaxSlots are ignored, not refused, so only the slots really used need a
  // domain.
  const int slots = std::min(c.led_bdf_size(), kLedMaxSlots);
  if (c.led_domain_size() < slots)
    return fmt::format("{} led_domain entries for {} slots", c.led_domain_size(), slots);
  // Register values are required only when the configuration says to use its own; otherwise a file
  // may leave them out.
  if (c.use_conf_addr()) {
    for (int s : {vlapi::LS_OFF, vlapi::LS_ON, vlapi::LS_BLINK})
      if (!c.pwr_state().contains(s) || !c.attn_state().contains(s))
        return fmt::format("LED state {} has no register value", led_state_name(vlapi::LedState(s)));
  }
  if (c.use_conf_pattern()) {
    for (int p = vlapi::LP_NORMAL; p <= vlapi::LP_HOTSPARE; ++p)
      if (!c.pattern().contains(p)) return fmt::format("pattern {} is missing", led_pattern_name(LedPattern(p)));
  }
  // States and indicator types outside their enumerations would be stored and played as if they were some.
  const std::string states = enum_value_list(*vlapi::LedState_descriptor());
  // Checked even when use_conf_pattern is off, since the configuration is stored as a whole.
  for (const auto& [p, pair] : c.pattern()) {
    for (int st : {int(pair.pwr()), int(pair.attn())})
      if (!vlapi::LedState_IsValid(st))
        return fmt::format("pattern {} has LED state {}; accepted: {}", led_pattern_name(LedPattern(p)), st, states);
  }
  for (const auto& [p, steps] : c.special_pattern()) {
    if (!vlapi::LedPattern_IsValid(p)) return fmt::format("special pattern of unknown pattern {}", p);
    const std::string name = led_pattern_name(LedPattern(p));
    if (steps.pattern_steps_size() == 0) return fmt::format("special pattern {} has no step", name);
    uint64_t ticks = 0;
    for (const auto& s : steps.pattern_steps()) {
      if (s.ms() == 0) return fmt::format("special pattern {} has a step of 0 ms", name);
      if (!vlapi::LedType_IsValid(s.type()))
        return fmt::format("special pattern {} has a step of LED type {}; accepted: {}", name, int(s.type()),
                           enum_value_list(*vlapi::LedType_descriptor()));
      if (!vlapi::LedState_IsValid(s.stat()))
        return fmt::format("special pattern {} has a step of LED state {}; accepted: {}", name, int(s.stat()), states);
      // Divided step by step, just as build_tick_table does it, so remainders are lost: two steps
      // of 100 ms give 0 ticks, not 1.
      ticks += s.ms() / kLedTickMs;
    }
    // Without a tick the table would stay empty and the repetition in build_tick_table would
    // divide by zero.
    if (ticks == 0) return fmt::format("special pattern {} has no step of {} ms or more", name, kLedTickMs);
  }
  return {};
}

namespace {

// The tick table of a special pattern: each step gives ms / 125 ticks, and the pairs repeat up to 8. Only the
// first 8 pairs are ever played, so longer tables are cut there. REQUIRES: the pattern gives a tick.
LedTickTable build_tick_table(const vlapi::LedPatternSteps& steps) {
  LedTickTable t;
  for (const auto& s : steps.pattern_steps()) {
    // The size test also ends the loop for very long steps, so a huge ms value cannot make the
    // table grow. A step below 125 ms adds nothing.
    for (uint32_t n = s.ms() / kLedTickMs; n > 0 && t.size() < size_t(kLedTicksPerCycle); --n)
      t.emplace_back(s.type(), s.stat());
  }
  const size_t filled = t.size();
  // filled is fixed before anything is appended, so the copies come from the original steps. On
  // 250 and off 250 fill 4 entries, and 4 to 7 repeat 0 to 3. With 3 entries the rest are 0, 1, 2,
  // 0, 1, so the last repetition is cut short when the cycle starts over.
  for (size_t i = filled; i < size_t(kLedTicksPerCycle); ++i) t.push_back(t[i % filled]);
  return t;
}

}  // namespace

// A missing handle is only logged; the object is built all the same.
VorlaLedManager::VorlaLedManager(std::shared_ptr<VorlaHandle> handle)
    : handle_(std::move(handle)), profile_(initial_led_profile()) {
  if (!handle_) logger()->error("vorla handle is NULL.");
}

VorlaLedManager::~VorlaLedManager() {
  // The thread works on this object's members, so it must be joined before they go. Stopping it
  // first also keeps a late tick from writing over the normal pattern.
  stop_lighter();
  apply_to_all(vlapi::LP_NORMAL);
}

// The handle counts only for the call that creates the manager; later calls get the existing one
// and their handle is ignored. The release is registered at each creation, so a manager made after
// a release is cleaned up too.
std::shared_ptr<VorlaLedManager> VorlaLedManager::instance(std::shared_ptr<VorlaHandle> handle) {
  std::lock_guard<std::recursive_mutex> l(singleton_mutex());
  auto& p = instance_ptr();
  if (!p) {
    p = std::make_shared<VorlaLedManager>(std::move(handle));
    push_process_release(&VorlaLedManager::release_instance);
  }
  return p;
}

void VorlaLedManager::release_instance() {
  // Declared outside the locked block so that the destructor, which joins a thread and writes
  // LEDs, runs after the singleton mutex is free.
  std::shared_ptr<VorlaLedManager> dropped;
  {
    std::lock_guard<std::recursive_mutex> l(singleton_mutex());
    dropped.swap(instance_ptr());
  }
}

// ---- Configuration.

int VorlaLedManager::set_config(const vlapi::LedConfig& c) {
  // Nothing has been changed yet, so a refused configuration leaves the present profile in force.
  if (std::string why = led_config_problem(c); !why.empty()) {
    logger()->error("Invalid LED config: {}", why);
    return -EINVAL;
  }
  const int slots = std::min(c.led_bdf_size(), kLedMaxSlots);
  std::map<LedPattern, LedTickTable> tables;
  for (const auto& [p, steps] : c.special_pattern()) tables[LedPattern(p)] = build_tick_table(steps);
  // LP_NONE means that no reset is wanted; set_slot_led tests for it.
  LedPattern reset = vlapi::LP_NONE;
  if (!c.reset_pattern_before_set().empty()) {
    reset = parse_led_pattern(c.reset_pattern_before_set());
    logger()->debug("led: reset parttern with {} before set", c.reset_pattern_before_set());
  }
  bool have_tables = false;
  {
    // Writing under both mutexes lets a reader hold just one: the routes use led_mutex_, the
    // lighter the other.
    platform::MutexLock l(led_mutex_);
    platform::MutexLock l2(lighter_mutex_);  // the lighter reads the profile under lighter_mutex_
    slot_count_ = slots;
    profile_.auto_import = c.auto_import();
    profile_.vendor = c.vendor();
    profile_.product = c.product();
    profile_.enabled_cmd = c.enabled_cmd();
    profile_.init_all_led = c.init_all_led();
    profile_.slot_id_offset = c.slot_id_offset();
    profile_.use_conf_addr = c.use_conf_addr();
    profile_.use_conf_pattern = c.use_conf_pattern();
    // Without the flag the encodings already in the profile stay, and the same goes for the
    // patterns below.
    if (c.use_conf_addr()) {
      for (auto s : {vlapi::LS_OFF, vlapi::LS_ON, vlapi::LS_BLINK}) {
        profile_.pwr_encoding[s] = c.pwr_state().at(s);
        profile_.attn_encoding[s] = c.attn_state().at(s);
      }
    }
    if (c.use_conf_pattern()) {
      for (int p = vlapi::LP_NORMAL; p <= vlapi::LP_HOTSPARE; ++p) {
        const auto& pair = c.pattern().at(p);
        profile_.patterns[LedPattern(p)] = {pair.pwr(), pair.attn()};
      }
    }
    // Replaces table by table: a pattern that this configuration does not name keeps the table it
    // had. have_tables is therefore taken from the profile and not from the new tables.
    for (auto& [p, t] : tables) profile_.special_tables[p] = t;
    profile_.reset_pattern = reset;
    for (const auto& [p, t] : profile_.special_tables)
      for (size_t i = 0; i < t.size(); ++i)
        logger()->debug("{}-{}: {}->{}", led_pattern_name(p), i, led_type_name(t[i].first),
                        led_state_name(t[i].second));
    have_tables = !profile_.special_tables.empty();
  }
  for (int i = 0; i < slots; ++i) {
    // The low 24 bits hold one byte each for bus, device and function: 0x7a0000 is bus 0x7a,
    // device 0, function 0, and 0x000200 is bus 0, device 2, function 0.
    uint32_t bdf = c.led_bdf(i) & 0xFFFFFFu;
    PCIAddress addr = make_pci_address(c.led_domain(i), bdf >> 16, (bdf >> 8) & 0xFF, bdf & 0xFF);  // domain: 17 bits
    // Slots are numbered from the offset in list order: with offset 10 the first entry is slot 10
    // and the fourth is slot 13.
    load_slot_reg(addr, int(c.slot_id_offset() + uint32_t(i)));
  }
  if (have_tables) start_lighter();
  enabled_ = true;
  {
    platform::MutexLock l(led_mutex_);
    platform::MutexLock l2(lighter_mutex_);
    profile_.enabled = true;
  }
  logger()->info("LED config set");
  const std::string& cmd = c.enabled_cmd();
  // "null" is what the YAML reader stores for a key written without a value, so it counts as no
  // command.
  if (!cmd.empty() && cmd != "null") {
    // A failing command is logged but does not undo the configuration, and the result stays 0. The
    // log gets the text only by way of ipmi_redact_commands.
    if (ipmi_exec_raw_commands(cmd) < 0)
      logger()->error("Failed to enable LED. Command: {}", ipmi_redact_commands(cmd));
    else
      logger()->info("LED config enabled");
  }
  // Comes last, when the registers are loaded and the enable command has been sent. apply_to_all
  // takes led_mutex_ itself, so it must not be held here.
  if (c.init_all_led()) apply_to_all(vlapi::LP_NORMAL);
  return 0;
}

// Only the flags change. Slot registers, tables, recorded patterns and a running lighter stay as
// they are.
void VorlaLedManager::clear_config() {
  enabled_ = false;
  {
    platform::MutexLock l(led_mutex_);
    platform::MutexLock l2(lighter_mutex_);
    profile_.enabled = false;
  }
  logger()->info("LED config cleared");
}

// ---- Routes.

void VorlaLedManager::update_pd_led(const PdLedTarget& t) {
  // States not listed below show the normal pattern; a missing drive counts as a failure.
  LedPattern p = vlapi::LP_NORMAL;
  switch (t.state) {
    case vlapi::PDS_FAILED:
    case vlapi::PDS_MISSING:
    case vlapi::PDS_UNCONFIGURED_BAD: p = vlapi::LP_FAILURE; break;
    case vlapi::PDS_REBUILD: p = vlapi::LP_REBUILD; break;
    case vlapi::PDS_HOTSPARE: p = vlapi::LP_HOTSPARE; break;
    default: break;
  }
  set_pd_led(t, p);
}

void VorlaLedManager::locate_pd_led(const PdLedTarget& t) { set_pd_led(t, vlapi::LP_LOCATE); }

// Picks one of three routes. The IPMI vendor comes first and goes by device address even if a slot
// address is known; a drive without a slot address goes by path, the rest by slot. clear_pd_led
// must choose the same way, or it would look for the pattern in the wrong record.
void VorlaLedManager::set_pd_led(const PdLedTarget& t, LedPattern pattern) {
  bool ipmi_vendor;
  {
    // Held only to read the vendor, because each route locks this mutex itself.
    platform::MutexLock l(led_mutex_);
    ipmi_vendor = profile_.vendor == kLedVendorIpmi;
  }
  if (ipmi_vendor)
    set_dev_na_led(t.dev_bdf, pattern);
  else if (pci_address_is_none(t.slot_bdf))
    set_slot_na_led(t.devpath, pattern);
  else
    set_slot_led(t.slot_bdf, pattern);
}

void VorlaLedManager::clear_pd_led(const PdLedTarget& t) {
  bool ipmi_vendor;
  {
    platform::MutexLock l(led_mutex_);
    ipmi_vendor = profile_.vendor == kLedVendorIpmi;
  }
  if (ipmi_vendor) {
    // Normal is sent first and the record dropped afterwards, so that the LED is reset and later
    // refreshes no longer send anything for this drive.
    set_dev_na_led(t.dev_bdf, vlapi::LP_NORMAL);
    platform::MutexLock l(led_mutex_);
    dev_patterns_.erase(t.dev_bdf);
  } else if (pci_address_is_none(t.slot_bdf)) {
    set_slot_na_led(t.devpath, vlapi::LP_NORMAL);
    forget_device(t.devpath);
  } else {
    set_slot_led(t.slot_bdf, vlapi::LP_NORMAL);
    // Needed even after setting normal: normal may have a special table of its own, which would go
    // on playing, and set_slot_led may have returned early.
    unset_special_pattern(t.slot_bdf);
    platform::MutexLock l(led_mutex_);
    slot_patterns_.erase(t.slot_bdf);
  }
}

void VorlaLedManager::set_slot_led(PCIAddress addr, LedPattern pattern) {
  if (pci_address_is_none(addr)) return;
  platform::MutexLock l(led_mutex_);
  // An unknown or unsupported slot returns before anything is recorded, so later refreshes do not
  // try it again.
  auto it = profile_.slot_regs.find(addr);
  if (it == profile_.slot_regs.end()) {
    logger()->warn("BDF ({}) not found in map, skip update led state with {}", pci_addr_to_string(addr),
                   led_pattern_name(pattern));
    return;
  }
  if (!it->second.supported) {
    logger()->warn("BDF ({}) led is not supported, skip update led state with {}", pci_addr_to_string(addr),
                   led_pattern_name(pattern));
    return;
  }
  // The reset pattern is written but not recorded; the refresh below then writes the wanted one
  // over it.
  if (profile_.reset_pattern != vlapi::LP_NONE) set_led_pattern(addr, profile_.reset_pattern);
  // Recorded before the refresh, which writes only what the records hold.
  slot_patterns_[addr] = pattern;
  refresh_leds(0);
  logger()->info("Set slot {} LED ({}) to pattern {}", slot_text(it->second.slot), pci_addr_to_string(addr),
                 led_pattern_name(pattern));
}

// The pattern is recorded by path only. refresh_leds does not read path_patterns_, so the call
// rewrites the other drives' LEDs and none for this path.
void VorlaLedManager::set_slot_na_led(const std::string& devpath, LedPattern pattern) {
  platform::MutexLock l(led_mutex_);
  path_patterns_[devpath] = pattern;
  refresh_leds(0);
  logger()->info("Set slot N/A LED ({}) to pattern {}", devpath, led_pattern_name(pattern));
}

void VorlaLedManager::set_dev_na_led(PCIAddress addr, LedPattern pattern) {
  platform::MutexLock l(led_mutex_);
  dev_patterns_[addr] = pattern;
  // The filter limits the IPMI commands to this one drive; recorded slot patterns are all written
  // again.
  refresh_leds(addr);
  logger()->info("Set dev N/A LED ({}) to pattern {}", pci_addr_to_string(addr), led_pattern_name(pattern));
}

void VorlaLedManager::forget_device(const std::string& devpath) {
  platform::MutexLock l(led_mutex_);
  path_patterns_.erase(devpath);
}

// Writes to all known slots without recording, so the next refresh puts the recorded patterns
// back.
void VorlaLedManager::apply_to_all(LedPattern pattern) {
  platform::MutexLock l(led_mutex_);
  for (const auto& [addr, reg] : profile_.slot_regs) set_led_pattern(addr, pattern);
}

// Reads the records without locking: the caller must hold led_mutex_, and so must callers of
// set_led_pattern. The none address as filter sends all device patterns.
void VorlaLedManager::refresh_leds(PCIAddress filter) {
  for (const auto& [addr, pattern] : dev_patterns_) {
    if (addr != filter && !pci_address_is_none(filter)) continue;
    // A state the BMC does not take is logged there; the next refresh sends it again.
    (void)dell_set_drive_state(uint8_t(pci_bus(addr)), uint8_t(pci_device(addr)), uint8_t(pci_function(addr)),
                         led_ipmi_drive_state(pattern));
  }
  for (const auto& [addr, pattern] : slot_patterns_) set_led_pattern(addr, pattern);
}

void VorlaLedManager::set_led_pattern(PCIAddress addr, LedPattern pattern) {
  auto it = profile_.slot_regs.find(addr);
  if (it == profile_.slot_regs.end()) {
    logger()->warn("BDF ({}) not found in map, skip set led state with {}", pci_addr_to_string(addr),
                   led_pattern_name(pattern));
    return;
  }
  const LedSlotReg reg = it->second;
  // Slots with npem set do not use the loaded registers, so only the others need them.
  if (!reg.npem && !reg.loaded) {
    logger()->warn("BDF ({}) reg not loaded, skip set led state with {}", pci_addr_to_string(addr),
                   led_pattern_name(pattern));
    return;
  }
  // Leaves before the special tables are looked at, so on these slots the lighter plays nothing.
  if (reg.npem) return set_npem_state(addr, reg, pattern);
  bool other_special;
  {
    // Released before unset_special_pattern, which takes the same mutex. A special pattern that is
    // asked for again stays active and plays on without a break.
    platform::MutexLock l(lighter_mutex_);
    auto s = special_active_.find(addr);
    other_special = s != special_active_.end() && s->second != pattern;
  }
  // Has to come before the steady write, or the next tick would put the old special pattern back.
  if (other_special) unset_special_pattern(addr);
  if (profile_.special_tables.count(pattern)) return set_special_pattern(addr, pattern, reg);
  const auto& table = reg.builtin_tables ? led_default_patterns() : profile_.patterns;
  auto p = table.find(pattern);
  // A pattern the table does not have turns both indicators off.
  LedPairStates states = p == table.end() ? LedPairStates{vlapi::LS_OFF, vlapi::LS_OFF} : p->second;
  set_led_state(profile_, addr, reg, states.first, states.second);
}

// Writes no LED itself; the lighter picks the entry up at its next tick. The tick position is
// shared, so all special slots blink in step and a new one may join in mid-cycle. The register
// copy spares the lighter a look into slot_regs.
void VorlaLedManager::set_special_pattern(PCIAddress addr, LedPattern pattern, const LedSlotReg& reg) {
  platform::MutexLock l(lighter_mutex_);
  logger()->debug("Set ({}) LED {} special pettern.", pci_addr_to_string(addr), led_pattern_name(pattern));
  special_active_[addr] = pattern;
  special_regs_[addr] = reg;
}

void VorlaLedManager::unset_special_pattern(PCIAddress addr) {
  platform::MutexLock l(lighter_mutex_);
  // Looked up only for the log text; removing an address that is not active does nothing.
  auto it = special_active_.find(addr);
  logger()->debug("Unset ({}) LED {} special pettern.", pci_addr_to_string(addr),
                  led_pattern_name(it == special_active_.end() ? vlapi::LP_NORMAL : it->second));
  special_active_.erase(addr);
  special_regs_.erase(addr);
}

int VorlaLedManager::slot_of_bdf(PCIAddress addr, int32_t& slot) const {
  platform::MutexLock l(led_mutex_);
  auto it = profile_.slot_regs.find(addr);
  if (it == profile_.slot_regs.end()) {
    slot = -1;
    return -ENOENT;
  }
  slot = it->second.slot;
  return 0;
}

// Fills conf only; the profile changes when the caller passes it to set_config.
int VorlaLedManager::load_led_config(vlapi::LedConfig& conf) { return load_led_config_files(handle_, conf); }

// ---- The lighter thread.

void VorlaLedManager::start_lighter() {
  platform::MutexLock l(thread_mutex_);
  if (lighter_running_) return;
  // Assigning to a std::thread that is still joinable ends the process, so a finished thread is
  // joined first.
  if (lighter_thread_.joinable()) lighter_thread_.join();
  // Set before the thread starts, because its loop tests the flag right away.
  lighter_running_ = true;
  lighter_thread_ = std::thread([this] { led_lighter_thread(); });
}

void VorlaLedManager::stop_lighter() {
  platform::MutexLock l(thread_mutex_);
  {
    // Changed under the mutex the thread waits with; otherwise the wake-up could fall between its
    // test and its wait and be lost. The mutex is released before the join because the thread
    // needs it to wake.
    platform::MutexLock t(tick_mutex_);
    lighter_running_ = false;
  }
  tick_cv_.notify_all();
  if (lighter_thread_.joinable()) lighter_thread_.join();
}

void VorlaLedManager::led_lighter_thread() {
  logger()->info("LED lighter thread: started");
  using std::chrono::milliseconds;
  int tick = 0;
  // Ticks keep to a fixed 125 ms grid rather than sleeping 125 ms after each tick's work; after a stall
  // of more than a tick the grid starts again from now.
  auto next = platform::clock().now();
  while (lighter_running_) {
    lighter_tick(tick);
    next += milliseconds(kLedTickMs);
    platform::MutexLock l(tick_mutex_);
    // Counted after lighter_tick returns, so whoever waits for tick n knows that its writes are
    // done.
    ++ticks_played_;
    tick_cv_.notify_all();
    auto now = platform::clock().now();
    // With the next tick due at 250 and the clock at 400, 375 has passed and the grid restarts at
    // 400. At 300 the grid is kept and the late tick is made up.
    if (next + milliseconds(kLedTickMs) < now) next = now;
    auto wait = std::chrono::duration_cast<milliseconds>(next - now);
    // The condition looks only at the flag, so a stop ends the wait early while other wake-ups do
    // not shorten the tick.
    platform::clock().wait_for(l.native(), tick_cv_, wait, [this] { return !lighter_running_; });
    tick = (tick + 1) % kLedTicksPerCycle;
  }
}

void VorlaLedManager::lighter_tick(int tick) {
  platform::MutexLock l(lighter_mutex_);
  const LedProfile& profile = lighter_profile();
  for (const auto& [addr, pattern] : special_active_) {
    auto t = profile.special_tables.find(pattern);
    auto reg = special_regs_.find(addr);
    // Skips a slot whose pattern has no table, no step for this tick or no registers; the other
    // slots still play.
    if (t == profile.special_tables.end() || size_t(tick) >= t->second.size() || reg == special_regs_.end()) continue;
    auto [type, state] = t->second[size_t(tick)];
    // A step names one indicator and the other is written as off, so the two are not lit by the
    // same step.
    if (type == vlapi::LT_PWR)
      set_led_state(profile, addr, reg->second, state, vlapi::LS_OFF);
    else
      set_led_state(profile, addr, reg->second, vlapi::LS_OFF, state);
  }
}

uint64_t VorlaLedManager::lighter_ticks() const {
  platform::MutexLock l(tick_mutex_);
  return ticks_played_;
}

// n is a total and not a number of further ticks: to wait for two more, pass lighter_ticks() + 2.
// There is no timeout, so the lighter must be running.
void VorlaLedManager::wait_lighter_ticks(uint64_t n) const {
  platform::MutexLock l(tick_mutex_);
  tick_cv_.wait(l.native(), [&] {
    tick_mutex_.assert_held();
    return ticks_played_ >= n;
  });
}

// ---- Views.

LedProfile VorlaLedManager::profile() const {
  platform::MutexLock l(led_mutex_);
  return profile_;
}

std::optional<LedSlotReg> VorlaLedManager::slot_reg(PCIAddress addr) const {
  platform::MutexLock l(led_mutex_);
  auto it = profile_.slot_regs.find(addr);
  if (it == profile_.slot_regs.end()) return std::nullopt;
  return it->second;
}

std::map<PCIAddress, LedPattern> VorlaLedManager::slot_patterns() const {
  platform::MutexLock l(led_mutex_);
  return slot_patterns_;
}

std::map<std::string, LedPattern> VorlaLedManager::path_patterns() const {
  platform::MutexLock l(led_mutex_);
  return path_patterns_;
}

std::map<PCIAddress, LedPattern> VorlaLedManager::dev_patterns() const {
  platform::MutexLock l(led_mutex_);
  return dev_patterns_;
}

std::map<PCIAddress, LedPattern> VorlaLedManager::special_active() const {
  // The active special patterns belong to the lighter's mutex, unlike the records above.
  platform::MutexLock l(lighter_mutex_);
  return special_active_;
}

int VorlaLedManager::slot_count() const {
  platform::MutexLock l(led_mutex_);
  return slot_count_;
}

}  // namespace vorla
