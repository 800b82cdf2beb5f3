// The rules a stored configuration keeps (api/config_rules.h), with the server's own limits they stand for.
#pragma once

#include "api/config_rules.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/core/config_store.h"

namespace vorla {

static_assert(kStoredMaxDrives == kMaxPdNum);
static_assert(kStoredMaxGroups == kIpcMaxGroups);

}  // namespace vorla
