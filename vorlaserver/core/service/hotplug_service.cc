// VorlaService's device-notification handlers: the hot-plug rules run over the service's drive map,
// configuration store, gpu-thread lists and kick, with service_mutex held.
#include <atomic>
#include <mutex>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/service/vorla_service.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/hotplug.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/virtual_drive.h"

namespace vorla {
namespace {

std::shared_ptr<VorlaPhysicalDrive> pd_of_guid(VorlaService& svc, const std::string& guid)
    REQUIRES(svc.service_mutex) {
  auto it = svc.pd_map.find(guid);
  return it == svc.pd_map.end() ? nullptr : it->second;
}

std::shared_ptr<VorlaPhysicalDrive> pd_of_devpath(VorlaService& svc, const std::string& devpath)
    REQUIRES(svc.service_mutex) {
  for (auto& [guid, pd] : svc.pd_map)
    if (pd && pd->devpath == devpath) return pd;
  return nullptr;
}

// Made and used with service_mutex held: every call requires it.
class ServiceContext : public HotplugContext {
 public:
  explicit ServiceContext(VorlaService& svc) : svc_(svc) {}
  bool activated() override { return svc_.activated_flag(); }
  std::shared_ptr<VorlaPhysicalDrive> find_pd(const std::string& guid) REQUIRES(svc_.service_mutex) override {
    return pd_of_guid(svc_, guid);
  }
  std::shared_ptr<VorlaPhysicalDrive> find_pd_by_devpath(const std::string& devpath)
      REQUIRES(svc_.service_mutex) override {
    return pd_of_devpath(svc_, devpath);
  }
  void record_pd(const VorlaPhysicalDrive& pd) REQUIRES(svc_.service_mutex) override {
    if (svc_.config) svc_.config->update_pd(pd_config_values(pd));
  }
  void save_config_and_notify() REQUIRES(svc_.service_mutex) override { (void)svc_.save_config_and_notify(); }
  void queue_prep(const std::shared_ptr<VorlaPhysicalDrive>& pd) REQUIRES(svc_.service_mutex) override {
    svc_.pending_prep_pds.push_back(pd);
  }
  void queue_teardown(const std::shared_ptr<VorlaPhysicalDrive>& pd) REQUIRES(svc_.service_mutex) override {
    svc_.pending_teardown_pds.push_back(pd);
  }
  void member_returned(int32_t dg_id) REQUIRES(svc_.service_mutex) override {
    auto it = svc_.dg_map.find(dg_id);
    if (it == svc_.dg_map.end()) return;
    VorlaDriveGroup& g = *it->second;
    // A resync restarts from the start with the returned member; progress reports keep it at 0.
    if (g.state == vlapi::DGS_RESYNC) {
      g.sync_pos = 0;
      g.resync_restart = true;
    }
    if (svc_.config) svc_.config->update_dg(dg_config_values(g));
  }
  void member_left(int32_t dg_id) REQUIRES(svc_.service_mutex) override {
    auto it = svc_.dg_map.find(dg_id);
    if (it == svc_.dg_map.end() || !it->second) return;
    it->second->publish();
    if (svc_.config) svc_.config->update_dg(dg_config_values(*it->second));
  }
  std::vector<VdDiskRef> vd_disks() REQUIRES(svc_.service_mutex) override {
    std::vector<VdDiskRef> out;
    for (const auto& [dg_id, g] : svc_.dg_map) {
      const bool read_only = (g->flags & (vlapi::DGF_RESCUE | vlapi::DGF_READONLY)) != 0;
      for (const auto& [vd_id, vd] : g->vds) out.push_back({vd->dg_id, vd->vd_id, read_only, vd->dev_path()});
    }
    return out;
  }
  void kick() REQUIRES(svc_.service_mutex) override { (void)svc_.kick_gpu_thread(false); }  // a failed kick is logged

 private:
  VorlaService& svc_;
};

std::string trim_spaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

void VorlaService::handle_nvme_subsys_added(const std::string& text) {
  const std::string nqn = hotplug::trim_right(text);
  platform::MutexLock lock(service_mutex);
  logger()->debug("{}: {}", "VorlaService::handle_nvme_subsys_added", nqn);
  apply_removal_notices();  // those of this and earlier notifications: none waits for a later kick
  ServiceContext ctx(*this);
  hotplug::nvme_subsys_added(ctx, nqn);
}

void VorlaService::handle_disk_added(const std::string& path) {
  logger()->debug("{}: {}", "VorlaService::handle_disk_added", path);
  platform::MutexLock lock(service_mutex);
  apply_removal_notices();  // those of this and earlier notifications: none waits for a later kick
  ServiceContext ctx(*this);
  hotplug::disk_added(ctx, path);
}

void VorlaService::handle_disk_removed(const std::string& path) {
  logger()->debug("{}: {}", "VorlaService::handle_disk_removed", path);
  platform::MutexLock lock(service_mutex);
  apply_removal_notices();  // those of this and earlier notifications: none waits for a later kick
  ServiceContext ctx(*this);
  hotplug::disk_removed(ctx, path);
}

void VorlaService::handle_pd_event(uint32_t code, const std::string& text) {
  const std::string nqn = trim_spaces(text);
  platform::MutexLock lock(service_mutex);
  apply_removal_notices();  // those of this and earlier notifications: none waits for a later kick
  ServiceContext ctx(*this);
  hotplug::pd_event(ctx, code, nqn);
}

bool VorlaService::handle_pd_added(const std::string& guid, bool from_driver) {
  ServiceContext ctx(*this);
  return hotplug::pd_added(ctx, guid, from_driver);
}

bool VorlaService::handle_pd_removed(const std::string& guid) {
  ServiceContext ctx(*this);
  return hotplug::pd_removed(ctx, guid);
}

void VorlaService::notice_removal(const std::string& key, bool by_path) {
  platform::MutexLock lock(removal_mutex);
  removal_notices.emplace_back(by_path ? key : trim_spaces(key), by_path);
}

void VorlaService::apply_removal_notices() {
  std::vector<std::pair<std::string, bool>> notices;
  {
    platform::MutexLock lock(removal_mutex);
    notices.swap(removal_notices);
  }
  if (notices.empty() || ipc == nullptr || !activated_flag()) return;
  for (const auto& [key, by_path] : notices) {
    auto pd = by_path ? pd_of_devpath(*this, key) : pd_of_guid(*this, key);
    if (!pd || pd->dg_id < 0 || pd->missing() || pd->pd_type == vlapi::PDT_NVME_FABRIC) continue;
    if (pd->kernel_id < 0 || pd->kernel_id >= int32_t(kIpcMaxSlots)) continue;
    // The kernels read the word at every look at the member's outstanding commands (a missing member's are
    // overdue at once); the handler's state change writes the same value later.
    std::atomic_ref<int32_t>(ipc->pd_state[pd->kernel_id]).store(vlapi::PDS_MISSING, std::memory_order_release);
    // A drive that left moves no more data: host commands that had operations on it need not wait for it.
    std::atomic_ref<uint32_t>(ipc->pd_reset_slots).fetch_or(1u << pd->kernel_id);
    std::atomic_ref<uint32_t>(ipc->pd_fenced_slots).fetch_or(1u << pd->kernel_id);
    if (!pd->removal_noticed) {
      logger()->info("PD{}(Inst:{}): removal noticed; the kernels stop waiting for it", pd->pd_id, pd->kernel_id);
    }
    pd->removal_noticed = true;
  }
}

void wire_drive_services(VorlaService& svc) {
  auto& s = drive_services();
  s.owner = &svc;
  s.notify_change = [&svc](int kind) { svc.notify(static_cast<ResourceKind>(kind)); };
  // Called with service_mutex held, or by the preparation jobs, which run in parallel while the kicker holds
  // it on the gpu thread's behalf; they only append here, and the gpu thread reads the list in its next
  // cycle, after the jobs have ended.
  s.queue_teardown = [&svc](const std::shared_ptr<VorlaPhysicalDrive>& pd) {
    svc.service_mutex.assert_held();
    static std::mutex append_mu;
    std::lock_guard<std::mutex> lock(append_mu);
    svc.pending_teardown_pds.push_back(pd);
  };
}

}  // namespace vorla
