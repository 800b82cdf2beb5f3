// Drive replacement: a new device takes the member slot of a failed, offline or missing drive of an active
// group. The old drive is deleted and the new one created under the old drive id and uuid (through the
// same steps as the drive handlers, inside this call's lock); the new member joins needing a rebuild and
// the kick starts it. When the new drive cannot be created, the old one is rebuilt into its slot.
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

using R = GroupResult;

// A refusal logged at error level with the prefix (the answer carries the message without it).
GroupOutcome logged(R result, const std::string& msg, const char* prefix = "PDReplace: ") {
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
GroupOutcome new_device_sectors(const std::string& name, const std::string& guid, const std::string& devpath,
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

}  // namespace

GroupOutcome pd_replace(VorlaService& svc, int32_t old_id, const std::string& new_dev) {
  const std::string name = rtrim(new_dev);
  const std::string old_name = "PD" + std::to_string(old_id);

  std::string guid, devpath;
  int type = vlapi::PDT_UNKNOWN;
  if (is_device_interface_path(name)) {
    devpath = name;
    int32_t t = 0;
    if (os_get_disk_info(name, guid, t) != 0) return logged(R::kNotFound, "Not found device path " + quote_input(name));
    type = t;
  } else {
    NVMeInventory inventory;
    if (list_nvme_subsystems(inventory) < 0) return logged(R::kUnavailable, "Failed to scan nvme root");
    guid = name;
    if (parse_pd_path(name, devpath, type, &inventory) != 0) {
      // An NVMe controller that already is a drive is held by the outside driver and no longer resolves.
      if (svc.pd_map.count(name)) return logged(R::kExists, "New device " + quote_input(name) + " has already created");
      return logged(R::kNotFound, "Not found device guid " + quote_input(name));
    }
  }
  if (type != vlapi::PDT_FAKE && os_disk_has_volume(devpath)) {  // a fake drive has no disk
    const std::string msg = "Device " + guid + " is busy";
    logger()->warn("PDReplace: {}", msg);
    return {R::kRefused, msg};
  }

  std::string old_guid;
  if (svc.config->get_pd_guid(old_id, old_guid) != 0) return {R::kNotFound, old_name + " not found"};
  auto old_it = svc.pd_map.find(old_guid);
  // A configured drive without a live object cannot be taken out of anything: treated as absent.
  if (old_it == svc.pd_map.end()) return {R::kNotFound, old_name + " not found"};
  std::shared_ptr<VorlaPhysicalDrive> old_pd = old_it->second;
  logger()->info("PD{}: Replace with {}", old_id, name);

  if (type != static_cast<int>(old_pd->pd_type))
    return logged(R::kUnavailable, "New device " + devpath + " type " + type_name(type) + " not match " + old_name +
                                         " type " + type_name(static_cast<int>(old_pd->pd_type)));
  if (old_pd->dg_id < 0)
    return {R::kRefused,
            "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired "
            "PD"};
  auto dg_it = svc.dg_map.find(old_pd->dg_id);
  // A member whose group is not in the map has no group to serve: the same answer as an inactive group.
  if (dg_it == svc.dg_map.end() || !dg_state_is_active(static_cast<vlapi::DriveGroupState>(dg_it->second->state)))
    return {R::kRefused,
            "DG" + std::to_string(old_pd->dg_id) + " not active; Replacing PD of it does not make sense."};
  std::shared_ptr<VorlaDriveGroup> dg = dg_it->second;

  uint64_t sects = 0;
  if (GroupOutcome st = new_device_sectors(name, guid, devpath, type, old_pd->flags, sects); !st.ok()) return st;
  const uint64_t required = dg->pd_sectors();
  if (sects < required)
    return logged(R::kRefused,
                  name + " is too small (" + std::to_string(sects) + " < " + std::to_string(required) + ")");
  if (svc.pd_map.count(guid)) return logged(R::kExists, "New device " + name + " has already created");
  if (old_pd->state != vlapi::PDS_FAILED && old_pd->state != vlapi::PDS_OFFLINE && old_pd->state != vlapi::PDS_MISSING)
    return {R::kRefused, old_name + " not in FAILED|OFFLINE|MISSING state"};
  const std::set<std::string> boot = get_boot_disk_ids();
  if (boot.count(guid)) return logged(R::kRefused, "New device " + name + " is used by rootfs.");

  const int index = dg->remove_pd(old_pd);
  if (index < 0)
    return logged(R::kNotFound, "Failed to remove " + old_name + " from DG" + std::to_string(dg->dg_id),
                  "DGReplace: ");
  const OldDrive old{old_id,           old_guid,
                     static_cast<int>(old_pd->pd_type), old_pd->flags,
                     old_pd->dblfwd,   old_pd->timeout_ms,
                     old_pd->restricted_nr_sects,       old_pd->uuid,
                     index};
  old_pd.reset();

  std::vector<GroupRefusal> not_deleted;
  // A failed save is logged; the creation's save tells the outcome.
  (void)pd_delete(svc, {static_cast<uint32_t>(old_id)}, not_deleted);

  DriveCreateSpec create;
  create.names = {guid};
  create.pd_ids = {old_id};
  create.door_bell_forward = old.dblfwd;
  create.no_metadata = (old.flags & vlapi::PDF_NO_METADATA) != 0;
  create.uuid = old.uuid;
  create.boot_ids = boot;
  std::vector<DriveCreated> created;
  pd_create(svc, create, true, created);

  GroupOutcome result;
  if (created.empty()) {
    result = logged(R::kUnknown, "Unexpected error to create PD with new device " + name);
  } else if (created[0].result != R::kOk) {
    logger()->error("PDReplace: Failed to create PD with new device {}", name);
    result = {created[0].result, created[0].message};
  } else if (!svc.pd_map.count(guid)) {
    result = logged(R::kUnknown, "Cannot find new created " + old_name);
  }
  if (!result.ok()) {
    recover_old_drive(svc, *dg, old);
    return result;
  }

  // The old drive is released and the new one stored; putting the old one back is no longer cheap. A
  // failed save of the new membership is reported, and the next save stores it.
  ConfigChange change(svc, "PDReplace");
  change.irreversible(old_name + " was replaced by " + name);
  std::shared_ptr<VorlaPhysicalDrive> new_pd = svc.pd_map.at(guid);
  dg->replace_pd_at(new_pd, old.index);
  svc.pending_prep_pds.push_back(new_pd);
  const int kicked = svc.kick_gpu_thread(false);
  svc.config->update_dg(dg_config_values(*dg));
  if (GroupOutcome saved = saved_op(change, true); !saved.ok()) return saved;
  // The new member serves only once the gpu thread prepared it; one that failed there (or a kick that did
  // not happen) leaves the group without it, which the caller must hear.
  if (kicked != 0 || new_pd->missing()) {
    const std::string why = old_name + " was replaced by " + name + ", but the new drive " +
                            (kicked != 0 ? "was not taken up by the GPU (" + std::to_string(kicked) + ")"
                                         : "failed its preparation and is " + new_pd->state_name());
    logger()->error("PDReplace: {}", why);
    return {R::kUnavailable, why};
  }
  logger()->info("PD{}: Replace with {} successfully", old_id, name);
  return {};
}

}  // namespace vorla
