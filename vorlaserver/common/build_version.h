// The build version text of the server, a setting of the build (CMake cache variable
// VORLA_BUILD_VERSION) of the form major.minor.patch[text]-build[text], for example "1.0.0-1".
#pragma once

namespace vorla {

const char* build_version();

}  // namespace vorla
