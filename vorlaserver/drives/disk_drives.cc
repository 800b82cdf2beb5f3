// SCSI, block-device and NVMe-over-fabrics drives (disks of the disk stack wrapped in kernel block
// devices) and the fake drive (a kernel device id only).
#include "vorlaserver/drives/disk_drives.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/crt_errno.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/kdriver_ioctl.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

// ---- Common part of the disk kinds ----

BlockBackedDrive::~BlockBackedDrive() {
  // hot_removed destroys the kernel device itself and sets kernel_id to -1, so these checks keep a
  // removed drive from being destroyed twice.
  if (!missing() && kernel_id_valid(kernel_id)) (void)ioctl_blk_destroy(handle, static_cast<uint32_t>(kernel_id));
  logger()->info("PD{} destroyed: guid {}", pd_id, guid);
}

// Returns an empty address when there is no DMA space or no valid kernel id, so the id is never
// used to look up a page before it is known to be in range.
DmaAddr BlockBackedDrive::get_doorbell_page() {
  return dma_space && kernel_id_valid(kernel_id) ? dma_space->pd_page(kernel_id) : DmaAddr{};
}

// Registers devpath with the kernel driver and stores the id it hands out. A failure marks the
// drive missing and leaves kernel_id unchanged, so callers just return the error.
int BlockBackedDrive::create_blk_device() {
  // Clearing the request also provides the terminating zero of the path: the copy below does not
  // write one, and the length check, which refuses a path as long as the field, leaves at least
  // one zero byte after it.
  std::memset(blk_req_.get(), 0, sizeof(BlkCreateRequest));
  blk_req_->queue_count = kPdMaxQueuePairs;
  if (devpath.size() >= sizeof blk_req_->path) {
    logger()->error("PD{}: device path too long for a block device: {}", pd_id, devpath);
    update_state(kForceMissing);
    return -EINVAL;
  }
  std::memcpy(blk_req_->path, devpath.data(), devpath.size());
  int rc = ioctl_blk_create(handle, blk_req_.get());
  // A successful call with an id out of range is turned into a failure, since the id is later used
  // to find the doorbell page.
  if (rc == 0 && !kernel_id_valid(blk_req_->kernel_id)) {
    logger()->error("PD{}: block device got invalid kernel id {}", pd_id, blk_req_->kernel_id);
    (void)ioctl_blk_destroy(handle, blk_req_->kernel_id);
    rc = -EIO;
  }
  if (rc != 0) {
    update_state(kForceMissing);
    // Positive codes become -EIO so that callers testing for negative values notice the failure
    // too.
    return rc < 0 ? rc : -EIO;
  }
  kernel_id = static_cast<int32_t>(blk_req_->kernel_id);
  return 0;
}

int BlockBackedDrive::refuse_small(uint64_t size_bytes) {
  logger()->error("PD{} size too small: {}", pd_id, size_bytes);
  update_state(kForceMissing);
  return -EINVAL;
}

// Last step of init_drive for the disk kinds. The callers have already run pd_usable_sectors with
// the same arguments and refused a disk that is too small, so its result is not checked again. The
// shift of 9 means blocks of 1 << 9 = 512 bytes.
int BlockBackedDrive::set_geometry(uint64_t size_bytes, int how) {
  nrq = kPdMaxQueuePairs;
  qlen = kPdQueueLenLog2;
  lba_shift = 9;
  (void)pd_usable_sectors(size_bytes, restricted_nr_sects, nr_sects);
  update_state(how);
  return 0;
}

// Negative codes count as failure; a positive one is reported as 0.
int BlockBackedDrive::reset_device() {
  int rc = ioctl_blk_reset(handle, static_cast<uint32_t>(dg_id), static_cast<uint32_t>(kernel_id));
  if (rc < 0) {
    logger()->error("Failed to reset PD{}", pd_id);
    return rc;
  }
  return 0;
}

// Goes through the operating system's path of the disk, not through kernel_id. The operation is
// checked first because the call below treats whatever is not a read as a write.
int BlockBackedDrive::internal_io(InternalIoRequest& req) {
  if (req.op != PciInternalIoRequest::kRead && req.op != PciInternalIoRequest::kWrite) {
    logger()->error("Unknown internal req type {}", req.op);
    return -1;
  }
  int rc = os_disk_rw(devpath, reinterpret_cast<void*>(req.buffer), req.offset, req.length,
                      req.op == PciInternalIoRequest::kRead);
  if (rc != 0) logger()->error("PD{}: Failed to do internal IO: {}", pd_id, rc);
  return rc;
}

int BlockBackedDrive::hot_removed() {
  // The length is bounded by the field size, so a path without a terminating zero is not read past
  // its end. After an earlier removal the request is zeroed and this string is empty.
  const std::string path(blk_req_->path, strnlen(blk_req_->path, sizeof blk_req_->path));
  // Has to be tested before update_state below, which forces the missing state and would make a
  // first removal look like a repeated one.
  if (missing()) {
    logger()->warn("PD{}/{} hotremoved in missing state", pd_id, path);
    return -platform::crt::kEalready;
  }
  update_state(kForceMissing);
  if (kernel_id_valid(kernel_id)) (void)ioctl_blk_destroy(handle, static_cast<uint32_t>(kernel_id));
  // Later checks with kernel_id_valid, in the destructor and the doorbell lookup, then skip the
  // destroyed device.
  kernel_id = -1;
  std::memset(blk_req_.get(), 0, sizeof(BlkCreateRequest));
  return 0;
}

// ---- SCSI ----

SCSIDrive::~SCSIDrive() { led_clear(); }

int SCSIDrive::init_drive(int how) {
  std::string wwid;
  uint64_t size = 0;
  // The order matters: the first call finds devpath from the guid, and the second one queries that
  // path.
  if (scsi_find_disk_by_wwid(guid, devpath) != 0 || scsi_get_dev_info(devpath, wwid, model, size, rotational) != 0) {
    update_state(kForceMissing);
    return -EINVAL;
  }
  uint64_t sects = 0;
  // Checked before the kernel device is created, so a disk that is too small leaves nothing to
  // destroy.
  if (pd_usable_sectors(size, restricted_nr_sects, sects) != 0) return refuse_small(size);
  if (create_blk_device() != 0) return -EINVAL;
  return set_geometry(size, how);
}

int SCSIDrive::hot_plugged() {
  int rc = init_drive(kRestart);
  if (rc < 0) {
    logger()->error("PD{} hot_plugged: failed to initialize drive", pd_id);
    return rc;
  }
  logger()->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath, state_name());
  return 0;
}

// ---- Block device ----

int BlockDeviceDrive::init_drive(int how) {
  // Reset first so that an early return below does not leave the id, queue values or size of an
  // earlier initialisation behind.
  kernel_id = -1;
  nrq = qlen = lba_shift = 0;
  nr_sects = 0;
  // The path follows the first 10 characters of the guid. The min keeps substr from throwing on a
  // shorter guid, which gives an empty path instead.
  const std::string path = guid.substr(std::min<size_t>(guid.size(), 10));
  // The server runs with full rights: only machine disks and images in the configured folder are opened.
  if (!blk_path_allowed(path)) {
    logger()->error("PD{}: block device path not allowed: {}", pd_id, path);
    devpath.clear();
    update_state(kForceMissing);
    return -EACCES;
  }
  devpath = path;
  // A time-out below one second still asks once.
  const uint32_t tries = std::max<uint32_t>(1, (timeout_ms + 999) / 1000);
  uint64_t size = 0;
  // The time-out is rounded up to whole tries, so 2500 ms gives 3. A reported size of 0 counts as
  // not ready and is tried again.
  for (uint32_t i = 0; i < tries; ++i) {
    if (os_get_disk_size(devpath, size) == 0 && size != 0) break;
    // A failed call may have left a value behind; zero is what tells the code after the loop that
    // no try succeeded.
    size = 0;
    os_sleep(1);
  }
  if (size == 0) {
    update_state(kForceMissing);
    return -EINVAL;
  }
  uint64_t sects = 0;
  if (pd_usable_sectors(size, restricted_nr_sects, sects) != 0) return refuse_small(size);
  if (create_blk_device() != 0) return -EINVAL;
  model = "VORLA_Generic_Blk";
  return set_geometry(size, how);
}

int BlockDeviceDrive::hot_plugged() {
  int rc = init_drive(kRestart);
  if (rc != 0) return rc;
  logger()->info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id, guid, devpath, state_name(),
                 nrq, qlen);
  return 0;
}

// ---- NVMe over fabrics ----

int NVMeFabricDrive::init_drive(int how) {
  kernel_id = -1;
  nrq = qlen = lba_shift = 0;
  nr_sects = 0;
  NVMeInventory inv;
  int rc = list_nvme_subsystems(inv);
  if (rc < 0) {
    update_state(kForceMissing);
    return rc;
  }
  // The lookup takes two steps: the guid gives the subsystem name and namespace id, and the name
  // gives the subsystem. An unknown guid is mapped to the subsystems' end iterator, so one check
  // covers both misses.
  auto w = inv.wwids.find(guid);
  auto s = w == inv.wwids.end() ? inv.subsystems.end() : inv.subsystems.find(w->second.nqn);
  if (s == inv.subsystems.end() || !s->second.namespaces.count(w->second.nsid)) {
    update_state(kForceMissing);
    return rc;
  }
  // The count check above guarantees that at() finds the namespace. The reference points into inv
  // and is valid until this method returns.
  const NVMeNamespaceInfo& ns = s->second.namespaces.at(w->second.nsid);
  devpath = ns.dev_path;
  model = s->second.model;
  logger()->debug("blk dev: {}", devpath);
  uint64_t sects = 0;
  if (pd_usable_sectors(ns.capacity, restricted_nr_sects, sects) != 0) return refuse_small(ns.capacity);
  rc = create_blk_device();
  if (rc != 0) return rc;
  rc = set_geometry(ns.capacity, how);
  if (rc != 0) return rc;
  (void)vorla_os_nvme_get_features(devpath, features);
  // Must follow the feature query, because set_vwc works from the features member. It runs on each
  // successful initialisation, including a hot plug, and a failure does not stop the drive from
  // coming up.
  if (flags & vlapi::PDF_VWC_OFF) (void)set_vwc(false);
  return 0;
}

int NVMeFabricDrive::dealloc() {
  logger()->debug("Dealloc PD{}", pd_id);
  if (missing()) {
    logger()->warn("Cannot dealloc missing PD");
    return 0;
  }
  // Without this feature bit the request is refused before anything is sent to the drive.
  if (!(features & kNvmeFeatDeallocZeroes)) {
    logger()->debug("PD{} does not support dealloc", pd_id);
    return -platform::crt::kEnotsup;
  }
  int rc = vorla_os_nvme_dealloc(devpath);
  if (rc < 0) return rc;
  logger()->debug("Dealloc PD{} done", pd_id);
  return 0;
}

int NVMeFabricDrive::get_vwc(bool& enabled) { return nvme_get_vwc(features, enabled); }

int NVMeFabricDrive::set_vwc(bool enable) { return nvme_set_vwc(features, enable); }

int NVMeFabricDrive::hot_plugged() {
  int rc = init_drive(kRestart);
  if (rc < 0) {
    logger()->error("PD{} hot_plugged: failed to init drive", pd_id);
    return rc;
  }
  logger()->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id, guid, devpath, state_name());
  return 0;
}

// ---- Fake ----

FakeDrive::FakeDrive(std::shared_ptr<VorlaHandle> h, std::shared_ptr<DMASpace> dma, std::shared_ptr<GPUDevice> gpu,
                     std::shared_ptr<VorlaLedManager> led, IPCPage* ipc, const vlapi::PhysicalDriveConfig& config)
    : VorlaPhysicalDrive(std::move(h), std::move(dma), std::move(gpu), std::move(led), ipc, config) {
  // A fake drive reserves a kernel id and creates no block device. An id out of range is given
  // back and handled as a failed allocation, which leaves the drive missing.
  int id = ioctl_alloc_id(handle);
  if (id >= 0 && !kernel_id_valid(id)) {
    logger()->error("PD{}: invalid kernel id {}", pd_id, id);
    (void)ioctl_free_id(handle, static_cast<uint32_t>(id));
    id = -EIO;
  }
  if (id < 0) {
    update_state(kForceMissing);
    return;
  }
  kernel_id = id;
  devpath = "vorladev:fake" + std::to_string(pd_id);
  model = "VORLA_Fake_PD";
  // A restricted size within the limit is rounded down to a multiple of 8 sectors, for example
  // 1003 to 1000. Zero or a value above the limit selects kFakeDriveSectors.
  nr_sects = restricted_nr_sects >= 1 && restricted_nr_sects <= kFakeDriveSectors ? restricted_nr_sects & ~uint64_t(7)
                                                                                   : kFakeDriveSectors;
  nrq = kPdMaxQueuePairs;
  qlen = kPdQueueLenLog2;
  lba_shift = 9;
  update_state(kRecompute);
  logger()->info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id, guid, state_name(), nrq, qlen);
}

FakeDrive::~FakeDrive() {
  // A drive whose id allocation failed in the constructor is missing and has no id to free.
  if (missing()) return;
  if (kernel_id_valid(kernel_id)) (void)ioctl_free_id(handle, static_cast<uint32_t>(kernel_id));
  logger()->info("PD{} destroyed", pd_id);
}

DmaAddr FakeDrive::get_doorbell_page() {
  return dma_space && kernel_id_valid(kernel_id) ? dma_space->pd_page(kernel_id) : DmaAddr{};
}

// Reports success without touching any storage, as there is none behind the drive.
int FakeDrive::dealloc() {
  logger()->debug("PD{} supports fake dealloc", pd_id);
  return 0;
}

}  // namespace vorla
