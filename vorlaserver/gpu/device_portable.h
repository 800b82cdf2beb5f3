// Portability layer of the GPU device code. The kernels' sources are written once and compiled either by
// nvcc for the GPU or by the host compiler for the CPU stand-in that runs them on threads. This header
// gives the function qualifiers, device variables (registered by name in the CPU build so the runtime
// stand-in can copy to and from them), system-scope atomics and fences, doorbell writes, a time source
// and a back-off. Device intrinsics are guarded by __CUDA_ARCH__ (the device pass), never by __CUDACC__.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__CUDACC__)
#define VL_HD __host__ __device__
#define VL_DEV __device__
#define VL_KERNEL __global__
#define VL_INLINE __forceinline__
#else
#define VL_HD
#define VL_DEV
#define VL_KERNEL
#define VL_INLINE inline __attribute__((always_inline))
#endif

#if defined(__CUDA_ARCH__)
#include <cuda/atomic>
#else
#include <atomic>
#include <thread>
#endif

#include "vorlaserver/gpu/device_symbols.h"

// Device variables. Under nvcc a __device__ (or __constant__) variable registered by the CUDA runtime;
// in the CPU build a plain global registered with the device-symbol registry under the same name.
#if defined(__CUDACC__)
#define VL_DEVVAR(type, name) __device__ type name
#define VL_DEVVAR_ARRAY(type, name, count) __device__ type name[count]
#define VL_CONSTVAR(type, name) __constant__ type name
#else
#define VL_DEVVAR(type, name)                                                          \
  type name;                                                                           \
  static const ::vorla::gpu::DeviceSymbolRegistration vl_devvar_reg_##name{#name, &name, \
                                                                           sizeof(name)}
#define VL_DEVVAR_ARRAY(type, name, count)                                             \
  type name[count];                                                                    \
  static const ::vorla::gpu::DeviceSymbolRegistration vl_devvar_reg_##name{#name, name, \
                                                                           sizeof(name)}
#define VL_CONSTVAR(type, name) VL_DEVVAR(type, name)
#endif

namespace vorla::gpu {

// Time source of the kernels in the CPU build (the platform clock, so tests can drive it).
uint64_t host_now_ns();
// A register write of the CPU build (a doorbell at reg): the GPU stand-in passes it on to the polled
// hardware it rings, as the bus write itself would on the real machine.
void host_register_written(const void* reg);

#if defined(__CUDA_ARCH__)
template <class T>
using vl_aref = cuda::atomic_ref<T, cuda::thread_scope_system>;
namespace vlmo = cuda::std;
#else
template <class T>
using vl_aref = std::atomic_ref<T>;
namespace vlmo = std;
#endif

// Relaxed and ordered accesses to a word another agent (host, controller, other warps) reads or writes.
template <class T>
VL_HD inline T vl_load(const T& x) {
  return vl_aref<T>(const_cast<T&>(x)).load(vlmo::memory_order_relaxed);
}
template <class T>
VL_HD inline T vl_load_acq(const T& x) {
  return vl_aref<T>(const_cast<T&>(x)).load(vlmo::memory_order_acquire);
}
template <class T, class U>
VL_HD inline void vl_store(T& x, U v) {
  vl_aref<T>(x).store(static_cast<T>(v), vlmo::memory_order_relaxed);
}
template <class T, class U>
VL_HD inline void vl_store_rel(T& x, U v) {
  vl_aref<T>(x).store(static_cast<T>(v), vlmo::memory_order_release);
}
template <class T, class U>
VL_HD inline T vl_fetch_add(T& x, U v) {
  return vl_aref<T>(x).fetch_add(static_cast<T>(v), vlmo::memory_order_acq_rel);
}
template <class T, class U>
VL_HD inline T vl_fetch_sub(T& x, U v) {
  return vl_aref<T>(x).fetch_sub(static_cast<T>(v), vlmo::memory_order_acq_rel);
}
template <class T, class U>
VL_HD inline T vl_fetch_or(T& x, U v) {
  return vl_aref<T>(x).fetch_or(static_cast<T>(v), vlmo::memory_order_acq_rel);
}
template <class T, class U>
VL_HD inline T vl_fetch_and(T& x, U v) {
  return vl_aref<T>(x).fetch_and(static_cast<T>(v), vlmo::memory_order_acq_rel);
}
template <class T, class U>
VL_HD inline T vl_exchange(T& x, U v) {
  return vl_aref<T>(x).exchange(static_cast<T>(v), vlmo::memory_order_acq_rel);
}
// Compare-and-swap; on failure `expected` receives the current value.
template <class T>
VL_HD inline bool vl_cas(T& x, T& expected, T desired) {
  return vl_aref<T>(x).compare_exchange_strong(expected, desired, vlmo::memory_order_acq_rel,
                                               vlmo::memory_order_acquire);
}

// Full fence visible to the host and to devices (DMA engines, controllers).
VL_HD inline void vl_fence_system() {
#if defined(__CUDA_ARCH__)
  __threadfence_system();
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Doorbell write: everything written before (queue entries) is visible before the register changes.
VL_HD inline void vl_mmio_write32(uint32_t* reg, uint32_t v) {
  vl_fence_system();
  vl_aref<uint32_t>(*reg).store(v, vlmo::memory_order_release);
#if !defined(__CUDA_ARCH__)
  host_register_written(reg);
#endif
}

// Nanoseconds of a monotonic clock.
VL_HD inline uint64_t vl_now_ns() {
#if defined(__CUDA_ARCH__)
  uint64_t t;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return t;
#else
  return host_now_ns();
#endif
}

}  // namespace vorla::gpu
