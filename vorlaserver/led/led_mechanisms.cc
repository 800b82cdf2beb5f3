// How a slot's indicators are found and written: the power and attention indicator bits of Slot Control in
// the port's PCI Express capability, the NPEM Control register of its NPEM extended capability, or the
// vendor's drive-state requests to the management controller.
#include <atomic>

#include "vorlaapi.pb.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/led/ipmi.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/pci_device.h"

namespace vorla {
namespace {

// Turns a pattern, or a pair of indicator states, into register writes or management-controller
// requests. load_slot_reg comes first: it probes the port and fills the slot's record, from which
// set_led_state and set_npem_state take their offsets and masks. Both hand the write to
// pci_config_update, which logs a failure and returns nothing. dell_set_drive_state stands apart:
// it uses no slot record, and its calls share just the learned server generation.
constexpr uint8_t kCapPcie = 0x10;
constexpr uint16_t kExtCapNpem = 0x29;
constexpr uint32_t kNotFound = 0xFFFFFFFFu;

uint32_t lookup(const std::map<vlapi::LedState, uint32_t>& m, vlapi::LedState s) {
  auto it = m.find(s);
  return it == m.end() ? 0 : it->second;  // a state without an entry writes 0
}

}  // namespace

bool VorlaLedManager::probe_slot_led(PCIAddress addr) {
  // The management controller drives the lights here, so no register is examined and every address
  // counts as supported.
  if (profile_.vendor == kLedVendorIpmi) return true;
  PCIDevice dev(addr, handle_);
  uint32_t cap = dev.find_capability(kCapPcie);
  if (cap == kNotFound) return false;
  uint32_t npem = dev.find_ext_capability(kExtCapNpem);
  // NPEM is used only when bit 0 of its capability register (+4) says the port is capable;
  // otherwise Slot Control is tried. The control register follows at +8, so a capability at 0x100
  // gives 0x108.
  if (npem != kNotFound && (dev.read_config_byte(npem + 4) & 1)) {
    LedSlotReg& reg = profile_.slot_regs[addr];
    reg.npem = true;
    reg.npem_offset = npem + 8;
    // Probing is not read-only: each load of an NPEM slot puts its indicators back to normal.
    set_npem_state(addr, reg, vlapi::LP_NORMAL);
    return true;
  }
  // Slot Capabilities bits 3 (attention) and 4 (power) must both be set; a port with just one,
  // such as 0x08, is unsupported.
  return (dev.read_config_long(cap + 0x14) & 0x18) == 0x18;
}

void VorlaLedManager::load_slot_reg(PCIAddress addr, int slot) {
  platform::MutexLock l(led_mutex_);
  // An existing record is kept, and with it the slot number when the caller passes a negative one.
  // The record stays even if the probe fails, with supported false.
  profile_.slot_regs.try_emplace(addr);
  bool supported = probe_slot_led(addr);
  LedSlotReg& reg = profile_.slot_regs[addr];
  reg.supported = supported;
  if (slot >= 0) reg.slot = slot;
  // An NPEM slot is written through npem_offset alone and needs none of the Slot Control fields
  // below.
  if (reg.npem) return;
  uint32_t cap = PCIDevice(addr, handle_).find_capability(kCapPcie);
  if (cap == kNotFound) {
    logger()->warn("Failed to query LED reg of {}", pci_addr_to_string(addr));
    return;
  }
  // Slot Control is 16 bits wide at +0x18. The power indicator is bits 9:8, hence the low two bits
  // of the byte at +0x19; attention is bits 7:6 of the byte at +0x18.
  reg.pwr_offset = cap + 0x19;
  reg.attn_offset = cap + 0x18;
  reg.pwr_mask = 0x03;
  reg.attn_mask = 0xC0;
  reg.loaded = true;
  if (pci_domain(addr) & 0x10000) reg.builtin_tables = true;
}

void VorlaLedManager::set_led_state(const LedProfile& profile, PCIAddress addr, const LedSlotReg& reg,
                                    vlapi::LedState pwr, vlapi::LedState attn) {
  logger()->debug("Set ({}) LED state with {} {}", pci_addr_to_string(addr), led_state_name(pwr),
                  led_state_name(attn));
  uint32_t pwr_value, attn_value;
  if (reg.builtin_tables) {
    pwr_value = lookup(led_default_encodings().at(vlapi::LT_PWR), pwr);
    attn_value = lookup(led_default_encodings().at(vlapi::LT_ATTN), attn);
  } else {
    pwr_value = lookup(profile.pwr_encoding, pwr);
    attn_value = lookup(profile.attn_encoding, attn);
  }
  // Two independent byte updates: if the power one fails, attention is still attempted.
  pci_config_update(addr, reg.pwr_offset, reg.pwr_mask, pwr_value, 1);
  pci_config_update(addr, reg.attn_offset, reg.attn_mask, attn_value, 1);
}

void VorlaLedManager::set_npem_state(PCIAddress addr, const LedSlotReg& reg, vlapi::LedPattern pattern) {
  logger()->debug("Set ({}) LED state with {}", pci_addr_to_string(addr), led_pattern_name(pattern));
  // Mask 0xFF replaces the whole byte but is not the full 32-bit mask, so the register is still
  // read first and a failed read prevents the write.
  pci_config_update(addr, reg.npem_offset, 0xFF, led_npem_value(pattern), 1);
}

void VorlaLedManager::pci_config_update(PCIAddress addr, uint32_t offset, uint32_t mask, uint32_t value,
                                        uint32_t width) {
  PCIDevice dev(addr, handle_);
  if (width != 1 && width != 2 && width != 4) {
    logger()->error("Not a supported width: {}", width);
    return;
  }
  uint32_t out = value;
  // Only an all-ones 32-bit mask skips the read. Otherwise, with mask 0xC0, value 0x7F and old
  // byte 0xC3, the result is 0x40 | 0x03 = 0x43.
  if (mask != 0xFFFFFFFFu) {
    uint32_t old = 0;
    if (width == 1) {
      old = dev.read_config_byte(offset);
      // All ones is what a configuration read yields when the device does not answer; merging it
      // would set every bit outside the mask.
      if (old == 0xFF) return logger()->error("Read PCI configure space error(byte): {}", offset);
    } else if (width == 2) {
      old = dev.read_config_word(offset);
      if (old == 0xFFFF) return logger()->error("Read PCI configure space error(word): {}", offset);
    } else {
      old = dev.read_config_long(offset);
      if (old == 0xFFFFFFFFu) return logger()->error("Read PCI configure space error(long): {}", offset);
    }
    // The value is confined to the mask: configured encodings never reach the register's other bits
    // (Slot Control's power-controller bit sits beside the power indicator).
    out = (value & mask) | (old & ~mask);
  }
  if (width == 1 && dev.write_config_byte(offset, uint8_t(out)) != 0)
    logger()->error("Write PCI configure space error(byte): {}", offset);
  else if (width == 2 && dev.write_config_word(offset, uint16_t(out)) != 0)
    logger()->error("Write PCI configure space error(word): {}", offset);
  else if (width == 4 && dev.write_config_long(offset, out) != 0)
    logger()->error("Write PCI configure space error(long): {}", offset);
}

// ---- The management controller's drive states.

namespace {

// 0 means not learned yet. It is atomic because no lock here guards it.
std::atomic<uint8_t> g_server_generation{0};

// Returns false and leaves both outputs untouched for an unlisted generation.
bool generation_subcommands(uint8_t g, uint8_t* map_sub, uint8_t* set_sub) {
  switch (g) {
    case 0x10: case 0x11: *map_sub = 0x07, *set_sub = 0x04; return true;
    case 0x20: case 0x21: *map_sub = 0x17, *set_sub = 0x14; return true;
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51: *map_sub = 0x37, *set_sub = 0x34; return true;
    default: return false;
  }
}

std::string bdf_text(uint8_t bus, uint8_t device, uint8_t function) {
  return fmt::format("{:x}:{:x}.{:x}", bus, device, function);
}

}  // namespace

void dell_reset_server_generation() { g_server_generation = 0; }

int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state) {
  uint8_t resp[20];
  int size = 0;
  uint8_t cc = 0, map_sub = 0, set_sub = 0;
  // A failed or unrecognized answer leaves the generation at 0, so the next call asks again.
  if (g_server_generation == 0) {
    size = sizeof(resp);
    if (ipmi_request_once(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, resp, &size, &cc) != 0) {
      logger()->debug("Unable to issue IPMI command GetSystemInfo");
      return 0;
    }
    // The generation is response byte 10; a shorter answer has none.
    if (size <= 10 || !generation_subcommands(resp[10], &map_sub, &set_sub)) {
      logger()->debug("Unable to determine Dell Server type");
      return 0;
    }
    g_server_generation = resp[10];
  }
  // The result can be ignored: only a generation this lookup accepted is ever stored.
  generation_subcommands(g_server_generation, &map_sub, &set_sub);
  // size carries the buffer's capacity in and the answer's length out, so it is reset before each
  // request.
  size = sizeof(resp);
  // Device in the upper five bits, function in the lower three: device 1, function 2 gives 0x0A.
  uint8_t devfn = uint8_t(device << 3 | (function & 7));
  int rc = ipmi_request_once(0x30, 0xD5, {0x01, map_sub, 0x06, 0x00, 0x00, 0x00, bus, devfn}, resp, &size, &cc);
  // Bay and slot are response bytes 7 and 8; an answer without them names no bay.
  if (rc != 0 || size <= 8 || resp[7] == 0xFF || resp[8] == 0xFF) {
    logger()->error("Unable to determine bay/slot for device {}", bdf_text(bus, device, function));
    return 0;
  }
  uint8_t bay = resp[7], slot = resp[8];
  // The state goes low byte first: 0x0022 is sent as 0x22, 0x00.
  std::vector<uint8_t> req = {0x00, set_sub, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, bay, slot,
                              uint8_t(state & 0xFF), uint8_t(state >> 8)};
  // The 12 bytes above are padded with zeros to a 20-byte request.
  req.resize(20, 0);
  size = sizeof(resp);
  if (ipmi_request_once(0x30, 0xD5, req, resp, &size, &cc) != 0)
    logger()->error("Unable to issue SetDriveState for {}", bdf_text(bus, device, function));
  return 0;
}

}  // namespace vorla
