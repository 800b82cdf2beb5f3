// State of one vorlactl run and the execution of a command line against the command tree.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "vorlactl/internal/vlapi/client.h"
#include "vorlactl/internal/vloutput/output.h"
#include "vorlactl/internal/vlutils/command.h"
#include "vorlactl/internal/vlutils/prompter.h"

namespace vorla::ctl {

// Runs a program with an argument vector (never a shell); collects standard output and standard error
// together into `output`. Returns the exit status, or -1 when the program could not be started.
using ProgramRunner = std::function<int(const std::vector<std::string>& argv, std::string* output)>;

struct Shell {
  Output output;                      // streams and the value of "format"
  std::istream* in = nullptr;
  ApiClient api;
  std::unique_ptr<Prompter> prompter;
  std::string build_mode = "release";  // "debug" logs the file output from debug level
  std::string version;                 // the client's build version text
  std::vector<std::string> argv;       // the whole command line, program path first
  std::unique_ptr<std::ostream> redirected_out;  // "list event --output": the file that replaced stdout
  ProgramRunner run_program;

  // Standard streams, a prompter on them and the default program runner.
  Shell();
};

// Parses `argv` (program path first) against `root` and runs the command's steps in order. Returns the
// exit code: 0, the error's code, or 2 for an error without one; with code 3 the failed command's usage
// follows on standard error.
int Execute(Shell& shell, Command& root, const std::vector<std::string>& argv);

// The help text of a command as the parser lays it out.
std::string HelpText(Command& root, Command& cmd);

}  // namespace vorla::ctl
