// Running external programs.
#pragma once

#include <string>
#include <vector>

namespace vorla::ctl::common {

// Runs argv[0] (searched on PATH) with the argument vector, never through a shell, and collects standard
// output and standard error together into `output`. Returns the exit status, or -1 when the program could
// not be started or did not exit normally.
int RunProgram(const std::vector<std::string>& argv, std::string* output);

}  // namespace vorla::ctl::common
