// The describe command group: one drive group, virtual drive or physical drive in detail. The config and
// consistency_check subcommands join the group through NewDescribeCmd.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vorlactl/internal/vloutput/output.h"
#include "vorlactl/internal/vlutils/command.h"

namespace vlapi {
class NVMeSMARTLog;
class LedConfig;
class CCDescribeReply;
}

namespace vorla::ctl::describe {

struct KeyValue {
  std::string K;
  std::string V;
};

// The 22 lines of a drive's SMART / health log, always in the same order.
std::vector<KeyValue> ParseSMARTLog(const vlapi::NVMeSMARTLog& log);
// high * 2^64 + low in decimal.
std::string ParseBigIntToString(uint64_t low, uint64_t high);

// "%-20s" label padding counted in characters.
std::string Label(const std::string& label);

// The printable LED configuration (texts as shown, not the API message).
struct LedRegEntry {
  std::string Addr, Mask;
};
struct LedReg {
  LedRegEntry Pwr, Attn;
};
struct LedStateEntry {
  std::string Off, On, Blink;
};
struct LedState {
  LedStateEntry Pwr, Attn;
};
struct LedPairStatesEntry {
  std::string Pwr, Attn;
};
struct LedPattern {
  LedPairStatesEntry Normal, Failure, Rebuild, Locate;
};
struct LedSpecialPatternStep {
  std::string LedType, Stat;
  uint32_t Ms = 0;
};
struct LedConfig {
  bool AutoImport = false;
  std::string Vendor, Product, EnabledCmd;
  bool InitAllLed = false;
  uint32_t SlotIdOffset = 0;
  bool UseConfAddr = false, UseConfPattern = false;
  std::vector<std::string> LedBdf;
  LedReg Reg;  // never filled
  LedState State;
  LedPattern Pattern;
  std::map<std::string, std::vector<LedSpecialPatternStep>> SpecialPattern;
};
void to_json(Json& j, const LedConfig& c);

// The API's LED configuration as shown: "0x"+10 hex digits per slot, register values "0x"+2 hex digits
// when use_conf_addr, on/blink/off patterns when use_conf_pattern, special patterns by name.
LedConfig ConvertLedConf(const vlapi::LedConfig& in);
// The YAML document of the record (ends with a line end).
std::string LedConfYaml(const LedConfig& c);

struct CCSubTask {
  uint32_t DgId = 0;
  uint64_t CurPos = 0, EndPos = 0;
  int64_t StartedEpoch = 0, EndEpoch = 0;
  bool Aborted = false;
};
struct CCTask {
  bool Running = false;
  int64_t StartedEpoch = 0, EndEpoch = 0;
  int Policy = 0;  // the API number
  uint32_t CurIdx = 0;
  std::vector<CCSubTask> SubTasks;
};
struct CCResult {
  std::string ScheduleMode;
  int64_t ScheduleBaseTime = 0;
  std::vector<uint32_t> ExcludedDgs;
  std::string Policy;
  int64_t NextScheduleTime = 0;
  CCTask CurrentTask;
};
void to_json(Json& j, const CCResult& r);

std::string ScheduleModeToString(int mode);
std::string PolicyToString(int policy);
CCResult ConvertCC(const vlapi::CCDescribeReply& in);
// Aborted, Pending, "Checking (progress: %.2f%)" or Completed.
std::string SubTaskStatus(const CCSubTask& s);
// The printed consistency-check description.
std::string CCText(const CCResult& r);

std::unique_ptr<Command> NewDescribeConfigCmd();
std::unique_ptr<Command> NewDescribeConsistencyCheckCmd();
std::unique_ptr<Command> NewDescribeDriveGroupCmd();
std::unique_ptr<Command> NewDescribeVirtualDriveCmd();
std::unique_ptr<Command> NewDescribePhysicalDriveCmd();

}  // namespace vorla::ctl::describe
