// DblfwSetupRequest: input of IOCTL_DBLFW_SETUP (12 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct DblfwSetupRequest {
  uint32_t kernel_id;
  uint32_t io_queues;
  uint32_t dg_id;
};
// Three 32-bit fields without padding, 3 x 4 = 12 bytes; reordering or widening one breaks the
// build here.
static_assert(sizeof(DblfwSetupRequest) == 12);
static_assert(offsetof(DblfwSetupRequest, io_queues) == 4);
static_assert(offsetof(DblfwSetupRequest, dg_id) == 8);

}  // namespace vorla
