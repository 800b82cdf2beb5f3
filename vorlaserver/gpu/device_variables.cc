// Defines the kernels' device variables (device_variables.def), each once. Under nvcc they are __device__
// (or __constant__) variables; in the CPU build plain globals registered by name (device_portable.h).
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu::dv {

#define VL_DEVICE_VAR(type, name) VL_DEVVAR(type, name);
#define VL_DEVICE_ARRAY(type, name, count) VL_DEVVAR_ARRAY(type, name, count);
#define VL_DEVICE_CONST(type, name) VL_CONSTVAR(type, name);
#include "vorlaserver/gpu/device_variables.def"
#undef VL_DEVICE_VAR
#undef VL_DEVICE_ARRAY
#undef VL_DEVICE_CONST

}  // namespace vorla::gpu::dv
