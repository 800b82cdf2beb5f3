// Drives that come and go while the server runs: disk interfaces that arrive or leave, and the outside
// driver's added, removed, reset and error events for the controllers it holds. A known drive is
// re-attached (hot_plugged) or detached (hot_removed), the change is recorded and saved, an event posted, and
// the gpu thread kicked so the kernels see the drive's queues and its group's new state. The product's own
// virtual disks get their read-only attribute and a pending write-cache switch when they arrive.
//
// The rules are written against HotplugContext, what they need of the service; VorlaService's handlers
// (hotplug_service.cc) run them with service_mutex held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorla {

class VorlaPhysicalDrive;
class VorlaService;

// Outside driver event codes.
enum : uint32_t { kPdEventAdded = 0, kPdEventRemoved = 1, kPdEventReset = 2, kPdEventError = 3 };

// Virtual drives per group and groups the disk-preparation flags cover.
inline constexpr int kVdPrepGroups = 4;
inline constexpr int kVdPrepDrives = 8;

// One-time preparation of a new virtual drive's Windows disk, set by virtual-drive creation. The creation
// performs it before it answers (prepare_new_vd_disk); the layout deletion is never left for later, since
// by then the host may have written the disk. A write-cache switch that could not be done (a drive that
// starts with a later kick) stays pending and is done when the disk arrives. GUARDED_BY(service_mutex).
struct VdDiskPrepFlags {
  bool layout_delete[kVdPrepGroups][kVdPrepDrives] = {};
  bool write_cache[kVdPrepGroups][kVdPrepDrives] = {};
  // Marks both for drive (dg, vd); ignores ids outside the table.
  void set(int32_t dg, int32_t vd);
};
VdDiskPrepFlags& vd_disk_prep_flags();

// The pending preparation of drive (dg, vd)'s disk `disk_path`, done by its creation before anyone can
// use the disk: the layout deleted, the write cache switched on, each flag cleared once its action
// succeeded. A layout deletion the disk has not answered by `deadline` is given up: `give_up` is called
// (it takes the drive away, which ends the request) and the result is -ERROR_TIMEOUT. 0, or the negated
// Windows error of the first action that failed (logged).
[[nodiscard]] int prepare_new_vd_disk(const std::string& disk_path, int32_t dg, int32_t vd,
                                      std::chrono::steady_clock::time_point deadline,
                                      const std::function<void()>& give_up);

// One virtual drive's disk as the arrival handler needs it.
struct VdDiskRef {
  int32_t dg_id = -1;
  int32_t vd_id = -1;
  bool group_read_only = false;  // the group holds DGF_RESCUE or DGF_READONLY
  std::string disk_path;         // "\\.\PHYSICALDRIVE<n>" of the drive's disk, empty when none
};

// What hot-plug needs of the service. Every call is made with the service's lock held (the service's
// implementation states it to the lock analysis).
class HotplugContext {
 public:
  virtual ~HotplugContext() = default;
  virtual bool activated() = 0;
  virtual std::shared_ptr<VorlaPhysicalDrive> find_pd(const std::string& guid) = 0;
  virtual std::shared_ptr<VorlaPhysicalDrive> find_pd_by_devpath(const std::string& devpath) = 0;
  // VorlaConfig::update_pd with the drive's live values.
  virtual void record_pd(const VorlaPhysicalDrive& pd) = 0;
  virtual void save_config_and_notify() = 0;
  virtual void queue_prep(const std::shared_ptr<VorlaPhysicalDrive>& pd) = 0;
  virtual void queue_teardown(const std::shared_ptr<VorlaPhysicalDrive>& pd) = 0;
  // A member came back to group dg: a resyncing group restarts its resync from 0; the group is recorded.
  virtual void member_returned(int32_t dg_id) = 0;
  // A member of group dg left: the group's state is recomputed and published, and the group recorded.
  virtual void member_left(int32_t dg_id) = 0;
  // Every virtual drive's disk, groups in id order.
  virtual std::vector<VdDiskRef> vd_disks() = 0;
  // Relaunches the kernels with the current state and waits for them.
  virtual void kick() = 0;
};

// Points the drives' notifier and teardown calls (drive_services) at the service. Call once at start,
// before drives are made; the service must outlive every drive.
void wire_drive_services(VorlaService& svc);

namespace hotplug {

// The bodies of the service's handlers, with service_mutex held. Each does nothing when not activated.
// An arriving controller of a configured NVMe PCIe drive is handed to the outside driver; a
// self-encrypting drive is unlocked when the driver's added event re-attaches it (hot_plugged), since the
// unlock talks to the drive through the driver.
void nvme_subsys_added(HotplugContext& ctx, const std::string& nqn);
void disk_added(HotplugContext& ctx, const std::string& path);
void disk_removed(HotplugContext& ctx, const std::string& path);
void pd_event(HotplugContext& ctx, uint32_t code, const std::string& nqn);
// True when the gpu thread must be kicked.
bool pd_added(HotplugContext& ctx, const std::string& guid, bool from_driver);
bool pd_removed(HotplugContext& ctx, const std::string& guid);

std::string trim_right(std::string s);

}  // namespace hotplug
}  // namespace vorla
