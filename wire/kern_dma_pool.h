// KernDmaPool: output of IOCTL_GET_DMA_POOL (4264 bytes). The DMA page pools of each NUMA node: a kernel
// pool and a GPU pool, each ending in a table of its pages' physical addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorla {

struct KernDmaPool {
  uint32_t node_count;          // N: number of NUMA nodes with pools
  uint32_t kern_tbl_offset;     // offset, in pages, of the kernel pools' page-address tables
  uint32_t gpu_tbl_offset;      // offset, in pages, of the GPU pools' page-address tables
  uint32_t kern_pool_pages;     // pages per kernel pool
  uint32_t gpu_pool_pages;      // pages per GPU pool
  uint8_t unread[16];           // bytes 20..27: the driver's kernel-view delta (see kern_va_delta)
  uint8_t node_ids[128];        // NUMA node number of pool pair 0..N-1
  uint8_t pad[4];
  uint64_t kern_pool_phys[128];  // by node number
  uint64_t gpu_pool_phys[128];
  uint64_t kern_tbl_phys[128];
  uint64_t gpu_tbl_phys[128];
};
static_assert(sizeof(KernDmaPool) == 4264);
static_assert(offsetof(KernDmaPool, kern_tbl_offset) == 4);
static_assert(offsetof(KernDmaPool, gpu_tbl_offset) == 8);
static_assert(offsetof(KernDmaPool, kern_pool_pages) == 12);
static_assert(offsetof(KernDmaPool, gpu_pool_pages) == 16);
static_assert(offsetof(KernDmaPool, unread) == 20);
static_assert(offsetof(KernDmaPool, node_ids) == 36);
static_assert(offsetof(KernDmaPool, kern_pool_phys) == 168);
static_assert(offsetof(KernDmaPool, gpu_pool_phys) == 1192);
static_assert(offsetof(KernDmaPool, kern_tbl_phys) == 2216);
static_assert(offsetof(KernDmaPool, gpu_tbl_phys) == 3240);

// The driver maps every pool with one constant offset between the kernel's view of a page and its physical
// address (kernel address = physical + delta) and records it in bytes 20..27, so PRP-list pointers that
// carry a kernel address can be turned back into physical ones.
inline int64_t kern_va_delta(const KernDmaPool& p) {
  int64_t d;
  std::memcpy(&d, p.unread, sizeof(d));
  return d;
}
inline void set_kern_va_delta(KernDmaPool& p, int64_t d) { std::memcpy(p.unread, &d, sizeof(d)); }

}  // namespace vorla
