// BlkCreateRequest: input and output of IOCTL_BLK_CREATE (776 bytes). The driver builds a kernel block
// device over the disk named by its PDO name and writes the id it assigned into kernel_id.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct BlkCreateRequest {
  uint32_t kernel_id;         // output
  uint32_t queue_count;       // callers set 65
  char path[256];             // device-interface path (UTF-8, NUL-terminated); sent as an empty string
  char16_t pdo_name[256];     // PDO name of the disk (NUL-terminated)
};
static_assert(sizeof(BlkCreateRequest) == 776);
static_assert(offsetof(BlkCreateRequest, queue_count) == 4);
static_assert(offsetof(BlkCreateRequest, path) == 8);
static_assert(offsetof(BlkCreateRequest, pdo_name) == 264);

}  // namespace vorla
