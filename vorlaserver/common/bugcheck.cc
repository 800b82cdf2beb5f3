// The end of the process on a failed internal check.
#include "vorlaserver/common/bugcheck.h"

#include <cstdlib>

#include "vorlaserver/common/log.h"

namespace vorla {

void bugcheck_failed(const char* where, int check) {
  auto log = logger();
  log->error("BUGCHECK FAILED: {} : {}", where, check);
  log->flush();
  std::_Exit(kBugcheckExitCode);
}

}  // namespace vorla
