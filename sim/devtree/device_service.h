// Serves the device tree, storage stack, WMI, registry and CPUID of a DeviceMachine to other processes:
// the machine's console channel carries {"cmd": "dev", "op": ...} requests (platform/machine_client.h is
// the client).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vorla::sim {

class DeviceMachine;

// Answers a "dev" request into resp ({"ok": true, ...} or {"ok": false, "error": text}); false when req is
// not one (another handler's).
bool serve_device_request(DeviceMachine& m, const nlohmann::json& req, nlohmann::json& resp);

}  // namespace vorla::sim
