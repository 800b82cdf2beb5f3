// The self-encrypting-drive steps of a physical drive's bring-up. Each call talks to the drive through the
// shared control-device handle by its kernel slot id (so the outside driver must hold the drive), runs
// synchronously and keeps nothing. Keys are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorlaserver/os/vorla_handle.h"

namespace vorla {

// Whether the drive's global range is locked. 0 with *locked set; -kEopnotsupp (not supported) when the drive
// has no security protocol at all; -EACCES when the Discovery failed otherwise. Both failures log
// "Try SED Discovery0 failed({})" with the transport's code and leave *locked alone.
[[nodiscard]] int sed_is_locked(const std::shared_ptr<VorlaHandle>& h, uint32_t kernel_id, bool* locked);

// Unlocks the global range with the key (its bytes up to the first zero byte). 0 when the drive is not
// locked or was unlocked; -EACCES when the Discovery failed (logged as above) or the drive refused
// ("UnlockGlobalRange failed({}) ({})" with the result and the drive's status).
[[nodiscard]] int sed_unlock_global_range(const std::shared_ptr<VorlaHandle>& h, uint32_t kernel_id,
                                          const std::string& key);

// The whole step for a drive with key sed_key: 0 when the key is empty (no traffic), the drive has no
// security support or no locking, is not locked, or was unlocked ("instance {} is locked" and
// "Unlock ({})-({}) successfully" at debug); otherwise the failing wrapper's negative result, after which
// the drive must not be used.
[[nodiscard]] int sed_unlock_drive(const std::shared_ptr<VorlaHandle>& h, uint32_t kernel_id,
                                   const std::string& sed_key);

}  // namespace vorla
