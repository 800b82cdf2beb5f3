// Runs vorlactl in-process with captured streams, as the tests call it.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "vorlactl/internal/subcmd/root/root.h"

namespace vorla::ctl::test {

struct RunResult {
  int code = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  int port = 0;                 // appended as --daemon-port when not 0
  bool server_process = true;   // whether a server process counts as running
  std::string input;            // standard input
  std::string version;
  ProgramRunner run_program;    // replaces the program runner when set
  // How long the liveness check may keep trying; the real window unless a test expects no answer.
  std::chrono::milliseconds liveness_window = kLivenessWindow;
};

inline RunResult RunCtl(const std::vector<std::string>& args, const RunOptions& o = {}) {
  Shell sh;
  std::ostringstream out, err;
  std::istringstream in(o.input);
  sh.output.out = &out;
  sh.output.err = &err;
  sh.in = &in;
  sh.prompter = std::make_unique<StreamPrompter>(in, out);
  const bool running = o.server_process;
  sh.api.server_process_running = [running] { return running; };
  sh.api.liveness_window = o.liveness_window;
  if (!o.version.empty()) sh.version = o.version;
  if (o.run_program) sh.run_program = o.run_program;
  std::vector<std::string> argv = {"vorlactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (o.port != 0) {
    argv.push_back("--daemon-port");
    argv.push_back(std::to_string(o.port));
  }
  RunResult r;
  r.code = RunVorlactl(sh, argv);
  sh.redirected_out.reset();
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace vorla::ctl::test
