// Drive deletion: a drive that belongs to no group leaves the spare registry, the configuration and the
// drive map at once; a job per drive wipes its metadata header, releases it and gives an NVMe controller
// back to the inbox driver, all in parallel. The configuration is saved once after the jobs.
#include <algorithm>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/disk_prep.h"
#include "vorlaserver/core/task_group.h"
#include "vorlaserver/core/service/config_change.h"
#include "vorlaserver/core/service/group_ops.h"
#include "vorlaserver/core/service/pd_ops.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/os/nvme_bind.h"

namespace vorla {

namespace {

constexpr uint64_t kEventPdDeleted = 10008;

// The release job's view of a drive it owns; the drive ends with the job's last reference.
struct ReleasedDrive {
  std::shared_ptr<VorlaPhysicalDrive> pd;
  std::string guid() const { return pd->guid; }
  int wipe_metadata() { return pd->wipe_metadata(); }  // skipped by the drive when it is not usable
};

// The per-drive queue count after `leaving` goes, while no group holds a virtual drive: the smallest count
// among the other present drives, or the maximum when there is none.
uint32_t queue_count_without(const VorlaService& svc, const VorlaPhysicalDrive* leaving) REQUIRES(svc.service_mutex) {
  uint32_t n = kPdMaxQueuePairs;
  for (const auto& [guid, pd] : svc.pd_map)
    if (pd.get() != leaving && !pd->missing()) n = std::min(n, pd->nrq);
  return n;
}

}  // namespace

OpOutcome pd_delete(VorlaService& svc, const std::vector<uint32_t>& pd_ids, std::vector<OpRefusal>& refused) {
  // A released drive cannot be taken back: a failed save keeps the deletion in memory and says so.
  ConfigChange change(svc, "DeletePD");
  std::vector<uint32_t> deleted;
  const bool any_vd = std::any_of(svc.dg_map.begin(), svc.dg_map.end(),
                                  [](const auto& e) { return !e.second->vds.empty(); });
  {
    TaskGroup jobs;
    for (uint32_t id : pd_ids) {
      auto refuse = [&](OpResult result, const std::string& msg) {
        logger()->warn("DeletePD: {}", msg);
        refused.push_back({id, result, msg});
      };
      const std::string pd_name = "PD" + std::to_string(id);
      std::string guid;
      // Ids beyond 32 bits of sign cannot name an entry.
      if (id > uint32_t(INT32_MAX) || svc.config->get_pd_guid(static_cast<int32_t>(id), guid) != 0) {
        refuse(OpResult::kNotFound, pd_name + " not in vorla config");
        continue;
      }
      auto it = svc.pd_map.find(guid);
      if (it == svc.pd_map.end()) {
        refuse(OpResult::kNotFound, pd_name + " not in physical_drives");
        continue;
      }
      std::shared_ptr<VorlaPhysicalDrive> pd = it->second;
      if (pd->flags & vlapi::PDF_USED) {
        refuse(OpResult::kRefused, pd_name + " is still used by DG" + std::to_string(pd->dg_id));
        continue;
      }
      if (!any_vd && pd->nrq == svc.pd_queue_count) svc.pd_queue_count = queue_count_without(svc, pd.get());
      hotspares(svc).remove_spare(guid);
      svc.config->remove_pd(static_cast<int32_t>(id));
      deleted.push_back(id);
      svc.pd_map.erase(it);
      const bool nvme_pci = pd->pd_type == vlapi::PDT_NVME_PCI;
      auto owned = std::make_shared<ReleasedDrive>(ReleasedDrive{std::move(pd)});
      jobs.add([owned = std::move(owned), nvme_pci]() mutable {
        // Only an NVMe PCIe drive has a controller to hand back; other kinds have no NQN to look up.
        return drive_release_job(std::move(owned), [nvme_pci](const std::string& nqn) {
          return nvme_pci ? unbind_nvme_by_nqn(nqn) : 0;
        });
      });
      hotspares(svc).save_to_config();
    }
    (void)jobs.wait_all();
  }
  if (!deleted.empty()) {
    std::string gone;
    for (uint32_t id : deleted) gone += (gone.empty() ? "PD" : ", PD") + std::to_string(id);
    change.irreversible(gone + (deleted.size() == 1 ? " was deleted" : " were deleted"));
  }
  const OpOutcome saved = saved_op(change, !deleted.empty());
  for (uint32_t id : deleted) post_event(svc, kEventPdDeleted, {{"pd_id", std::to_string(id)}});
  return saved;
}

}  // namespace vorla
