// The icreate command group: physical drives, a drive group or a virtual drive chosen interactively.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorlactl/internal/vloutput/error.h"
#include "vorlactl/internal/vlutils/command.h"
#include "vorlactl/internal/vlutils/prompter.h"
#include "vorlaapi.pb.h"

namespace vorla::ctl::icreate {

// RAID mode names in the order offered.
const std::vector<std::pair<std::string, vlapi::DriveGroupMode>>& ModeMap();

// Option texts of the selection lists.
std::string NVMeOption(const vlapi::NVMeDrive& d);
std::string PhysicalDriveOption(const vlapi::PhysicalDriveAbstract& pd);
std::string DriveGroupOption(const vlapi::DriveGroupAbstract& dg);

// Asks for a virtual drive size: an empty answer takes `free_bytes`; otherwise a byte size ("10GiB").
// Plain errors: the size parser's, "VD size MUST greater than 0", "interrupt".
Error AskVirtualDriveSize(Prompter& prompter, uint64_t free_bytes, uint64_t* size);

std::unique_ptr<Command> NewICreatePhysicalDriveCmd();
std::unique_ptr<Command> NewICreateDriveGroupCmd();
std::unique_ptr<Command> NewICreateVirtualDriveCmd();

}  // namespace vorla::ctl::icreate
