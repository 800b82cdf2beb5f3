// The bay indicators of the simulated machine as an observer sees them: for every slot port (a root or
// downstream port with a slot, or a port with native enclosure management) the power and attention
// indicators of Slot Control and the NPEM Control byte, decoded from its configuration space. Every write
// that changes what a slot shows is recorded with its time (platform clock), so tests and the operator
// console can read the timeline. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace vorla::sim {

class PciConfigSpace;

// What one slot shows.
struct SlotIndicators {
  uint64_t address = 0;
  int32_t slot = -1;            // physical slot number of Slot Capabilities; -1 without a slot
  std::string power = "-";      // "on", "blink", "off", "-" (reserved encoding or no indicator)
  std::string attention = "-";
  bool power_cut = false;       // Slot Control Power Controller Control (bit 10) set: the slot is unpowered
  uint16_t slot_control = 0;
  bool npem = false;            // the port has an NPEM capability
  uint8_t npem_control = 0;     // low byte of NPEM Control

  bool same_display(const SlotIndicators& o) const {
    return power == o.power && attention == o.attention && power_cut == o.power_cut && npem_control == o.npem_control;
  }
};

struct IndicatorChange {
  uint64_t seq = 0;
  std::chrono::steady_clock::time_point time;  // platform clock
  int64_t wall_ms = 0;
  SlotIndicators state;                         // after the change
};

// The indicators of one configuration-space image; false when the function is not a slot port.
bool decode_slot_indicators(uint64_t address, const uint8_t* image, SlotIndicators* out);
// Text of a 2-bit indicator control value: 1 "on", 2 "blink", 3 "off", 0 "-".
const char* indicator_text(uint32_t bits);

class LedPanel {
 public:
  // Watches the writes of space from now on.
  explicit LedPanel(PciConfigSpace& space);
  ~LedPanel();

  // The current indicators of every slot port, in address order.
  std::vector<SlotIndicators> slots() const;
  // Every change recorded, oldest first.
  std::vector<IndicatorChange> changes() const;
  void clear_changes();

 private:
  void on_write(uint64_t address, const uint8_t* before, const uint8_t* after);

  PciConfigSpace& space_;
  mutable platform::Mutex mu_;
  std::vector<IndicatorChange> changes_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
};

}  // namespace vorla::sim
