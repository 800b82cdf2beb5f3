// The miniport's records and the functions its sources share: the adapter (DeviceExtension), the
// per-request record (SrbExtension), drive-group and virtual-drive slots, queue pairs, per-processor poll
// contexts, write-back entries and range locks.
//
// Lock order: a poll context's lock may be held while taking a queue pair's submission lock, never the
// reverse. Slot states change only atomically; the I/O path reads them without locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/kexport.h"
#include "platform/storport.h"
#include "wire/nvme_spec.h"

namespace vorla::blockport {

using namespace vorla::platform;

// ---- Logging: "[LEVEL] VORLA: <source>: <function>: text" through the kernel debug print ----------------
inline constexpr uint32_t kDbgComponent = 77;
#define BP_ERROR(fmt, ...) \
  ::vorla::platform::DbgPrintEx(77, 0, "[ERROR] VORLA: %s: %s: " fmt, kSource, __func__, ##__VA_ARGS__)
#define BP_WARN(fmt, ...) \
  ::vorla::platform::DbgPrintEx(77, 2, "[WARN] VORLA: %s: %s: " fmt, kSource, __func__, ##__VA_ARGS__)
#define BP_INFO(fmt, ...) \
  ::vorla::platform::DbgPrintEx(77, 1, "[INFO] VORLA: %s: %s: " fmt, kSource, __func__, ##__VA_ARGS__)
#define BP_ERROR_AS(func, fmt, ...) \
  ::vorla::platform::DbgPrintEx(77, 0, "[ERROR] VORLA: %s: %s: " fmt, kSource, func, ##__VA_ARGS__)
#define BP_WARN_AS(func, fmt, ...) \
  ::vorla::platform::DbgPrintEx(77, 2, "[WARN] VORLA: %s: %s: " fmt, kSource, func, ##__VA_ARGS__)
#define BP_WARN_FROM(source, func, fmt, ...) \
  ::vorla::platform::DbgPrintEx(77, 2, "[WARN] VORLA: %s: %s: " fmt, source, func, ##__VA_ARGS__)

// ---- Constants -------------------------------------------------------------------------------------------
inline constexpr int kMaxDg = 4;
inline constexpr int kMaxVd = 8;
inline constexpr uint32_t kMaxQueues = 128;
inline constexpr uint32_t kBlockSize = 4096;
inline constexpr uint16_t kRingDepth = 1024;
inline constexpr uint32_t kMaxPages = 513;          // 512 data pages and one PRP-list page
inline constexpr uint32_t kSubmitLimit = 1016;       // queue-pair in-flight limit for request blocks
inline constexpr uint32_t kSubmitLimitWb = 952;      // ... for write-back entries
inline constexpr uint32_t kMaxSubmissions = 5;       // a failed command is resubmitted while count <= 5
inline constexpr uint32_t kWbMaxSubmissions = 64;    // a write-back entry is given up after this many
inline constexpr uint32_t kWbEntries = 4096;
inline constexpr uint16_t kCidWriteBack = 0x4000;
inline constexpr uint16_t kCidGeneration = 0x8000;   // the second slot of a CID whose first one is quarantined
inline constexpr uint32_t kSrbSlots = 0x8000;        // two generations of 0x4000 CIDs
inline constexpr uint32_t kLockRecords = 32;         // a 2 MiB range spans at most 17 bitmap words

// Slot states of DgSlot and VdSlot. kSlotKeeping (VdSlot only): the unit is gone, but write-back data the
// host was told is written has not reached the members yet; the slot keeps it until the drive is created
// again (and the data written) or an explicit destruction discards it.
enum : int32_t { kSlotFree = 0, kSlotCreating = 1, kSlotActive = 2, kSlotDeleting = 3, kSlotKeeping = 4 };
// How long a kept write-back entry of a served drive waits before it is submitted again.
inline constexpr int64_t kKeptRetryMs = 1000;
// Kinds of items on the retry lists.
enum : uint32_t { kKindSrb = 1, kKindWriteBack = 2 };
// Poll-timer modes.
enum : uint32_t { kTimerIdle = 1, kTimerBusy = 2 };

struct DeviceExtension;
struct DgSlot;
struct VdSlot;
struct DgQueuePair;
struct CpuPollContext;
struct SrbExtension;
struct WriteBackEntry;

// An item of a retry list: a request block (kind 1) or a write-back entry (kind 2).
struct RetryItem : SLIST_ENTRY {
  uint32_t kind = 0;
};
// The flush-waiter link of a request block.
struct FlushLink : LIST_ENTRY {};

// One range-lock record: the bitmap word and the bits this lock set in it.
struct RangeLockRecord {
  std::atomic<uint32_t>* word = nullptr;
  uint32_t mask = 0;
};

// Range-lock bitmap of a virtual drive: bit b of word w is namespace block 32w + b, modulo 2^28 blocks.
struct RangeLockBitmap {
  static constexpr uint32_t kWords = 0x800000;
  static constexpr uint32_t kWordMask = 0x7FFFFF;
  std::atomic<uint32_t> words[kWords];
  uint32_t word_count = kWords;
  uint32_t word_mask = kWordMask;
};

struct VdSlot {
  int32_t dg_id = 0;
  int32_t vd_id = 0;
  std::atomic<uint8_t> limits_pending{0};
  uint64_t start_block = 0;
  uint64_t block_count = 0;
  char nqn[223] = {};
  char model[40] = {};
  char serial[20] = {};
  char fw_rev[8] = {};
  int32_t data_drives = 1;
  uint8_t shift = 5;
  uint8_t redundant = 0;
  std::atomic<uint32_t> direct_read{0};
  DgSlot* dg = nullptr;
  std::atomic<uint8_t> read_cache{1};
  std::atomic<uint8_t> write_cache{1};
  RangeLockBitmap* bitmap = nullptr;
  KSPIN_LOCK flush_lock;
  LIST_ENTRY flush_list GUARDED_BY(flush_lock);
  std::atomic<int32_t> pending_flush{0};
  std::atomic<int32_t> paused{0};
  std::atomic<int32_t> state{kSlotFree};
  std::atomic<int32_t> wb_failed{0};
  std::atomic<int32_t> wb_inflight{0};
  // Write-back entries whose command failed or could not run: off the ring, their data and range locks
  // kept, written again when the drive is served (never dropped but by an explicit destruction).
  SLIST_HEADER kept;
  std::atomic<int32_t> wb_kept{0};
  std::atomic<uint32_t> wb_kept_events{0};  // entries kept so far: a flush that saw it change fails
  std::atomic<int64_t> kept_retry_at{0};    // clock milliseconds of the next retry while served
};

// A slot of a queue pair's request table: a request block, or (low bit set) a quarantined abort record.
struct Quarantine {
  int node = 0;
  uint32_t count = 0;
  uint64_t pages[kMaxPages];
};

// The poll-list link of a queue pair.
struct PollLink : LIST_ENTRY {};

struct DgQueuePair : PollLink {  // linked in its CpuPollContext's poll list
  KSPIN_LOCK lock;  // serialises submission (ring tail)
  uint8_t* sq_va = nullptr;
  uint64_t sq_pa = 0;
  uint64_t cq_pa = 0;
  uint8_t* cq_va = nullptr;
  uint16_t* sq_doorbell = nullptr;
  uint16_t* cq_doorbell = nullptr;
  uint16_t depth = kRingDepth;
  std::atomic<uint16_t> sq_head{0};  // as last reported by a completion entry
  uint16_t sq_tail GUARDED_BY(lock) = 0;
  // Moved by the poller alone (under its context's lock); a too-full warning on any processor reads it.
  std::atomic<uint16_t> cq_head{0};
  uint16_t qid = 0;
  uint8_t phase = 1;
  std::atomic<uintptr_t> srb_slots[kSrbSlots];
  std::atomic<WriteBackEntry*> wb_slots[kWbEntries];
  uint32_t index = 0;
  std::atomic<uint32_t> inflight{0};
  DgSlot* dg = nullptr;
};

struct DgSlot {
  int32_t id = 0;
  uint64_t capacity = 0;
  uint8_t* dbs = nullptr;
  uint32_t queue_count = 0;
  DgQueuePair* qps = nullptr;
  VdSlot vd[kMaxVd];
  std::atomic<int32_t> state{kSlotFree};
  std::atomic<int32_t> vd_count{0};
  DeviceExtension* devext = nullptr;
};

struct CpuPollContext {
  KDPC timer_dpc;
  KDPC notify_dpc;
  DeviceExtension* devext = nullptr;
  KSPIN_LOCK lock;
  LIST_ENTRY poll_list GUARDED_BY(lock);
  uint32_t counter_limit = 0;
  uint32_t cqe_step_limit = 0;
  uint16_t notify_mask = 0;
  SLIST_HEADER retry_list[2];
  std::atomic<uint32_t> producer_index{0};
  std::atomic<uint8_t> run{0};
  int64_t wait = 0;  // relative, 100-ns units
  GROUP_AFFINITY affinity;
  KTHREAD* thread = nullptr;
  KEVENT event{SynchronizationEvent, false};
  // 1 while the retry thread sleeps with both retry lists empty; the next push sets the event.
  std::atomic<uint8_t> retry_parked{0};
  uint32_t index = 0;
};

// Per-request record; Storport provides the storage, StartIo constructs it.
struct SrbExtension : RetryItem, FlushLink {
  uint32_t queue_index = 0;
  CpuPollContext* ctx = nullptr;
  uint32_t numa_node = 0;
  DeviceExtension* devext = nullptr;
  StorageRequestBlock* srb = nullptr;
  DgSlot* dg = nullptr;
  VdSlot* vd = nullptr;
  uint32_t data_length = 0;
  uint8_t* data_buffer = nullptr;
  uint8_t* cdb = nullptr;
  uint32_t page_count = 0;
  uint32_t pages_held = 0;
  uint64_t pages[kMaxPages] = {};
  uint8_t is_write = 0;
  uint8_t flush = 0;
  uint8_t bounced = 0;
  uint8_t wmi_context[32] = {};
  nvme::Sqe sqe = {};
  uint8_t waits_for_range = 0;
  uint8_t retry = 0;
  uint64_t lba = 0;
  uint32_t blocks = 0;
  uint32_t submission_count = 0;
  // Bookkeeping of this implementation.
  std::atomic<uint8_t> counted{0};  // counted in the adapter's in-flight count
  uint8_t completed = 0;
  // Given up by an abort while its command, on the ring with the caller's own pages, may still move data
  // to or from them: completed with this status once the command comes back (or its group is reset), so
  // the caller's buffer is not handed on while a transfer can still reach it. 0: not aborted.
  uint8_t abort_status = 0;
  uint32_t kept_mark = 0;  // a flush: the drive's kept-entry events when it was queued
};

struct WriteBackEntry : RetryItem {
  std::atomic<uint8_t> in_use{0};
  uint16_t index = 0;
  uint16_t cid = 0;
  uint8_t path = 0, target = 0, lun = 0;
  nvme::Sqe sqe = {};
  uint8_t final_status = 0;
  DgSlot* dg = nullptr;
  VdSlot* vd = nullptr;
  uint64_t lba = 0;
  uint32_t blocks = 0;
  uint32_t queue_index = 0;
  CpuPollContext* ctx = nullptr;
  uint32_t numa_node = 0;
  uint32_t page_count = 0;
  uint32_t pages_held = 0;
  uint64_t pages[kMaxPages] = {};
  RangeLockRecord locks[kLockRecords];
  uint32_t lock_count = 0;
  uint32_t submission_count = 0;
  std::atomic<uint8_t> holds_pair{0};  // counted in its queue pair's in-flight count
  std::atomic<uint8_t> aborted{0};     // given up while its command may still be on the ring
};

struct WmiLibContext {
  uint32_t guid_count = 0;
};

struct DeviceExtension {
  PORT_CONFIGURATION_INFORMATION* port_config = nullptr;
  uint32_t processor_count = 0;
  uint32_t* numa_table = nullptr;
  DEVICE_OBJECT* adapter_device = nullptr;
  DEVICE_OBJECT* physical_device = nullptr;
  DgSlot dg[kMaxDg];
  CpuPollContext* contexts = nullptr;
  uint32_t context_count = 0;
  uint32_t counter_limit = 2240;
  uint32_t cqe_step_limit = 64;
  uint32_t retry_interval = 2;
  WmiLibContext wmi;
  std::atomic<uint32_t> fw_revision{0};
  std::atomic<uint8_t> removed{0};
  std::atomic<uint8_t> quiesce{0};
  // Poll timers.
  std::atomic<uint32_t> any_vd_active{0};
  uint32_t adaptive_mode = 1;
  uint32_t timer_resolution = 0;
  std::atomic<uint32_t> timer_mode{0};
  int64_t busy_period = 20000;
  int64_t idle_period = 20000;
  int64_t idle_tolerance = 60000;
  EX_TIMER* busy_timer = nullptr;
  EX_TIMER* idle_timer = nullptr;
  EXT_SET_PARAMETERS busy_params;
  EXT_SET_PARAMETERS idle_params;
  std::atomic<int64_t> last_submission{0};
  int64_t perf_frequency = 1;
  KSPIN_LOCK timer_lock;  // serialises mode changes and timer deletion
  uint32_t busy_io_step = 1;
  std::atomic<int32_t> active_vd_count{0};
  std::atomic<int32_t> active_dg_count{0};
  std::atomic<int32_t> unit_start_flag{0};
  std::atomic<int32_t> inflight{0};
  std::atomic<int32_t> wb_kept_total{0};  // kept write-back entries of every drive
  bool retry_threads_running = false;  // guarded by the service path (one service request at a time)
  KSPIN_LOCK retry_thread_lock;
};

// ---- Shared functions (by source) ------------------------------------------------------------------------

// DevExtInit
[[nodiscard]] bool SetupDeviceExtension(DeviceExtension* de);
void TeardownDeviceExtension(DeviceExtension* de);
void ReadTunables(DeviceExtension* de);
[[nodiscard]] bool StartPollTimers(DeviceExtension* de);
void SetPollTimerMode(DeviceExtension* de, uint32_t mode);
void DeletePollTimers(DeviceExtension* de);
uint32_t CurrentProcessorIndex();

// vorla_ioctls
void BlockportProcessServiceRequest(void* dev_ext, IRP* irp);
[[nodiscard]] NTSTATUS vorla_create_dg(DeviceExtension* de, const uint8_t* payload);
[[nodiscard]] NTSTATUS vorla_destroy_dg(DeviceExtension* de, int32_t dg_id);
[[nodiscard]] NTSTATUS vorla_create_vd(DeviceExtension* de, const uint8_t* payload);
[[nodiscard]] NTSTATUS vorla_destroy_vd(DeviceExtension* de, uint32_t key);
[[nodiscard]] NTSTATUS vorla_pause_vd(DeviceExtension* de, uint32_t key);
[[nodiscard]] NTSTATUS vorla_resume_vd(DeviceExtension* de, uint64_t word);
[[nodiscard]] NTSTATUS vorla_check_vd(DeviceExtension* de, uint32_t key);
[[nodiscard]] NTSTATUS vorla_destroy_all(DeviceExtension* de);
[[nodiscard]] NTSTATUS vorla_reset_dg(DeviceExtension* de, int32_t dg_id);
[[nodiscard]] NTSTATUS GetObjectDgVdId(DEVICE_OBJECT* device, uint32_t* key);

// ScsiHandler
[[nodiscard]] uint8_t SrbExecuteScsi(SrbExtension* se, bool* complete_now);
void FlushWaiterIssueFirst(VdSlot* vd);
void FlushWaitersCompleteAll(VdSlot* vd, uint8_t status);
void FlushWaitersCompleteEverySlot(DeviceExtension* de, uint8_t status);
void FlushCompleted(SrbExtension* se, uint16_t status_word);
// Re-issues a Flush taken from a retry list; true when it went in.
[[nodiscard]] bool FlushResubmit(SrbExtension* se);

// PrpTranslate
[[nodiscard]] bool BuildPrpForIo(uint64_t* prp1, uint64_t* prp2, SrbExtension* se);
[[nodiscard]] bool BuildPrpForRetryIo(uint64_t* prp1, uint64_t* prp2, SrbExtension* se);
// Builds PRPs over freshly taken DMA pages, copying `src` (length bytes) into them when non-null.
[[nodiscard]] bool BuildBouncePrp(uint64_t* prp1, uint64_t* prp2, uint64_t* pages, uint32_t* pages_held,
                                  uint32_t* page_count, int node, const uint8_t* src, uint32_t length, const char* who);
void ReturnPages(uint64_t* pages, uint32_t* pages_held, int node);
void CopyFromPages(const uint64_t* pages, uint8_t* dst, uint32_t length);

// SrbCompletion
void BuildRwSqe(SrbExtension* se, uint64_t prp1, uint64_t prp2);
void BuildFlushSqe(SrbExtension* se);
uint16_t SrbCid(const SrbExtension* se);
[[nodiscard]] uint8_t SubmitNvmeCommand(SrbExtension* se, DgQueuePair* qp, bool forced);
[[nodiscard]] uint8_t SubmitIo(SrbExtension* se);
bool CompleteCqe(SrbExtension* se, uint16_t status);
uint8_t NvmeStatusToSrbStatus(uint16_t status);
void CompleteSrbBySrbStatus(SrbExtension* se, uint8_t status);
void GiveupRetryIoSrb(SrbExtension* se, uint8_t status);
[[nodiscard]] bool QueueForRetry(SrbExtension* se);
void CountInAdapter(SrbExtension* se);
void UncountInAdapter(SrbExtension* se);
void StampSubmission(DeviceExtension* de);
void RingSqDoorbell(DgQueuePair* qp) REQUIRES(qp->lock);
DgQueuePair* QueuePairOf(DgSlot* dg, uint32_t queue_index);
// Refuses a submission for want of room: the warning "DG Queue[<qid>] too full: ..." in the name of the
// submitting function (source, func). SRB_STATUS_BUSY.
[[nodiscard]] uint8_t RefuseTooFull(const DgQueuePair* qp, const char* source, const char* func) REQUIRES(qp->lock);
// Puts `sqe` on the pair's submission ring and rings its doorbell, all under the pair's lock; source and
// func name the submitter in the warning. Refused (RefuseTooFull) when the pair already carries `limit`
// commands (not checked when forced) or when the ring has no free entry; SRB_STATUS_BUSY without a pair.
// `claim()` runs under the lock before the entry is written: it records the command so that its completion
// finds it, counts it and returns SRB_STATUS_PENDING, or refuses it with another status (returned as it
// is, nothing written). SRB_STATUS_PENDING once the doorbell has rung.
template <typename Claim>
[[nodiscard]] uint8_t PushSubmission(DgQueuePair* qp, const nvme::Sqe& sqe, uint32_t limit, bool forced,
                                     DeviceExtension* de, const char* source, const char* func, Claim&& claim) {
  if (qp == nullptr) return SRB_STATUS_BUSY;
  if (!forced && qp->inflight.load() >= limit) {
    // The warning shows the ring's tail, which a submitter on another processor may be moving.
    KLOCK_QUEUE_HANDLE lock(qp->lock);
    return RefuseTooFull(qp, source, func);
  }
  KLOCK_QUEUE_HANDLE lock(qp->lock);
  const uint16_t new_tail = uint16_t((qp->sq_tail + 1) & (qp->depth - 1));
  if (new_tail == qp->sq_head.load()) return RefuseTooFull(qp, source, func);
  if (const uint8_t claimed = claim(); claimed != SRB_STATUS_PENDING) return claimed;
  std::memcpy(qp->sq_va + size_t(qp->sq_tail) * sizeof(nvme::Sqe), &sqe, sizeof(nvme::Sqe));
  qp->sq_tail = new_tail;
  // Everything the completion may read is written before the doorbell makes the command visible.
  StampSubmission(de);
  RingSqDoorbell(qp);
  return SRB_STATUS_PENDING;
}
// Releases the quarantined pages of a request-table slot value (low bit set).
void ReleaseQuarantine(uintptr_t slot_value);

// DgCompletion
void CompletionNotifyCallback(void* context, void* unused, uint16_t mask);
void TimerDpcRoutine(KDPC* dpc, void* context, void* arg1, void* arg2);
void NotifyDpcRoutine(KDPC* dpc, void* context, void* arg1, void* arg2);
uint32_t PollCpuQueues(CpuPollContext* ctx, uint32_t budget);
uint32_t PollDgCplQueue(DgQueuePair* qp, uint32_t budget);
bool WatchdogCheck(DeviceExtension* de, uint32_t margin);
void PollTimerCallback(EX_TIMER* timer, void* context);
// Completes the matching requests with status; a bounced one's pages stay quarantined until its command
// comes back. With keep_direct (the port's reset after a time-out, whose caller hands the buffer on once the
// request is back), a direct one (the caller's pages on the ring) is completed only then (abort_status).
void AbortOutstandingCommands(DeviceExtension* de, uint8_t path, uint8_t target, uint8_t lun, uint8_t status,
                              bool keep_direct = false);
void InitCpuPollContext(DeviceExtension* de, CpuPollContext* ctx, uint32_t index, const PROCESSOR_NUMBER& pn);
// The group's ring is no longer served: quarantined pages go back, aborted direct requests complete.
void ReleaseQueuePairQuarantine(DgQueuePair* qp);
// Gives up, unwritten, the write-back commands of unit (target, lun) still on the rings (an explicit discard).
void DiscardWriteBackOnRings(DeviceExtension* de, uint8_t target, uint8_t lun);

// WriteBackCache, RangeLock, RetryList
void InitWriteBackPool();
bool WriteBackAllowed(const SrbExtension* se);
[[nodiscard]] uint8_t DoWriteBackIo(SrbExtension* se);
[[nodiscard]] uint8_t SubmitNvmeCommand_WB(WriteBackEntry* e, DgQueuePair* qp, bool forced);
bool CompleteRequest_WB(WriteBackEntry* e, uint16_t status);
[[nodiscard]] bool RangeLock(RangeLockBitmap* bm, uint64_t lba, uint32_t n, RangeLockRecord* records, uint32_t* count);
bool RangeTest(RangeLockBitmap* bm, uint64_t lba, uint32_t n);
void RangeUnlock(RangeLockRecord* records, uint32_t count);
void PushRetry(CpuPollContext* ctx, RetryItem* item);
void StartRetryThreads(DeviceExtension* de);
void StopRetryThreads(DeviceExtension* de);
uint32_t RetryPass(CpuPollContext* ctx);
// The retry thread's sleep when a pass left nothing behind: with both lists empty it waits on the context's
// event until an entry is pushed (PushRetry sets the event then) or the thread is stopped, and answers true;
// with an entry waiting it answers false at once and the thread keeps its retry interval.
bool RetryWaitForWork(CpuPollContext* ctx);
void GiveupAllRetryList(DeviceExtension* de);
void GiveupRetryListByVD(DeviceExtension* de, VdSlot* vd);
void GiveupWriteBackEntry(WriteBackEntry* e);
// Keeps an entry unwritten on its drive's kept list until the drive is served again (see kSlotKeeping).
void KeepWriteBackEntry(WriteBackEntry* e);
void AbortWriteBackSlots(DgQueuePair* qp, uint8_t path, uint8_t target, uint8_t lun);
// Kept write-back data (see kSlotKeeping): the entries of a drive whose ring is going away are kept off
// it; a served drive's kept entries go back to the retry lists (due: only once their retry time came);
// a discard frees them unwritten and answers how many blocks they held.
void KeepWriteBackOfQueuePair(DgQueuePair* qp);
uint32_t ResubmitKeptWriteBack(VdSlot* vd, bool due);
void RetryKeptWriteBack(DeviceExtension* de);
uint64_t DiscardKeptWriteBack(VdSlot* vd);
// True when a flush of the drive must fail: write-back data was dropped, is kept unwritten, or was kept
// since the flush (queued with `mark`) was queued.
bool WriteBackDataAtRisk(const VdSlot* vd, uint32_t mark);
// Frees write-back entries that were given up while their command could still be on the ring.
void ReleaseAbortedWriteBack(WriteBackEntry* e);
uint32_t WriteBackEntriesFree();

// InternalIoCtl
uint8_t WmiDispatch(SrbExtension* se);
uint8_t FirmwareHandler(SrbExtension* se);
bool WriteCacheSwitch(SrbExtension* se, bool enable);
uint8_t BroadcastSetVWCCmd(int32_t dg_id, bool enable);

// Big-endian helpers for CDBs and SCSI data.
inline uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline void put_be16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void put_be64(uint8_t* p, uint64_t v) { put_be32(p, uint32_t(v >> 32)); put_be32(p + 4, uint32_t(v)); }

}  // namespace vorla::blockport
