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

#include "vorlaserver/common/miniport_records.h"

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
  int start();
  // Resumes a started drive (IOCTL_VD_RESUME; direct reads only in OPTIMAL and INIT). 0 without a request
  // when not started, when the group serves no I/O, or while it zero-initialises; else 0 or the negative
  // result.
  int resume();
  // Destroys the drive in the miniport (IOCTL_VD_DESTROY). 0 without a request when not started. A refused
  // request returns its negative result and the drive stays started: the miniport still presents it.
  int stop();
  // 0 when the drive may be stopped or deleted, -16 while its stripe-cache target is open.
  int check();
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
