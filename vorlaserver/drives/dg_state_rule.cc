// The drive-group state rule, one level rule per RAID level.
#include "vorlaserver/drives/dg_state_rule.h"

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "wire/raid_level.h"

namespace vorla {

namespace {

using vlapi::DGS_DEGRADED;
using vlapi::DGS_FAILED;
using vlapi::DGS_INIT;
using vlapi::DGS_OFFLINE;
using vlapi::DGS_OPTIMAL;
using vlapi::DGS_PARTIALLY_DEGRADED;
using vlapi::DGS_RECOVERY;
using vlapi::DGS_RESCUE;
using vlapi::DGS_RESYNC;

// What a level rule found.
struct LevelResult {
  // Stays OPTIMAL unless the scan meets a member that is not online.
  int state = DGS_OPTIMAL;
  bool resync_source = false;  // a second readable copy exists (mirror levels)
  bool skip_rescue = false;    // an early FAILED that rescue mode never turns into RESCUE
};

bool is_online(const DgMemberView& m) { return m.state == vlapi::PDS_ONLINE; }
bool is_rebuild(const DgMemberView& m) { return m.state == vlapi::PDS_REBUILD; }

// Degraded or recovering, depending on whether this member (or an earlier one) is being rebuilt.
int degraded_or_recovery(int r, bool rebuilding) {
  // RECOVERY is sticky, so the order of the members does not matter: a RAID6 group with one
  // rebuilding and one failed member ends in RECOVERY whichever comes first.
  return rebuilding || r == DGS_RECOVERY ? DGS_RECOVERY : DGS_DEGRADED;
}

// Without redundancy one member out is enough to stop the group. Outside rescue mode a stale
// member ends the scan with FAILED, even after an earlier member had set OFFLINE.
LevelResult raid0_rule(const std::vector<DgMemberView>& members, bool rescue) {
  LevelResult out;
  for (const auto& m : members) {
    if (is_online(m)) continue;
    if (rescue) {
      // A rebuilding member leaves the state alone here, so compute_dg_state can still turn the
      // group into RESCUE instead of FAILED.
      if (!is_rebuild(m)) out.state = DGS_OFFLINE;
    } else if (m.stale) {
      out.state = DGS_FAILED;
      out.skip_rescue = true;
      return out;
    } else {
      out.state = DGS_OFFLINE;
    }
  }
  return out;
}

// RAID5 (p = 1) and RAID6 (p = 2).
LevelResult parity_rule(const std::vector<DgMemberView>& members, int p, bool rescue, bool init_or_resync) {
  LevelResult out;
  int lost = 0, stale = 0, down = 0;
  bool partial = true;
  for (const auto& m : members) {
    if (is_online(m)) continue;
    ++lost;
    if (!rescue && m.stale) {
      ++stale;
      // While initialising or resynchronising the parity cannot be relied on to replace a member,
      // so a single stale one fails the group whatever p is.
      if (init_or_resync) {
        out.state = DGS_FAILED;
        out.skip_rescue = true;
        return out;
      }
    }
    // A rebuilding member keeps a rescued group going; every other member out counts as down.
    if (!(rescue && is_rebuild(m) && out.state != DGS_OFFLINE)) {
      ++down;
      if (init_or_resync) {
        // The scan goes on after OFFLINE because, outside rescue mode, a stale member further
        // along must still turn the result into FAILED. The OFFLINE test in the condition above
        // keeps a later rebuilding member from replacing this state with RECOVERY.
        out.state = DGS_OFFLINE;
        continue;
      }
    }
    // With p = 1 the first lost member already clears partial, so RAID5 goes straight to DEGRADED.
    // With p = 2 one loss leaves it set and the second clears it.
    if (lost >= p) partial = false;
    // Checked before down, because a stale member normally raises both counters: three stale RAID6
    // members reach stale = 3 and down = 3 together and must give FAILED, not OFFLINE.
    if (stale > p) {
      out.state = DGS_FAILED;
      return out;
    }
    if (down > p) {
      out.state = DGS_OFFLINE;
      return out;
    }
    out.state = degraded_or_recovery(out.state, is_rebuild(m));
  }
  if (out.state == DGS_DEGRADED && partial) out.state = DGS_PARTIALLY_DEGRADED;
  return out;
}

LevelResult raid1_rule(const std::vector<DgMemberView>& members, bool rescue, bool init) {
  LevelResult out;
  const int n = static_cast<int>(members.size());
  int readable = 0, online = 0, stale = 0, down = 0;
  bool partial = false;
  for (const auto& m : members) {
    if (is_online(m)) {
      ++readable;
      ++online;
    } else if (is_rebuild(m)) {
      ++readable;
    }
    // Online members have to be counted before the continue below, since a second copy may be
    // found on a member that needs no further handling. A rebuilding member counts as readable but
    // not as online, so one online and one rebuilding member give a resync source without making
    // the group partial.
    if (readable >= 2) out.resync_source = true;
    if (online >= 2) partial = out.resync_source = true;
    if (is_online(m)) continue;
    if (!rescue && m.stale) {
      ++stale;
      if (init) {
        out.state = DGS_FAILED;
        out.skip_rescue = true;
        return out;
      }
    }
    if (!(rescue && is_rebuild(m) && out.state != DGS_OFFLINE)) {
      ++down;
      if (init) {
        out.state = DGS_OFFLINE;
        continue;
      }
    }
    // A mirror survives until its last copy is gone, so the limit is n rather than a parity count.
    // Two failed members that are not both stale give down = 2 and OFFLINE; two stale ones give
    // FAILED first.
    if (stale == n) {
      out.state = DGS_FAILED;
      return out;
    }
    if (down == n) {
      out.state = DGS_OFFLINE;
      return out;
    }
    out.state = degraded_or_recovery(out.state, is_rebuild(m));
  }
  if (out.state == DGS_DEGRADED && partial) out.state = DGS_PARTIALLY_DEGRADED;
  return out;
}

// Pairs (i, n-1-i); with an odd n the middle member is not examined.
LevelResult raid10_rule(const std::vector<DgMemberView>& members, bool rescue, bool init) {
  LevelResult out;
  const size_t n = members.size();
  bool partial = false;
  for (size_t i = 0; i < n / 2; ++i) {
    const DgMemberView& a = members[i];
    const DgMemberView& b = members[n - 1 - i];
    bool both_out = false;
    if (init) {
      if (a.stale || b.stale) {
        out.state = DGS_FAILED;
        return out;
      }
      // OFFLINE carries over to the following pairs, while the stale test above still runs for
      // them.
      if (out.state == DGS_OFFLINE || !is_online(a) || !is_online(b)) {
        out.state = DGS_OFFLINE;
        continue;
      }
    }
    // One intact pair marks the group as partial: with four members, losing member 0 leaves pair
    // (1,2) whole and gives PARTIALLY_DEGRADED, while losing members 0 and 1 hits both pairs and
    // gives DEGRADED.
    if (is_online(a) && is_online(b)) {
      partial = out.resync_source = true;
    } else if (is_online(a)) {
      if (is_rebuild(b) || out.state == DGS_RECOVERY) {
        out.state = DGS_RECOVERY;
        out.resync_source = true;
      } else {
        out.state = DGS_DEGRADED;
      }
    } else if (!rescue || is_rebuild(a)) {
      if (!is_online(b)) {
        both_out = true;
      } else if (is_rebuild(a) || out.state == DGS_RECOVERY) {
        out.state = DGS_RECOVERY;
        out.resync_source = true;
      } else {
        out.state = DGS_DEGRADED;
      }
    } else {  // a neither online nor rebuilding, rescue mode on
      if (is_online(b)) {
        if (out.state == DGS_RECOVERY) {
          out.resync_source = true;
        } else {
          out.state = DGS_DEGRADED;
        }
      } else if (is_rebuild(b)) {
        both_out = true;
      } else {
        out.state = DGS_OFFLINE;
        continue;
      }
    }
    if (both_out) {
      // Both halves must be stale for FAILED; with one stale half the pair is OFFLINE.
      out.state = a.stale && b.stale ? DGS_FAILED : DGS_OFFLINE;
      return out;
    }
  }
  if (out.state == DGS_DEGRADED && partial) out.state = DGS_PARTIALLY_DEGRADED;
  return out;
}

}  // namespace

DgStateOutcome compute_dg_state(int dg_id, int mode, uint32_t flags, const std::vector<DgMemberView>& members) {
  DgStateOutcome out{DGS_OPTIMAL, flags};
  const bool rescue = flags & vlapi::DGF_RESCUE;
  const bool init = flags & vlapi::DGF_INIT;
  const bool resync = flags & vlapi::DGF_RESYNC;
  // This makes a failure stick: FAILED sets DGF_INCONSISTENT below, so the next call stops here
  // even when the members are back online, until DGF_RESCUE is set.
  if ((flags & vlapi::DGF_INCONSISTENT) && !rescue) {
    out.state = DGS_FAILED;
    return out;
  }

  const RaidLevel level = raid_level(mode);
  LevelResult lr;
  switch (level.mode) {
    case kRaid0: lr = raid0_rule(members, rescue); break;
    case kRaid1: lr = raid1_rule(members, rescue, init); break;
    case kRaid10: lr = raid10_rule(members, rescue, init); break;
    case kRaid5:
    case kRaid6: lr = parity_rule(members, level.parity, rescue, init || resync); break;
    default:
      logger()->error("Unknown DG{} mode: {}", dg_id, mode);
      out.state = DGS_OFFLINE;
      return out;
  }
  int r = lr.state;

  // Rescue is applied before INIT and the resync rules, which therefore never see a rescued group
  // as OPTIMAL.
  if (rescue && !lr.skip_rescue) r = r == DGS_OFFLINE ? DGS_FAILED : DGS_RESCUE;
  if (init && r == DGS_OPTIMAL) r = DGS_INIT;

  if (resync && r != DGS_FAILED && r != DGS_OFFLINE && r != DGS_RESCUE) {
    if (level.parity > 0) {
      // For parity levels the level rule has already turned a member out during resync into
      // OFFLINE or FAILED, so the state here is OPTIMAL, or INIT when both flags are set.
      r = r == DGS_OPTIMAL ? DGS_RESYNC : DGS_FAILED;
    } else if (lr.resync_source) {
      r = DGS_RESYNC;
    } else {
      if (r != DGS_DEGRADED) logger()->error("Unexpected DG{} state: {}", dg_id, r);
      out.flags &= ~static_cast<uint32_t>(vlapi::DGF_RESYNC);
    }
  }

  // Comes last so that a FAILED from the level rule, rescue mode or the resync rules is recorded
  // alike. Other bits survive: RESYNC | DIRTY becomes INCONSISTENT | DIRTY.
  if (r == DGS_FAILED) {
    out.flags |= vlapi::DGF_INCONSISTENT;
    out.flags &= ~static_cast<uint32_t>(vlapi::DGF_INIT | vlapi::DGF_RESYNC | vlapi::DGF_ZERO_INIT);
  }
  out.state = r;
  return out;
}

}  // namespace vorla
