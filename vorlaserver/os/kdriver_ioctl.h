// The server's wrappers of the outside driver's control codes (the DMA-memory ones are in kdriver_dma.h).
// Each takes the shared control-device handle, sends one request through kernel_ioctl and, unless said
// otherwise, returns 0 on success and -EIO on failure after logging its failure line at error level: either
// a fixed text, or the request's name followed by " with error {}" with the Win32 error the request left.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorlaserver/os/vorla_handle.h"
#include "wire/blk_create_request.h"
#include "wire/dblfw_setup_request.h"
#include "wire/nvme_ctrl_info.h"
#include "wire/pci_internal_io_request.h"

namespace vorla {

using KernelHandle = std::shared_ptr<VorlaHandle>;

// IOCTL_PCI_NVME_QUERY with info (NQN filled by the caller) as input and output. 0; -ENOMEM when the reply's
// capacity is 0 (the driver has the controller not ready); -EIO on failure (no line of its own).
[[nodiscard]] int ioctl_pci_nvme_query(const KernelHandle& h, NvmeCtrlInfo* info);
// IOCTL_PCI_NVME_DEALLOC: deallocates the controller's whole namespace.
[[nodiscard]] int ioctl_pci_nvme_dealloc(const KernelHandle& h, uint32_t kernel_id);
// IOCTL_PCI_NVME_RESET: re-creates the drive's queues.
[[nodiscard]] int ioctl_pci_nvme_reset(const KernelHandle& h, uint32_t dg_id, uint32_t kernel_id);
// IOCTL_ALLOC_ID: a new kernel device id, or -EIO after "Failed to alloc ID".
[[nodiscard]] int ioctl_alloc_id(const KernelHandle& h);
// IOCTL_FREE_ID; failure line "Failed to free ID".
[[nodiscard]] int ioctl_free_id(const KernelHandle& h, uint32_t kernel_id);
// IOCTL_BLK_CREATE: looks up the PDO name of the disk at req->path (failure: "Failed to get PDO name of {}"
// and the lookup's result, nothing sent), clears the path, sends the record; the driver writes the id.
[[nodiscard]] int ioctl_blk_create(const KernelHandle& h, BlkCreateRequest* req);
[[nodiscard]] int ioctl_blk_destroy(const KernelHandle& h, uint32_t kernel_id);
[[nodiscard]] int ioctl_blk_reset(const KernelHandle& h, uint32_t dg_id, uint32_t kernel_id);
// IOCTL_GET_CPU_NR: the processor count, or -EIO after "Failed to get cpu nr\n".
[[nodiscard]] int ioctl_get_cpu_nr(const KernelHandle& h);
[[nodiscard]] int ioctl_dblfw_setup(const KernelHandle& h, const DblfwSetupRequest* req);
[[nodiscard]] int ioctl_dblfw_clear(const KernelHandle& h, uint32_t kernel_id);
// IOCTL_GET_DRIVER_VERSION: the text up to the first NUL of the 64-byte reply (all 64 bytes without one).
[[nodiscard]] int ioctl_get_driver_version(const KernelHandle& h, std::string& version);
// IOCTL_FORCEKMEM_SET: the NQN in a zero-filled 223-byte field (longer NQNs cut to 223 bytes).
[[nodiscard]] int ioctl_forcekmem_set(const KernelHandle& h, const std::string& nqn);
// IOCTL_PCI_INTERNAL_IO: a write sends the header and the data; a read receives length bytes straight
// into the caller's buffer (req->buffer); any other operation sends the header alone.
[[nodiscard]] int ioctl_pci_internal_io(const KernelHandle& h, const PciInternalIoRequest* req);
// IOCTL_PD_SET_DG: the NQN (at most 223 bytes, NUL-terminated in 224) and the group id.
[[nodiscard]] int ioctl_pd_set_dg(const KernelHandle& h, const std::string& nqn, int32_t dg_id);
[[nodiscard]] int ioctl_pci_nvme_ctrler_disable(const KernelHandle& h, uint32_t kernel_id);

// The PDO name of the disk whose interface path is req->path, into req->pdo_name. 0, -ENOENT when the interface
// cannot be opened ("SetupDiOpenDeviceInterface failed: {}"), -EINVAL when the property cannot be read
// ("SetupDiGetDeviceProperty failed: {}").
[[nodiscard]] int os_get_pdo_name(BlkCreateRequest* req);

// The platform keeps no device-mapper devices: -kEopnotsupp (operation not supported).
[[nodiscard]] int os_dm_remove(const std::string& name);

}  // namespace vorla
