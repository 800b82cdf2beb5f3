// Decoding and recording of the simulated slots' indicators.
#include "sim/bmc/led_panel.h"

#include <cstring>

#include "platform/clock.h"
#include "sim/pci/pci_config_space.h"

namespace vorla::sim {
namespace {

// Decodes PCI configuration images into what each slot displays and keeps a timeline of display
// changes. The two capability walks locate the slot and NPEM registers, and decode_slot_indicators
// reads them into one SlotIndicators. LedPanel registers itself as the write observer of its
// configuration space: on_write decodes the images from before and after a write and records a
// change under mu_ when the display differs. slots() does not use that timeline; it decodes the
// current images afresh.
uint32_t get(const uint8_t* img, uint32_t off, uint32_t width) {
  uint32_t v = 0;
  std::memcpy(&v, img + off, width);
  return v;
}

// Offset of the PCI Express capability, or 0 (bounded walk).
uint32_t pcie_cap(const uint8_t* img) {
  if (!(get(img, 0x06, 2) & 0x10)) return 0;
  uint32_t p = img[0x34] & 0xFC;
  // 48 steps cover the 4-byte positions from 0x40 to 0xFF, so a list that loops back on itself
  // still ends.
  for (int n = 0; n < 48 && p >= 0x40 && p < 0x100; ++n) {
    if (img[p] == 0x10) return p;
    p = img[p + 1] & 0xFC;
  }
  return 0;
}

// Offset of the NPEM extended capability, or 0 (bounded walk).
uint32_t npem_cap(const uint8_t* img) {
  uint32_t p = 0x100;
  for (int n = 0; n < 480 && p >= 0x100 && p + 4 <= kPciConfigSize; ++n) {
    uint32_t h = get(img, p, 4);
    if (h == 0 || h == 0xFFFFFFFFu) return 0;
    if ((h & 0xFFFF) == 0x29) return p;
    p = (h >> 20) & 0xFFC;
  }
  return 0;
}

}  // namespace

const char* indicator_text(uint32_t bits) {
  switch (bits & 3) {
    case 1: return "on";
    case 2: return "blink";
    case 3: return "off";
    default: return "-";
  }
}

bool decode_slot_indicators(uint64_t address, const uint8_t* img, SlotIndicators* out) {
  SlotIndicators s;
  s.address = address;
  uint32_t cap = pcie_cap(img);
  uint32_t npem = npem_cap(img);
  bool slot_port = false;
  if (cap) {
    uint32_t caps = get(img, cap + 2, 2);
    uint32_t type = (caps >> 4) & 0xF;
    // Type 4 is a root port and 6 a downstream port; bit 8 says that a slot is implemented.
    slot_port = (type == 4 || type == 6) && (caps & 0x100);
  }
  if (!slot_port && !npem) return false;
  if (slot_port) {
    uint32_t slot_caps = get(img, cap + 0x14, 4);
    uint32_t ctl = get(img, cap + 0x18, 2);
    s.slot = int32_t(slot_caps >> 19);
    s.slot_control = uint16_t(ctl);
    // Control 0x01C0 gives power 1 (on) and attention 7 & 3 = 3 (off); an indicator the slot lacks
    // shows "-".
    s.power = (slot_caps & 0x10) ? indicator_text(ctl >> 8) : "-";
    s.attention = (slot_caps & 0x08) ? indicator_text(ctl >> 6) : "-";
    s.power_cut = (ctl & 0x400) != 0;
  }
  if (npem) {
    s.npem = true;
    s.npem_control = img[npem + 8];
  }
  *out = s;
  return true;
}

LedPanel::LedPanel(PciConfigSpace& space) : space_(space) {
  space_.set_write_observer(
      [this](uint64_t address, const uint8_t* before, const uint8_t* after) { on_write(address, before, after); });
}

LedPanel::~LedPanel() { space_.set_write_observer(nullptr); }

void LedPanel::on_write(uint64_t address, const uint8_t* before, const uint8_t* after) {
  SlotIndicators was, now;
  if (!decode_slot_indicators(address, after, &now)) return;
  // A function that was no slot port before the write counts as changed. A new slot_control value
  // alone does not, as same_display ignores it.
  if (decode_slot_indicators(address, before, &was) && was.same_display(now)) return;
  platform::MutexLock l(mu_);
  IndicatorChange c;
  c.seq = next_seq_++;
  c.time = platform::clock().now();
  c.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  platform::clock().wall_now().time_since_epoch()).count();
  c.state = now;
  changes_.push_back(std::move(c));
}

std::vector<SlotIndicators> LedPanel::slots() const {
  std::vector<SlotIndicators> out;
  for (uint64_t a : space_.addresses()) {
    std::vector<uint8_t> img = space_.image(a);
    SlotIndicators s;
    // The decoder reads at raw offsets without knowing the length, so an image of another size is
    // skipped.
    if (img.size() == kPciConfigSize && decode_slot_indicators(a, img.data(), &s)) out.push_back(s);
  }
  return out;
}

std::vector<IndicatorChange> LedPanel::changes() const {
  platform::MutexLock l(mu_);
  return changes_;
}

void LedPanel::clear_changes() {
  platform::MutexLock l(mu_);
  changes_.clear();
}

}  // namespace vorla::sim
