// Drive operations the groups and threads build on: reset and disable with retries, the drive's queue-pair
// descriptors for the GPU, group membership, administrator markers, rebuild marks and the per-member jobs.
#include <atomic>
#include <cerrno>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/common/queue_pair_desc.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/gpu/gpu_resources.h"

namespace vorla {
namespace {

// Turns group and administrator requests into changes of a drive's flags and rebuild position,
// then has update_state derive the state and hands its result code to the caller. Reset and
// disable go to the device first; a failure there takes the drive out as missing and queues its
// teardown. The tasks at the end wrap single drive calls for use per group member.
constexpr int kBusyCalls = 3;

// Calls op while it answers -16, kBusyCalls calls in all.
template <typename Op>
[[nodiscard]] int call_while_busy(Op op) {
  // Answers of -16, -16, 0 give 0 on the third call; three times -16 gives -16 back to the caller.
  // Another error, such as -5, ends the loop after one call. Nothing waits between calls.
  int rc = op();
  for (int n = 1; rc == -EBUSY && n < kBusyCalls; ++n) rc = op();
  return rc;
}

}  // namespace

int VorlaPhysicalDrive::reset() {
  logger()->debug("Resetting PD{}", pd_id);
  if (missing()) {
    logger()->debug("Cannot reset missing PD");
    return 0;
  }
  int rc = call_while_busy([this] { return reset_device(); });
  // Only a negative answer counts as failure. Once hot_removed has run, a second reset finds the
  // drive missing and returns 0 without reaching the device.
  if (rc < 0) {
    logger()->error("Failed to reset PD{}: {}", pd_id, rc);
    (void)hot_removed();  // refused only for a drive already missing
    queue_self_teardown();
    return rc;
  }
  if (flags & vlapi::PDF_VWC_OFF) (void)set_vwc(false);
  logger()->debug("Reset PD{} done", pd_id);
  return 0;
}

int VorlaPhysicalDrive::disable() {
  logger()->debug("Disabling PD{}", pd_id);
  if (missing()) {
    logger()->debug("Cannot disable missing PD");
    return 0;
  }
  int rc = call_while_busy([this] { return disable_device(); });
  if (rc < 0) {
    logger()->error("Failed to disable PD{}: {}", pd_id, rc);
    (void)hot_removed();  // refused only for a drive already missing
    queue_self_teardown();
    return rc;
  }
  if (flags & vlapi::PDF_VWC_OFF) (void)set_vwc(false);
  logger()->debug("Disable PD{} done", pd_id);
  return 0;
}

void VorlaPhysicalDrive::reset_qps(std::set<int>& changed) {
  if (missing()) {
    logger()->debug("Cannot reset_qps missing PD");
    return;
  }
  // The kernel id selects the drive's table entries and buffers, so an invalid one has to stop
  // here, before an index is formed from it.
  if (!dma_space || !kernel_id_valid(kernel_id)) {
    logger()->error("PD{}: no queue memory for kernel id {}", pd_id, kernel_id);
    return;
  }
  QueuePairDesc* table = nvme_qp_table();
  const DmaAddr db = get_doorbell_page();
  const uint32_t stride = doorbell_stride();
  const uint32_t queues = std::min(nrq, kPdMaxQueuePairs);
  // Queue ids start at 1, as NVMe keeps id 0 for the admin queue, while table entries start at 0:
  // kernel id 2 with q = 1 fills entry 2 * kPdMaxQueuePairs. The cap on queues keeps a drive out
  // of the next one's entries.
  for (uint32_t q = 1; q <= queues; ++q) {
    DmaAddr sq = dma_space->pd_sq_buffer(kernel_id, static_cast<int>(q), force_kmem);
    DmaAddr cq = dma_space->pd_cq_buffer(kernel_id, static_cast<int>(q), force_kmem);
    const int index = kernel_id * static_cast<int>(kPdMaxQueuePairs) + static_cast<int>(q) - 1;
    QueuePairDesc* e = &table[index];
    (void)init_queue_pair_desc(e, static_cast<uint16_t>(q), stride, db, sq, cq, kQpKindDrive);
    changed.insert(index);
    logger()->debug("pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}", kernel_id,
                    q, e->sq_db_h, e->sq_db_d, e->cq_db_h, e->cq_db_d, cq.phys);
  }
}

uint8_t VorlaPhysicalDrive::join_dg(int32_t dg, bool needs_rebuild) {
  dg_id = dg;
  flags |= vlapi::PDF_USED;
  // PDF_DEGRADED is not cleared when needs_rebuild is false: a mark left by mark_needs_rebuild
  // still makes the drive join as rebuilding.
  if (needs_rebuild) {
    flags |= vlapi::PDF_DEGRADED;
    rebuild_pos = 0;
  }
  return update_state(kRecompute);
}

uint8_t VorlaPhysicalDrive::leave_dg() {
  flags &= ~uint32_t(vlapi::PDF_USED | vlapi::PDF_DEGRADED);
  dg_id = -1;
  rebuild_pos = 0;
  return update_state(kRecompute);
}

int VorlaPhysicalDrive::set_marker(int marker) {
  switch (marker) {
    case vlapi::PDM_OFFLINE:
      if (flags & vlapi::PDF_DISABLED) return -1;
      rebuild_pos = 0;
      flags |= vlapi::PDF_DISABLED;
      break;
    case vlapi::PDM_ONLINE:
      if (!(flags & vlapi::PDF_DISABLED)) return -1;
      flags &= ~uint32_t(vlapi::PDF_DISABLED);
      break;
    case vlapi::PDM_BAD:
      if (flags & vlapi::PDF_ERROR) return -1;
      // Remembered for PDM_GOOD: clearing PDF_ERROR later yields rebuild instead of online. The
      // state must be read here, before update_state turns it into failed.
      if (state == vlapi::PDS_ONLINE) flags |= vlapi::PDF_DEGRADED;
      rebuild_pos = 0;
      flags |= vlapi::PDF_ERROR;
      break;
    case vlapi::PDM_GOOD:
      if (!(flags & vlapi::PDF_ERROR)) return -1;
      flags &= ~uint32_t(vlapi::PDF_ERROR);
      break;
    default:
      return -ENOENT;
  }
  return update_state(kRecompute);
}

// Leaves the state as it is until something calls update_state; on a drive outside a group the
// mark takes effect once it joins. An active drive is not changed, and true tells the caller so.
bool VorlaPhysicalDrive::mark_needs_rebuild() {
  const bool was_active = state == vlapi::PDS_ONLINE || state == vlapi::PDS_REBUILD;
  if (!was_active) {
    flags |= vlapi::PDF_DEGRADED;
    rebuild_pos = 0;
  }
  return was_active;
}

uint8_t VorlaPhysicalDrive::finish_rebuild() {
  rebuild_pos = kRebuildDone;
  if (ipc_page && kernel_id_valid(kernel_id))
    std::atomic_ref<uint64_t>(ipc_page->pd_rebuild_pos[kernel_id]).store(rebuild_pos, std::memory_order_release);
  flags &= ~uint32_t(vlapi::PDF_DEGRADED);
  return update_state(kRecompute);
}

void VorlaPhysicalDrive::update_rebuild_pos(uint64_t pos) {
  // Outside a rebuild the position is refused, so a late report cannot overwrite kRebuildDone
  // after finish_rebuild.
  if (state != vlapi::PDS_REBUILD) {
    logger()->error("Update rebuild progress on PD state: {}", state_name());
    return;
  }
  rebuild_pos = pos;
  if (ipc_page && kernel_id_valid(kernel_id))
    std::atomic_ref<uint64_t>(ipc_page->pd_rebuild_pos[kernel_id]).store(pos, std::memory_order_release);
  notify_pd();
}

int VorlaPhysicalDrive::flush() {
  InternalIoRequest req{};
  req.op = PciInternalIoRequest::kFlush;
  req.offset = 0;
  req.length = 4096;
  return internal_io(req);
}

int dg_reset_member_task(const std::shared_ptr<VorlaPhysicalDrive>& pd) {
  // NVMe PCI members are passed over. The task answers 0 even when the reset fails; that failure
  // shows in the drive's missing state instead.
  if (pd->pd_type != vlapi::PDT_NVME_PCI) (void)pd->reset();
  return 0;
}

int dg_flush_member_task(const std::shared_ptr<VorlaPhysicalDrive>& pd) { return pd->flush(); }

int dg_dealloc_member_task(const std::shared_ptr<VorlaPhysicalDrive>& pd) {
  if (pd->state != vlapi::PDS_ONLINE) return -ENOENT;
  return pd->dealloc();
}

}  // namespace vorla
