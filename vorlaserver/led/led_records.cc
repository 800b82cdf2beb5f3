// The built-in LED tables.
#include "vorlaserver/led/led_records.h"

#include "vorlaapi.pb.h"

namespace vorla {

using vlapi::LedPattern;
using vlapi::LedState;

const std::map<LedPattern, LedPairStates>& led_default_patterns() {
  static const std::map<LedPattern, LedPairStates> table = {
      {vlapi::LP_NORMAL, {vlapi::LS_OFF, vlapi::LS_OFF}},   {vlapi::LP_FAILURE, {vlapi::LS_OFF, vlapi::LS_ON}},
      {vlapi::LP_REBUILD, {vlapi::LS_ON, vlapi::LS_ON}},    {vlapi::LP_LOCATE, {vlapi::LS_ON, vlapi::LS_OFF}},
      {vlapi::LP_HOTSPARE, {vlapi::LS_BLINK, vlapi::LS_OFF}},
  };
  return table;
}

const std::map<vlapi::LedType, std::map<LedState, uint32_t>>& led_default_encodings() {
  // PCIe Slot Control encodings (On 01b, Blink 10b, Off 11b): power bits 1:0 of the high byte, attention
  // bits 7:6 of the low byte.
  static const std::map<vlapi::LedType, std::map<LedState, uint32_t>> table = {
      {vlapi::LT_PWR, {{vlapi::LS_ON, 1}, {vlapi::LS_BLINK, 2}, {vlapi::LS_OFF, 3}}},
      {vlapi::LT_ATTN, {{vlapi::LS_ON, 0x40}, {vlapi::LS_BLINK, 0x80}, {vlapi::LS_OFF, 0xC0}}},
  };
  return table;
}

uint8_t led_npem_value(LedPattern pattern) {
  // NPEM Enable with the OK, Fail, Locate, Rebuild or Hot Spare indication bit.
  switch (pattern) {
    case vlapi::LP_NORMAL: return 0x05;
    case vlapi::LP_FAILURE: return 0x11;
    case vlapi::LP_LOCATE: return 0x09;
    case vlapi::LP_REBUILD: return 0x21;
    case vlapi::LP_HOTSPARE: return 0x81;
    default: return 0x00;
  }
}

uint16_t led_ipmi_drive_state(LedPattern pattern) {
  switch (pattern) {
    case vlapi::LP_NORMAL: return 0x0002;
    case vlapi::LP_FAILURE: return 0x0022;
    case vlapi::LP_REBUILD: return 0x0012;
    case vlapi::LP_LOCATE: return 0x000A;
    case vlapi::LP_HOTSPARE: return 0x0006;
    default: return 0x0000;
  }
}

LedProfile initial_led_profile() {
  LedProfile p;
  p.pwr_encoding = led_default_encodings().at(vlapi::LT_PWR);
  p.attn_encoding = led_default_encodings().at(vlapi::LT_ATTN);
  p.patterns = led_default_patterns();
  p.reset_pattern = vlapi::LP_NONE;
  return p;
}

}  // namespace vorla
