// The build version text, injected by the build as VORLA_BUILD_VERSION.
#include "vorlaserver/common/build_version.h"

#ifndef VORLA_BUILD_VERSION
#define VORLA_BUILD_VERSION "0.0.0-0"
#endif

namespace vorla {

const char* build_version() { return VORLA_BUILD_VERSION; }

}  // namespace vorla
