// Control codes of the outside kernel driver's control device, and of the storage service request that
// carries miniport requests. Device type 4, function 0x900 + n, buffered, any access: 0x42400 + 4n; the two
// PCI configuration codes use device type 0x8D10.
#pragma once

#include <cstdint>

#include "wire/miniport_records.h"

namespace vorla {

constexpr uint32_t kdriver_code(uint32_t n) { return 0x42400u + 4u * n; }

inline constexpr uint32_t IOCTL_GET_DMA_POOL = kdriver_code(0);
inline constexpr uint32_t IOCTL_MAP_RANGE = kdriver_code(1);
inline constexpr uint32_t IOCTL_UNMAP_RANGE = kdriver_code(2);
inline constexpr uint32_t IOCTL_GET_PREALLOC_MEM = kdriver_code(3);
inline constexpr uint32_t IOCTL_PCI_NVME_QUERY = kdriver_code(4);
inline constexpr uint32_t IOCTL_PCI_NVME_DEALLOC = kdriver_code(5);
inline constexpr uint32_t IOCTL_PCI_NVME_RESET = kdriver_code(6);
inline constexpr uint32_t IOCTL_ALLOC_ID = kdriver_code(7);
inline constexpr uint32_t IOCTL_FREE_ID = kdriver_code(8);
inline constexpr uint32_t IOCTL_BLK_CREATE = kdriver_code(9);
inline constexpr uint32_t IOCTL_BLK_DESTROY = kdriver_code(10);
inline constexpr uint32_t IOCTL_BLK_RESET = kdriver_code(11);
// Miniport service request codes (n = 12..18, 20, 21) travel only inside IOCTL_MINIPORT_PROCESS_SERVICE_IRP;
// they are defined with their payloads in miniport_records.h.
inline constexpr uint32_t IOCTL_GET_CPU_NR = kdriver_code(19);
inline constexpr uint32_t IOCTL_DBLFW_SETUP = kdriver_code(22);
inline constexpr uint32_t IOCTL_DBLFW_CLEAR = kdriver_code(23);
inline constexpr uint32_t IOCTL_GET_DRIVER_VERSION = kdriver_code(24);
inline constexpr uint32_t IOCTL_FORCEKMEM_SET = kdriver_code(25);
inline constexpr uint32_t IOCTL_PCI_INTERNAL_IO = kdriver_code(27);
inline constexpr uint32_t IOCTL_OPAL_SEND = kdriver_code(29);
inline constexpr uint32_t IOCTL_OPAL_RECV = kdriver_code(30);
inline constexpr uint32_t IOCTL_PD_SET_DG = kdriver_code(31);
inline constexpr uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = kdriver_code(32);
inline constexpr uint32_t IOCTL_PCI_CONFIG_READ = 0x8D103448u;
inline constexpr uint32_t IOCTL_PCI_CONFIG_WRITE = 0x8D10344Cu;
// The Windows storage request that hands a service request to the miniport's adapter.
inline constexpr uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038u;

static_assert(IOCTL_PCI_NVME_QUERY == 0x42410u);
static_assert(IOCTL_GET_CPU_NR == 0x4244Cu);
static_assert(IOCTL_DG_RESET == 0x42454u);
static_assert(IOCTL_PCI_INTERNAL_IO == 0x4246Cu);
static_assert(IOCTL_PCI_NVME_CTRLER_DISABLE == 0x42480u);

// The name of a control or service request code ("IOCTL_..."), "UNKNOWN" for any other.
constexpr const char* kdriver_code_name(uint32_t code) {
  switch (code) {
    case IOCTL_GET_DMA_POOL: return "IOCTL_GET_DMA_POOL";
    case IOCTL_MAP_RANGE: return "IOCTL_MAP_RANGE";
    case IOCTL_UNMAP_RANGE: return "IOCTL_UNMAP_RANGE";
    case IOCTL_GET_PREALLOC_MEM: return "IOCTL_GET_PREALLOC_MEM";
    case IOCTL_PCI_NVME_QUERY: return "IOCTL_PCI_NVME_QUERY";
    case IOCTL_PCI_NVME_DEALLOC: return "IOCTL_PCI_NVME_DEALLOC";
    case IOCTL_PCI_NVME_RESET: return "IOCTL_PCI_NVME_RESET";
    case IOCTL_ALLOC_ID: return "IOCTL_ALLOC_ID";
    case IOCTL_FREE_ID: return "IOCTL_FREE_ID";
    case IOCTL_BLK_CREATE: return "IOCTL_BLK_CREATE";
    case IOCTL_BLK_DESTROY: return "IOCTL_BLK_DESTROY";
    case IOCTL_BLK_RESET: return "IOCTL_BLK_RESET";
    case IOCTL_DG_CREATE: return "IOCTL_DG_CREATE";
    case IOCTL_DG_DESTROY: return "IOCTL_DG_DESTROY";
    case IOCTL_VD_CREATE: return "IOCTL_VD_CREATE";
    case IOCTL_VD_DESTROY: return "IOCTL_VD_DESTROY";
    case IOCTL_VD_PAUSE: return "IOCTL_VD_PAUSE";
    case IOCTL_VD_RESUME: return "IOCTL_VD_RESUME";
    case IOCTL_VD_CHECK: return "IOCTL_VD_CHECK";
    case IOCTL_GET_CPU_NR: return "IOCTL_GET_CPU_NR";
    case IOCTL_DESTROY_ALL: return "IOCTL_DESTROY_ALL";
    case IOCTL_DG_RESET: return "IOCTL_DG_RESET";
    case IOCTL_DBLFW_SETUP: return "IOCTL_DBLFW_SETUP";
    case IOCTL_DBLFW_CLEAR: return "IOCTL_DBLFW_CLEAR";
    case IOCTL_GET_DRIVER_VERSION: return "IOCTL_GET_DRIVER_VERSION";
    case IOCTL_FORCEKMEM_SET: return "IOCTL_FORCEKMEM_SET";
    case IOCTL_PCI_INTERNAL_IO: return "IOCTL_PCI_INTERNAL_IO";
    case IOCTL_OPAL_SEND: return "IOCTL_OPAL_SEND";
    case IOCTL_OPAL_RECV: return "IOCTL_OPAL_RECV";
    case IOCTL_PD_SET_DG: return "IOCTL_PD_SET_DG";
    case IOCTL_PCI_NVME_CTRLER_DISABLE: return "IOCTL_PCI_NVME_CTRLER_DISABLE";
    case IOCTL_PCI_CONFIG_READ: return "IOCTL_PCI_CONFIG_READ";
    case IOCTL_PCI_CONFIG_WRITE: return "IOCTL_PCI_CONFIG_WRITE";
    case IOCTL_MINIPORT_PROCESS_SERVICE_IRP: return "IOCTL_MINIPORT_PROCESS_SERVICE_IRP";
    default: return "UNKNOWN";
  }
}

// Lengths of the fixed text fields.
inline constexpr uint32_t kDriverVersionLen = 64;   // IOCTL_GET_DRIVER_VERSION output
inline constexpr uint32_t kForceKmemNqnLen = 223;   // IOCTL_FORCEKMEM_SET input

}  // namespace vorla
