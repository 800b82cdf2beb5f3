// The miniport in the running machine (see virtual_disks.h).
#include "sim/storport/virtual_disks.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "blockport/blockport.h"
#include "platform/devtree.h"
#include "platform/win32_error.h"
#include "sim/common/base64.h"
#include "sim/common/machine_config.h"
#include "sim/devtree/device_machine.h"
#include "sim/kdriver/kdriver.h"

namespace vorla::sim {

using nlohmann::json;

namespace {

constexpr uint32_t kStagingBytes = 1u << 20;

std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("vorla_sim");
  return l ? l : spdlog::default_logger();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Hardware-id text of an INQUIRY field: trailing blanks dropped, other blanks and odd characters as '_'.
std::string hw_token(const std::string& field) {
  std::string t = trimmed(field);
  for (char& c : t) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
  return t;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The designators of a device identification page, as the storage stack reports them.
std::vector<SimDiskIdentifier> designators(const std::vector<uint8_t>& page) {
  std::vector<SimDiskIdentifier> out;
  for (size_t off = 4; off + 4 <= page.size();) {
    size_t len = page[off + 3];
    if (off + 4 + len > page.size()) break;
    SimDiskIdentifier id;
    id.code_set = page[off] & 0x0F;
    id.type = page[off + 1] & 0x0F;
    id.association = (page[off + 1] >> 4) & 0x03;
    id.bytes.assign(page.begin() + off + 4, page.begin() + off + 4 + len);
    out.push_back(std::move(id));
    off += 4 + len;
  }
  return out;
}

// The NQN of a unit: its T10 vendor designator without the 8-byte vendor prefix.
std::string nqn_of(const UnitInfo& u) {
  for (const auto& id : designators(u.vpd83)) {
    if (id.type == 1 && id.bytes.size() > 8) return trimmed(std::string(id.bytes.begin() + 8, id.bytes.end()));
  }
  return {};
}

std::string disk_name(uint8_t target, uint8_t lun) { return fmt::format("dg{}vd{}", target, lun); }

std::string unit_suffix(uint8_t target, uint8_t lun) { return fmt::format("4&1&0&00{:02X}{:02X}", target, lun); }

std::string sense_text(const std::vector<uint8_t>& sense) {
  size_t n = sense.size();
  while (n > 0 && sense[n - 1] == 0) --n;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{}{:02x}", i ? " " : "", sense[i]);
  return out;
}

// "SRB status 0x04, SCSI status 0x02, sense 70 00 05 ..."
std::string status_text(const ScsiResult& r) {
  if (r.lost) return "the request was not completed in time";
  std::string s = fmt::format("SRB status {:#04x}, SCSI status {:#04x}", r.srb_status, r.scsi_status);
  std::string sense = sense_text(r.sense);
  if (!sense.empty()) s += ", sense " + sense;
  return s;
}

json failure(const std::string& error, const ScsiResult* r) {
  json out = {{"ok", false}, {"error", error}};
  if (r != nullptr) {
    out["srb_status"] = r->srb_status;
    out["scsi_status"] = r->scsi_status;
    out["sense"] = sense_text(r->sense);
    out["lost"] = r->lost;
  }
  return out;
}

}  // namespace

std::shared_ptr<VirtualDiskPort> VirtualDiskPort::start(const MachineConfig& cfg, std::shared_ptr<DeviceMachine> tree,
                                                        KDriver& kdriver, std::string& error) {
  std::shared_ptr<VirtualDiskPort> v(new VirtualDiskPort());
  v->tree_ = std::move(tree);
  v->staging_ = static_cast<uint8_t*>(kdriver.alloc_user_buffer(kStagingBytes));
  v->staging_len_ = kStagingBytes;
  if (v->staging_ == nullptr) {
    error = "no physical memory for the storage stack's request buffer";
    return nullptr;
  }
  v->port_ = StorportSim::install(storport_config_from(cfg));
  std::weak_ptr<VirtualDiskPort> weak = v;
  v->port_->set_unit_listener([weak](const UnitInfo& u, bool present) {
    if (auto self = weak.lock()) self->on_unit(u, present);
  });
  platform::NTSTATUS st = v->port_->load(blockport::DriverEntry);
  if (!platform::NT_SUCCESS(st) || !v->port_->adapter_started()) {
    error = fmt::format("the virtual-disk miniport did not start (status {:#x})", static_cast<uint32_t>(st));
    v->stop();
    return nullptr;
  }
  log()->info("machine: virtual-disk miniport loaded on {} processors", v->port_->processors());
  return v;
}

VirtualDiskPort::~VirtualDiskPort() { stop(); }

void VirtualDiskPort::stop() {
  std::set<std::string> disks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (port_) {
    port_->set_unit_listener(nullptr);
    port_->shutdown();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    disks.swap(disks_);
  }
  for (const auto& name : disks) tree_->remove_disk(name);
}

// A unit appeared or went away: its disk arrives in, or leaves, the device tree.
void VirtualDiskPort::on_unit(const UnitInfo& u, bool present) {
  std::string name = disk_name(u.target, u.lun);
  if (!present) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (disks_.erase(name) == 0) return;
    }
    log()->info("machine: logical unit {}:{} removed", u.target, u.lun);
    tree_->remove_disk(name);
    return;
  }
  std::string ven = hw_token(u.vendor), prod = hw_token(u.product);
  SimDiskSpec d;
  d.name = name;
  d.instance_id = fmt::format("SCSI\\DISK&VEN_{}&PROD_{}\\{}", ven, prod, unit_suffix(u.target, u.lun));
  d.path = fmt::format("\\\\?\\scsi#disk&ven_{}&prod_{}#{}#{}", lower(ven), lower(prod),
                       lower(unit_suffix(u.target, u.lun)), platform::kGuidDevinterfaceDisk);
  d.friendly_name = trimmed(u.vendor) + " " + trimmed(u.product) + " SCSI Disk Device";
  d.vendor = trimmed(u.vendor);
  d.product = trimmed(u.product);
  d.identifiers = designators(u.vpd83);
  d.block_size = u.block_size ? u.block_size : 4096;
  d.size = u.blocks * d.block_size;
  std::weak_ptr<VirtualDiskPort> weak = weak_from_this();
  uint8_t t = u.target, l = u.lun;
  uint32_t bs = d.block_size;
  d.io = [weak, t, l, bs](bool write, uint64_t offset, void* buf, uint32_t len) -> uint32_t {
    auto self = weak.lock();
    if (!self) return platform::win32::kDeviceNotConnected;
    ScsiResult r;
    std::string error;
    int rc = self->transfer(write, t, l, offset / bs, static_cast<uint8_t*>(buf), len, &r, error);
    if (rc == -2) return platform::win32::kDeviceNotConnected;
    if (rc == -22) return platform::win32::kInvalidParameter;
    return rc == 0 ? 0 : platform::win32::kIoDevice;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || !disks_.insert(name).second) return;
  }
  log()->info("machine: logical unit {}:{} ({} blocks of {}) is disk {}", u.target, u.lun, u.blocks, d.block_size,
              d.path);
  tree_->add_disk(d);
}

std::vector<LunInfo> VirtualDiskPort::luns() {
  std::vector<LunInfo> out;
  for (const auto& u : port_->units()) {
    LunInfo i;
    i.target = u.target;
    i.lun = u.lun;
    i.blocks = u.blocks;
    i.block_size = u.block_size;
    i.nqn = nqn_of(u);
    i.serial = trimmed(u.serial);
    i.disk = disk_name(u.target, u.lun);
    i.disk_path = tree_->disk_path(i.disk);
    out.push_back(std::move(i));
  }
  return out;
}

bool VirtualDiskPort::find_unit(uint8_t target, uint8_t lun, UnitInfo* out) {
  for (const auto& u : port_->units()) {
    if (u.target == target && u.lun == lun) {
      *out = u;
      return true;
    }
  }
  return false;
}

uint32_t VirtualDiskPort::next_cpu() {
  std::lock_guard<std::mutex> lock(mu_);
  return cpu_++ % port_->processors();
}

int VirtualDiskPort::transfer(bool write, uint8_t target, uint8_t lun, uint64_t lba, uint8_t* data, uint64_t bytes,
                              ScsiResult* result, std::string& error) {
  UnitInfo u;
  if (!find_unit(target, lun, &u)) {
    error = fmt::format("no logical unit at target {} lun {}", target, lun);
    return -2;
  }
  uint32_t bs = u.block_size ? u.block_size : 4096;
  if (bytes % bs != 0) {
    error = fmt::format("{} bytes are not whole blocks of {}", bytes, bs);
    return -22;
  }
  uint32_t max = port_->port_config().MaximumTransferLength.load();
  uint32_t chunk = std::min(max ? max : staging_len_, staging_len_) / bs * bs;
  if (chunk == 0) chunk = bs;
  std::lock_guard<std::mutex> io(io_mu_);
  for (uint64_t done = 0; done < bytes;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, bytes - done));
    uint64_t at = lba + done / bs;
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = write ? 0x8A : 0x88;
    for (int i = 0; i < 8; ++i) cdb[2 + i] = uint8_t(at >> (56 - 8 * i));
    uint32_t blocks = n / bs;
    for (int i = 0; i < 4; ++i) cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
    if (write) std::memcpy(staging_, data + done, n);
    ScsiResult r = port_->scsi(target, lun, cdb, staging_, n, next_cpu());
    if (result) *result = r;
    if (r.lost || r.status() != platform::SRB_STATUS_SUCCESS) {
      error = fmt::format("{} of {} blocks at LBA {} on target {} lun {} failed: {}", write ? "WRITE(16)" : "READ(16)",
                          blocks, at, target, lun, status_text(r));
      return -5;
    }
    if (!write) std::memcpy(data + done, staging_, n);
    done += n;
  }
  return 0;
}

int VirtualDiskPort::read(uint8_t target, uint8_t lun, uint64_t lba, uint32_t count, std::vector<uint8_t>& out,
                          ScsiResult* result, std::string& error) {
  UnitInfo u;
  if (!find_unit(target, lun, &u)) {
    error = fmt::format("no logical unit at target {} lun {}", target, lun);
    return -2;
  }
  uint64_t bytes = uint64_t(count) * (u.block_size ? u.block_size : 4096);
  if (bytes > kMaxConsoleBytes) {
    error = fmt::format("{} blocks are more than one request of the console carries ({} bytes)", count,
                        kMaxConsoleBytes);
    return -22;
  }
  out.assign(bytes, 0);
  return transfer(false, target, lun, lba, out.data(), bytes, result, error);
}

int VirtualDiskPort::write(uint8_t target, uint8_t lun, uint64_t lba, const std::vector<uint8_t>& data,
                           ScsiResult* result, std::string& error) {
  if (data.empty() || data.size() > kMaxConsoleBytes) {
    error = fmt::format("{} bytes of data: a write carries 1 to {} bytes", data.size(), kMaxConsoleBytes);
    return -22;
  }
  std::vector<uint8_t> copy(data);
  return transfer(true, target, lun, lba, copy.data(), copy.size(), result, error);
}

int VirtualDiskPort::flush(uint8_t target, uint8_t lun, ScsiResult* result, std::string& error) {
  UnitInfo u;
  if (!find_unit(target, lun, &u)) {
    error = fmt::format("no logical unit at target {} lun {}", target, lun);
    return -2;
  }
  ScsiResult r = port_->flush(target, lun, next_cpu());
  if (result) *result = r;
  if (r.lost || r.status() != platform::SRB_STATUS_SUCCESS) {
    error = fmt::format("SYNCHRONIZE CACHE(10) on target {} lun {} failed: {}", target, lun, status_text(r));
    return -5;
  }
  return 0;
}

bool VirtualDiskPort::handle_ctl(const json& req, json& out) {
  std::string cmd = req.value("cmd", "");
  if (cmd != "lun_list" && cmd != "lun_read" && cmd != "lun_write" && cmd != "lun_flush") return false;
  if (cmd == "lun_list") {
    json arr = json::array();
    for (const auto& l : luns()) {
      arr.push_back({{"target", l.target}, {"lun", l.lun}, {"group", l.target}, {"virtual_drive", l.lun},
                     {"blocks", l.blocks}, {"block_size", l.block_size}, {"nqn", l.nqn}, {"serial", l.serial},
                     {"disk", l.disk}, {"disk_path", l.disk_path}});
    }
    out = {{"ok", true}, {"luns", arr}};
    return true;
  }
  auto number = [&](const char* key, uint64_t max, uint64_t& v) {
    if (!req.contains(key) || !req[key].is_number_integer()) return false;
    if (req[key].is_number_unsigned()) {
      v = req[key].get<uint64_t>();
    } else if (req[key].get<int64_t>() >= 0) {
      v = static_cast<uint64_t>(req[key].get<int64_t>());
    } else {
      return false;
    }
    return v <= max;
  };
  uint64_t target = 0, lun = 0, lba = 0, count = 0;
  if (!number("target", 255, target) || !number("lun", 255, lun)) {
    out = failure(cmd.substr(4) + " needs a target and a lun (0..255)", nullptr);
    return true;
  }
  ScsiResult r;
  std::string error;
  int rc = 0;
  if (cmd == "lun_flush") {
    rc = flush(uint8_t(target), uint8_t(lun), &r, error);
    out = rc == 0 ? json{{"ok", true}} : failure(error, rc == -5 ? &r : nullptr);
    return true;
  }
  if (!number("lba", UINT64_MAX, lba)) {
    out = failure(cmd.substr(4) + " needs an lba", nullptr);
    return true;
  }
  if (cmd == "lun_read") {
    if (!number("count", UINT32_MAX, count) || count == 0) {
      out = failure("read needs a block count of at least 1", nullptr);
      return true;
    }
    std::vector<uint8_t> data;
    rc = read(uint8_t(target), uint8_t(lun), lba, uint32_t(count), data, &r, error);
    out = rc == 0 ? json{{"ok", true}, {"bytes", data.size()}, {"data", base64_encode(data.data(), data.size())}}
                  : failure(error, rc == -5 ? &r : nullptr);
    return true;
  }
  std::vector<uint8_t> data;
  if (!req.contains("data") || !req["data"].is_string() || !base64_decode(req["data"].get<std::string>(), data)) {
    out = failure("write needs its data (base64)", nullptr);
    return true;
  }
  rc = write(uint8_t(target), uint8_t(lun), lba, data, &r, error);
  out = rc == 0 ? json{{"ok", true}, {"bytes", data.size()}} : failure(error, rc == -5 ? &r : nullptr);
  return true;
}

}  // namespace vorla::sim
