// Drive creation: each device name is resolved to an identity and a kind, checked, given a configuration
// entry, and then brought up as a live drive; the bring-ups run in parallel, one job per device, without
// any lock, because an NVMe controller can take many seconds to come up.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/task_group.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/core/service/pd_ops.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/nvme_query.h"
#include "vorlaserver/os/pci_address.h"
#include "wire/member_timeout.h"
#include "wire/meta_header.h"

namespace vorla {

namespace {

constexpr uint64_t kEventPdCreated = 10007;
// The longest device name echoed whole in `reqname` (a path's length limit); a longer one names no device
// and is echoed as its first bytes and its length, so a huge input never travels back whole.
constexpr size_t kMaxReqnameBytes = 4096;

using R = OpResult;

// What the handler loop and the jobs of one creation call share. `mu` (the call's lock) guards the
// configuration store, the service's drive map and queue count, the saves and the events while the jobs
// run; each job writes only its own result.
struct CreateCall {
  explicit CreateCall(VorlaService& s) : svc(s) {}
  VorlaService& svc;
  std::mutex mu;
  bool saved = false;         // a job saved the configuration
  bool dropped = false;       // a job removed a reserved entry again
};

void refuse(DriveCreated& r, R result, const std::string& msg) {
  logger()->warn("PDCreate: {}", msg);
  r.result = result;
  r.message = msg;
}

bool any_group_has_vd(const VorlaService& svc) REQUIRES(svc.service_mutex) {
  return std::any_of(svc.dg_map.begin(), svc.dg_map.end(), [](const auto& e) { return !e.second->vds.empty(); });
}

// Brings up the drive of a reserved entry and, under the call's lock, keeps it or gives the entry back.
[[nodiscard]] int pd_create_task(CreateCall& call, int32_t pd_id, const std::string& guid, DriveCreated& result) {
  VorlaService& svc = call.svc;
  svc.service_mutex.assert_held();  // by pd_create, which waits for its jobs (call.mu orders them)
  vlapi::PhysicalDriveConfig conf;
  {
    std::lock_guard<std::mutex> lock(call.mu);
    conf = svc.config->proto().pd_map_v3().at(pd_id);
  }
  auto pd = VorlaPhysicalDrive::create(svc.handle, svc.dma, svc.gpu, svc.led_mgr, svc.ipc, conf);

  std::lock_guard<std::mutex> lock(call.mu);
  auto drop = [&](const std::string& msg) {
    refuse(result, R::kRefused, msg);
    svc.config->remove_pd(pd_id);
    call.dropped = true;
    return 0;
  };
  if (!pd || pd->missing()) return drop("Failed to create PD with \"" + guid + "\"");
  if (any_group_has_vd(svc)) {
    if (pd->nrq < svc.pd_queue_count) return drop("Failed to prepare PD: too few io queues " + std::to_string(pd->nrq));
  } else {
    svc.pd_queue_count = std::min(svc.pd_queue_count, pd->nrq);
  }
  svc.config->update_pd(pd_config_values(*pd));
  if (pd->pd_type == vlapi::PDT_NVME_PCI)
    svc.config->set_backup_slot(pd_id, pci_domain(pd->slot_bdf), pci_bus(pd->slot_bdf), pci_device(pd->slot_bdf),
                                pci_function(pd->slot_bdf));
  svc.pd_map[guid] = pd;
  // A drive that cannot be stored is not created: its entry and the live drive go again, like a failed
  // bring-up (the failed save wrote neither the file nor any copy).
  if (int rc = svc.save_config(); rc != 0) {
    svc.pd_map.erase(guid);
    logger()->error("PDCreate: the configuration was not saved ({}); the drive of {} is not created", rc,
                    quote_input(guid));
    result.result = rc == -EFBIG ? R::kInvalid : R::kNotStored;
    result.message = config_not_saved_status(rc).error_message();
    svc.config->remove_pd(pd_id);
    call.dropped = true;
    svc.notify_all_kinds();
    return 0;
  }
  svc.notify_all_kinds();
  call.saved = true;
  post_event(svc, kEventPdCreated, {{"pd_id", std::to_string(pd_id)}});
  result.pd_id = pd_id;
  result.uuid = svc.config->proto().pd_map_v3().at(pd_id).uuid();
  return 0;
}

// Resolves a stripped device name to its identity, kind and device path. False (result refused) when the
// name names no device.
bool resolve(const std::string& name, const NVMeInventory& inventory, std::string& guid, int& type,
             std::string& devpath, DriveCreated& r) {
  if (is_device_interface_path(name)) {
    devpath = name;
    int32_t t = 0;
    if (os_get_disk_info(name, guid, t) != 0) {
      refuse(r, R::kNotFound, "Invalid device path " + quote_input(name));
      return false;
    }
    type = t;
    return true;
  }
  guid = name;
  if (parse_pd_path(name, devpath, type, &inventory) != 0) {
    refuse(r, R::kNotFound, "Invalid GUID " + quote_input(name));
    return false;
  }
  return true;
}

// A device name as the checks find it.
struct NewDrive {
  std::string guid;
  std::string devpath;
  int type = vlapi::PDT_UNKNOWN;
  uint32_t timeout_ms = 0;  // the controller's own time-out (NVMe); 0 for the default
};

// Check: the stripped device name resolves to a device that is no drive yet, is named once in this call,
// does not hold Windows, and (unless the replacement asks, which checked it) holds no volume. False (the
// answer refused) otherwise.
bool check_name(CreateCall& call, const std::string& name, const NVMeInventory& inventory,
                const DriveCreateSpec& spec, bool from_replace, std::set<std::string>& met, NewDrive& dev,
                DriveCreated& r) REQUIRES(call.svc.service_mutex) {
  bool known = false;  // the name is the identity of a configured drive
  if (!is_device_interface_path(name)) {
    std::lock_guard<std::mutex> lock(call.mu);
    known = call.svc.pd_map.count(name) != 0;
  }
  // An NVMe controller that already is a drive is held by the outside driver and no longer resolves:
  // it is answered as already created below, not as an unknown name.
  if (known) {
    dev.guid = name;
  } else if (!resolve(name, inventory, dev.guid, dev.type, dev.devpath, r)) {
    return false;
  }
  r.guid = dev.guid;
  if (known) {
    if (!met.insert(dev.guid).second)
      refuse(r, R::kRefused, "Device " + dev.guid + " is being created (duplicated operation).");
    else
      refuse(r, R::kExists, "Device " + dev.guid + " has already been created");
    return false;
  }
  if (!met.insert(dev.guid).second) {
    refuse(r, R::kRefused, "Device " + dev.guid + " is being created (duplicated operation).");
    return false;
  }
  if (spec.boot_ids.count(dev.guid)) {
    refuse(r, R::kRefused, "Device " + dev.guid + " is used by rootfs.");
    return false;
  }
  if (!from_replace && dev.type != vlapi::PDT_FAKE && os_disk_has_volume(dev.devpath)) {  // a fake drive has no disk
    refuse(r, R::kRefused, "Device " + dev.guid + " is busy");
    return false;
  }
  return true;
}

// Check: an NVMe controller answers its identify and has limits the drives can work with; its time-out
// into `dev`. Other kinds pass. False (the answer refused) otherwise.
bool check_controller(NewDrive& dev, DriveCreated& r) {
  if (dev.type != vlapi::PDT_NVME_PCI) return true;
  std::string nqn, model, serial, fw, transport;
  uint64_t capacity = 0;
  NVMeCtrlCaps caps;
  if (vorla_os_nvme_get_info(dev.devpath, nqn, model, serial, fw, capacity, transport, &caps) != 0) {
    refuse(r, R::kRefused, "Can not get device info for " + dev.devpath);
    return false;
  }
  if (std::string why = check_nvme_ctrl_caps(caps); !why.empty()) {
    refuse(r, R::kRefused, "nvme " + dev.devpath + " " + why);
    return false;
  }
  dev.timeout_ms = caps.timeout_ms;
  return true;
}

// Prepare: reserves the drive's configuration entry under `pd_id` (-1: the lowest free id, set here), under
// the call's lock, for the bring-up job to fill or give back. False (the answer refused) when the device
// became a drive meanwhile or every id is taken.
bool reserve_entry(CreateCall& call, const NewDrive& dev, uint32_t flags, const DriveCreateSpec& spec,
                   int32_t& pd_id, DriveCreated& r) REQUIRES(call.svc.service_mutex) {
  std::lock_guard<std::mutex> lock(call.mu);
  if (call.svc.pd_map.count(dev.guid)) {
    refuse(r, R::kExists, "Device " + dev.guid + " has already been created");
    return false;
  }
  if (call.svc.config->add_pd(dev.guid, static_cast<vlapi::PhysicalDriveType>(dev.type), flags, pd_id,
                              member_timeout_ms(dev.timeout_ms), spec.restricted_size / 512, spec.uuid) < 0) {
    refuse(r, R::kExhausted, "Exceed max PD number: " + std::to_string(kMaxPdNum));
    return false;
  }
  return true;
}

// Undo: a job that saved may have written the reserved entry of a device whose bring-up failed later; the
// stored configuration must not name a drive the reply reports as not created.
void store_without_dropped(CreateCall& call) REQUIRES(call.svc.service_mutex) {
  if (call.saved && call.dropped && call.svc.save_config_and_notify() != 0)
    logger()->error("PDCreate: the configuration still names a drive that was not created until the next save");
}

}  // namespace

std::string check_nvme_ctrl_caps(const NVMeCtrlCaps& caps) {
  if (caps.queue_len == kNvmeCapsUnset) return {};
  if (caps.mdts >= 1 && caps.mdts <= 4) return "MDTS is too small: " + std::to_string(1u << caps.mdts) + " pages";
  if (caps.mpsmin != 0) return "MPSMIN is not supported: " + std::to_string(caps.mpsmin);
  if (caps.queue_len < 256) return "queue len is too small: " + std::to_string(caps.queue_len);
  if (caps.lba_shift == 9 || caps.lba_shift == 12) return {};
  const uint64_t lba = caps.lba_shift < 64 ? uint64_t(1) << caps.lba_shift : 0;
  return "LBA size is not supported: " + std::to_string(lba);
}

OpOutcome check_pd_create(const VorlaService& svc, const DriveCreateSpec& spec) {
  auto invalid = [](const std::string& msg) {
    logger()->warn("PDCreate: {}", msg);
    return OpOutcome{R::kInvalid, msg};
  };
  if (spec.pd_ids.size() < spec.names.size())
    return invalid("One drive id per device is required (-1 for any free id): " + std::to_string(spec.names.size()) +
                   " devices, " + std::to_string(spec.pd_ids.size()) + " ids");
  std::set<int32_t> seen;
  for (size_t i = 0; i < spec.names.size(); ++i) {
    const int32_t id = spec.pd_ids[i];
    if (id == -1) continue;
    if (id < 0 || id >= kMaxPdNum) return invalid("Invalid drive id " + std::to_string(id));
    if (!seen.insert(id).second) return invalid("Drive id " + std::to_string(id) + " is requested twice");
    if (svc.config->proto().pd_map_v3().count(id))
      return invalid("Drive id " + std::to_string(id) + " is already in use");
  }
  static_assert(kMinRestrictedSize == kMetaAreaReserve + 4096);
  const uint64_t size = spec.restricted_size;
  if (size == 0 || size >= kMinRestrictedSize) return {};
  return invalid("Restricted size " + std::to_string(size) + " is too small: at least " +
                 std::to_string(kMinRestrictedSize) + " bytes (the 64 MiB metadata area and one stripe row), or 0 "
                 "for none");
}

void pd_create(VorlaService& svc, const DriveCreateSpec& spec, bool from_replace, std::vector<DriveCreated>& created) {
  NVMeInventory inventory;
  (void)list_nvme_subsystems(inventory);  // a failed listing leaves it empty: names then fail to resolve
  CreateCall call(svc);
  call.svc.service_mutex.assert_held();  // svc's, which the call requires
  std::set<std::string> met;
  const uint32_t flags = (spec.door_bell_forward ? uint32_t(vlapi::PDF_DBLFWD) : 0u) |
                         (spec.no_metadata ? uint32_t(vlapi::PDF_NO_METADATA) : 0u);
  created.assign(spec.names.size(), DriveCreated{});  // sized first: the jobs write into their own entries
  {
    TaskGroup tasks;  // declared after `call`: its threads are joined before `call` ends
    for (size_t i = 0; i < spec.names.size(); ++i) {
      const std::string name = rtrim(spec.names[i]);
      DriveCreated& r = created[i];
      r.reqname = quote_input(name, kMaxReqnameBytes);
      NewDrive dev;
      int32_t pd_id = spec.pd_ids[i];
      if (!check_name(call, name, inventory, spec, from_replace, met, dev, r) || !check_controller(dev, r) ||
          !reserve_entry(call, dev, flags, spec, pd_id, r))
        continue;
      // Commit: the job brings the drive up and keeps it, or gives its entry back.
      tasks.add([&call, pd_id, guid = dev.guid, &r] { return pd_create_task(call, pd_id, guid, r); });
    }
    (void)tasks.wait_all();
  }
  store_without_dropped(call);
}

}  // namespace vorla
