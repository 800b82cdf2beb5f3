// Drive discovery: the NVMe and SCSI disks of the machine that can become drives. Ungated (they answer
// before and without activation) but serialised with the other handlers on the service lock. The disk
// holding Windows is never offered; the NVMe lists leave configured drives out, the SCSI list marks them.
#include <functional>

#include "vorlaapi.pb.h"
#include "platform/mutex.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_service.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/rpc/api_service.h"
#include "vorlaserver/rpc/rpc_util.h"

namespace vorla {

namespace {

// Calls each(subsystem, namespace, identity) for every NVMe namespace that may become a drive, in NQN
// then namespace-id order: subsystems that are fabric-only (identity: the namespace WWID) or hold exactly
// one namespace (identity: the NQN); boot-disk and configured identities are left out. 0 or status 13.
// The caller holds service_mutex, which the drive look-ups require.
grpc::Status for_each_free_nvme(
    DriveService& drives,
    const std::function<void(const NVMeSubsystemInfo&, const NVMeNamespaceInfo&, const std::string&)>& each) {
  const std::set<std::string> boot = get_boot_disk_ids();
  NVMeInventory inventory;
  if (int rc = list_nvme_subsystems(inventory); rc < 0) {
    const std::string msg = "Failed to get system NVMe device: " + std::to_string(rc);
    logger()->warn("ListNVMe: {}", msg);
    return {grpc::StatusCode::INTERNAL, msg};
  }
  for (const auto& [nqn, sub] : inventory.subsystems) {
    const bool fabric = sub.is_fabric_only();
    if (!fabric && sub.namespaces.size() != 1) continue;
    for (const auto& [nsid, ns] : sub.namespaces) {
      const std::string& id = fabric ? ns.wwid : sub.nqn;
      if (boot.count(id) || drives.find_identity(id)) continue;
      each(sub, ns, id);
    }
  }
  return grpc::Status::OK;
}

}  // namespace

grpc::Status VorlaApiService::NVMeDriveList(grpc::ServerContext*, const vlapi::NVMeDriveListRequest*,
                                            vlapi::NVMeDriveListReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  return for_each_free_nvme(*drives_, [reply](const NVMeSubsystemInfo& sub, const NVMeNamespaceInfo& ns,
                                           const std::string& id) {
    auto* d = reply->add_nvme_drives();
    d->set_nqn(id);
    d->set_model(sub.model);
    d->set_serial(sub.serial);
    d->set_fw_rev(sub.fw_rev);
    d->set_dev_path(ns.dev_path);
    d->set_capacity(ns.capacity);
    d->set_nsid(ns.nsid);
    d->set_address(sub.ctrl_address());
    d->set_numa_node(sub.ctrl_numa_node());
    d->set_binded(false);
  });
}

grpc::Status VorlaApiService::NVMeDriveListPath(grpc::ServerContext*, const vlapi::NVMeDriveListPathRequest*,
                                                vlapi::NVMeDriveListPathReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  return for_each_free_nvme(*drives_, [reply](const NVMeSubsystemInfo&, const NVMeNamespaceInfo& ns,
                                           const std::string&) { reply->add_nvme_paths(ns.dev_path); });
}

grpc::Status VorlaApiService::SCSIDriveList(grpc::ServerContext*, const vlapi::SCSIDriveListRequest*,
                                            vlapi::SCSIDriveListReply* reply) {
  platform::MutexLock lock(svc_->service_mutex);
  const std::set<std::string> boot = get_boot_disk_ids();
  std::set<std::string> paths;  // ordered: the reply lists the disks by path
  if (int rc = scsi_list_disks(paths); rc < 0) {
    const std::string msg = "Failed to get system SCSI device: " + std::to_string(rc);
    logger()->warn("SCSIDriveList: {}", msg);
    return {grpc::StatusCode::INTERNAL, msg};
  }
  for (const auto& path : paths) {
    std::string wwid, model;
    uint64_t size = 0;
    bool rotational = false;
    if (int rc = scsi_get_dev_info(path, wwid, model, size, rotational); rc < 0) {
      logger()->warn("Failed to get info of SCSI disk {}: {}", path, rc);
      continue;
    }
    if (boot.count(wwid)) continue;
    auto* d = reply->add_scsi_drives();
    d->set_wwid(wwid);
    d->set_model(model);
    d->set_dev_path(path);
    d->set_capacity(size);
    d->set_binded(drives_->find_identity(wwid) != nullptr);
  }
  return grpc::Status::OK;
}

}  // namespace vorla
