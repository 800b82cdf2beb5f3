// The server's one logger, "vorla_server". Every server source logs through logger(); the entry point
// installs the console and rotating file sinks, and until it has (unit tests, tools) a plain console
// logger of the same name stands in.
#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace vorla {

inline constexpr const char* kServerLoggerName = "vorla_server";

// The process-wide server logger. Never null.
std::shared_ptr<spdlog::logger> logger();

}  // namespace vorla
