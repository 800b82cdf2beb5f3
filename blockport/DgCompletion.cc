// Completion polling: the notify callback and the per-processor DPCs, the polling of a group's completion
// ring, the DPC watchdog guard, the busy and idle poll timers and the abort of outstanding commands.
#include <new>

#include "blockport/blockport_internal.h"

namespace vorla::blockport {
namespace {

constexpr const char* kSource = "DgCompletion";

DgQueuePair* PairOfLink(LIST_ENTRY* e) { return static_cast<DgQueuePair*>(static_cast<PollLink*>(e)); }

void AdaptiveSwitch(DeviceExtension* de) {
  int32_t inflight = de->inflight.load();
  uint32_t target = inflight > 0 && uint32_t(inflight) >= de->busy_io_step ? kTimerBusy : kTimerIdle;
  if (target == de->timer_mode.load()) return;
  if (target == kTimerIdle) {
    int64_t now = KeQueryPerformanceCounter(nullptr);
    if (now - de->last_submission.load() < de->perf_frequency) return;
    de->last_submission.store(now);
  }
  SetPollTimerMode(de, target);
}

// Moves an aborted request's pages into a quarantine record that stays in its slot until the ring reports
// the CID (or the group is reset or destroyed). Returns the slot value to store.
uintptr_t Quarantined(SrbExtension* se) {
  auto* q = static_cast<Quarantine*>(ExAllocatePoolWithTag(sizeof(Quarantine), pool_tag("QRTN")));
  if (q == nullptr) {
    // No record: the pages are kept (leaked) rather than handed to another request while a late transfer
    // may still reach them.
    se->pages_held = 0;
    return 1;
  }
  q->node = int(se->numa_node);
  q->count = se->pages_held;
  for (uint32_t i = 0; i < se->pages_held; ++i) q->pages[i] = se->pages[i];
  se->pages_held = 0;
  return reinterpret_cast<uintptr_t>(q) | 1u;
}

bool Matches(uint8_t p, uint8_t t, uint8_t l, uint8_t path, uint8_t target, uint8_t lun) {
  return (path == 0xFF && target == 0xFF && lun == 0xFF) || (p == path && t == target && l == lun);
}

}  // namespace

void InitCpuPollContext(DeviceExtension* de, CpuPollContext* ctx, uint32_t index, const PROCESSOR_NUMBER& pn) {
  KeInitializeDpc(&ctx->timer_dpc, TimerDpcRoutine, ctx);
  KeSetTargetProcessorDpc(&ctx->timer_dpc, index);
  KeInitializeDpc(&ctx->notify_dpc, NotifyDpcRoutine, ctx);
  KeSetTargetProcessorDpc(&ctx->notify_dpc, index);
  KeSetImportanceDpc(&ctx->notify_dpc, true);
  ctx->devext = de;
  InitializeListHead(&ctx->poll_list);
  ctx->counter_limit = de->counter_limit;
  ctx->cqe_step_limit = de->cqe_step_limit;
  ctx->notify_mask = uint16_t(((index / 12) << 12) | (1u << (index % 12)));
  ctx->producer_index.store(0);
  ctx->run.store(0);
  ctx->wait = -10000ll * de->retry_interval;
  ctx->affinity.Mask = 1ull << pn.Number;
  ctx->affinity.Group = pn.Group;
  ctx->index = index;
}

bool WatchdogCheck(DeviceExtension* de, uint32_t margin) {
  STOR_DPC_WATCHDOG_INFORMATION info;
  if (!NT_SUCCESS(StorPortQueryDpcWatchdogInformation(de, &info))) return false;
  if (info.DpcWatchdogLimit == 0) return false;
  return uint32_t(margin + info.DpcWatchdogCount) < info.DpcWatchdogLimit;
}

void CompletionNotifyCallback(void* context, void* unused, uint16_t mask) {
  auto* de = static_cast<DeviceExtension*>(context);
  if (de == nullptr || de->removed.load() || mask == 0xFFFF || de->contexts == nullptr) return;
  uint32_t group = mask >> 12;
  uintptr_t budget = de->cqe_step_limit / 2;
  for (uint32_t i = 12 * group; i < de->context_count; ++i) {
    CpuPollContext* ctx = &de->contexts[i];
    if ((ctx->notify_mask & mask) == ctx->notify_mask) {
      KeInsertQueueDpc(&ctx->notify_dpc, reinterpret_cast<void*>(budget), nullptr);
    }
  }
}

void NotifyDpcRoutine(KDPC* dpc, void* context, void* arg1, void* arg2) {
  auto* ctx = static_cast<CpuPollContext*>(context);
  if (!WatchdogCheck(ctx->devext, ctx->counter_limit)) {
    PollCpuQueues(ctx, uint32_t(reinterpret_cast<uintptr_t>(arg1)));
  }
}

void TimerDpcRoutine(KDPC* dpc, void* context, void* arg1, void* arg2) {
  auto* ctx = static_cast<CpuPollContext*>(context);
  if (!WatchdogCheck(ctx->devext, ctx->counter_limit)) {
    PollCpuQueues(ctx, uint32_t(reinterpret_cast<uintptr_t>(arg1)));
  }
  if (ctx->retry_list[0].depth() > 0 || ctx->retry_list[1].depth() > 0) ctx->event.set();
}

uint32_t PollCpuQueues(CpuPollContext* ctx, uint32_t budget) {
  DeviceExtension* de = ctx->devext;
  int32_t d = de->active_dg_count.load();
  uint32_t per_ring = d > 0 ? budget / uint32_t(d) : budget;
  uint32_t passes = d > 0 ? uint32_t(d) + 1 : 1;
  uint32_t total = 0;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    {
      KLOCK_QUEUE_HANDLE lock(ctx->lock);
      for (LIST_ENTRY* e = ctx->poll_list.Flink; e != &ctx->poll_list; e = e->Flink) {
        total += PollDgCplQueue(PairOfLink(e), per_ring);
        if (WatchdogCheck(de, ctx->counter_limit)) return total;
      }
    }
    if (total == 0) break;
  }
  return total;
}

uint32_t PollDgCplQueue(DgQueuePair* qp, uint32_t budget) {
  if (qp->cq_va == nullptr) return 0;
  uint32_t n = 0;
  uint16_t head = qp->cq_head.load(std::memory_order_relaxed);
  while (n < budget) {
    auto* cqe = reinterpret_cast<nvme::Cqe*>(qp->cq_va + size_t(head) * sizeof(nvme::Cqe));
    uint16_t status = __atomic_load_n(&cqe->status, __ATOMIC_ACQUIRE);
    if ((status & 1u) != qp->phase) break;
    uint16_t sqhd = cqe->sqhd;
    uint16_t cid = cqe->cid;
    head = uint16_t((head + 1) & (qp->depth - 1));
    qp->cq_head.store(head, std::memory_order_relaxed);
    if (head == 0) qp->phase ^= 1u;
    ++n;
    qp->sq_head.store(uint16_t(sqhd & (qp->depth - 1)));
    bool drop = false;
    if (cid & kCidWriteBack) {
      uint32_t idx = cid & 0x3FFF;
      WriteBackEntry* e = idx < kWbEntries ? qp->wb_slots[idx].exchange(nullptr) : nullptr;
      if (e == nullptr) {
        BP_ERROR("CompleteCqe_WB() can't find WB Entry : queue[%d] cid=%X\n", qp->qid, cid);
      } else if (e->aborted.load()) {
        ReleaseAbortedWriteBack(e);
      } else {
        drop = CompleteRequest_WB(e, status);
      }
    } else {
      uint32_t idx = (cid & 0x3FFFu) | ((cid & kCidGeneration) ? 0x4000u : 0u);
      uintptr_t v = qp->srb_slots[idx].exchange(0);
      if (v == 0) {
        BP_ERROR("CompleteCqe() can't find SrbExt : queue[%d] CID=%X\n", qp->qid, cid);
      } else if (v & 1u) {
        ReleaseQuarantine(v);  // the late completion of an aborted command: its pages are free now
      } else {
        drop = CompleteCqe(reinterpret_cast<SrbExtension*>(v), status);
      }
    }
    if (drop) qp->inflight.fetch_sub(1);
  }
  if (n > 0 && qp->cq_doorbell != nullptr) __atomic_store_n(qp->cq_doorbell, head, __ATOMIC_RELEASE);
  return n;
}

void PollTimerCallback(EX_TIMER* timer, void* context) {
  auto* de = static_cast<DeviceExtension*>(context);
  if (de == nullptr || de->removed.load() || de->contexts == nullptr) return;
  if (de->adaptive_mode != 0) AdaptiveSwitch(de);
  if (de->any_vd_active.load() == 1) {
    uintptr_t budget = de->cqe_step_limit;
    for (uint32_t i = 0; i < de->context_count; ++i) {
      KeInsertQueueDpc(&de->contexts[i].timer_dpc, reinterpret_cast<void*>(budget), nullptr);
    }
    // Write-back data a served drive could not write goes in again now and then (a fault that passed).
    if (!de->quiesce.load()) RetryKeptWriteBack(de);
  }
  DblFw_DoForward(0);
}

void AbortOutstandingCommands(DeviceExtension* de, uint8_t path, uint8_t target, uint8_t lun, uint8_t status,
                              bool keep_direct) {
  if (de->contexts == nullptr) return;
  for (uint32_t c = 0; c < de->context_count; ++c) {
    CpuPollContext* ctx = &de->contexts[c];
    KLOCK_QUEUE_HANDLE lock(ctx->lock);
    for (LIST_ENTRY* e = ctx->poll_list.Flink; e != &ctx->poll_list; e = e->Flink) {
      DgQueuePair* qp = PairOfLink(e);
      // Write-back commands are no host request and their pages are their own: they stay on the ring (a
      // drive's destruction keeps them, see kSlotKeeping); only an explicit discard gives them up.
      for (uint32_t i = 0; i < kSrbSlots; ++i) {
        uintptr_t v = qp->srb_slots[i].exchange(0);
        if (v == 0) continue;
        if (v & 1u) {
          qp->srb_slots[i].store(v);
          continue;
        }
        auto* se = reinterpret_cast<SrbExtension*>(v);
        StorageRequestBlock* srb = se->srb;
        if (!Matches(srb->PathId, srb->TargetId, srb->Lun, path, target, lun)) {
          qp->srb_slots[i].store(v);
          continue;
        }
        if (se->abort_status != 0) {  // aborted before, its command still out
          qp->srb_slots[i].store(v);
          continue;
        }
        if (keep_direct && !se->flush && !se->bounced && se->data_length > 0) {
          // Direct: the command carries the caller's pages; it completes when it comes back.
          se->abort_status = status;
          qp->srb_slots[i].store(v);
          continue;
        }
        if (se->flush) {
          se->vd->pending_flush.fetch_sub(1);
        } else {
          qp->inflight.fetch_sub(1);
          UncountInAdapter(se);
        }
        qp->srb_slots[i].store(Quarantined(se));
        CompleteSrbBySrbStatus(se, status);
      }
    }
  }
}

void DiscardWriteBackOnRings(DeviceExtension* de, uint8_t target, uint8_t lun) {
  if (de->contexts == nullptr) return;
  for (uint32_t c = 0; c < de->context_count; ++c) {
    CpuPollContext* ctx = &de->contexts[c];
    KLOCK_QUEUE_HANDLE lock(ctx->lock);
    for (LIST_ENTRY* e = ctx->poll_list.Flink; e != &ctx->poll_list; e = e->Flink) {
      AbortWriteBackSlots(PairOfLink(e), 0, target, lun);
    }
  }
}

void ReleaseQueuePairQuarantine(DgQueuePair* qp) {
  for (auto& slot : qp->srb_slots) {
    uintptr_t v = slot.load();
    if (v & 1u) {
      slot.store(0);
      ReleaseQuarantine(v);
    } else if (v != 0 && reinterpret_cast<SrbExtension*>(v)->abort_status != 0) {
      // An aborted direct request: nobody serves the group's ring any more, its pages are the caller's again.
      auto* se = reinterpret_cast<SrbExtension*>(v);
      slot.store(0);
      qp->inflight.fetch_sub(1);
      UncountInAdapter(se);
      CompleteSrbBySrbStatus(se, se->abort_status);
    }
  }
  for (auto& slot : qp->wb_slots) {
    WriteBackEntry* e = slot.load();
    if (e != nullptr && e->aborted.load()) {
      slot.store(nullptr);
      ReleaseAbortedWriteBack(e);
    }
  }
}

}  // namespace vorla::blockport
