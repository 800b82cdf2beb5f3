// The simulated baseboard management controller that answers Microsoft_IPMI's RequestResponse: the
// standard Get Device ID and Get System Info Parameters requests, and the vendor drive-map and set-state
// requests (network function 0x30, command 0xD5) by which a server's bay indicators show drive states.
// Every request is recorded with its time (platform clock) for tests and the operator console.
//
// Completion codes: 0 success, 0x80 parameter not supported, 0xC1 invalid command, 0xC7 request data
// length invalid, 0xCC invalid data field. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "sim/common/machine_config.h"

namespace vorla::sim {

// One request as the controller received it, with its answer.
struct BmcRequest {
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point time;  // platform clock
  int64_t wall_ms = 0;                          // milliseconds since the epoch (platform clock)
  uint8_t netfn = 0, cmd = 0, lun = 0, responder = 0;
  std::vector<uint8_t> data;
  uint8_t completion = 0;
  std::vector<uint8_t> response;  // without the completion code
};

// The drive state last set for one bay and slot.
struct BmcDriveState {
  uint8_t bay = 0, slot = 0;
  uint16_t state = 0;  // drive-state code, e.g. 0x0002 normal, 0x0022 failure
  std::chrono::steady_clock::time_point time;
  int64_t wall_ms = 0;
};

class SimBmc {
 public:
  explicit SimBmc(const MachineConfig& cfg);

  bool present() const;
  void set_present(bool present);
  uint8_t generation() const;
  void set_generation(uint8_t code);

  // One raw request: the completion code, and the response data (without the completion code) in *response.
  uint8_t request(uint8_t netfn, uint8_t cmd, uint8_t lun, uint8_t responder, const std::vector<uint8_t>& data,
                  std::vector<uint8_t>* response);

  std::vector<BmcRequest> requests() const;
  // Drive states by (bay, slot), the latest of each.
  std::map<std::pair<uint8_t, uint8_t>, BmcDriveState> drive_states() const;
  // The bay and slot the controller reports for an NVMe function (bus, device << 3 | function).
  bool locate(uint8_t bus, uint8_t devfn, uint8_t* bay, uint8_t* slot) const;

 private:
  uint8_t answer(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* resp)
      REQUIRES(mu_);
  uint8_t oem_drive(const std::vector<uint8_t>& data, std::vector<uint8_t>* resp) REQUIRES(mu_);

  mutable platform::Mutex mu_;
  bool present_ GUARDED_BY(mu_) = true;
  uint8_t generation_ GUARDED_BY(mu_) = 0x30;
  std::map<std::pair<uint8_t, uint8_t>, std::pair<uint8_t, uint8_t>> bays_;  // (bus, devfn) -> (bay, slot)
  std::vector<BmcRequest> requests_ GUARDED_BY(mu_);
  std::map<std::pair<uint8_t, uint8_t>, BmcDriveState> states_ GUARDED_BY(mu_);
};

// The sub-commands of the vendor requests that belong to a generation code: drive map and set state.
// False for a generation the controller does not know.
bool bmc_generation_subcommands(uint8_t generation, uint8_t* map_sub, uint8_t* set_sub);

}  // namespace vorla::sim
