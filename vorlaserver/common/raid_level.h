// The RAID level facts live with the on-disk records they describe (wire/raid_level.h), so that the client's
// configuration checks read the same ones.
#pragma once

#include "wire/raid_level.h"
