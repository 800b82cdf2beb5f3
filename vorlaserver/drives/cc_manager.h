// The consistency-check manager: the host side of consistency checks (CC). It keeps the CC settings
// (schedule, default policy, excluded groups) in the configuration's cc_conf, starts tasks by schedule or
// by hand, runs a task's groups one after another while the GPU engine compares (and, under the auto-fix
// policy, repairs) their stripes, follows the GPU's progress in the control page, turns the GPU's
// inconsistency reports into events, and keeps the task in cc_conf so a check survives a restart.
//
// Concurrency: no lock of its own. instance() runs under the process-wide singleton mutex; every other
// call comes from a thread holding the service mutex (RPC handlers, the worker thread's poll, and the
// gpu thread's publishing while the kicking thread holds the service mutex and waits).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "vorlaapi.pb.h"

namespace vorla {

struct IPCPage;
class GPUDevice;
class VorlaConfig;
class VorlaDriveGroup;

using DgMap = std::map<int32_t, std::shared_ptr<VorlaDriveGroup>>;

// The GPU's report list: fetch gives the entries (count 0 or a negative result is a failed fetch), clear
// zeroes the first count entries.
struct CcEventList {
  std::function<int(uint32_t& count, const uint64_t*& entries)> fetch;
  std::function<int(uint32_t count)> clear;
};
CcEventList cc_event_list_of(GPUDevice& gpu);

// Event codes of the checks.
enum CcEventCode : uint64_t {
  kEvCcAbortedManually = 20011,
  kEvCcAbortedDgDeletion = 20012,
  kEvCcAbortedDgInactive = 20014,
  kEvCcAbortedStopOnError = 20021,
  kEvCcAbortedInconsist = 20022,
  kEvCcStart = 20027,
  kEvDgInconsistFixed = 20028,
  kEvDgInconsistFound = 20029,
  kEvCcCompleted = 20030,
  kEvVdInconsistFixed = 30006,
  kEvVdInconsistFound = 30007,
};

// A sub-task that reaches this many reports is aborted.
inline constexpr uint32_t kCcMaxErrors = 64;

class CCManager {
 public:
  using EventSink = std::function<void(uint64_t code, const std::map<std::string, std::string>& keys)>;

  // The process-wide manager, made from the process-wide configuration on the first call (never empty
  // while the configuration loads). Its release is pushed onto the process cleaner.
  static std::shared_ptr<CCManager> instance();

  // A manager over `config` (instance() uses the process-wide one). Events go to the event database and
  // change announcements nowhere until set.
  explicit CCManager(std::shared_ptr<VorlaConfig> config);

  // ---- Settings (stored in cc_conf at once; no validation) ----
  void set_schedule_mode(vlapi::CCScheduleMode mode, int64_t base_epoch);
  void set_policy(vlapi::CCPolicy policy);
  void set_excluded_dgs(const std::set<uint32_t>& dgs);
  vlapi::CCScheduleMode schedule_mode() const { return schedule_mode_; }
  int64_t base_epoch() const { return base_epoch_; }
  vlapi::CCPolicy policy() const { return policy_; }
  const std::set<uint32_t>& excluded_dgs() const { return excluded_dgs_; }

  // Next scheduled start in Unix seconds: 0 for CCS_OFF and CCS_CONTINUOUSLY, the base epoch while it
  // lies ahead, -1 for an unknown mode.
  int64_t next_schedule_epoch() const;

  // ---- Tasks ----

  // Starts a check over the groups of `dgs` (empty: every group not excluded), RAID0 skipped, with
  // `policy` (CCP_NONE: the default policy). 0; -16 while a task runs; -2 when no group qualifies.
  [[nodiscard]] int start_manual_task(const std::set<uint32_t>& dgs, vlapi::CCPolicy policy, const DgMap& dg_map);
  // Stops the running task; its active sub-task ends aborted (event 20011). 0, or -2 when none runs.
  [[nodiscard]] int stop_current_task();
  // The worker thread's step: a scheduled start when idle, else following the running task. True when
  // something changed that must be saved, announced and sent to the GPU.
  bool poll(const DgMap& dg_map, IPCPage* ipc, GPUDevice* gpu);
  bool poll(const DgMap& dg_map, IPCPage* ipc, const CcEventList& events);
  // Copies the task into cur_task of cc_conf.
  void save_task();
  // Called by the gpu thread while the kernels are stopped: when the check the GPU runs has changed since
  // the last launch (a sub-task ended, a task started or stopped), the reports still in the GPU's list
  // belong to the check that ended and are dropped, so the next check neither counts them nor ends by
  // them under a policy that is not its own. Returns the number dropped.
  int drop_stale_reports(IPCPage* ipc, const CcEventList& events);

  const vlapi::CCTask& task() const { return task_; }
  // Puts back a task kept from task() (a start or stop whose save failed) and copies it into cc_conf.
  void restore_task(const vlapi::CCTask& task);
  // The check the GPU must run on group dg_id now: true with the task's policy and the sub-task's
  // position when a task runs and its current sub-task is that group.
  bool current_check(int32_t dg_id, uint8_t& policy, uint64_t& position) const;

  bool dg_has_error(uint32_t dg_id) const;
  void set_dg_error(uint32_t dg_id);
  void clear_dg_error(uint32_t dg_id);

  // ---- Hooks (tests and wiring) ----
  void set_event_sink(EventSink sink) { post_ = std::move(sink); }
  // Called to announce progress of the running check (the VORLA_CC resource kind).
  void set_progress_notifier(std::function<void()> fn) { notify_cc_ = std::move(fn); }

  // Running-task parts (public for the worker wiring and tests).
  bool process_gpu_events(const DgMap& dg_map, IPCPage* ipc, const CcEventList& events);
  void start_next_subtask(const DgMap& dg_map);
  void finish_subtask(bool aborted, vlapi::CCSubTask* s, uint64_t code,
                      const std::map<std::string, std::string>* keys = nullptr);

 private:
  vlapi::CCConfig& conf();
  int64_t now() const;
  bool build_subtasks(const std::set<uint32_t>* only, const DgMap& dg_map);
  void start_task(vlapi::CCPolicy policy);
  bool scheduled_start_due(int64_t now_s) const;
  void post(uint64_t code, const std::map<std::string, std::string>& keys);

  std::shared_ptr<VorlaConfig> config_;
  vlapi::CCScheduleMode schedule_mode_ = vlapi::CCS_OFF;
  int64_t base_epoch_ = 0;
  vlapi::CCPolicy policy_ = vlapi::CCP_STOP_ON_ERROR;
  std::set<uint32_t> excluded_dgs_;
  vlapi::CCTask task_;
  EventSink post_;
  std::function<void()> notify_cc_;
  bool reports_stale_ = false;  // the check the GPU runs changed; see drop_stale_reports
};

// The schedule arithmetic of next_schedule_epoch, in local time (exposed for tests).
int64_t cc_next_schedule_epoch(vlapi::CCScheduleMode mode, int64_t base_epoch, int64_t now);

}  // namespace vorla
