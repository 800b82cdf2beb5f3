// State, progress and status texts of physical drives and drive groups as every listing shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlapi {
class PhysicalDriveInfo;
class PhysicalDriveAbstract;
class DriveGroupInfo;
class DriveGroupAbstract;
}  // namespace vlapi

namespace vorla::ctl {

// The text after the first "_" of an enumerator name ("PDS_ONLINE" -> "ONLINE"); a name without "_" (an
// enumerator this client does not know is shown by its number) stays whole.
std::string TransformState(std::string_view enum_name);

// "%2.2f%%" of cur / end * 100 as the shell shows it: NaN% for 0/0, +Inf% for n/0.
std::string PercentText(double cur, double end);

struct StateTexts {
  std::string state;
  std::string progress;
  std::string status;
};

StateTexts GetPDIState(const vlapi::PhysicalDriveInfo& pd);
StateTexts GetPDAState(const vlapi::PhysicalDriveAbstract& pd);
StateTexts GetDGIState(const vlapi::DriveGroupInfo& dg);
StateTexts GetDGAState(const vlapi::DriveGroupAbstract& dg);

// Enumerator texts shown to the user (TransformState of the value's name, or its number when unknown).
std::string PdStateText(int value);
std::string DgStateText(int value);
std::string DgModeText(int value);

// A group's layout: a strip is one 4 KiB block on each member; a stripe row holds one strip of every data
// member (all members of RAID0 and RAID10, one of RAID1, all but the parity of RAID5 and RAID6).
inline constexpr uint64_t kStripBytes = 4096;
// Data bytes of one stripe row of a group of `members` members at `mode`; 0 when it has no data member.
uint64_t StripeRowBytes(int mode, int members);

// "STATE", "STATE (progress status)" when progress is set; with `status_alone`, "STATE (status)" when only
// the status is set.
std::string StateColumn(const StateTexts& s, bool status_alone);

}  // namespace vorla::ctl
