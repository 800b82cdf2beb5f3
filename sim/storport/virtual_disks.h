// The miniport in the running machine: `blockport` (whose entry the host process hands the machine) loaded
// by the Storport stand-in, its logical units shown in the device tree and storage stack as the product's
// virtual disks (with the disk arrival and removal notifications Windows sends), and the operator console's
// commands for them: lun list, read, write, flush. Once serve_nbd is called, each unit is also a Network
// Block Device export for the tools Linux users trust, its requests on the same road as the console's.
//
// Logical unit (target t, LUN l) is virtual drive l of drive group t. Its disk is named "dg<t>vd<l>" in the
// device tree; the disk's reads and writes go to the unit as the disk class driver sends them. Its block
// export listens on "nbd-dg<t>vd<l>.sock" in the folder serve_nbd names.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/mutex.h"
#include "sim/nbd/nbd_server.h"
#include "sim/storport/storport_sim.h"

namespace vorla::sim {

class DeviceMachine;
class KDriver;
struct MachineConfig;

// One logical unit as the console lists it.
struct LunInfo {
  uint8_t target = 0;
  uint8_t lun = 0;
  uint64_t blocks = 0;
  uint32_t block_size = 0;
  std::string nqn;        // from the device identification page
  std::string serial;
  std::string disk;       // the disk's name in the device tree
  std::string disk_path;  // its disk interface path
  std::string nbd;        // its block export ("nbd+unix:///?socket=..."), empty when none
};

class VirtualDiskPort : public std::enable_shared_from_this<VirtualDiskPort> {
 public:
  // Installs the Storport stand-in as the process's kernel host and loads the miniport through its entry.
  // REQUIRES: kdriver is the process's export driver (the miniport registers with it while it loads).
  // Null, with a message in error, when the adapter did not start (the stand-in is shut down again).
  static std::shared_ptr<VirtualDiskPort> start(const MachineConfig& cfg, std::shared_ptr<DeviceMachine> tree,
                                                KDriver& kdriver, platform::DRIVER_INITIALIZE miniport,
                                                std::string& error);
  ~VirtualDiskPort();
  // Removes the adapter, takes its disks out of the device tree and stops the stand-in. Safe to call twice.
  void stop();
  // The machine is stopping: the console's requests waiting on a unit give up now (StorportSim::abandon_waits).
  void abandon_io();

  StorportSim& port() { return *port_; }
  // From now on every unit the miniport presents (those present now too) is served as a block export on a
  // Unix socket in dir, until it goes away (its connections end with it) or the port stops.
  void serve_nbd(const std::string& dir);
  std::vector<LunInfo> luns();

  // Whole blocks through a unit as the disk class driver sends them (READ(16), WRITE(16), SYNCHRONIZE
  // CACHE(10)), split at the unit's largest transfer with every cut on its transfer granularity. Return 0,
  // or -2 (no such unit), -22 (a length that is not whole blocks, or a request too large for the console),
  // -5 (the unit failed the request: *result holds its SRB status, SCSI status and sense), with a message
  // in error.
  [[nodiscard]] int read(uint8_t target, uint8_t lun, uint64_t lba, uint32_t count, std::vector<uint8_t>& out,
                         ScsiResult* result, std::string& error);
  [[nodiscard]] int write(uint8_t target, uint8_t lun, uint64_t lba, const std::vector<uint8_t>& data,
                          ScsiResult* result, std::string& error);
  [[nodiscard]] int write(uint8_t target, uint8_t lun, uint64_t lba, const uint8_t* data, size_t len,
                          ScsiResult* result, std::string& error);
  [[nodiscard]] int flush(uint8_t target, uint8_t lun, ScsiResult* result, std::string& error);

  // The console commands "lun_list", "lun_read", "lun_write" and "lun_flush" (JSON in, JSON out with
  // "ok"; a failed request adds "srb_status", "scsi_status" and "sense"). False for any other command.
  bool handle_ctl(const nlohmann::json& req, nlohmann::json& out);
  // "lun_read" (write false: count blocks into read_data) or "lun_write" (write true: the len bytes at data)
  // with the data raw: the answer handle_ctl gives, without a read's "data".
  nlohmann::json io(bool write, uint64_t target, uint64_t lun, uint64_t lba, uint64_t count, const uint8_t* data,
                    size_t len, std::vector<uint8_t>& read_data);

  // A request buffer lent to one requester (a console connection) for as long as it keeps it: the requester
  // maps it (it lies in physical memory) and its requests run on it in place, with no copy on either side.
  // Null when no more may be lent now (kMaxLentBuffers are out): the requester then sends its data along.
  uint8_t* lend_buffer();
  // Takes a lent buffer back (the requester unmapped it or went away).
  void return_buffer(uint8_t* buf);
  // Bytes of each request buffer (a lent one included).
  uint32_t buffer_bytes() const { return staging_len_; }
  // A console read or write of count blocks on a lent buffer: a write takes its data from the buffer's
  // start, a read leaves it there. The answer io() gives (its "bytes" the bytes moved). *held: a transfer
  // is still held by the miniport after the port's reset, so the buffer may still be written or read: the
  // lender must keep it away from every later request (retire_buffer).
  nlohmann::json io_in_place(bool write, uint64_t target, uint64_t lun, uint64_t lba, uint64_t count, uint8_t* buf,
                             bool* held);
  // A lent buffer given up for good (see io_in_place).
  void retire_buffer(uint8_t* buf);

  // The most blocks one console read or write may carry.
  static constexpr uint64_t kMaxConsoleBytes = 16ull << 20;
  // Requests in flight together (each holds one request buffer while it runs; more wait for one).
  static constexpr uint32_t kMaxStagingBuffers = 48;
  // Request buffers lent at once: the rest stay for requests that bring their data along.
  static constexpr uint32_t kMaxLentBuffers = kMaxStagingBuffers - 8;

 private:
  friend class UnitBlockExport;
  VirtualDiskPort() = default;
  void on_unit(const UnitInfo& unit, bool present);
  void export_unit(const UnitInfo& unit);  // serves it as a block export (serve_nbd)
  // UNMAP of blocks [lba, lba + count): 0, -ENOENT or -EIO.
  [[nodiscard]] int unmap(uint8_t target, uint8_t lun, uint64_t lba, uint64_t count);
  // The unit's numbers (StorportSim::unit_shape); false when there is no such unit.
  bool find_unit(uint8_t target, uint8_t lun, UnitInfo* out);
  // A read fills dst, a write takes src.
  // own: a lent buffer holding the request's bytes, on which the transfers run in place (src and dst are
  // then unused); *held as io_in_place gives it.
  [[nodiscard]] int transfer(bool write, uint8_t target, uint8_t lun, uint64_t lba, const uint8_t* src,
                             uint8_t* dst, uint64_t bytes, ScsiResult* result, std::string& error,
                             uint8_t* own = nullptr, bool* held = nullptr);
  uint32_t next_cpu();
  // A free request buffer, allocated while fewer than kMaxStagingBuffers exist; else waits for one.
  uint8_t* take_staging();
  void give_staging(uint8_t* buf);
  // A buffer a request may still reach: never handed out again.
  void retire_staging(uint8_t* buf);

  std::shared_ptr<StorportSim> port_;
  std::shared_ptr<DeviceMachine> tree_;
  KDriver* kdriver_ = nullptr;   // allocates the request buffers
  uint32_t staging_len_ = 0;     // bytes of each request buffer
  platform::Mutex staging_mu_;
  std::condition_variable staging_cv_;
  // Request buffers in physical memory (the miniport maps them) no request holds.
  std::vector<uint8_t*> staging_free_ GUARDED_BY(staging_mu_);
  uint32_t staging_count_ GUARDED_BY(staging_mu_) = 0;  // request buffers allocated and in use
  uint32_t staging_retired_ GUARDED_BY(staging_mu_) = 0;  // buffers retired (see retire_staging)
  uint32_t lent_ GUARDED_BY(staging_mu_) = 0;  // request buffers lent (lend_buffer)
  platform::Mutex mu_;
  std::set<std::string> disks_ GUARDED_BY(mu_);  // disks added to the device tree
  uint32_t cpu_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::string nbd_dir_ GUARDED_BY(mu_);  // where block exports listen (empty: none are served)
  NbdServer nbd_;
};

}  // namespace vorla::sim
