// The gpu_if device module: small register helpers the host registers but never launches.
#include <cstdint>

#include "vorlaserver/gpu/device_portable.h"
#include "vorlaserver/gpu/gpu_kernels.h"

namespace vorla::gpu {

VL_HD void read_ptr_body(uint32_t* src, uint32_t* dst) { *dst = vl_load_acq(*src); }
VL_HD void set_dbl_body(uint32_t* db, uint32_t value) { vl_mmio_write32(db, value); }

}  // namespace vorla::gpu
