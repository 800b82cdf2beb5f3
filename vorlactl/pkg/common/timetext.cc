// Local time texts.
#include "vorlactl/pkg/common/timetext.h"

#include <ctime>

namespace vorla::ctl::common {

// Formats Unix seconds in the host's local time zone; zero and a time localtime_r cannot convert
// both give an empty string.
std::string TimeToString(int64_t epoch) {
  if (epoch == 0) return {};
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  char when[96];
  const size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(when, n);
}

}  // namespace vorla::ctl::common
