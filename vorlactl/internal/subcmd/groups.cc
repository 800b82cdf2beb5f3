// The server-bound command groups, in the order the root adds them.
#include "vorlactl/internal/subcmd/groups.h"

namespace vorla::ctl {

std::vector<GroupFactory> CommandGroups() {
  return {NewCreateCmd, NewListCmd,  NewDescribeCmd, NewDeleteCmd, NewEditCmd,
          NewReplaceCmd, NewSetCmd,  NewStartCmd,    NewStopCmd,   NewRestoreCmd,
          NewUpdateCmd,  NewICreateCmd};
}

}  // namespace vorla::ctl
