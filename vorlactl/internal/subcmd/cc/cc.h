// The replace group and the consistency-check commands of the set, start and stop groups.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorlactl/internal/vloutput/error.h"
#include "vorlactl/internal/vlutils/command.h"
#include "vorlaapi.pb.h"

namespace vorla::ctl::cc {

// args: "schedule_mode", a mode word, and for the timed modes a date "yyyy/mm/dd" and an hour. The base
// epoch is that local day and hour (0 for off and continuously). Code-3 errors name the offending text.
Error ParseScheduledMode(const std::vector<std::string>& args, vlapi::CCSetScheduleModeRequest* req);

std::unique_ptr<Command> NewReplacePhysicalDriveCmd();
std::unique_ptr<Command> NewSetConsistencyCheckCmd();
std::unique_ptr<Command> NewStartConsistencyCheckCmd();
std::unique_ptr<Command> NewStopConsistencyCheckCmd();

}  // namespace vorla::ctl::cc
