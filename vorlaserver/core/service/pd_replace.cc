// Drive replacement: a new device takes the member slot of a failed, offline or missing drive of an active
// group. The old drive is deleted and the new one created under the old drive id and uuid (through the
// same steps as the drive handlers, inside this call's lock); the new member joins needing a rebuild and
// the kick starts it. When the new drive cannot be created, the old one is rebuilt into its slot.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/core/service/group_ops.h"
#include "vorlaserver/core/service/pd_ops.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/nvme_query.h"

namespace vorla {

namespace {

using R = OpResult;

// A refusal logged at error level with the prefix (the answer carries the message without it).
OpOutcome logged(R result, const std::string& msg, const char* prefix = "PDReplace: ") {
  logger()->error("{}{}", prefix, msg);
  return {result, msg};
}

std::string type_name(int type) { return pd_type_name(static_cast<vlapi::PhysicalDriveType>(type)); }

// What the replacement keeps of the old drive once it has left its group.
struct OldDrive {
  int32_t pd_id = -1;
  std::string guid;
  int type = 0;
  uint32_t flags = 0;
  bool dblfwd = false;
  uint32_t timeout_ms = 0;
  uint64_t restricted_nr_sects = 0;
  uint64_t uuid = 0;
  int32_t index = -1;  // member index in the group
};

// Usable 512-byte sectors the new device offers a group member, by kind. OK, or the refusal.
OpOutcome new_device_sectors(const std::string& name, const std::string& guid, const std::string& devpath,
                             int type, uint32_t old_flags, uint64_t& sects) {
  sects = 0;
  switch (type) {
    case vlapi::PDT_NVME_PCI: {
      std::string nqn, model, serial, fw, transport;
      uint64_t capacity = 0;
      NVMeCtrlCaps caps;
      if (vorla_os_nvme_get_info(devpath, nqn, model, serial, fw, capacity, transport, &caps) != 0)
        return logged(R::kNotFound, "Failed to get info of " + devpath);
      if (std::string why = check_nvme_ctrl_caps(caps); !why.empty())
        return logged(R::kRefused, "New device " + name + " " + why);
      const uint64_t meta = (old_flags & vlapi::PDF_NO_METADATA) ? 0 : kPdMetaReserveBytes;
      sects = capacity > meta ? (capacity - meta) / 512 : 0;
      return {};
    }
    case vlapi::PDT_NVME_FABRIC: {
      NVMeInventory inventory;
      if (list_nvme_subsystems(inventory) < 0) return logged(R::kUnavailable, "Failed to scan nvme root");
      auto w = inventory.wwids.find(guid);
      auto sub = w == inventory.wwids.end() ? inventory.subsystems.end() : inventory.subsystems.find(w->second.nqn);
      if (sub == inventory.subsystems.end() || !sub->second.namespaces.count(w->second.nsid))
        return logged(R::kNotFound, "Failed to find " + devpath);
      // The drive keeps the 64 MiB past its usable space for the metadata area, like the disk kinds.
      (void)pd_usable_sectors(sub->second.namespaces.at(w->second.nsid).capacity, 0, sects);
      return {};
    }
    case vlapi::PDT_SCSI:
    case vlapi::PDT_GENERIC_BLK: {
      uint64_t bytes = 0;
      if (os_get_disk_size(devpath, bytes) != 0) return logged(R::kNotFound, "Failed to get size of " + devpath);
      // The size rule the new drive will apply (length less the 64 MiB metadata area); a disk too small for
      // it offers nothing.
      (void)pd_usable_sectors(bytes, 0, sects);
      return {};
    }
    case vlapi::PDT_FAKE:
      sects = kFakeDriveSectors;
      return {};
    default:
      return logged(R::kRefused, "Unknown new device type " + type_name(type));
  }
}

// Builds the old drive again under its id, guid and uuid and puts it back into its member index.
void recover_old_drive(VorlaService& svc, VorlaDriveGroup& dg, const OldDrive& old) REQUIRES(svc.service_mutex) {
  logger()->error("PDReplace: Replace failed, trying to recover previous PD {}", old.guid);
  int32_t id = old.pd_id;
  (void)svc.config->add_pd(old.guid, static_cast<vlapi::PhysicalDriveType>(old.type), old.flags, id, old.timeout_ms,
                           old.restricted_nr_sects, old.uuid);
  const vlapi::PhysicalDriveConfig conf = svc.config->proto().pd_map_v3().at(old.pd_id);
  auto pd = VorlaPhysicalDrive::create(svc.handle, svc.dma, svc.gpu, svc.led_mgr, svc.ipc, conf);
  if (!pd) {
    logger()->error("PDReplace: Failed to rebuild previous PD{}", old.pd_id);
    if (svc.save_config_and_notify() != 0) logger()->error("PDReplace: the recovery of PD{} is not stored", old.pd_id);
    return;
  }
  svc.pd_map[old.guid] = pd;
  dg.replace_pd_at(pd, old.index);
  if (old.type == vlapi::PDT_NVME_PCI && ioctl_pd_set_dg(svc.handle, old.guid, dg.dg_id) < 0)
    logger()->warn(
        "PDReplace: Failed to set previous PD's DG ID, but this failure can be ignored since we don't use this PD any "
        "more");
  svc.config->update_pd(pd_config_values(*pd));
  if (svc.save_config_and_notify() != 0) logger()->error("PDReplace: the recovery of PD{} is not stored", old.pd_id);
}

// A replacement as its checks find it: the new device and the member slot it is to take.
struct Replacement {
  std::string name;     // the new device's name, trailing blanks stripped
  std::string guid;     // the identity it resolves to
  std::string devpath;
  int type = vlapi::PDT_UNKNOWN;
  std::set<std::string> boot;  // the identities of the disk holding Windows: never made a drive
  int32_t old_id = -1;
  std::string old_name;                        // "PD<old_id>"
  std::string old_guid;
  std::shared_ptr<VorlaPhysicalDrive> old_pd;  // dropped once the old drive leaves its group
  std::shared_ptr<VorlaDriveGroup> dg;
};

// Check: the new device's name resolves to an identity, a kind and a device path, and no volume uses it.
OpOutcome resolve_new_device(VorlaService& svc, Replacement& r) REQUIRES(svc.service_mutex) {
  if (is_device_interface_path(r.name)) {
    r.devpath = r.name;
    int32_t t = 0;
    if (os_get_disk_info(r.name, r.guid, t) != 0)
      return logged(R::kNotFound, "Not found device path " + quote_input(r.name));
    r.type = t;
  } else {
    NVMeInventory inventory;
    if (list_nvme_subsystems(inventory) < 0) return logged(R::kUnavailable, "Failed to scan nvme root");
    r.guid = r.name;
    if (parse_pd_path(r.name, r.devpath, r.type, &inventory) != 0) {
      // An NVMe controller that already is a drive is held by the outside driver and no longer resolves.
      if (svc.pd_map.count(r.name))
        return logged(R::kExists, "New device " + quote_input(r.name) + " has already created");
      return logged(R::kNotFound, "Not found device guid " + quote_input(r.name));
    }
  }
  if (r.type != vlapi::PDT_FAKE && os_disk_has_volume(r.devpath)) {  // a fake drive has no disk
    const std::string msg = "Device " + r.guid + " is busy";
    logger()->warn("PDReplace: {}", msg);
    return {R::kRefused, msg};
  }
  return {};
}

// Check: the old drive is live, of the new device's kind, and a member of an active group.
OpOutcome find_old_member(VorlaService& svc, Replacement& r) REQUIRES(svc.service_mutex) {
  if (svc.config->get_pd_guid(r.old_id, r.old_guid) != 0) return {R::kNotFound, r.old_name + " not found"};
  auto old_it = svc.pd_map.find(r.old_guid);
  // A configured drive without a live object cannot be taken out of anything: treated as absent.
  if (old_it == svc.pd_map.end()) return {R::kNotFound, r.old_name + " not found"};
  r.old_pd = old_it->second;
  logger()->info("PD{}: Replace with {}", r.old_id, r.name);

  if (r.type != static_cast<int>(r.old_pd->pd_type))
    return logged(R::kUnavailable, "New device " + r.devpath + " type " + type_name(r.type) + " not match " +
                                       r.old_name + " type " + type_name(static_cast<int>(r.old_pd->pd_type)));
  if (r.old_pd->dg_id < 0)
    return {R::kRefused,
            "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired "
            "PD"};
  auto dg_it = svc.dg_map.find(r.old_pd->dg_id);
  // A member whose group is not in the map has no group to serve: the same answer as an inactive group.
  if (dg_it == svc.dg_map.end() || !dg_state_is_active(static_cast<vlapi::DriveGroupState>(dg_it->second->state)))
    return {R::kRefused,
            "DG" + std::to_string(r.old_pd->dg_id) + " not active; Replacing PD of it does not make sense."};
  r.dg = dg_it->second;
  return {};
}

// Check: the new device is large enough for the slot, not a drive yet, not the boot disk, and the old
// drive has stopped serving (failed, offline or missing).
OpOutcome check_new_device(VorlaService& svc, Replacement& r) REQUIRES(svc.service_mutex) {
  uint64_t sects = 0;
  if (OpOutcome st = new_device_sectors(r.name, r.guid, r.devpath, r.type, r.old_pd->flags, sects); !st.ok())
    return st;
  const uint64_t required = r.dg->pd_sectors();
  if (sects < required)
    return logged(R::kRefused,
                  r.name + " is too small (" + std::to_string(sects) + " < " + std::to_string(required) + ")");
  if (svc.pd_map.count(r.guid)) return logged(R::kExists, "New device " + r.name + " has already created");
  if (r.old_pd->state != vlapi::PDS_FAILED && r.old_pd->state != vlapi::PDS_OFFLINE &&
      r.old_pd->state != vlapi::PDS_MISSING)
    return {R::kRefused, r.old_name + " not in FAILED|OFFLINE|MISSING state"};
  r.boot = get_boot_disk_ids();
  if (r.boot.count(r.guid)) return logged(R::kRefused, "New device " + r.name + " is used by rootfs.");
  return {};
}

// Prepare: takes the old drive out of its group and deletes it; `old` keeps what the slot needs of it.
OpOutcome release_old_drive(VorlaService& svc, Replacement& r, OldDrive& old) REQUIRES(svc.service_mutex) {
  const int index = r.dg->remove_pd(r.old_pd);
  if (index < 0)
    return logged(R::kNotFound, "Failed to remove " + r.old_name + " from DG" + std::to_string(r.dg->dg_id),
                  "DGReplace: ");
  const VorlaPhysicalDrive& pd = *r.old_pd;
  old = {r.old_id, r.old_guid, static_cast<int>(pd.pd_type), pd.flags, pd.dblfwd, pd.timeout_ms,
         pd.restricted_nr_sects, pd.uuid, index};
  r.old_pd.reset();  // the deletion holds the drive's last reference
  std::vector<OpRefusal> not_deleted;
  // A failed save is logged; the creation's save tells the outcome.
  (void)pd_delete(svc, {static_cast<uint32_t>(r.old_id)}, not_deleted);
  return {};
}

// Prepare: creates the new drive under the old drive's id and uuid. OK, or the creation's answer (the
// caller then puts the old drive back).
OpOutcome create_new_drive(VorlaService& svc, const Replacement& r, const OldDrive& old) REQUIRES(svc.service_mutex) {
  DriveCreateSpec create;
  create.names = {r.guid};
  create.pd_ids = {r.old_id};
  create.door_bell_forward = old.dblfwd;
  create.no_metadata = (old.flags & vlapi::PDF_NO_METADATA) != 0;
  create.uuid = old.uuid;
  create.boot_ids = r.boot;
  std::vector<DriveCreated> created;
  pd_create(svc, create, true, created);

  if (created.empty()) return logged(R::kUnknown, "Unexpected error to create PD with new device " + r.name);
  if (created[0].result != R::kOk) {
    logger()->error("PDReplace: Failed to create PD with new device {}", r.name);
    return {created[0].result, created[0].message};
  }
  if (!svc.pd_map.count(r.guid)) return logged(R::kUnknown, "Cannot find new created " + r.old_name);
  return {};
}

// Commit: the new drive takes the slot, the gpu thread prepares it and starts the rebuild, and the new
// membership is stored. The old drive is released and the new one stored; putting the old one back is no
// longer cheap, so a failed save of the new membership is reported, and the next save stores it.
OpOutcome commit_new_member(VorlaService& svc, const Replacement& r, const OldDrive& old) REQUIRES(svc.service_mutex) {
  ConfigChange change(svc, "PDReplace");
  change.irreversible(r.old_name + " was replaced by " + r.name);
  std::shared_ptr<VorlaPhysicalDrive> new_pd = svc.pd_map.at(r.guid);
  r.dg->replace_pd_at(new_pd, old.index);
  svc.pending_prep_pds.push_back(new_pd);
  const int kicked = svc.kick_gpu_thread(false);
  svc.config->update_dg(dg_config_values(*r.dg));
  if (OpOutcome saved = saved_op(change, true); !saved.ok()) return saved;
  // The new member serves only once the gpu thread prepared it; one that failed there (or a kick that did
  // not happen) leaves the group without it, which the caller must hear.
  if (kicked != 0 || new_pd->missing()) {
    const std::string why = r.old_name + " was replaced by " + r.name + ", but the new drive " +
                            (kicked != 0 ? "was not taken up by the GPU (" + std::to_string(kicked) + ")"
                                         : "failed its preparation and is " + new_pd->state_name());
    logger()->error("PDReplace: {}", why);
    return {R::kUnavailable, why};
  }
  logger()->info("PD{}: Replace with {} successfully", r.old_id, r.name);
  return {};
}

}  // namespace

OpOutcome pd_replace(VorlaService& svc, int32_t old_id, const std::string& new_dev) {
  Replacement r;
  r.name = rtrim(new_dev);
  r.old_id = old_id;
  r.old_name = "PD" + std::to_string(old_id);
  if (OpOutcome st = resolve_new_device(svc, r); !st.ok()) return st;
  if (OpOutcome st = find_old_member(svc, r); !st.ok()) return st;
  if (OpOutcome st = check_new_device(svc, r); !st.ok()) return st;
  OldDrive old;
  if (OpOutcome st = release_old_drive(svc, r, old); !st.ok()) return st;
  // Undo: when the new drive cannot be created, the old one is rebuilt into its slot.
  if (OpOutcome st = create_new_drive(svc, r, old); !st.ok()) {
    recover_old_drive(svc, *r.dg, old);
    return st;
  }
  return commit_new_member(svc, r, old);
}

}  // namespace vorla
