// Requests of the simulated management controller.
#include "sim/bmc/bmc.h"

#include "platform/clock.h"
#include "sim/pci/pci_config_space.h"

namespace vorla::sim {
namespace {

// Answers raw management-controller requests from in-memory state and keeps a log of them.
// request() holds the mutex for the whole call, stamps the record with platform clock times,
// passes the bytes to answer(), which hands vendor drive requests on to oem_drive(), and then
// appends the record to the log. The generation code, which can change at run time, decides which
// vendor sub-commands are accepted. The map from PCI function to bay and slot is filled in the
// constructor and only read after that.
constexpr uint8_t kCcOk = 0x00;
constexpr uint8_t kCcParamUnsupported = 0x80;
constexpr uint8_t kCcInvalidCommand = 0xC1;
constexpr uint8_t kCcBadLength = 0xC7;
constexpr uint8_t kCcInvalidField = 0xCC;

constexpr uint8_t kNetfnApp = 0x06;
constexpr uint8_t kNetfnOem = 0x30;
constexpr uint8_t kCmdGetDeviceId = 0x01;
constexpr uint8_t kCmdGetSysInfo = 0x59;
constexpr uint8_t kCmdOemDrive = 0xD5;
constexpr uint8_t kSysInfoGeneration = 0xDD;  // OEM parameter: server generation, at response byte 10

}  // namespace

// On false both outputs are left untouched. Code 0x21, for example, gives 0x17 for the map and
// 0x14 for set state.
bool bmc_generation_subcommands(uint8_t g, uint8_t* map_sub, uint8_t* set_sub) {
  switch (g) {
    case 0x10: case 0x11: *map_sub = 0x07, *set_sub = 0x04; return true;
    case 0x20: case 0x21: *map_sub = 0x17, *set_sub = 0x14; return true;
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51: *map_sub = 0x37, *set_sub = 0x34; return true;
    default: return false;
  }
}

SimBmc::SimBmc(const MachineConfig& cfg)
    : present_(cfg.bmc.present), generation_(static_cast<uint8_t>(cfg.bmc.generation)) {
  for (const auto& c : cfg.nvme) {
    uint64_t a = 0;
    // An address that does not parse gets no bay entry, so the controller is left out of the map.
    if (!parse_pci_address(c.pci_address, a)) continue;
    uint8_t bus = uint8_t(a >> 16), dev = uint8_t(a >> 8), fn = uint8_t(a);
    // The key packs device and function into one byte, as map requests do: device 3, function 1
    // gives 3 << 3 | 1 = 0x19.
    bays_[{bus, uint8_t(dev << 3 | (fn & 7))}] = {uint8_t(cfg.bmc.bay), uint8_t(c.slot)};
  }
}

bool SimBmc::present() const {
  platform::MutexLock l(mu_);
  return present_;
}

void SimBmc::set_present(bool present) {
  platform::MutexLock l(mu_);
  present_ = present;
}

uint8_t SimBmc::generation() const {
  platform::MutexLock l(mu_);
  return generation_;
}

void SimBmc::set_generation(uint8_t code) {
  platform::MutexLock l(mu_);
  generation_ = code;
}

// Takes no lock: the map does not change after construction, and oem_drive() calls this with the
// mutex already held. On false the outputs keep their values.
bool SimBmc::locate(uint8_t bus, uint8_t devfn, uint8_t* bay, uint8_t* slot) const {
  auto it = bays_.find({bus, devfn});
  if (it == bays_.end()) return false;
  *bay = it->second.first;
  *slot = it->second.second;
  return true;
}

uint8_t SimBmc::request(uint8_t netfn, uint8_t cmd, uint8_t lun, uint8_t responder, const std::vector<uint8_t>& data,
                        std::vector<uint8_t>* response) {
  platform::MutexLock l(mu_);
  BmcRequest r;
  r.seq = requests_.size() + 1;
  r.time = platform::clock().now();
  r.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  platform::clock().wall_now().time_since_epoch()).count();
  r.netfn = netfn, r.cmd = cmd, r.lun = lun, r.responder = responder;
  r.data = data;
  // Other responders and LUNs get 0xC1 without reaching answer(), yet they are still logged.
  r.completion = responder == 0x20 && lun == 0 ? answer(netfn, cmd, data, &r.response) : kCcInvalidCommand;
  if (r.completion != kCcOk) r.response.clear();
  *response = r.response;
  uint8_t cc = r.completion;
  requests_.push_back(std::move(r));
  return cc;
}

uint8_t SimBmc::answer(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* resp) {
  if (netfn == kNetfnApp && cmd == kCmdGetDeviceId) {
    // Device id 0x20, revision 1, firmware 1.00, IPMI 2.0, vendor number 0, product 0x5649.
    *resp = {0x20, 0x01, 0x01, 0x00, 0x02, 0xBF, 0x00, 0x00, 0x00, 0x49, 0x56};
    return kCcOk;
  }
  if (netfn == kNetfnApp && cmd == kCmdGetSysInfo) {
    // Must come before the reads of data[1] and data[2] below.
    if (data.size() != 4) return kCcBadLength;
    if (data[1] != kSysInfoGeneration || generation_ == 0) return kCcParamUnsupported;
    // Parameter revision, set selector, then the OEM block; byte 10 is the generation code.
    *resp = {0x11, data[2], 0x00, 0x0A, 'V', 'O', 'R', 'L', 'A', 0x00, generation_, 0x00, 0x00, 0x00};
    return kCcOk;
  }
  if (netfn == kNetfnOem && cmd == kCmdOemDrive) return oem_drive(data, resp);
  return kCcInvalidCommand;
}

uint8_t SimBmc::oem_drive(const std::vector<uint8_t>& data, std::vector<uint8_t>* resp) {
  uint8_t map_sub = 0, set_sub = 0;
  if (data.size() < 2) return kCcBadLength;
  if (!bmc_generation_subcommands(generation_, &map_sub, &set_sub)) return kCcInvalidCommand;
  if (data[0] == 0x01 && data[1] == map_sub) {
    if (data.size() != 8) return kCcBadLength;
    // A function without a bay still gets a successful reply, with these 0xFF values in it.
    uint8_t bay = 0xFF, slot = 0xFF;
    locate(data[6], data[7], &bay, &slot);
    // Echo of the request header, then bay (byte 7) and slot (byte 8).
    *resp = {0x01, map_sub, 0x06, 0x00, 0x00, 0x00, 0x00, bay, slot, 0x00};
    return kCcOk;
  }
  if (data[0] == 0x00 && data[1] == set_sub) {
    if (data.size() != 20) return kCcBadLength;
    BmcDriveState s;
    s.bay = data[8];
    s.slot = data[9];
    // Low byte first: 0x22 then 0x00 gives 0x0022.
    s.state = uint16_t(data[10] | data[11] << 8);
    s.time = platform::clock().now();
    s.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    platform::clock().wall_now().time_since_epoch()).count();
    // Replaces the earlier state of this pair; bay and slot are taken as sent, without a look at
    // the map.
    states_[{s.bay, s.slot}] = s;
    *resp = {0x00, set_sub};
    return kCcOk;
  }
  // Reached, for instance, when a controller of generation 0x20 gets map sub-command 0x07 instead
  // of 0x17.
  return kCcInvalidField;
}

std::vector<BmcRequest> SimBmc::requests() const {
  platform::MutexLock l(mu_);
  return requests_;
}

std::map<std::pair<uint8_t, uint8_t>, BmcDriveState> SimBmc::drive_states() const {
  platform::MutexLock l(mu_);
  return states_;
}

}  // namespace vorla::sim
