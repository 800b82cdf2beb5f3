// What the outside driver's stand-in takes of the machine it runs in: the machine's description, its
// physical memory and allocator, its fault table, its drives (an NVMe controller by NQN, a disk by its PDO
// name) and the storage stack's ready DPCs. The machine implements it; the driver knows nothing else of it.
//
// Every call may come from any of the driver's threads (control requests, notify and forwarding threads);
// implementations take their own locks and never call back into the driver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/phys_mem.h"
#include "sim/common/fault_table.h"
#include "sim/common/machine_config.h"
#include "sim/common/phys_alloc.h"
#include "sim/nvme/nvme_controller.h"

namespace vorla::sim {

// A disk of the machine as the driver builds a block device over it.
struct HostDisk {
  std::string model;
  std::string serial;
  uint64_t capacity = 0;   // bytes
  uint32_t block_size = 512;
  std::string image;       // absolute path of the image file
  DriveState state = DriveState::kPresent;
};

class KDriverHost {
 public:
  virtual ~KDriverHost() = default;

  virtual const MachineConfig& config() const = 0;
  virtual std::shared_ptr<platform::PhysMem> phys_mem() const = 0;
  // Places the driver's DMA pools, preallocated buffers, aperture and register windows.
  virtual PhysAllocator& phys() = 0;
  virtual FaultTable& faults() = 0;
  // The NVMe controller with that NQN (trailing spaces ignored), whatever its state; null when none.
  virtual std::shared_ptr<NvmeController> nvme_by_nqn(const std::string& nqn) const = 0;
  // The name of the SCSI or block disk whose PDO name is pdo, or empty.
  virtual std::string disk_by_pdo(const std::u16string& pdo) const = 0;
  // The drive called name; false when there is none.
  virtual bool disk(const std::string& name, HostDisk* out) const = 0;
  // The driver's notify thread takes an interrupt: isr runs the completion callbacks, then the storage
  // stack runs the DPCs they queued on free processors, as the processor that took the interrupt (and
  // wakes a busy processor's thread for them). Just isr when no miniport runs.
  virtual void interrupt(const std::function<void()>& isr) = 0;
};

}  // namespace vorla::sim
