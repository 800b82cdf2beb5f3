// NVMe PCIe drive: bring-up under the outside driver, doorbells, reset and disable, deallocation, the
// volatile write cache, internal I/O, hot-plug, and the SMART worker thread.
#include "vorlaserver/drives/nvme_pci_drive.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/crt_errno.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/server_config.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/nvme_bind.h"
#include "vorlaserver/os/os_utils.h"
#include "vorlaserver/os/sysinfo.h"
#include "wire/dblfw_setup_request.h"
#include "wire/member_timeout.h"

namespace vorla {
namespace {

// Takes a controller over from the inbox driver, copies what the outside driver reports about it
// into the drive's fields, and then works on it through ioctls addressed by kernel_id. The
// constructor and hot_plugged share init_drive, whose refusals end in init_failed, which hands the
// controller back and marks the drive missing. Doorbells go one of two ways, chosen by dblfwd: a
// GPU mapping of the controller's page, or forwarding by the driver. The SMART worker fetches into
// smart_fetched_ under smart_mutex_, and check_smart copies that into smart on its caller's
// thread.
constexpr uint32_t kMinMdtsPages = 32;
// A log2, like the maximum below: 8 means 256 entries and 15 means 32768.
constexpr uint32_t kMinQueueLenLog2 = 8;
constexpr uint32_t kMinIoQueues = 4;
constexpr uint32_t kMaxQueueLenLog2 = 15;
// NVMe places the doorbell registers 4096 bytes into BAR0; one page from there is mapped.
constexpr uint64_t kDoorbellOffset = 4096;
constexpr uint64_t kDoorbellPageSize = 4096;
// A multiple of 4096 is a whole number of blocks for both accepted block sizes, 512 and 4096.
constexpr uint64_t kInternalIoBlock = 4096;

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// An identify field may fill all n bytes without a NUL, so the length is bounded by strnlen.
std::string fixed_text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

}  // namespace

// The order matters: the drive must be bound before init_drive can query it, and unlocked before
// the worker starts. A failed bind or unlock returns early with no worker running. A failed
// init_drive is only logged, and the object lives on so that hot_plugged can query again.
NVMePCIDrive::NVMePCIDrive(std::shared_ptr<VorlaHandle> h, std::shared_ptr<DMASpace> dma,
                           std::shared_ptr<GPUDevice> gpu, std::shared_ptr<VorlaLedManager> led, IPCPage* ipc,
                           const vlapi::PhysicalDriveConfig& config)
    : VorlaPhysicalDrive(std::move(h), std::move(dma), std::move(gpu), std::move(led), ipc, config) {
  // The slot recorded when the drive was created, until the controller's own slot is found: the bay of a
  // drive that is missing at start-up can still be lit.
  const PCIAddress stored = make_pci_address(config.backup_slot_domain(), config.backup_slot_bdf() >> 16 & 0xFF,
                                             config.backup_slot_bdf() >> 8 & 0xFF, config.backup_slot_bdf() & 0xFF);
  // Bus, device and function are packed in bits 16-23, 8-15 and 0-7, so 3a:00.0 is stored as
  // 0x3A0000. Domain and address both zero mean that no slot was recorded.
  if ((config.backup_slot_bdf() != 0 || config.backup_slot_domain() != 0) && !pci_address_is_none(stored)) {
    slot_bdf = stored;
    if (led_manager) {
      led_manager->load_slot_reg(slot_bdf, -1);
      int32_t slot = -1;
      if (led_manager->slot_of_bdf(slot_bdf, slot) == 0) slot_id = slot;
    }
  }
  // The drive's own flag also forces kernel memory; the two configuration settings below turn on
  // forwarding alone.
  if (flags & vlapi::PDF_DBLFWD) {
    logger()->info("PD{}: Manually enabled doorbell forwarding", pd_id);
    dblfwd = force_kmem = true;
  } else {
    VorlaServerConfig settings;
    if (settings.get_bool("all_auto_dblfwd")) {
      logger()->info("PD{}: Enabled doorbell forwarding by config", pd_id);
      dblfwd = true;
    } else if (cpu_brand_string().find("Xeon(R)") != std::string::npos && settings.get_bool("intel_auto_dblfwd")) {
      logger()->info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id);
      dblfwd = true;
    }
  }
  (void)get_devpath_by_nqn(guid, devpath, false);
  if (bind_nvme_by_nqn(guid) < 0) {
    update_state(kForceMissing);
    return;
  }
  if (force_kmem) (void)ioctl_forcekmem_set(handle, guid);
  ns_value_ = ~0u;
  if (init_drive(0) < 0) logger()->error("{}: init_drive failed", guid);
  if (sed_unlock() < 0) {
    logger()->error("{}: SED unlock failed", guid);
    update_state(kForceMissing);
    return;
  }
  {
    // init_drive has already cleared the pause, so it is set again here: after construction,
    // fetching waits for reset_device. The lock is held while the thread starts, so the worker
    // cannot look at smart_running_ before both flags are set.
    platform::MutexLock lock(smart_mutex_);
    smart_paused_ = true;
    smart_running_ = true;
    smart_thread_ = std::thread([this] { smart_worker(); });
  }
  logger()->info("PD{} created: guid {} state {} nrq {} qlen {} lba {} to {}", pd_id, guid, state_name(), nrq, qlen,
                 lba_shift, timeout_ms);
}

NVMePCIDrive::~NVMePCIDrive() {
  if (!missing()) {
    if (dblfwd && kernel_id_valid(kernel_id)) (void)ioctl_dblfw_clear(handle, static_cast<uint32_t>(kernel_id));
    if (doorbell_map_.phys != 0 && gpu_device) gpu_device->queue_unmap(doorbell_map_.phys, kDoorbellPageSize);
  }
  led_clear();
  // The worker uses this object's members, and destroying a joinable std::thread ends the process,
  // so it is joined before the members go.
  stop_smart_worker();
  logger()->info("PD{} destroyed: guid {}", pd_id, guid);
}

// Passes rc through: a failed query gives its negative code, a refused capability gives 0 with the
// state set to missing. Callers therefore have to look at the state as well. With the facts
// zeroed, setup_doorbell finds no BAR0 address to map.
int NVMePCIDrive::init_failed(int rc) {
  std::memset(&ctrl_info_, 0, sizeof ctrl_info_);
  // A controller the outside driver already held at start has no path from the inbox list.
  if (devpath.empty()) (void)get_devpath_by_nqn(guid, devpath, true);
  (void)unbind_nvme_by_path(guid, devpath);
  update_state(kForceMissing);
  return rc;
}

// The checks come before the drive's fields are written, so a refused controller does not leave
// half of its facts mixed with the old ones.
int NVMePCIDrive::init_drive(int how) {
  std::memset(&ctrl_info_, 0, sizeof ctrl_info_);
  // At most one byte less than the field is copied into the zeroed struct, which keeps a NUL at
  // the end.
  std::memcpy(ctrl_info_.nqn, guid.data(), std::min(guid.size(), sizeof ctrl_info_.nqn - 1));
  // One try per second of the time-out, rounded up, and at least 20: 45000 ms gives 45 tries, 2500
  // ms would give 3 and is raised to 20.
  const uint32_t tries = std::max<uint32_t>(20, (timeout_ms + 999) / 1000);
  int rc = -EIO;
  for (uint32_t i = 0; i < tries; ++i) {
    rc = ioctl_pci_nvme_query(handle, &ctrl_info_);
    if (rc >= 0) break;
    os_sleep(1);
  }
  if (rc < 0) {
    logger()->error("nvme {} failed to query info", guid);
    return init_failed(rc);
  }
  const NvmeCtrlInfo& ci = ctrl_info_;
  // Compared in pages, not as the controller's log2 value: an MDTS of 4 is 2^4 = 16 pages and is
  // refused.
  if (ci.mdts_pages < kMinMdtsPages) {
    logger()->error("nvme {} has too small MDTS: {} pages", guid, ci.mdts_pages);
    return init_failed(0);
  }
  // A nonzero MPSMIN means that the controller's smallest memory page is larger than 4 KiB.
  if (ci.mpsmin != 0) {
    logger()->error("nvme {} MPSMIN is not zero({})", guid, ci.mpsmin);
    return init_failed(0);
  }
  if (ci.queue_len_log2 < kMinQueueLenLog2) {
    logger()->error("nvme {} has too small queue len: {}", guid, ci.queue_len_log2);
    return init_failed(0);
  }
  if (ci.io_queues < kMinIoQueues) {
    logger()->error("nvme {} supports too few I/O queues: {}", guid, ci.io_queues);
    return init_failed(0);
  }
  if (ci.lba_shift != 9 && ci.lba_shift != 12) {
    logger()->error("nvme {} LBA shift not supported: {}", guid, ci.lba_shift);
    return init_failed(0);
  }
  // The kernel id indexes 32 slots; a usable size of 0 leaves no room for data or the metadata copy.
  if (!kernel_id_valid(static_cast<int32_t>(ci.kernel_id))) {
    logger()->error("nvme {} has invalid kernel id: {}", guid, ci.kernel_id);
    return init_failed(0);
  }
  uint64_t sects = ci.capacity;
  if (restricted_nr_sects != 0) sects = std::min(sects, restricted_nr_sects);
  // Rounds down to a multiple of 8 sectors: 1007 becomes 1000, and anything below 8 becomes 0 and
  // is refused. A restriction of 0 means no limit.
  sects &= ~uint64_t(7);
  if (sects == 0) {
    logger()->error("nvme {} usable size too small: {} sectors", guid, ci.capacity);
    return init_failed(0);
  }

  PCIAddress bdf = kPciAddressNone;
  rc = get_slot_bdf_by_nqn(guid, bdf, true);
  // Not fatal: the slot recorded at creation, if there was one, stays in slot_bdf.
  if (rc < 0) {
    logger()->warn("Failed to get slot bdf: nqn {} rc {}", guid, rc);
  } else {
    slot_bdf = bdf;
    logger()->info("PD{} guid: {} slot bdf: {}", pd_id, guid, pci_addr_to_string(slot_bdf));
    if (led_manager) {
      led_manager->load_slot_reg(slot_bdf, -1);
      int32_t slot = -1;
      if (led_manager->slot_of_bdf(slot_bdf, slot) == 0) slot_id = slot;
    }
  }
  (void)get_devpath_by_nqn(guid, devpath, true);
  (void)get_bdf_by_nqn(guid, ctrl_address, true);
  {
    // The worker runs on its own thread and reads this copy under the lock; devpath itself is
    // written without it.
    platform::MutexLock lock(smart_mutex_);
    smart_devpath_ = devpath;
  }

  kernel_id = static_cast<int32_t>(ci.kernel_id);
  model = fixed_text(ci.model, sizeof ci.model);
  // NVMe pads its identify text with blanks. The serial is trimmed; the model keeps whatever
  // blanks it has.
  serial = trim_right(fixed_text(ci.serial, sizeof ci.serial));
  nr_sects = sects;
  nrq = ci.io_queues;
  if (nrq > kPdMaxQueuePairs) {
    logger()->warn("PD{}: {} I/O queues reported; using {}", pd_id, nrq, kPdMaxQueuePairs);
    nrq = kPdMaxQueuePairs;
  }
  // Still a log2: 10 stands for 1024 entries.
  qlen = std::min<uint32_t>(ci.queue_len_log2, kMaxQueueLenLog2);
  lba_shift = ci.lba_shift;
  timeout_ms = member_timeout_ms(ci.timeout_ms);  // the drive's own answer replaces the stored one
  ns_value_ = ci.ns_value;
  // The driver's answer can turn forwarding on but not off: a false here leaves the flags set by
  // the constructor.
  if (ci.forced_dblfw != 0) {
    dblfwd = force_kmem = true;
    logger()->info("PD{} forced doorbell forward by driver", pd_id);
  }
  update_state(how);
  (void)vorla_os_nvme_get_features(devpath, features_);
  uint8_t page[512];
  // Fetched on this thread so that smart is filled before the worker has run. A failure is logged
  // and does not fail the bring-up.
  if (vorla_os_nvme_get_smart_log(devpath, page) == 0) {
    smart = make_smart_snapshot(page);
    logger()->trace("PD{} get smart log temperature={}, critical warning={}, avail_spare={}, spare_thresh={}, wearout={}",
                    pd_id, smart.temperature, page[0], page[3], page[4], page[5]);
  } else {
    logger()->error("PD{}: Failed to get S.M.A.R.T information", pd_id);
  }
  // Has to follow the feature query, because set_vwc passes features_ on.
  if (flags & vlapi::PDF_VWC_OFF) (void)set_vwc(false);
  resume_smart();
  return 0;
}

// ---- Doorbells ----

DmaAddr NVMePCIDrive::get_doorbell_page() {
  // With forwarding the GPU writes into the drive's DMA page instead of the controller. Without a
  // DMA space or a valid kernel id the result is an empty address.
  if (dblfwd) return dma_space && kernel_id_valid(kernel_id) ? dma_space->pd_page(kernel_id) : DmaAddr{};
  return doorbell_map_;
}

// Entries in the forwarding page are 4 bytes apart, whatever stride the controller reports.
uint32_t NVMePCIDrive::doorbell_stride() { return dblfwd ? 4 : ctrl_info_.db_stride; }

void NVMePCIDrive::setup_doorbell() {
  if (dblfwd) {
    if (dg_id < 0 || dg_id > 3) {
      logger()->error("PD{} incorrect DG id: {}", pd_id, dg_id);
      update_state(kForceMissing);
      return;  // the driver forwards for groups 0..3 only
    }
    DblfwSetupRequest req{static_cast<uint32_t>(kernel_id), nrq, static_cast<uint32_t>(dg_id)};
    int rc = ioctl_dblfw_setup(handle, &req);
    if (rc != 0) {
      logger()->error("Failed to setup door bell forward for PD{}: {}", pd_id, rc);
      update_state(kForceMissing);
    }
    return;
  }
  // A second call keeps the existing mapping. A zero BAR0 address is what init_failed leaves
  // behind.
  if (doorbell_map_.phys != 0 || ctrl_info_.bar0_phys == 0) return;
  logger()->debug("PD{}: mapping doorbell address", pd_id);
  DmaAddr m;
  if (gpu_device) m = gpu_device->map_host_range(ctrl_info_.bar0_phys + kDoorbellOffset, kDoorbellPageSize, false);
  // Also taken when there is no GPU device, since m then keeps its zero address.
  if (m.phys == 0) {
    update_state(kForceMissing);
    return;
  }
  doorbell_map_ = m;
  logger()->debug("PD{}: mapped doorbell address", pd_id);
}

void NVMePCIDrive::teardown_doorbell() {
  if (dblfwd) {
    (void)ioctl_dblfw_clear(handle, ctrl_info_.kernel_id);
    return;
  }
  if (doorbell_map_.phys == 0) return;
  logger()->debug("PD{}: unmapping doorbell address", pd_id);
  if (gpu_device) gpu_device->queue_unmap(doorbell_map_.phys, kDoorbellPageSize);
  // The unmap is only queued, but the address is cleared at once: a repeated teardown does nothing
  // and the next setup maps afresh.
  doorbell_map_ = DmaAddr{};
  logger()->debug("PD{}: unmapped doorbell address", pd_id);
}

// ---- Device operations ----

int NVMePCIDrive::reset_device() {
  {
    platform::MutexLock lock(smart_mutex_);
    smart_paused_ = true;
  }
  if (dblfwd) (void)ioctl_dblfw_clear(handle, static_cast<uint32_t>(kernel_id));
  int rc = ioctl_pci_nvme_reset(handle, static_cast<uint32_t>(dg_id), static_cast<uint32_t>(kernel_id));
  if (rc < 0) {
    logger()->error("Failed to reset PD{}", pd_id);
    return rc;
  }
  if (doorbell_map_.phys == 0 && dblfwd) {
    DblfwSetupRequest req{static_cast<uint32_t>(kernel_id), nrq, static_cast<uint32_t>(dg_id)};
    (void)ioctl_dblfw_setup(handle, &req);
  }
  resume_smart();
  return 0;
}

int NVMePCIDrive::disable_device() {
  // Forwarding ends first, so the driver no longer passes doorbell writes to a controller that is
  // being disabled.
  if (dblfwd) (void)ioctl_dblfw_clear(handle, static_cast<uint32_t>(kernel_id));
  int rc = ioctl_pci_nvme_ctrler_disable(handle, static_cast<uint32_t>(kernel_id));
  if (rc < 0) {
    logger()->error("Failed to disable PD{}", pd_id);
    return rc;
  }
  return 0;
}

int NVMePCIDrive::dealloc() {
  logger()->debug("Dealloc PD{}", pd_id);
  if (missing()) {
    logger()->warn("Cannot dealloc missing PD");
    return -ENODEV;
  }
  // The bits come from init_drive and start at 0, so a drive that was never queried is refused
  // here too.
  if (!(features_ & kNvmeFeatDeallocZeroes)) {
    logger()->debug("PD{} does not support dealloc", pd_id);
    return -platform::crt::kEnotsup;
  }
  int rc = ioctl_pci_nvme_dealloc(handle, static_cast<uint32_t>(kernel_id));
  if (rc != 0) {
    logger()->error("Failed to dealloc PD{}", pd_id);
    return rc;
  }
  logger()->debug("Dealloc PD{} done", pd_id);
  return 0;
}

int NVMePCIDrive::get_vwc(bool& enabled) { return nvme_get_vwc(features_, enabled); }

int NVMePCIDrive::set_vwc(bool enable) { return nvme_set_vwc(features_, enable); }

int NVMePCIDrive::internal_io(InternalIoRequest& req) {
  req.pd_id = static_cast<uint32_t>(pd_id);
  req.kernel_id = static_cast<uint32_t>(kernel_id);
  // The controller moves whole logical blocks: a length that is not a multiple of 4096 bytes goes through
  // a zero-padded buffer (as raw disk transfers do), so a short write zeroes the rest of its last block.
  std::vector<uint8_t> bounce;
  const bool data_op = req.op == PciInternalIoRequest::kRead || req.op == PciInternalIoRequest::kWrite;
  // The ioctl gets a copy, so the caller's buffer and length are still at hand for copying the
  // data back.
  InternalIoRequest sent = req;
  if (data_op && req.length % kInternalIoBlock != 0) {
    // Without this check the rounding below could wrap around and give a buffer far too small for
    // the copy.
    if (req.length > UINT64_MAX - kInternalIoBlock) return -EINVAL;
    // Rounds up to whole 4096-byte blocks: 5000 bytes give (5000 + 4095) / 4096 = 2 blocks, or
    // 8192 bytes.
    bounce.assign((req.length + kInternalIoBlock - 1) / kInternalIoBlock * kInternalIoBlock, 0);
    if (req.op == PciInternalIoRequest::kWrite)
      std::memcpy(bounce.data(), reinterpret_cast<const void*>(req.buffer), req.length);
    sent.buffer = reinterpret_cast<uint64_t>(bounce.data());
    sent.length = bounce.size();
  }
  int rc = ioctl_pci_internal_io(handle, &sent);
  if (rc != 0) {
    logger()->error("Failed to do internal IO to PD{}: {}", pd_id, rc);
    return rc;
  }
  // Only the length asked for is copied back; the rest of the last block stays in the bounce
  // buffer.
  if (!bounce.empty() && req.op == PciInternalIoRequest::kRead)
    std::memcpy(reinterpret_cast<void*>(req.buffer), bounce.data(), req.length);
  return 0;
}

// Refuses a drive that is not missing, so a repeated plug event changes nothing.
int NVMePCIDrive::hot_plugged() {
  if (!missing()) {
    logger()->debug("PD{} hotplugged in state {}", pd_id, state_name());
    return -platform::crt::kEalready;
  }
  int rc = init_drive(kRestart);
  if (rc < 0) {
    logger()->error("{}: init_drive failed: {}", guid, rc);
    return rc;
  }
  // A self-encrypting drive comes back locked; the unlock needs the kernel id the driver just gave it.
  if (rc = sed_unlock(); rc < 0) {
    logger()->error("{}: SED unlock failed", guid);
    update_state(kForceMissing);
    // As after a removal: the id is dropped so that no slot of the kernel driver is addressed
    // through this drive.
    kernel_id = -1;
    return rc;
  }
  logger()->info("PD{} hotplugged, state {}", pd_id, state_name());
  return 0;
}

// Leaves the doorbell mapping for teardown_doorbell and the worker running, so a later hot_plugged
// does not have to start a thread.
int NVMePCIDrive::hot_removed() {
  if (missing()) {
    logger()->warn("PD{} hotremoved in missing state {}", pd_id, state_name());
    return -platform::crt::kEalready;
  }
  update_state(kForceMissing);
  kernel_id = -1;
  return 0;
}

// ---- SMART worker ----

uint32_t NVMePCIDrive::monotonic_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch()).count();
  // Never 0, because a zero smart_fetch_start_ means that no fetch is in progress.
  return std::max<uint32_t>(1, static_cast<uint32_t>(s));
}

void NVMePCIDrive::resume_smart() {
  platform::MutexLock lock(smart_mutex_);
  smart_paused_ = false;
}

bool NVMePCIDrive::smart_paused() {
  platform::MutexLock lock(smart_mutex_);
  return smart_paused_;
}

void NVMePCIDrive::set_smart_fetch_start_for_test(uint32_t s) {
  platform::MutexLock lock(smart_mutex_);
  smart_fetch_start_ = s;
}

// Holds the lock except during a fetch and while waiting. With about one pass a second, tick 0 and
// each 32nd tick after it fetch; a turn that falls in a pause is skipped, not made up, so after a
// resume up to 32 passes can go by.
void NVMePCIDrive::smart_worker() {
  logger()->debug("PD{}: SMART worker thread started", pd_id);
  platform::MutexLock lock(smart_mutex_);
  for (uint64_t tick = 0;; ++tick) {
    if (!smart_running_) {
      logger()->debug("PD{}: SMART worker thread ended", pd_id);
      return;
    }
    if (!smart_paused_ && tick % kSmartEveryTicks == 0) {
      smart_fetch_start_ = monotonic_seconds();
      // The path is copied under the lock, then the lock is released, so a command that hangs does
      // not block check_smart, which has to notice the hang.
      const std::string path = smart_devpath_;
      lock.unlock();
      logger()->trace("PD{}: Getting SMART log...", pd_id);
      uint8_t page[512];
      int rc = vorla_os_nvme_get_smart_log(path, page);
      logger()->trace("PD{}: Got SMART log: err={}", pd_id, rc);
      lock.lock();
      smart_fetch_start_ = 0;
      // A failed fetch keeps the previous snapshot.
      if (smart_running_ && rc == 0) smart_fetched_ = make_smart_snapshot(page);
    }
    // Wakes after a second, or at once when the worker is told to stop.
    platform::clock().wait_for(lock.native(), smart_cv_, std::chrono::seconds(1), [this] {
      smart_mutex_.assert_held();
      return !smart_running_;
    });
  }
}

void NVMePCIDrive::stop_smart_worker() {
  {
    platform::MutexLock lock(smart_mutex_);
    if (!smart_running_) return;
    smart_running_ = false;
  }
  smart_cv_.notify_all();
  // Joined without the lock, which the worker needs in order to see the flag and leave. The join
  // lasts until a fetch in progress returns.
  if (smart_thread_.joinable()) smart_thread_.join();
}

// Returns true only when a fetch has hung and the drive was taken out. With no fetch running it
// takes over the last good snapshot, if there is one.
bool NVMePCIDrive::check_smart() {
  logger()->trace("PD{}: Check SMART", pd_id);
  if (!pd_state_is_usable(static_cast<vlapi::PhysicalDriveState>(state))) return false;
  {
    platform::MutexLock lock(smart_mutex_);
    if (smart_fetch_start_ == 0) {
      if (smart_fetched_.valid) smart = smart_fetched_;
      return false;
    }
    // A fetch 60 seconds old is still waited for; at 61 it counts as hung.
    if (monotonic_seconds() - smart_fetch_start_ < kSmartHangSeconds) return false;
  }
  logger()->error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd_id);
  (void)hot_removed();  // refused only for a drive already missing
  queue_self_teardown();
  return true;
}

}  // namespace vorla
