// The drive family's common part: construction from the configuration, the factory by kind, device-name
// parsing, the size rule, the "vorla.blk:" path rule, LED and notifier calls, and the SED unlock.
#include "vorlaserver/drives/physical_drive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "platform/crt_errno.h"
#include "vorlaapi.pb.h"
#include "vorlaapiv2.pb.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/server_config.h"
#include "vorlaserver/core/str_util.h"
#include "vorlaserver/drives/disk_drives.h"
#include "vorlaserver/drives/nvme_pci_drive.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/nvme_query.h"
#include "vorlaserver/os/sed_unlock.h"

namespace vorla {

// The function-local static is built on the first call, so drives can reach it whatever the
// initialization order of other files. It returns one mutable object: a hook set through this
// reference is what every drive's notify_pd and queue_self_teardown see next.
DriveServices& drive_services() {
  static DriveServices s;
  return s;
}

// Assigning a fresh value empties both hooks and clears owner in place, so references obtained
// earlier stay valid.
void reset_drive_services() { drive_services() = DriveServices{}; }

// The page must have 512 readable bytes, as the copy takes the whole log without a length check.
// Bytes 1 and 2 are joined low byte first: 0x36, 0x01 gives 310 kelvin, stored as 37. A zeroed
// page gives -273.
SmartSnapshot make_smart_snapshot(const uint8_t* page) {
  SmartSnapshot s;
  std::copy_n(page, sizeof s.log, s.log);
  s.valid = true;
  s.temperature = static_cast<int16_t>(int(page[1] | (page[2] << 8)) - 273);
  return s;
}

VorlaPhysicalDrive::VorlaPhysicalDrive(std::shared_ptr<VorlaHandle> h, std::shared_ptr<DMASpace> dma,
                                       std::shared_ptr<GPUDevice> gpu, std::shared_ptr<VorlaLedManager> led,
                                       IPCPage* ipc, const vlapi::PhysicalDriveConfig& config)
    : handle(std::move(h)),
      dma_space(std::move(dma)),
      gpu_device(std::move(gpu)),
      led_manager(std::move(led)),
      ipc_page(ipc),
      pd_type(static_cast<uint32_t>(config.pd_type())),
      guid(config.guid()),
      dg_id(config.dg_id()),
      pd_id(config.pd_id()),
      flags(config.flags()),
      state(vlapi::PDS_UNKNOWN),
      rebuild_pos(config.rebuild_pos()),
      sed_key(config.sed_key()),
      timeout_ms(config.timeout_ms()),
      uuid(config.uuid()),
      restricted_nr_sects(config.restricted_nr_sects()) {
  // Doorbell forwarding is dropped here for the other kinds, so later code can test the flag
  // without checking pd_type again, even when the configuration carries it.
  if (pd_type != vlapi::PDT_NVME_PCI) flags &= ~uint32_t(vlapi::PDF_DBLFWD);
}

VorlaPhysicalDrive::~VorlaPhysicalDrive() = default;

std::shared_ptr<VorlaPhysicalDrive> VorlaPhysicalDrive::create(std::shared_ptr<VorlaHandle> handle,
                                                               std::shared_ptr<DMASpace> dma_space,
                                                               std::shared_ptr<GPUDevice> gpu_device,
                                                               std::shared_ptr<VorlaLedManager> led_manager,
                                                               IPCPage* ipc_page,
                                                               const vlapi::PhysicalDriveConfig& config) {
  // The tag carries the class as a type, since the lambda cannot be called with a bare class name.
  // All three disk kinds share this path.
  auto make_disk = [&](auto tag) -> std::shared_ptr<VorlaPhysicalDrive> {
    using Kind = typename decltype(tag)::type;
    auto pd = std::shared_ptr<Kind>(new Kind(handle, dma_space, gpu_device, led_manager, ipc_page, config));
    // init_drive runs after the shared pointer took ownership, so weak_from_this works inside it,
    // which queue_self_teardown needs. A failure skips the creation message but still hands back
    // the drive.
    if (pd->init_drive(0) == 0) {
      if (config.pd_type() == vlapi::PDT_GENERIC_BLK)
        logger()->info("PD{} created: guid {} state {} nrq {} qlen {} sects {}", pd->pd_id, pd->guid,
                       pd->state_name(), pd->nrq, pd->qlen, pd->nr_sects);
      else
        logger()->info("PD{} created: guid {} state {} nrq {} qlen {}", pd->pd_id, pd->guid, pd->state_name(),
                       pd->nrq, pd->qlen);
    }
    return pd;
  };
  switch (config.pd_type()) {
    case vlapi::PDT_NVME_PCI:
      return std::make_shared<NVMePCIDrive>(handle, dma_space, gpu_device, led_manager, ipc_page, config);
    case vlapi::PDT_FAKE:
      return std::make_shared<FakeDrive>(handle, dma_space, gpu_device, led_manager, ipc_page, config);
    case vlapi::PDT_NVME_FABRIC:
      return make_disk(std::type_identity<NVMeFabricDrive>{});
    case vlapi::PDT_SCSI:
      return make_disk(std::type_identity<SCSIDrive>{});
    case vlapi::PDT_GENERIC_BLK:
      return make_disk(std::type_identity<BlockDeviceDrive>{});
    // Callers must test for null as well as for the missing state, because an unsupported kind
    // yields no object at all.
    default:
      return nullptr;
  }
}

bool VorlaPhysicalDrive::missing() const { return state == vlapi::PDS_MISSING; }

std::string VorlaPhysicalDrive::state_name() const {
  return pd_state_name(static_cast<vlapi::PhysicalDriveState>(state));
}

PdLedTarget VorlaPhysicalDrive::get_led_target() const {
  PdLedTarget t;
  t.slot_bdf = slot_bdf;
  t.dev_bdf = ctrl_address;
  t.devpath = devpath;
  t.state = static_cast<vlapi::PhysicalDriveState>(state);
  return t;
}

// The locate flag wins over the state: while PDF_LOCATING is set, a state change does not replace
// the locate request.
void VorlaPhysicalDrive::led_update() {
  if (!led_manager) return;
  if (flags & vlapi::PDF_LOCATING) led_manager->locate_pd_led(get_led_target());
  else led_manager->update_pd_led(get_led_target());
}

void VorlaPhysicalDrive::led_clear() {
  if (led_manager) led_manager->clear_pd_led(get_led_target());
}

void VorlaPhysicalDrive::notify_pd() {
  // Calling an empty std::function throws, hence the test before the call.
  if (drive_services().notify_change) drive_services().notify_change(vlapiv2::VORLA_PD);
}

void VorlaPhysicalDrive::queue_self_teardown() {
  if (!drive_services().queue_teardown) return;
  // During construction no shared owner exists yet; nothing can have been mapped then.
  if (auto self = weak_from_this().lock()) drive_services().queue_teardown(self);
}

int VorlaPhysicalDrive::nvme_get_vwc(uint64_t features, bool& enabled) {
  // Cleared before the feature test, so a controller without the cache reports it as off rather
  // than leaving the caller's old value.
  enabled = false;
  if (!(features & kNvmeFeatVolatileCache)) return 0;
  int rc = vorla_os_nvme_get_vwc(devpath, enabled);
  if (rc != 0) logger()->error("Failed to get VWC of PD{}: {}", pd_id, rc);
  return rc;
}

int VorlaPhysicalDrive::nvme_set_vwc(uint64_t features, bool enable) {
  // This is the 129 the header documents, not Linux's own ENOTSUP, which is 95.
  if (!(features & kNvmeFeatVolatileCache)) return -platform::crt::kEnotsup;
  int rc = vorla_os_nvme_set_vwc(devpath, enable);
  if (rc != 0) {
    logger()->error("Failed to disable VWC of PD{}: {}", pd_id, rc);
    return rc;
  }
  // Set after the device accepted the command, so a failed attempt leaves the flags as they were.
  flags |= vlapi::PDF_VWC_OFF;
  return 0;
}

// Node 0 is a real node, so every "unknown" case is reported as -1, including a failed lookup.
int VorlaPhysicalDrive::numa_node() const {
  if (pd_type != vlapi::PDT_NVME_PCI || !pd_state_is_usable(static_cast<vlapi::PhysicalDriveState>(state)))
    return -1;
  int32_t node = -1;
  if (os_get_numa_node(devpath, node) < 0) return -1;
  return node;
}

int VorlaPhysicalDrive::sed_unlock() {
  // Without a key the function returns before handle or kernel_id is used.
  if (sed_key.empty()) return 0;
  return sed_unlock_drive(handle, static_cast<uint32_t>(kernel_id), sed_key);
}

int pd_usable_sectors(uint64_t size_bytes, uint64_t restricted, uint64_t& nr_sects) {
  // This bound also keeps the subtraction below from wrapping around. On refusal nr_sects is left
  // untouched.
  if (size_bytes <= kPdMinDiskBytes) return -EINVAL;
  // For a disk of 134217728 bytes, 67108864 remain after the reserve, which is 131072 sectors.
  uint64_t sects = (size_bytes - kPdMetaReserveBytes) / 512;
  if (restricted != 0) sects = std::min(sects, restricted);
  // Rounding down to 8 sectors puts the metadata area, which starts at nr_sects x 512, on a
  // 4096-byte boundary. A restriction of 1001 gives 1000; one below 8 gives 0 with a successful
  // result, and usable_size_fits then refuses the drive.
  nr_sects = sects & ~uint64_t(7);
  return 0;
}

// ---- "vorla.blk:" paths ----

namespace {

// rfind with position 0 can match at the start alone, so it is a prefix test.
bool is_windows_device_text(const std::string& p) { return p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0; }

}  // namespace

bool blk_path_allowed_in(const std::string& path, const std::string& folder) {
  // Device texts pass before the folder is looked at, so they are accepted even with an empty
  // setting.
  if (is_windows_device_text(path)) return true;
  namespace fs = std::filesystem;
  if (folder.empty() || path.empty()) return false;
  fs::path p(path);
  if (!p.is_absolute()) return false;
  std::error_code ec;
  // canonical requires the folder to exist. The error_code form turns a missing or unreadable
  // folder into a refusal instead of an exception.
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  // Resolves every existing component (symbolic links included) and folds "." and "..".
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto r = root.begin();
  auto q = real.begin();
  // Comparing whole components matters: as plain text, /srv/images2/a would seem to start with
  // /srv/images. The end test on q must come before it is dereferenced.
  for (; r != root.end(); ++r, ++q) {
    if (q == real.end() || *q != *r) return false;
  }
  return q != real.end();  // strictly inside, not the folder itself
}

bool blk_path_allowed(const std::string& path) {
  // Answers device texts without building the settings object.
  if (is_windows_device_text(path)) return true;
  VorlaServerConfig settings;
  return blk_path_allowed_in(path, settings.get_string("blk_image_dir"));
}

// ---- Device names ----

int parse_pd_path(const std::string& name, std::string& devpath, int& pd_type, const NVMeInventory* inventory) {
  auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
  if (starts("vorla.nvmeof:")) {
    pd_type = vlapi::PDT_NVME_FABRIC_NS;
    return 0;
  }
  if (starts("vorla.fake:")) {
    pd_type = vlapi::PDT_FAKE;
    devpath = "vorladev:fake";
    return 0;
  }
  if (starts("vorla.blk:")) {
    // 10 is the length of the prefix "vorla.blk:". An empty rest skips the checks below and
    // succeeds with an empty devpath.
    std::string path = name.substr(10);
    if (!path.empty() && !blk_path_allowed(path)) {
      logger()->error("Block device path not allowed: {}", path);
      return -EACCES;
    }
    // A host file must exist and be an image file or a block device: anything else (a FIFO would block
    // its reader) names no drive.
    if (!path.empty() && !is_windows_device_text(path)) {
      // stat follows symbolic links, so the type test looks at the target. Any stat failure is
      // reported as -ENOENT, whatever errno says.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        logger()->error("Block device path not found: {}", path);
        return -ENOENT;
      }
      if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        logger()->error("Block device path is not an image file or a block device: {}", path);
        return -EINVAL;
      }
    }
    // Both outputs are written after the last check, so a refused name leaves the caller's values
    // alone.
    pd_type = vlapi::PDT_GENERIC_BLK;
    devpath = path;
    return 0;
  }
  if (starts("t10.") || starts("naa.")) {
    // The kind is set before the lookup, so it is already changed when the lookup fails.
    pd_type = vlapi::PDT_SCSI;
    return scsi_find_disk_by_wwid(name, devpath);
  }
  // Declared at function scope because inventory may point to it until the function returns.
  NVMeInventory fresh;
  if (!inventory) {
    int rc = list_nvme_subsystems(fresh);
    if (rc < 0) return rc;
    inventory = &fresh;
  }
  auto kind_of = [](const NVMeSubsystemInfo& s) {
    return s.is_fabric_only() ? vlapi::PDT_NVME_FABRIC : vlapi::PDT_NVME_PCI;
  };
  // An NQN names a whole subsystem, so its first namespace supplies the path. A subsystem without
  // namespaces still succeeds and leaves devpath unchanged. An unknown NQN is not logged, unlike
  // an unknown WWID.
  if (starts("nqn.")) {
    auto it = inventory->subsystems.find(name);
    if (it == inventory->subsystems.end()) return -ENOENT;
    pd_type = kind_of(it->second);
    if (!it->second.namespaces.empty()) devpath = it->second.namespaces.begin()->second.dev_path;
    return 0;
  }
  auto w = inventory->wwids.find(name);
  // The WWID leads to an NQN and namespace id, and the NQN to the subsystem. If either step finds
  // nothing, s is the end iterator and one error path covers both.
  auto s = w == inventory->wwids.end() ? inventory->subsystems.end() : inventory->subsystems.find(w->second.nqn);
  if (s == inventory->subsystems.end()) {
    logger()->error("Cannot find the WWID: {}", quote_input(name));
    return -ENOENT;
  }
  pd_type = kind_of(s->second);
  auto ns = s->second.namespaces.find(w->second.nsid);
  // A namespace id the subsystem does not list still returns 0 with devpath unchanged, so callers
  // should pass in an empty string to tell this case apart.
  if (ns != s->second.namespaces.end()) devpath = ns->second.dev_path;
  return 0;
}

// A count of 40 reads 32 entries and a count of -5 reads none. An entry of 32 or more is skipped
// without ending the loop; order and duplicates are kept.
std::vector<int> rebuilding_slots(const IPCPage& page) {
  std::vector<int> out;
  // The kernels write the count; never read past the 32 entries whatever it says.
  int32_t n = std::clamp<int32_t>(page.rebuild_count, 0, kIpcMaxSlots);
  for (int32_t i = 0; i < n; ++i) {
    if (page.rebuild_slots[i] < kIpcMaxSlots) out.push_back(page.rebuild_slots[i]);
  }
  return out;
}

}  // namespace vorla
