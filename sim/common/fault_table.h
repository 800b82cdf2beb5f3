// The machine's fault-injection table: rules that make a control request, an NVMe command or a WMI query
// fail, wait, never complete, or pull the drive out. Each edge case is one rule, not a mock.
//
// Rule text (the operator console's `fault add`), space-separated key=value words:
//   ioctl=CODE          a control code (number or IOCTL_ name), or a service request code; of the disk
//                       requests, a layout deletion (0x7C100) may be delayed or failed
//   nvme=OPC            an NVMe I/O opcode (number, or read|write|flush|dsm|write_zeroes)
//   admin=OPC           an NVMe admin opcode (number, or identify|get_log|get_features|set_features|...)
//   wmi=CLASS           a WMI class
//   drive=NAME          only commands to this drive (nvme/admin)
//   lba=FIRST-LAST      only I/O touching these blocks (inclusive)
//   nth=N               only the Nth matching call (1-based); default every call
//   error=N             fail: a Win32 error (ioctl, wmi) or an NVMe status (SCT << 8 | SC)
//   dnr                 NVMe failure with Do Not Retry set
//   pending             the control request reports that it went pending before its answer
//   delay=MS            answer after MS milliseconds (with error=, the failure comes late)
//   never               never answer
//   remove              surprise-remove the drive when the command arrives
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/mutex.h"

namespace vorla::sim {

enum class FaultTarget { kIoctl, kNvmeIo, kNvmeAdmin, kWmi };
enum class FaultAction { kError, kDelay, kNeverComplete, kRemove };

struct FaultRule {
  uint64_t id = 0;
  FaultTarget target = FaultTarget::kIoctl;
  uint32_t code = 0;                  // control code or NVMe opcode
  std::string wmi_class;
  std::string drive;                  // empty: any drive
  uint64_t lba_first = 0;
  uint64_t lba_last = std::numeric_limits<uint64_t>::max();
  uint32_t nth = 0;                   // 0: every matching call
  FaultAction action = FaultAction::kError;
  uint32_t error = 0;                 // Win32 error, or NVMe SCT << 8 | SC
  bool dnr = false;
  bool pending = false;
  uint32_t delay_ms = 0;
  uint64_t seen = 0;                  // matching calls so far
  uint64_t fired = 0;                 // times the rule acted
};

// Parses rule text (see above). False with a message when it is not a rule.
[[nodiscard]] bool parse_fault_rule(const std::string& text, FaultRule& rule, std::string& error);
std::string fault_rule_text(const FaultRule& rule);
nlohmann::json fault_rule_json(const FaultRule& rule);

// The table. Thread-safe.
class FaultTable {
 public:
  // Adds a rule; returns its id.
  uint64_t add(FaultRule rule);
  void clear();
  bool remove(uint64_t id);
  std::vector<FaultRule> rules() const;

  // The rule that acts on this call, if any (counts the call for every matching rule).
  std::optional<FaultRule> match_ioctl(uint32_t code);
  std::optional<FaultRule> match_nvme(const std::string& drive, bool admin, uint8_t opcode, uint64_t slba,
                                      uint64_t nlb);
  std::optional<FaultRule> match_wmi(const std::string& wmi_class);

 private:
  std::optional<FaultRule> match(FaultTarget t, uint32_t code, const std::string& wmi_class,
                                 const std::string& drive, bool has_lba, uint64_t first, uint64_t last);
  mutable platform::Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::vector<FaultRule> rules_ GUARDED_BY(mu_);
};

}  // namespace vorla::sim
