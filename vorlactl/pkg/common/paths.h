// Where the product's files are: the Program Files folder is the environment variable "ProgramFiles",
// else /opt/ProgramFiles; the product folder is "Ostrana" inside it.
#pragma once

#include <string>

namespace vorla::ctl::common {

std::string ProgramFilesDir();
std::string ProductDir();         // <ProgramFiles>/Ostrana
std::string ClientLogFile();      // <product>/logs/vorlactl.log
std::string EventCatalogueFile(); // <product>/l10n/en-us.json
std::string VorlaServerBin();     // <product>/bin/vorla_server
std::string ServerLockFile();     // <product>/vorla_server.lock, held by the product folder's running server

}  // namespace vorla::ctl::common
