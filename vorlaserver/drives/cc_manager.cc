/*
 * Schedules and tracks one CC task at a time: a list of sub-tasks, one for each chosen redundant
 * drive group, worked through in order. Control comes through poll, which starts a task when the
 * schedule is due, and otherwise handles the kernels' reports from the control page before it
 * looks at the current group's state and progress. task_ is the live state; save_task copies it
 * into the configuration, from where the constructor reads it back. Starting a task or ending a
 * sub-task marks waiting reports as stale, and drop_stale_reports discards them.
 */
#include "vorlaserver/drives/cc_manager.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/clock.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/cleaner.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/gpu/gpu_device.h"
#include "wire/raid_level.h"

namespace vorla {

namespace {

std::shared_ptr<CCManager>& process_manager() {
  static std::shared_ptr<CCManager> m;
  return m;
}

// A group in another state has its sub-task aborted, by poll when it is the current one and by
// start_next_subtask when its turn comes.
bool cc_usable_state(uint32_t state) {
  return state == vlapi::DGS_OPTIMAL || state == vlapi::DGS_PARTIALLY_DEGRADED;
}

std::map<std::string, std::string> dg_keys(uint32_t dg_id) { return {{"dg_id", std::to_string(dg_id)}}; }

struct tm local_tm(int64_t t) {
  time_t tt = time_t(t);
  struct tm out {};
  localtime_r(&tt, &out);
  return out;
}

// mktime reads the fields as local time and carries those out of range, so the schedule arithmetic
// may leave an hour of 24 or a day past the month's end.
int64_t to_epoch(struct tm t) { return int64_t(mktime(&t)); }

}  // namespace

// Both callbacks hold the device by reference, so gpu must outlive the returned list.
CcEventList cc_event_list_of(GPUDevice& gpu) {
  return {[&gpu](uint32_t& count, const uint64_t*& entries) { return gpu.fetch_event_list(count, entries); },
          [&gpu](uint32_t count) { return gpu.clear_event_list(count); }};
}

// Works out the next start for display or planning; the start itself is decided by
// scheduled_start_due. Gives 0 for the modes without a fixed next time, base_epoch itself while
// that is still ahead, and -1 for an unknown mode.
int64_t cc_next_schedule_epoch(vlapi::CCScheduleMode mode, int64_t base_epoch, int64_t now) {
  if (mode == vlapi::CCS_OFF || mode == vlapi::CCS_CONTINUOUSLY) return 0;
  if (now < base_epoch) return base_epoch;
  struct tm n = local_tm(now), b = local_tm(base_epoch);
  n.tm_sec = 0;
  n.tm_min = 0;
  switch (mode) {
    case vlapi::CCS_HOURLY:
      n.tm_hour += 1;
      break;
    case vlapi::CCS_DAILY:
      // Once the hour is reached, today's run counts as past: with a base hour of 2, a call at
      // 03:15 gives tomorrow and one at 01:15 gives today.
      if (n.tm_hour >= b.tm_hour) n.tm_mday += 1;
      n.tm_hour = b.tm_hour;
      break;
    case vlapi::CCS_WEEKLY: {
      // Weekdays count from Sunday as 0. With a base on Wednesday (3), Friday gives d = 2 and adds
      // 5 days, Monday gives d = -2 and adds 2; on Wednesday itself the hour decides between today
      // and a week later.
      int d = n.tm_wday - b.tm_wday;
      if (d > 0)
        n.tm_mday += 7 - d;
      else if (d < 0)
        n.tm_mday -= d;
      else if (n.tm_hour >= b.tm_hour)
        n.tm_mday += 7;
      n.tm_hour = b.tm_hour;
      break;
    }
    case vlapi::CCS_MONTHLY: {
      if (n.tm_mday > b.tm_mday || (n.tm_mday == b.tm_mday && n.tm_hour >= b.tm_hour)) n.tm_mon += 1;
      n.tm_mday = b.tm_mday;
      n.tm_hour = b.tm_hour;
      struct tm probe = n;
      int64_t t = to_epoch(probe);
      // The day does not exist in that month (mktime rolled into the next one): skip the month.
      struct tm want = n;
      want.tm_mday = 1;
      to_epoch(want);  // normalises the wanted month and year
      struct tm got = local_tm(t);
      if (got.tm_mon != want.tm_mon || got.tm_year != want.tm_year) {
        n.tm_mon += 1;
        return to_epoch(n);
      }
      return t;
    }
    default:
      return -1;
  }
  return to_epoch(n);
}

// Makes the shared manager on first use, under the singleton lock. When the configuration cannot
// be loaded the result is null and nothing is kept, so the next call tries again.
std::shared_ptr<CCManager> CCManager::instance() {
  std::lock_guard<std::recursive_mutex> lock(singleton_mutex());
  auto& m = process_manager();
  if (m) return m;
  auto config = VorlaConfig::load();
  if (!config) return nullptr;
  m = std::make_shared<CCManager>(config);
  // The hooks hold the manager weakly: they stay installed after the cleaner has dropped it, and
  // must neither keep it alive nor reach into a destroyed object. current_check then answers
  // false.
  std::weak_ptr<CCManager> weak = m;
  dg_cc_hooks().current_check = [weak](int32_t dg_id, uint8_t& policy, uint64_t& position) {
    auto self = weak.lock();
    return self && self->current_check(dg_id, policy, position);
  };
  dg_cc_hooks().clear_dg_error = [weak](int32_t dg_id) {
    if (auto self = weak.lock()) self->clear_dg_error(uint32_t(dg_id));
  };
  if (process_cleaner) {
    process_cleaner->push([] {
      std::lock_guard<std::recursive_mutex> l(singleton_mutex());
      process_manager().reset();
    });
  }
  return m;
}

CCManager::CCManager(std::shared_ptr<VorlaConfig> config) : config_(std::move(config)) {
  vlapi::CCConfig& c = conf();
  schedule_mode_ = c.schedule_mode();
  base_epoch_ = int64_t(c.base_epoch());
  policy_ = c.policy();
  // A stored policy of none is replaced in the configuration too, so policy_ can serve as the
  // default for scheduled and manual tasks.
  if (policy_ == vlapi::CCP_NONE) {
    policy_ = vlapi::CCP_STOP_ON_ERROR;
    c.set_policy(policy_);
  }
  excluded_dgs_.insert(c.excluded_dgs().begin(), c.excluded_dgs().end());
  task_ = c.cur_task();
  // The default sink for events; without an event database they are dropped.
  post_ = [](uint64_t code, const std::map<std::string, std::string>& keys) {
    if (auto db = VorlaEventDB::instance()) (void)db->add_event(code, keys);  // a failed record is logged
  };
  logger()->debug("CCManager initialized");
}

// Refers into the configuration object itself, so the setters below change it directly. They do
// not write it to storage; that is left to the caller.
vlapi::CCConfig& CCManager::conf() { return *config_->proto().mutable_cc_conf(); }

int64_t CCManager::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::clock().wall_now().time_since_epoch())
      .count();
}

void CCManager::post(uint64_t code, const std::map<std::string, std::string>& keys) {
  if (post_) post_(code, keys);
}

void CCManager::set_schedule_mode(vlapi::CCScheduleMode mode, int64_t base_epoch) {
  schedule_mode_ = mode;
  base_epoch_ = base_epoch;
  conf().set_schedule_mode(mode);
  conf().set_base_epoch(uint64_t(base_epoch));
}

void CCManager::set_policy(vlapi::CCPolicy policy) {
  policy_ = policy;
  conf().set_policy(policy);
}

void CCManager::set_excluded_dgs(const std::set<uint32_t>& dgs) {
  excluded_dgs_ = dgs;
  auto* list = conf().mutable_excluded_dgs();
  list->Clear();
  for (uint32_t id : excluded_dgs_) list->Add(id);
}

int64_t CCManager::next_schedule_epoch() const {
  return cc_next_schedule_epoch(schedule_mode_, base_epoch_, now());
}

// Copies the live task into the configuration. Until this runs, changes to task_, such as the
// position poll records, are not in there.
void CCManager::save_task() { *conf().mutable_cur_task() = task_; }

// Reports still waiting may belong to the task being replaced, hence the stale mark.
void CCManager::restore_task(const vlapi::CCTask& task) {
  task_ = task;
  reports_stale_ = true;
  save_task();
}

// Discards reports left over from a check that has ended, so they are not counted against the next
// one. Does its work once for each stale mark; without a control page the mark stays for a later
// call. Returns the number dropped.
int CCManager::drop_stale_reports(IPCPage* ipc, const CcEventList& events) {
  if (!reports_stale_ || !ipc) return 0;
  reports_stale_ = false;
  std::atomic_ref<uint16_t> pending(ipc->cc_events_pending);
  if (pending.load(std::memory_order_acquire) == 0) return 0;
  uint32_t count = 0;
  const uint64_t* entries = nullptr;
  // A failed fetch counts as no entries, but the pending flag is still cleared below.
  if (!events.fetch || events.fetch(count, entries) < 0) count = 0;
  if (count > 0 && events.clear) events.clear(count);
  pending.store(0, std::memory_order_release);
  logger()->debug("CC: dropped {} report(s) of a check that has ended", count);
  return int(count);
}

bool CCManager::dg_has_error(uint32_t dg_id) const {
  const auto& m = config_->proto().cc_conf().dg_cc_error();
  auto it = m.find(dg_id);
  return it != m.end() && it->second;
}
void CCManager::set_dg_error(uint32_t dg_id) { (*conf().mutable_dg_cc_error())[dg_id] = true; }
void CCManager::clear_dg_error(uint32_t dg_id) { (*conf().mutable_dg_cc_error())[dg_id] = false; }

// Leaves policy and position untouched when it returns false. The ids are compared as 64-bit
// values, so a negative dg_id matches no group.
bool CCManager::current_check(int32_t dg_id, uint8_t& policy, uint64_t& position) const {
  if (!task_.running() || task_.cur_idx() >= uint32_t(task_.sub_tasks_size())) return false;
  const auto& s = task_.sub_tasks(int(task_.cur_idx()));
  if (int64_t(s.dg_id()) != dg_id) return false;
  policy = uint8_t(task_.policy());
  position = s.cur_pos();
  return true;
}

// Replaces the sub-task list even when it then returns false for want of a suitable group. Group
// states are not looked at here; poll aborts a sub-task whose group is unusable.
bool CCManager::build_subtasks(const std::set<uint32_t>* only, const DgMap& dg_map) {
  task_.clear_sub_tasks();
  for (const auto& [id, dg] : dg_map) {
    if (!dg) continue;
    if (!raid_level(dg->mode).redundant()) {
      logger()->debug("DG{}: CC cannot run on RAID0", id);
      continue;
    }
    // An empty set means the same as no set: the exclusion list applies. Groups named explicitly
    // are taken even when they are on that list.
    if (only && !only->empty()) {
      if (!only->count(uint32_t(id))) {
        logger()->debug("DG{}: not included in manual CC", id);
        continue;
      }
    } else if (excluded_dgs_.count(uint32_t(id))) {
      logger()->debug("DG{}: excluded from CC", id);
      continue;
    }
    auto* s = task_.add_sub_tasks();
    s->set_dg_id(uint32_t(id));
    s->set_end_pos(dg->sync_end_pos());
  }
  return task_.sub_tasks_size() > 0;
}

// Needs at least one sub-task, as it starts number 0 directly; both callers check the result of
// build_subtasks first.
void CCManager::start_task(vlapi::CCPolicy policy) {
  const int64_t t = now();
  logger()->info("Scheduling new CC task");
  task_.set_running(true);
  task_.set_started_epoch(t);
  task_.set_end_epoch(0);
  task_.set_policy(policy);
  task_.set_cur_idx(0);
  task_.mutable_sub_tasks(0)->set_started_epoch(t);
  reports_stale_ = true;
  save_task();
  post(kEvCcStart, dg_keys(task_.sub_tasks(0).dg_id()));
}

// Compares local clock fields with those of the base time, so a start needs a call within the
// matching minute. A task started in the last 60 seconds, manual ones included, blocks another:
// one begun at 02:00:05 and finished by 02:00:30 does not run twice. A start time in the future,
// after the clock was set back, does not block.
bool CCManager::scheduled_start_due(int64_t t) const {
  if (t < base_epoch_) return false;
  struct tm n = local_tm(t), b = local_tm(base_epoch_);
  bool due = false;
  switch (schedule_mode_) {
    case vlapi::CCS_CONTINUOUSLY:
      return true;
    case vlapi::CCS_HOURLY:
      due = n.tm_min == b.tm_min;
      break;
    case vlapi::CCS_DAILY:
      due = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour;
      break;
    case vlapi::CCS_WEEKLY:
      due = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_wday == b.tm_wday;
      break;
    case vlapi::CCS_MONTHLY:
      due = n.tm_min == b.tm_min && n.tm_hour == b.tm_hour && n.tm_mday == b.tm_mday;
      break;
    default:
      return false;
  }
  // One start per scheduled minute: a quick check that ends within its minute is not started again.
  return due && !(task_.started_epoch() > t - 60 && task_.started_epoch() <= t);
}

int CCManager::start_manual_task(const std::set<uint32_t>& dgs, vlapi::CCPolicy policy, const DgMap& dg_map) {
  if (task_.running()) return -EBUSY;
  if (policy == vlapi::CCP_NONE) policy = policy_;
  if (!build_subtasks(&dgs, dg_map)) return -ENOENT;
  start_task(policy);
  return 0;
}

int CCManager::stop_current_task() {
  if (!task_.running()) return -ENOENT;
  task_.set_running(false);
  for (auto& s : *task_.mutable_sub_tasks()) {
    // Only a sub-task that was started and has not ended gets an abort event; those still waiting
    // are dropped silently with the list.
    if (s.started_epoch() > 0 && s.end_epoch() == 0) finish_subtask(true, &s, kEvCcAbortedManually);
  }
  task_.clear_sub_tasks();
  task_.set_end_epoch(now());
  save_task();
  return 0;
}

// Without keys the event carries just the group id. Does not choose the next sub-task; callers
// that go on call start_next_subtask afterwards.
void CCManager::finish_subtask(bool aborted, vlapi::CCSubTask* s, uint64_t code,
                               const std::map<std::string, std::string>* keys) {
  s->set_end_epoch(now());
  s->set_aborted(aborted);
  reports_stale_ = true;
  post(code, keys ? *keys : dg_keys(s->dg_id()));
}

// Looks for the next usable group after cur_idx. Groups that are gone or unusable are passed over,
// each with a start event followed by its abort event. When none is left the task ends, but its
// sub-tasks stay in the list, unlike after a manual stop.
void CCManager::start_next_subtask(const DgMap& dg_map) {
  for (int i = int(task_.cur_idx()) + 1; i < task_.sub_tasks_size(); ++i) {
    auto* s = task_.mutable_sub_tasks(i);
    s->set_started_epoch(now());
    post(kEvCcStart, dg_keys(s->dg_id()));
    auto it = dg_map.find(int32_t(s->dg_id()));
    if (it == dg_map.end() || !it->second) {
      finish_subtask(true, s, kEvCcAbortedDgDeletion);
      continue;
    }
    if (cc_usable_state(it->second->state)) {
      task_.set_running(true);
      task_.set_cur_idx(uint32_t(i));
      save_task();
      return;
    }
    auto keys = dg_keys(s->dg_id());
    keys["dg_st"] = dg_state_name(vlapi::DriveGroupState(it->second->state));
    finish_subtask(true, s, kEvCcAbortedDgInactive, &keys);
  }
  task_.set_running(false);
  task_.set_end_epoch(now());
  save_task();
  logger()->info("CC task finished");
}

// Turns the waiting reports into events and error counts. Returns true only when they ended the
// sub-task; false also covers reports that were handled while the check goes on.
bool CCManager::process_gpu_events(const DgMap& dg_map, IPCPage* ipc, const CcEventList& events) {
  if (!task_.running() || task_.cur_idx() >= uint32_t(task_.sub_tasks_size())) return false;
  auto* s = task_.mutable_sub_tasks(int(task_.cur_idx()));
  const int32_t work_dg = std::atomic_ref<int16_t>(ipc->work_dg).load();
  // Reports are taken only while the kernels work on the current sub-task's group.
  if (work_dg != int32_t(s->dg_id())) return false;
  std::atomic_ref<uint16_t> pending(ipc->cc_events_pending);
  if (pending.load(std::memory_order_acquire) == 0) return false;
  auto it = dg_map.find(int32_t(s->dg_id()));
  if (it == dg_map.end() || !it->second) return false;
  const VorlaDriveGroup& dg = *it->second;

  uint32_t count = 0;
  const uint64_t* entries = nullptr;
  int r = events.fetch ? events.fetch(count, entries) : -ENODEV;
  if (r < 0 || count == 0 || !entries) {
    logger()->error("DG{}: Failed to fetch event list", work_dg);
    // The pending flag stays set, so the next poll tries again.
    return false;
  }
  if (count > 8192) count = 8192;  // the device list holds at most 8192 entries

  const bool parity = dg.parity_count > 0;
  // An entry of a parity group stands for d consecutive blocks. With 4 data drives, position 10
  // covers blocks 40 to 43; in a virtual drive that begins at block 32 these are offsets 8 to 11.
  const uint64_t d = parity && dg.data_drive_count() > 0 ? uint64_t(dg.data_drive_count()) : 1;
  for (uint32_t i = 0; i < count; ++i) {
    // The top byte of an entry is its kind, the low 56 bits its position.
    const bool found = (entries[i] >> 56) == vlapi::CCE_FOUND_INCONSISTENT;
    const uint64_t p = entries[i] & ((1ull << 56) - 1);
    const uint64_t first = parity ? p * d : p;
    const uint64_t last = parity ? first + d - 1 : p;
    std::map<std::string, std::string> keys = dg_keys(s->dg_id());
    keys["dg_offset"] = parity ? std::to_string(first) + "~" + std::to_string(last) : std::to_string(p);
    auto vd = dg.find_vd_by_block(first);
    if (vd) {
      const uint64_t o = vd->block_offset;
      keys["vd_id"] = std::to_string(vd->vd_id);
      keys["vd_offset"] = parity ? std::to_string(first - o) + "~" + std::to_string(last - o) : std::to_string(p - o);
      post(found ? kEvVdInconsistFound : kEvVdInconsistFixed, keys);
    } else {
      post(found ? kEvDgInconsistFound : kEvDgInconsistFixed, keys);
    }
  }
  // Counts the fixed inconsistencies as well as those only found.
  s->set_nr_cc_errors(s->nr_cc_errors() + count);

  bool ended = false;
  const bool last_found = (entries[count - 1] >> 56) == vlapi::CCE_FOUND_INCONSISTENT;
  // Only the last entry's kind decides whether the check stopped on an error; it also takes
  // precedence over the error limit when choosing the event.
  if (last_found || s->nr_cc_errors() > kCcMaxErrors) {
    finish_subtask(true, s, last_found ? kEvCcAbortedStopOnError : kEvCcAbortedInconsist);
    set_dg_error(s->dg_id());
    start_next_subtask(dg_map);
    ended = true;
  }
  if (events.clear) events.clear(count);
  // The kernels append only while nothing is pending, so clearing the flag after the list loses nothing.
  pending.store(0, std::memory_order_release);
  return ended;
}

bool CCManager::poll(const DgMap& dg_map, IPCPage* ipc, GPUDevice* gpu) {
  CcEventList events;
  // Without a device the callbacks stay empty, and waiting reports then end in a failed fetch.
  if (gpu) events = cc_event_list_of(*gpu);
  return poll(dg_map, ipc, events);
}

// Returns true when a task was started or a sub-task ended, false when there was only progress or
// nothing to do.
bool CCManager::poll(const DgMap& dg_map, IPCPage* ipc, const CcEventList& events) {
  if (!task_.running()) {
    const int64_t t = now();
    if (!scheduled_start_due(t) || dg_map.empty()) return false;
    if (!build_subtasks(nullptr, dg_map)) return false;
    start_task(policy_);
    return true;
  }
  if (!ipc) return false;
  // Comes before the progress test, so reports already waiting are counted before the sub-task can
  // be completed.
  if (process_gpu_events(dg_map, ipc, events)) return true;
  if (task_.cur_idx() >= uint32_t(task_.sub_tasks_size())) return false;
  auto* s = task_.mutable_sub_tasks(int(task_.cur_idx()));
  auto it = dg_map.find(int32_t(s->dg_id()));
  if (it == dg_map.end() || !it->second) {
    finish_subtask(true, s, kEvCcAbortedDgDeletion);
    start_next_subtask(dg_map);
    return true;
  }
  if (!cc_usable_state(it->second->state)) {
    auto keys = dg_keys(s->dg_id());
    keys["dg_st"] = dg_state_name(vlapi::DriveGroupState(it->second->state));
    finish_subtask(true, s, kEvCcAbortedDgInactive, &keys);
    start_next_subtask(dg_map);
    return true;
  }
  const int32_t work_dg = std::atomic_ref<int16_t>(ipc->work_dg).load();
  // Until the kernels have taken up this group, the progress fields do not describe this sub-task.
  if (work_dg < 0 || work_dg != int32_t(s->dg_id())) return false;
  const uint64_t pos = std::atomic_ref<uint64_t>(ipc->progress_cur).load();
  const uint64_t end = std::atomic_ref<uint64_t>(ipc->progress_end).load();
  s->set_cur_pos(pos);
  logger()->debug("DG{}: CC progress {}/{}", work_dg, pos, end);
  if (pos != end) {
    if (notify_cc_) notify_cc_();
    return false;
  }
  finish_subtask(false, s, kEvCcCompleted);
  // A completed check removes the mark an earlier aborted one left on the group.
  clear_dg_error(s->dg_id());
  start_next_subtask(dg_map);
  return true;
}

}  // namespace vorla
