// The records the LED manager and its mechanisms share: the target a drive hands over, the register record
// of one slot, the tick table of a blinking pattern, the profile of settings an LED configuration gives,
// and the built-in patterns, indicator encodings and NPEM control values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/os/pci_address.h"

namespace vorla {

// The maker text whose machines light their bays through the management controller (exact bytes).
inline constexpr const char* kLedVendorIpmi = "Dell Inc.";

// What a drive hands the LED manager; nothing of it is kept beyond the call but the route's entry.
struct PdLedTarget {
  PCIAddress slot_bdf = kPciAddressNone;  // port whose slot holds the drive; low 32 bits all ones: none known
  PCIAddress dev_bdf = kPciAddressNone;   // the drive's own controller
  std::string devpath;                    // the drive's device path
  vlapi::PhysicalDriveState state{};      // the drive's state
};

// How one slot's indicators are written. A new record has the values given here.
struct LedSlotReg {
  int32_t slot = -1;            // slot number; -1 unknown
  bool loaded = false;          // the slot-control offsets below are known
  uint32_t pwr_offset = 0;      // configuration byte holding the power-indicator bits
  uint32_t attn_offset = 0;     // configuration byte holding the attention-indicator bits
  uint32_t pwr_mask = 0;
  uint32_t attn_mask = 0;
  bool builtin_tables = false;  // always the built-in patterns and encodings (domain bit 16 set)
  bool supported = false;       // the probe found a way to light this slot
  bool npem = false;            // lit through the NPEM control register
  uint32_t npem_offset = 0;     // configuration offset of NPEM Control
};

// One (indicator, state) pair per 125 ms tick; a played table holds at least 8 pairs and only the first 8
// are played.
using LedTickTable = std::vector<std::pair<vlapi::LedType, vlapi::LedState>>;
using LedPairStates = std::pair<vlapi::LedState, vlapi::LedState>;  // (power, attention)

inline constexpr int kLedTicksPerCycle = 8;
inline constexpr int kLedTickMs = 125;
inline constexpr int kLedMaxSlots = 32;

// The settings the manager works with, taken from the last LED configuration applied.
struct LedProfile {
  bool enabled = false;  // a configuration is applied
  bool auto_import = false;
  std::string vendor;
  std::string product;
  std::string enabled_cmd;
  bool init_all_led = false;
  uint32_t slot_id_offset = 0;
  bool use_conf_addr = false;
  bool use_conf_pattern = false;
  std::map<PCIAddress, LedSlotReg> slot_regs;
  std::map<vlapi::LedState, uint32_t> pwr_encoding;   // value of the power-indicator bits per state
  std::map<vlapi::LedState, uint32_t> attn_encoding;  // value of the attention-indicator bits per state
  std::map<vlapi::LedPattern, LedPairStates> patterns;
  std::map<vlapi::LedPattern, LedTickTable> special_tables;
  vlapi::LedPattern reset_pattern{};  // applied before every new pattern; LP_NONE: none
};

// The built-in tables.
const std::map<vlapi::LedPattern, LedPairStates>& led_default_patterns();
// By indicator type: LT_PWR {ON 1, BLINK 2, OFF 3}, LT_ATTN {ON 0x40, BLINK 0x80, OFF 0xC0}.
const std::map<vlapi::LedType, std::map<vlapi::LedState, uint32_t>>& led_default_encodings();
// NPEM Control values; a pattern without an entry gives 0.
uint8_t led_npem_value(vlapi::LedPattern pattern);
// The IPMI drive-state code of a pattern; a pattern without an entry gives 0.
uint16_t led_ipmi_drive_state(vlapi::LedPattern pattern);

// A profile as the manager is constructed: built-in encodings and patterns, LP_NONE reset, not enabled.
LedProfile initial_led_profile();

}  // namespace vorla
