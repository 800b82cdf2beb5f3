// Virtual drive: identity numbers, the miniport life cycle (start, resume, stop, busy check) and the
// stripe-cache target of a served drive.
#include "vorlaserver/drives/virtual_drive.h"

#include <cerrno>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/drives/miniport_payloads.h"
#include "vorlaserver/drives/stripe_cache.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/miniport_service.h"
#include "vorlaserver/os/os_utils.h"

namespace vorla {

namespace {

// Cache links form chains of two in practice; a longer walk can only be a cycle.
constexpr int kMaxCacheDepth = 8;

std::string state_text(int state) { return dg_state_name(static_cast<vlapi::DriveGroupState>(state)); }

}  // namespace

// The group's id takes precedence over the one in the configuration, which is used only without a
// group. The key is built from the dg_id member, so dg_id must stay declared before vd_key in the
// class.
VorlaVirtualDrive::VorlaVirtualDrive(VorlaDriveGroup* group, const vlapi::VirtualDriveConfig& c,
                                     std::shared_ptr<VorlaHandle> h)
    : dg(group),
      dg_id(group ? group->dg_id : c.dg_id()),
      vd_id(c.vd_id()),
      vd_key(make_vd_key(dg_id, c.vd_id())),
      block_offset(c.block_offset()),
      block_num(c.block_num()),
      nqn(c.nqn()),
      model(c.model()),
      serial(c.serial()),
      fw_rev(c.fw_rev()),
      handle(std::move(h)),
      uuid(c.uuid()) {}

VorlaVirtualDrive::~VorlaVirtualDrive() = default;

// A drive without a group reports DGS_UNKNOWN, so the state tests below need no null check of
// their own.
int VorlaVirtualDrive::group_state() const { return dg ? static_cast<int>(dg->state) : vlapi::DGS_UNKNOWN; }

bool VorlaVirtualDrive::group_active() const {
  return dg_state_is_active(static_cast<vlapi::DriveGroupState>(group_state()));
}

bool VorlaVirtualDrive::group_zero_init() const { return dg && (dg->flags & vlapi::DGF_ZERO_INIT); }

int VorlaVirtualDrive::start() {
  logger()->info("DG{}: Start VD{} start", dg_id, vd_id);
  if (started) {
    logger()->warn("DG{}: VD{} already started", dg_id, vd_id);
    return 0;
  }
  // This refusal returns 0 as well, so a caller that must know whether the drive now runs has to
  // look at `started`.
  if (!group_active()) {
    logger()->warn("DG{}: Cannot start VD{} in state {}", dg_id, vd_id, state_text(group_state()));
    return 0;
  }
  if (group_zero_init()) {
    logger()->info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id, vd_id, state_text(group_state()));
    return 0;
  }
  // The record is built only after the checks, as it carries the group's state and mode at this
  // moment.
  VdCreateRecord rec = create_record();
  int r = ioctl_vd_create(handle, &rec);
  if (r != 0) {
    logger()->error("DG{}: Can not start VD{}: {}", dg_id, vd_id, r);
    return r;
  }
  started = true;
  logger()->info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
  return 0;
}

int VorlaVirtualDrive::resume() {
  logger()->debug("DG{}: Resume VD{} start", dg_id, vd_id);
  if (!started) {
    logger()->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  if (!group_active()) {
    logger()->warn("DG{}: Cannot resume VD{} in state {}", dg_id, vd_id, state_text(group_state()));
    return 0;
  }
  if (group_zero_init()) {
    logger()->info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id, vd_id, state_text(group_state()));
    return 0;
  }
  // The direct-read choice follows the group state at this call, not the state the drive was
  // started in.
  int r = ioctl_vd_resume(handle, make_resume_word(vd_key, vd_resume_direct_read(group_state())));
  if (r < 0) {
    logger()->error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, r);
    return r;
  }
  logger()->debug("DG{}: Resume VD{} end", dg_id, vd_id);
  return 0;
}

int VorlaVirtualDrive::stop() {
  logger()->info("DG{}: Stop VD{} start", dg_id, vd_id);
  if (!started) {
    logger()->warn("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  // Unlike start() and resume(), stopping does not depend on the group's state, so a drive can
  // also be stopped after its group went inactive.
  int r = ioctl_vd_destroy(handle, vd_key);
  if (r != 0) {
    logger()->error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, r);
    return r;
  }
  // Cleared only once the miniport has let the drive go; clearing it earlier would let start()
  // create a drive that still exists there.
  started = false;
  logger()->info("DG{}: Stop VD{} end", dg_id, vd_id);
  return 0;
}

bool VorlaVirtualDrive::discard_unwritten_data() {
  if (started) return false;
  if (!ioctl_vd_discard_kept(handle, vd_key)) return false;
  logger()->warn("DG{}: VD{} write-back data that was not written to the members discarded", dg_id, vd_id);
  return true;
}

int VorlaVirtualDrive::check() {
  logger()->debug("DG{}: Checking VD{}", dg_id, vd_id);
  if (!started) {
    logger()->debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  // The target is named after the served drive, so a cache drive has to follow cached_vd to find
  // it: with DG1/VD0 caching DG0/VD0, checking either one asks about dg0vd0.
  const VorlaVirtualDrive* served = cache_vd ? this : cached_vd;
  if (!served || !served->stripe_cache_active) return 0;
  return dm_stripe_cache_check_open(static_cast<uint32_t>(served->dg_id), static_cast<uint32_t>(served->vd_id));
}

int VorlaVirtualDrive::add_stripe_cache(bool clear_start) {
  // The order of these tests matters: cache_vd must be known to be set before its `started` is
  // read. They also come before the active test, so a stopped drive gives -22 even when the target
  // exists.
  if (!cache_vd) {
    logger()->error("BUG: cache_vd not set while setting up stripe-cache");
    return -EINVAL;
  }
  if (!started) {
    logger()->error("BUG: VD not started while setting up stripe-cache");
    return -EINVAL;
  }
  if (!cache_vd->started) {
    logger()->error("BUG: Cache VD not started while setting up stripe-cache");
    return -EINVAL;
  }
  if (stripe_cache_active) return 0;
  std::string disk, cache_disk;
  // The paths are passed as functions so that each try looks the disks up anew, which lets a disk
  // that appears during the wait be found.
  int r = stripe_cache_wait_disks([this] { return dev_path(); }, [this] { return cache_vd->dev_path(); }, &disk,
                                  &cache_disk);
  if (r < 0) return r;
  // Clearing must come before the target is created, so that the target meets zeros in the first
  // 4096 bytes and not what an earlier use left there. The bytes after that keep their content.
  if (clear_start) {
    r = os_zero_fill(cache_disk, 0, 4096);
    if (r < 0) return r;
  }
  // Device-mapper counts 512-byte sectors and block_num counts 4 KiB blocks, hence the factor 8:
  // 1,000 blocks give 8,000 sectors.
  r = dm_stripe_cache_create(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id), block_num * 8,
                             dg ? dg->data_drive_count() : -1, disk, cache_disk);
  if (r < 0) return r;
  stripe_cache_active = true;
  return 0;
}

int VorlaVirtualDrive::remove_stripe_cache(bool wait, float* progress) {
  if (!stripe_cache_active) return 0;
  // This only reads the progress and does not start the write-back; start_cache_flush() has to
  // come first. At 100 of 200 blocks the caller gets 0.5 and -11 and is expected to call again.
  if (wait) {
    float done = 0;
    int r = cache_flush_progress(&done);
    if (progress) *progress = done;
    if (r < 0) return r;
    // The exact comparison works because equal counts, such as 200 / 200, divide to exactly 1.
    if (done != 1.0f) return -EAGAIN;
  }
  int r = dm_stripe_cache_remove(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id));
  if (r < 0) return r;
  stripe_cache_active = false;
  return 0;
}

int VorlaVirtualDrive::start_cache_flush() {
  return dm_stripe_cache_start_flush(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id));
}

int VorlaVirtualDrive::cache_flush_progress(float* progress) {
  if (!cache_vd) {
    *progress = 1.0f;
    return 0;
  }
  return dm_stripe_cache_flush_progress(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id), progress);
}

std::string VorlaVirtualDrive::display_path() const {
  // The cache role is tested first, so it wins for a drive that has both links. A paired drive
  // whose target is not active shows an empty path, not its own disk.
  if (cached_vd) return "= Stripe Cache =";
  if (!cache_vd) return dev_path();
  if (started && stripe_cache_active)
    return stripe_cache_target_path(static_cast<uint32_t>(dg_id), static_cast<uint32_t>(vd_id));
  return "";
}

// The walk starts at the candidate: if A already has B as its cache, asking B about A visits A,
// then B itself, and returns true. The depth limit ends a walk through a loop that does not
// contain this drive.
bool VorlaVirtualDrive::cache_link_would_cycle(const VorlaVirtualDrive& cache) const {
  const VorlaVirtualDrive* v = &cache;
  for (int depth = 0; v; ++depth, v = v->cache_vd) {
    // A chain longer than any the system builds can only be an existing loop.
    if (v == this || depth >= kMaxCacheDepth) return true;
  }
  return false;
}

void VorlaVirtualDrive::warn_if_running() const {
  if (started) logger()->error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
}

// The deepest drive of the chain that is not OPTIMAL decides the result. With a degraded cache
// drive the served drive reports that state whatever its own group says; with an OPTIMAL one it
// reports its own group's.
int VorlaVirtualDrive::state_at_depth(int depth) const {
  if (cache_vd && depth < kMaxCacheDepth) {
    int s = cache_vd->state_at_depth(depth + 1);
    if (s != vlapi::DGS_OPTIMAL) return s;
  }
  return group_state();
}

int VorlaVirtualDrive::state() const { return state_at_depth(0); }

// The path is not stored in the object, so callers that need one consistent value should keep the
// returned string.
std::string VorlaVirtualDrive::dev_path() const {
  std::string path;
  (void)find_vd_disk_by_wwid(nqn, path);  // empty while the disk is not there
  return path;
}

uint64_t VorlaVirtualDrive::serial_value() const { return vd_serial_value(serial); }
// Both identifiers come from the same serial value, so a changed serial changes the two together.
std::array<uint8_t, 8> VorlaVirtualDrive::eui64() const { return vd_eui64(serial_value()); }
std::array<uint8_t, 16> VorlaVirtualDrive::nguid() const { return vd_nguid(serial_value()); }

VdCreateRecord VorlaVirtualDrive::create_record() const {
  VdCreateValues v;
  v.block_offset = block_offset;
  v.block_num = block_num;
  v.dg_id = dg_id;
  v.vd_id = vd_id;
  v.dg_state = group_state();
  // Without a group, the mode, member count and flag keep the defaults of VdCreateValues.
  if (dg) {
    v.mode = dg->mode;
    v.members = static_cast<int>(dg->members.size());
    v.any_forced_dblfwd = dg->any_forced_dblfwd;
  }
  v.nqn = nqn;
  v.model = model;
  v.serial = serial;
  v.fw_rev = fw_rev;
  return make_vd_create_record(v);
}

}  // namespace vorla
