// Fault rules: parsing, printing and matching.
#include "sim/common/fault_table.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "wire/kdriver_codes.h"
#include "wire/nvme_spec.h"

namespace vorla::sim {

namespace {

// Turns rule text into FaultRule values, prints them back, and decides which rule acts on an
// incoming call. parse_fault_rule builds a rule word by word with the lookups above it;
// FaultTable::add then gives it an id and zeroed counters. The match_ functions describe their
// kind of call in common terms and hand it to match, which walks the rules in the order they were
// added, updates their counters and returns a copy of the first that acts. The rules and the id
// counter are guarded by mu_.
bool parse_u64(const std::string& s, uint64_t& v) {
  if (s.empty()) return false;
  try {
    size_t pos = 0;
    // Base 0 takes 0x for hexadecimal and a leading 0 for octal, so "010" is 8. Overflow and text
    // without a number throw; trailing characters fail the pos check.
    v = std::stoull(s, &pos, 0);
    return pos == s.size();
  } catch (...) {
    return false;
  }
}

bool parse_u32(const std::string& s, uint32_t& v) {
  uint64_t w = 0;
  if (!parse_u64(s, w) || w > 0xFFFFFFFFull) return false;
  v = static_cast<uint32_t>(w);
  return true;
}

// Tries the text as a number before the names, so a code without a known name can still be given.
bool ioctl_code_by_name(const std::string& s, uint32_t& code) {
  if (parse_u32(s, code)) return true;
  for (uint32_t n = 0; n <= 40; ++n) {
    if (s == kdriver_code_name(kdriver_code(n))) {
      code = kdriver_code(n);
      return true;
    }
  }
  for (uint32_t c : {IOCTL_PCI_CONFIG_READ, IOCTL_PCI_CONFIG_WRITE, IOCTL_MINIPORT_PROCESS_SERVICE_IRP}) {
    if (s == kdriver_code_name(c)) {
      code = c;
      return true;
    }
  }
  return false;
}

struct OpName {
  const char* name;
  uint8_t opc;
};
constexpr OpName kIoOps[] = {{"flush", nvme::kIoFlush}, {"write", nvme::kIoWrite}, {"read", nvme::kIoRead},
                             {"write_zeroes", nvme::kIoWriteZeroes}, {"dsm", nvme::kIoDatasetMgmt}};
constexpr OpName kAdminOps[] = {{"delete_sq", nvme::kAdminDeleteSq},   {"create_sq", nvme::kAdminCreateSq},
                                {"get_log", nvme::kAdminGetLogPage},    {"delete_cq", nvme::kAdminDeleteCq},
                                {"create_cq", nvme::kAdminCreateCq},    {"identify", nvme::kAdminIdentify},
                                {"abort", nvme::kAdminAbort},           {"set_features", nvme::kAdminSetFeatures},
                                {"get_features", nvme::kAdminGetFeatures},
                                {"security_send", nvme::kAdminSecuritySend},
                                {"security_recv", nvme::kAdminSecurityRecv}, {"format", nvme::kAdminFormatNvm}};

template <size_t N>
bool op_by_name(const OpName (&ops)[N], const std::string& s, uint32_t& code) {
  // An opcode is one byte, so a larger number is refused rather than looked up as a name.
  if (parse_u32(s, code)) return code <= 0xFF;
  for (const auto& o : ops) {
    if (s == o.name) {
      code = o.opc;
      return true;
    }
  }
  return false;
}

const char* target_name(FaultTarget t) {
  switch (t) {
    case FaultTarget::kIoctl: return "ioctl";
    case FaultTarget::kNvmeIo: return "nvme";
    case FaultTarget::kNvmeAdmin: return "admin";
    case FaultTarget::kWmi: return "wmi";
  }
  return "?";
}

}  // namespace

// Works on a local rule, so the caller's is untouched on failure. When two words name a target,
// the later one wins.
bool parse_fault_rule(const std::string& text, FaultRule& rule, std::string& error) {
  FaultRule r;
  bool have_target = false, have_action = false;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    std::string key = word.substr(0, eq);
    std::string val = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    bool ok = true;
    if (key == "ioctl") {
      r.target = FaultTarget::kIoctl;
      ok = ioctl_code_by_name(val, r.code);
      have_target = true;
    } else if (key == "nvme") {
      r.target = FaultTarget::kNvmeIo;
      ok = op_by_name(kIoOps, val, r.code);
      have_target = true;
    } else if (key == "admin") {
      r.target = FaultTarget::kNvmeAdmin;
      ok = op_by_name(kAdminOps, val, r.code);
      have_target = true;
    } else if (key == "wmi") {
      r.target = FaultTarget::kWmi;
      r.wmi_class = val;
      ok = !val.empty();
      have_target = true;
    } else if (key == "drive") {
      r.drive = val;
      ok = !val.empty();
    } else if (key == "lba") {
      auto dash = val.find('-');
      // Both ends are required and inclusive: "8-8" is one block, "9-8" is refused.
      ok = dash != std::string::npos && parse_u64(val.substr(0, dash), r.lba_first) &&
           parse_u64(val.substr(dash + 1), r.lba_last) && r.lba_first <= r.lba_last;
    } else if (key == "nth") {
      // 0 is refused because inside a rule it stands for every matching call.
      ok = parse_u32(val, r.nth) && r.nth > 0;
    } else if (key == "error") {
      ok = parse_u32(val, r.error) && r.error != 0;
      // An error takes over from a plain delay, so "delay=50 error=5" and "error=5 delay=50" both
      // give kError with delay_ms 50. It does not displace never or remove.
      if (!have_action || r.action == FaultAction::kDelay) r.action = FaultAction::kError;
      have_action = true;
    } else if (key == "dnr" && eq == std::string::npos) {
      // Flag words must stand alone: "dnr=1" falls through to the unknown-word branch.
      r.dnr = true;
    } else if (key == "pending" && eq == std::string::npos) {
      r.pending = true;
    } else if (key == "delay") {
      ok = parse_u32(val, r.delay_ms);
      if (!have_action) r.action = FaultAction::kDelay;
      have_action = true;
    } else if (key == "never" && eq == std::string::npos) {
      r.action = FaultAction::kNeverComplete;
      have_action = true;
    } else if (key == "remove" && eq == std::string::npos) {
      r.action = FaultAction::kRemove;
      have_action = true;
    } else {
      error = "unknown rule word: " + word;
      return false;
    }
    if (!ok) {
      error = "bad value in rule word: " + word;
      return false;
    }
  }
  if (!have_target) {
    error = "rule names no target (ioctl=, nvme=, admin= or wmi=)";
    return false;
  }
  if (!have_action) {
    error = "rule names no action (error=, delay=, never or remove)";
    return false;
  }
  // Control requests and WMI queries are matched without a drive, so there is none to pull out.
  if (r.action == FaultAction::kRemove && (r.target == FaultTarget::kIoctl || r.target == FaultTarget::kWmi)) {
    error = "remove applies to NVMe commands only";
    return false;
  }
  rule = r;
  return true;
}

// Prints codes as numbers whatever name the rule was given with: "nvme=read nth=3 error=0x281"
// comes back as "nvme=0x02 nth=3 error=0x281".
std::string fault_rule_text(const FaultRule& r) {
  std::string s = target_name(r.target);
  s += "=";
  s += r.target == FaultTarget::kWmi ? r.wmi_class
       : r.target == FaultTarget::kIoctl ? fmt::format("{:#x}", r.code)
                                          : fmt::format("{:#04x}", r.code);
  if (!r.drive.empty()) s += " drive=" + r.drive;
  if (r.lba_first != 0 || r.lba_last != std::numeric_limits<uint64_t>::max()) {
    s += fmt::format(" lba={}-{}", r.lba_first, r.lba_last);
  }
  if (r.nth) s += fmt::format(" nth={}", r.nth);
  switch (r.action) {
    case FaultAction::kError: s += fmt::format(" error={:#x}", r.error); break;
    // Adds nothing here, as the delay is printed below, where it can also follow an error.
    case FaultAction::kDelay: break;
    case FaultAction::kNeverComplete: s += " never"; break;
    case FaultAction::kRemove: s += " remove"; break;
  }
  if (r.delay_ms) s += fmt::format(" delay={}", r.delay_ms);
  if (r.dnr) s += " dnr";
  if (r.pending) s += " pending";
  return s;
}

nlohmann::json fault_rule_json(const FaultRule& r) {
  return {{"id", r.id}, {"rule", fault_rule_text(r)}, {"seen", r.seen}, {"fired", r.fired}};
}

uint64_t FaultTable::add(FaultRule rule) {
  platform::MutexLock lock(mu_);
  // Ids start at 1 and are not reused, as clear() leaves next_id_ alone.
  rule.id = ++next_id_;
  rule.seen = rule.fired = 0;
  rules_.push_back(rule);
  return rule.id;
}

void FaultTable::clear() {
  platform::MutexLock lock(mu_);
  rules_.clear();
}

bool FaultTable::remove(uint64_t id) {
  platform::MutexLock lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->id == id) {
      rules_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<FaultRule> FaultTable::rules() const {
  platform::MutexLock lock(mu_);
  return rules_;
}

std::optional<FaultRule> FaultTable::match(FaultTarget t, uint32_t code, const std::string& wmi_class,
                                           const std::string& drive, bool has_lba, uint64_t first,
                                           uint64_t last) {
  platform::MutexLock lock(mu_);
  std::optional<FaultRule> hit;
  for (auto& r : rules_) {
    if (r.target != t) continue;
    if (t == FaultTarget::kWmi ? r.wmi_class != wmi_class : r.code != code) continue;
    if (!r.drive.empty() && r.drive != drive) continue;
    // Overlap of two inclusive ranges: a rule for 100-199 matches 8 blocks at 96 (last 103) but
    // not at 92 (last 99).
    if (has_lba && (last < r.lba_first || first > r.lba_last)) continue;
    if (!has_lba && (r.lba_first != 0 || r.lba_last != std::numeric_limits<uint64_t>::max())) continue;
    // Counted before the nth test and also after another rule has hit. With nth=1 and nth=2 rules
    // on one opcode, the first call fires the one and the second call the other.
    ++r.seen;
    if (r.nth && r.seen != r.nth) continue;
    if (!hit) {
      ++r.fired;
      // Copied after fired is raised, so the caller's copy includes this firing and stays usable
      // once the lock is released.
      hit = r;
    }
  }
  return hit;
}

std::optional<FaultRule> FaultTable::match_ioctl(uint32_t code) {
  // With no drive and no blocks given, rules that name a drive or a narrowed block range do not
  // match.
  return match(FaultTarget::kIoctl, code, {}, {}, false, 0, 0);
}

std::optional<FaultRule> FaultTable::match_nvme(const std::string& drive, bool admin, uint8_t opcode,
                                                uint64_t slba, uint64_t nlb) {
  bool has_lba = !admin && nlb > 0;
  // nlb is a plain count: 8 blocks at 96 end at 103. A sum past 64 bits wraps below slba and is
  // then clamped to the highest block number.
  uint64_t last = nlb ? slba + nlb - 1 : slba;
  if (last < slba) last = std::numeric_limits<uint64_t>::max();
  return match(admin ? FaultTarget::kNvmeAdmin : FaultTarget::kNvmeIo, opcode, {}, drive, has_lba, slba, last);
}

std::optional<FaultRule> FaultTable::match_wmi(const std::string& wmi_class) {
  return match(FaultTarget::kWmi, 0, wmi_class, {}, false, 0, 0);
}

}  // namespace vorla::sim
