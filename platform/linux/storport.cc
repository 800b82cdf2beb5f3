// Storport and kernel services: the forwarding to the installed host, and the pieces that need no host
// (IRQL bookkeeping, interlocked lists, events).
#include "platform/storport.h"

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace vorla::platform {
namespace {

// Answers Storport and kernel calls for driver code running in an ordinary Linux process.
// set_kernel_host installs a KernelHost, and the forwarding functions read its raw pointer once
// and pass their arguments on. With no host installed they return a failure value, do nothing, or
// behave like a one-processor machine with its own clock and heap. IRQL is a per-thread number
// kept here, and blocking waits at DISPATCH_LEVEL are counted and printed but still carried out.
// SLIST_HEADER and KEVENT need no host and guard their state with a mutex of their own.
Mutex g_host_mutex;
std::shared_ptr<KernelHost> g_host GUARDED_BY(g_host_mutex);  // keeps g_host_fast alive
std::atomic<KernelHost*> g_host_fast{nullptr};
// Belongs to the thread, not to a simulated processor: raising it affects no other thread and
// excludes nobody, so shared data still needs a lock.
thread_local uint8_t t_irql = PASSIVE_LEVEL;
std::atomic<uint64_t> g_irql_violations{0};

// Acquire pairs with the release in set_kernel_host, so a caller that sees the pointer also sees
// the host fully built. No reference is taken: the host must stay installed, or be held through
// kernel_host(), for as long as the call runs.
KernelHost* host() { return g_host_fast.load(std::memory_order_acquire); }

}  // namespace

void set_kernel_host(std::shared_ptr<KernelHost> h) {
  MutexLock lock(g_host_mutex);
  // The raw pointer is switched before g_host lets go of the old host, so later loads do not pick
  // up one whose last reference is being dropped here.
  g_host_fast.store(h.get(), std::memory_order_release);
  g_host = std::move(h);
}
std::shared_ptr<KernelHost> kernel_host() {
  MutexLock lock(g_host_mutex);
  return g_host;
}
KernelHost* kernel_host_raw() { return host(); }

uint8_t KeGetCurrentIrql() { return t_irql; }
// Returns the level to hand to KeLowerIrql. Pairs can nest: the inner raise returns
// DISPATCH_LEVEL, so the inner lower stays there, and the outer one goes back to PASSIVE_LEVEL.
uint8_t KeRaiseIrqlToDpcLevel() {
  uint8_t old = t_irql;
  t_irql = DISPATCH_LEVEL;
  return old;
}
void KeLowerIrql(uint8_t old_irql) { t_irql = old_irql; }
uint64_t irql_violations() { return g_irql_violations.load(); }

// The link lives inside the entry, so nothing is allocated, and an entry may be in one list at a
// time. Pushing A, B, C makes C the head, and pop gives C first.
void SLIST_HEADER::push(SLIST_ENTRY* e) {
  MutexLock lock(m_);
  e->Next = head_;
  head_ = e;
  ++depth_;
}
SLIST_ENTRY* SLIST_HEADER::pop() {
  MutexLock lock(m_);
  SLIST_ENTRY* e = head_;
  if (e != nullptr) {
    head_ = e->Next;
    // A popped entry leaves with no link into the list; flush by contrast hands over the whole
    // chain still linked, newest first.
    e->Next = nullptr;
    --depth_;
  }
  return e;
}
SLIST_ENTRY* SLIST_HEADER::flush() {
  MutexLock lock(m_);
  SLIST_ENTRY* e = head_;
  head_ = nullptr;
  depth_ = 0;
  return e;
}
uint32_t SLIST_HEADER::depth() {
  MutexLock lock(m_);
  return depth_;
}

void KEVENT::set() {
  {
    MutexLock lock(m_);
    signaled_ = true;
  }
  // Wakes all waiters; for a SynchronizationEvent the first to retake the lock clears the flag in
  // wait, and the others find it false and go on waiting.
  cv_.notify_all();
}
void KEVENT::reset() {
  MutexLock lock(m_);
  signaled_ = false;
}
bool KEVENT::signaled() {
  MutexLock lock(m_);
  return signaled_;
}
// A negative timeout waits without limit, 0 polls, and a positive one is measured by clock(). A
// poll does not block, so it is not counted as a violation at DISPATCH_LEVEL.
NTSTATUS KEVENT::wait(int64_t timeout_ms) {
  if (t_irql >= DISPATCH_LEVEL && timeout_ms != 0) {
    g_irql_violations.fetch_add(1);
    std::fprintf(stderr, "kernel: blocking wait at DISPATCH_LEVEL\n");
  }
  MutexLock lock(m_);
  bool ok;
  if (timeout_ms < 0) {
    cv_.wait(lock.native(), [&] {
      m_.assert_held();
      return signaled_;
    });
    ok = true;
  } else {
    ok = clock().wait_for(lock.native(), cv_, std::chrono::milliseconds(timeout_ms), [&] {
      m_.assert_held();
      return signaled_;
    });
  }
  if (!ok) return STATUS_TIMEOUT;
  // Cleared under the same lock that saw it set, so one waiter consumes the signal. Other event
  // types stay signaled until reset().
  if (type_ == SynchronizationEvent) signaled_ = false;
  return STATUS_SUCCESS;
}

// ---- Forwarding ------------------------------------------------------------------------------------------

NTSTATUS StorPortInitialize(void* driver_object, void* registry_path, VIRTUAL_HW_INITIALIZATION_DATA* init) {
  auto* h = host();
  // Loading the host once keeps the null check and the call on the same pointer even if another
  // thread swaps it in between.
  return h ? h->StorPortInitialize(driver_object, registry_path, init) : STATUS_NO_SUCH_DEVICE;
}
void StorPortRequestComplete(void* dev_ext, StorageRequestBlock* srb) {
  if (auto* h = host()) h->StorPortRequestComplete(dev_ext, srb);
}
void StorPortBusChangeDetected(void* dev_ext, uint8_t path) {
  if (auto* h = host()) h->StorPortBusChangeDetected(dev_ext, path);
}
bool StorPortEnablePassiveInitialization(void* dev_ext, HW_PASSIVE_INITIALIZE_ROUTINE routine) {
  auto* h = host();
  return h && h->StorPortEnablePassiveInitialization(dev_ext, routine);
}
NTSTATUS StorPortGetDeviceObjects(void* dev_ext, DEVICE_OBJECT** adapter, DEVICE_OBJECT** physical,
                                  DEVICE_OBJECT** lower) {
  auto* h = host();
  return h ? h->StorPortGetDeviceObjects(dev_ext, adapter, physical, lower) : STATUS_NO_SUCH_DEVICE;
}
void StorPortCompleteRequest(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun, uint8_t srb_status) {
  if (auto* h = host()) h->StorPortCompleteRequest(dev_ext, path, target, lun, srb_status);
}
bool StorPortSetDeviceQueueDepth(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun, uint32_t depth) {
  auto* h = host();
  return h && h->StorPortSetDeviceQueueDepth(dev_ext, path, target, lun, depth);
}
bool StorPortPauseDevice(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun, uint32_t timeout_s) {
  auto* h = host();
  return h && h->StorPortPauseDevice(dev_ext, path, target, lun, timeout_s);
}
bool StorPortResumeDevice(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun) {
  auto* h = host();
  return h && h->StorPortResumeDevice(dev_ext, path, target, lun);
}
void StorPortCompleteServiceIrp(void* dev_ext, IRP* irp) {
  if (auto* h = host()) h->StorPortCompleteServiceIrp(dev_ext, irp);
}
NTSTATUS StorPortQueryDpcWatchdogInformation(void* dev_ext, STOR_DPC_WATCHDOG_INFORMATION* info) {
  auto* h = host();
  return h ? h->StorPortQueryDpcWatchdogInformation(dev_ext, info) : STATUS_UNSUCCESSFUL;
}
NTSTATUS StorPortInitializePerfOpts(void* dev_ext, bool query, PERF_CONFIGURATION_DATA* data) {
  auto* h = host();
  return h ? h->StorPortInitializePerfOpts(dev_ext, query, data) : STATUS_UNSUCCESSFUL;
}
NTSTATUS StorPortInitializeWorker(void* dev_ext, void** worker) {
  auto* h = host();
  return h ? h->StorPortInitializeWorker(dev_ext, worker) : STATUS_UNSUCCESSFUL;
}
NTSTATUS StorPortQueueWorkItem(void* dev_ext, STOR_WORKITEM_ROUTINE routine, void* worker, void* context) {
  auto* h = host();
  return h ? h->StorPortQueueWorkItem(dev_ext, routine, worker, context) : STATUS_UNSUCCESSFUL;
}
NTSTATUS StorPortFreeWorker(void* dev_ext, void* worker) {
  auto* h = host();
  return h ? h->StorPortFreeWorker(dev_ext, worker) : STATUS_UNSUCCESSFUL;
}
bool StorPortRegistryReadDword(void* dev_ext, const char* name, uint32_t* value) {
  auto* h = host();
  return h && h->StorPortRegistryReadDword(dev_ext, name, value);
}
void* StorPortAllocatePool(void* dev_ext, size_t size, uint32_t tag) { return ExAllocatePoolWithTag(size, tag); }
void StorPortFreePool(void* dev_ext, void* p, uint32_t tag) { ExFreePoolWithTag(p, tag); }
DEVICE_OBJECT* IoGetFirstDriverDevice(DEVICE_OBJECT* device) {
  auto* h = host();
  return h ? h->IoGetFirstDriverDevice(device) : nullptr;
}
NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property, uint32_t buffer_length,
                             void* buffer, uint32_t* result_length) {
  auto* h = host();
  return h ? h->IoGetDeviceProperty(device, property, buffer_length, buffer, result_length) : STATUS_NO_SUCH_DEVICE;
}
uint32_t KeQueryActiveProcessorCountEx(uint16_t group) {
  auto* h = host();
  return h ? h->KeQueryActiveProcessorCountEx(group) : 1;
}
NTSTATUS KeGetProcessorNumberFromIndex(uint32_t index, PROCESSOR_NUMBER* number) {
  if (auto* h = host()) return h->KeGetProcessorNumberFromIndex(index, number);
  // Without a host there is one processor, matching the count of 1 above: index 0 gives a default
  // number, and others are rejected.
  if (index != 0) return STATUS_INVALID_PARAMETER;
  *number = PROCESSOR_NUMBER{};
  return STATUS_SUCCESS;
}
NTSTATUS KeQueryNodeOfProcessor(const PROCESSOR_NUMBER& number, uint16_t* node) {
  if (auto* h = host()) return h->KeQueryNodeOfProcessor(number, node);
  *node = 0;
  return STATUS_SUCCESS;
}
uint32_t KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number) {
  if (auto* h = host()) return h->KeGetCurrentProcessorNumberEx(number);
  if (number) *number = PROCESSOR_NUMBER{};
  return 0;
}
uint64_t KeQueryTickCount() {
  auto* h = host();
  return h ? h->KeQueryTickCount() : 0;
}
int64_t KeQueryPerformanceCounter(int64_t* frequency) {
  if (auto* h = host()) return h->KeQueryPerformanceCounter(frequency);
  if (frequency) *frequency = 10000000;
  auto t = clock().now().time_since_epoch();
  // A frequency of 10000000 per second means ticks of 100 ns, hence the division: 1 ms is 1000000
  // ns and yields 10000 ticks.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t).count() / 100;
}
bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2) {
  auto* h = host();
  return h && h->KeInsertQueueDpc(dpc, arg1, arg2);
}
bool KeRemoveQueueDpc(KDPC* dpc) {
  auto* h = host();
  return h && h->KeRemoveQueueDpc(dpc);
}
void KeFlushQueuedDpcs() {
  if (auto* h = host()) h->KeFlushQueuedDpcs();
}
EX_TIMER* ExAllocateTimer(EXT_CALLBACK callback, void* context, uint32_t attributes) {
  auto* h = host();
  return h ? h->ExAllocateTimer(callback, context, attributes) : nullptr;
}
bool ExSetTimer(EX_TIMER* timer, int64_t due_time, int64_t period, const EXT_SET_PARAMETERS* params) {
  auto* h = host();
  return h && h->ExSetTimer(timer, due_time, period, params);
}
bool ExCancelTimer(EX_TIMER* timer) {
  auto* h = host();
  return h && h->ExCancelTimer(timer);
}
bool ExDeleteTimer(EX_TIMER* timer, bool cancel, bool wait) {
  auto* h = host();
  return h && h->ExDeleteTimer(timer, cancel, wait);
}
uint32_t ExSetTimerResolution(uint32_t desired, bool set) {
  auto* h = host();
  return h ? h->ExSetTimerResolution(desired, set) : 156250;
}
void ExQueryTimerResolution(uint32_t* maximum, uint32_t* minimum, uint32_t* current) {
  if (auto* h = host()) return h->ExQueryTimerResolution(maximum, minimum, current);
  *maximum = 156250;
  *minimum = 5000;
  *current = 156250;
}
KTHREAD* PsCreateSystemThread(KSTART_ROUTINE routine, void* context, const GROUP_AFFINITY& affinity) {
  auto* h = host();
  return h ? h->PsCreateSystemThread(routine, context, affinity) : nullptr;
}
void KeWaitForThreadAndRelease(KTHREAD* thread) {
  if (t_irql >= DISPATCH_LEVEL) {
    g_irql_violations.fetch_add(1);
    std::fprintf(stderr, "kernel: blocking wait at DISPATCH_LEVEL\n");
  }
  if (auto* h = host()) h->KeWaitForThreadAndRelease(thread);
}
void* ExAllocatePoolWithTag(size_t size, uint32_t tag) {
  if (auto* h = host()) return h->ExAllocatePoolWithTag(size, tag);
  // calloc gives zeroed memory. The block has to be freed while there is still no host, since
  // ExFreePoolWithTag picks its heap by the host installed at that moment.
  return std::calloc(1, size);
}
void ExFreePoolWithTag(void* p, uint32_t tag) {
  if (p == nullptr) return;
  if (auto* h = host()) return h->ExFreePoolWithTag(p, tag);
  std::free(p);
}
void DbgPrintEx(uint32_t component, uint32_t level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  // Formatted here because a host gets finished text, not the variable arguments. Text beyond 1023
  // characters is cut off.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (auto* h = host()) {
    h->DbgPrintLine(component, level, buf);
  } else {
    std::fputs(buf, stderr);
  }
}

}  // namespace vorla::platform
