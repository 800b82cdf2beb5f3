// The hot-plug rules: arrival and removal of disks, the outside driver's controller events, and the
// re-attachment or detachment of the configured drive behind them.
#include "vorlaserver/drives/hotplug.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/storage.h"
#include "platform/storage_records.h"
#include "platform/win32_error.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/disk_prep.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/nvme_bind.h"

namespace vorla {

// Covers groups 0 to 3 and drives 0 to 7. prepare_new_vd_disk applies the same bounds and answers
// 0, so a drive in group 4 goes without preparation and its creation sees no error.
void VdDiskPrepFlags::set(int32_t dg, int32_t vd) {
  if (dg < 0 || dg >= kVdPrepGroups || vd < 0 || vd >= kVdPrepDrives) return;
  layout_delete[dg][vd] = write_cache[dg][vd] = true;
}

// One table for the whole process, built on the first call. It has no lock of its own: callers
// must hold the service's lock while they read or change a flag.
VdDiskPrepFlags& vd_disk_prep_flags() {
  static VdDiskPrepFlags flags;
  return flags;
}

namespace hotplug {
namespace {

constexpr uint64_t kEventPdHotPlugged = 10009;   // ox.raid.pd.hot_plugged
constexpr uint64_t kEventPdHotRemoved = 10010;   // ox.raid.pd.hot_removed
// Must stay in lower case, since disk_added searches for it in the lowered interface path.
constexpr const char* kVirtualDiskMark = "scsi#disk&ven_vorla&prod_virtual_drive";

// Posting is best effort: without an event database, or when the add fails, the hot-plug change
// still goes ahead.
void post(uint64_t code, int32_t pd_id) {
  if (auto db = VorlaEventDB::instance()) (void)db->add_event(code, {{"pd_id", std::to_string(pd_id)}});
}

// A Windows disk opened through the platform's storage stack.
class PlatformDiskControl : public DiskControl {
 public:
  ~PlatformDiskControl() override { close(); }
  uint32_t open(const std::string& path) override {
    // An object holds at most one handle, so opening again first releases the one before.
    close();
    return platform::storage()->open(path, platform::kGenericRead | platform::kGenericWrite, 0, &h_);
  }
  uint32_t ioctl(uint32_t code, const void* in, uint32_t in_len) override {
    uint32_t n = 0;
    return platform::storage()->ioctl(h_, code, in, in_len, nullptr, 0, &n);
  }
  void close() override {
    if (h_ != platform::kInvalidStorageHandle) platform::storage()->close(h_);
    // Resetting the handle makes a second close, such as the destructor's, do nothing.
    h_ = platform::kInvalidStorageHandle;
  }

 private:
  platform::StorageHandle h_ = platform::kInvalidStorageHandle;
};

// "\\.\PHYSICALDRIVE<n>" of the disk behind an interface path; empty when it cannot be told.
std::string disk_name_of(const std::string& path) {
  platform::StorageHandle h = platform::kInvalidStorageHandle;
  auto st = platform::storage();
  if (uint32_t e = st->open(path, platform::kGenericRead, 0, &h)) {
    logger()->debug("Failed to open devpath[{}] LastError={}", path, e);
    return {};
  }
  platform::StorageDeviceNumber n{};
  uint32_t got = 0;
  uint32_t e = st->ioctl(h, platform::kIoctlStorageGetDeviceNumber, nullptr, 0, &n, sizeof n, &got);
  // Closed before the result is looked at, so the failure path does not leak the handle.
  st->close(h);
  if (e != 0) {
    logger()->debug("Failed to get drive number. LastError={}", e);
    return {};
  }
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(n.device_number);
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The product's own virtual disk arrived as disk `name`.
void vd_disk_arrived(HotplugContext& ctx, const std::string& name) {
  auto& flags = vd_disk_prep_flags();
  for (const VdDiskRef& vd : ctx.vd_disks()) {
    // Tested before the name is compared, so the arrival of one virtual disk sets the read-only
    // attribute again on every listed drive of a read-only group. Those drives never reach the
    // write-cache switch.
    if (vd.group_read_only) {
      if (os_disk_set_readonly(vd.disk_path, true) != 0)
        logger()->warn("Failed to set readonly {} of DG{}/VD{}", 1, vd.dg_id, vd.vd_id);
      continue;
    }
    // The range checks guard the indexing of the flag table below. Ids outside it are skipped even
    // when the name matches.
    if (vd.disk_path != name || vd.dg_id < 0 || vd.dg_id >= kVdPrepGroups || vd.vd_id < 0 ||
        vd.vd_id >= kVdPrepDrives)
      continue;
    // The layout is never deleted here: the disk is presented, and the host may have written it. A
    // cache switch that failed (logged) stays pending and is tried again when the disk next arrives.
    PlatformDiskControl disk;
    if (flags.write_cache[vd.dg_id][vd.vd_id] && enable_vd_write_cache(disk, vd.disk_path, vd.dg_id, vd.vd_id) == 0)
      flags.write_cache[vd.dg_id][vd.vd_id] = false;
  }
}

}  // namespace

}  // namespace hotplug

namespace {

// The layout deletion of a new drive's disk on a thread of its own, so that a disk that does not answer
// holds its creation only until `deadline`: `give_up` then takes the drive away, which ends the request,
// and the thread is joined before this returns.
int clean_new_vd_disk(const std::string& disk_path, int32_t dg, int32_t vd,
                      std::chrono::steady_clock::time_point deadline, const std::function<void()>& give_up) {
  // The worker uses these locals by reference, so no path may return while it still runs.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int result = 0;
  std::thread worker;
  try {
    // The constructor throws when no thread can be started. Nothing has run then, and the negative
    // result leaves the caller's flag pending.
    worker = std::thread([&] {
      hotplug::PlatformDiskControl disk;
      const int r = clean_vd_disk(disk, disk_path, dg, vd);
      std::lock_guard<std::mutex> l(m);
      result = r;
      done = true;
      cv.notify_all();
    });
  } catch (const std::system_error& e) {
    logger()->error("Clean VD failed: {}", e.what());
    return -static_cast<int>(platform::win32::kNotEnoughMemory);
  }
  bool answered = false;
  {
    std::unique_lock<std::mutex> l(m);
    // A deadline already past gives a negative remainder, for example -200 ms, which is raised to
    // 0 before the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - platform::clock().now());
    answered = platform::clock().wait_for(l, cv, std::max(left, std::chrono::milliseconds(0)), [&] { return done; });
  }
  // The lock is released by now and must be: the worker needs it to publish its result, so holding
  // it across the join would deadlock.
  if (!answered) {
    logger()->error("DG{}: VD{} disk did not answer the layout deletion in time", dg, vd);
    give_up();
  }
  worker.join();
  // The verdict is the one reached at the deadline. A worker that finishes between the timeout and
  // the join still counts as timed out, because give_up has already taken the drive away.
  return answered ? result : -static_cast<int>(platform::win32::kTimeout);
}

}  // namespace

int prepare_new_vd_disk(const std::string& disk_path, int32_t dg, int32_t vd,
                        std::chrono::steady_clock::time_point deadline, const std::function<void()>& give_up) {
  if (dg < 0 || dg >= kVdPrepGroups || vd < 0 || vd >= kVdPrepDrives) return 0;
  auto& flags = vd_disk_prep_flags();
  // Each flag is cleared right after its own step, so a repeat skips what is done. If the deletion
  // succeeds and the cache switch fails, only write_cache stays set, and the disk's next arrival
  // can finish it.
  if (flags.layout_delete[dg][vd]) {
    if (int r = clean_new_vd_disk(disk_path, dg, vd, deadline, give_up); r < 0) return r;
    flags.layout_delete[dg][vd] = false;
  }
  hotplug::PlatformDiskControl disk;
  if (flags.write_cache[dg][vd]) {
    if (int r = enable_vd_write_cache(disk, disk_path, dg, vd); r < 0) return r;
    flags.write_cache[dg][vd] = false;
  }
  return 0;
}

namespace hotplug {

// Strips trailing blanks, tabs and line ends only: "abc \r\n" becomes "abc", and a string of
// nothing else becomes empty.
std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

void nvme_subsys_added(HotplugContext& ctx, const std::string& nqn) {
  if (!ctx.activated()) return;
  auto pd = ctx.find_pd(nqn);
  // Controllers that are not configured as NVMe PCIe drives stay with the driver they have.
  if (!pd || pd->pd_type != vlapi::PDT_NVME_PCI) return;
  // Done before the bind, and its failure does not stop the bind.
  if (pd->force_kmem) (void)ioctl_forcekmem_set(pd->handle, nqn);
  // The outside driver announces the controller with its "added" event once it holds it.
  (void)bind_nvme_by_nqn(nqn);
}

void disk_added(HotplugContext& ctx, const std::string& path) {
  if (!ctx.activated()) return;
  // The interface path is turned into the PHYSICALDRIVE form because the virtual drives' disk
  // paths are kept in that form.
  const std::string name = disk_name_of(path);
  if (!name.empty() && lower(path).find(kVirtualDiskMark) != std::string::npos) vd_disk_arrived(ctx, name);
  std::string guid;
  int32_t type = 0;
  if (os_get_disk_info(path, guid, type) == 0) {
    logger()->debug("event thread: guid '{}' ({}) added", guid, path);
    if (type == vlapi::PDT_NVME_PCI) {
      logger()->debug("event thread: got local nvme disk added");
      const std::string key = "vorla.blk:" + path;
      // A local NVMe disk counts only when a drive is configured under this path-based key. Others
      // must return here, since pd_added would try to unbind an unknown guid.
      if (ctx.find_pd(key)) {
        logger()->debug("event thread: convert guid {} to {}", guid, key);
        guid = key;
      } else {
        logger()->debug("ignore nvme disk");
        return;
      }
    } else if (type == vlapi::PDT_NVME_FABRIC) {
      logger()->debug("Ignore disk added event from NVMe-of disk");
      return;
    }
    // Passing false marks a disk arrival, which pd_added treats as a real return even if the drive
    // was never seen to leave.
    if (pd_added(ctx, guid, false)) ctx.kick();
  }
  logger()->debug("{} exit", "VorlaService::handle_disk_added");
}

void disk_removed(HotplugContext& ctx, const std::string& path) {
  if (!ctx.activated()) return;
  // Found by the recorded path, so the departed disk need not be opened.
  auto pd = ctx.find_pd_by_devpath(path);
  if (!pd) {
    logger()->debug("{} exit", "VorlaService::handle_disk_removed");
    return;
  }
  if (pd->pd_type == vlapi::PDT_NVME_FABRIC) {
    logger()->debug("Ignore disk removed event from NVMe-of disk");
    return;
  }
  const std::string guid = pd->guid;
  if (pd_removed(ctx, guid)) ctx.kick();
  logger()->debug("event thread: guid '{}' ({}) got removed", guid, path);
}

// Only added and removed events change anything; reset and error are just logged, and other codes
// are ignored.
void pd_event(HotplugContext& ctx, uint32_t code, const std::string& nqn) {
  if (!ctx.activated()) return;
  switch (code) {
    case kPdEventAdded:
      if (pd_added(ctx, nqn, true)) ctx.kick();
      break;
    case kPdEventRemoved:
      if (pd_removed(ctx, nqn)) ctx.kick();
      break;
    case kPdEventReset:
      logger()->debug("{}", "VorlaService::handle_pd_reset");
      break;
    case kPdEventError:
      logger()->debug("{}", "VorlaService::handle_pd_error");
      break;
    default:
      break;
  }
}

bool pd_added(HotplugContext& ctx, const std::string& guid, bool from_driver) {
  logger()->debug("{}", "VorlaService::handle_pd_added");
  auto pd = ctx.find_pd(guid);
  if (!pd) {
    logger()->debug("Got PD added event of unknown NVMe: {}", guid);
    (void)unbind_nvme_by_nqn(guid);
    return false;
  }
  // Cleared ahead of the state checks, so an event that is then ignored clears it too.
  pd->removal_noticed = false;
  bool kick = false;
  if (!pd->missing()) {
    // A driver event for a present drive is a repeat and is dropped. A disk arrival instead means
    // the removal was missed, so the drive is detached first and attached anew below.
    if (from_driver) {
      logger()->debug("PD{}: ignore hotplug event in state {}", pd->pd_id, pd->state_name());
      return false;
    }
    logger()->warn("PD{}: hotplugged while not removed previously; remove it first", pd->pd_id);
    int rc = pd->hot_removed();
    if (rc < 0) {
      logger()->warn("PD {}: hot-remove failed: {}", pd->pd_id, rc);
      return false;
    }
    logger()->info("PD{} hot-removed", pd->pd_id);
    ctx.record_pd(*pd);
    ctx.save_config_and_notify();
    if (pd->dg_id >= 0) {
      ctx.queue_teardown(pd);
      // Remembers that a teardown is queued, so the caller kicks even if the re-attachment then
      // fails.
      kick = true;
    }
  }
  int rc = pd->hot_plugged();
  if (rc < 0) {
    logger()->warn("PD{}: hotplug failed: {}", pd->pd_id, rc);
    return kick;
  }
  post(kEventPdHotPlugged, pd->pd_id);
  if (pd->dg_id < 0) {
    ctx.record_pd(*pd);
    ctx.save_config_and_notify();
    return kick;
  }
  ctx.record_pd(*pd);
  // Comes before the save so that a resync restarted from 0 is stored with the drive's new state.
  ctx.member_returned(pd->dg_id);
  ctx.queue_prep(pd);
  ctx.save_config_and_notify();
  return true;
}

bool pd_removed(HotplugContext& ctx, const std::string& guid) {
  logger()->debug("{}: guid '{}'", "VorlaService::handle_pd_removed", guid);
  auto pd = ctx.find_pd(guid);
  if (!pd) return false;
  pd->removal_noticed = false;
  // Stops a second report of the same removal, which would otherwise post, save and queue the
  // teardown twice.
  if (pd->missing()) {
    logger()->warn("PD{}: already missing", pd->pd_id);
    return false;
  }
  int rc = pd->hot_removed();
  if (rc < 0) {
    logger()->warn("PD{}: hot-remove failed: {}", pd->pd_id, rc);
    return false;
  }
  post(kEventPdHotRemoved, pd->pd_id);
  // The group's state follows its member now, so the save and the announcement below carry it.
  if (pd->dg_id >= 0) ctx.member_left(pd->dg_id);
  ctx.record_pd(*pd);
  ctx.save_config_and_notify();
  // A drive outside any group is recorded and saved, but has no kernel work to kick for.
  if (pd->dg_id < 0) return false;
  ctx.queue_teardown(pd);
  return true;
}

}  // namespace hotplug
}  // namespace vorla
