// PCI configuration space of the simulated machine: a 4 KiB image per PCI function with a per-byte write
// mask, answering the outside driver's configuration read and write requests. Built from machine.yaml: an
// NVMe endpoint per controller, a downstream port per slot (PCI Express capability with slot indicators),
// and the processor function 0000:ff:1e.3 whose byte 0x94 tells the die class. A function that does not
// exist reads all ones and ignores writes, as on a real bus.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "sim/common/machine_config.h"

namespace vorla::sim {

inline constexpr uint32_t kPciConfigSize = 4096;

// The 64-bit function address (function bits 0-7, device 8-15, bus 16-23, domain 24-40).
uint64_t pci_address_value(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function);
// Parses "dddd:bb:dd.f" (hex); false when the text is not an address.
bool parse_pci_address(const std::string& text, uint64_t& out);

// Offsets of the capabilities in the built images.
inline constexpr uint32_t kPortPcieCap = 0x40;      // downstream port: PCI Express capability
inline constexpr uint32_t kEndpointPcieCap = 0x70;  // NVMe endpoint: PCI Express capability

struct PciConfigWrite {
  uint64_t address;
  uint32_t offset;
  uint32_t width;
  uint32_t value;
};

class PciConfigSpace {
 public:
  // Sees every write that reached a function: its 4 KiB image before and after. Called with the space's
  // lock held: it must not call back into the space.
  using WriteObserver = std::function<void(uint64_t address, const uint8_t* before, const uint8_t* after)>;

  PciConfigSpace() = default;
  explicit PciConfigSpace(const MachineConfig& cfg);

  // Reads width (1, 2, 4) bytes. An absent function reads all ones. kInvalidParameter for another width
  // or a range past the 4 KiB space.
  uint32_t read(uint64_t address, uint32_t offset, uint32_t width, uint32_t* value);
  // Writes through the function's write mask and records the write. Absent functions ignore it.
  uint32_t write(uint64_t address, uint32_t offset, uint32_t width, uint32_t value);
  // Serves IOCTL_PCI_CONFIG_READ / IOCTL_PCI_CONFIG_WRITE: the 24-byte request in, 4 bytes out for a read.
  // Win32 error; exact lengths required.
  uint32_t handle_request(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                          uint32_t* returned);

  // Places a function with a crafted image (padded to 4 KiB) and write mask (default: nothing writable).
  void set_function(uint64_t address, std::vector<uint8_t> image, std::vector<uint8_t> write_mask = {});
  void remove_function(uint64_t address);
  bool has_function(uint64_t address) const;
  // Adds the native enclosure-management extended capability (0x29) to a port, Capable bit as given.
  void add_npem(uint64_t port, bool capable);
  // The value at an offset without going through the request path (tests, console).
  uint32_t peek(uint64_t address, uint32_t offset, uint32_t width) const;
  std::vector<PciConfigWrite> write_log() const;
  // The functions present, in address order, and one function's image (empty when absent).
  std::vector<uint64_t> addresses() const;
  std::vector<uint8_t> image(uint64_t address) const;
  void set_write_observer(WriteObserver observer);

 private:
  struct Function {
    std::vector<uint8_t> image;
    std::vector<uint8_t> mask;
  };
  void add_endpoint(const NvmeControllerConfig& c, uint64_t address) REQUIRES(mu_);
  void add_port(uint64_t address, uint32_t slot) REQUIRES(mu_);

  mutable platform::Mutex mu_;
  std::map<uint64_t, Function> functions_ GUARDED_BY(mu_);
  std::vector<PciConfigWrite> writes_ GUARDED_BY(mu_);
  WriteObserver observer_ GUARDED_BY(mu_);
};

}  // namespace vorla::sim
