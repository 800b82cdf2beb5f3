// The Storport port driver and the kernel services a virtual miniport is written against: request blocks,
// the initialisation record and callbacks, port configuration, DPCs, timers, spin locks, interlocked lists,
// events, system threads, pool memory, processors and NUMA, the registry and debug printing.
//
// The names follow the Windows storage interfaces the miniport was designed for. Every service forwards
// to the process-wide `KernelHost` installed with set_kernel_host(): on this platform the simulated
// machine's Storport stand-in, which runs virtual processors (threads with DPC queues), timers and system
// threads, and loads the miniport through its DriverEntry. Without a host the pure helpers (spin locks,
// lists, events) still work; processor queries answer one processor, DPCs and timers fail.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/kexport.h"
#include "platform/mutex.h"
#include "wire/kdriver_codes.h"

namespace vorla::platform {

inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184u);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = static_cast<NTSTATUS>(0xC000009Du);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES_EX = static_cast<NTSTATUS>(0xC00001ADu);
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011u);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3u);

// ---- Request blocks ---------------------------------------------------------------------------------

// SRB functions.
enum : uint8_t {
  SRB_FUNCTION_EXECUTE_SCSI = 0x00,
  SRB_FUNCTION_IO_CONTROL = 0x02,
  SRB_FUNCTION_SHUTDOWN = 0x07,
  SRB_FUNCTION_FLUSH = 0x08,
  SRB_FUNCTION_RESET_BUS = 0x10,
  SRB_FUNCTION_RESET_DEVICE = 0x12,
  SRB_FUNCTION_TERMINATE_IO = 0x13,
  SRB_FUNCTION_WMI = 0x17,
  SRB_FUNCTION_RESET_LOGICAL_UNIT = 0x20,
  SRB_FUNCTION_DUMP_POINTERS = 0x24,
  SRB_FUNCTION_PNP = 0x25,
  SRB_FUNCTION_STORAGE_REQUEST_BLOCK = 0x28,
};
// SRB statuses.
enum : uint8_t {
  SRB_STATUS_PENDING = 0x00,
  SRB_STATUS_SUCCESS = 0x01,
  SRB_STATUS_ABORTED = 0x02,
  SRB_STATUS_ERROR = 0x04,
  SRB_STATUS_BUSY = 0x05,
  SRB_STATUS_INVALID_REQUEST = 0x06,
  SRB_STATUS_NO_DEVICE = 0x08,
  SRB_STATUS_TIMEOUT = 0x09,
  SRB_STATUS_NO_HBA = 0x0D,
  SRB_STATUS_BUS_RESET = 0x0E,
  SRB_STATUS_DATA_OVERRUN = 0x12,
  SRB_STATUS_BAD_SRB_BLOCK_LENGTH = 0x15,
  SRB_STATUS_INVALID_LUN = 0x20,
  SRB_STATUS_INVALID_TARGET_ID = 0x21,
  SRB_STATUS_INTERNAL_ERROR = 0x25,
  SRB_STATUS_INSUFFICIENT_RESOURCES = 0x26,
  SRB_STATUS_AUTOSENSE_VALID = 0x80,
};
constexpr uint8_t SRB_STATUS(uint8_t s) { return s & 0x3F; }
// SCSI statuses.
enum : uint8_t {
  SCSISTAT_GOOD = 0x00,
  SCSISTAT_CHECK_CONDITION = 0x02,
  SCSISTAT_CONDITION_MET = 0x04,
  SCSISTAT_BUSY = 0x08,
};
// PnP actions and flags of a PnP request block.
enum : uint32_t {
  StorStartDevice = 0x0,
  StorRemoveDevice = 0x2,
  StorQueryCapabilities = 0x9,
  StorSurpriseRemoval = 0x17,
};
inline constexpr uint32_t SRB_PNP_FLAGS_ADAPTER_REQUEST = 0x1;
// WMI request flags.
inline constexpr uint8_t SRB_WMI_FLAGS_ADAPTER_REQUEST = 0x1;
// Address types of an extended block's address record.
inline constexpr uint16_t STOR_ADDRESS_TYPE_BTL8 = 1;

// An extended request block (the only kind the stand-in builds). The port owns it; the miniport owns the
// SrbExtension storage while the block is outstanding and completes each block exactly once.
struct StorageRequestBlock {
  uint8_t Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
  uint8_t SrbStatus = SRB_STATUS_PENDING;
  uint32_t SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
  // BTL8 address record.
  uint16_t AddressType = STOR_ADDRESS_TYPE_BTL8;
  uint8_t PathId = 0;
  uint8_t TargetId = 0;
  uint8_t Lun = 0;
  uint32_t RequestTag = 0;  // unique among the unit's outstanding blocks, below the queue depth
  uint32_t SrbFlags = 0;
  void* DataBuffer = nullptr;
  uint32_t DataTransferLength = 0;
  void* SrbExtension = nullptr;  // SrbExtensionSize bytes, 16-byte aligned
  // SCSI CDB extended data.
  uint8_t Cdb[32] = {};
  uint8_t CdbLength = 0;
  uint8_t ScsiStatus = 0;
  uint8_t* SenseInfoBuffer = nullptr;
  uint8_t SenseInfoBufferLength = 0;
  // PnP extended data (present when HasPnp).
  bool HasPnp = false;
  uint32_t PnPAction = 0;
  uint32_t SrbPnPFlags = 0;
  // WMI extended data (present when HasWmi).
  bool HasWmi = false;
  uint8_t WMISubFunction = 0;
  uint8_t WMIFlags = 0;
  uint32_t DataPathIndex = 0;  // the WMI GUID index the request names
  uint32_t WMIMethodId = 0;    // for execute-method
  uint32_t WMIInputSize = 0;   // for execute-method: input bytes at the start of DataBuffer
};

// ---- Port configuration and the initialisation record ------------------------------------------------

struct PORT_CONFIGURATION_INFORMATION {
  uint32_t InterruptSynchronizationMode = 0;
  uint8_t VirtualDevice = 0;
  uint8_t ScatterGather = 0;
  uint8_t Master = 0;
  uint8_t Dma64BitAddresses = 0;
  uint8_t ResetTargetSupported = 0;
  uint8_t MaximumNumberOfLogicalUnits = 0;
  uint8_t WmiDataProvider = 0;
  uint8_t CachesData = 0;
  uint8_t MaximumNumberOfTargets = 0;
  uint8_t SrbType = 0;
  uint8_t NumberOfBuses = 0;
  uint8_t SynchronizationModel = 0;
  uint8_t MapBuffers = 0;
  uint32_t AlignmentMask = 0;
  uint8_t AddressType = 0;
  uint32_t MaxIOsPerLun = 0;
  uint32_t MaxNumberOfIO = 0;
  uint32_t InitialLunQueueDepth = 0;
  uint32_t FeatureSupport = 0;
  // Rewritten by the miniport at unit start and read by the port when a unit starts.
  std::atomic<uint32_t> NumberOfPhysicalBreaks{0};
  std::atomic<uint32_t> MaximumTransferLength{0};
};

// HwFindAdapter results.
enum : uint32_t { SP_RETURN_NOT_FOUND = 0, SP_RETURN_FOUND = 1, SP_RETURN_ERROR = 2 };

enum SCSI_ADAPTER_CONTROL_TYPE : uint32_t {
  ScsiQuerySupportedControlTypes = 0,
  ScsiStopAdapter = 1,
  ScsiRestartAdapter = 2,
  ScsiSetBootConfig = 3,
  ScsiSetRunningConfig = 4,
  ScsiAdapterControlMax = 5,
};
enum SCSI_UNIT_CONTROL_TYPE : uint32_t {
  ScsiQuerySupportedUnitControlTypes = 0,
  ScsiUnitUsage = 1,
  ScsiUnitStart = 2,
  ScsiUnitPower = 3,
  ScsiUnitControlMax = 4,
};
enum : uint32_t { ScsiAdapterControlSuccess = 0, ScsiAdapterControlUnsuccessful = 1 };
enum : uint32_t { ScsiUnitControlSuccess = 0, ScsiUnitControlUnsuccessful = 1 };

// The list a "query supported control types" call fills.
struct SCSI_SUPPORTED_CONTROL_TYPE_LIST {
  uint32_t MaxControlType = 0;
  bool SupportedTypeList[8] = {};
};
// The unit address of a unit-control call.
struct STOR_ADDR_BTL8 {
  uint16_t Type = STOR_ADDRESS_TYPE_BTL8;
  uint8_t Path = 0;
  uint8_t Target = 0;
  uint8_t Lun = 0;
};

// A service request IRP forwarded by the outside driver (IOCTL_MINIPORT_PROCESS_SERVICE_IRP).
inline constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
using ::vorla::IOCTL_MINIPORT_PROCESS_SERVICE_IRP;  // wire/kdriver_codes.h
struct IRP {
  uint8_t MajorFunction = IRP_MJ_DEVICE_CONTROL;
  uint32_t IoControlCode = 0;
  uint8_t* SystemBuffer = nullptr;
  uint32_t InputBufferLength = 0;
  uint32_t OutputBufferLength = 0;
  struct {
    NTSTATUS Status = 0;
    uint64_t Information = 0;
  } IoStatus;
};

using HW_FIND_ADAPTER = uint32_t (*)(void* device_extension, PORT_CONFIGURATION_INFORMATION* config);
using HW_INITIALIZE = bool (*)(void* device_extension);
using HW_PASSIVE_INITIALIZE_ROUTINE = bool (*)(void* device_extension);
using HW_STARTIO = bool (*)(void* device_extension, StorageRequestBlock* srb);
using HW_RESET_BUS = bool (*)(void* device_extension, uint32_t path_id);
using HW_ADAPTER_CONTROL = uint32_t (*)(void* device_extension, SCSI_ADAPTER_CONTROL_TYPE type, void* params);
using HW_UNIT_CONTROL = uint32_t (*)(void* device_extension, SCSI_UNIT_CONTROL_TYPE type, void* params);
using HW_FREE_ADAPTER_RESOURCES = void (*)(void* device_extension);
using HW_PROCESS_SERVICE_REQUEST = void (*)(void* device_extension, IRP* irp);
using HW_COMPLETE_SERVICE_IRP = void (*)(void* device_extension);

struct VIRTUAL_HW_INITIALIZATION_DATA {
  uint32_t HwInitializationDataSize = 0;
  uint32_t AdapterInterfaceType = 0;
  HW_INITIALIZE HwInitialize = nullptr;
  HW_STARTIO HwStartIo = nullptr;
  HW_FIND_ADAPTER HwFindAdapter = nullptr;
  HW_RESET_BUS HwResetBus = nullptr;
  HW_ADAPTER_CONTROL HwAdapterControl = nullptr;
  HW_FREE_ADAPTER_RESOURCES HwFreeAdapterResources = nullptr;
  HW_PROCESS_SERVICE_REQUEST HwProcessServiceRequest = nullptr;
  HW_COMPLETE_SERVICE_IRP HwCompleteServiceIrp = nullptr;
  HW_UNIT_CONTROL HwUnitControl = nullptr;
  uint32_t DeviceExtensionSize = 0;
  uint32_t SpecificLuExtensionSize = 0;
  uint32_t SrbExtensionSize = 0;
  uint8_t MapBuffers = 0;
  uint8_t NeedPhysicalAddresses = 0;
  uint8_t TaggedQueuing = 0;
  uint8_t AutoRequestSense = 0;
  uint8_t MultipleRequestPerLu = 0;
  uint32_t FeatureSupport = 0;
  uint32_t SrbTypeFlags = 0;
};

// The miniport's entry point, called by the port with the driver object and registry path.
using DRIVER_INITIALIZE = NTSTATUS (*)(void* driver_object, void* registry_path);

// Performance options (version 6 record).
enum : uint32_t {
  STOR_PERF_DPC_REDIRECTION = 0x1,
  STOR_PERF_CONCURRENT_CHANNELS = 0x2,
  STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO = 0x10,
  STOR_PERF_DPC_REDIRECTION_CURRENT_CPU = 0x20,
  STOR_PERF_NO_SGL = 0x40,
};
struct PERF_CONFIGURATION_DATA {
  uint32_t Version = 6;
  uint32_t Size = 40;
  uint32_t Flags = 0;
  uint32_t ConcurrentChannels = 0;
  uint32_t FirstRedirectionMessageNumber = 0;
  uint32_t LastRedirectionMessageNumber = 0;
  uint32_t DeviceNode = 0;
  uint32_t Reserved = 0;
  uint64_t MessageTargets = 0;
};
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40);

struct STOR_DPC_WATCHDOG_INFORMATION {
  uint32_t DpcTimeLimit = 0;
  uint32_t DpcTimeCount = 0;
  uint32_t DpcWatchdogLimit = 0;
  uint32_t DpcWatchdogCount = 0;
};

// ---- Processors ------------------------------------------------------------------------------------

struct PROCESSOR_NUMBER {
  uint16_t Group = 0;
  uint8_t Number = 0;
};
struct GROUP_AFFINITY {
  uint64_t Mask = 0;
  uint16_t Group = 0;
};
inline constexpr uint16_t ALL_PROCESSOR_GROUPS = 0xFFFF;

// ---- IRQL ----------------------------------------------------------------------------------------------

inline constexpr uint8_t PASSIVE_LEVEL = 0;
inline constexpr uint8_t DISPATCH_LEVEL = 2;
// The calling thread's interrupt request level (thread-local; DPCs and StartIo run at DISPATCH_LEVEL).
uint8_t KeGetCurrentIrql();
// Raises to DISPATCH_LEVEL and returns the old level; KeLowerIrql restores it.
uint8_t KeRaiseIrqlToDpcLevel();
void KeLowerIrql(uint8_t old_irql);
// Blocking waits attempted at DISPATCH_LEVEL so far in this process (each is a miniport bug).
uint64_t irql_violations();

// ---- Spin locks ------------------------------------------------------------------------------------------

// A spin lock (a sleeping mutex here), a capability of the lock analysis like Mutex. Usable as an in-stack
// queued lock (checked) and with std::lock_guard (unchecked).
class CAPABILITY("spin lock") KSPIN_LOCK {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // Tells the analysis the caller holds this lock (a callback its holder invokes). Checks nothing.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  Mutex m_;
};
// RAII holder of a spin lock at DISPATCH_LEVEL (KeAcquireInStackQueuedSpinLock / Release).
class SCOPED_CAPABILITY KLOCK_QUEUE_HANDLE {
 public:
  explicit KLOCK_QUEUE_HANDLE(KSPIN_LOCK& lock) ACQUIRE(lock) : lock_(lock), old_(KeRaiseIrqlToDpcLevel()) {
    lock_.lock();
  }
  ~KLOCK_QUEUE_HANDLE() RELEASE() {
    lock_.unlock();
    KeLowerIrql(old_);
  }
  KLOCK_QUEUE_HANDLE(const KLOCK_QUEUE_HANDLE&) = delete;
  KLOCK_QUEUE_HANDLE& operator=(const KLOCK_QUEUE_HANDLE&) = delete;

 private:
  KSPIN_LOCK& lock_;
  uint8_t old_;
};

// ---- Lists --------------------------------------------------------------------------------------------

// Interlocked singly linked list (LIFO).
struct SLIST_ENTRY {
  SLIST_ENTRY* Next = nullptr;
};
class SLIST_HEADER {
 public:
  void push(SLIST_ENTRY* e);
  SLIST_ENTRY* pop();                    // null when empty
  SLIST_ENTRY* flush();                  // takes the whole chain (newest first)
  uint32_t depth();

 private:
  Mutex m_;
  SLIST_ENTRY* head_ GUARDED_BY(m_) = nullptr;
  uint32_t depth_ GUARDED_BY(m_) = 0;
};

// Doubly linked list entry (circular, the head points at itself when empty).
struct LIST_ENTRY {
  LIST_ENTRY* Flink = this;
  LIST_ENTRY* Blink = this;
};
inline void InitializeListHead(LIST_ENTRY* h) { h->Flink = h->Blink = h; }
inline bool IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
inline void InsertTailList(LIST_ENTRY* h, LIST_ENTRY* e) {
  e->Flink = h;
  e->Blink = h->Blink;
  h->Blink->Flink = e;
  h->Blink = e;
}
inline void InsertHeadList(LIST_ENTRY* h, LIST_ENTRY* e) {
  e->Flink = h->Flink;
  e->Blink = h;
  h->Flink->Blink = e;
  h->Flink = e;
}
inline void RemoveEntryList(LIST_ENTRY* e) {
  e->Blink->Flink = e->Flink;
  e->Flink->Blink = e->Blink;
  e->Flink = e->Blink = e;
}
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* h) {
  LIST_ENTRY* e = h->Flink;
  RemoveEntryList(e);
  return e;
}

// ---- Events --------------------------------------------------------------------------------------------

enum EVENT_TYPE : uint32_t { NotificationEvent = 0, SynchronizationEvent = 1 };
// A kernel event. Waits go through the platform clock. A synchronization event resets when a wait ends.
class KEVENT {
 public:
  explicit KEVENT(EVENT_TYPE type = SynchronizationEvent, bool signaled = false)
      : type_(type), signaled_(signaled) {}
  void set();
  void reset();
  bool signaled();
  // Waits until signaled; timeout_ms < 0 waits forever. STATUS_SUCCESS or STATUS_TIMEOUT.
  NTSTATUS wait(int64_t timeout_ms);

 private:
  EVENT_TYPE type_;
  Mutex m_;
  std::condition_variable cv_;
  bool signaled_ GUARDED_BY(m_);
};

// ---- DPCs, timers, system threads, work items -------------------------------------------------------------

struct KDPC;
using KDEFERRED_ROUTINE = void (*)(KDPC* dpc, void* context, void* arg1, void* arg2);
// A deferred procedure call, run on its target processor at DISPATCH_LEVEL. Queueing a DPC that is already
// queued does nothing and answers false; it then runs once.
struct KDPC {
  KDEFERRED_ROUTINE Routine = nullptr;
  void* Context = nullptr;
  uint32_t TargetProcessor = 0;  // system-wide processor index
  bool HighImportance = false;
  std::atomic<bool> Queued{false};
  void* Arg1 = nullptr;
  void* Arg2 = nullptr;
};
inline void KeInitializeDpc(KDPC* dpc, KDEFERRED_ROUTINE routine, void* context) {
  dpc->Routine = routine;
  dpc->Context = context;
  dpc->Queued.store(false);
}
inline void KeSetTargetProcessorDpc(KDPC* dpc, uint32_t processor_index) { dpc->TargetProcessor = processor_index; }
inline void KeSetImportanceDpc(KDPC* dpc, bool high) { dpc->HighImportance = high; }

// An executive timer: the callback runs on the port's timer thread at DISPATCH_LEVEL.
struct EX_TIMER;
using EXT_CALLBACK = void (*)(EX_TIMER* timer, void* context);
enum : uint32_t { EX_TIMER_HIGH_RESOLUTION = 0x4, EX_TIMER_NO_WAKE = 0x8 };
struct EXT_SET_PARAMETERS {
  int64_t NoWakeTolerance = 0;  // 100-ns units
};

// A system thread; its "current processor" is the one of its affinity.
struct KTHREAD;
using KSTART_ROUTINE = void (*)(void* context);

// A port work item routine (runs at PASSIVE_LEVEL on a port worker thread).
using STOR_WORKITEM_ROUTINE = void (*)(void* device_extension, void* context, void* worker);

// ---- The host ------------------------------------------------------------------------------------------

// Device property queried from a unit's device object.
enum DEVICE_REGISTRY_PROPERTY : uint32_t { DevicePropertyLocationInformation = 0xA };

// What the port and the kernel provide. The simulated machine's Storport stand-in implements it.
class KernelHost {
 public:
  virtual ~KernelHost() = default;
  // Storport.
  virtual NTSTATUS StorPortInitialize(void* driver_object, void* registry_path,
                                      VIRTUAL_HW_INITIALIZATION_DATA* init) = 0;
  virtual void StorPortRequestComplete(void* dev_ext, StorageRequestBlock* srb) = 0;
  virtual void StorPortBusChangeDetected(void* dev_ext, uint8_t path) = 0;
  virtual bool StorPortEnablePassiveInitialization(void* dev_ext, HW_PASSIVE_INITIALIZE_ROUTINE r) = 0;
  virtual NTSTATUS StorPortGetDeviceObjects(void* dev_ext, DEVICE_OBJECT** adapter, DEVICE_OBJECT** physical,
                                            DEVICE_OBJECT** lower) = 0;
  virtual void StorPortCompleteRequest(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun,
                                       uint8_t srb_status) = 0;
  virtual bool StorPortSetDeviceQueueDepth(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun,
                                           uint32_t depth) = 0;
  virtual bool StorPortPauseDevice(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun,
                                   uint32_t timeout_s) = 0;
  virtual bool StorPortResumeDevice(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun) = 0;
  virtual void StorPortCompleteServiceIrp(void* dev_ext, IRP* irp) = 0;
  virtual NTSTATUS StorPortQueryDpcWatchdogInformation(void* dev_ext, STOR_DPC_WATCHDOG_INFORMATION* info) = 0;
  virtual NTSTATUS StorPortInitializePerfOpts(void* dev_ext, bool query, PERF_CONFIGURATION_DATA* data) = 0;
  virtual NTSTATUS StorPortInitializeWorker(void* dev_ext, void** worker) = 0;
  virtual NTSTATUS StorPortQueueWorkItem(void* dev_ext, STOR_WORKITEM_ROUTINE routine, void* worker,
                                         void* context) = 0;
  virtual NTSTATUS StorPortFreeWorker(void* dev_ext, void* worker) = 0;
  // Reads a REG_DWORD of the adapter's Parameters\Device key; false when absent.
  virtual bool StorPortRegistryReadDword(void* dev_ext, const char* name, uint32_t* value) = 0;
  // Device objects: the first device object of the driver that owns `device`, and a device property
  // (UTF-16 text including its NUL; `result_length` in bytes).
  virtual DEVICE_OBJECT* IoGetFirstDriverDevice(DEVICE_OBJECT* device) = 0;
  virtual NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property,
                                       uint32_t buffer_length, void* buffer, uint32_t* result_length) = 0;
  // Processors.
  virtual uint32_t KeQueryActiveProcessorCountEx(uint16_t group) = 0;
  virtual NTSTATUS KeGetProcessorNumberFromIndex(uint32_t index, PROCESSOR_NUMBER* number) = 0;
  virtual NTSTATUS KeQueryNodeOfProcessor(const PROCESSOR_NUMBER& number, uint16_t* node) = 0;
  virtual uint32_t KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number) = 0;
  // Time.
  virtual uint64_t KeQueryTickCount() = 0;
  virtual int64_t KeQueryPerformanceCounter(int64_t* frequency) = 0;
  // DPCs.
  virtual bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2) = 0;
  virtual bool KeRemoveQueueDpc(KDPC* dpc) = 0;
  // Returns once every DPC queued before the call has run.
  virtual void KeFlushQueuedDpcs() = 0;
  // Timers. Due times are relative (negative) or zero, periods and tolerances in 100-ns units.
  virtual EX_TIMER* ExAllocateTimer(EXT_CALLBACK callback, void* context, uint32_t attributes) = 0;
  virtual bool ExSetTimer(EX_TIMER* timer, int64_t due_time, int64_t period, const EXT_SET_PARAMETERS* params) = 0;
  virtual bool ExCancelTimer(EX_TIMER* timer) = 0;
  // Cancels, waits for a running callback to end when `wait`, and frees the timer.
  virtual bool ExDeleteTimer(EX_TIMER* timer, bool cancel, bool wait) = 0;
  virtual uint32_t ExSetTimerResolution(uint32_t desired, bool set) = 0;
  virtual void ExQueryTimerResolution(uint32_t* maximum, uint32_t* minimum, uint32_t* current) = 0;
  // System threads.
  virtual KTHREAD* PsCreateSystemThread(KSTART_ROUTINE routine, void* context, const GROUP_AFFINITY& affinity) = 0;
  // Waits for the thread to end and releases it.
  virtual void KeWaitForThreadAndRelease(KTHREAD* thread) = 0;
  // Pool memory with tags. Null on failure.
  virtual void* ExAllocatePoolWithTag(size_t size, uint32_t tag) = 0;
  virtual void ExFreePoolWithTag(void* p, uint32_t tag) = 0;
  // Debug output: one formatted line of a component at a level.
  virtual void DbgPrintLine(uint32_t component, uint32_t level, const char* text) = 0;
};

// Installs the process-wide host (nullptr removes it). Not while a miniport runs.
void set_kernel_host(std::shared_ptr<KernelHost> host);
std::shared_ptr<KernelHost> kernel_host();
// The installed host, or null. For the forwarding functions below.
KernelHost* kernel_host_raw();

// ---- The services as the miniport calls them ------------------------------------------------------------

NTSTATUS StorPortInitialize(void* driver_object, void* registry_path, VIRTUAL_HW_INITIALIZATION_DATA* init);
void StorPortRequestComplete(void* dev_ext, StorageRequestBlock* srb);
void StorPortBusChangeDetected(void* dev_ext, uint8_t path);
bool StorPortEnablePassiveInitialization(void* dev_ext, HW_PASSIVE_INITIALIZE_ROUTINE routine);
NTSTATUS StorPortGetDeviceObjects(void* dev_ext, DEVICE_OBJECT** adapter, DEVICE_OBJECT** physical,
                                  DEVICE_OBJECT** lower);
void StorPortCompleteRequest(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun, uint8_t srb_status);
bool StorPortSetDeviceQueueDepth(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun, uint32_t depth);
bool StorPortPauseDevice(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun, uint32_t timeout_s);
bool StorPortResumeDevice(void* dev_ext, uint8_t path, uint8_t target, uint8_t lun);
void StorPortCompleteServiceIrp(void* dev_ext, IRP* irp);
NTSTATUS StorPortQueryDpcWatchdogInformation(void* dev_ext, STOR_DPC_WATCHDOG_INFORMATION* info);
NTSTATUS StorPortInitializePerfOpts(void* dev_ext, bool query, PERF_CONFIGURATION_DATA* data);
NTSTATUS StorPortInitializeWorker(void* dev_ext, void** worker);
NTSTATUS StorPortQueueWorkItem(void* dev_ext, STOR_WORKITEM_ROUTINE routine, void* worker, void* context);
NTSTATUS StorPortFreeWorker(void* dev_ext, void* worker);
bool StorPortRegistryReadDword(void* dev_ext, const char* name, uint32_t* value);
void* StorPortAllocatePool(void* dev_ext, size_t size, uint32_t tag);
void StorPortFreePool(void* dev_ext, void* p, uint32_t tag);
DEVICE_OBJECT* IoGetFirstDriverDevice(DEVICE_OBJECT* device);
NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property, uint32_t buffer_length,
                             void* buffer, uint32_t* result_length);
uint32_t KeQueryActiveProcessorCountEx(uint16_t group);
NTSTATUS KeGetProcessorNumberFromIndex(uint32_t index, PROCESSOR_NUMBER* number);
NTSTATUS KeQueryNodeOfProcessor(const PROCESSOR_NUMBER& number, uint16_t* node);
uint32_t KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number);
uint64_t KeQueryTickCount();
int64_t KeQueryPerformanceCounter(int64_t* frequency);
bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2);
bool KeRemoveQueueDpc(KDPC* dpc);
void KeFlushQueuedDpcs();
EX_TIMER* ExAllocateTimer(EXT_CALLBACK callback, void* context, uint32_t attributes);
bool ExSetTimer(EX_TIMER* timer, int64_t due_time, int64_t period, const EXT_SET_PARAMETERS* params);
bool ExCancelTimer(EX_TIMER* timer);
bool ExDeleteTimer(EX_TIMER* timer, bool cancel, bool wait);
uint32_t ExSetTimerResolution(uint32_t desired, bool set);
void ExQueryTimerResolution(uint32_t* maximum, uint32_t* minimum, uint32_t* current);
KTHREAD* PsCreateSystemThread(KSTART_ROUTINE routine, void* context, const GROUP_AFFINITY& affinity);
void KeWaitForThreadAndRelease(KTHREAD* thread);
void* ExAllocatePoolWithTag(size_t size, uint32_t tag);
void ExFreePoolWithTag(void* p, uint32_t tag);
// Kernel debug print (printf format); the host receives the formatted line.
void DbgPrintEx(uint32_t component, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Pool tags as the kernel writes them: the first character in the low byte.
constexpr uint32_t pool_tag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

}  // namespace vorla::platform
