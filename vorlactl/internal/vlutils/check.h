// The pre-run shared by every server-bound command group.
#pragma once

#include "vorlactl/internal/vloutput/error.h"

namespace vorla::ctl {

struct Shell;
class Command;

// Runs the root's persistent pre-run, then requires a live server (code 9 "VORLA service is not running")
// and a format of exactly "json" or "default" (code 9 "output format '%s' not supported"), in that order.
Error CommonCheck(Shell& sh, Command& cmd);

}  // namespace vorla::ctl
