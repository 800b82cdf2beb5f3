// The operator console's view of the bay indicators and the management controller ("led" and "bmc"
// commands): the current state and the timeline of changes and requests, as JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vorla::sim {

class LedPanel;
class SimBmc;

// {"slots": [{"address", "slot", "power", "attention", "power_cut", "slot_control", "npem", "npem_control"}],
//  "changes": [{"seq", "time_ms", "address", "slot", "power", "attention", "power_cut", "npem_control"}]}
nlohmann::json led_panel_json(const LedPanel& panel);
// {"present", "generation", "drives": [{"bay", "slot", "state", "time_ms"}],
//  "requests": [{"seq", "time_ms", "netfn", "cmd", "lun", "responder", "data", "completion", "response"}]}
// Bytes are lower-case hexadecimal text.
nlohmann::json bmc_json(const SimBmc& bmc);

}  // namespace vorla::sim
