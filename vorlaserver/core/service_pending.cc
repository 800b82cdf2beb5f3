// Service operations whose real bodies belong to other parts of the server and are not built yet: the
// hot-spare replacement of failed members and the diagnostic report of a GPU assertion. Each definition
// here is removed when its real one lands (the linker reports the pair otherwise).
#include <atomic>

#include "vorlaserver/common/log.h"
#include "vorlaserver/core/vorla_service.h"

namespace vorla {

bool VorlaService::replace_failed_pds() { return false; }

void VorlaService::check_gpu_assertion() {
  if (ipc == nullptr) return;
  const uint32_t code = std::atomic_ref<uint32_t>(ipc->assert_code).load(std::memory_order_acquire);
  std::atomic_ref<uint8_t> handled(ipc->assert_handled);
  if (code == 0 || handled.load(std::memory_order_acquire) != 0) return;
  logger()->error("GPU asserted with code {}", code);
  handled.store(1, std::memory_order_release);
}

}  // namespace vorla
