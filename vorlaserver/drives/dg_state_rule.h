// The drive-group state rule: the state of a group computed from its RAID level, its flags and the states
// of its members, and the flag changes that come with it. A pure function, so the whole rule is testable
// as a table; VorlaDriveGroup::update_state applies it and posts the state-change event.
#pragma once

#include <cstdint>
#include <vector>

namespace vorla {

// What the rule reads of one member, in member order.
struct DgMemberView {
  int state = 0;       // vlapi::PhysicalDriveState
  bool stale = false;  // PDF_DEGRADED: the member's data is not current
};

struct DgStateOutcome {
  int state = 0;       // vlapi::DriveGroupState
  uint32_t flags = 0;  // the group flags after the rule (DriveGroupFlag bits)
};

// Applies the rule to a group of RAID level `mode` (vlapi::DriveGroupMode) with `flags`:
//  - DGF_INCONSISTENT without DGF_RESCUE: FAILED, flags untouched;
//  - otherwise the level's rule over the members, then rescue mode (OFFLINE becomes FAILED, anything else
//    RESCUE), INIT for an optimal group still initialising, and the resync rules;
//  - FAILED sets DGF_INCONSISTENT and clears DGF_INIT, DGF_RESYNC and DGF_ZERO_INIT; a mirror level with
//    DGF_RESYNC and no second copy to resynchronise from drops DGF_RESYNC.
// Logs "Unknown DG{} mode: {}" for a mode outside 1..5 (result OFFLINE, flags untouched), and "Unexpected
// DG{} state: {}" for a RAID0, RAID1 or RAID10 group carrying DGF_RESYNC with no resync source in a state
// other than DEGRADED; that group keeps the level rule's state and drops DGF_RESYNC, since it has nothing
// to resynchronise from.
DgStateOutcome compute_dg_state(int dg_id, int mode, uint32_t flags, const std::vector<DgMemberView>& members);

}  // namespace vorla
