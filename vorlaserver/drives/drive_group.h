// A drive group: a RAID array of physical drives at one level (RAID0, 1, 10, 5, 6), its virtual drives,
// and its life in the three places it exists: this object, the miniport (IOCTL_DG_CREATE / DG_RESET /
// DG_DESTROY) and the control page the GPU kernels read (its pending record and queue-pair descriptors).
//
// Layout facts the group code relies on (on-disk format, shared with the GPU kernels): a stripe is one
// 4 KiB block per data member; row r of the group holds group blocks [r*d, r*d + d) at member block r;
// RAID10 mirrors member i with member n-1-i, so member order is part of the format and every membership
// change keeps it.
//
// Concurrency: the group has no lock of its own. Callers hold the service mutex (RPC handlers, worker,
// activation), or the kicking thread holds it and waits while the gpu thread publishes, resets and builds
// queue pairs. The member jobs of create and flush_vwc run in parallel, one per member, and are joined
// before the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/drives/dg_state_rule.h"

namespace vlapi {
class VirtualDriveConfig;
class DriveGroupConfig;
}  // namespace vlapi

namespace vorla {

class DMASpace;
struct DgConfigValues;
struct PdConfigValues;
class VorlaHandle;
class VorlaPhysicalDrive;
class VorlaVirtualDrive;

// Where a group object comes from. Fast initialisation (deallocating every member) is allowed only for a
// group being created: a restored group's members hold its data.
enum class DgOrigin {
  kCreated,   // DriveGroupCreate: a new group on wiped members
  kRestored,  // activation: a group of the stored configuration
};

// Everything VorlaDriveGroup::create needs (the group's stored values, its members and where it lives).
struct DgCreateArgs {
  int32_t dg_id = -1;
  int mode = 0;                 // vlapi::DriveGroupMode
  uint64_t block_num = 0;       // capacity in 4 KiB blocks
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> members;  // in slot order
  IPCPage* ipc_page = nullptr;  // not owned
  std::shared_ptr<VorlaHandle> handle;
  uint32_t flags = 0;           // vlapi::DriveGroupFlag bits, as stored
  uint64_t uuid = 0;
  uint64_t sync_pos = 0;        // as stored
  int init_type = 0;            // vlapi::DriveGroupInitType
  int rebuild_speed = 4;        // vlapi::RebuildSpeed
  DgOrigin origin = DgOrigin::kCreated;
};
// The stored values of a configuration entry; members, page, handle and origin are the caller's.
DgCreateArgs dg_create_args(const vlapi::DriveGroupConfig& c);

// What the consistency-check manager lends the group code. Installed once by the manager; empty members
// mean "no check runs" and "nothing to clear".
struct DgCcHooks {
  // The running check's policy and position when its current sub-task is group dg_id; false otherwise.
  std::function<bool(int32_t dg_id, uint8_t& policy, uint64_t& position)> current_check;
  // Clears the group's consistency-check error flag.
  std::function<void(int32_t dg_id)> clear_dg_error;
};
DgCcHooks& dg_cc_hooks();

class VorlaDriveGroup {
 public:
  // Applies the creation and restore rules to the stored flags and position (after an unclean stop:
  // position 0 and, unless initialising or RAID0, a resync; fast initialisation of a created group whose
  // members all deallocate; zero initialisation when asked for or a member is rotational), resets the
  // non-NVMe members in parallel, then builds and publishes the group (which posts its first state event).
  static std::shared_ptr<VorlaDriveGroup> create(DgCreateArgs args);
  // Releases the virtual drives, the handle and the members; sends no request.
  ~VorlaDriveGroup();
  VorlaDriveGroup(const VorlaDriveGroup&) = delete;
  VorlaDriveGroup& operator=(const VorlaDriveGroup&) = delete;

  // ---- State ----

  // Recomputes, stores and returns the state (vlapi::DriveGroupState) with the state rule, clears
  // resync_restart, applies the rule's flag changes and posts the state event when the state changed.
  uint32_t update_state();
  // Recomputes the state and writes the group's pending record; members of an active group that are
  // neither ONLINE nor REBUILD are marked for rebuild.
  void publish();
  // The state (vlapi::DriveGroupState) the rule would give a failed group taken back by the administrator:
  // without its failed mark and rescue mode, the drives of `current` counted as current members (ONLINE).
  // Changes nothing.
  uint32_t state_if_taken_back(const std::vector<std::shared_ptr<VorlaPhysicalDrive>>& current) const;

  // ---- Geometry ----

  int data_drive_count() const;  // -1 for an unknown mode
  // Blocks of a virtual drive of at least `bytes` bytes, rounded up to whole stripes (logged when rounded).
  // 0 when the rounded size does not fit in 64 bits or the mode is unknown: callers refuse such a size.
  uint64_t align_vd_size(uint64_t bytes) const;
  uint64_t pd_sectors() const;    // 512-byte sectors used on each member; 0 for an unknown mode (logged)
  uint64_t sync_end_pos() const;  // end of initialisation, resync and check progress; 0 for unknown modes

  // ---- Lookups ----

  std::shared_ptr<VorlaPhysicalDrive> find_pd_by_slot(int32_t kernel_id) const;
  std::shared_ptr<VorlaVirtualDrive> find_vd(int32_t vd_id) const;
  // The drive whose blocks hold `block`; none inside the skipped head stripe or past the last drive.
  std::shared_ptr<VorlaVirtualDrive> find_vd_by_block(uint64_t block) const;

  // ---- Progress and settings ----

  // The GPU finished the initialisation, resync or rebuild: position done (unless a resync restarts),
  // INIT, RESYNC and ZERO_INIT cleared, rebuilding members finished, check error cleared.
  void finish_sync();
  // True when the GPU must be kicked for the new speed to take effect.
  bool set_rebuild_speed(int speed);

  // ---- Membership (member order is kept) ----

  // 0; -2 when old_pd is not a member; or the new drive's reset error (the group is then unchanged).
  [[nodiscard]] int replace_pd(std::shared_ptr<VorlaPhysicalDrive> old_pd, std::shared_ptr<VorlaPhysicalDrive> new_pd);
  // Inserts a replacement at `index` (clamped to the member count), marked for rebuild.
  void replace_pd_at(std::shared_ptr<VorlaPhysicalDrive> pd, int32_t index);
  // The index the drive had, or -2 when it is not a member.
  [[nodiscard]] int remove_pd(std::shared_ptr<VorlaPhysicalDrive> pd);

  // ---- Kernel life cycle ----

  // IOCTL_DG_CREATE with {block_num, dg_id}. 0 or the request's error (logged).
  [[nodiscard]] int start();
  // IOCTL_DG_DESTROY (after the caller stopped the virtual drives). 0 or the request's error (logged).
  [[nodiscard]] int stop();
  // IOCTL_DG_RESET. 0 or the request's negative error.
  [[nodiscard]] int reset();
  // The members leave the group and its pending record goes inactive. Refused (logged, nothing changed)
  // while the group holds virtual drives. 0, or -16 when refused.
  [[nodiscard]] int remove();
  // Flushes the volatile write cache of every active member that has one enabled, in parallel. 0 when
  // every flush succeeded, else -1.
  [[nodiscard]] int flush_vwc();

  // ---- Virtual drives ----

  // Adds the drive of c at the end of the used blocks. None (group unchanged, logged) for a name of a bad
  // length, an offset other than used_block_num, a size of 0 or beyond the free blocks, an id outside 0..7
  // or already held.
  std::shared_ptr<VorlaVirtualDrive> create_vd(const vlapi::VirtualDriveConfig& c);
  // The serial of drive vd_id of `blocks` blocks on this group (mode, member guids, id, size).
  std::string make_vd_serial(int32_t vd_id, uint64_t blocks) const;
  // Gives the drive's blocks back and erases it. 0; -1 when there is no such drive; -16 when the drive is
  // still started in the miniport (a refused stop): deleting it would leave the miniport presenting
  // blocks that the next virtual drive reuses.
  [[nodiscard]] int delete_vd(int32_t vd_id);
  // VorlaVirtualDrive::stop of the drive; -1 when there is no such drive.
  [[nodiscard]] int stop_vd(int32_t vd_id);
  // VorlaVirtualDrive::check of the drive (0 idle, -16 busy); -1 when there is no such drive.
  [[nodiscard]] int check_vd(int32_t vd_id);

  // ---- Members (read by the service, the RPC handlers and the queries) ----
  int32_t dg_id = -1;
  int mode = 0;                  // vlapi::DriveGroupMode
  int parity_count = 0;          // 2 RAID6, 1 RAID5, else 0
  uint64_t block_num = 0;        // capacity, 4 KiB blocks
  uint64_t free_block_num = 0;   // free + used = block_num
  uint64_t used_block_num = 0;   // the next virtual drive starts here
  int32_t last_vd_id = -1;       // highest virtual-drive id held; -1 none
  uint32_t state = 0;            // vlapi::DriveGroupState; DGS_UNKNOWN until the first computation
  std::vector<std::shared_ptr<VorlaPhysicalDrive>> members;  // slot order
  std::map<int32_t, std::shared_ptr<VorlaVirtualDrive>> vds;  // by vd_id
  IPCPage* ipc_page = nullptr;   // not owned
  std::shared_ptr<VorlaHandle> handle;
  uint32_t flags = 0;            // vlapi::DriveGroupFlag bits
  int rebuild_speed = 4;         // vlapi::RebuildSpeed
  uint64_t sync_pos = 0;         // member sectors; all ones when nothing is left to do
  bool resync_restart = false;   // a member returned during a resync: progress reports keep sync_pos at 0
  bool any_forced_dblfwd = false;
  uint64_t uuid = 0;

 private:
  explicit VorlaDriveGroup(DgCreateArgs&& args);
  std::vector<DgMemberView> member_views() const;
  DgStateOutcome apply_rule(uint32_t f, std::vector<DgMemberView> views) const;
};

// The activation's restore of one stored group: the members of c.physical_drives_map looked up by guid in
// pd_map (a missing one: -5 after logging "Device not found: guid = " and the guid), the group made with
// origin kRestored (so its members are never deallocated), started in the miniport (a failure is logged as
// "Failed to create DG{}: {}" and returned; the group is dropped), then the stored virtual drives re-added
// in id order (a refused one is logged by create_vd and left out). 0 with the group in `out`.
[[nodiscard]] int restore_drive_group(const vlapi::DriveGroupConfig& c,
                                      const std::map<std::string, std::shared_ptr<VorlaPhysicalDrive>>& pd_map,
                                      IPCPage* ipc_page, std::shared_ptr<VorlaHandle> handle,
                                      std::shared_ptr<VorlaDriveGroup>& out);

// The live values the configuration store records for a drive (VorlaConfig::update_pd): id, group id,
// flags, rebuild position and timeout.
PdConfigValues pd_config_values(const VorlaPhysicalDrive& pd);

// The live values the configuration store records for a group (VorlaConfig::update_dg): flags, rebuild
// speed, position and the members in order with their own drive values (pd_config_values).
DgConfigValues dg_config_values(const VorlaDriveGroup& g);

// Builds the group's 128 queue-pair descriptors (table indexes 2080 + dg_id * 128 + q - 1) over its
// preallocated queue buffers, after zeroing its doorbell page, and adds every index to `changed`. 0; -22
// for a group id outside 0..3 or a descriptor that cannot be built.
[[nodiscard]] int init_dg_queue_pairs(int32_t dg_id, const DMASpace& dma, std::set<int>& changed);

}  // namespace vorla
