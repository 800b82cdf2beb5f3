// Drive group: creation and restore rules, geometry, membership, the state, the miniport requests, the
// pending record and the virtual-drive list.
#include "vorlaserver/drives/drive_group.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/core/event_db.h"
#include "vorlaserver/core/task_group.h"
#include "vorlaserver/drives/dg_publish.h"
#include "vorlaserver/drives/dg_state_rule.h"
#include "vorlaserver/drives/miniport_payloads.h"
#include "vorlaserver/drives/nvme_pci_drive.h"
#include "vorlaserver/drives/physical_drive.h"
#include "vorlaserver/drives/virtual_drive.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/gpu/gpu_resources.h"
#include "vorlaserver/os/miniport_service.h"
#include "wire/raid_level.h"

namespace vorla {

namespace {

constexpr uint64_t kSyncDone = std::numeric_limits<uint64_t>::max();
constexpr int kMaxVdsPerGroup = 8;  // virtual-drive ids 0..7 in the miniport
constexpr uint32_t kFirstGroupQp = 2080;
constexpr int kGroupQueues = 128;

using PdPtr = std::shared_ptr<VorlaPhysicalDrive>;

// Runs job(pd) for every member in parallel and joins them. True when every job returned 0.
bool run_member_jobs(const std::vector<PdPtr>& members, int (*job)(const PdPtr&)) {
  TaskGroup tasks;
  bool all_ok = true;
  for (const auto& pd : members) {
    try {
      tasks.add([pd, job] { return job(pd); });
    } catch (const std::system_error&) {
      // No thread to be had: do this member's job here instead.
      all_ok = job(pd) == 0 && all_ok;
    }
  }
  // wait_all gives the last non-zero result; any non-zero means some job failed.
  return tasks.wait_all() == 0 && all_ok;
}

void post_state_event(int32_t dg_id, uint32_t new_state, uint32_t old_state) {
  int code = dg_state_event_code(static_cast<int>(new_state));
  if (code < 0) return;
  auto db = VorlaEventDB::instance();
  if (!db) return;
  (void)db->add_event(static_cast<uint64_t>(code),
                      {{"dg_id", std::to_string(dg_id)},
                       {"st_old", dg_state_name(static_cast<vlapi::DriveGroupState>(old_state))}});
}

bool name_size_ok(const std::string& s, size_t max) { return !s.empty() && s.size() <= max; }

// Doorbell forwarding forced by the outside driver (its controller record says so): NVMe PCIe drives only.
bool forced_dblfwd(const VorlaPhysicalDrive& pd) {
  auto* nvme = dynamic_cast<const NVMePCIDrive*>(&pd);
  return nvme && nvme->ctrl_info().forced_dblfw != 0;
}

// Reads may discard blocks by SGL Bit Buckets (the controller says so): NVMe PCIe drives only.
bool bit_bucket_reads(const VorlaPhysicalDrive& pd) {
  auto* nvme = dynamic_cast<const NVMePCIDrive*>(&pd);
  return nvme && (nvme->features() & kNvmeFeatSglBitBucket) != 0;
}

}  // namespace

DgCcHooks& dg_cc_hooks() {
  static DgCcHooks hooks;
  return hooks;
}

DgCreateArgs dg_create_args(const vlapi::DriveGroupConfig& c) {
  DgCreateArgs a;
  a.dg_id = c.dg_id();
  a.mode = c.mode();
  a.block_num = c.block_num();
  a.flags = c.flags();
  a.uuid = c.uuid();
  a.sync_pos = c.sync_pos();
  a.init_type = c.init_type();
  a.rebuild_speed = c.rebuild_speed();
  return a;
}

// ---- Creation ----------------------------------------------------------------------------------------------

std::shared_ptr<VorlaDriveGroup> VorlaDriveGroup::create(DgCreateArgs args) {
  const int32_t id = args.dg_id;
  logger()->info("DG{}: Create DG{} start", id, id);
  uint32_t& flags = args.flags;
  if (flags & vlapi::DGF_INCONSISTENT) {
    // Flags and position stay as stored.
  } else if (flags & vlapi::DGF_DIRTY) {
    // In use and not shut down cleanly: start over, and resynchronise redundant data.
    args.sync_pos = 0;
    if (!(flags & vlapi::DGF_INIT) && raid_level(args.mode).redundant()) flags |= vlapi::DGF_RESYNC;
  } else {
    flags |= vlapi::DGF_DIRTY;
  }

  bool rotational = false;
  for (const auto& pd : args.members) rotational = pd->is_rotational() || rotational;

  if (flags & vlapi::DGF_INIT) {
    if (args.sync_pos == 0 && args.init_type == vlapi::DGIT_DEFAULT && !rotational) {
      if (args.origin == DgOrigin::kRestored) {
        // Deallocating now would erase what the group's virtual drives hold; the GPU initialises instead.
        logger()->info("DG{}: Restored DG keeps its data; no fast initialization", id);
      } else if (run_member_jobs(args.members, &dg_dealloc_member_task)) {
        args.sync_pos = kSyncDone;
        flags &= ~static_cast<uint32_t>(vlapi::DGF_INIT | vlapi::DGF_ZERO_INIT);
      }
    }
    if ((flags & vlapi::DGF_INIT) && (args.init_type == vlapi::DGIT_FOREGROUND ||
                                      (args.init_type == vlapi::DGIT_DEFAULT && rotational))) {
      flags |= vlapi::DGF_ZERO_INIT;
    }
  }

  run_member_jobs(args.members, &dg_reset_member_task);  // results ignored: reset logs its own failures
  logger()->info("DG{}: Create DG{} end", id, id);
  return std::shared_ptr<VorlaDriveGroup>(new VorlaDriveGroup(std::move(args)));
}

VorlaDriveGroup::VorlaDriveGroup(DgCreateArgs&& a)
    : dg_id(a.dg_id),
      mode(a.mode),
      parity_count(raid_level(a.mode).parity),
      block_num(a.block_num),
      free_block_num(a.block_num),
      state(vlapi::DGS_UNKNOWN),
      members(std::move(a.members)),
      ipc_page(a.ipc_page),
      handle(std::move(a.handle)),
      flags(a.flags),
      rebuild_speed(a.rebuild_speed),
      sync_pos(a.sync_pos),
      uuid(a.uuid) {
  for (const auto& pd : members) any_forced_dblfwd = forced_dblfwd(*pd) || any_forced_dblfwd;
  if (flags & vlapi::DGF_SKIP_HEAD_STRIPE) {
    int d = data_drive_count();
    uint64_t head = d > 0 ? std::min<uint64_t>(static_cast<uint64_t>(d), free_block_num) : 0;
    used_block_num += head;
    free_block_num -= head;
  }
  publish();
}

VorlaDriveGroup::~VorlaDriveGroup() = default;

// ---- State and publishing -------------------------------------------------------------------------------

// The state rule over the members as given, with the group's own holds on its flags `f` (below).
DgStateOutcome VorlaDriveGroup::apply_rule(uint32_t f, std::vector<DgMemberView> views) const {
  // A parity group that lost a member while it initialised. The rows it initialised, and every row written
  // meanwhile, are consistent (writes there compute their parity from the whole row); the other rows hold
  // nothing written. The member missed writes the kernels served without it, so it comes back only through
  // a rebuild. While it is out the initialisation rule keeps the group OFFLINE; once it is back it is rebuilt
  // first, and the initialisation then goes on from its position. Seen as stale with the initialisation
  // flag, the rule would fail the group instead, and with it what was written.
  const uint32_t init_bits = vlapi::DGF_INIT | vlapi::DGF_ZERO_INIT;
  bool stale_out = false, stale_back = false;
  const bool init_parity = parity_count > 0 && (f & vlapi::DGF_INIT) &&
                           !(f & (vlapi::DGF_RESYNC | vlapi::DGF_RESCUE | vlapi::DGF_INCONSISTENT));
  for (const auto& v : views) {
    if (!v.stale) continue;
    (v.state == vlapi::PDS_REBUILD ? stale_back : stale_out) = true;
  }
  const bool init_first = init_parity && stale_back && !stale_out;
  if (init_parity && !init_first) {
    for (auto& v : views) v.stale = false;  // out (or waiting for another one): OFFLINE, as initialising
  }
  // A RAID10 to resynchronise (after an unclean end) with a member back that missed writes. Its resync
  // copies each primary copy onto its mirror and nothing more, so it would leave the member's primary half
  // as it was and then count the member as rebuilt. The member is rebuilt from its partner first; the
  // resync follows, from position 0 as it stood.
  const bool resync_after = mode == vlapi::DGM_RAID10 && (f & vlapi::DGF_RESYNC) && stale_back &&
                            !(f & (vlapi::DGF_INIT | vlapi::DGF_RESCUE | vlapi::DGF_INCONSISTENT));
  const uint32_t held = init_first ? init_bits : resync_after ? uint32_t(vlapi::DGF_RESYNC) : 0u;
  DgStateOutcome out = compute_dg_state(dg_id, mode, f & ~held, views);
  if (held && out.state != vlapi::DGS_FAILED) out.flags |= f & held;
  return out;
}

std::vector<DgMemberView> VorlaDriveGroup::member_views() const {
  std::vector<DgMemberView> views;
  views.reserve(members.size());
  for (const auto& pd : members)
    views.push_back({static_cast<int>(pd->state), (pd->flags & vlapi::PDF_DEGRADED) != 0});
  return views;
}

uint32_t VorlaDriveGroup::state_if_taken_back(const std::vector<PdPtr>& current) const {
  std::vector<DgMemberView> views = member_views();
  for (size_t i = 0; i < members.size(); ++i) {
    if (std::find(current.begin(), current.end(), members[i]) != current.end()) views[i] = {vlapi::PDS_ONLINE, false};
  }
  const uint32_t f = flags & ~static_cast<uint32_t>(vlapi::DGF_INCONSISTENT | vlapi::DGF_RESCUE);
  return static_cast<uint32_t>(apply_rule(f, std::move(views)).state);
}

uint32_t VorlaDriveGroup::update_state() {
  resync_restart = false;
  DgStateOutcome out = apply_rule(flags, member_views());
  flags = out.flags;
  uint32_t next = static_cast<uint32_t>(out.state);
  if (next != state) {
    logger()->info("DG{}: state {} -> {}", dg_id, dg_state_name(static_cast<vlapi::DriveGroupState>(state)),
                   dg_state_name(static_cast<vlapi::DriveGroupState>(next)));
    uint32_t old = state;
    state = next;
    post_state_event(dg_id, next, old);
  }
  return state;
}

void VorlaDriveGroup::publish() {
  DgPublishValues v;
  v.mode = static_cast<uint16_t>(mode);
  v.block_num = block_num;
  const bool was_active = dg_state_is_active(static_cast<vlapi::DriveGroupState>(state));
  uint32_t st = update_state();
  v.active = dg_state_is_active(static_cast<vlapi::DriveGroupState>(st));
  if (v.active) {
    v.state = static_cast<uint16_t>(st);
    v.position = sync_pos;
    uint8_t policy = 0;
    uint64_t pos = 0;
    const auto& cc = dg_cc_hooks().current_check;
    if ((st == vlapi::DGS_OPTIMAL || st == vlapi::DGS_PARTIALLY_DEGRADED) && cc && cc(dg_id, policy, pos)) {
      v.cc_policy = policy;
      v.position = pos;
    }
    v.readonly = flags & vlapi::DGF_READONLY;
    v.zero_init = flags & vlapi::DGF_ZERO_INIT;
    v.rebuild_speed = static_cast<uint8_t>(rebuild_speed);
    for (const auto& pd : members) {
      v.members.push_back(make_ipc_dg_member(pd->kernel_id, static_cast<int>(pd->state), static_cast<int>(pd->pd_type),
                                             pd->is_rotational(), forced_dblfwd(*pd), bit_bucket_reads(*pd),
                                             pd->lba_shift, pd->qlen, pd->namespace_id()));
    }
  }
  if (ipc_page && dg_id >= 0 && dg_id < kIpcMaxGroups) write_dg_record(ipc_page->dg_pending[dg_id], v);
  // An active group goes on without its members that are out: they need a rebuild when they return. So do
  // the members a parity group lost as it went out of service: until this publish the kernels kept serving
  // it, writing around the first of them (parity in place of their blocks).
  if (!v.active && (parity_count == 0 || !was_active)) return;
  // The one member whose loss takes a parity group out of service (more members out than its parity
  // covers) missed no write: until it left the group wrote through it, and from then on the group takes
  // none. It is stale like the others, but its whole content counts as current, for rescue mode and the
  // forced way back. Two that leave together cannot be told apart (the kernels may have written around
  // either first), nor one that leaves while the kernels could still write around it: none counts then.
  std::vector<PdPtr> leaving;
  int out = 0;
  for (const auto& pd : members) {
    if (pd->state == vlapi::PDS_ONLINE || pd->state == vlapi::PDS_REBUILD) continue;
    ++out;
    if (!(pd->flags & vlapi::PDF_DEGRADED)) leaving.push_back(pd);
  }
  for (const auto& pd : members) pd->mark_needs_rebuild();
  if (v.active || out <= parity_count || leaving.empty()) return;
  if (leaving.size() == 1) {
    leaving[0]->rebuild_pos = kRebuildDone;
    logger()->info("DG{}/PD{}: left as the group went out of service; it holds the group's data", dg_id,
                   leaving[0]->pd_id);
    return;
  }
  std::string names;
  for (const auto& pd : leaving) names += (names.empty() ? "PD" : ", PD") + std::to_string(pd->pd_id);
  logger()->warn("DG{}: {} left together as the group went out of service; which of them holds the group's "
                 "data cannot be told",
                 dg_id, names);
}

// ---- Geometry ---------------------------------------------------------------------------------------------

int VorlaDriveGroup::data_drive_count() const {
  return dg_data_drive_count(mode, static_cast<int>(members.size()));
}

uint64_t VorlaDriveGroup::align_vd_size(uint64_t bytes) const {
  int d = data_drive_count();
  if (d <= 0) return 0;
  const uint64_t unit = static_cast<uint64_t>(d) * 4096;
  uint64_t k = bytes / unit + (bytes % unit ? 1 : 0);
  if (k > std::numeric_limits<uint64_t>::max() / unit) return 0;  // the rounded size does not fit
  if (bytes % unit) logger()->info("Align VD size from {} bytes to {} bytes", bytes, k * unit);
  return k * unit / 4096;
}

uint64_t VorlaDriveGroup::pd_sectors() const {
  const RaidLevel level = raid_level(mode);
  if (!level.known()) {
    logger()->error("Unknown DG{} mode: {}", dg_id, mode);
    return 0;
  }
  return level.member_share(static_cast<int>(members.size()), block_num) * 8;
}

uint64_t VorlaDriveGroup::sync_end_pos() const {
  // Zeroing walks every member block; a resync only the primary copies (RAID10: the first half).
  uint64_t s = pd_sectors();
  return (flags & vlapi::DGF_ZERO_INIT) ? s : s / raid_level(mode).member_split;
}

// ---- Lookups ----------------------------------------------------------------------------------------------

std::shared_ptr<VorlaPhysicalDrive> VorlaDriveGroup::find_pd_by_slot(int32_t kernel_id) const {
  for (const auto& pd : members)
    if (pd->kernel_id == kernel_id) return pd;
  return nullptr;
}

std::shared_ptr<VorlaVirtualDrive> VorlaDriveGroup::find_vd(int32_t vd_id) const {
  auto it = vds.find(vd_id);
  return it == vds.end() ? nullptr : it->second;
}

std::shared_ptr<VorlaVirtualDrive> VorlaDriveGroup::find_vd_by_block(uint64_t block) const {
  for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
    const auto& vd = it->second;
    if (vd->block_offset <= block) return block - vd->block_offset < vd->block_num ? vd : nullptr;
  }
  return nullptr;
}

// ---- Progress and settings --------------------------------------------------------------------------------

void VorlaDriveGroup::finish_sync() {
  if (!resync_restart) sync_pos = kSyncDone;
  flags &= ~static_cast<uint32_t>(vlapi::DGF_INIT | vlapi::DGF_RESYNC | vlapi::DGF_ZERO_INIT);
  for (const auto& pd : members)
    if (pd->state == vlapi::PDS_REBUILD) pd->finish_rebuild();
  if (dg_cc_hooks().clear_dg_error) dg_cc_hooks().clear_dg_error(dg_id);
}

bool VorlaDriveGroup::set_rebuild_speed(int speed) {
  if (speed == rebuild_speed) return false;
  rebuild_speed = speed;
  if (state == vlapi::DGS_RECOVERY || state == vlapi::DGS_INIT || state == vlapi::DGS_RESYNC) return true;
  return ipc_page && dg_id >= 0 && dg_id < kIpcMaxGroups && ipc_page->dg_active[dg_id].cc_policy != 0;
}

// ---- Membership -------------------------------------------------------------------------------------------

int VorlaDriveGroup::replace_pd(std::shared_ptr<VorlaPhysicalDrive> old_pd, std::shared_ptr<VorlaPhysicalDrive> new_pd) {
  auto it = std::find_if(members.begin(), members.end(), [&](const PdPtr& m) { return m->guid == old_pd->guid; });
  if (it == members.end()) return -ENOENT;
  new_pd->join_dg(dg_id, true);
  int r = new_pd->reset();
  if (r != 0) {
    new_pd->leave_dg();
    return r;
  }
  old_pd->leave_dg();
  *it = std::move(new_pd);
  return 0;
}

void VorlaDriveGroup::replace_pd_at(std::shared_ptr<VorlaPhysicalDrive> pd, int32_t index) {
  pd->join_dg(dg_id, true);
  (void)pd->reset();
  size_t at = std::min<size_t>(static_cast<size_t>(std::max(index, 0)), members.size());
  members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), std::move(pd));
}

int VorlaDriveGroup::remove_pd(std::shared_ptr<VorlaPhysicalDrive> pd) {
  auto it = std::find_if(members.begin(), members.end(), [&](const PdPtr& m) { return m->guid == pd->guid; });
  if (it == members.end()) return -ENOENT;
  int index = static_cast<int>(it - members.begin());
  (*it)->leave_dg();
  members.erase(it);
  return index;
}

// ---- Kernel life cycle ------------------------------------------------------------------------------------

int VorlaDriveGroup::start() {
  logger()->info("DG{}: Start DG{} start", dg_id, dg_id);
  DgCreateRequest req = make_dg_create_request(block_num, dg_id);
  int r = ioctl_dg_create(handle, &req);
  if (r != 0) {
    logger()->error("DG{}: Can not create DG in kernel module: {}", dg_id, r);
    return r;
  }
  logger()->info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id, dg_id,
                 raid_level_name(static_cast<vlapi::DriveGroupMode>(mode)), block_num * 4096);
  return 0;
}

int VorlaDriveGroup::stop() {
  logger()->info("DG{}: Stop DG{} start", dg_id, dg_id);
  int r = ioctl_dg_destroy(handle, dg_id);
  if (r != 0) {
    logger()->error("DG{}: Can not destroy DG in kernel module", dg_id);
    return r;
  }
  logger()->info("DG{}: Stop DG{} end", dg_id, dg_id);
  return 0;
}

int VorlaDriveGroup::reset() {
  logger()->info("DG{}: Reset DG{} start", dg_id, dg_id);
  int r = ioctl_dg_reset(handle, dg_id);
  if (r < 0) {
    logger()->error("DG{}: Can not reset DG in kernel module", dg_id);
    return r;
  }
  logger()->info("DG{}: Reset DG{} end", dg_id, dg_id);
  return 0;
}

int VorlaDriveGroup::remove() {
  logger()->info("DG{}: Delete DG{} start", dg_id, dg_id);
  if (!vds.empty()) {
    logger()->error("DG{}: Deleting DG which contains VD", dg_id);
    return -EBUSY;
  }
  for (const auto& pd : members) pd->leave_dg();
  members.clear();
  if (ipc_page && dg_id >= 0 && dg_id < kIpcMaxGroups) ipc_page->dg_pending[dg_id].member_count = 0;
  if (dg_cc_hooks().clear_dg_error) dg_cc_hooks().clear_dg_error(dg_id);
  logger()->info("DG{}: Delete DG{} end", dg_id, dg_id);
  return 0;
}

int VorlaDriveGroup::flush_vwc() {
  std::vector<PdPtr> to_flush;
  for (const auto& pd : members) {
    if (!pd_state_is_active(static_cast<vlapi::PhysicalDriveState>(pd->state))) continue;
    bool on = false;
    (void)pd->get_vwc(on);  // only the reported setting counts
    if (!on) {
      logger()->debug("DG{}: PD{} vwc not enabled; skip flush", dg_id, pd->pd_id);
      continue;
    }
    logger()->info("DG{}: flush vwc-on PD{}", dg_id, pd->pd_id);
    to_flush.push_back(pd);
  }
  return run_member_jobs(to_flush, &dg_flush_member_task) ? 0 : -1;
}

// ---- Virtual drives ---------------------------------------------------------------------------------------

std::shared_ptr<VorlaVirtualDrive> VorlaDriveGroup::create_vd(const vlapi::VirtualDriveConfig& c) {
  const int32_t v = c.vd_id();
  logger()->info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id, v, v, c.block_num(),
                 c.block_num() * 4096);
  if (!name_size_ok(c.nqn(), 222) || !name_size_ok(c.model(), 40) || !name_size_ok(c.serial(), 20) ||
      !name_size_ok(c.fw_rev(), 8)) {
    logger()->error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  if (c.block_offset() != used_block_num) {
    logger()->error("DG{}: VD{} block offset {} != {}", dg_id, v, c.block_offset(), used_block_num);
    return nullptr;
  }
  // The callers check these; a drive past the group's end or on a held id would corrupt the block map.
  if (c.block_num() == 0 || c.block_num() > free_block_num) {
    logger()->error("DG{}: VD{} size {} blocks does not fit, free {} blocks", dg_id, v, c.block_num(),
                    free_block_num);
    return nullptr;
  }
  if (v < 0 || v >= kMaxVdsPerGroup || vds.count(v)) {
    logger()->error("DG{}: Invalid or existing VD id {}", dg_id, v);
    return nullptr;
  }
  auto vd = std::make_shared<VorlaVirtualDrive>(this, c, handle);
  logger()->info("VD{}: offb {} lenb {}", v, vd->block_offset, vd->block_num);
  free_block_num -= vd->block_num;
  used_block_num += vd->block_num;
  last_vd_id = std::max(last_vd_id, v);
  vds[v] = vd;
  logger()->info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id, v, dg_id, free_block_num,
                 free_block_num * 4096);
  return vd;
}

std::string VorlaDriveGroup::make_vd_serial(int32_t vd_id, uint64_t blocks) const {
  std::vector<std::string> guids;
  guids.reserve(members.size());
  for (const auto& pd : members) guids.push_back(pd->guid);
  return vd_serial_text(mode, guids, vd_id, blocks);
}

int VorlaDriveGroup::delete_vd(int32_t vd_id) {
  logger()->info("DG{}: Delete VD{} start", dg_id, vd_id);
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    logger()->error("DG{}: Can not remove nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  if (it->second->started) {
    logger()->error("DG{}: Can not remove VD{} still running in kernel module", dg_id, vd_id);
    return -EBUSY;
  }
  free_block_num += it->second->block_num;
  used_block_num -= it->second->block_num;
  vds.erase(it);
  // Drives are deleted from the highest id down; the highest id held is the one left.
  last_vd_id = vds.empty() ? -1 : vds.rbegin()->first;
  logger()->info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id, vd_id, free_block_num * 4096);
  return 0;
}

int VorlaDriveGroup::stop_vd(int32_t vd_id) {
  auto vd = find_vd(vd_id);
  if (!vd) {
    logger()->error("DG{}: Can not stop nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  return vd->stop();
}

int VorlaDriveGroup::check_vd(int32_t vd_id) {
  auto vd = find_vd(vd_id);
  if (!vd) {
    logger()->error("DG{}: Can not check nonexistent VD{}", dg_id, vd_id);
    return -1;
  }
  return vd->check();
}

// ---- Configuration values ---------------------------------------------------------------------------------

PdConfigValues pd_config_values(const VorlaPhysicalDrive& pd) {
  PdConfigValues v;
  v.pd_id = pd.pd_id;
  v.dg_id = pd.dg_id;
  v.flags = pd.flags;
  v.rebuild_pos = pd.rebuild_pos;
  v.timeout_ms = pd.timeout_ms;
  return v;
}

DgConfigValues dg_config_values(const VorlaDriveGroup& g) {
  DgConfigValues v;
  v.dg_id = g.dg_id;
  v.flags = g.flags;
  v.rebuild_speed = g.rebuild_speed;
  v.sync_pos = g.sync_pos;
  for (const auto& pd : g.members) {
    DgMemberValues m;
    m.pd = pd_config_values(*pd);
    m.guid = pd->guid;
    m.nr_sects = pd->nr_sects;
    m.rotational = pd->is_rotational();
    v.members.push_back(std::move(m));
  }
  return v;
}

// ---- Restore ------------------------------------------------------------------------------------------------

int restore_drive_group(const vlapi::DriveGroupConfig& c, const std::map<std::string, PdPtr>& pd_map, IPCPage* ipc_page,
                        std::shared_ptr<VorlaHandle> handle, std::shared_ptr<VorlaDriveGroup>& out) {
  DgCreateArgs a = dg_create_args(c);
  a.origin = DgOrigin::kRestored;
  a.ipc_page = ipc_page;
  a.handle = std::move(handle);
  a.members.resize(c.physical_drives_map().size());
  for (const auto& [index, guid] : c.physical_drives_map()) {
    auto it = pd_map.find(guid);
    if (it == pd_map.end() || index < 0 || static_cast<size_t>(index) >= a.members.size()) {
      logger()->error("Device not found: guid = {}", guid);
      return -EIO;
    }
    logger()->debug("Found disk[{}] with SubNQN: {}", index, guid);
    a.members[static_cast<size_t>(index)] = it->second;
  }
  auto g = VorlaDriveGroup::create(std::move(a));
  g->set_rebuild_speed(c.rebuild_speed());
  int r = g->start();
  if (r != 0) {
    logger()->error("Failed to create DG{}: {}", c.dg_id(), r);
    return r;
  }
  for (int32_t v = 0; v < static_cast<int32_t>(c.virtual_drives_map().size()); ++v) {
    auto it = c.virtual_drives_map().find(v);
    if (it != c.virtual_drives_map().end()) g->create_vd(it->second);
  }
  out = std::move(g);
  return 0;
}

// ---- Queue pairs ------------------------------------------------------------------------------------------

int init_dg_queue_pairs(int32_t dg_id, const DMASpace& dma, std::set<int>& changed) {
  if (dg_id < 0 || dg_id >= kIpcMaxGroups) {
    logger()->error("DG{}: no queue pairs for this group id", dg_id);
    return -EINVAL;
  }
  DmaAddr page = dma.dg_page(dg_id);
  if (page.uva) std::memset(reinterpret_cast<void*>(page.uva), 0, 4096);
  QueuePairDesc* table = nvme_qp_table();
  for (int q = 1; q <= kGroupQueues; ++q) {
    int index = static_cast<int>(kFirstGroupQp) + dg_id * kGroupQueues + (q - 1);
    int r = init_queue_pair_desc(&table[index], static_cast<uint16_t>(q), 4, page, dma.dg_sq_buffer(dg_id, q),
                                 dma.dg_cq_buffer(dg_id, q), kQpKindGroup);
    if (r != 0) return r;
    changed.insert(index);
  }
  return 0;
}

}  // namespace vorla
