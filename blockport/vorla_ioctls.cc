// Service requests from the server: creation, destruction, pause, resume, check and reset of drive
// groups and virtual drives.
#include <cstring>
#include <new>
#include <string>

#include "blockport/blockport_internal.h"
#include "platform/clock.h"
#include "wire/miniport_records.h"

namespace vorla::blockport {
namespace {

// Turns service requests into state changes of the group and drive slots.
// BlockportProcessServiceRequest checks the envelope, calls the handler for its code and completes
// the IRP with the handler's status. A slot is claimed by compare-and-swap and becomes active only
// once its fields are filled, because the request path looks at the state first. Groups come
// before their drives and can go only after them. A destroyed drive whose write-back data has not
// reached the members leaves its slot in kSlotKeeping, from where the same drive can take the data
// up again or a second destruction discards it.
constexpr const char* kSource = "vorla_ioctls";
constexpr NTSTATUS kStatusDgBadState = static_cast<NTSTATUS>(0xC0000708u);
constexpr NTSTATUS kStatusDgNotActive = static_cast<NTSTATUS>(0xC0000089u);

// False when the outside driver has no rings for the queue.
bool InitQueuePair(DgSlot* dg, DgQueuePair* qp, uint32_t i) {
  qp->depth = kRingDepth;
  // Queue ids start at 1: index 0 is queue 1.
  qp->qid = static_cast<uint16_t>(i + 1);
  qp->cq_va = static_cast<uint8_t*>(vorla_vir_get_cq_vaddr(dg->id, qp->qid));
  qp->cq_pa = vorla_vir_get_cq_paddr(dg->id, qp->qid);
  qp->sq_va = static_cast<uint8_t*>(vorla_vir_get_sq_vaddr(dg->id, qp->qid));
  qp->sq_pa = vorla_vir_get_sq_paddr(dg->id, qp->qid);
  // Zeroed entries carry phase 0 while the expected phase starts at 1, so nothing left on the ring
  // passes for a new completion.
  if (qp->cq_va != nullptr) std::memset(qp->cq_va, 0, size_t(kRingDepth) * kVirCqEntrySize);
  if (dg->dbs != nullptr) {
    qp->sq_doorbell = reinterpret_cast<uint16_t*>(dg->dbs + vir_sq_doorbell_offset(qp->qid));
    qp->cq_doorbell = reinterpret_cast<uint16_t*>(dg->dbs + vir_cq_doorbell_offset(qp->qid));
  }
  {
    KLOCK_QUEUE_HANDLE lock(qp->lock);
    qp->sq_head.store(0);
    qp->sq_tail = 0;
    qp->cq_head.store(0);
    qp->phase = 1;
  }
  qp->index = i;
  qp->dg = dg;
  // The completion doorbell needs no test of its own, since both doorbells are set together from
  // dbs.
  return qp->sq_va != nullptr && qp->cq_va != nullptr && qp->sq_doorbell != nullptr;
}

// A key holds the group in its upper and the drive in its lower 16 bits: 0x00010003 is group 1,
// drive 3. The handlers index the slot tables with these numbers, so this test has to come first.
bool KeyInRange(uint32_t key) { return (key >> 16) <= 3 && (key & 0xFFFF) <= 7; }

// Copies exactly n bytes and adds no terminator, so the source field must be at least as long as
// the destination.
void CopyText(char* dst, const char* src, size_t n) { std::memcpy(dst, src, n); }

void FreeBitmap(VdSlot* vd) {
  // The bitmap may be missing, because vorla_create_vd goes on with a null pointer when the pool
  // has no memory.
  if (vd->bitmap == nullptr) return;
  RangeLockBitmap* bm = vd->bitmap;
  vd->bitmap = nullptr;
  bm->~RangeLockBitmap();
  ExFreePoolWithTag(bm, pool_tag("RLOK"));
}

// How long a drive's destruction waits for its write-back commands: the drives' own command time-out.
constexpr auto kWriteBackDrainLimit = std::chrono::seconds(30);

}  // namespace

void BlockportProcessServiceRequest(void* dev_ext, IRP* irp) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  NTSTATUS status;
  if (irp->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
    BP_ERROR("Function not IRP_MJ_DEVICE_CONTROL\n");
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (irp->IoControlCode != IOCTL_MINIPORT_PROCESS_SERVICE_IRP) {
    BP_ERROR("Unsupported IOCTL %x\n", irp->IoControlCode);
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else if (irp->SystemBuffer == nullptr || irp->InputBufferLength < 8) {
    // The envelope's header is 8 bytes (code, payload length); anything shorter cannot be read.
    BP_ERROR("Invalid input buffer\n");
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    const uint8_t* buf = irp->SystemBuffer;
    uint32_t code, length;
    std::memcpy(&code, buf, 4);
    std::memcpy(&length, buf + 4, 4);
    const uint8_t* payload = buf + 8;
    int minimum = miniport_min_payload(code);
    // A negative minimum marks an unknown code. It has to be caught before the cast to unsigned
    // below, where it would turn into a huge length.
    if (minimum < 0) {
      BP_WARN("Unknown control: Function=%x, ctrlCode=%x, private ctr=%x\n", IRP_MJ_DEVICE_CONTROL,
              IOCTL_MINIPORT_PROCESS_SERVICE_IRP, code);
      status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (length < uint32_t(minimum) || irp->InputBufferLength - 8 < uint32_t(minimum)) {
      // Both the declared length and the bytes really present after the header must reach the
      // minimum, so the handlers copy their records without checking again. An input of 20 bytes
      // leaves 12 for the payload; the subtraction cannot wrap, as inputs under 8 bytes were
      // refused above.
      BP_ERROR("Buffer length too small\n");
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      int32_t i32;
      uint32_t u32;
      uint64_t u64;
      switch (code) {
        case IOCTL_DG_CREATE: status = vorla_create_dg(de, payload); break;
        case IOCTL_DG_DESTROY: std::memcpy(&i32, payload, 4); status = vorla_destroy_dg(de, i32); break;
        case IOCTL_VD_CREATE: status = vorla_create_vd(de, payload); break;
        case IOCTL_VD_DESTROY: std::memcpy(&u32, payload, 4); status = vorla_destroy_vd(de, u32); break;
        case IOCTL_VD_PAUSE: std::memcpy(&u32, payload, 4); status = vorla_pause_vd(de, u32); break;
        case IOCTL_VD_RESUME: std::memcpy(&u64, payload, 8); status = vorla_resume_vd(de, u64); break;
        case IOCTL_VD_CHECK: std::memcpy(&u32, payload, 4); status = vorla_check_vd(de, u32); break;
        case IOCTL_DESTROY_ALL: status = vorla_destroy_all(de); break;
        case IOCTL_DG_RESET: std::memcpy(&i32, payload, 4); status = vorla_reset_dg(de, i32); break;
        default: status = STATUS_INVALID_DEVICE_REQUEST; break;
      }
    }
  }
  // A pending request is completed elsewhere, so the IRP must not be touched here.
  if (status == STATUS_PENDING) return;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = NT_SUCCESS(status) ? irp->InputBufferLength : 0;
  StorPortCompleteServiceIrp(de, irp);
}

NTSTATUS vorla_create_dg(DeviceExtension* de, const uint8_t* payload) {
  DgCreateRequest req;
  std::memcpy(&req, payload, sizeof req);
  if (req.dg_id < 0 || req.dg_id >= kMaxDg) {
    BP_ERROR("Invalid DG ID: %d\n", req.dg_id);
    return STATUS_INVALID_PARAMETER;
  }
  DgSlot* dg = &de->dg[req.dg_id];
  int32_t expected = kSlotFree;
  // Claims the slot, so of two requests for the same group only one goes on. After a failure
  // expected holds the state that was found, which the warning prints.
  if (!dg->state.compare_exchange_strong(expected, kSlotCreating)) {
    BP_WARN("can't create DG%d , current state=%d\n", req.dg_id, expected);
    return kStatusDgBadState;
  }
  dg->id = req.dg_id;
  dg->capacity = req.capacity;
  dg->vd_count.store(0);
  dg->dbs = static_cast<uint8_t*>(vorla_vir_get_dbs_vaddr(req.dg_id));
  // Queue i is later hooked to contexts[i], so there may be no more queues than contexts: 16
  // processors with 8 contexts give at most 8 queues.
  dg->queue_count = std::min<uint32_t>(de->processor_count, kMaxQueues);
  if (dg->queue_count > de->context_count) dg->queue_count = de->context_count;
  void* mem = ExAllocatePoolWithTag(sizeof(DgQueuePair) * dg->queue_count, pool_tag("DGQS"));
  if (mem == nullptr || dg->dbs == nullptr) {
    ExFreePoolWithTag(mem, pool_tag("DGQS"));
    dg->state.store(kSlotFree);
    return STATUS_INSUFFICIENT_RESOURCES_EX;
  }
  dg->qps = static_cast<DgQueuePair*>(mem);
  // All pairs are constructed before the first is initialized, so the failure path below can run
  // the destructor on every one of them, whichever queue failed.
  for (uint32_t i = 0; i < dg->queue_count; ++i) new (&dg->qps[i]) DgQueuePair();
  for (uint32_t i = 0; i < dg->queue_count; ++i) {
    if (!InitQueuePair(dg, &dg->qps[i], i)) {
      BP_ERROR("DG%d has no rings for queue %u\n", req.dg_id, i + 1);
      for (uint32_t j = 0; j < dg->queue_count; ++j) dg->qps[j].~DgQueuePair();
      ExFreePoolWithTag(mem, pool_tag("DGQS"));
      dg->qps = nullptr;
      dg->state.store(kSlotFree);
      return STATUS_INSUFFICIENT_RESOURCES_EX;
    }
  }
  // Hooked up in a separate pass, once every pair is initialized. The pollers never meet a
  // half-built pair, and the failure path above has nothing to unhook.
  for (uint32_t i = 0; i < dg->queue_count; ++i) {
    DgQueuePair* qp = &dg->qps[i];
    CpuPollContext* ctx = &de->contexts[i];
    KLOCK_QUEUE_HANDLE lock(ctx->lock);
    InsertHeadList(&ctx->poll_list, static_cast<PollLink*>(qp));
  }
  de->active_dg_count.fetch_add(1);
  // Comes last, because from here on BlockportStartIo and vorla_create_vd accept the group.
  dg->state.store(kSlotActive);
  return STATUS_SUCCESS;
}

NTSTATUS vorla_destroy_dg(DeviceExtension* de, int32_t dg_id) {
  if (dg_id < 0 || dg_id >= kMaxDg) {
    BP_ERROR("Invalid DG ID: %d\n", dg_id);
    return STATUS_INVALID_PARAMETER;
  }
  DgSlot* dg = &de->dg[dg_id];
  int32_t expected = kSlotActive;
  if (!dg->state.compare_exchange_strong(expected, kSlotDeleting)) {
    BP_ERROR("can't delete DG%d, current state=%d\n", dg_id, expected);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  // Counted after the slot was claimed, so a creation that looks at the group from now on is
  // refused. If drives remain, the claim is undone and the group goes on as before.
  if (dg->vd_count.load() > 0) {
    BP_ERROR("Still has %d VDs\n", dg->vd_count.load());
    dg->state.store(kSlotActive);
    return kStatusDgBadState;
  }
  for (uint32_t i = 0; i < dg->queue_count; ++i) {
    DgQueuePair* qp = &dg->qps[i];
    {
      // Each pair leaves its poll list under that context's lock before it is destroyed, so that
      // no poller walks into freed memory.
      KLOCK_QUEUE_HANDLE lock(de->contexts[i].lock);
      RemoveEntryList(static_cast<PollLink*>(qp));
    }
    KeepWriteBackOfQueuePair(qp);  // write-back data of kept drives outlives the rings
    ReleaseQueuePairQuarantine(qp);
    qp->~DgQueuePair();
  }
  ExFreePoolWithTag(dg->qps, pool_tag("DGQS"));
  dg->qps = nullptr;
  de->active_dg_count.fetch_sub(1);
  // Set last, because a new vorla_create_dg may claim the slot as soon as it is free.
  dg->state.store(kSlotFree);
  return STATUS_SUCCESS;
}

NTSTATUS vorla_create_vd(DeviceExtension* de, const uint8_t* payload) {
  VdCreateRecord rec;
  std::memcpy(&rec, payload, sizeof rec);
  if (rec.dg_id < 0 || rec.dg_id >= kMaxDg || rec.vd_id < 0 || rec.vd_id >= kMaxVd) {
    return STATUS_INVALID_PARAMETER;
  }
  DgSlot* dg = &de->dg[rec.dg_id];
  if (dg->state.load() != kSlotActive) {
    BP_ERROR("DG%d already deleted\n", rec.dg_id);
    return kStatusDgNotActive;
  }
  VdSlot* vd = &dg->vd[rec.vd_id];
  // The failed first swap puts the state it found into expected. Finding kSlotKeeping there leads
  // to the second swap, which claims the slot together with its kept data.
  int32_t expected = kSlotFree;
  // A slot that keeps write-back data of this very drive takes it up again: the data is written now.
  bool revived = !vd->state.compare_exchange_strong(expected, kSlotCreating) && expected == kSlotKeeping &&
                 vd->state.compare_exchange_strong(expected, kSlotCreating);
  if (expected != kSlotFree && !revived) {
    BP_WARN("can't create DG%d/VD%d, current VD state=%d\n", rec.dg_id, rec.vd_id, expected);
    return kStatusDgBadState;
  }
  // The same drive means the same start block, block count and NQN. A different one may take the
  // slot only when nothing is kept, on the rings or recorded as lost.
  if (revived && (vd->start_block != rec.start_block || vd->block_count != rec.block_count ||
                  std::memcmp(vd->nqn, rec.nqn, sizeof vd->nqn) != 0)) {
    if (vd->wb_kept.load() != 0 || vd->wb_inflight.load() != 0 || vd->wb_failed.load() != 0) {
      BP_ERROR("DG%d/VD%d keeps write-back data of another drive; discard it first\n", rec.dg_id, rec.vd_id);
      // Gives the claim back, so the kept data goes on waiting for its own drive or for a second
      // destruction.
      vd->state.store(kSlotKeeping);
      return kStatusDgBadState;
    }
    FreeBitmap(vd);  // the other drive's data was all written meanwhile: nothing of it is left
    revived = false;
  }
  vd->dg_id = rec.dg_id;
  vd->vd_id = rec.vd_id;
  vd->start_block = rec.start_block;
  vd->block_count = rec.block_count;
  CopyText(vd->nqn, rec.nqn, sizeof vd->nqn);
  CopyText(vd->model, rec.model, sizeof vd->model);
  CopyText(vd->serial, rec.serial, sizeof vd->serial);
  CopyText(vd->fw_rev, rec.fw_rev, sizeof vd->fw_rev);
  // The shift bounds the request size and the unit's transfer limits; keep it in its documented range.
  vd->shift = std::clamp<uint8_t>(rec.transfer_shift, 5, 9);
  // The record stores the number less one: 3 stands for 4 data drives.
  vd->data_drives = rec.data_drives_minus_one + 1;
  vd->redundant = rec.redundant;
  vd->direct_read.store(rec.direct_read);
  vd->paused.store(0);
  vd->dg = dg;
  vd->limits_pending.store(1);
  dg->vd_count.fetch_add(1);
  vd->read_cache.store(1);
  vd->write_cache.store(1);
  vd->pending_flush.store(0);
  InitializeListHead(&vd->flush_list);
  // A revived slot keeps its counters and its range-lock bitmap, because they still describe the
  // entries that were kept. Resetting them would lose track of data the host counts as written.
  if (!revived) {
    vd->wb_failed.store(0);
    vd->wb_inflight.store(0);
    vd->wb_kept.store(0);
    vd->wb_kept_events.store(0);
    void* bm = ExAllocatePoolWithTag(sizeof(RangeLockBitmap), pool_tag("RLOK"));
    vd->bitmap = bm != nullptr ? new (bm) RangeLockBitmap() : nullptr;
  }
  vd->state.store(kSlotActive);
  // fetch_add returns the old count, so only the step from 0 to 1 starts the retry threads.
  // DestroyVd stops them on the way back to 0.
  if (de->active_vd_count.fetch_add(1) + 1 == 1) {
    de->any_vd_active.store(1);
    StartRetryThreads(de);
  }
  if (revived) {
    BP_INFO("DG%d/VD%d: served again; kept write-back entries: %d, still on the rings: %d\n", rec.dg_id, rec.vd_id,
            vd->wb_kept.load(), vd->wb_inflight.load());
    (void)ResubmitKeptWriteBack(vd, false);
  }
  // Makes Storport scan the bus again, which is how the new unit gets noticed.
  StorPortBusChangeDetected(de, 0);
  return STATUS_SUCCESS;
}

namespace {

// Lets the drive's write-back commands, which the host already counts as written, reach the members
// before the drive goes away. The unit is paused first, so nothing new joins them. The drive stays active
// meanwhile: a command that failed is resubmitted rather than given up. False when some were still in
// flight after the time limit (the GPU engine no longer serves the group).
bool DrainWriteBack(DeviceExtension* de, DgSlot* dg, VdSlot* vd) {
  StorPortPauseDevice(de, 0, uint8_t(dg->id), uint8_t(vd->vd_id), 0xFFFFFFFF);
  int32_t zero = 0;
  vd->paused.compare_exchange_strong(zero, 1);
  auto& clock = platform::clock();
  const auto deadline = clock.now() + kWriteBackDrainLimit;
  // The count is tested before the deadline, so a drain that finishes during the last sleep still
  // counts as complete.
  while (vd->wb_inflight.load() > 0) {
    if (clock.now() >= deadline) {
      BP_WARN("DG%d/VD%d: %d write-back commands still in flight; given up\n", dg->id, vd->vd_id,
              vd->wb_inflight.load());
      return false;
    }
    clock.sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The destruction of a drive that is no longer presented but keeps write-back data: the administrator
// gave the data up. It is freed unwritten; the server reports the loss.
NTSTATUS DiscardKeptVd(DeviceExtension* de, DgSlot* dg, VdSlot* vd) {
  int32_t expected = kSlotKeeping;
  if (!vd->state.compare_exchange_strong(expected, kSlotDeleting)) {
    BP_WARN("can't delete DG%d/VD%d, current VD state=%d\n", dg->id, vd->vd_id, expected);
    return kStatusDgBadState;
  }
  de->quiesce.store(1);
  // Gives work already under way time to settle after quiesce is raised, before its commands are
  // taken away.
  platform::clock().sleep_for(std::chrono::milliseconds(50));
  // Both values are read before the discard below, which changes what is on the rings; the result
  // and the warning need the state from before.
  const int32_t on_rings = vd->wb_inflight.load();
  const bool lost_before = vd->wb_failed.load() != 0;
  DiscardWriteBackOnRings(de, uint8_t(dg->id), uint8_t(vd->vd_id));
  GiveupRetryListByVD(de, vd);
  const uint64_t blocks = DiscardKeptWriteBack(vd);
  // Any one of the three means data was given up. With 0 blocks, 0 commands on the rings and no
  // earlier loss, the caller gets the same answer as for a free slot.
  const bool discarded = blocks > 0 || on_rings > 0 || lost_before;
  if (discarded) {
    BP_WARN("DG%d/VD%d: write-back data discarded unwritten: %llu kept blocks, %d commands on the rings\n", dg->id,
            vd->vd_id, static_cast<unsigned long long>(blocks), on_rings);
  }
  // Done while the slot is still claimed, since vorla_create_vd may take it once it is free.
  FreeBitmap(vd);
  vd->state.store(kSlotFree);
  de->quiesce.store(0);
  // Everything it kept was written meanwhile: there was nothing to give up, as for a free slot.
  return discarded ? STATUS_SUCCESS : kStatusDgBadState;
}

// The drive's destruction; drain: first let its write-back commands finish (see DrainWriteBack). Write-back
// data that did not reach the members stays with the slot (kSlotKeeping) for the drive's return.
NTSTATUS DestroyVd(DeviceExtension* de, uint32_t key, bool drain) {
  if (!KeyInRange(key)) return STATUS_INVALID_PARAMETER;
  int dg_id = key >> 16, vd_id = key & 0xFFFF;
  DgSlot* dg = &de->dg[dg_id];
  VdSlot* vd = &dg->vd[vd_id];
  // The drive was already destroyed once and only its data is left, so this second request means
  // giving that data up.
  if (vd->state.load() == kSlotKeeping) return DiscardKeptVd(de, dg, vd);
  // Remembers whether DrainWriteBack has paused the unit, so that it is not paused a second time
  // further down.
  const bool paused = drain && dg->state.load() == kSlotActive && vd->state.load() == kSlotActive;
  // The result can be ignored: commands still in flight after the time limit are caught by the
  // counters below and keep the slot.
  if (paused) (void)DrainWriteBack(de, dg, vd);
  int32_t expected = kSlotActive;
  // The drain can last up to 30 seconds, and another request may have changed the slot meanwhile,
  // so the state is claimed only now.
  if (!vd->state.compare_exchange_strong(expected, kSlotDeleting)) {
    BP_WARN("can't delete DG%d/VD%d, current VD state=%d\n", dg_id, vd_id, expected);
    if (paused) StorPortResumeDevice(de, 0, uint8_t(dg_id), uint8_t(vd_id));
    return kStatusDgBadState;
  }
  if (!paused) StorPortPauseDevice(de, 0, uint8_t(dg_id), uint8_t(vd_id), 0xFFFFFFFF);
  int32_t zero = 0;
  vd->paused.compare_exchange_strong(zero, 1);
  de->quiesce.store(1);
  platform::clock().sleep_for(std::chrono::milliseconds(50));
  // Retries, commands on the rings and waiters are three separate places where a request can rest.
  // Each is emptied before the slot changes hands, so that no host request stays behind
  // unanswered.
  GiveupRetryListByVD(de, vd);
  AbortOutstandingCommands(de, 0, uint8_t(dg_id), uint8_t(vd_id), SRB_STATUS_NO_DEVICE);
  FlushWaitersCompleteAll(vd, SRB_STATUS_NO_DEVICE);
  dg->vd_count.fetch_sub(1);
  // One non-zero counter is enough to keep the slot: with nothing in flight but 2 entries kept, it
  // goes to kSlotKeeping. The bitmap then stays too, and a revival uses it again.
  if (vd->wb_inflight.load() > 0 || vd->wb_kept.load() > 0 || vd->wb_failed.load() != 0) {
    BP_WARN("DG%d/VD%d: write-back data kept for the drive's return: %d entries kept, %d on the rings%s\n", dg_id,
            vd_id, vd->wb_kept.load(), vd->wb_inflight.load(), vd->wb_failed.load() ? ", data lost before" : "");
    vd->state.store(kSlotKeeping);
  } else {
    vd->state.store(kSlotFree);
    FreeBitmap(vd);
  }
  // fetch_sub returns the old count, so 1 - 1 = 0 marks the last active drive of the whole
  // adapter, not of the group.
  if (de->active_vd_count.fetch_sub(1) - 1 == 0) {
    StopRetryThreads(de);
    de->any_vd_active.store(0);
  }
  de->quiesce.store(0);
  // Resumed only after the slot has left the active state, so requests Storport held back now
  // reach BlockportStartIo and are refused there. The bus change then makes the host drop the
  // unit.
  StorPortResumeDevice(de, 0, uint8_t(dg_id), uint8_t(vd_id));
  StorPortBusChangeDetected(de, 0);
  return STATUS_SUCCESS;
}

}  // namespace

// A single drive is drained before it goes. vorla_destroy_all passes false instead and so never
// waits up to 30 seconds for each drive.
NTSTATUS vorla_destroy_vd(DeviceExtension* de, uint32_t key) { return DestroyVd(de, key, true); }

NTSTATUS vorla_pause_vd(DeviceExtension* de, uint32_t key) {
  if (!KeyInRange(key)) return STATUS_INVALID_PARAMETER;
  int dg_id = key >> 16, vd_id = key & 0xFFFF;
  DgSlot* dg = &de->dg[dg_id];
  VdSlot* vd = &dg->vd[vd_id];
  if (dg->state.load() != kSlotActive || vd->state.load() != kSlotActive) return STATUS_INVALID_DEVICE_STATE;
  int32_t zero = 0;
  // Only the change from 0 to 1 reaches Storport, so pausing a paused drive succeeds without any
  // effect.
  if (vd->paused.compare_exchange_strong(zero, 1)) {
    StorPortPauseDevice(de, 0, uint8_t(dg_id), uint8_t(vd_id), 0xFFFFFFFF);
  }
  return STATUS_SUCCESS;
}

NTSTATUS vorla_resume_vd(DeviceExtension* de, uint64_t word) {
  uint32_t key = resume_word_key(word);
  if (!KeyInRange(key)) return STATUS_INVALID_PARAMETER;
  int dg_id = key >> 16, vd_id = key & 0xFFFF;
  DgSlot* dg = &de->dg[dg_id];
  VdSlot* vd = &dg->vd[vd_id];
  if (dg->state.load() != kSlotActive || vd->state.load() != kSlotActive) return STATUS_INVALID_DEVICE_STATE;
  int32_t one = 1;
  vd->paused.compare_exchange_strong(one, 0);
  // The word carries the direct-read setting along with the key. It is stored before the device
  // resumes, so the first request let through already finds the new value.
  vd->direct_read.store(resume_word_direct_read(word));
  StorPortResumeDevice(de, 0, uint8_t(dg_id), uint8_t(vd_id));
  (void)ResubmitKeptWriteBack(vd, false);  // the group is served again: what it could not take goes in now
  return STATUS_SUCCESS;
}

NTSTATUS GetObjectDgVdId(DEVICE_OBJECT* device, uint32_t* key) {
  uint32_t size = 0;
  // Called without a buffer just to learn the size, so STATUS_BUFFER_TOO_SMALL is the expected
  // answer here.
  NTSTATUS s = IoGetDeviceProperty(device, DevicePropertyLocationInformation, 0, nullptr, &size);
  if (s != STATUS_BUFFER_TOO_SMALL) return s;
  uint32_t alloc = size * 2;
  // The two extra bytes are zeroed and never offered to the second call, so the text is terminated
  // even if it fills the rest: a size of 10 allocates 22 bytes and offers 20.
  auto* buf = static_cast<char16_t*>(ExAllocatePoolWithTag(alloc + 2, pool_tag("GBUF")));
  if (buf == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(buf, 0, alloc + 2);
  s = IoGetDeviceProperty(device, DevicePropertyLocationInformation, alloc, buf, &size);
  if (!NT_SUCCESS(s)) {
    BP_ERROR("Failed to get DevicePropertyLocationInformation of %p\n", static_cast<void*>(device));
    ExFreePoolWithTag(buf, pool_tag("GBUF"));
    return s;
  }
  std::u16string text(buf);
  ExFreePoolWithTag(buf, pool_tag("GBUF"));
  auto number_at = [&](size_t pos, bool stop_at_comma_or_end) -> uint32_t {
    // Up to two characters: the second is taken unless it is "," (target) or the text ends (LUN).
    std::u16string digits;
    if (pos < text.size()) digits += text[pos];
    if (pos + 1 < text.size() && !(stop_at_comma_or_end && text[pos + 1] == u',')) digits += text[pos + 1];
    uint32_t v = 0;
    for (char16_t c : digits) {
      // Stops at the first character that is not a digit, so a stray second character does no
      // harm: "3," still reads as 3.
      if (c < u'0' || c > u'9') break;
      v = v * 10 + (c - u'0');
    }
    return v;
  };
  // A label that is not found leaves its number at 0. The offsets 10 and 4 skip the labels
  // themselves: "Target Id 1, LUN 3" gives target 1 and unit 3, hence the key 0x00010003.
  uint32_t target = 0, lun = 0;
  size_t t = text.find(u"Target Id ");
  if (t != std::u16string::npos) target = number_at(t + 10, true);
  size_t l = text.find(u"LUN ");
  if (l != std::u16string::npos) lun = number_at(l + 4, false);
  *key = target << 16 | lun;
  return STATUS_SUCCESS;
}

NTSTATUS vorla_check_vd(DeviceExtension* de, uint32_t key) {
  DEVICE_OBJECT* adapter = nullptr;
  DEVICE_OBJECT* physical = nullptr;
  DEVICE_OBJECT* lower = nullptr;
  NTSTATUS s = StorPortGetDeviceObjects(de, &adapter, &physical, &lower);
  if (!NT_SUCCESS(s)) {
    BP_ERROR("Failed to get device obj\n");
    return s;
  }
  // The driver's device list ends with the adapter's own object, which is not a unit.
  for (DEVICE_OBJECT* d = IoGetFirstDriverDevice(adapter); d != nullptr && d->NextDevice != nullptr;
       d = d->NextDevice) {
    uint32_t k = 0;
    s = GetObjectDgVdId(d, &k);
    // One unreadable object ends the whole check with its error, so a unit that could not be
    // identified is never reported as free.
    if (!NT_SUCCESS(s)) {
      BP_ERROR("Failed to get DG ID and VD ID, status = %u\n", static_cast<uint32_t>(s));
      return s;
    }
    // A reference on the object attached above the unit means that something still has it open.
    // The check changes nothing, so the answer holds only for the moment it is made.
    if (k == key && d->AttachedDevice != nullptr && d->AttachedDevice->ReferenceCount != 0) {
      return STATUS_DEVICE_BUSY;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS vorla_destroy_all(DeviceExtension* de) {
  for (int d = 0; d < kMaxDg; ++d) {
    for (int v = kMaxVd - 1; v >= 0; --v) {
      // Drives go first because vorla_destroy_dg refuses a group that still has any. Slots in
      // kSlotKeeping are passed over, so this call does not discard data kept earlier.
      if (de->dg[d].vd[v].state.load() == kSlotActive) DestroyVd(de, make_vd_key(d, v), false);
    }
    // An active group is one the destroy accepts.
    if (de->dg[d].state.load() == kSlotActive) (void)vorla_destroy_dg(de, d);
  }
  return STATUS_SUCCESS;
}

NTSTATUS vorla_reset_dg(DeviceExtension* de, int32_t dg_id) {
  if (dg_id < 0 || dg_id >= kMaxDg) {
    BP_ERROR("Invalid DG ID: %d\n", dg_id);
    return STATUS_INVALID_PARAMETER;
  }
  DgSlot* dg = &de->dg[dg_id];
  int32_t state = dg->state.load();
  if (state != kSlotActive) {
    BP_WARN("can't reset DG%d, current state=%d\n", dg_id, state);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  // Forgetting the slot tables under live virtual drives would strand their requests, write-back entries
  // and range locks: a group is reset only without virtual drives.
  if (dg->vd_count.load() > 0) {
    BP_WARN("can't reset DG%d, still has %d VDs\n", dg_id, dg->vd_count.load());
    return kStatusDgBadState;
  }
  for (uint32_t i = 0; i < dg->queue_count; ++i) {
    DgQueuePair* qp = &dg->qps[i];
    // The context lock keeps the poller away from the pair and is taken before the pair's own
    // lock. Both are held until the pair is completely reset.
    KLOCK_QUEUE_HANDLE ctx_lock(de->contexts[i].lock);
    KLOCK_QUEUE_HANDLE lock(qp->lock);
    // The same starting values as in InitQueuePair; the ring has to be cleared along with them, as
    // the phase begins at 1 again.
    qp->sq_head.store(0);
    qp->sq_tail = 0;
    qp->cq_head.store(0);
    qp->phase = 1;
    if (qp->cq_doorbell != nullptr) __atomic_store_n(reinterpret_cast<uint32_t*>(qp->cq_doorbell), 0u, __ATOMIC_RELEASE);
    if (qp->sq_doorbell != nullptr) __atomic_store_n(reinterpret_cast<uint32_t*>(qp->sq_doorbell), 0u, __ATOMIC_RELEASE);
    if (qp->cq_va != nullptr) std::memset(qp->cq_va, 0, size_t(kRingDepth) * kVirCqEntrySize);
    // Has to come before the slot tables are wiped below, because after that the pair no longer
    // holds the pointers to its write-back entries.
    KeepWriteBackOfQueuePair(qp);
    ReleaseQueuePairQuarantine(qp);
    for (auto& s : qp->srb_slots) s.store(0);
    for (auto& s : qp->wb_slots) s.store(nullptr);
    qp->inflight.store(0);
  }
  return STATUS_SUCCESS;
}

}  // namespace vorla::blockport
