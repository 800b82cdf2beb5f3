// The simulated machine's description, `machine.yaml` in the machine's state folder: processors, NUMA nodes,
// NVMe controllers, SCSI and block disks with their image files, machine facts, and the tunables the
// miniport reads from its registry key. Plain data; every component of the machine builds itself from it.
//
// To add a field: add it to the struct with its default, read it in the matching parse function and write
// it in the matching emit function (machine_config.cc). Unknown keys are ignored, so older files still load.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wire/member_timeout.h"

namespace vorla::sim {

struct SmartValues {
  uint16_t temperature_k = 310;     // composite temperature, kelvin
  uint8_t critical_warning = 0;
  uint8_t available_spare = 100;
  uint8_t spare_threshold = 10;
  uint8_t percent_used = 1;
  uint64_t power_on_hours = 1200;
  uint64_t media_errors = 0;
};

struct NvmeControllerConfig {
  std::string name;                 // console name, e.g. "nvme0"
  std::string nqn;                  // subsystem NQN; may be left out when subnqn is false
  bool subnqn = true;               // Identify reports the NQN; false: it has none, and the NQN is the
                                    // form hosts build (built_nqn) unless given
  std::string model = "Ostrana Sim NVMe";
  std::string serial;
  std::string firmware = "1.0.0";
  uint16_t vid = 0x1D0F;
  uint16_t ssvid = 0x1D0F;
  uint64_t capacity = 1ull << 30;   // bytes (namespace 1)
  uint32_t block_size = 512;        // 512 or 4096
  std::string pci_address;          // "0000:03:00.0"
  std::string slot_address;         // PCI address of the slot (downstream) port above it
  uint32_t slot = 0;                // physical slot number
  uint32_t numa_node = 0;
  uint32_t max_io_queues = 72;      // I/O queue pairs the controller offers (at least pd_qnr + 1)
  uint32_t mqes = 1023;             // largest queue entry count, zero-based
  uint32_t mdts = 5;                // log2 of the largest transfer in pages
  uint32_t dstrd = 0;               // doorbell stride exponent
  uint32_t mpsmin = 0;
  uint32_t timeout_ms = kDefaultMemberTimeoutMs;  // the command time-out the outside driver reports
  bool write_cache = true;          // a volatile write cache is present
  bool write_cache_enabled = true;
  bool dealloc_reads_zero = true;
  bool sed = true;                  // a TCG Opal self-encrypting drive (security send / receive)
  bool sgl = true;                  // I/O commands take SGLs, Bit Buckets included (Identify SGLS)
  std::string driver = "outside";   // driver holding it at start: "outside" or "inbox"
  std::string image;                // image file, relative to the state folder unless absolute
  SmartValues smart;
};

struct ScsiDiskConfig {
  std::string name;                 // e.g. "scsi0"
  std::string vendor = "OSTRANA";
  std::string product = "SIM SCSI DISK";
  std::string serial;
  std::string wwid;                 // NAA identifier, hex text
  uint64_t capacity = 1ull << 30;
  uint32_t block_size = 512;
  uint32_t numa_node = 0;
  std::string image;
};

struct BlockDiskConfig {
  std::string name;                 // e.g. "boot0"
  std::string model = "Sim Block Disk";
  std::string serial;
  uint64_t capacity = 256ull << 20;
  uint32_t block_size = 512;
  bool boot = false;                // holds the Windows directory
  std::string image;
};

struct MachineFacts {
  std::string maker = "Ostrana";
  std::string product = "Vorla Sim Server";
  std::string product_version = "1.0";
  std::string bios_version = "SIM.1.0";
  std::string host_name = "VORLA-SIM";
  std::string cpu_brand = "Simulated CPU @ 2.40GHz";
  std::string cpu_die = "none";     // die class in the processor's PCI function: "xcc", "mcc" or "none"
  int64_t hwschmode = -1;           // registry HwSchMode; -1 when the value is absent
};

// A volume with an extent on one disk (the boot disk's C: volume is always there).
struct VolumeConfig {
  std::string disk;                 // drive name, e.g. "scsi0"
  std::string mount;                // mount point, e.g. "D:\\"; may be empty
  uint32_t lock_failures = 0;       // lock requests refused before one succeeds
};

struct DriverConfig {
  std::string version = "1.0.0.1";  // IOCTL_GET_DRIVER_VERSION
  uint32_t kern_pool_pages = 4096;  // pages per kernel DMA pool (per NUMA node)
  uint32_t gpu_pool_pages = 1024;   // pages per GPU DMA pool
  uint32_t ready_delay_ms = 0;      // a controller reports capacity 0 this long after it is bound
};

// The baseboard management controller behind WMI's Microsoft_IPMI class.
struct BmcConfig {
  bool present = true;              // false: the class has no instance, every IPMI request fails
  uint32_t generation = 0x30;       // server generation code the controller reports (0: none)
  uint32_t bay = 0;                 // bay number it reports for every NVMe drive (the slot is the drive's)
};

struct MachineConfig {
  uint32_t processors = 4;
  uint32_t numa_nodes = 1;
  uint64_t phys_mem_size = 1ull << 30;  // bytes of the shared physical memory file (sparse)
  uint32_t notify_delay_ms = 0;         // each device notification reaches its subscribers this late (a busy machine)
  MachineFacts facts;
  DriverConfig driver;
  BmcConfig bmc;
  std::vector<NvmeControllerConfig> nvme;
  std::vector<ScsiDiskConfig> scsi;
  std::vector<BlockDiskConfig> block;
  std::vector<VolumeConfig> volumes;
  std::map<std::string, uint32_t> blockport_registry;  // Parameters\Device values of the miniport
};

// The default machine: six NVMe controllers of 1 GiB (three with 512-byte and three with 4096-byte blocks),
// one SCSI disk, a boot disk, 4 processors on one NUMA node.
MachineConfig default_machine_config();

// Parses YAML text. False with a message in error when the text is not a valid machine description.
[[nodiscard]] bool parse_machine_config(const std::string& yaml, MachineConfig& out, std::string& error);
// The YAML text of a machine description (parse_machine_config reads it back unchanged).
std::string emit_machine_config(const MachineConfig& cfg);

// Loads dir/machine.yaml; writes the default machine there first when the file does not exist.
[[nodiscard]] bool load_or_create_machine_config(const std::string& dir, MachineConfig& out, std::string& error);

// The NQN an NVMe host builds for a controller without one: "nqn.2014.08.org.nvmexpress:" + vid and ssvid
// as four hex digits each + the 20 serial and 40 model bytes (space padded), trailing spaces removed.
std::string built_nqn(const NvmeControllerConfig& c);

// Absolute path of an image file named in the configuration (relative names are under dir).
std::string image_path(const std::string& dir, const std::string& image);

}  // namespace vorla::sim
