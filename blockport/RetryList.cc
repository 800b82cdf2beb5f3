// The per-processor retry lists and threads: what could not be submitted at once (a request block, or a
// write-back entry) waits on its processor's list and is resubmitted by the list's thread, or given up.
#include <mutex>

#include "blockport/blockport_internal.h"

namespace vorla::blockport {
namespace {

// The retry lists log as part of the write-back cache.
constexpr const char* kSource = "WriteBackCache";

bool ResubmitRetrySrb(SrbExtension* se) {
  VdSlot* vd = se->vd;
  if (vd->state.load() != kSlotActive) {
    if (se->flush) vd->pending_flush.fetch_sub(1);
    GiveupRetryIoSrb(se, SRB_STATUS_ABORTED);
    return true;
  }
  if (se->flush) return FlushResubmit(se);
  if (vd->bitmap != nullptr && RangeTest(vd->bitmap, se->lba, se->blocks)) return false;
  uint64_t prp1 = 0, prp2 = 0;
  if (!BuildPrpForRetryIo(&prp1, &prp2, se)) return false;
  BuildRwSqe(se, prp1, prp2);
  uint32_t node = se->numa_node;
  if (SubmitNvmeCommand(se, QueuePairOf(se->dg, se->queue_index), false) != SRB_STATUS_PENDING) {
    ReturnPages(se->pages, &se->pages_held, int(node));
    return false;
  }
  return true;
}

bool ResubmitWriteBackEntry(WriteBackEntry* e) {
  if (e->vd->state.load() != kSlotActive) {
    KeepWriteBackEntry(e);
    return true;
  }
  return SubmitNvmeCommand_WB(e, QueuePairOf(e->dg, e->queue_index), true) == SRB_STATUS_PENDING;
}

// Resubmits or gives up one retry item; false when it must wait longer.
bool Resubmit(RetryItem* item) {
  switch (item->kind) {
    case kKindSrb: return ResubmitRetrySrb(static_cast<SrbExtension*>(item));
    case kKindWriteBack: return ResubmitWriteBackEntry(static_cast<WriteBackEntry*>(item));
    default:
      BP_ERROR("Unknown I/O type in Retry List.\n");
      return true;
  }
}

void GiveUpItem(RetryItem* item) {
  if (item->kind == kKindSrb) {
    auto* se = static_cast<SrbExtension*>(item);
    if (se->flush) se->vd->pending_flush.fetch_sub(1);
    GiveupRetryIoSrb(se, SRB_STATUS_ABORTED);
  } else if (item->kind == kKindWriteBack) {
    KeepWriteBackEntry(static_cast<WriteBackEntry*>(item));
  } else {
    BP_ERROR("Unknown I/O type in Retry List.\n");
  }
}

void ThreadDoRetry(void* context) {
  auto* ctx = static_cast<CpuPollContext*>(context);
  DeviceExtension* de = ctx->devext;
  while (ctx->run.load() && !de->removed.load()) {
    if (de->quiesce.load()) {
      // A reset or a drive destruction is emptying the lists: stay out of its way without spinning.
      ctx->event.wait(1);
      continue;
    }
    RetryPass(ctx);
    if (!RetryWaitForWork(ctx)) ctx->event.wait(int64_t(de->retry_interval));
  }
}

}  // namespace

void PushRetry(CpuPollContext* ctx, RetryItem* item) {
  uint32_t p = ctx->producer_index.load();
  ctx->retry_list[(p - 1) & 1].push(item);
  // The thread looks at the lists after it marks itself parked, the producer at the mark after its push:
  // one of the two sees the other, so an entry never waits for a thread that sleeps without a timeout.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ctx->retry_parked.load() != 0) ctx->event.set();
}

bool RetryWaitForWork(CpuPollContext* ctx) {
  auto empty = [ctx] { return ctx->retry_list[0].depth() == 0 && ctx->retry_list[1].depth() == 0; };
  if (!empty()) return false;
  ctx->retry_parked.store(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A push between the pass and here, or a stop, leaves the event set: the wait then ends at once.
  if (empty() && ctx->run.load() != 0) ctx->event.wait(-1);
  ctx->retry_parked.store(0);
  return true;
}

uint32_t RetryPass(CpuPollContext* ctx) {
  DeviceExtension* de = ctx->devext;
  if (de->quiesce.load()) return 0;
  uint32_t p = ctx->producer_index.fetch_add(1) + 1;
  int switches = 0;
  uint32_t done = 0;
  while (switches < 2 && !de->quiesce.load() && done <= 64) {
    SLIST_ENTRY* e = ctx->retry_list[p & 1].pop();
    if (e == nullptr) {
      p = ctx->producer_index.fetch_add(1) + 1;
      ++switches;
      continue;
    }
    auto* item = static_cast<RetryItem*>(e);
    if (Resubmit(item)) {
      ++done;
    } else {
      ctx->retry_list[(p - 1) & 1].push(item);
    }
  }
  return done;
}

void StartRetryThreads(DeviceExtension* de) {
  std::lock_guard<KSPIN_LOCK> lock(de->retry_thread_lock);
  if (de->retry_threads_running || de->contexts == nullptr) return;
  for (uint32_t i = 0; i < de->context_count; ++i) {
    CpuPollContext* ctx = &de->contexts[i];
    ctx->run.store(1);
    ctx->thread = PsCreateSystemThread(ThreadDoRetry, ctx, ctx->affinity);
  }
  de->retry_threads_running = true;
}

void StopRetryThreads(DeviceExtension* de) {
  std::lock_guard<KSPIN_LOCK> lock(de->retry_thread_lock);
  if (!de->retry_threads_running || de->contexts == nullptr) return;
  for (uint32_t i = 0; i < de->context_count; ++i) {
    CpuPollContext* ctx = &de->contexts[i];
    ctx->run.store(0);
    ctx->event.set();
    if (ctx->thread != nullptr) KeWaitForThreadAndRelease(ctx->thread);
    ctx->thread = nullptr;
  }
  de->retry_threads_running = false;
}

void GiveupAllRetryList(DeviceExtension* de) {
  if (de->contexts == nullptr) return;
  for (uint32_t c = 0; c < de->context_count; ++c) {
    // Write-back entries are no host request: they stay for their resubmission.
    SLIST_HEADER keep;
    for (auto& list : de->contexts[c].retry_list) {
      while (SLIST_ENTRY* e = list.pop()) {
        auto* item = static_cast<RetryItem*>(e);
        if (item->kind == kKindWriteBack) {
          keep.push(e);
        } else {
          GiveUpItem(item);
        }
      }
    }
    while (SLIST_ENTRY* e = keep.pop()) de->contexts[c].retry_list[0].push(e);
  }
}

void GiveupRetryListByVD(DeviceExtension* de, VdSlot* vd) {
  if (de->contexts == nullptr) return;
  for (uint32_t c = 0; c < de->context_count; ++c) {
    CpuPollContext* ctx = &de->contexts[c];
    SLIST_HEADER keep;
    for (auto& list : ctx->retry_list) {
      while (SLIST_ENTRY* e = list.pop()) {
        auto* item = static_cast<RetryItem*>(e);
        VdSlot* owner = nullptr;
        if (item->kind == kKindSrb) owner = static_cast<SrbExtension*>(item)->vd;
        if (item->kind == kKindWriteBack) owner = static_cast<WriteBackEntry*>(item)->vd;
        if (owner == vd || owner == nullptr) {
          GiveUpItem(item);
        } else {
          keep.push(e);
        }
      }
    }
    while (SLIST_ENTRY* e = keep.pop()) ctx->retry_list[0].push(e);
  }
}

}  // namespace vorla::blockport
