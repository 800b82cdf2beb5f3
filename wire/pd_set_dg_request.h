// PdSetDgRequest: input of IOCTL_PD_SET_DG (228 bytes): which drive group the controller with the NQN serves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct PdSetDgRequest {
  char nqn[224];   // NUL-padded; at most 223 bytes of text, so a NUL always follows
  int32_t dg_id;
};
static_assert(sizeof(PdSetDgRequest) == 228);
static_assert(offsetof(PdSetDgRequest, dg_id) == 224);

}  // namespace vorla
