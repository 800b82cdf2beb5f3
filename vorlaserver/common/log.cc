// Lazy default for the server logger: a console logger named "vorla_server" at level info, used until the
// entry point registers the real one.
#include "vorlaserver/common/log.h"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace vorla {

std::shared_ptr<spdlog::logger> logger() {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (auto l = spdlog::get(kServerLoggerName)) return l;
  auto l = spdlog::stderr_color_mt(kServerLoggerName);
  l->set_level(spdlog::level::info);
  return l;
}

}  // namespace vorla
