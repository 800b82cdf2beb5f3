// Times shown to the user.
#pragma once

#include <cstdint>
#include <string>

namespace vorla::ctl::common {

// "" for 0; otherwise the local time of the Unix seconds as "YYYY-MM-DD hh:mm:ss ±hhmm ZONE".
std::string TimeToString(int64_t epoch);

}  // namespace vorla::ctl::common
