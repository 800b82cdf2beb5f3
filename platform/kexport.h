// The outside export driver's interface as the virtual-disk miniport sees it: the exports `blockport`
// calls for registration, the drive groups' rings and doorbell pages, DMA pages and physical-address lists,
// physical-drive device objects and doorbell forwarding. The names are the driver's export names.
//
// The free functions below are what the miniport calls. They forward to the process-wide
// `KernelExportDriver` installed with set_kernel_export_driver() (the simulated outside driver, or a test's
// scripted stand-in); with none installed every call fails (STATUS_NO_SUCH_DEVICE, null, negative count).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vorla::platform {

using NTSTATUS = int32_t;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000Eu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009Au);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5u);
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// One device-control request sent to a device object (IoBuildDeviceIoControlRequest + IoCallDriver).
// The sender keeps a reference while it waits; the device may complete it late, on any thread, after the
// sender stopped waiting, so the record is shared. `complete` must be called exactly once.
struct IoDeviceControl {
  uint32_t control_code = 0;
  std::vector<uint8_t> buffer;  // system buffer: the input bytes on entry, the output bytes on completion
  uint32_t input_length = 0;
  uint32_t output_length = 0;
  std::function<void(NTSTATUS status, uint64_t information)> complete;
};

// A kernel device object. The fields are the ones the miniport walks (the driver object's device list,
// the attached device, the open count); device_control() is the device's IRP_MJ_DEVICE_CONTROL handler.
class DEVICE_OBJECT {
 public:
  virtual ~DEVICE_OBJECT() = default;
  // Handles one device-control request; completes it now or later. Default: STATUS_INVALID_DEVICE_REQUEST.
  virtual void device_control(std::shared_ptr<IoDeviceControl> request) {
    if (request && request->complete) request->complete(STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  DEVICE_OBJECT* NextDevice = nullptr;      // next device object of the same driver
  DEVICE_OBJECT* AttachedDevice = nullptr;  // the device attached on top (a disk over a unit)
  int32_t ReferenceCount = 0;               // open handles
};

// Called by the outside driver when a group's completion queue has entries: (context, a second argument
// the miniport does not read, processor mask). Mask bits 15..12 name a group of 12 processors, bits 11..0
// the processors in it; 0xFFFF names none.
using VirNotifyCallback = void (*)(void* context, void* unused, uint16_t processor_mask);

// The registration record of vorla_register_vir_device.
// The outside driver hands the server's service requests to the registered adapter by calling
// `adapter_device->device_control()` with control code 0x4D038 (IOCTL_MINIPORT_PROCESS_SERVICE_IRP) and the
// whole envelope (u32 code, u32 payload length, payload, 8 spare bytes) as buffer and input length; the
// adapter completes the request with the miniport's NTSTATUS (and the input length as information on
// success), possibly on another thread.
struct VirDeviceRegistration {
  uint64_t reserved = 0;                     // always 0
  VirNotifyCallback notify = nullptr;        // completion notify callback
  DEVICE_OBJECT* adapter_device = nullptr;   // the miniport adapter's device object
  void* context = nullptr;                   // passed back to notify: the adapter's DeviceExtension
};

// Ring geometry the outside driver guarantees for every drive-group queue.
inline constexpr uint32_t kVirRingEntries = 1024;
inline constexpr uint32_t kVirSqEntrySize = 64;
inline constexpr uint32_t kVirCqEntrySize = 16;
inline constexpr int kVirMaxQueues = 128;  // qid 1..128
// Doorbell page layout: the SQ tail of queue q at +8q, its CQ head at +8q+4 (32-bit words).
constexpr uint32_t vir_sq_doorbell_offset(int qid) { return 8u * static_cast<uint32_t>(qid); }
constexpr uint32_t vir_cq_doorbell_offset(int qid) { return 8u * static_cast<uint32_t>(qid) + 4u; }

// The outside driver behind the exports. Every method has the contract of the export of the same name.
class KernelExportDriver {
 public:
  virtual ~KernelExportDriver() = default;
  // >= 0: the notify callback may now be called with the record's context.
  virtual NTSTATUS vorla_register_vir_device(const VirDeviceRegistration& reg) = 0;
  // No notify callback runs after this returns.
  virtual void vorla_unregister_vir_device(DEVICE_OBJECT* adapter_device) = 0;
  // The group's doorbell page (see vir_sq_doorbell_offset); null for an unknown group.
  virtual void* vorla_vir_get_dbs_vaddr(int dg_id) = 0;
  // A 1024 x 64-byte submission ring of group dg_id, queue qid 1..128: its virtual and physical address.
  virtual void* vorla_vir_get_sq_vaddr(int dg_id, int qid) = 0;
  virtual uint64_t vorla_vir_get_sq_paddr(int dg_id, int qid) = 0;
  // A 1024 x 16-byte completion ring of the same queue.
  virtual void* vorla_vir_get_cq_vaddr(int dg_id, int qid) = 0;
  virtual uint64_t vorla_vir_get_cq_paddr(int dg_id, int qid) = 0;
  // Fills pages[0..count) with CPU-writable 4 KiB pages of the node's DMA pool (kernel addresses).
  // < 0 on failure, with nothing allocated; a null first entry also means failure.
  [[nodiscard]] virtual int vorla_alloc_pages(int node, int count, uint64_t* pages) = 0;
  virtual void vorla_free_pages(int node, int count, uint64_t* pages) = 0;
  // *list = count physical addresses of the pool pages (allocated here, freed with FreePhyAddrList).
  virtual NTSTATUS BuildPhyAddrListFromDmaPool(uint64_t** list, uint32_t count, int node,
                                               const uint64_t* pages) = 0;
  // *list = the physical address of each of the count 4 KiB pages from buffer (4 KiB aligned); valid until
  // the request completes and the list is freed.
  virtual NTSTATUS BuildPhyAddrListByVa(uint64_t** list, const void* buffer, uint32_t count,
                                        bool is_write) = 0;
  virtual void FreePhyAddrList(uint64_t* list) = 0;
  // A referenced device object of physical drive 0..31 that accepts the "NvmeMini" pass-through, or null.
  virtual DEVICE_OBJECT* vorla_get_pd_object_by_id(int pd_id) = 0;
  virtual void vorla_release_pd_object(DEVICE_OBJECT* device) = 0;
  // Copies forwarded doorbells to the controllers; called on every poll-timer tick with 0.
  virtual void DblFw_DoForward(int arg) = 0;
};

// Installs the process-wide outside driver (nullptr removes it). Not to be called while the miniport runs.
void set_kernel_export_driver(std::shared_ptr<KernelExportDriver> driver);
std::shared_ptr<KernelExportDriver> kernel_export_driver();

// The exports, as the miniport calls them.
NTSTATUS vorla_register_vir_device(const VirDeviceRegistration* reg);
void vorla_unregister_vir_device(DEVICE_OBJECT* adapter_device);
void* vorla_vir_get_dbs_vaddr(int dg_id);
void* vorla_vir_get_sq_vaddr(int dg_id, int qid);
uint64_t vorla_vir_get_sq_paddr(int dg_id, int qid);
void* vorla_vir_get_cq_vaddr(int dg_id, int qid);
uint64_t vorla_vir_get_cq_paddr(int dg_id, int qid);
[[nodiscard]] int vorla_alloc_pages(int node, int count, uint64_t* pages);
void vorla_free_pages(int node, int count, uint64_t* pages);
NTSTATUS BuildPhyAddrListFromDmaPool(uint64_t** list, uint32_t count, int node, const uint64_t* pages);
NTSTATUS BuildPhyAddrListByVa(uint64_t** list, const void* buffer, uint32_t count, bool is_write);
void FreePhyAddrList(uint64_t* list);
DEVICE_OBJECT* vorla_get_pd_object_by_id(int pd_id);
void vorla_release_pd_object(DEVICE_OBJECT* device);
void DblFw_DoForward(int arg);

}  // namespace vorla::platform
