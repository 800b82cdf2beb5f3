// One way to report: a status line on standard error for people, the JSON record on standard output for
// scripts (format "json"), and otherwise the command's own printer.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlactl/internal/vloutput/error.h"

namespace vorla::ctl {

using Json = nlohmann::ordered_json;

// Where a run writes, and the value of the "format" flag.
struct Output {
  std::ostream* out = nullptr;  // results, tables, JSON records
  std::ostream* err = nullptr;  // status lines
  std::string format = "default";
};

// The names a status line is made of: the first word of the parent's use and of the command's own use
// (empty parent for the root).
struct CommandId {
  std::string parent;
  std::string name;
};

// "create" -> "Create", "consistency_check" -> "Consistency_check": the first letter and every letter after
// a character other than a letter, digit or "_" in upper case.
std::string TitleCommand(std::string_view parent);
// The command's own name with its first three "_" made blanks ("physical_drive" -> "physical drive").
std::string ComponentType(std::string_view name);

// Writes "<Command> <component type>[ <name>] successfully." or "... failed: <message>" to standard error
// and returns `err` unchanged. An empty `component` gives no name.
Error PrintCommandResult(const Output& o, const CommandId& id, const Error& err, std::string_view component = {});

// Status line only (never a JSON record) with a new error of code 3, 9 or 1.
Error PrintSyntaxError(const Output& o, const CommandId& id, std::string message);
Error PrintGeneralError(const Output& o, const CommandId& id, std::string message);
Error PrintOperationCanceled(const Output& o, const CommandId& id, std::string message);

// The status line, then the JSON record {ErrorCode, ErrorMessage, Result} with format "json", else the
// printer when both a result and a printer are given. `result` builds the JSON value of the result (null
// when absent).
void OutputCommandResultRaw(const Output& o, const CommandId& id, const Error& err,
                            const std::function<Json()>& result, const std::function<void()>& printer);

inline void OutputCommandResult(const Output& o, const CommandId& id, const Error& err) {
  OutputCommandResultRaw(o, id, err, nullptr, nullptr);
}

// R must convert to Json (to_json); Printer is callable as printer(o, id, result).
template <typename R, typename Printer>
void OutputCommandResult(const Output& o, const CommandId& id, const Error& err, const R& result,
                         Printer&& printer) {
  OutputCommandResultRaw(
      o, id, err, [&] { return Json(result); }, [&] { printer(o, id, result); });
}

// The record as written: four blanks per level, "<", ">" and "&" (and U+2028, U+2029) escaped as \uXXXX,
// invalid UTF-8 replaced.
std::string DumpJson(const Json& j);

}  // namespace vorla::ctl

namespace vorla::ctl {

// One failed id of a partial-failure result.
struct FailedIdStatus {
  uint32_t Id = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};

inline void to_json(Json& j, const FailedIdStatus& f) {
  j = Json{{"Id", f.Id}, {"ErrorCode", f.ErrorCode}, {"ErrorMessage", f.ErrorMessage}};
}

}  // namespace vorla::ctl
