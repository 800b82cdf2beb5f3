// Product paths.
#include "vorlactl/pkg/common/paths.h"

#include <cstdlib>

namespace vorla::ctl::common {

// Builds each product path by appending to a base folder looked up in the environment at every
// call, so nothing is cached; a ProgramFiles that is set but empty counts as unset.
std::string ProgramFilesDir() {
  const char* pf = std::getenv("ProgramFiles");
  return pf != nullptr && *pf != '\0' ? pf : "/opt/ProgramFiles";
}

std::string ProductDir() { return ProgramFilesDir() + "/Ostrana"; }
std::string ClientLogFile() { return ProductDir() + "/logs/vorlactl.log"; }
std::string EventCatalogueFile() { return ProductDir() + "/l10n/en-us.json"; }
std::string VorlaServerBin() { return ProductDir() + "/bin/vorla_server"; }
std::string ServerLockFile() { return ProductDir() + "/vorla_server.lock"; }

}  // namespace vorla::ctl::common
