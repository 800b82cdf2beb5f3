// Stand-in answers until the Opal client is in the build: no drive reports locking support.
#include "vorlaserver/os/sed_unlock.h"

namespace vorla {

int sed_query_locked(const std::shared_ptr<VorlaHandle>&, int32_t, bool& locked) {
  locked = false;
  return -130;
}

int sed_unlock_global_range(const std::shared_ptr<VorlaHandle>&, int32_t, const std::string&) { return -130; }

}  // namespace vorla
