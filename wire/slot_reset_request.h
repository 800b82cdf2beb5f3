// SlotResetRequest: input of IOCTL_PCI_NVME_RESET and IOCTL_BLK_RESET (8 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct SlotResetRequest {
  uint32_t dg_id;
  uint32_t kernel_id;
};
static_assert(sizeof(SlotResetRequest) == 8);
static_assert(offsetof(SlotResetRequest, kernel_id) == 4);

}  // namespace vorla
