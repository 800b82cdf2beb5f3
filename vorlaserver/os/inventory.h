// The disks and NVMe controllers of the machine as the device tree shows them: listing disks and controllers,
// telling the product's own virtual disks from the rest, finding a controller by NQN (its path, PCI address,
// slot address and NUMA node), the NVMe inventory the drive lists and drive creation read, the identity of a
// disk behind a path, the disk that holds Windows, and the Windows disk of a virtual drive.
//
// Results: 0 or a negative errno. Listings skip what they cannot read; lookups return -ENOENT when nothing is
// found and -EINVAL for an unreadable device property.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "vorlaserver/os/pci_address.h"

namespace vorla {

inline constexpr const char* kVorlaNvmeDriverDesc = "Vorla NVMe Controller";
inline constexpr const char* kInboxNvmeInf = "stornvme.inf";

struct NVMeNamespaceInfo {
  std::string name = "ns";
  int32_t nsid = 0;
  std::string wwid;
  uint64_t capacity = 0;  // bytes
  std::string dev_path;
};

struct NVMeControllerInfo {
  std::string name = "ctrl";
  std::string address;  // pci_addr_to_string form
  std::string transport;
  std::string dev_path;
  int32_t numa_node = -1;
};

struct NVMeSubsystemInfo {
  std::string vendor;  // left empty
  std::string nqn;
  std::string model;
  std::string serial;
  std::string fw_rev;
  std::map<int32_t, NVMeNamespaceInfo> namespaces;
  std::map<std::string, NVMeControllerInfo> controllers;

  // The first controller's (in name order) address text; empty without controllers.
  std::string ctrl_address() const;
  // The first controller's NUMA node; -1 without controllers.
  int32_t ctrl_numa_node() const;
  // True when no controller's transport is exactly "pcie" (also without controllers).
  bool is_fabric_only() const;
};

struct NVMeNamespaceRef {
  std::string nqn;
  int32_t nsid = 0;
};

struct NVMeInventory {
  std::map<std::string, NVMeSubsystemInfo> subsystems;  // by NQN
  std::map<std::string, NVMeNamespaceRef> wwids;        // by namespace WWID
};

// Interface paths of the present disks whose own-ness ("vorla" friendly name) and NVMe-ness ("ven_nvme" or
// "VEN_NVME" in the path) equal the arguments. 0, or the negated error of the class walk.
[[nodiscard]] int os_list_disks(std::set<std::string>& paths, bool own, bool nvme);
// The disks of the SCSI drive list: neither own nor NVMe.
[[nodiscard]] int scsi_list_disks(std::set<std::string>& paths);
// Storage-port paths of the present NVMe controllers on the outside driver (outside) or the inbox driver.
[[nodiscard]] int vorla_os_nvme_list(std::set<std::string>& paths, bool outside);

// The path of the controller with that NQN (trailing spaces ignored) in the chosen list; -ENOENT when absent.
[[nodiscard]] int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool outside);
// The controller's own PCI address, and its parent's (the slot port).
[[nodiscard]] int get_bdf_by_nqn(const std::string& nqn, PCIAddress& addr, bool outside);
[[nodiscard]] int get_slot_bdf_by_nqn(const std::string& nqn, PCIAddress& addr, bool outside);
// NUMA node of the controller (inbox list first, then outside); -ENOENT when in neither, node -1 on failure.
[[nodiscard]] int get_numa_node_by_nqn(const std::string& nqn, int32_t& node);

// Adds every NVMe disk that is not the product's own to the inventory.
[[nodiscard]] int list_nvme_subsystems(NVMeInventory& inventory);

// Identity of the disk behind a path: NQN and type 1 for an NVMe disk, WWID and type 3 otherwise; -EINVAL for
// the product's own disks. The type is set before the read.
[[nodiscard]] int os_get_disk_info(const std::string& path, std::string& guid, int32_t& type);
// NQN and WWID of the disk holding the Windows directory; computed until it succeeds, then kept.
std::set<std::string> get_boot_disk_ids();
// The disk of a virtual drive: "\\.\PHYSICALDRIVE<n>" (or its interface path when the number cannot be
// read) and 0; "N/A" and -ENOENT when no virtual disk matches; -ENOENT and out untouched when the disks
// cannot be listed.
[[nodiscard]] int find_vd_disk_by_wwid(const std::string& nqn, std::string& out);
bool wwid_match(const std::string& wwid, const std::string& nqn);
// The non-NVMe disk with exactly that WWID: 0 and its path, -ENOENT (path untouched) when no disk has it.
[[nodiscard]] int scsi_find_disk_by_wwid(const std::string& wwid, std::string& path);
bool is_device_interface_path(const std::string& text);

}  // namespace vorla
