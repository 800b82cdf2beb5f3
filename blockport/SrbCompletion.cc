// NVMe command submission on a group's queue pair, completion of request blocks from completion entries,
// the retry decision and the mapping from NVMe status to SRB status, SCSI status and sense data.
#include <cstring>

#include "blockport/blockport_internal.h"

namespace vorla::blockport {
namespace {

constexpr const char* kSource = "SrbCompletion";

bool IsQuarantine(uintptr_t v) { return (v & 1u) != 0; }

// Sense of a failed request: illegal request (key 5, ASC 0x20), except for a medium error the drives
// reported (NVMe status code type 2): medium error (key 3) with an unrecovered read error (ASC 0x11), or a
// write error (ASC 0x0C) for a write fault, so the host learns which blocks cannot be read.
struct Sense {
  uint8_t key = 5;
  uint8_t asc = 0x20;
};
Sense SenseOf(uint16_t nvme_status) {
  if (nvme::status_sct(nvme_status) != nvme::kSctMediaError) return {};
  return {3, nvme::status_sc(nvme_status) == 0x80 ? uint8_t{0x0C} : uint8_t{0x11}};
}

void SetStatusAndSense(StorageRequestBlock* srb, uint8_t status, Sense sense = {}) {
  uint8_t bits = 0;
  if (status == SRB_STATUS_PENDING) {
    // the status alone
  } else if (status == SRB_STATUS_SUCCESS) {
    srb->ScsiStatus = SCSISTAT_GOOD;
  } else if (status == SRB_STATUS_BUSY) {
    srb->ScsiStatus = SCSISTAT_BUSY;
  } else if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength > 0) {
    uint8_t len = srb->SenseInfoBufferLength;
    uint8_t* s = srb->SenseInfoBuffer;
    std::memset(s, 0, len);
    s[0] = 0x70;
    if (len > 2) s[2] = sense.key;
    if (len > 7) s[7] = uint8_t(len - 7);
    if (len > 12) s[12] = sense.asc;
    srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
    bits = SRB_STATUS_AUTOSENSE_VALID;
  } else {
    srb->ScsiStatus = SCSISTAT_CONDITION_MET;
  }
  srb->SrbStatus = uint8_t(status | bits | (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID));
}

void Complete(SrbExtension* se, uint8_t status, const char* who, Sense sense = {}) {
  if (se->completed) {
    BP_ERROR_AS(who, "request %p completed twice\n", static_cast<void*>(se->srb));
    return;
  }
  se->completed = 1;
  if (status != SRB_STATUS_SUCCESS) BP_WARN_AS(who, "Srb completed with error: status=%d\n", status);
  SetStatusAndSense(se->srb, status, sense);
  ReturnPages(se->pages, &se->pages_held, int(se->numa_node));
  StorPortRequestComplete(se->devext, se->srb);
}

}  // namespace

uint16_t SrbCid(const SrbExtension* se) {
  return static_cast<uint16_t>((uint32_t(se->srb->Lun) << 11) | (se->srb->RequestTag & 0x7FF));
}

DgQueuePair* QueuePairOf(DgSlot* dg, uint32_t queue_index) {
  if (dg->queue_count == 0) return nullptr;
  return &dg->qps[queue_index % dg->queue_count];
}

void BuildRwSqe(SrbExtension* se, uint64_t prp1, uint64_t prp2) {
  se->sqe = nvme::Sqe{};
  se->sqe.opc = se->is_write ? nvme::kIoWrite : nvme::kIoRead;
  se->sqe.cid = SrbCid(se);
  se->sqe.nsid = 1;
  se->sqe.prp1 = prp1;
  se->sqe.prp2 = prp2;
  se->sqe.cdw10 = uint32_t(se->lba);
  se->sqe.cdw11 = uint32_t(se->lba >> 32);
  se->sqe.cdw12 = se->blocks - 1;
}

void BuildFlushSqe(SrbExtension* se) {
  se->sqe = nvme::Sqe{};
  se->sqe.opc = nvme::kIoFlush;
  se->sqe.cid = SrbCid(se);
  se->sqe.nsid = 1;
}

void CountInAdapter(SrbExtension* se) {
  uint8_t zero = 0;
  if (se->counted.compare_exchange_strong(zero, 1)) se->devext->inflight.fetch_add(1);
}

void UncountInAdapter(SrbExtension* se) {
  uint8_t one = 1;
  if (se->counted.compare_exchange_strong(one, 0)) se->devext->inflight.fetch_sub(1);
}

void StampSubmission(DeviceExtension* de) { de->last_submission.store(KeQueryPerformanceCounter(nullptr)); }

void RingSqDoorbell(DgQueuePair* qp) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (qp->sq_doorbell != nullptr) __atomic_store_n(qp->sq_doorbell, qp->sq_tail, __ATOMIC_RELEASE);
}

uint8_t RefuseTooFull(const DgQueuePair* qp, const char* source, const char* func) {
  BP_WARN_FROM(source, func, "DG Queue[%X] too full: sq_tail=%u, cq_head=%u, inflight=%u\n", qp->qid, qp->sq_tail,
               qp->cq_head.load(std::memory_order_relaxed), qp->inflight.load());
  return SRB_STATUS_BUSY;
}

uint8_t SubmitNvmeCommand(SrbExtension* se, DgQueuePair* qp, bool forced) {
  const char* const who = __func__;
  return PushSubmission(qp, se->sqe, kSubmitLimit, forced, se->devext, kSource, who, [&]() -> uint8_t {
    qp->lock.assert_held();
    // A CID whose previous command was aborted but may still complete uses its second slot (bit 15), so a
    // late completion never reaches a newer request.
    uint32_t idx = SrbCid(se) & 0x3FFF;
    uint16_t cid = uint16_t(idx);
    if (IsQuarantine(qp->srb_slots[idx].load())) {
      idx |= 0x4000;
      cid |= kCidGeneration;
      if (IsQuarantine(qp->srb_slots[idx].load())) return RefuseTooFull(qp, kSource, who);
    }
    se->sqe.cid = cid;
    uintptr_t old = qp->srb_slots[idx].exchange(reinterpret_cast<uintptr_t>(se));
    if (old != 0 && !IsQuarantine(old)) {
      auto* stale = reinterpret_cast<SrbExtension*>(old);
      if (!stale->flush) qp->inflight.fetch_sub(1);
      UncountInAdapter(stale);
      Complete(stale, SRB_STATUS_TIMEOUT, who);
    }
    if (!forced) {
      qp->inflight.fetch_add(1);
      CountInAdapter(se);
    }
    se->submission_count++;
    return SRB_STATUS_PENDING;
  });
}

uint8_t SubmitIo(SrbExtension* se) {
  VdSlot* vd = se->vd;
  // The range is tested whenever the bitmap exists: write-back commands still in flight after the cache
  // was switched off must land before any overlapping request.
  bool queued;
  if (vd->bitmap != nullptr && RangeTest(vd->bitmap, se->lba, se->blocks)) {
    se->waits_for_range = 1;
    queued = QueueForRetry(se);
  } else {
    uint64_t prp1 = 0, prp2 = 0;
    if (!BuildPrpForIo(&prp1, &prp2, se)) {
      queued = QueueForRetry(se);
    } else {
      BuildRwSqe(se, prp1, prp2);
      return SubmitNvmeCommand(se, QueuePairOf(se->dg, se->queue_index), false);
    }
  }
  return queued ? SRB_STATUS_PENDING : SRB_STATUS_BUSY;
}

bool QueueForRetry(SrbExtension* se) {
  ReturnPages(se->pages, &se->pages_held, int(se->numa_node));
  if (se->vd->state.load() != kSlotActive || se->ctx == nullptr) return false;
  if (!se->flush) CountInAdapter(se);
  PushRetry(se->ctx, se);
  return true;
}

bool CompleteCqe(SrbExtension* se, uint16_t status) {
  if (se->abort_status != 0) {  // the late completion of an aborted direct request: no retry, no data
    UncountInAdapter(se);
    CompleteSrbBySrbStatus(se, se->abort_status);
    return true;
  }
  bool ok = nvme::status_ok(status);
  if (ok && se->bounced && !se->is_write && !se->flush && se->pages_held > 0) {
    CopyFromPages(se->pages, se->data_buffer, se->data_length);
  }
  if (!ok && !nvme::status_dnr(status) && se->submission_count <= kMaxSubmissions && !se->flush) {
    se->retry = 1;
    if (QueueForRetry(se)) return true;
  }
  if (se->flush) {
    FlushCompleted(se, status);
    return false;
  }
  UncountInAdapter(se);
  Complete(se, NvmeStatusToSrbStatus(status), "CompleteSrbBySrbStatus", SenseOf(status));
  return true;
}

uint8_t NvmeStatusToSrbStatus(uint16_t status) {
  if (nvme::status_ok(status)) return SRB_STATUS_SUCCESS;
  if (!nvme::status_dnr(status)) {
    BP_ERROR("Got nvme status error code = 0x%04X, Retry! \n", status);
    return SRB_STATUS_BUSY;
  }
  BP_ERROR("Got nvme status error code = 0x%04X \n", status);
  return SRB_STATUS_ERROR;
}

void CompleteSrbBySrbStatus(SrbExtension* se, uint8_t status) { Complete(se, status, __func__); }

void GiveupRetryIoSrb(SrbExtension* se, uint8_t status) {
  UncountInAdapter(se);
  uint8_t old = KeRaiseIrqlToDpcLevel();
  Complete(se, status, __func__);
  KeLowerIrql(old);
}

void ReleaseQuarantine(uintptr_t slot_value) {
  auto* q = reinterpret_cast<Quarantine*>(slot_value & ~uintptr_t(1));
  if (q == nullptr) return;
  if (q->count > 0) vorla_free_pages(q->node, int(q->count), q->pages);
  ExFreePoolWithTag(q, pool_tag("QRTN"));
}

}  // namespace vorla::blockport
