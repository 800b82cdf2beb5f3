// A virtual drive: a contiguous range of 4 KiB blocks of a drive group that the miniport presents as a
// disk (target = group, LUN = drive). The object keeps the drive's identity (NQN, model, serial, firmware
// revision and the EUI-64 and NGUID derived from the serial) and starts, resumes and stops it in the
// miniport. Its group owns it (VorlaDriveGroup::vds) and outlives it.
//
// Concurrency: every operation runs with the service mutex held by the caller; requests to the miniport
// are synchronous on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "wire/miniport_records.h"

namespace vlapi {
class VirtualDriveConfig;
}

namespace vorla {

class VorlaDriveGroup;
class VorlaHandle;

class VorlaVirtualDrive {
 public:
  // Copies the ids, blocks, names and uuid of c; the drive starts not started, without cache links.
  VorlaVirtualDrive(VorlaDriveGroup* dg, const vlapi::VirtualDriveConfig& c, std::shared_ptr<VorlaHandle> handle);
  // Sends no request to the miniport (stopping is the caller's).
  ~VorlaVirtualDrive();
  VorlaVirtualDrive(const VorlaVirtualDrive&) = delete;
  VorlaVirtualDrive& operator=(const VorlaVirtualDrive&) = delete;

  // Creates the drive in the miniport (IOCTL_VD_CREATE). 0 without a request when it is already started,
  // when its group's state serves no I/O, or while the group zero-initialises (each logged); otherwise 0,
  // or the request's negative result (-5, -12) with `started` unchanged.
  [[nodiscard]] int start();
  // Resumes a started drive (IOCTL_VD_RESUME; direct reads only in OPTIMAL and INIT). 0 without a request
  // when not started, when the group serves no I/O, or while it zero-initialises; else 0 or the negative
  // result.
  [[nodiscard]] int resume();
  // Destroys the drive in the miniport (IOCTL_VD_DESTROY). 0 without a request when not started. A refused
  // request returns its negative result and the drive stays started: the miniport still presents it.
  [[nodiscard]] int stop();
  // For a drive that is stopped: gives up the write-back data the miniport kept for the drive's return
  // (acknowledged to the host, not written because the group could not take it). True when there was some.
  bool discard_unwritten_data();
  // 0 when the drive may be stopped or deleted, -16 while its stripe-cache target is open.
  [[nodiscard]] int check();

  // ---- Stripe cache (device-mapper target "dg<g>vd<v>" over this drive's disk and its cache drive's) ----

  // Creates the target of a served drive (cache_vd set). -22 without a cache drive or when either drive
  // is not started (logged as a BUG); 0 at once when already active; -19 when a disk path is still
  // unknown after six tries a second apart; clear_start zeroes the first 4096 bytes of the cache drive's
  // disk first (its negative result is returned); else 0 or the negative result of dmsetup.
  [[nodiscard]] int add_stripe_cache(bool clear_start);
  // Removes the target. 0 at once when not active. With wait, the flush progress is read first (and
  // stored in *progress when given): its error is returned, a progress below 1.0 is -11. On this
  // platform the removal of an active target fails with -130 and the target stays active.
  [[nodiscard]] int remove_stripe_cache(bool wait, float* progress = nullptr);
  // Asks the target to write all cached data back: 0 or dmsetup's negative result.
  [[nodiscard]] int start_cache_flush();
  // The written-back fraction (0 to 1) of the target: 1.0 without a cache drive; -22 for an unreadable
  // status line; else 0 or dmsetup's negative result.
  [[nodiscard]] int cache_flush_progress(float* progress);
  // What the list and describe replies show as the drive's path: "= Stripe Cache =" for a cache drive;
  // dev_path() for a drive without a cache drive; "/dev/mapper/dg<g>vd<v>" for a started drive with an
  // active target; otherwise empty.
  std::string display_path() const;
  // True when making `cache` this drive's cache drive would close a loop of cache links (the candidate
  // is this drive, or this drive is reached by following the candidate's own cache drives).
  bool cache_link_would_cycle(const VorlaVirtualDrive& cache) const;
  // Logs "DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!" when the drive still counts as started.
  void warn_if_running() const;

  // The drive's state as clients see it: its cache drive's state when that is not OPTIMAL, else the
  // group's state (vlapi::DriveGroupState). A cycle of cache links ends at the group's state.
  int state() const;
  // "\\.\PHYSICALDRIVE<n>" of the Windows disk carrying the drive's NQN, "N/A" when no disk does, empty
  // when the disks cannot be listed.
  std::string dev_path() const;

  // Identity numbers from the serial (16 hexadecimal digits).
  uint64_t serial_value() const;
  std::array<uint8_t, 8> eui64() const;
  std::array<uint8_t, 16> nguid() const;
  // The creation record the miniport receives, for the group's current state.
  VdCreateRecord create_record() const;

  // ---- Members (read by the group, the queries and the stripe-cache code) ----
  VorlaDriveGroup* dg = nullptr;  // the owning group (not owned; outlives the drive)
  int32_t dg_id = -1;
  int32_t vd_id = -1;
  VdKey vd_key = 0;               // (dg_id << 16) | (vd_id & 0xFFFF)
  uint64_t block_offset = 0;      // first group block (4 KiB blocks)
  uint64_t block_num = 0;         // size in 4 KiB blocks
  std::string nqn;                // 1..222 characters; Windows disks are matched to the drive by it
  std::string model;              // 1..40
  std::string serial;             // 1..20
  std::string fw_rev;             // 1..8
  std::shared_ptr<VorlaHandle> handle;
  bool started = false;           // the miniport knows the drive
  bool exported = false;          // never set by this system
  uint64_t uuid = 0;
  VorlaVirtualDrive* cache_vd = nullptr;   // this drive's stripe cache drive, or none
  VorlaVirtualDrive* cached_vd = nullptr;  // for a cache drive, the drive it serves, or none
  bool stripe_cache_active = false;        // the stripe-cache target of this drive exists

 private:
  int state_at_depth(int depth) const;
  // Group state, active test and zero-initialisation, read through the owning group.
  int group_state() const;
  bool group_active() const;
  bool group_zero_init() const;
};

}  // namespace vorla
