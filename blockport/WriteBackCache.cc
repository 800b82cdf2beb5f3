// The write-back cache: entries that hold a write's data in DMA pages while its command runs, from the
// write's submission to its completion, and the entries kept unwritten while their drive cannot take them.
// The range locks that order overlapping requests behind an entry: RangeLock.cc; the retry lists that
// resubmit what could not be submitted at once: RetryList.cc.
#include <new>

#include "blockport/blockport_internal.h"
#include "platform/clock.h"

namespace vorla::blockport {
namespace {

constexpr const char* kSource = "WriteBackCache";

// The entries are the driver's own static data, shared by all adapters.
WriteBackEntry g_entries[kWbEntries];
SLIST_HEADER g_pool;

WriteBackEntry* EntryOf(SLIST_ENTRY* e) { return static_cast<WriteBackEntry*>(static_cast<RetryItem*>(e)); }

WriteBackEntry* TakeEntry() {
  // An entry is never in the pool and on a retry list at once: the pool uses the retry link.
  SLIST_ENTRY* p = g_pool.pop();
  if (p == nullptr) return nullptr;
  WriteBackEntry* e = EntryOf(p);
  e->in_use.store(1);
  return e;
}

void ReturnEntry(WriteBackEntry* e) {
  if (e->final_status >= SRB_STATUS_ABORTED && e->vd != nullptr) e->vd->wb_failed.store(1);
  e->in_use.store(0);
  g_pool.push(static_cast<RetryItem*>(e));
}

// Drops the drive's write-back count; the last one out issues a waiting SYNCHRONIZE CACHE.
void DropWriteBackCount(VdSlot* vd) {
  if (vd->wb_inflight.fetch_sub(1) - 1 == 0 && vd->pending_flush.load() != 0 && vd->state.load() == kSlotActive) {
    FlushWaiterIssueFirst(vd);
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().now().time_since_epoch()).count();
}

}  // namespace

// Takes an entry whose command failed, or cannot run now, off the books of the ring without writing its
// data: it keeps its pages and range locks (requests over its blocks keep waiting) and waits on its drive's
// kept list until the drive is served again. The host was told this data is written: it is never dropped
// here, and every flush of the drive fails until it is written.
void KeepWriteBackEntry(WriteBackEntry* e) {
  VdSlot* vd = e->vd;
  DeviceExtension* de = e->dg->devext;
  e->final_status = 0;
  e->submission_count = 0;
  uint8_t one = 1;
  if (e->holds_pair.compare_exchange_strong(one, 0) && e->dg->qps != nullptr) {
    QueuePairOf(e->dg, e->queue_index)->inflight.fetch_sub(1);
  }
  // Counted as kept before it stops counting as in flight, so a flush issued by the drop sees it.
  vd->wb_kept_events.fetch_add(1);
  vd->kept_retry_at.store(NowMs() + kKeptRetryMs);
  vd->wb_kept.fetch_add(1);
  de->wb_kept_total.fetch_add(1);
  vd->kept.push(static_cast<RetryItem*>(e));
  de->inflight.fetch_sub(1);
  DropWriteBackCount(vd);
}

namespace {

// A failure that no retry can mend: the command itself is wrong for the group.
bool CommandRefused(uint16_t status) {
  if (nvme::status_sct(status) != nvme::kSctGeneric) return false;
  const uint8_t sc = nvme::status_sc(status);
  return sc == nvme::kScInvalidOpcode || sc == nvme::kScInvalidField || sc == nvme::kScLbaOutOfRange;
}

// Ends an entry's use without its data written (an explicit discard, or a command the group refuses). With
// `on_ring` the command may still complete later: the entry keeps its pages and stays in its slot until then.
void GiveUp(WriteBackEntry* e, bool on_ring) {
  RangeUnlock(e->locks, e->lock_count);
  e->lock_count = 0;
  e->final_status = SRB_STATUS_ABORTED;
  VdSlot* vd = e->vd;
  vd->wb_failed.store(1);
  DgQueuePair* qp = QueuePairOf(e->dg, e->queue_index);
  uint8_t one = 1;
  if (e->holds_pair.compare_exchange_strong(one, 0) && qp != nullptr) qp->inflight.fetch_sub(1);
  DeviceExtension* de = e->dg->devext;
  de->inflight.fetch_sub(1);
  DropWriteBackCount(vd);
  if (on_ring) {
    e->aborted.store(1);
    return;
  }
  ReturnPages(e->pages, &e->pages_held, int(e->numa_node));
  ReturnEntry(e);
}

}  // namespace

void InitWriteBackPool() {
  while (g_pool.pop() != nullptr) {
  }
  for (uint32_t i = 0; i < kWbEntries; ++i) {
    WriteBackEntry* e = new (&g_entries[i]) WriteBackEntry();
    e->index = uint16_t(i);
    e->cid = uint16_t(kCidWriteBack | i);
    e->kind = kKindWriteBack;
  }
  for (uint32_t i = 0; i < kWbEntries; ++i) g_pool.push(static_cast<RetryItem*>(&g_entries[i]));
}

uint32_t WriteBackEntriesFree() { return g_pool.depth(); }

bool WriteBackAllowed(const SrbExtension* se) {
  const VdSlot* vd = se->vd;
  return se->is_write && vd->write_cache.load() && !se->waits_for_range && !se->retry && vd->wb_failed.load() == 0 &&
         vd->wb_kept.load() == 0 && vd->pending_flush.load() == 0;
}

uint8_t DoWriteBackIo(SrbExtension* se) {
  WriteBackEntry* e = TakeEntry();
  if (e == nullptr) {
    BP_WARN("Out of WBCache entry! Abort...\n");
    return SRB_STATUS_ABORTED;
  }
  e->kind = kKindWriteBack;
  e->Next = nullptr;
  e->final_status = 0;
  e->path = se->srb->PathId;
  e->target = se->srb->TargetId;
  e->lun = se->srb->Lun;
  e->dg = se->dg;
  e->vd = se->vd;
  e->lba = se->lba;
  e->blocks = se->blocks;
  e->queue_index = se->queue_index;
  e->ctx = se->ctx;
  e->numa_node = se->numa_node;
  e->page_count = 0;
  e->pages_held = 0;
  e->lock_count = 0;
  e->submission_count = 0;
  e->holds_pair.store(0);
  e->aborted.store(0);
  uint8_t result;
  uint64_t prp1 = 0, prp2 = 0;
  if (!RangeLock(se->vd->bitmap, e->lba, e->blocks, e->locks, &e->lock_count)) {
    BP_WARN("WriteBackIo RangeLock failed. Abort...\n");
    result = SRB_STATUS_ABORTED;
  } else if (!BuildBouncePrp(&prp1, &prp2, e->pages, &e->pages_held, &e->page_count, int(e->numa_node),
                             se->data_buffer, se->data_length, "DoWriteBackIo")) {
    BP_WARN("WriteBackIo BuildPrp failed. Abort...\n");
    result = SRB_STATUS_ABORTED;
  } else {
    e->sqe = nvme::Sqe{};
    e->sqe.opc = nvme::kIoWrite;
    e->sqe.cid = e->cid;
    e->sqe.nsid = 1;
    e->sqe.prp1 = prp1;
    e->sqe.prp2 = prp2;
    e->sqe.cdw10 = uint32_t(e->lba);
    e->sqe.cdw11 = uint32_t(e->lba >> 32);
    e->sqe.cdw12 = e->blocks - 1;
    result = SubmitNvmeCommand_WB(e, QueuePairOf(e->dg, e->queue_index), false);
    if (result == SRB_STATUS_PENDING) return SRB_STATUS_SUCCESS;
  }
  RangeUnlock(e->locks, e->lock_count);
  e->lock_count = 0;
  ReturnPages(e->pages, &e->pages_held, int(e->numa_node));
  e->final_status = 0;
  ReturnEntry(e);
  return result;
}

uint8_t SubmitNvmeCommand_WB(WriteBackEntry* e, DgQueuePair* qp, bool forced) {
  return PushSubmission(qp, e->sqe, kSubmitLimitWb, forced, e->dg->devext, kSource, __func__, [&]() -> uint8_t {
    qp->wb_slots[e->index].exchange(e);
    if (!forced) {
      // Counted once per entry: in its queue pair, the adapter and the drive, until it ends.
      qp->inflight.fetch_add(1);
      e->holds_pair.store(1);
      e->dg->devext->inflight.fetch_add(1);
      e->vd->wb_inflight.fetch_add(1);
    }
    e->submission_count++;
    return SRB_STATUS_PENDING;
  });
}

bool CompleteRequest_WB(WriteBackEntry* e, uint16_t status) {
  VdSlot* vd = e->vd;
  bool retryable = !nvme::status_ok(status) && !nvme::status_dnr(status);
  if (retryable) BP_ERROR("[WB] Got nvme status error code = 0x%04X \n", status);
  if (retryable && vd->state.load() == kSlotActive && e->submission_count < kWbMaxSubmissions) {
    if (SubmitNvmeCommand_WB(e, QueuePairOf(e->dg, e->queue_index), true) != SRB_STATUS_PENDING) {
      PushRetry(e->ctx, e);
    }
    return false;
  }
  if (!nvme::status_ok(status) && !CommandRefused(status)) {
    // The group could not take the data now (a member out, the group offline, a command that keeps
    // failing): the data stays with the entry and is written when the drive is served again.
    if (nvme::status_dnr(status)) BP_ERROR("[WB] Got nvme status error code = 0x%04X \n", status);
    e->holds_pair.store(0);  // the caller drops the queue pair's count
    KeepWriteBackEntry(e);
    return true;
  }
  e->final_status = NvmeStatusToSrbStatus(status);
  RangeUnlock(e->locks, e->lock_count);
  e->lock_count = 0;
  ReturnPages(e->pages, &e->pages_held, int(e->numa_node));
  e->holds_pair.store(0);
  // The failure is recorded before the count drops, so a Flush issued by the drop sees it.
  if (e->final_status >= SRB_STATUS_ABORTED) vd->wb_failed.store(1);
  DeviceExtension* de = e->dg->devext;
  DropWriteBackCount(vd);
  de->inflight.fetch_sub(1);
  ReturnEntry(e);
  return true;
}

void GiveupWriteBackEntry(WriteBackEntry* e) { GiveUp(e, false); }

void KeepWriteBackOfQueuePair(DgQueuePair* qp) {
  for (auto& slot : qp->wb_slots) {
    WriteBackEntry* e = slot.load();
    if (e == nullptr || e->aborted.load()) continue;
    // The ring goes away with its commands: the entry is written again from its own pages.
    slot.store(nullptr);
    e->holds_pair.store(0);
    KeepWriteBackEntry(e);
  }
}

uint32_t ResubmitKeptWriteBack(VdSlot* vd, bool due) {
  if (vd->wb_kept.load() == 0 || vd->state.load() != kSlotActive) return 0;
  if (due && NowMs() < vd->kept_retry_at.load()) return 0;
  vd->kept_retry_at.store(NowMs() + kKeptRetryMs);
  uint32_t n = 0;
  while (SLIST_ENTRY* p = vd->kept.pop()) {
    WriteBackEntry* e = EntryOf(p);
    DeviceExtension* de = e->dg->devext;
    // Counted in flight again before it stops counting as kept: a flush never sees neither.
    vd->wb_inflight.fetch_add(1);
    de->inflight.fetch_add(1);
    if (e->dg->qps != nullptr) {
      QueuePairOf(e->dg, e->queue_index)->inflight.fetch_add(1);
      e->holds_pair.store(1);
    }
    vd->wb_kept.fetch_sub(1);
    de->wb_kept_total.fetch_sub(1);
    e->aborted.store(0);
    PushRetry(e->ctx, e);
    ++n;
  }
  if (n > 0) BP_INFO("DG%d/VD%d: %u kept write-back entries submitted again\n", vd->dg_id, vd->vd_id, n);
  return n;
}

void RetryKeptWriteBack(DeviceExtension* de) {
  if (de->wb_kept_total.load() == 0) return;
  for (auto& dg : de->dg) {
    if (dg.state.load() != kSlotActive) continue;
    for (auto& vd : dg.vd) (void)ResubmitKeptWriteBack(&vd, true);
  }
}

uint64_t DiscardKeptWriteBack(VdSlot* vd) {
  uint64_t blocks = 0;
  while (SLIST_ENTRY* p = vd->kept.pop()) {
    WriteBackEntry* e = EntryOf(p);
    blocks += e->blocks;
    RangeUnlock(e->locks, e->lock_count);
    e->lock_count = 0;
    ReturnPages(e->pages, &e->pages_held, int(e->numa_node));
    vd->wb_kept.fetch_sub(1);
    e->dg->devext->wb_kept_total.fetch_sub(1);
    e->final_status = SRB_STATUS_ABORTED;
    ReturnEntry(e);
  }
  return blocks;
}

bool WriteBackDataAtRisk(const VdSlot* vd, uint32_t mark) {
  return vd->wb_failed.load() != 0 || vd->wb_kept.load() != 0 || vd->wb_kept_events.load() != mark;
}

void AbortWriteBackSlots(DgQueuePair* qp, uint8_t path, uint8_t target, uint8_t lun) {
  bool all = path == 0xFF && target == 0xFF && lun == 0xFF;
  for (auto& slot : qp->wb_slots) {
    WriteBackEntry* e = slot.exchange(nullptr);
    if (e == nullptr) continue;
    if (!e->aborted.load() && (all || (e->path == path && e->target == target && e->lun == lun))) {
      // The command is still on the ring: its pages stay with it until the ring reports it.
      GiveUp(e, true);
    }
    slot.store(e);
  }
}

void ReleaseAbortedWriteBack(WriteBackEntry* e) {
  ReturnPages(e->pages, &e->pages_held, int(e->numa_node));
  e->aborted.store(0);
  e->final_status = 0;  // the failure was recorded when it was given up
  e->in_use.store(0);
  g_pool.push(static_cast<RetryItem*>(e));
}

}  // namespace vorla::blockport
