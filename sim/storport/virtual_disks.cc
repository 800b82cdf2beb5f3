// The miniport in the running machine (see virtual_disks.h).
#include "sim/storport/virtual_disks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "platform/devtree.h"
#include "platform/win32_error.h"
#include "sim/common/base64.h"
#include "sim/common/machine_config.h"
#include "sim/devtree/device_machine.h"
#include "sim/kdriver/kdriver.h"

namespace vorla::sim {

using nlohmann::json;

namespace {

// 1 MiB, the size of every request buffer. It bounds what transfer keeps in flight at once, the
// largest request a block export advertises and the largest request of io_in_place.
constexpr uint32_t kStagingBytes = 1u << 20;

// Looked up at each call, so a logger registered later is picked up; until then messages go to the
// default one.
std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("vorla_sim");
  return l ? l : spdlog::default_logger();
}

// Drops the blanks and NULs that pad fixed-width INQUIRY fields. Leading blanks stay, and a field
// of nothing but padding becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Hardware-id text of an INQUIRY field: trailing blanks dropped, other blanks and odd characters as '_'.
std::string hw_token(const std::string& field) {
  // Trimming comes first, or the padding would turn into underscores: "ab c-1  " becomes "AB_C_1".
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
  // Descriptors start after the 4-byte page header, and each has a 4-byte header of its own whose
  // last byte is the length. With a length of 8 the first one spans offsets 4 to 15 and the next
  // starts at 16. A page too short for one descriptor header yields none.
  for (size_t off = 4; off + 4 <= page.size();) {
    size_t len = page[off + 3];
    // A descriptor that claims more bytes than the page has ends the walk; those decoded before it
    // are kept.
    if (off + 4 + len > page.size()) break;
    SimDiskIdentifier id;
    id.code_set = page[off] & 0x0F;
    // Type and association share a byte: 0x11 is type 1 with association 1.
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
  // The first designator of type 1 with anything behind the prefix wins. The size check keeps the
  // iterator range valid, and a unit without such a designator gets an empty name.
  for (const auto& id : designators(u.vpd83)) {
    if (id.type == 1 && id.bytes.size() > 8) return trimmed(std::string(id.bytes.begin() + 8, id.bytes.end()));
  }
  return {};
}

// The key of a unit wherever it is tracked: in disks_, in the device tree and among the block
// exports. Target 1, lun 2 is "dg1vd2".
std::string disk_name(uint8_t target, uint8_t lun) { return fmt::format("dg{}vd{}", target, lun); }

// Two hex digits each for target and lun keep the ids of different units apart: target 1, lun 10
// gives "4&1&0&00010A".
std::string unit_suffix(uint8_t target, uint8_t lun) { return fmt::format("4&1&0&00{:02X}{:02X}", target, lun); }

// Trailing zero bytes are left out: 70 00 05 00 00 reads "70 00 05". Sense data that is all zero
// gives an empty text, on which status_text leaves the sense out altogether.
std::string sense_text(const std::vector<uint8_t>& sense) {
  size_t n = sense.size();
  while (n > 0 && sense[n - 1] == 0) --n;
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{}{:02x}", i ? " " : "", sense[i]);
  return out;
}

// "SRB status 0x04, SCSI status 0x02, sense 70 00 05 ..."
std::string status_text(const ScsiResult& r) {
  // Reported before the status bytes are looked at: a lost request has no answer to quote.
  if (r.lost) return "the request was not completed in time";
  std::string s = fmt::format("SRB status {:#04x}, SCSI status {:#04x}", r.srb_status, r.scsi_status);
  std::string sense = sense_text(r.sense);
  if (!sense.empty()) s += ", sense " + sense;
  return s;
}

// r is passed just for -EIO, where a request reached the port. For a refused argument or a missing
// unit it is null, and the reply then lacks the status fields.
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

// A unit as the disk behind its block export: reads and writes on the console's road (transfer), in place
// on the buffers the port lends.
class UnitBlockExport : public NbdDisk {
 public:
  // Holds the port weakly, since the port's nbd_ holds the export and a strong pointer would keep
  // both alive forever. Each call locks the pointer anew and answers -ENOENT, or lends nothing,
  // once the port is gone.
  UnitBlockExport(std::weak_ptr<VirtualDiskPort> port, uint8_t target, uint8_t lun, uint32_t block_size)
      : port_(std::move(port)), target_(target), lun_(lun), bs_(block_size) {}
  uint8_t* lend_buffer() override {
    auto p = port_.lock();
    return p ? p->lend_buffer() : nullptr;
  }
  void return_buffer(uint8_t* buf, bool held) override {
    auto p = port_.lock();
    if (!p) return;  // gone with its port
    // held means that the miniport may still move data to or from the buffer, so it must not reach
    // another request.
    if (held) {
      p->retire_buffer(buf);
    } else {
      p->return_buffer(buf);
    }
  }
  int read(uint64_t offset, uint32_t len, uint8_t* buf, bool lent, bool* held) override {
    return io(false, offset, len, buf, lent, held);
  }
  int write(uint64_t offset, uint32_t len, const uint8_t* buf, bool lent, bool* held) override {
    // The cast only lets both directions share io; a write reads from the buffer and never copies
    // into it.
    return io(true, offset, len, const_cast<uint8_t*>(buf), lent, held);
  }
  int flush() override {
    auto p = port_.lock();
    if (!p) return -ENOENT;
    ScsiResult r;
    std::string error;
    int rc = p->flush(target_, lun_, &r, error);
    if (rc != 0) log()->warn("machine: block export of {}:{}: {}", target_, lun_, error);
    return rc;
  }
  int trim(uint64_t offset, uint64_t len) override {
    auto p = port_.lock();
    // Bytes become blocks: with 4096-byte blocks, offset 4096 and length 8192 are LBA 1 and 2
    // blocks.
    return p ? p->unmap(target_, lun_, offset / bs_, len / bs_) : -ENOENT;
  }

 private:
  int io(bool write, uint64_t offset, uint32_t len, uint8_t* buf, bool lent, bool* held) {
    auto p = port_.lock();
    if (!p) return -ENOENT;
    ScsiResult r;
    std::string error;
    // buf is source and destination alike; transfer uses the one that fits the direction. A lent
    // buffer is also passed as the transfer's own, so nothing is copied. For any other buffer the
    // data goes through a staging buffer, which the port retires by itself, so held is not handed
    // on.
    int rc = p->transfer(write, target_, lun_, offset / bs_, buf, buf, len, &r, error, lent ? buf : nullptr,
                         lent ? held : nullptr);
    if (rc != 0) log()->warn("machine: block export of {}:{}: {}", target_, lun_, error);
    return rc;
  }

  std::weak_ptr<VirtualDiskPort> port_;
  uint8_t target_, lun_;
  uint32_t bs_;
};

// Brings the port up in a fixed order: a first request buffer, the simulated port, its callbacks,
// then the miniport. On failure it returns null with error set. kdriver is kept by address and
// must outlive the port.
std::shared_ptr<VirtualDiskPort> VirtualDiskPort::start(const MachineConfig& cfg, std::shared_ptr<DeviceMachine> tree,
                                                        KDriver& kdriver, platform::DRIVER_INITIALIZE miniport,
                                                        std::string& error) {
  std::shared_ptr<VirtualDiskPort> v(new VirtualDiskPort());
  v->tree_ = std::move(tree);
  v->kdriver_ = &kdriver;
  v->staging_len_ = kStagingBytes;
  // One buffer is secured up front because take_staging waits for a free one when it cannot
  // allocate; with none in existence that wait would never end.
  auto* first = static_cast<uint8_t*>(kdriver.alloc_user_buffer(kStagingBytes));
  if (first != nullptr) {
    platform::MutexLock lock(v->staging_mu_);
    v->staging_free_.push_back(first);
    v->staging_count_ = 1;
  }
  // Nothing is installed yet at this point, so port_ is still null; the destructor's stop copes
  // with that.
  if (first == nullptr) {
    error = "no physical memory for the storage stack's request buffer";
    return nullptr;
  }
  v->port_ = StorportSim::install(storport_config_from(cfg));
  // A request's waiter takes its completion from the driver itself (the driver outlives the port).
  v->port_->set_completion_taker([k = &kdriver] { return k->take_notifications(); });
  // Weak, because the port owned by this object keeps the listener. It is set before the load, so
  // units announced while the miniport starts already reach on_unit.
  std::weak_ptr<VirtualDiskPort> weak = v;
  v->port_->set_unit_listener([weak](const UnitInfo& u, bool present) {
    if (auto self = weak.lock()) self->on_unit(u, present);
  });
  platform::NTSTATUS st = v->port_->load(miniport);
  // A good load status is not enough; the adapter itself must have started as well. stop then
  // takes back the port and any disks announced so far.
  if (!platform::NT_SUCCESS(st) || !v->port_->adapter_started()) {
    error = fmt::format("the virtual-disk miniport did not start (status {:#x})", static_cast<uint32_t>(st));
    v->stop();
    return nullptr;
  }
  log()->info("machine: virtual-disk miniport loaded on {} processors", v->port_->processors());
  return v;
}

VirtualDiskPort::~VirtualDiskPort() { stop(); }

// Ends the waits for requests in flight without stopping the port. port_ is null when start gave
// up early.
void VirtualDiskPort::abandon_io() {
  if (port_) port_->abandon_waits();
}

// Safe to call repeatedly, as the destructor does after an explicit stop: stopped_ lets only the
// first call through. Setting it first also makes on_unit, serve_nbd and export_unit turn away
// whatever they are asked from then on.
void VirtualDiskPort::stop() {
  std::set<std::string> disks;
  {
    platform::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (port_) {
    // The listener goes first, so the shutdown no longer calls on_unit; the disks are taken from
    // the tree below instead.
    port_->set_unit_listener(nullptr);
    // The block exports' connections end; a request of theirs still waiting on a unit gives up now.
    port_->abandon_waits();
    // Before the shutdown, as the exports' connections issue their requests through port_.
    nbd_.stop();
    port_->shutdown();
  }
  {
    platform::MutexLock lock(mu_);
    // The names are moved out under the lock and the tree is called without it, so mu_ is never
    // held across a call into the device tree here.
    disks.swap(disks_);
  }
  for (const auto& name : disks) tree_->remove_disk(name);
}

// A unit appeared or went away: its disk arrives in, or leaves, the device tree.
void VirtualDiskPort::on_unit(const UnitInfo& u, bool present) {
  std::string name = disk_name(u.target, u.lun);
  if (!present) {
    {
      platform::MutexLock lock(mu_);
      // Erasing decides who does the removal: a unit that is unknown, already removed or taken
      // over by stop is ignored.
      if (disks_.erase(name) == 0) return;
    }
    log()->info("machine: logical unit {}:{} removed", u.target, u.lun);
    // The export ends before its disk leaves the tree.
    nbd_.remove(name);
    tree_->remove_disk(name);
    return;
  }
  // Vendor "ABC     " and product "Disk 01" at target 0, lun 1 give the instance id
  // SCSI\DISK&VEN_ABC&PROD_DISK_01\4&1&0&000001. The path carries the same parts in lower case,
  // joined by '#' and closed by the disk interface GUID.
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
  // A block size of 0 counts as 4096. The export, transfer, read and io_in_place apply the same
  // fallback, so sizes and LBAs agree between them.
  d.block_size = u.block_size ? u.block_size : 4096;
  d.size = u.blocks * d.block_size;
  // The tree keeps this callback, perhaps longer than the port lives; I/O after that is answered
  // as a disconnected device.
  std::weak_ptr<VirtualDiskPort> weak = weak_from_this();
  uint8_t t = u.target, l = u.lun;
  uint32_t bs = d.block_size;
  d.io = [weak, t, l, bs](bool write, uint64_t offset, void* buf, uint32_t len) -> uint32_t {
    auto self = weak.lock();
    if (!self) return platform::win32::kDeviceNotConnected;
    ScsiResult r;
    std::string error;
    auto* data = static_cast<uint8_t*>(buf);
    // The errno of transfer becomes a Win32 code: a missing unit is a disconnected device, a
    // length that is not whole blocks an invalid parameter, and any other failure an I/O error.
    int rc = self->transfer(write, t, l, offset / bs, data, data, len, &r, error);
    if (rc == -ENOENT) return platform::win32::kDeviceNotConnected;
    if (rc == -EINVAL) return platform::win32::kInvalidParameter;
    return rc == 0 ? 0 : platform::win32::kIoDevice;
  };
  {
    platform::MutexLock lock(mu_);
    // Insertion under the lock admits each unit once: a second announcement of a present unit, or
    // one that comes after stop, adds nothing.
    if (stopped_ || !disks_.insert(name).second) return;
  }
  log()->info("machine: logical unit {}:{} ({} blocks of {}) is disk {}", u.target, u.lun, u.blocks, d.block_size,
              d.path);
  tree_->add_disk(d);
  // Does nothing until serve_nbd has named a directory; serve_nbd then exports the units already
  // there.
  export_unit(u);
}

void VirtualDiskPort::serve_nbd(const std::string& dir) {
  {
    platform::MutexLock lock(mu_);
    if (stopped_) return;
    // Stored before the units are walked, so a unit arriving during the walk is exported by
    // on_unit. The check for an empty URI below skips those that already have an export.
    nbd_dir_ = dir;
  }
  for (const auto& u : port_->units()) {
    if (nbd_.uri(disk_name(u.target, u.lun)).empty()) export_unit(u);
  }
}

void VirtualDiskPort::export_unit(const UnitInfo& u) {
  std::string dir;
  {
    platform::MutexLock lock(mu_);
    if (stopped_ || nbd_dir_.empty()) return;
    // Copied so that mu_ is free again while the export is set up.
    dir = nbd_dir_;
  }
  const std::string name = disk_name(u.target, u.lun);
  NbdShape shape;
  shape.block_size = u.block_size ? u.block_size : 4096;
  shape.size = u.blocks * shape.block_size;
  // Rounded down to whole blocks: 1048576 bytes hold 252 blocks of 4160, so the limit is 1048320.
  shape.max_request = staging_len_ / shape.block_size * shape.block_size;
  // The cheapest request: the largest power of two within a row of the group (what a write fills whole).
  const uint64_t row = uint64_t(std::max<uint32_t>(u.granularity, 1)) * shape.block_size;
  // Doubles from one block: a row of 48 blocks of 4096 is 196608 bytes, so it stops at 131072, as
  // 262144 would not fit. With a granularity of 0 or 1 it stays at one block.
  shape.preferred = shape.block_size;
  while (uint64_t(shape.preferred) * 2 <= std::min<uint64_t>(row, shape.max_request)) shape.preferred *= 2;
  shape.trim = u.unmap;
  shape.description = fmt::format("{} {} {}", trimmed(u.vendor), trimmed(u.product), nqn_of(u));
  std::string error;
  auto disk = std::make_shared<UnitBlockExport>(weak_from_this(), u.target, u.lun, shape.block_size);
  // A failed export is only logged; the unit remains usable as a disk and through the console.
  if (nbd_.add(name, fmt::format("{}/nbd-{}.sock", dir, name), shape, std::move(disk), error) != 0) {
    log()->warn("machine: logical unit {}:{} has no block export: {}", u.target, u.lun, error);
  }
}

// Sends UNMAP commands one after another and stops at the first that fails; blocks unmapped before
// it stay so. A count of 0 sends nothing and succeeds.
int VirtualDiskPort::unmap(uint8_t target, uint8_t lun, uint64_t lba, uint64_t count) {
  UnitInfo u;
  if (!find_unit(target, lun, &u)) return -ENOENT;
  // One block descriptor per UNMAP: 8-byte header, then LBA (8 bytes), block count (4), reserved (4).
  uint8_t* const list = take_staging();
  int rc = 0;
  for (uint64_t done = 0; done < count && rc == 0;) {
    // The descriptor's count has 32 bits, so a longer range takes several commands: 2^32 + 10
    // blocks go as 4294967295 and then 11.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count - done, UINT32_MAX));
    std::memset(list, 0, 24);
    // Both header lengths are big-endian with a zero high byte: 22 is what follows the first
    // length field in the 24-byte list, 16 the size of the one descriptor.
    list[1] = 22;
    list[3] = 16;
    // Big-endian, highest byte first: LBA 0x0102 ends in the bytes 01 02 at offsets 14 and 15.
    for (int i = 0; i < 8; ++i) list[8 + i] = uint8_t((lba + done) >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) list[16 + i] = uint8_t(n >> (24 - 8 * i));
    const std::vector<uint8_t> cdb{0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0};
    ScsiResult r = port_->scsi(target, lun, cdb, list, 24, next_cpu());
    // The miniport may still read the list, so the buffer is retired and the function leaves at
    // once, without passing the give_staging at the end.
    if (r.held) {
      retire_staging(list);
      return -EIO;
    }
    if (r.lost || r.status() != platform::SRB_STATUS_SUCCESS) {
      log()->warn("machine: UNMAP of {} blocks at LBA {} on target {} lun {} failed: {}", n, lba + done, target, lun,
                  status_text(r));
      rc = -EIO;
    }
    done += n;
  }
  give_staging(list);
  return rc;
}

// Joins the port's units with the tree's path and the export's URI, both found by disk name. The
// URI is empty for a unit without an export.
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
    i.nbd = nbd_.uri(i.disk);
    out.push_back(std::move(i));
  }
  return out;
}

// Asked anew for every request, so a unit that has gone away is noticed and its current block size
// and limits apply.
bool VirtualDiskPort::find_unit(uint8_t target, uint8_t lun, UnitInfo* out) {
  return port_->unit_shape(target, lun, out);
}

// Spreads requests round robin: with 4 processors 0, 1, 2, 3, 0. It takes mu_, so it must not be
// called with mu_ held.
uint32_t VirtualDiskPort::next_cpu() {
  platform::MutexLock lock(mu_);
  return cpu_++ % port_->processors();
}

// Hands out a request buffer and blocks until there is one. New buffers are allocated only when
// none is free and the limit is not reached. The caller owes exactly one give_staging or
// retire_staging.
uint8_t* VirtualDiskPort::take_staging() {
  platform::MutexLock lock(staging_mu_);
  if (staging_free_.empty() && staging_count_ < kMaxStagingBuffers) {
    // The aperture is a bump allocator: a buffer once taken stays this port's.
    if (auto* buf = static_cast<uint8_t*>(kdriver_->alloc_user_buffer(staging_len_))) {
      ++staging_count_;
      return buf;
    }
    // Raising the count to the limit keeps later calls from trying the full aperture again.
    staging_count_ = kMaxStagingBuffers;  // the aperture is full: make do with those there are
  }
  // The predicate is tested under staging_mu_, so a wake-up whose buffer another thread took first
  // just waits on. assert_held states that lock inside the lambda, where it is not otherwise
  // visible.
  staging_cv_.wait(lock.native(), [&] {
    staging_mu_.assert_held();
    return !staging_free_.empty();
  });
  uint8_t* buf = staging_free_.back();
  staging_free_.pop_back();
  return buf;
}

// Takes a buffer out of use for good: it never returns to the free list, so no later request can
// share memory with the one still held.
void VirtualDiskPort::retire_staging(uint8_t* buf) {
  log()->warn("machine: a request buffer at {} is retired: the miniport still holds a request on it",
              static_cast<void*>(buf));
  {
    platform::MutexLock lock(staging_mu_);
    ++staging_retired_;
    if (staging_count_ > 0) --staging_count_;  // room for a new one, as far as the aperture has it
  }
  staging_cv_.notify_one();
}

uint8_t* VirtualDiskPort::lend_buffer() {
  uint8_t* buf = nullptr;
  {
    // Never waits, and never lends the last buffer not lent: requests that bring their data along always
    // find one (in time).
    platform::MutexLock lock(staging_mu_);
    // Null is a normal answer here: the requester then has to bring its data in a buffer of its
    // own.
    if (lent_ >= kMaxLentBuffers) return nullptr;
    // At least one buffer must stay unlent after this one. With 3 buffers and 1 lent, 3 > 2 allows
    // it; with 2 and 1 lent, 2 > 2 fails and a new buffer is allocated if the limit permits.
    if (!staging_free_.empty() && staging_count_ > lent_ + 1) {
      buf = staging_free_.back();
      staging_free_.pop_back();
    } else if (staging_count_ < kMaxStagingBuffers) {
      buf = static_cast<uint8_t*>(kdriver_->alloc_user_buffer(staging_len_));
      if (buf == nullptr) {
        staging_count_ = kMaxStagingBuffers;  // the aperture is full (see take_staging)
        return nullptr;
      }
      ++staging_count_;
    } else {
      return nullptr;
    }
    ++lent_;
  }
  // Done outside the lock, as clearing a whole buffer would hold up everybody else who needs one.
  std::memset(buf, 0, staging_len_);  // nothing of an earlier request shows through
  return buf;
}

// For buffers from lend_buffer only: it takes back the lent count before the buffer becomes free.
// One from take_staging goes straight to give_staging, or lent_ would come out too low.
void VirtualDiskPort::return_buffer(uint8_t* buf) {
  {
    platform::MutexLock lock(staging_mu_);
    if (lent_ > 0) --lent_;
  }
  give_staging(buf);
}

// The counterpart of return_buffer for a buffer that the miniport still holds: no longer lent, but
// not free either.
void VirtualDiskPort::retire_buffer(uint8_t* buf) {
  {
    platform::MutexLock lock(staging_mu_);
    if (lent_ > 0) --lent_;
  }
  retire_staging(buf);
}

// Only for a buffer on which no request is running any more. One buffer serves one waiter, hence
// notify_one.
void VirtualDiskPort::give_staging(uint8_t* buf) {
  {
    platform::MutexLock lock(staging_mu_);
    staging_free_.push_back(buf);
  }
  staging_cv_.notify_one();
}

namespace {

// Builds a READ(16) or WRITE(16) command, with the LBA in bytes 2 to 9 and the block count in
// bytes 10 to 13, both big-endian. LBA 0x1234 and 8 blocks set byte 8 to 0x12, byte 9 to 0x34 and
// byte 13 to 8.
std::vector<uint8_t> rw16_cdb(bool write, uint64_t lba, uint32_t blocks) {
  std::vector<uint8_t> cdb(16, 0);
  cdb[0] = write ? 0x8A : 0x88;
  for (int i = 0; i < 8; ++i) cdb[2 + i] = uint8_t(lba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) cdb[10 + i] = uint8_t(blocks >> (24 - 8 * i));
  return cdb;
}

}  // namespace

// Moves whole blocks in spans, each split into pieces that run together; a span ends before the
// next begins. Writes take src and reads fill dst, unless own is given, which then serves as the
// data buffer itself. Returns 0, -ENOENT, -EINVAL or -EIO. With 0 bytes it succeeds without a
// request and leaves result untouched.
int VirtualDiskPort::transfer(bool write, uint8_t target, uint8_t lun, uint64_t lba, const uint8_t* src, uint8_t* dst,
                              uint64_t bytes, ScsiResult* result, std::string& error, uint8_t* own, bool* held) {
  UnitInfo u;
  if (!find_unit(target, lun, &u)) {
    error = fmt::format("no logical unit at target {} lun {}", target, lun);
    return -ENOENT;
  }
  uint32_t bs = u.block_size ? u.block_size : 4096;
  if (bytes % bs != 0) {
    error = fmt::format("{} bytes are not whole blocks of {}", bytes, bs);
    return -EINVAL;
  }
  uint32_t max = u.max_transfer ? u.max_transfer : port_->port_config().MaximumTransferLength.load();
  const uint64_t room = own ? bytes : staging_len_;  // what the buffer the transfers run on holds
  // The transfer limit is capped by the buffer and rounded down to blocks: 200000 bytes with
  // 4096-byte blocks give 48 blocks, 196608 bytes. A 1 MiB buffer then holds 5 such pieces, so the
  // window is 983040 bytes.
  uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(max ? max : room, room) / bs * bs);
  // A limit below one block would round to 0 and the loops would never advance.
  if (chunk == 0) chunk = bs;
  // As the disk class driver does: a request larger than one transfer is split into transfers that are in
  // flight together, here as many as the staging buffer holds at a time.
  const uint64_t window = std::max<uint64_t>(room / chunk, 1) * chunk;
  // Every cut inside a request falls on a multiple of the unit's transfer granularity (a parity group's
  // row), where the request's blocks can be cut at all: a cut inside a row would leave that row partly
  // written by two transfers in flight together, each then reading the row back for its parity.
  const uint64_t gran = u.granularity > 1 ? u.granularity : 1;
  // Shortens len so that it ends on a row boundary. At LBA 10 with a granularity of 8, 16 blocks
  // would end at LBA 26, 2 past a boundary, so 14 are taken and the cut falls at 24. The request's
  // last part may end anywhere, and a len that reaches no boundary stays as it is, so the result
  // is never 0.
  auto cut = [&](uint64_t from, uint64_t len, uint64_t left) {  // bytes from `from` on; left: up to the end
    if (gran == 1 || len >= left) return len;
    const uint64_t over = (lba % gran + (from + len) / bs) % gran;  // blocks past the last cut point
    return over * bs < len ? len - over * bs : len;
  };
  struct Piece {
    uint64_t at;
    uint32_t offset, length;
    std::shared_ptr<StorportSim::Pending> pending;
    ScsiResult result;
  };
  std::vector<Piece> pieces;
  // Requests run side by side, each through a buffer of its own: a request buffer taken for it, or the one
  // its requester lent (own), on which the transfers run in place.
  uint8_t* const staging = own ? own : take_staging();
  // Back to the free ones once every request on it is over; a request the miniport still holds after the
  // port's reset may still move data to or from it, so the buffer is then retired for good (a lent buffer
  // is the lender's to retire: *held tells it).
  struct Release {
    // The destructor settles the buffer on every way out, the -EIO return included. The lender
    // learns of a held buffer only through *held.
    VirtualDiskPort* self;
    uint8_t* buf;
    bool lent;
    bool* held;
    bool retire = false;
    ~Release() {
      if (lent) {
        if (held) *held = retire;
      } else if (retire) {
        self->retire_staging(buf);
      } else {
        self->give_staging(buf);
      }
    }
  } release{this, staging, own != nullptr, held};
  for (uint64_t done = 0; done < bytes;) {
    const uint64_t span = cut(done, std::min(window, bytes - done), bytes - done);
    // A staging buffer is refilled from its start for each span, while an own buffer is walked
    // through along with the request.
    uint8_t* const at = own ? own + done : staging;  // where this span's transfers move their data
    if (write && !own) std::memcpy(staging, src + done, span);
    pieces.clear();
    for (uint64_t off = 0, len = 0; off < span; off += len) {
      // Pieces are cut by the same rule as spans, so a boundary between two pieces in flight does
      // not split a row that could be kept whole.
      len = cut(done + off, std::min<uint64_t>(chunk, span - off), span - off);
      Piece pc;
      pc.offset = static_cast<uint32_t>(off);
      pc.length = static_cast<uint32_t>(len);
      pc.at = lba + (done + off) / bs;
      pc.pending = port_->start(target, lun, rw16_cdb(write, pc.at, pc.length / bs), at + pc.offset, pc.length,
                                port_->free_processor(next_cpu()));
      pieces.push_back(std::move(pc));
    }
    // Every piece is waited for (the staging buffer is theirs until then); the first failure in block order
    // is the answer.
    const Piece* failed = nullptr;
    for (auto& pc : pieces) {
      pc.result = port_->wait(pc.pending);
      // The piece is sent again on the same part of the buffer, which still holds its data, and
      // this time waited for on the spot. A lost request is left out, having no status to go by.
      if (!pc.result.lost && pc.result.status() == platform::SRB_STATUS_BUSY) {  // the port retries BUSY
        pc.result = port_->scsi(target, lun, rw16_cdb(write, pc.at, pc.length / bs), at + pc.offset, pc.length,
                                next_cpu());
      }
      // The pointer stays valid because pieces does not change until the next span, which a
      // failure never reaches.
      if (!failed && (pc.result.lost || pc.result.status() != platform::SRB_STATUS_SUCCESS)) failed = &pc;
      // One held piece is enough to condemn the whole buffer, whatever became of the others.
      release.retire |= pc.result.held;
    }
    // Overwritten with each span, so after a success it is the answer to the request's last piece.
    if (result && !pieces.empty()) *result = failed ? failed->result : pieces.back().result;
    // Spans before this one are already written, or copied to dst; a failed request is not undone.
    if (failed) {
      error = fmt::format("{} of {} blocks at LBA {} on target {} lun {} failed: {}", write ? "WRITE(16)" : "READ(16)",
                          failed->length / bs, failed->at, target, lun, status_text(failed->result));
      return -EIO;
    }
    // Only after every piece has succeeded, so no data of a failed span reaches dst.
    if (!write && !own) std::memcpy(dst + done, staging, span);
    done += span;
  }
  return 0;
}

int VirtualDiskPort::read(uint8_t target, uint8_t lun, uint64_t lba, uint32_t count, std::vector<uint8_t>& out,
                          ScsiResult* result, std::string& error) {
  UnitInfo u;
  if (!find_unit(target, lun, &u)) {
    error = fmt::format("no logical unit at target {} lun {}", target, lun);
    return -ENOENT;
  }
  // Widened before multiplying: 1048576 blocks of 4096 are 2^32 bytes, which would wrap to 0 in 32
  // bits. The limit is checked before out is resized, so an excessive count allocates nothing.
  uint64_t bytes = uint64_t(count) * (u.block_size ? u.block_size : 4096);
  if (bytes > kMaxConsoleBytes) {
    error = fmt::format("{} blocks are more than one request of the console carries ({} bytes)", count,
                        kMaxConsoleBytes);
    return -EINVAL;
  }
  out.resize(bytes);  // every byte is written, or the read fails
  return transfer(false, target, lun, lba, nullptr, out.data(), bytes, result, error);
}

int VirtualDiskPort::write(uint8_t target, uint8_t lun, uint64_t lba, const std::vector<uint8_t>& data,
                           ScsiResult* result, std::string& error) {
  return write(target, lun, lba, data.data(), data.size(), result, error);
}

// Checks the length alone; whether the unit exists and the data is whole blocks is checked in
// transfer.
int VirtualDiskPort::write(uint8_t target, uint8_t lun, uint64_t lba, const uint8_t* data, size_t len,
                           ScsiResult* result, std::string& error) {
  if (len == 0 || len > kMaxConsoleBytes) {
    error = fmt::format("{} bytes of data: a write carries 1 to {} bytes", len, kMaxConsoleBytes);
    return -EINVAL;
  }
  return transfer(true, target, lun, lba, data, nullptr, len, result, error);
}

int VirtualDiskPort::flush(uint8_t target, uint8_t lun, ScsiResult* result, std::string& error) {
  UnitInfo u;
  if (!find_unit(target, lun, &u)) {
    error = fmt::format("no logical unit at target {} lun {}", target, lun);
    return -ENOENT;
  }
  // result is filled on failure too, so the caller can report the status and sense bytes.
  ScsiResult r = port_->flush(target, lun, next_cpu());
  if (result) *result = r;
  if (r.lost || r.status() != platform::SRB_STATUS_SUCCESS) {
    error = fmt::format("SYNCHRONIZE CACHE(10) on target {} lun {} failed: {}", target, lun, status_text(r));
    return -EIO;
  }
  return 0;
}

// Returns false for a command that is not one of its four and leaves out alone. True means out
// holds the reply, be it a success or a failure.
bool VirtualDiskPort::handle_ctl(const json& req, json& out) {
  std::string cmd = req.value("cmd", "");
  if (cmd != "lun_list" && cmd != "lun_read" && cmd != "lun_write" && cmd != "lun_flush") return false;
  if (cmd == "lun_list") {
    json arr = json::array();
    for (const auto& l : luns()) {
      // group and virtual_drive repeat target and lun under a second pair of names.
      arr.push_back({{"target", l.target}, {"lun", l.lun}, {"group", l.target}, {"virtual_drive", l.lun},
                     {"blocks", l.blocks}, {"block_size", l.block_size}, {"nqn", l.nqn}, {"serial", l.serial},
                     {"disk", l.disk}, {"disk_path", l.disk_path}, {"nbd", l.nbd}});
    }
    out = {{"ok", true}, {"luns", arr}};
    return true;
  }
  // Accepts a whole number from 0 to max and rejects a missing key, another type or a negative
  // value. The sign is tested before the cast: -1 would otherwise become 2^64 - 1 and pass as an
  // LBA.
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
    // substr(4) cuts off "lun_", so the message speaks of "read", "write" or "flush".
    out = failure(cmd.substr(4) + " needs a target and a lun (0..255)", nullptr);
    return true;
  }
  ScsiResult r;
  std::string error;
  int rc = 0;
  if (cmd == "lun_flush") {
    rc = flush(uint8_t(target), uint8_t(lun), &r, error);
    out = rc == 0 ? json{{"ok", true}} : failure(error, rc == -EIO ? &r : nullptr);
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
    out = io(false, target, lun, lba, count, nullptr, 0, data);
    // Data is attached to a successful reply only; after a failure the vector may be partly
    // filled.
    if (out.value("ok", false)) out["data"] = base64_encode(data.data(), data.size());
    return true;
  }
  std::vector<uint8_t> data;
  // The order matters: get_ref throws on a value that is not a string, so the type is checked
  // first.
  if (!req.contains("data") || !req["data"].is_string() ||
      !base64_decode(req["data"].get_ref<const std::string&>(), data)) {
    out = failure("write needs its data (base64)", nullptr);
    return true;
  }
  std::vector<uint8_t> unused;
  out = io(true, target, lun, lba, 0, data.data(), data.size(), unused);
  return true;
}

json VirtualDiskPort::io(bool write, uint64_t target, uint64_t lun, uint64_t lba, uint64_t count, const uint8_t* data,
                         size_t len, std::vector<uint8_t>& read_data) {
  const char* verb = write ? "write" : "read";
  // Checked here too, since the casts below would quietly turn target 256 into target 0.
  if (target > 255 || lun > 255) return failure(fmt::format("{} needs a target and a lun (0..255)", verb), nullptr);
  if (!write && (count == 0 || count > UINT32_MAX)) return failure("read needs a block count of at least 1", nullptr);
  ScsiResult r;
  std::string error;
  // this-> is needed because the parameter write hides the method of that name.
  int rc = write ? this->write(uint8_t(target), uint8_t(lun), lba, data, len, &r, error)
                 : read(uint8_t(target), uint8_t(lun), lba, uint32_t(count), read_data, &r, error);
  if (rc != 0) return failure(error, rc == -EIO ? &r : nullptr);
  return {{"ok", true}, {"bytes", write ? len : read_data.size()}};
}

// Like io, but the request runs directly on buf, which holds the data of a write and receives that
// of a read. After the call *held tells whether the miniport still has a request on buf; the
// caller then has to retire it instead of returning it.
json VirtualDiskPort::io_in_place(bool write, uint64_t target, uint64_t lun, uint64_t lba, uint64_t count, uint8_t* buf,
                                  bool* held) {
  const char* verb = write ? "write" : "read";
  *held = false;
  if (target > 255 || lun > 255) return failure(fmt::format("{} needs a target and a lun (0..255)", verb), nullptr);
  if (count == 0) return failure(fmt::format("{} needs a block count of at least 1", verb), nullptr);
  UnitInfo u;
  if (!find_unit(uint8_t(target), uint8_t(lun), &u)) {
    return failure(fmt::format("no logical unit at target {} lun {}", target, lun), nullptr);
  }
  const uint64_t bs = u.block_size ? u.block_size : 4096;
  // Dividing the buffer size avoids the overflow that count * bs could have with a huge count.
  // With 4096-byte blocks the limit is 256.
  if (count > staging_len_ / bs) {
    return failure(fmt::format("{} blocks are more than the request buffer holds ({} bytes)", count, staging_len_),
                   nullptr);
  }
  ScsiResult r;
  std::string error;
  // No source or destination is given: with buf as the transfer's own buffer, neither is used.
  int rc = transfer(write, uint8_t(target), uint8_t(lun), lba, nullptr, nullptr, count * bs, &r, error, buf, held);
  if (rc != 0) return failure(error, rc == -5 ? &r : nullptr);
  return {{"ok", true}, {"bytes", count * bs}};
}

}  // namespace vorla::sim
