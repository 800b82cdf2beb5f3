// Internal checks. A check that fails is a defect of the server itself: it logs
// "BUGCHECK FAILED: <function> : <check number>" and ends the process with exit code 999.
#pragma once

namespace vorla {

inline constexpr int kBugcheckExitCode = 999;

// Logs the failed check at error level, flushes the logs and ends the process with code 999.
[[noreturn]] void bugcheck_failed(const char* where, int check);

}  // namespace vorla

// VORLA_BUGCHECK(cond, check_number): ends the process when cond is false. The function name goes into
// the log line.
#define VORLA_BUGCHECK(cond, check)                              \
  do {                                                           \
    if (!(cond)) ::vorla::bugcheck_failed(__func__, (check));    \
  } while (0)
