// The edit command group: drive group and physical drive settings, and SED keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorlactl/internal/vloutput/output.h"
#include "vorlactl/internal/vlutils/command.h"
#include "vorlaapi.pb.h"

namespace vorla::ctl::edit {

// Result of physical-drive edits; a list that stayed empty is written as null.
struct EditPhysicalDriveResult {
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<FailedIdStatus> FailedPdIds;
};
void to_json(Json& j, const EditPhysicalDriveResult& r);

// Reads a key file of "<NQN/WWID>, <KEY>" lines (CR LF or LF; empty lines skipped) into `conf`, each key
// under range 0 of its identifier, a later line replacing an earlier one. Blanks around the two fields are
// removed; blanks inside a key stay. Plain errors: the read error, "Invalid format in file %s, line %d"
// (never the line itself), "Invalid GUID: %s". Nothing is added when the file has a bad line.
Error ReadSedKey(const std::string& file, vlapi::SedConfig* conf);

std::unique_ptr<Command> NewEditDriveGroupCmd();
std::unique_ptr<Command> NewEditPhysicalDriveCmd();
std::unique_ptr<Command> NewEditConfigCmd();

}  // namespace vorla::ctl::edit
