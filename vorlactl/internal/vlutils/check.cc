// CommonCheck.
#include "vorlactl/internal/vlutils/check.h"

#include "vorlactl/internal/vlutils/shell.h"

namespace vorla::ctl {

// Gates a command on the root's pre-run, a live server and a supported output format, stopping at
// the first failure.
Error CommonCheck(Shell& sh, Command& cmd) {
  Command& root = cmd.Root();
  if (root.persistent_pre_run) {
    if (Error err = root.persistent_pre_run(sh, cmd)) return err;
  }
  Error err;
  if (!sh.api.CheckVorlaServer()) {
    err = GeneralError("VORLA service is not running");
  } else if (sh.output.format != "json" && sh.output.format != "default") {
    err = GeneralError("output format '{}' not supported", sh.output.format);
  }
  // A pre-run error has already returned above and is not printed here.
  if (err) OutputCommandResult(sh.output, cmd.Id(), err);
  return err;
}

}  // namespace vorla::ctl
