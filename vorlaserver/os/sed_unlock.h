// What drive bring-up asks of a self-encrypting drive through the outside driver's security requests:
// whether its global locking range is locked, and unlocking it with the drive's key. The Opal client
// implements both; until it is present both answer -130 (operation not supported).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vorla {

class VorlaHandle;

// 0 and locked, -130 when the drive has no locking support, or another negative error.
int sed_query_locked(const std::shared_ptr<VorlaHandle>& handle, int32_t kernel_id, bool& locked);
// Unlocks the global range for reading and writing with key. 0 or a negative error.
int sed_unlock_global_range(const std::shared_ptr<VorlaHandle>& handle, int32_t kernel_id, const std::string& key);

}  // namespace vorla
