// The simulated machine: one object that owns the physical memory, the emulated NVMe controllers, the
// SCSI and block disks, the outside-driver stand-in, the fault table, the request journal and the device
// notifications. vorla_simd serves one over a socket; tests build one in-process and install it as the
// platform's control-device back end (install_in_process), so the server's code reaches it directly.
//
// Drive state changes (plug, unplug, fail, driver switch) push the notifications Windows and the outside
// driver would: disk interface arrival/removal for drives under the inbox driver, the driver's custom event
// (u32 code, NQN) for drives it holds. Codes: 0 added, 1 removed, 2 reset, 3 error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/control_device.h"
#include "platform/mutex.h"
#include "platform/phys_mem.h"
#include "platform/storport.h"
#include "sim/common/fault_table.h"
#include "sim/common/journal.h"
#include "sim/common/machine_config.h"
#include "sim/common/phys_alloc.h"
#include "sim/nvme/nvme_controller.h"
#include "sim/nvme/opal_tper.h"

namespace vorla::sim {
class DeviceMachine;
}

namespace vorla::sim {

class KDriver;
class KDriverHost;
class VirtualDiskPort;

// Custom event codes of the outside driver.
enum : uint32_t { kEventAdded = 0, kEventRemoved = 1, kEventReset = 2, kEventError = 3 };

// One drive as the operator console shows it.
struct DriveInfo {
  std::string name;
  std::string kind;        // "nvme", "scsi", "block"
  std::string id;          // NQN (nvme), WWID (scsi) or serial (block)
  std::string model;
  std::string serial;
  uint64_t capacity = 0;   // bytes
  uint32_t block_size = 512;
  DriveState state = DriveState::kPresent;
  std::string driver;      // "outside" or "inbox"
  int kernel_id = -1;      // the outside driver's id while it holds the drive
  uint32_t slow_ms = 0;
  std::string image;       // absolute path of the image file
  std::string disk_path;   // Windows disk interface path while the inbox driver presents a disk
  std::string pdo_name;    // the disk's physical device object name
  bool boot = false;
};

// One interface of the control-device class, as the machine offers it.
struct ControlInterfaceState {
  std::string path;
  bool active = true;
  bool openable = true;
};

class Machine : public std::enable_shared_from_this<Machine> {
 public:
  // The default control-device interface path.
  static constexpr const char* kDefaultControlPath =
      "\\\\?\\root#vorladriver#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";

  // A machine over state folder dir (physical memory file, images) with the given description.
  static std::shared_ptr<Machine> create(const std::string& dir, const MachineConfig& cfg, std::string& error);
  ~Machine();

  // The virtual-disk miniport's entry, which install_in_process loads behind the Storport stand-in. The
  // process hosting the machine names it (vorla_simd, a test); the machine itself links no miniport.
  // Without one the machine runs with no storage stack of its own (virtual_disks() stays null).
  // REQUIRES: called before install_in_process.
  void set_miniport(platform::DRIVER_INITIALIZE entry) { miniport_ = entry; }

  // Makes this machine the process's control-device back end, physical memory and export driver, and
  // loads the miniport given to set_miniport (through the Storport stand-in, the process's kernel host)
  // so that service requests reach it and its logical units appear as disks.
  void install_in_process();
  // Undoes install_in_process (if this machine is installed).
  void uninstall_in_process();
  void stop();

  const MachineConfig& config() const { return cfg_; }
  const std::string& dir() const { return dir_; }
  std::shared_ptr<platform::PhysMem> phys_mem() const { return pm_; }
  PhysAllocator& phys() { return *alloc_; }
  FaultTable& faults() { return faults_; }
  Journal& journal() { return journal_; }
  KDriver& kdriver() { return *kdriver_; }
  // The device tree and storage stack (Windows' view of the drives).
  DeviceMachine& devtree() { return *devtree_; }
  std::shared_ptr<KDriver> kdriver_ptr() { return kdriver_; }
  std::shared_ptr<platform::ControlBackend> backend();
  // The loaded miniport with its logical units (null before install_in_process, without a miniport, or
  // when it did not start).
  std::shared_ptr<VirtualDiskPort> virtual_disks() const;

  // ---- drives ----
  std::vector<DriveInfo> drives() const;
  bool drive(const std::string& name, DriveInfo* out) const;
  std::shared_ptr<NvmeController> nvme(const std::string& name) const;
  // The NVMe controller with that NQN (trailing spaces ignored), whatever its state.
  std::shared_ptr<NvmeController> nvme_by_nqn(const std::string& nqn) const;
  // The self-encrypting-drive responder of an NVMe controller; null for other drives and for NVMe
  // controllers configured without one.
  std::shared_ptr<OpalTper> tper(const std::string& name) const;
  // The SCSI or block disk whose PDO name is pdo: its name, or empty.
  std::string disk_by_pdo(const std::u16string& pdo) const;

  // Operator actions; 0 or a negative errno (-2 unknown drive, -22 not applicable, -16 busy), with a
  // message in error.
  [[nodiscard]] int unplug(const std::string& name, std::string& error);
  [[nodiscard]] int plug(const std::string& name, std::string& error);
  [[nodiscard]] int fail(const std::string& name, std::string& error);
  [[nodiscard]] int slow(const std::string& name, uint32_t ms, std::string& error);
  // Hands an NVMe controller to the other driver ("outside" or "inbox"), with the notifications of a
  // driver switch: inbox -> outside: disk removal, then the driver's added event; outside -> inbox: the
  // driver's removed event, then disk arrival.
  [[nodiscard]] int bind_driver(const std::string& name, const std::string& driver, std::string& error);

  // ---- notifications ----
  uint64_t subscribe(platform::NotificationHandler handler);
  void unsubscribe(uint64_t id);
  void notify(const platform::DeviceNotification& n);
  void notify_driver_event(uint32_t code, const std::string& nqn);
  void notify_disk(bool arrival, const std::string& disk_path);
  void notify_power(uint32_t pbt);
  // Blocks until every notification queued so far was delivered.
  void drain_notifications();

  // ---- control device ----
  std::vector<ControlInterfaceState> control_interfaces() const;
  void set_control_interfaces(std::vector<ControlInterfaceState> list);
  // Win32 error of opening the interface at path (0 when it opens).
  uint32_t open_control(const std::string& path) const;
  // The control device belongs to one process at a time (the owner, by process id): a process claims it
  // with each device it opens and releases it with each it closes; it is free again when its owner has
  // closed every device (a process that ends closes them all). A claim while another owner holds it waits
  // up to limit for that owner's last release (one that ends is released as soon as the machine sees its
  // connections close), then fails with kErrBusy.
  uint32_t claim_control(int64_t owner, std::chrono::milliseconds limit);
  void release_control(int64_t owner);
  // Whether owner may send control requests: it holds the device, or nobody does.
  bool control_allowed(int64_t owner) const;
  // One control request (journaled, fault rules applied).
  platform::ControlReply control(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len);

  // ---- operator console ----
  // One console command as JSON ({"cmd": "list" | "plug" | ...}); the answer has "ok" and either the
  // result or "error".
  nlohmann::json handle_ctl(const nlohmann::json& req);
  // The console's "lun_read" / "lun_write" with the blocks raw instead of base64 (VirtualDiskPort::io): the
  // same answer, without a read's "data"; a read's blocks in read_data.
  nlohmann::json lun_io(bool write, uint64_t target, uint64_t lun, uint64_t lba, uint64_t count, const uint8_t* data,
                        size_t len, std::vector<uint8_t>& read_data);
  // A request buffer lent to a console connection (VirtualDiskPort::lend_buffer) in *buf: the answer has
  // "ok" and "path" (the physical-memory file), "offset" and "bytes" (the buffer's place in it), for the
  // requester to map; or "error" when none can be lent (the requester sends its data along instead).
  nlohmann::json lend_lun_buffer(uint8_t** buf);
  // Takes a lent buffer back (null: nothing).
  void return_lun_buffer(uint8_t* buf);
  // A block read or write on a lent buffer (VirtualDiskPort::io_in_place). When the miniport still holds a
  // transfer on the buffer after the port's reset, the buffer is retired and *buf becomes null: the
  // connection has none any more.
  nlohmann::json lun_io_in_place(bool write, uint64_t target, uint64_t lun, uint64_t lba, uint64_t count,
                                 uint8_t** buf);
  // The machine is about to stop: console block requests still waiting on a unit (one of a group nobody
  // serves, say) end now as failed instead of after the request timeout.
  void abandon_lun_io();

  // Further console commands (the storage stack's "lun" commands, ...): the extension answers requests
  // it knows (returning true and the answer) and leaves the rest.
  void set_ctl_extension(std::function<bool(const nlohmann::json&, nlohmann::json&)> ext);


 private:
  struct DriveRec {
    DriveInfo info;
    std::shared_ptr<NvmeController> ctrl;  // nvme only
    std::shared_ptr<OpalTper> tper;        // nvme with sed only
  };
  Machine() = default;
  [[nodiscard]] bool init(const std::string& dir, const MachineConfig& cfg, std::string& error);
  DriveRec* find(const std::string& name) REQUIRES(mu_);
  const DriveRec* find(const std::string& name) const REQUIRES(mu_);
  void on_surprise_removal(const std::string& name);
  void remove_drive(const std::string& name);
  // The device tree switched a controller's driver: the outside driver takes or lets go of it.
  void on_driver_switch(const std::string& name, bool outside);
  void refresh_paths();
  // The console's "stats": every NVMe drive's commands and blocks read, written and flushed since the last
  // reset; reset: start counting again after taking them.
  nlohmann::json io_counters_json(bool reset);
  nlohmann::json sed_ctl(const std::string& cmd, const std::string& name, const std::string& pin_hex);

  std::string dir_;
  MachineConfig cfg_;
  std::shared_ptr<platform::PhysMem> pm_;
  std::unique_ptr<PhysAllocator> alloc_;
  FaultTable faults_;
  Journal journal_;
  std::unique_ptr<KDriverHost> kdriver_host_;  // the driver's view of this machine (declared before kdriver_)
  std::shared_ptr<KDriver> kdriver_;
  platform::DRIVER_INITIALIZE miniport_ = nullptr;
  std::shared_ptr<DeviceMachine> devtree_;
  std::shared_ptr<platform::ControlBackend> backend_;
  std::shared_ptr<VirtualDiskPort> vdisks_ GUARDED_BY(mu_);

  mutable platform::Mutex mu_;  // drive table, interfaces, hooks
  std::vector<DriveRec> drives_ GUARDED_BY(mu_);
  std::vector<ControlInterfaceState> interfaces_ GUARDED_BY(mu_);
  std::function<bool(const nlohmann::json&, nlohmann::json&)> ctl_extension_ GUARDED_BY(mu_);
  platform::Mutex op_mu_;  // one operator action (plug, bind, ...) at a time
  std::condition_variable owner_cv_;              // the control device's owner released it
  int64_t control_owner_ GUARDED_BY(mu_) = 0;  // process holding the control device
  int control_handles_ GUARDED_BY(mu_) = 0;  // its open devices

  // Notifications are delivered in order by one dispatcher thread, as Windows delivers them: never on
  // the thread of the change that caused them.
  void dispatch_loop();
  platform::Mutex sub_mu_;
  std::condition_variable sub_cv_;
  uint64_t next_sub_ GUARDED_BY(sub_mu_) = 0;
  std::map<uint64_t, platform::NotificationHandler> subs_ GUARDED_BY(sub_mu_);
  std::deque<platform::DeviceNotification> pending_ GUARDED_BY(sub_mu_);
  bool stopping_ GUARDED_BY(sub_mu_) = false;
  bool delivering_ GUARDED_BY(sub_mu_) = false;  // a popped notification is still with its handlers
  std::thread dispatcher_;
  bool installed_ = false;
};

}  // namespace vorla::sim
