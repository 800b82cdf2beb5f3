// The Storport callbacks: adapter discovery and start, request dispatch by function, Plug and Play, unit
// start limits, bus reset and release of the adapter's resources.
#include <cstring>
#include <new>

#include "blockport/blockport_internal.h"
#include "platform/clock.h"

namespace vorla::blockport {
namespace {

// Connects the Storport callbacks to the drive groups and virtual drives held in one
// DeviceExtension. Discovery builds the extension, starts the poll timers and fills the port
// configuration; initialization then has a passive-level routine register the adapter with the
// outside driver. Each request gets an SrbExtension in BlockportStartIo, which completes it with
// the status of its handler unless that handler has taken over the completion. Removal and the
// release of resources share the removed flag and adapter_device, so the second of the two skips
// an unregistration the first has already done.
constexpr const char* kSource = "virtual_miniport";
// How long a unit start waits for the previous unit's first READ CAPACITY(10) before taking the flag over.
constexpr int kUnitStartWaitMs = 5000;

// A false return fails the adapter start. The registration must come after BlockportFindAdapter,
// because the extension it hands over as context is built there.
bool BlockportPassiveInitialize(void* dev_ext) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  DEVICE_OBJECT* adapter = nullptr;
  DEVICE_OBJECT* physical = nullptr;
  DEVICE_OBJECT* lower = nullptr;
  if (!NT_SUCCESS(StorPortGetDeviceObjects(de, &adapter, &physical, &lower))) {
    BP_ERROR("Failed to get PDO pointer\n");
    return false;
  }
  VirDeviceRegistration reg;
  reg.reserved = 0;
  reg.notify = CompletionNotifyCallback;
  reg.adapter_device = adapter;
  reg.context = de;
  if (vorla_register_vir_device(&reg) < 0) {
    BP_ERROR("Failed to register blockport\n");
    return false;
  }
  // Stored only after the registration succeeded, so a non-null adapter_device means registered.
  // RemoveAdapter and BlockportFreeAdapterResources rely on that to decide whether to unregister.
  de->adapter_device = adapter;
  de->physical_device = physical;
  return true;
}

// Takes the unit-start flag; waits a bounded time for the unit that holds it.
void TakeUnitStartFlag(DeviceExtension* de) {
  auto deadline = platform::clock().now() + std::chrono::milliseconds(kUnitStartWaitMs);
  for (;;) {
    // Set back to 0 in each round, because a failed compare_exchange overwrites it with the value
    // it found.
    int32_t expected = 0;
    if (de->unit_start_flag.compare_exchange_strong(expected, 1)) return;
    if (platform::clock().now() >= deadline) {
      BP_WARN("unit start flag held for %d ms, taking it over\n", kUnitStartWaitMs);
      de->unit_start_flag.store(1);
      return;
    }
    platform::clock().sleep_for(std::chrono::milliseconds(1));
  }
}

uint32_t UnitStart(DeviceExtension* de, const STOR_ADDR_BTL8* addr) {
  if (addr == nullptr || addr->Path != 0 || addr->Target >= kMaxDg || addr->Lun >= kMaxVd) {
    return ScsiUnitControlUnsuccessful;
  }
  DgSlot* dg = &de->dg[addr->Target];
  if (dg->state.load() != kSlotActive) return ScsiUnitControlUnsuccessful;
  VdSlot* vd = &dg->vd[addr->Lun];
  if (vd->state.load() != kSlotActive) return ScsiUnitControlUnsuccessful;
  // The port configuration is one object for the whole adapter, so the limits of two units must
  // not overlap in it. The flag stays taken on return, and refused starts leave above this line
  // without ever holding it.
  TakeUnitStartFlag(de);
  // Example: a shift of 5 gives 33 breaks and 32 << 12 = 131072 bytes; a shift of 9 gives 513
  // breaks and 2 MiB.
  de->port_config->NumberOfPhysicalBreaks.store((1u << vd->shift) + 1);
  de->port_config->MaximumTransferLength.store((1u << vd->shift) << 12);
  return ScsiUnitControlSuccess;
}

// Removal teardown; runs at passive level.
void RemoveAdapter(DeviceExtension* de) {
  // Raised before anything is torn down, so that BlockportStartIo turns new requests away while
  // the groups and drives disappear.
  de->removed.store(1);
  if (de->adapter_device != nullptr) {
    vorla_unregister_vir_device(de->adapter_device);
    de->adapter_device = nullptr;
  }
  DeletePollTimers(de);
  (void)vorla_destroy_all(de);  // refuses nothing
}

void RemoveWorkItem(void* dev_ext, void* context, void* worker) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  auto* se = static_cast<SrbExtension*>(context);
  RemoveAdapter(de);
  // The removal request completes only when the teardown is over, so its sender finds the adapter
  // already unregistered. The request extension belongs to the request and must not be used after
  // this call.
  CompleteSrbBySrbStatus(se, SRB_STATUS_SUCCESS);
  StorPortFreeWorker(de, worker);
}

uint8_t HandlePnp(SrbExtension* se) {
  StorageRequestBlock* srb = se->srb;
  DeviceExtension* de = se->devext;
  uint32_t action = srb->PnPAction;
  uint32_t flags = srb->SrbPnPFlags;
  if ((flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) && (action == StorRemoveDevice || action == StorSurpriseRemoval)) {
    // The teardown waits (request drain, retry threads): it runs on a passive worker, which completes the
    // request. New requests see the removed flag at once.
    de->removed.store(1);
    // Starts as null so that the fallback below can tell a worker that was created but not queued
    // from one that never existed.
    void* worker = nullptr;
    if (NT_SUCCESS(StorPortInitializeWorker(de, &worker)) &&
        NT_SUCCESS(StorPortQueueWorkItem(de, RemoveWorkItem, worker, se))) {
      return SRB_STATUS_PENDING;
    }
    if (worker != nullptr) StorPortFreeWorker(de, worker);
    // Without a worker the teardown runs right here, and the returned status lets BlockportStartIo
    // complete the request.
    RemoveAdapter(de);
    return SRB_STATUS_SUCCESS;
  }
  if (!(flags & SRB_PNP_FLAGS_ADAPTER_REQUEST) && action == StorQueryCapabilities && srb->DataBuffer != nullptr &&
      srb->DataTransferLength >= 8) {
    auto* buf = static_cast<uint8_t*>(srb->DataBuffer);
    uint32_t caps;
    std::memcpy(&caps, buf + 4, 4);
    // Clears the bits of 0x6EF and sets bit 0x10, leaving the others as they came: 0xFFFF becomes
    // 0xF910, and 0 becomes 0x10.
    caps = (caps & ~0x6EFu) | 0x10u;
    std::memcpy(buf + 4, &caps, 4);
    return SRB_STATUS_SUCCESS;
  }
  return SRB_STATUS_INVALID_REQUEST;
}

}  // namespace

uint32_t BlockportFindAdapter(void* dev_ext, PORT_CONFIGURATION_INFORMATION* config) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  if (!SetupDeviceExtension(de)) {
    // Storport owns the memory of the extension, so only the destructor is run and nothing is
    // freed. The later failure must also undo SetupDeviceExtension first.
    de->~DeviceExtension();
    return SP_RETURN_NOT_FOUND;
  }
  if (!StartPollTimers(de)) {
    TeardownDeviceExtension(de);
    de->~DeviceExtension();
    return SP_RETURN_ERROR;
  }
  de->wmi.guid_count = 2;
  // Kept because UnitStart later writes each unit's transfer limits through this pointer.
  de->port_config = config;
  config->InterruptSynchronizationMode = 0;
  config->VirtualDevice = 1;
  config->ScatterGather = 1;
  config->Master = 1;
  config->Dma64BitAddresses = 2;
  config->ResetTargetSupported = 1;
  config->MaximumNumberOfLogicalUnits = 8;
  config->WmiDataProvider = 1;
  config->CachesData = 0;
  config->MaximumNumberOfTargets = 4;
  config->SrbType = 1;
  config->NumberOfBuses = 1;
  config->SynchronizationModel = 1;
  config->MapBuffers = 3;
  config->AlignmentMask = 3;
  config->AddressType = 0;
  config->MaxIOsPerLun = 2047;
  // Equals 8 times 2047, the logical units of one target times the limit for each unit.
  config->MaxNumberOfIO = 16376;
  config->InitialLunQueueDepth = 2047;
  config->FeatureSupport = 4;
  // Starting limits that hold until the first UnitStart replaces them: 0x20000 bytes are 32 pages
  // of 4096 bytes.
  config->NumberOfPhysicalBreaks.store(32);
  config->MaximumTransferLength.store(0x20000);
  InitWriteBackPool();
  BP_INFO("Adapter found\n");
  return SP_RETURN_FOUND;
}

bool BlockportInitialize(void* dev_ext) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  PERF_CONFIGURATION_DATA perf;
  // The first call, with true, only asks what the port supports; the second, with false, sets the
  // options. A failure of either does not stop the start.
  if (NT_SUCCESS(StorPortInitializePerfOpts(de, true, &perf))) {
    uint32_t supported = perf.Flags;
    PERF_CONFIGURATION_DATA set;
    uint32_t wanted[] = {STOR_PERF_CONCURRENT_CHANNELS, STOR_PERF_NO_SGL, STOR_PERF_DPC_REDIRECTION,
                         STOR_PERF_DPC_REDIRECTION_CURRENT_CPU, STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO};
    for (uint32_t f : wanted) {
      // Only options the port reported are requested, so an unsupported one is dropped by itself
      // and does not spoil the rest.
      if (supported & f) set.Flags |= f;
    }
    if (set.Flags & STOR_PERF_CONCURRENT_CHANNELS) set.ConcurrentChannels = de->processor_count;
    NTSTATUS s = StorPortInitializePerfOpts(de, false, &set);
    if (!NT_SUCCESS(s)) BP_WARN("Failed to set performance options: %u\n", static_cast<uint32_t>(s));
  }
  StorPortEnablePassiveInitialization(de, BlockportPassiveInitialize);
  return true;
}

uint32_t BlockportAdapterControl(void* dev_ext, SCSI_ADAPTER_CONTROL_TYPE type, void* params) {
  if (type == ScsiQuerySupportedControlTypes && params != nullptr) {
    auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(params);
    // The list belongs to the caller and holds MaxControlType entries, so the loop must stop there
    // even when more types are known.
    for (uint32_t t = 0; t < list->MaxControlType && t <= ScsiSetRunningConfig && t < 8; ++t) {
      list->SupportedTypeList[t] = true;
    }
  }
  return ScsiAdapterControlSuccess;
}

uint32_t BlockportUnitControl(void* dev_ext, SCSI_UNIT_CONTROL_TYPE type, void* params) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  if (type == ScsiQuerySupportedUnitControlTypes && params != nullptr) {
    auto* list = static_cast<SCSI_SUPPORTED_CONTROL_TYPE_LIST*>(params);
    list->SupportedTypeList[0] = true;
    if (list->MaxControlType >= 2) list->SupportedTypeList[ScsiUnitStart] = true;
    return ScsiUnitControlSuccess;
  }
  if (type == ScsiUnitStart) return UnitStart(de, static_cast<const STOR_ADDR_BTL8*>(params));
  return ScsiUnitControlSuccess;
}

bool BlockportStartIo(void* dev_ext, StorageRequestBlock* srb) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  // The extension is constructed anew in the memory that comes with the request, so no state of an
  // earlier request carries over.
  auto* se = new (srb->SrbExtension) SrbExtension();
  se->kind = kKindSrb;
  se->devext = de;
  se->srb = srb;
  se->data_buffer = static_cast<uint8_t*>(srb->DataBuffer);
  se->data_length = srb->DataTransferLength;
  se->cdb = srb->Cdb;
  uint32_t cpu = CurrentProcessorIndex();
  se->numa_node = (de->numa_table != nullptr && cpu < de->processor_count) ? de->numa_table[cpu] : 0;
  // Example: processor 130 gives 130 & 0x7F = 2, and processor 6 with 4 contexts gives 6 % 4 = 2.
  // With no contexts the divisor becomes 1, which avoids a division by zero and yields index 0.
  se->queue_index = cpu & 0x7F;
  if (se->queue_index >= de->context_count) se->queue_index %= (de->context_count ? de->context_count : 1);
  se->ctx = de->contexts != nullptr ? &de->contexts[se->queue_index] : nullptr;
  // Tested only after the extension is filled, because the completion works on it.
  if (de->removed.load()) {
    CompleteSrbBySrbStatus(se, SRB_STATUS_NO_HBA);
    return true;
  }
  // An extended request block carries its real function in SrbFunction; the older form has it in
  // Function directly.
  uint32_t function = srb->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK ? srb->SrbFunction : srb->Function;
  uint8_t path = srb->PathId, target = srb->TargetId, lun = srb->Lun;
  uint8_t status = SRB_STATUS_INVALID_REQUEST;
  switch (function) {
    case SRB_FUNCTION_EXECUTE_SCSI: {
      // The range test must stay first, since the target indexes the group table. The unit number
      // below follows the same pattern.
      if (target >= kMaxDg || de->dg[target].state.load() != kSlotActive) {
        status = SRB_STATUS_INVALID_TARGET_ID;
        break;
      }
      DgSlot* dg = &de->dg[target];
      if (lun >= kMaxVd || dg->vd[lun].state.load() != kSlotActive) {
        status = SRB_STATUS_INVALID_LUN;
        break;
      }
      se->dg = dg;
      se->vd = &dg->vd[lun];
      bool complete_now = true;
      status = SrbExecuteScsi(se, &complete_now);
      // Whoever took the request may already have completed it, so neither se nor srb may be
      // touched from here on.
      if (!complete_now) return true;
      break;
    }
    case SRB_FUNCTION_IO_CONTROL: {
      // The header of an I/O control request takes 28 bytes, with the signature at offset 4 and
      // the control code at offset 16, so both reads below stay inside the buffer.
      if (srb->DataBuffer == nullptr || srb->DataTransferLength < 28) {
        status = SRB_STATUS_BAD_SRB_BLOCK_LENGTH;
        break;
      }
      auto* buf = static_cast<const uint8_t*>(srb->DataBuffer);
      uint32_t code;
      std::memcpy(&code, buf + 16, 4);
      if (std::memcmp(buf + 4, "FIRMWARE", 8) != 0 || code != 0x1B0780) {
        status = SRB_STATUS_INVALID_REQUEST;
        break;
      }
      status = FirmwareHandler(se);
      break;
    }
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_FLUSH:
      status = SRB_STATUS_SUCCESS;
      break;
    case SRB_FUNCTION_WMI:
      status = WmiDispatch(se);
      break;
    case SRB_FUNCTION_PNP:
      status = HandlePnp(se);
      break;
    // Listed by name so that these known functions are refused without the warning of the default
    // branch.
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_TERMINATE_IO:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
    case SRB_FUNCTION_DUMP_POINTERS:
      status = SRB_STATUS_INVALID_REQUEST;
      break;
    default:
      BP_WARN("Unsupported function=%x, %u/%u/%u\n", function, path, target, lun);
      status = SRB_STATUS_INVALID_REQUEST;
      break;
  }
  // A pending removal is completed by RemoveWorkItem; completing it here as well would finish it
  // twice.
  if (status != SRB_STATUS_PENDING) CompleteSrbBySrbStatus(se, status);
  return true;
}

bool BlockportResetBus(void* dev_ext, uint32_t path_id) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  BP_ERROR("BlockportResetBus: PathId: %u\n", path_id);
  // Stays raised until retries, outstanding commands and waiters have all been dealt with. path_id
  // only goes to the log.
  de->quiesce.store(1);
  GiveupAllRetryList(de);
  AbortOutstandingCommands(de, 0xFF, 0xFF, 0xFF, SRB_STATUS_BUS_RESET, true);
  FlushWaitersCompleteEverySlot(de, SRB_STATUS_BUS_RESET);
  de->quiesce.store(0);
  return true;
}

void BlockportFreeAdapterResources(void* dev_ext) {
  auto* de = static_cast<DeviceExtension*>(dev_ext);
  de->removed.store(1);
  // The poll timers carry this extension as context: they must be gone before it is freed, whichever way
  // the adapter ends (a failed start never reaches the removal path).
  DeletePollTimers(de);
  if (de->adapter_device != nullptr) {
    vorla_unregister_vir_device(de->adapter_device);
    de->adapter_device = nullptr;
  }
  if (de->active_dg_count.load() > 0 || de->active_vd_count.load() > 0) (void)vorla_destroy_all(de);  // refuses nothing
  // Destroying the last drive already stops these threads; this call also covers an end of the
  // adapter on which no drive was destroyed.
  StopRetryThreads(de);
  TeardownDeviceExtension(de);
  StorPortCompleteRequest(de, 0, 0xFF, 0xFF, SRB_STATUS_INTERNAL_ERROR);
  BP_INFO("Adapter resource freed\n");
  de->~DeviceExtension();
}

void BlockportCompleteServiceIrp(void* dev_ext) {}

}  // namespace vorla::blockport
