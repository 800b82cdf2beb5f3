// Configuration-space images of the simulated PCI functions.
#include "sim/pci/pci_config_space.h"

#include <cstdio>
#include <cstring>

namespace vorla::sim {
namespace {

constexpr uint32_t kCodeConfigRead = 0x8D103448u;
constexpr uint32_t kCodeConfigWrite = 0x8D10344Cu;
constexpr uint32_t kErrInvalidFunction = 1;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrInsufficientBuffer = 122;

// The 24-byte request record of both codes.
struct PciConfigRequestRecord {
  uint64_t address;
  uint32_t offset;
  uint32_t value;
  uint64_t width;
};
// handle_request compares the input length with this size and copies the bytes straight in, so
// padding or a reordered field would change the request format.
static_assert(sizeof(PciConfigRequestRecord) == 24);

// Copies the low width bytes of v in host byte order, which must be little-endian to match
// configuration space. There is no bounds check: width is at most 4 and off + width must stay
// inside the image.
void put(std::vector<uint8_t>& img, uint32_t off, uint32_t v, uint32_t width) {
  std::memcpy(img.data() + off, &v, width);
}

// A set bit lets write() change the matching image bit; a clear one keeps it read-only.
void set_mask(std::vector<uint8_t>& mask, uint32_t off, uint32_t bits, uint32_t width) {
  std::memcpy(mask.data() + off, &bits, width);
}

}  // namespace

// Packs the domain from bit 24 up, then one byte each for bus, device and function. Domain 1, bus
// 0x5E, device 0, function 0 gives 0x15E0000. Excess bits are masked off, so range checks belong
// to the caller.
uint64_t pci_address_value(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function) {
  return (uint64_t(domain & 0x1FFFFu) << 24) | (uint64_t(bus & 0xFFu) << 16) | (uint64_t(device & 0xFFu) << 8) |
         uint64_t(function & 0xFFu);
}

bool parse_pci_address(const std::string& text, uint64_t& out) {
  unsigned d = 0, b = 0, dev = 0, f = 0;
  int used = 0;
  // sscanf's %x would also take leading blanks, signs and a 0x prefix; this filter rejects them
  // first.
  if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  if (std::sscanf(text.c_str(), "%x:%x:%x.%x%n", &d, &b, &dev, &f, &used) != 4) return false;
  // %n stores how many characters were consumed, so trailing text such as a second ".0" is
  // refused.
  if (used != static_cast<int>(text.size())) return false;
  if (d > 0x1FFFF || b > 0xFF || dev > 0x1F || f > 7) return false;
  out = pci_address_value(d, b, dev, f);
  return true;
}

PciConfigSpace::PciConfigSpace(const MachineConfig& cfg) {
  for (const auto& c : cfg.nvme) {
    uint64_t a = 0;
    if (parse_pci_address(c.pci_address, a)) add_endpoint(c, a);
    // Controllers naming the same slot address share one port, which keeps the slot number of the
    // first. A function already at that address is not replaced.
    if (parse_pci_address(c.slot_address, a) && !functions_.count(a)) add_port(a, c.slot);
  }
  uint8_t die = cfg.facts.cpu_die == "xcc" ? 0xC0 : cfg.facts.cpu_die == "mcc" ? 0x40 : 0;
  if (die) {
    std::vector<uint8_t> img(kPciConfigSize, 0);
    put(img, 0x00, 0x8086, 2);
    put(img, 0x02, 0x344F, 2);
    img[0x94] = die;
    // The all-zero mask makes this function entirely read-only.
    functions_[pci_address_value(0, 0xFF, 0x1E, 3)] = {img, std::vector<uint8_t>(kPciConfigSize, 0)};
  }
}

void PciConfigSpace::add_endpoint(const NvmeControllerConfig& c, uint64_t address) {
  std::vector<uint8_t> img(kPciConfigSize, 0), mask(kPciConfigSize, 0);
  put(img, 0x00, c.vid, 2);
  put(img, 0x02, 0x0001, 2);
  put(img, 0x04, 0x0006, 2);  // command: memory space, bus master
  put(img, 0x06, 0x0010, 2);  // status: capabilities list
  img[0x09] = 0x02;           // programming interface: NVM Express
  img[0x0A] = 0x08;           // subclass: non-volatile memory
  img[0x0B] = 0x01;           // class: mass storage
  put(img, 0x2C, c.ssvid, 2);
  // Start of the capability chain. In each 16-bit header the low byte is the ID and the high byte
  // the next offset, so 0x5001 is ID 0x01 followed by 0x50. Moving a capability means changing the
  // pointer that leads to it.
  img[0x34] = 0x40;
  put(img, 0x40, 0x5001, 2);  // power management, next 0x50
  put(img, 0x50, 0x7011, 2);  // MSI-X, next 0x70
  put(img, kEndpointPcieCap, 0x0010, 2);       // PCI Express, end of list
  put(img, kEndpointPcieCap + 2, 0x0002, 2);   // version 2, endpoint
  // Extended headers hold the ID in bits 0-15, the version in 16-19 and the next offset in 20-31.
  put(img, 0x100, 0x15010001, 4);              // AER, version 1, next 0x150
  put(img, 0x150, 0x00010003, 4);              // device serial number, end of list
  // Only command bits 0, 1, 2 and 10 can be changed in an endpoint.
  set_mask(mask, 0x04, 0x0407, 2);
  functions_[address] = {img, mask};
}

void PciConfigSpace::add_port(uint64_t address, uint32_t slot) {
  std::vector<uint8_t> img(kPciConfigSize, 0), mask(kPciConfigSize, 0);
  put(img, 0x00, 0x8086, 2);
  put(img, 0x02, 0x2030, 2);
  put(img, 0x06, 0x0010, 2);
  img[0x0A] = 0x04;  // PCI-to-PCI bridge
  img[0x0B] = 0x06;
  img[0x0E] = 0x01;  // type 1 header
  img[0x34] = kPortPcieCap;
  put(img, kPortPcieCap, 0x8010, 2);                    // PCI Express, next 0x80
  put(img, kPortPcieCap + 2, 0x0162, 2);                // version 2, downstream port, slot implemented
  // The physical slot number starts at bit 19: slot 5 gives 0x280018.
  put(img, kPortPcieCap + 0x14, (slot << 19) | 0x18, 4);  // slot capabilities: both indicators present
  put(img, kPortPcieCap + 0x18, 0x0300, 2);             // slot control: power indicator off, attention off
  set_mask(mask, kPortPcieCap + 0x18, 0x17FF, 2);       // slot control is writable
  put(img, 0x80, 0x0005, 2);                            // MSI, end of list
  functions_[address] = {img, mask};
}

// Overwrites the start of the extended capability list of an existing function; an unknown port is
// ignored. With capable false the capability is still listed, but its capability bit is clear.
void PciConfigSpace::add_npem(uint64_t port, bool capable) {
  platform::MutexLock l(mu_);
  auto it = functions_.find(port);
  if (it == functions_.end()) return;
  auto& f = it->second;
  put(f.image, 0x100, 0x00010029, 4);  // NPEM, version 1, end of list
  put(f.image, 0x104, capable ? 1u : 0u, 4);
  set_mask(f.mask, 0x108, 0xFFF, 4);   // NPEM control
}

// An address with no function is not an error: the read succeeds with all ones, as on a real bus.
// mu_ is left for peek() to take.
uint32_t PciConfigSpace::read(uint64_t address, uint32_t offset, uint32_t width, uint32_t* value) {
  if ((width != 1 && width != 2 && width != 4) || offset + width > kPciConfigSize) return kErrInvalidParameter;
  *value = peek(address, offset, width);
  return 0;
}

uint32_t PciConfigSpace::peek(uint64_t address, uint32_t offset, uint32_t width) const {
  platform::MutexLock l(mu_);
  auto it = functions_.find(address);
  // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 2 gives
  // 0xFFFF.
  uint32_t all_ones = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  if (it == functions_.end() || offset + width > kPciConfigSize) return all_ones;
  uint32_t v = 0;
  std::memcpy(&v, it->second.image.data() + offset, width);
  return v;
}

uint32_t PciConfigSpace::write(uint64_t address, uint32_t offset, uint32_t width, uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || offset + width > kPciConfigSize) return kErrInvalidParameter;
  platform::MutexLock l(mu_);
  auto it = functions_.find(address);
  // Writes to an absent function succeed without effect and are not logged.
  if (it == functions_.end()) return 0;
  // Logs the value as requested, before the mask is applied.
  writes_.push_back({address, offset, width, value});
  auto& f = it->second;
  std::vector<uint8_t> before;
  if (observer_) before = f.image;
  // Merges byte by byte, lowest first. Writing 0xFFFF to an endpoint's command register, mask
  // 0x0407, leaves 0x0407; the other bits keep their old value.
  for (uint32_t i = 0; i < width; ++i) {
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    uint8_t m = f.mask[offset + i];
    f.image[offset + i] = static_cast<uint8_t>((f.image[offset + i] & ~m) | (b & m));
  }
  // Runs with mu_ held, so an observer that calls back into a locking method here would take the
  // same mutex again. The before pointer refers to a local copy and is valid only during the call.
  if (observer_) observer_(address, before.data(), f.image.data());
  return 0;
}

uint32_t PciConfigSpace::handle_request(uint32_t code, const void* in, uint32_t in_len, void* out,
                                        uint32_t out_len, uint32_t* returned) {
  if (returned) *returned = 0;
  if (code != kCodeConfigRead && code != kCodeConfigWrite) return kErrInvalidFunction;
  if (in_len != sizeof(PciConfigRequestRecord) || !in) return kErrInvalidParameter;
  PciConfigRequestRecord r{};
  std::memcpy(&r, in, sizeof(r));
  // Tested on the full 64 bits before narrowing, or 0x100000001 would pass as width 1. Widths 0
  // and 3 are refused later by read() or write().
  if (r.width > 4) return kErrInvalidParameter;
  if (code == kCodeConfigWrite) return write(r.address, r.offset, static_cast<uint32_t>(r.width), r.value);
  if (out_len < 4 || !out) return kErrInsufficientBuffer;
  uint32_t v = 0;
  if (uint32_t err = read(r.address, r.offset, static_cast<uint32_t>(r.width), &v); err != 0) return err;
  // The output is four bytes for any width, with narrow values zero-extended.
  std::memcpy(out, &v, 4);
  if (returned) *returned = 4;
  return 0;
}

// Replaces any function at the address. Short vectors are padded with zeros, so bytes the mask
// does not cover are read-only; longer ones are cut.
void PciConfigSpace::set_function(uint64_t address, std::vector<uint8_t> image, std::vector<uint8_t> write_mask) {
  image.resize(kPciConfigSize, 0);
  write_mask.resize(kPciConfigSize, 0);
  platform::MutexLock l(mu_);
  functions_[address] = {std::move(image), std::move(write_mask)};
}

void PciConfigSpace::remove_function(uint64_t address) {
  platform::MutexLock l(mu_);
  functions_.erase(address);
}

bool PciConfigSpace::has_function(uint64_t address) const {
  platform::MutexLock l(mu_);
  return functions_.count(address) != 0;
}

std::vector<PciConfigWrite> PciConfigSpace::write_log() const {
  platform::MutexLock l(mu_);
  return writes_;
}

std::vector<uint64_t> PciConfigSpace::addresses() const {
  platform::MutexLock l(mu_);
  std::vector<uint64_t> out;
  for (const auto& [a, f] : functions_) out.push_back(a);
  return out;
}

std::vector<uint8_t> PciConfigSpace::image(uint64_t address) const {
  platform::MutexLock l(mu_);
  auto it = functions_.find(address);
  // An absent function gives an empty vector here, unlike the all ones of peek(), so check the
  // size before indexing.
  return it == functions_.end() ? std::vector<uint8_t>{} : it->second.image;
}

void PciConfigSpace::set_write_observer(WriteObserver observer) {
  platform::MutexLock l(mu_);
  observer_ = std::move(observer);
}

}  // namespace vorla::sim
