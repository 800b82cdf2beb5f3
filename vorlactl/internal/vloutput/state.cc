// State texts of drives and groups.
#include "vorlactl/internal/vloutput/state.h"

#include <cmath>

#include <fmt/format.h>

#include "vorlaapi.pb.h"
#include "wire/raid_level.h"

namespace vorla::ctl {

// Turns the state fields of drive and group messages into the short texts the listings show. Enum
// numbers go through their protobuf descriptors to names, which lose everything up to the first
// underscore. The Info and Abstract messages share one template per kind, so both views follow the
// same rules. The templates fill a StateTexts, and StateColumn joins its parts into one cell text.
std::string TransformState(std::string_view name) {
  const size_t p = name.find('_');
  if (p == std::string_view::npos) return std::string(name);
  return std::string(name.substr(p + 1));
}

std::string PercentText(double cur, double end) {
  // Floating-point division lets a zero end yield NaN or infinity instead of a trap; the next two
  // lines then give those their fixed texts. A cur of 1 and an end of 3 give "33.33%".
  const double v = cur / end * 100;
  if (std::isnan(v)) return "NaN%";
  if (std::isinf(v)) return v > 0 ? "+Inf%" : "-Inf%";
  return fmt::format("{:2.2f}%", v);
}

namespace {

template <typename EnumDescFn>
std::string EnumText(int value, EnumDescFn desc) {
  const auto* v = desc()->FindValueByNumber(value);
  if (v == nullptr) return std::to_string(value);
  return TransformState(v->name());
}

template <typename Pd>
StateTexts PdState(const Pd& pd) {
  StateTexts s;
  s.state = PdStateText(pd.state());
  // Progress and status stay empty outside a rebuild, so StateColumn shows the bare state.
  if (pd.state() != vlapi::PDS_REBUILD) return s;
  s.progress = PercentText(static_cast<double>(pd.rebuild_cur_pos()), static_cast<double>(pd.rebuild_end_pos()));
  switch (pd.dg_state()) {
    case vlapi::DGS_RECOVERY:
      // During recovery a drive counts as in progress if its group is the one being rebuilt: group
      // 2 with rebuilding id 0 reads "pending".
      s.status = pd.dg_id() == pd.rebuilding_dg_id() ? "in-progress" : "pending";
      break;
    case vlapi::DGS_FAILED:
    case vlapi::DGS_RESCUE:
      s.status = "failed";
      break;
    case vlapi::DGS_RESYNC:
      s.status = "pending";
      break;
    default:
      s.status = "in-progress";
      break;
  }
  return s;
}

template <typename Dg>
StateTexts DgState(const Dg& dg) {
  StateTexts s;
  s.state = DgStateText(dg.state());
  if (dg.cc_running() || dg.cc_error()) {
    // Consistency marks follow the state in one pair of brackets: running with an error gives
    // "(cc!)", an error alone "(!)".
    s.state += "(";
    if (dg.cc_running()) s.state += "cc";
    if (dg.cc_error()) s.state += "!";
    s.state += ")";
  }
  const std::string status = dg.dg_id() == dg.rebuilding_dg_id() ? "in-progress" : "pending";
  switch (dg.state()) {
    case vlapi::DGS_RECOVERY:
      // Recovery sets a status without progress, so StateColumn shows it just when status_alone is
      // true.
      s.status = status;
      break;
    case vlapi::DGS_INIT:
    case vlapi::DGS_RESYNC:
      s.progress = PercentText(static_cast<double>(dg.sync_cur_pos()), static_cast<double>(dg.sync_end_pos()));
      s.status = status;
      break;
    default:
      break;
  }
  return s;
}

}  // namespace

std::string PdStateText(int value) { return EnumText(value, vlapi::PhysicalDriveState_descriptor); }
std::string DgStateText(int value) { return EnumText(value, vlapi::DriveGroupState_descriptor); }
std::string DgModeText(int value) { return EnumText(value, vlapi::DriveGroupMode_descriptor); }

StateTexts GetPDIState(const vlapi::PhysicalDriveInfo& pd) { return PdState(pd); }
StateTexts GetPDAState(const vlapi::PhysicalDriveAbstract& pd) { return PdState(pd); }
StateTexts GetDGIState(const vlapi::DriveGroupInfo& dg) { return DgState(dg); }
StateTexts GetDGAState(const vlapi::DriveGroupAbstract& dg) { return DgState(dg); }

uint64_t StripeRowBytes(int mode, int members) {
  // A count of zero or less skips the level lookup; 3 data members give 3 * 4096 = 12288 bytes.
  const int data = members > 0 ? raid_level(mode).data_members(members) : 0;
  return data > 0 ? static_cast<uint64_t>(data) * kStripBytes : 0;
}

std::string StateColumn(const StateTexts& s, bool status_alone) {
  if (!s.progress.empty()) return s.state + " (" + s.progress + " " + s.status + ")";
  if (status_alone && !s.status.empty()) return s.state + " (" + s.status + ")";
  return s.state;
}

}  // namespace vorla::ctl
