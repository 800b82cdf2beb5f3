// The texts of the API's enumerations as logs, event keys and replies show them, the parsers of the
// texts of configuration files and requests, and three state questions. The texts are shared vocabulary
// with the command-line client: change none of them.
#pragma once

#include <string>

#include "vorlaserver/core/str_util.h"

// The API's enumerations (defined in the generated "vorlaapi.pb.h", which callers include for the values).
namespace vlapi {
enum DriveGroupMode : int;
enum DriveGroupState : int;
enum PhysicalDriveState : int;
enum PhysicalDriveType : int;
enum PhysicalDriveMarker : int;
enum RebuildSpeed : int;
enum LedPattern : int;
enum LedState : int;
enum LedType : int;
enum EventSeverity : int;
}  // namespace vlapi

namespace google::protobuf {
class EnumDescriptor;
}

namespace vorla {

// The values of an API enumeration as a refusal lists them: "0 CCS_OFF, 1 CCS_CONTINUOUSLY, ...".
std::string enum_value_list(const google::protobuf::EnumDescriptor& type);

// Value to text; a value outside the enumeration gives the fallback text named.
std::string raid_level_name(vlapi::DriveGroupMode mode);        // "RAID0".."RAID6", else "UNKNOWN"
std::string dg_state_name(vlapi::DriveGroupState state);        // "offline".."rescue", else "unknown"
std::string pd_state_name(vlapi::PhysicalDriveState state);     // "online".."unconfigured bad", else "unknown"
std::string pd_type_name(vlapi::PhysicalDriveType type);        // "NVME_PCI".."NVME_FABRIC_NS", else "UNKNOWN"
std::string rebuild_speed_name(vlapi::RebuildSpeed speed);      // "low", "normal", "high", else "(null)"
std::string led_pattern_name(vlapi::LedPattern pattern);        // "normal".."hotspare", else "unknown"
std::string led_state_name(vlapi::LedState state);              // "OFF", "ON", "BLINK", else "UNKNOWN"
std::string led_type_name(vlapi::LedType type);                 // "PWR", "ATTN", else "UNKNOWN"

// Text to value.
// Exact, case-sensitive "info", "warning", "error", "critical", "fatal"; any other text EVS_INFO.
vlapi::EventSeverity event_severity_from_name(const std::string& name);
// Case-insensitive "NORMAL", "FAILURE", "REBUILD", "LOCATE", "HOTSPARE"; any other text LP_NORMAL.
vlapi::LedPattern parse_led_pattern(const std::string& text);
// Exactly "on"/"ON"/"On" LS_ON, "blink"/"BLINK"/"Blink" LS_BLINK; any other text LS_OFF.
vlapi::LedState parse_led_state(const std::string& text);
// Case-insensitive "PWR", "ATTN"; any other text LT_UNKNOWN.
vlapi::LedType parse_led_type(const std::string& text);
// Lower-cased "offline", "online", "bad", "good"; any other text PDM_UNKNOWN.
vlapi::PhysicalDriveMarker parse_pd_marker(const std::string& text);

// The group serves I/O: optimal, degraded, partially degraded, recovery, init, resync, rescue.
bool dg_state_is_active(vlapi::DriveGroupState state);
// The drive takes part in its group's I/O: online, rebuild.
bool pd_state_is_active(vlapi::PhysicalDriveState state);
// The drive can be read and written (metadata, SMART, wiping): online, hotspare, rebuild,
// unconfigured good.
bool pd_state_is_usable(vlapi::PhysicalDriveState state);

}  // namespace vorla
