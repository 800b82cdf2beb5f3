// The DMA-memory control requests: plain wrappers over kernel_ioctl.
#include "vorlaserver/os/kdriver_dma.h"

#include <cerrno>

#include "vorlaserver/common/log.h"
#include "wire/kdriver_codes.h"
#include "wire/map_range_request.h"

namespace vorla {

namespace {
// A null shared pointer becomes a null handle, so the wrappers do not dereference it and leave the
// outcome to kernel_ioctl.
NativeHandle native(const std::shared_ptr<VorlaHandle>& h) { return h ? h->get() : nullptr; }
}  // namespace

int ioctl_get_dma_pool(const std::shared_ptr<VorlaHandle>& h, KernDmaPool* pool) {
  if (!kernel_ioctl(native(h), IOCTL_GET_DMA_POOL, nullptr, 0, pool, sizeof(KernDmaPool), nullptr)) {
    logger()->error("Failed to get DMA pool\n");
    return -EIO;
  }
  return 0;
}

// One record serves as input and output. Its mapped field starts at 0, so a request that succeeds
// without filling it also reads as a failure to the caller.
uint64_t ioctl_map_range(const std::shared_ptr<VorlaHandle>& h, uint64_t addr, uint64_t len) {
  MapRangeRequest req{addr, 0, len};
  if (!kernel_ioctl(native(h), IOCTL_MAP_RANGE, &req, sizeof req, &req, sizeof req, nullptr)) return 0;
  return req.mapped;
}

// Needs the address returned by ioctl_map_range together with the addr and len it was made from.
bool ioctl_unmap_range(const std::shared_ptr<VorlaHandle>& h, uint64_t addr, uint64_t mapped, uint64_t len) {
  MapRangeRequest req{addr, mapped, len};
  return kernel_ioctl(native(h), IOCTL_UNMAP_RANGE, &req, sizeof req, nullptr, 0, nullptr);
}

int ioctl_get_prealloc_mem(const std::shared_ptr<VorlaHandle>& h, PreallocMemRecord* rec) {
  if (!kernel_ioctl(native(h), IOCTL_GET_PREALLOC_MEM, nullptr, 0, rec, sizeof(PreallocMemRecord), nullptr)) {
    logger()->error("Failed to get prealloc memory\n");
    return -EIO;
  }
  return 0;
}

// A fixed answer; no request is sent.
int os_bar1_not_supported() { return -1; }

}  // namespace vorla
