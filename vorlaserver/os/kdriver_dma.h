// Control requests of the outside driver that the GPU engine's DMA memory set-up sends, and the platform's
// answer to the driver-side BAR1 operations.
#pragma once

#include <cstdint>
#include <memory>

#include "vorlaserver/os/vorla_handle.h"
#include "wire/kern_dma_pool.h"
#include "wire/prealloc_mem_record.h"

namespace vorla {

// IOCTL_GET_DMA_POOL into pool. 0, or -EIO after logging "Failed to get DMA pool\n".
[[nodiscard]] int ioctl_get_dma_pool(const std::shared_ptr<VorlaHandle>& h, KernDmaPool* pool);
// IOCTL_MAP_RANGE: maps [addr, addr + len) into this process. The mapped address, 0 on failure.
uint64_t ioctl_map_range(const std::shared_ptr<VorlaHandle>& h, uint64_t addr, uint64_t len);
// IOCTL_UNMAP_RANGE: releases a mapping made by ioctl_map_range.
bool ioctl_unmap_range(const std::shared_ptr<VorlaHandle>& h, uint64_t addr, uint64_t mapped, uint64_t len);
// IOCTL_GET_PREALLOC_MEM into rec. 0, or -EIO after logging "Failed to get prealloc memory\n".
[[nodiscard]] int ioctl_get_prealloc_mem(const std::shared_ptr<VorlaHandle>& h, PreallocMemRecord* rec);
// The driver-side GPU BAR1 operations: -1 on this platform.
[[nodiscard]] int os_bar1_not_supported();

}  // namespace vorla
