// blockport, the virtual-disk miniport: presents the drive groups' virtual drives as disks (target = drive
// group, LUN = virtual drive) and carries their I/O over the groups' NVMe queue pairs. Its one public entry
// is the driver entry point, which the port (Storport, or the simulated machine's stand-in) calls to load it.
#pragma once

#include "platform/storport.h"

namespace vorla::blockport {

// Registers the miniport's callbacks with the port. Returns the port's status.
platform::NTSTATUS DriverEntry(void* driver_object, void* registry_path);

}  // namespace vorla::blockport
