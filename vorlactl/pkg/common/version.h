// The client's build version text.
#pragma once

namespace vorla::ctl::common {

inline constexpr const char* kClientVersion = "1.0.0";

}  // namespace vorla::ctl::common
