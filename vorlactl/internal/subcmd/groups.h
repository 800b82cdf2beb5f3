// The command groups of vorlactl. A new group is one factory in CommandGroups(); the root adds every group
// it returns (the help listing sorts them by name).
#pragma once

#include <memory>
#include <vector>

#include "vorlactl/internal/vlutils/command.h"

namespace vorla::ctl {

using GroupFactory = std::unique_ptr<Command> (*)();

std::vector<GroupFactory> CommandGroups();

std::unique_ptr<Command> NewCreateCmd();
std::unique_ptr<Command> NewListCmd();
std::unique_ptr<Command> NewDescribeCmd();
std::unique_ptr<Command> NewDeleteCmd();
std::unique_ptr<Command> NewEditCmd();
std::unique_ptr<Command> NewReplaceCmd();
std::unique_ptr<Command> NewSetCmd();
std::unique_ptr<Command> NewStartCmd();
std::unique_ptr<Command> NewStopCmd();
std::unique_ptr<Command> NewICreateCmd();
std::unique_ptr<Command> NewRestoreCmd();
std::unique_ptr<Command> NewUpdateCmd();

}  // namespace vorla::ctl
