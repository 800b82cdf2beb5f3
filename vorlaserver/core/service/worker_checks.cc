// The worker thread's checks that turn what the GPU kernels reported through the control page into
// drive and group state: drives the kernels gave up, background-job progress, consistency checks, and
// the diagnostic report of a GPU assertion.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/common/slow_member.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/diag_report.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/core/service/service_drives.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/gpu/gpu_assert_report.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/os_utils.h"
#include "wire/nvme_ctrl_info.h"
#include "wire/pci_internal_io_request.h"

namespace vorla {

namespace {

template <typename T>
T load_page(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

// The outside driver still holds the NVMe controller of guid (it was not pulled); its kernel id to *kid.
bool nvme_attached(const KernelHandle& h, const std::string& guid, uint32_t* kid) {
  NvmeCtrlInfo ci{};
  std::memcpy(ci.nqn, guid.data(), std::min(guid.size(), sizeof ci.nqn - 1));
  if (ioctl_pci_nvme_query(h, &ci) < 0) return false;
  if (kid) *kid = ci.kernel_id;
  return true;
}

// A probe of a member given up for slowness: one 4 KiB read through the driver's own queue, answered
// within kSlowMemberReadMs.
bool slow_member_answers(const KernelHandle& h, const std::string& guid, int32_t pd_id) {
  uint32_t kid = 0;
  if (!nvme_attached(h, guid, &kid)) return false;
  std::vector<uint8_t> buf(4096);
  PciInternalIoRequest req{};
  req.pd_id = static_cast<uint32_t>(pd_id);
  req.kernel_id = kid;
  req.op = PciInternalIoRequest::kRead;
  req.buffer = reinterpret_cast<uint64_t>(buf.data());
  req.length = buf.size();
  const auto start = std::chrono::steady_clock::now();
  if (ioctl_pci_internal_io(h, &req) != 0) return false;
  return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kSlowMemberReadMs);
}

// Members the kernels gave up while their group went on serving writes missed those writes; a member given
// up as its group stopped, or after, missed none: it holds the group's data as of the stop (a failure
// that takes out every member at once, such as a full file system under the images). Such a member stays
// stale, so the group stays FAILED until an administrator turns rescue mode on or forces it online, but its
// whole content counts as current: rescue mode reads it as it stands, and forced online takes it back.
// `missed` is the kernels' mark of members that missed an acknowledged write (IPCPage::missed_write_slots).
void keep_current_members(VorlaService& svc, const std::vector<std::shared_ptr<VorlaPhysicalDrive>>& failed,
                          uint32_t missed) REQUIRES(svc.service_mutex) {
  for (const auto& pd : failed) {
    if (pd->state != vlapi::PDS_FAILED || !(pd->flags & vlapi::PDF_DEGRADED)) continue;
    if (missed & (1u << pd->kernel_id)) continue;
    auto dg = svc.dg_map.find(pd->dg_id);
    if (dg == svc.dg_map.end() || !dg->second) continue;
    if (dg_state_is_active(static_cast<vlapi::DriveGroupState>(dg->second->state))) continue;
    logger()->info("DG{}/PD{}: given up as the group stopped; it holds the group's data", pd->dg_id, pd->pd_id);
    pd->rebuild_pos = kRebuildDone;
    detail::record_pd(svc, *pd);
  }
}

// A member the kernels gave up may still carry out the operations they gave up on it, moving data into
// pages that by then belong to other requests; the kernels hold the host commands those operations were
// part of until no such transfer can come. A drive still attached has its controller disabled (which ends
// its queued commands once the one in progress is done) and brought up again with new queues, ready for
// the probes that may bring it back; a drive gone moves nothing. The kernels stop reaping the queues
// before the reset (a reset queue holds no completion of theirs).
void fence_given_up_member(IPCPage* ipc, VorlaPhysicalDrive& pd, bool attached) {
  const uint32_t bit = 1u << pd.kernel_id;
  std::atomic_ref<uint32_t>(ipc->pd_reset_slots).fetch_or(bit);
  if (attached) {
    const auto start = std::chrono::steady_clock::now();
    if (pd.disable_device() < 0 || pd.reset_device() < 0) {
      logger()->error("DG{}/PD{}: queues not reset; host commands that used it are held", pd.dg_id, pd.pd_id);
      return;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    logger()->info("DG{}/PD{}: queues reset in {} ms; nothing given up on it moves data any more", pd.dg_id,
                   pd.pd_id, ms);
  }
  std::atomic_ref<uint32_t>(ipc->pd_fenced_slots).fetch_or(bit);
}

}  // namespace

bool VorlaService::check_gpu_pd_failures() {
  if (ipc == nullptr) return false;
  bool changed = false;
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> failed;
  std::vector<std::pair<std::shared_ptr<VorlaPhysicalDrive>, int32_t>> gone;  // missing, with their slots
  uint32_t recorded = 0;
  // The group's state changes with its member now, whether or not the kick that follows gets through; the
  // change is stored and announced.
  auto record_change = [&](VorlaPhysicalDrive& pd) {
    service_mutex.assert_held();
    auto dg = dg_map.find(pd.dg_id);
    if (dg != dg_map.end() && dg->second) dg->second->publish();
    detail::record_pd(*this, pd);
    (void)save_config();
    notify_all_kinds();
    changed = true;
  };
  for (const auto& [guid, pd] : pd_map) {
    if (!pd || pd->dg_id < 0) continue;
    if (pd->state != vlapi::PDS_ONLINE && pd->state != vlapi::PDS_REBUILD) continue;
    if (pd->kernel_id < 0 || pd->kernel_id >= int32_t(kIpcMaxSlots)) continue;
    const int32_t reported = load_page(ipc->pd_state[pd->kernel_id]);
    if (reported == vlapi::PDS_FAILED) {
      logger()->warn("DG{}/PD{}(Inst:{}) failed reported by GPU", pd->dg_id, pd->pd_id, pd->kernel_id);
      recorded |= 1u << pd->kernel_id;
      fence_given_up_member(ipc, *pd,
                            pd->pd_type == vlapi::PDT_NVME_PCI && nvme_attached(pd->handle, guid, nullptr));
      if (pd->set_marker(vlapi::PDM_BAD) == 0) continue;
      failed.push_back(pd);
      record_change(*pd);
    } else if (reported == vlapi::PDS_MISSING && !pd->removal_noticed) {
      // (A noticed removal reads missing too: its own handler takes the drive out, with its event.)
      logger()->warn("DG{}/PD{}(Inst:{}) missing reported by GPU", pd->dg_id, pd->pd_id, pd->kernel_id);
      // A drive the kernels gave up whose controller is still there did not leave: it kept the group
      // waiting too long. It is tried again until it answers in time (check_slow_members).
      const bool attached = pd->pd_type == vlapi::PDT_NVME_PCI && nvme_attached(pd->handle, guid, nullptr);
      recorded |= 1u << pd->kernel_id;
      gone.emplace_back(pd, pd->kernel_id);
      fence_given_up_member(ipc, *pd, attached);
      if (int rc = pd->hot_removed(); rc < 0) {
        logger()->warn("PD{}(Inst:{}): hot-remove failed: {}", pd->pd_id, pd->kernel_id, rc);
        continue;
      }
      logger()->info("PD{}(Inst:{}): hot-removed", pd->pd_id, pd->kernel_id);
      if (attached) {
        logger()->warn("DG{}/PD{}: drive still attached but too slow; given up until it answers in time", pd->dg_id,
                       pd->pd_id);
        slow_members[guid] = SlowMemberProbe{
            platform::clock().now() + std::chrono::milliseconds(kSlowMemberProbeMs), std::future<bool>()};
      }
      pending_teardown_pds.push_back(pd);
      record_change(*pd);
    }
  }
  // Read after the failures: once the kernels have given up enough members to stop a group they complete
  // none of its writes, so the marks of the members that stopped it are whole by now.
  const uint32_t missed = load_page(ipc->missed_write_slots);
  keep_current_members(*this, failed, missed);
  // The member whose loss stopped its group counts as holding the group's data (VorlaDriveGroup::publish),
  // unless the kernels wrote around it first: of members given up in one run, the marks tell.
  bool unkept = false;
  for (const auto& [pd, slot] : gone) {
    if (pd->rebuild_pos != kRebuildDone || !(pd->flags & vlapi::PDF_DEGRADED) || !(missed & (1u << slot))) continue;
    logger()->info("DG{}/PD{}: missed writes before its group stopped; rebuilt when it returns", pd->dg_id,
                   pd->pd_id);
    pd->rebuild_pos = 0;
    detail::record_pd(*this, *pd);
    unkept = true;
  }
  if (recorded != 0) std::atomic_ref<uint32_t>(ipc->missed_write_slots).fetch_and(~recorded);
  if (!failed.empty() || unkept) (void)save_config();
  return changed;
}

bool VorlaService::check_slow_members() {
  bool changed = false;
  const auto now = platform::clock().now();
  for (auto it = slow_members.begin(); it != slow_members.end();) {
    const std::string guid = it->first;
    SlowMemberProbe& probe = it->second;
    const bool running = probe.answer.valid() &&
                         probe.answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    auto pd_it = pd_map.find(guid);
    std::shared_ptr<VorlaPhysicalDrive> pd = pd_it == pd_map.end() ? nullptr : pd_it->second;
    // A member replaced by a hot spare meanwhile is still tried: it comes back outside the group, as a
    // pulled drive plugged back does.
    if (!pd || !pd->missing()) {  // deleted or returned meanwhile
      if (running) {
        ++it;
      } else {
        it = slow_members.erase(it);
      }
      continue;
    }
    if (running) {
      ++it;
      continue;
    }
    if (probe.answer.valid()) {
      if (probe.answer.get()) {
        logger()->info("DG{}/PD{}: answers in time again; it returns", pd->dg_id, pd->pd_id);
        it = slow_members.erase(it);
        changed |= handle_pd_added(guid, true);
        continue;
      }
      probe.next = now + std::chrono::milliseconds(kSlowMemberProbeMs);
    } else if (now >= probe.next) {
      probe.answer = std::async(std::launch::async, slow_member_answers, pd->handle, guid, pd->pd_id);
    }
    ++it;
  }
  return changed;
}

namespace {

// Events of open rows: ox.raid.vd.rows_unreadable and ox.raid.vd.rows_readable_again.
constexpr uint64_t kEventVdRowsUnreadable = 30009;
constexpr uint64_t kEventVdRowsReadableAgain = 30010;

// One event per virtual drive that holds blocks of the rows [first, end) of dg, with the drive's block range
// ("first~last", in its own blocks).
void post_rows_event(const VorlaDriveGroup& dg, uint64_t code, uint64_t first, uint64_t end) {
  const uint64_t d = static_cast<uint64_t>(std::max(dg.data_drive_count(), 1));
  const uint64_t lo = first * d, hi = end * d;  // group blocks [lo, hi)
  auto db = VorlaEventDB::instance();
  for (const auto& [vd_id, vd] : dg.vds) {
    if (!vd) continue;
    const uint64_t a = std::max(lo, vd->block_offset), b = std::min(hi, vd->block_offset + vd->block_num);
    if (a >= b) continue;
    const std::string range = std::to_string(a - vd->block_offset) + "~" + std::to_string(b - 1 - vd->block_offset);
    if (db)
      (void)db->add_event(code, {{"dg_id", std::to_string(dg.dg_id)}, {"vd_id", std::to_string(vd_id)},
                                 {"vd_offsets", range}});  // a failed record is logged there
  }
}

}  // namespace

void VorlaService::report_open_rows(const VorlaDriveGroup& dg, bool finished) {
  auto& reported = open_rows_reported[dg.dg_id];
  if (finished) {
    for (const auto& [first, end] : reported) {
      logger()->info("DG{}: rows {}~{} rebuilt; readable again", dg.dg_id, first, end - 1);
      post_rows_event(dg, kEventVdRowsReadableAgain, first, end);
    }
    open_rows_reported.erase(dg.dg_id);
    return;
  }
  const uint32_t count = load_page(ipc->open_range_count);
  for (uint32_t i = 0; i < std::min<uint32_t>(count, kIpcOpenRanges); ++i) {
    const uint64_t first = load_page(ipc->open_ranges[i][0]), end = load_page(ipc->open_ranges[i][1]);
    if (first >= end) continue;
    bool known = false;  // within a range already reported
    for (const auto& [f, e] : reported) known |= f <= first && end <= e;
    if (known) continue;
    logger()->error("DG{}: rows {}~{} cannot be rebuilt: a block they need cannot be read; the rebuild retries them",
                    dg.dg_id, first, end - 1);
    post_rows_event(dg, kEventVdRowsUnreadable, first, end);
    reported.insert({first, end});
  }
}

bool VorlaService::update_progress() {
  if (ipc == nullptr) return false;
  const int32_t g = load_page(ipc->work_dg);
  if (g < 0) return false;
  auto it = dg_map.find(g);
  if (it == dg_map.end() || !it->second) return false;
  VorlaDriveGroup& dg = *it->second;
  const uint64_t cur = load_page(ipc->progress_cur);
  const uint64_t end = load_page(ipc->progress_end);

  if (dg.state == vlapi::DGS_INIT || dg.state == vlapi::DGS_RESYNC) {
    logger()->debug("DG{}: {} {}/{}", g, dg.state == vlapi::DGS_INIT ? "init" : "resync", cur, end);
    if (!dg.resync_restart) dg.sync_pos = cur;
    notify(ResourceKind::kDg);
    if (cur != end) return false;
    dg.finish_sync();
    dg.publish();
    if (config) config->update_dg(dg_config_values(dg));
    (void)save_config_and_notify();
    return true;
  }

  // A rescued group rebuilds its returned members too (from its whole members): the way back to OPTIMAL.
  if (dg.state == vlapi::DGS_RECOVERY || dg.state == vlapi::DGS_RESCUE) {
    std::vector<std::shared_ptr<VorlaPhysicalDrive>> rebuilt;
    const int32_t count = std::min<int32_t>(load_page(ipc->rebuild_count), int32_t(kIpcMaxSlots));
    for (int32_t i = 0; i < count; ++i) {
      const int32_t slot = load_page(ipc->rebuild_slots[i]);
      auto pd = dg.find_pd_by_slot(slot);
      if (!pd) {
        logger()->error("PDInst{}: failed to get rebuild pd", slot);
        continue;
      }
      logger()->debug("PD{}: rebuild {}/{}", pd->pd_id, cur, end);
      if (cur == end)
        (void)pd->finish_rebuild();
      else
        pd->update_rebuild_pos(cur);
      rebuilt.push_back(pd);
    }
    notify(ResourceKind::kPd);
    notify(ResourceKind::kDg);
    report_open_rows(dg, cur == end);
    if (cur != end) return false;
    dg.publish();
    for (const auto& pd : rebuilt) detail::record_pd(*this, *pd);
    (void)save_config();
    notify_all_kinds();
    return true;
  }
  return false;
}

bool VorlaService::check_cc() {
  if (!cc_mgr) return false;
  if (!cc_mgr->poll(dg_map, ipc, gpu.get())) return false;
  (void)save_config_and_notify();
  return true;
}

void VorlaService::check_gpu_assertion() {
  if (ipc == nullptr) return;
  DiagSource src{dump_gpu_assert_info, [](uint8_t* image, size_t len) {
                   return len == kDiagImageBytes ? copy_diag_pools(image) : -EINVAL;
                 }};
  (void)make_diag_report(ipc, src, get_log_dir());
}

}  // namespace vorla
