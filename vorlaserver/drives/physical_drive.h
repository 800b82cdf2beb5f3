// The server's object for one configured physical drive: its facts (size, queues, kernel device id, state),
// the state rule, the metadata area past its usable space, and the operations each drive kind carries out
// in its own way (NVMe PCIe, NVMe over fabrics, SCSI, block device, fake). VorlaService owns every drive in
// its pd_map through shared pointers; drive groups share their members.
//
// Concurrency: every operation runs with the service mutex held by the caller, except the gpu thread's
// per-drive preparation jobs (disable, setup_doorbell, reset, reset_qps, one job per drive) and the SMART
// worker of an NVMe PCIe drive, which has its own mutex. Results: 0 or a negative errno.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorlaserver/gpu/gpu_device.h"
#include "vorlaserver/led/led_records.h"
#include "vorlaserver/os/pci_address.h"
#include "wire/pci_internal_io_request.h"

namespace vlapi {
class PhysicalDriveConfig;
class VorlaConfig;
}

namespace vorla {

class VorlaHandle;
class DMASpace;
class VorlaLedManager;
class VorlaPhysicalDrive;
class MetaIo;
struct IPCPage;
struct NVMeInventory;
struct MetaCopyTarget;

using InternalIoRequest = PciInternalIoRequest;

// The drive's copy of the configuration as check_metadata read it: set only when a copy with the running
// configuration's identity (header and contents) was read, passed its checks and parsed.
struct MetaCopyFinding {
  std::shared_ptr<vlapi::VorlaConfig> copy;
};

// Kernel device ids the outside driver hands out (IPC page slots, DMA pages, descriptor blocks).
inline constexpr int kMaxKernelIds = 32;
// Queue pairs the descriptor table holds per drive; a larger count from the driver is cut to it.
inline constexpr uint32_t kPdMaxQueuePairs = 65;
// Queue depth exponent of the drive queues (512 entries).
inline constexpr uint32_t kPdQueueLenLog2 = 9;
// The 64 MiB past the usable space that hold the metadata area; a disk must be larger than twice that.
inline constexpr uint64_t kPdMetaReserveBytes = 64ull << 20;
inline constexpr uint64_t kPdMinDiskBytes = 134217727;
// Fake drives without a restriction: 1 TiB of 512-byte sectors.
inline constexpr uint64_t kFakeDriveSectors = 2147483648ull;
inline constexpr uint64_t kRebuildDone = ~0ull;

// Last SMART / health log page handed out for a drive.
struct SmartSnapshot {
  uint8_t log[512] = {};
  bool valid = false;
  int16_t temperature = 0;  // composite temperature, degrees Celsius
};
// Fills a snapshot from a 512-byte log page (temperature = bytes 1-2 in kelvin minus 273).
SmartSnapshot make_smart_snapshot(const uint8_t* page);

// What the drives call in the service: the resource-change notifier and the gpu thread's doorbell
// teardown list. Set once by the service host before drives are made (wire_drive_services); each empty
// member does nothing. Not thread-safe to change while drives live.
struct DriveServices {
  // Announces a change of a resource kind (vlapiv2::ResourceType; drives announce VORLA_PD).
  std::function<void(int resource_type)> notify_change;
  // A drive that left by itself (SMART time-out, failed reset) and may still hold doorbell mappings; the
  // gpu thread tears them down after the kernels stopped. Called with the service mutex held or from a
  // preparation job.
  std::function<void(const std::shared_ptr<VorlaPhysicalDrive>&)> queue_teardown;
  // The service both members call into; it unhooks them when it is destroyed.
  const void* owner = nullptr;
};
DriveServices& drive_services();
void reset_drive_services();

class VorlaPhysicalDrive : public std::enable_shared_from_this<VorlaPhysicalDrive> {
 public:
  // Makes the drive of config.pd_type and brings it up. None for PDT_NVME_FABRIC_NS and unknown kinds;
  // otherwise the drive, in PDS_MISSING when its bring-up failed (callers look at the state).
  static std::shared_ptr<VorlaPhysicalDrive> create(std::shared_ptr<VorlaHandle> handle,
                                                    std::shared_ptr<DMASpace> dma_space,
                                                    std::shared_ptr<GPUDevice> gpu_device,
                                                    std::shared_ptr<VorlaLedManager> led_manager, IPCPage* ipc_page,
                                                    const vlapi::PhysicalDriveConfig& config);
  virtual ~VorlaPhysicalDrive();
  VorlaPhysicalDrive(const VorlaPhysicalDrive&) = delete;
  VorlaPhysicalDrive& operator=(const VorlaPhysicalDrive&) = delete;

  // ---- Operations each kind carries out (declaration order is the kinds' table order) ----
  virtual DmaAddr get_doorbell_page() = 0;
  virtual uint32_t doorbell_stride() = 0;
  virtual bool is_rotational() = 0;
  virtual void setup_doorbell() {}
  virtual void teardown_doorbell() {}
  virtual void update_led() {}
  [[nodiscard]] virtual int reset_device() { return 0; }
  void reset_qps(std::set<int>& changed);
  // Deallocates the whole device. -129 when the kind cannot.
  [[nodiscard]] virtual int dealloc() = 0;
  [[nodiscard]] virtual int disable_device() { return 0; }
  // True when the SMART fetch hung and the drive was taken out (NVMe PCIe only).
  virtual bool check_smart() { return false; }
  // Whether a volatile write cache is present and enabled.
  [[nodiscard]] virtual int get_vwc(bool& enabled) = 0;
  // Every caller asks for the cache off.
  [[nodiscard]] virtual int set_vwc(bool enable) = 0;
  virtual uint32_t namespace_id() { return 1; }
  [[nodiscard]] virtual int internal_io(InternalIoRequest& req) = 0;
  // Re-attaches a drive that came back. -103 when it was not missing (NVMe PCIe), -129 (fake).
  [[nodiscard]] virtual int hot_plugged() = 0;
  // Detaches a drive that left. -103 when it is already missing, -129 (fake).
  [[nodiscard]] virtual int hot_removed() = 0;

  // ---- State (the one way a state changes) ----
  enum : int { kForceMissing = -1, kRecompute = 0, kRestart = 1 };
  // Result: 0 unchanged, 1 changed with the same activity, 2 became active, 3 became inactive.
  uint8_t update_state(int how);
  void mark_offline();
  // 0 when the drive's copy is this configuration at its current epoch (or the drive is skipped); -22
  // otherwise. An unreadable, absent or foreign copy also takes the drive offline.
  // found (optional) receives the copy for the caller's comparison with the configuration file.
  [[nodiscard]] int check_metadata(uint64_t config_epoch, uint64_t uuid_high, uint64_t uuid_low,
                                   MetaCopyFinding* found = nullptr);

  // ---- Metadata area at byte nr_sects x 512 ----
  // region 0 header (4096 bytes), 1 configuration copy (2 MiB). -1 legacy drive (read), -132 too long.
  [[nodiscard]] int read_meta_region(int region, void* buf, uint64_t length);
  [[nodiscard]] int write_meta_region(int region, const void* buf, uint64_t length);
  // Writes at a byte offset of the drive; -132 when the length exceeds the usable size.
  [[nodiscard]] int write_at(const void* buf, uint64_t offset, uint64_t length);
  [[nodiscard]] int wipe_metadata();
  // What a configuration save needs to write this drive's copy.
  MetaCopyTarget meta_target();

  // ---- Reset, group membership, markers, rebuild marks ----
  // Retries while busy (-16), three calls at most; a lasting failure takes the drive out (hot_removed).
  [[nodiscard]] int reset();
  [[nodiscard]] int disable();
  uint8_t join_dg(int32_t dg, bool needs_rebuild);
  uint8_t leave_dg();
  // -1 nothing to change, -2 unknown marker, else update_state's result.
  [[nodiscard]] int set_marker(int marker);
  // True when the drive was active; an inactive drive is marked degraded without a state change.
  bool mark_needs_rebuild();
  uint8_t finish_rebuild();
  void update_rebuild_pos(uint64_t pos);
  [[nodiscard]] int flush();

  // ---- Facts ----
  PdLedTarget get_led_target() const;
  // NUMA node of a usable NVMe PCIe drive's device, else -1.
  int numa_node() const;
  // Whether the usable space holds `sects` sectors (a replacement or new member of that size).
  bool usable_size_fits(uint64_t sects) const { return nr_sects >= sects && nr_sects > 0; }
  bool missing() const;
  std::string state_name() const;

  // ---- Members (the API queries, groups, the configuration store and the threads read them) ----
  std::shared_ptr<VorlaHandle> handle;
  std::shared_ptr<DMASpace> dma_space;
  std::shared_ptr<GPUDevice> gpu_device;
  std::shared_ptr<VorlaLedManager> led_manager;
  IPCPage* ipc_page = nullptr;  // not owned
  uint32_t pd_type = 0;
  std::string guid;
  std::string devpath;
  int32_t slot_id = -1;
  int32_t dg_id = -1;
  int32_t pd_id = -1;
  int32_t kernel_id = -1;
  // A removal notice told the kernels this member is gone; the removal's handler follows and takes it out.
  // Read and written with the service's lock held (a lock of a higher layer: the analysis cannot name it).
  bool removal_noticed = false;
  PCIAddress slot_bdf = kPciAddressNone;
  std::string model;
  std::string serial = "N/A";
  uint64_t nr_sects = 0;
  uint32_t nrq = 0;
  uint32_t qlen = 0;
  uint32_t lba_shift = 0;
  uint32_t flags = 0;
  uint32_t state = 0;  // vlapi::PhysicalDriveState
  uint64_t rebuild_pos = 0;
  std::string sed_key;
  uint32_t timeout_ms = 0;
  uint64_t uuid = 0;
  bool dblfwd = false;
  bool force_kmem = false;
  uint64_t restricted_nr_sects = 0;
  PCIAddress ctrl_address = ~0ull;
  SmartSnapshot smart;

  // Unlocks a self-encrypting drive with sed_key: 0 when there is no key, the drive has no locking
  // support, or it is (now) unlocked; the failure otherwise.
  [[nodiscard]] int sed_unlock();

 protected:
  VorlaPhysicalDrive(std::shared_ptr<VorlaHandle> handle, std::shared_ptr<DMASpace> dma_space,
                     std::shared_ptr<GPUDevice> gpu_device, std::shared_ptr<VorlaLedManager> led_manager,
                     IPCPage* ipc_page, const vlapi::PhysicalDriveConfig& config);
  // The LED update of the kinds that light a bay (NVMe PCIe, SCSI).
  void led_update();
  void led_clear();
  void notify_pd();
  // Hands the drive to the gpu thread's teardown list (it left by itself).
  void queue_self_teardown();
  // The volatile write cache of an NVMe drive (PCIe or fabric) at devpath, for a controller with the
  // feature bits `features` (NVMeFeatureBits). Get: enabled false and 0 without a cache, else the query's
  // result (a failure logged). Set: -129 without a cache; the query's failure (logged); 0 with
  // PDF_VWC_OFF set in flags.
  [[nodiscard]] int nvme_get_vwc(uint64_t features, bool& enabled);
  [[nodiscard]] int nvme_set_vwc(uint64_t features, bool enable);
  // A kernel device id from the driver is usable only as a slot 0..31.
  static bool kernel_id_valid(int64_t id) { return id >= 0 && id < kMaxKernelIds; }
};

// Size rule of the disk kinds: 0 and nr_sects, or -22 when the disk is not larger than 128 MiB - 1 byte.
[[nodiscard]] int pd_usable_sectors(uint64_t size_bytes, uint64_t restricted_nr_sects, uint64_t& nr_sects);

// Resolves a drive name to its device path and kind (vlapi::PhysicalDriveType). inventory may be null (a
// fresh one is listed when needed). -2 unknown WWID or NQN; -13 a "vorla.blk:" file outside the allowed
// folder; or the lookup's own error.
[[nodiscard]] int parse_pd_path(const std::string& name, std::string& devpath, int& pd_type,
                                const NVMeInventory* inventory);

// Whether a "vorla.blk:" device path may be opened by the server: a Windows device text, or an absolute
// file path that lies (after resolving "..", symbolic links and the like) inside the folder of the server
// setting "blk_image_dir". Empty setting: no file is allowed.
bool blk_path_allowed(const std::string& path);
// The same against an explicit folder (tests).
bool blk_path_allowed_in(const std::string& path, const std::string& folder);

// The drive slots the kernels report as rebuilding, each 0..31, from at most 32 entries of the page.
std::vector<int> rebuilding_slots(const IPCPage& page);

// Per-member jobs the group code runs in parallel.
[[nodiscard]] int dg_reset_member_task(const std::shared_ptr<VorlaPhysicalDrive>& pd);
[[nodiscard]] int dg_flush_member_task(const std::shared_ptr<VorlaPhysicalDrive>& pd);
// Deallocates an online member, -2 otherwise. Only for a group being created: a restored group's members
// hold its data.
[[nodiscard]] int dg_dealloc_member_task(const std::shared_ptr<VorlaPhysicalDrive>& pd);

}  // namespace vorla
