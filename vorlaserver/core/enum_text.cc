// Enum texts. Tables are indexed by the enumeration's number; anything else is the fallback text.
#include "vorlaserver/core/enum_text.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "vorlaapi.pb.h"
#include "wire/raid_level.h"

namespace vorla {
namespace {

// The text of value in a table of (value, text) rows, or fallback.
std::string lookup(int value, std::initializer_list<std::pair<int, const char*>> rows, const char* fallback) {
  // Rows are matched by number, not by position, so a table may have gaps and need not be sorted.
  // With a duplicate number the first row would win.
  for (const auto& [v, text] : rows) {
    if (v == value) return text;
  }
  return fallback;
}

std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values, which a plain
  // char above 0x7F can become.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// The API's mode numbers are the level descriptors' (raid_level.h), which the kernels read without the proto.
static_assert(int{vlapi::DGM_UNKNOWN} == kRaidUnknown && int{vlapi::DGM_RAID0} == kRaid0 &&
              int{vlapi::DGM_RAID1} == kRaid1 && int{vlapi::DGM_RAID10} == kRaid10 &&
              int{vlapi::DGM_RAID5} == kRaid5 && int{vlapi::DGM_RAID6} == kRaid6);

// Has no table of its own: the mode's number goes straight to the level descriptors, which works
// only while the assertion above holds.
std::string raid_level_name(vlapi::DriveGroupMode mode) { return raid_level(mode).name; }

// 0 has no row, so the unknown state and a number outside the enumeration give the same text.
std::string dg_state_name(vlapi::DriveGroupState state) {
  return lookup(state,
                {{1, "offline"}, {2, "optimal"}, {3, "degraded"}, {4, "partially degraded"}, {5, "recovery"},
                 {6, "failed"}, {7, "init"}, {8, "resync"}, {9, "rescue"}},
                "unknown");
}

std::string pd_state_name(vlapi::PhysicalDriveState state) {
  return lookup(state,
                {{1, "online"}, {2, "hotspare"}, {3, "failed"}, {4, "offline"}, {5, "rebuild"}, {6, "missing"},
                 {7, "unconfigured good"}, {8, "unconfigured bad"}},
                "unknown");
}

std::string pd_type_name(vlapi::PhysicalDriveType type) {
  return lookup(type,
                {{1, "NVME_PCI"}, {2, "NVME_FABRIC"}, {3, "SCSI"}, {4, "FAKE"}, {5, "GENERIC_BLK"},
                 {6, "NVME_FABRIC_NS"}},
                "UNKNOWN");
}

std::string rebuild_speed_name(vlapi::RebuildSpeed speed) {
  // The numbers are not consecutive: 2, for example, has no row and gives "(null)".
  return lookup(speed, {{1, "low"}, {4, "normal"}, {16, "high"}}, "(null)");
}

std::string led_pattern_name(vlapi::LedPattern pattern) {
  // Here 0 is a real value, "normal", unlike in the state tables, where 0 falls back.
  return lookup(pattern, {{0, "normal"}, {1, "failure"}, {2, "rebuild"}, {3, "locate"}, {4, "hotspare"}},
                "unknown");
}

std::string led_state_name(vlapi::LedState state) {
  return lookup(state, {{0, "OFF"}, {1, "ON"}, {2, "BLINK"}}, "UNKNOWN");
}

// 0 is "PWR", so a zero value reads as a real type and not as "UNKNOWN".
std::string led_type_name(vlapi::LedType type) { return lookup(type, {{0, "PWR"}, {1, "ATTN"}}, "UNKNOWN"); }

vlapi::EventSeverity event_severity_from_name(const std::string& name) {
  if (name == "warning") return vlapi::EVS_WARN;
  if (name == "error") return vlapi::EVS_ERROR;
  if (name == "critical") return vlapi::EVS_CRITICAL;
  if (name == "fatal") return vlapi::EVS_FATAL;
  // "info" needs no branch of its own. A misspelt or differently cased name also ends here, so
  // "Warning" is reported as information.
  return vlapi::EVS_INFO;
}

vlapi::LedPattern parse_led_pattern(const std::string& text) {
  const std::string u = upper(text);
  if (u == "FAILURE") return vlapi::LP_FAILURE;
  if (u == "REBUILD") return vlapi::LP_REBUILD;
  if (u == "LOCATE") return vlapi::LP_LOCATE;
  if (u == "HOTSPARE") return vlapi::LP_HOTSPARE;
  // "NORMAL" and unrecognised text both end here, so the caller cannot tell them apart.
  return vlapi::LP_NORMAL;
}

vlapi::LedState parse_led_state(const std::string& text) {
  // Only three spellings are compared, without folding case: "oN" matches none of them and
  // switches to off.
  if (text == "on" || text == "ON" || text == "On") return vlapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return vlapi::LS_BLINK;
  return vlapi::LS_OFF;
}

vlapi::LedType parse_led_type(const std::string& text) {
  const std::string u = upper(text);
  if (u == "PWR") return vlapi::LT_PWR;
  if (u == "ATTN") return vlapi::LT_ATTN;
  // Unlike the pattern and state parsers, this one has a separate value for bad input, which the
  // caller can test for.
  return vlapi::LT_UNKNOWN;
}

vlapi::PhysicalDriveMarker parse_pd_marker(const std::string& text) {
  // Only case is folded. Spaces are kept, so "good " with a trailing blank is unknown.
  const std::string l = lower(text);
  if (l == "offline") return vlapi::PDM_OFFLINE;
  if (l == "online") return vlapi::PDM_ONLINE;
  if (l == "bad") return vlapi::PDM_BAD;
  if (l == "good") return vlapi::PDM_GOOD;
  return vlapi::PDM_UNKNOWN;
}

bool dg_state_is_active(vlapi::DriveGroupState state) {
  switch (state) {
    case vlapi::DGS_OPTIMAL:
    case vlapi::DGS_DEGRADED:
    case vlapi::DGS_PARTIALLY_DEGRADED:
    case vlapi::DGS_RECOVERY:
    case vlapi::DGS_INIT:
    case vlapi::DGS_RESYNC:
    case vlapi::DGS_RESCUE:
      return true;
    // Unknown, offline and failed end here, and so does any state added later, until it gets a
    // case above.
    default:
      return false;
  }
}

std::string enum_value_list(const google::protobuf::EnumDescriptor& type) {
  std::string out;
  for (int i = 0; i < type.value_count(); ++i) {
    // value(i) follows the order of declaration in the proto file, which need not be the order of
    // the numbers.
    const auto* v = type.value(i);
    // The separator goes before each entry but the first, so an enumeration with a single value
    // gets no comma.
    out += (i ? ", " : "") + std::to_string(v->number()) + " " + v->name();
  }
  return out;
}

bool pd_state_is_active(vlapi::PhysicalDriveState state) {
  return state == vlapi::PDS_ONLINE || state == vlapi::PDS_REBUILD;
}

// Contains both active states and adds hotspare and unconfigured good, which can be accessed
// without serving a group. A new active state has to be added here as well to keep that relation.
bool pd_state_is_usable(vlapi::PhysicalDriveState state) {
  return state == vlapi::PDS_ONLINE || state == vlapi::PDS_HOTSPARE || state == vlapi::PDS_REBUILD ||
         state == vlapi::PDS_UNCONFIGURED_GOOD;
}

}  // namespace vorla
