// JSON of the indicators and the management controller for the operator console.
#include "sim/bmc/console_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/machine_client.h"
#include "sim/bmc/bmc.h"
#include "sim/bmc/led_panel.h"

namespace vorla::sim {
namespace {

using nlohmann::json;

// Turns the state of the indicator panel and the management controller into JSON objects. Both
// builders read through the getters, reshape the entries into arrays and wrap them with an ok
// flag, while slot_json() gives current slots and logged changes the same fields. Addresses are
// unpacked from one integer, so 0x00010300 becomes 0000:01:03.0.
std::string address_text(uint64_t a) {
  return fmt::format("{:04x}:{:02x}:{:02x}.{:x}", uint32_t(a >> 24) & 0x1FFFF, uint32_t(a >> 16) & 0xFF,
                     uint32_t(a >> 8) & 0xFF, uint32_t(a) & 0xFF);
}

json slot_json(const SlotIndicators& s) {
  return {{"address", address_text(s.address)}, {"slot", s.slot},          {"power", s.power},
          {"attention", s.attention},           {"power_cut", s.power_cut}, {"slot_control", s.slot_control},
          {"npem", s.npem},                     {"npem_control", s.npem_control}};
}

}  // namespace

json led_panel_json(const LedPanel& panel) {
  json slots = json::array(), changes = json::array();
  for (const auto& s : panel.slots()) slots.push_back(slot_json(s));
  // A change entry is a slot object with its sequence number and time added, so a reader can parse
  // both lists alike.
  for (const auto& c : panel.changes()) {
    json j = slot_json(c.state);
    j["seq"] = c.seq;
    j["time_ms"] = c.wall_ms;
    changes.push_back(j);
  }
  return {{"ok", true}, {"slots", slots}, {"changes", changes}};
}

// Each getter locks the controller on its own, so a set-state request that arrives between the
// calls can show up among the requests but not yet among the drives.
json bmc_json(const SimBmc& bmc) {
  json drives = json::array(), requests = json::array();
  for (const auto& [k, d] : bmc.drive_states())
    drives.push_back({{"bay", d.bay}, {"slot", d.slot}, {"state", d.state}, {"time_ms", d.wall_ms}});
  for (const auto& r : bmc.requests()) {
    // Raw bytes go out as hex text while the codes stay plain numbers, so completion 0xC1 appears
    // as 193.
    requests.push_back({{"seq", r.seq},
                        {"time_ms", r.wall_ms},
                        {"netfn", r.netfn},
                        {"cmd", r.cmd},
                        {"lun", r.lun},
                        {"responder", r.responder},
                        {"data", platform::to_hex(r.data.data(), r.data.size())},
                        {"completion", r.completion},
                        {"response", platform::to_hex(r.response.data(), r.response.size())}});
  }
  return {{"ok", true},        {"present", bmc.present()}, {"generation", bmc.generation()},
          {"drives", drives}, {"requests", requests}};
}

}  // namespace vorla::sim
