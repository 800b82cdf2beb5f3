// What the LED manager needs to light one drive's bay: the slot port and controller addresses, the device
// path and the drive's state. Made by VorlaPhysicalDrive::get_led_target.
#pragma once

#include <string>

#include "vorlaserver/os/pci_address.h"

namespace vorla {

struct PdLedTarget {
  PCIAddress slot_bdf = kPciAddressNone;  // port whose slot holds the drive; none: low 32 bits all ones
  PCIAddress ctrl_address = ~0ull;        // the drive's own NVMe controller
  std::string devpath;
  int state = 0;                          // vlapi::PhysicalDriveState
};

}  // namespace vorla
