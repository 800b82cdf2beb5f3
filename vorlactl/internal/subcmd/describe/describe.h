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

std::unique_ptr<Command> NewDescribeDriveGroupCmd();
std::unique_ptr<Command> NewDescribeVirtualDriveCmd();
std::unique_ptr<Command> NewDescribePhysicalDriveCmd();

}  // namespace vorla::ctl::describe
