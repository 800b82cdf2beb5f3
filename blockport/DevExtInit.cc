// Adapter set-up: the device extension, the processor and NUMA tables, the per-processor poll contexts,
// the registry tunables and the busy and idle poll timers.
#include <algorithm>
#include <new>

#include "blockport/blockport_internal.h"

namespace vorla::blockport {
namespace {

// Builds the state that completion polling runs on and takes it down again. SetupDeviceExtension
// constructs the extension, reads the registry tunables and then fills the NUMA table and poll
// contexts, which copy some of those tunables. StartPollTimers arms a busy or an idle timer whose
// callback queues the per-processor DPCs, and SetPollTimerMode swaps the two under timer_lock. On
// the way down, the timers have to be gone before the contexts are freed.
constexpr const char* kSource = "DevExtInit";

uint32_t ReadDword(DeviceExtension* de, const char* name, uint32_t def) {
  uint32_t v = 0;
  return StorPortRegistryReadDword(de, name, &v) ? v : def;
}

}  // namespace

// The index counts across processor groups, as numa_table does. It can reach context_count or
// more, so check it before indexing contexts.
uint32_t CurrentProcessorIndex() { return KeGetCurrentProcessorNumberEx(nullptr); }

void ReadTunables(DeviceExtension* de) {
  de->counter_limit = std::min<uint32_t>(ReadDword(de, "COUNTER_LIMIT", 2240), 2560);
  de->cqe_step_limit = std::min<uint32_t>(ReadDword(de, "CQE_STEP_LIMIT", 64), 128);
  // Milliseconds: InitCpuPollContext turns 2 into a relative wait of -20000 units of 100 ns.
  de->retry_interval = std::clamp<uint32_t>(ReadDword(de, "RETRY_INTERVAL", 2), 2, 500);
  de->busy_io_step = std::clamp<uint32_t>(ReadDword(de, "BUSY_IO_STEP", 1), 1, 10);
  // Milliseconds scaled to the timer's 100 ns units: the default 6 becomes 60000.
  de->idle_tolerance = int64_t(std::clamp<uint32_t>(ReadDword(de, "IDLE_TOLERANCE", 6), 2, 10)) * 10000;
  // Already in 100 ns units, so the range is 0.5 ms to 2 ms.
  de->busy_period = std::clamp<uint32_t>(ReadDword(de, "BUSY_INTERVAL", 20000), 5000, 20000);
  de->idle_period = 20000;
  de->adaptive_mode = ReadDword(de, "ADAPTIVE_MODE", 1);
  uint32_t res = ReadDword(de, "TIMER_RESOLUTION", 0);
  if (res != 0) {
    uint32_t maximum = 0, minimum = 0, current = 0;
    ExQueryTimerResolution(&maximum, &minimum, &current);
    res = std::clamp(res, minimum, maximum);
  }
  de->timer_resolution = res;
}

bool SetupDeviceExtension(DeviceExtension* de) {
  new (de) DeviceExtension();
  // Has to follow the construction, which would reset the values, and precede InitCpuPollContext,
  // which copies limits from here.
  ReadTunables(de);
  de->processor_count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
  de->numa_table = static_cast<uint32_t*>(ExAllocatePoolWithTag(4u * de->processor_count, pool_tag("CPUN")));
  de->context_count = std::min<uint32_t>(de->processor_count, kMaxQueues);
  void* mem = ExAllocatePoolWithTag(sizeof(CpuPollContext) * de->context_count, pool_tag("DPCT"));
  auto fail = [&]() {
    ExFreePoolWithTag(de->numa_table, pool_tag("CPUN"));
    de->numa_table = nullptr;
    ExFreePoolWithTag(mem, pool_tag("DPCT"));
    de->contexts = nullptr;
    return false;
  };
  if (de->numa_table == nullptr || mem == nullptr) return fail();
  std::fill_n(de->numa_table, de->processor_count, 0u);
  de->contexts = static_cast<CpuPollContext*>(mem);
  for (uint32_t i = 0; i < de->context_count; ++i) new (&de->contexts[i]) CpuPollContext();
  for (int i = 0; i < kMaxDg; ++i) {
    de->dg[i].id = i;
    de->dg[i].devext = de;
  }
  de->fw_revision.store(static_cast<uint32_t>(KeQueryTickCount()));
  for (uint32_t i = 0; i < de->processor_count; ++i) {
    PROCESSOR_NUMBER pn;
    if (!NT_SUCCESS(KeGetProcessorNumberFromIndex(i, &pn))) {
      BP_ERROR("KeGetProcessorNumberFromIndex failed\n");
      // The lambda frees raw memory without running destructors, and every context was constructed
      // before this loop began.
      for (uint32_t j = 0; j < de->context_count; ++j) de->contexts[j].~CpuPollContext();
      return fail();
    }
    uint16_t node = 0;
    if (!NT_SUCCESS(KeQueryNodeOfProcessor(pn, &node))) {
      BP_ERROR("KeQueryLogicalProcessorRelationship failed\n");
      for (uint32_t j = 0; j < de->context_count; ++j) de->contexts[j].~CpuPollContext();
      return fail();
    }
    de->numa_table[i] = node;
    // Processors from kMaxQueues upward get a NUMA entry but no poll context.
    if (i < kMaxQueues) InitCpuPollContext(de, &de->contexts[i], i, pn);
  }
  return true;
}

// Stop the poll timers and completion notifications first, since both queue these DPCs again.
void TeardownDeviceExtension(DeviceExtension* de) {
  if (de->contexts != nullptr) {
    // No DPC may run on a context after it is freed.
    for (uint32_t i = 0; i < de->context_count; ++i) {
      KeRemoveQueueDpc(&de->contexts[i].timer_dpc);
      KeRemoveQueueDpc(&de->contexts[i].notify_dpc);
    }
    KeFlushQueuedDpcs();
    for (uint32_t i = 0; i < de->context_count; ++i) de->contexts[i].~CpuPollContext();
    ExFreePoolWithTag(de->contexts, pool_tag("DPCT"));
    de->contexts = nullptr;
  }
  ExFreePoolWithTag(de->numa_table, pool_tag("CPUN"));
  de->numa_table = nullptr;
}

bool StartPollTimers(DeviceExtension* de) {
  if (de->timer_resolution != 0) ExSetTimerResolution(de->timer_resolution, true);
  // Ticks per second, needed before a timer fires: AdaptiveSwitch waits this long after the last
  // submission before going idle.
  KeQueryPerformanceCounter(&de->perf_frequency);
  de->busy_timer = ExAllocateTimer(PollTimerCallback, de, EX_TIMER_HIGH_RESOLUTION);
  de->idle_timer = ExAllocateTimer(PollTimerCallback, de, EX_TIMER_NO_WAKE);
  if (de->busy_timer == nullptr || de->idle_timer == nullptr) {
    DeletePollTimers(de);
    return false;
  }
  de->busy_params.NoWakeTolerance = 0;
  de->idle_params.NoWakeTolerance = de->idle_tolerance;
  // Mode 0 stays busy because the callback then skips AdaptiveSwitch; otherwise polling starts
  // idle and speeds up under load.
  SetPollTimerMode(de, de->adaptive_mode == 0 ? kTimerBusy : kTimerIdle);
  return true;
}

void SetPollTimerMode(DeviceExtension* de, uint32_t mode) {
  std::lock_guard<KSPIN_LOCK> lock(de->timer_lock);
  // DeletePollTimers clears both pointers under this lock, so a late switch from the callback
  // cannot arm a timer being deleted.
  if (de->removed.load() || de->busy_timer == nullptr || de->idle_timer == nullptr) return;
  // Cancelling both leaves a single timer armed, whichever mode was active.
  ExCancelTimer(de->busy_timer);
  ExCancelTimer(de->idle_timer);
  de->timer_mode.store(mode);
  if (mode == kTimerBusy) {
    ExSetTimer(de->busy_timer, 0, de->busy_period, &de->busy_params);
  } else {
    ExSetTimer(de->idle_timer, 0, de->idle_period, &de->idle_params);
  }
}

// Must not be called from PollTimerCallback, as it would wait for itself. A repeated call finds
// null pointers and does nothing.
void DeletePollTimers(DeviceExtension* de) {
  EX_TIMER* busy;
  EX_TIMER* idle;
  {
    std::lock_guard<KSPIN_LOCK> lock(de->timer_lock);
    busy = de->busy_timer;
    idle = de->idle_timer;
    de->busy_timer = nullptr;
    de->idle_timer = nullptr;
  }
  // Deleting waits for a running callback, which may itself be switching modes: done outside the lock.
  if (busy != nullptr) ExDeleteTimer(busy, true, true);
  if (idle != nullptr) ExDeleteTimer(idle, true, true);
  if (de->timer_resolution != 0 && (busy != nullptr || idle != nullptr)) {
    ExSetTimerResolution(de->timer_resolution, false);
  }
}

}  // namespace vorla::blockport
