// An emulated NVMe controller. Its register window and doorbells lie in the shared physical memory; one
// poll thread watches CC and the doorbells and serves the admin queue and the I/O queues the host creates,
// moving data by PRP through the physical memory and keeping namespace 1 in a sparse image file.
//
// Hosts (the outside-driver stand-in, the GPU kernels) drive it only through memory: registers, doorbells,
// rings and data pages, exactly as on a PCIe device. execute_direct() is the back door of the inbox
// driver's storage stack, which on this machine reaches the controller without queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/uio.h>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/phys_mem.h"
#include "sim/common/fault_table.h"
#include "sim/common/machine_config.h"
#include "sim/nvme/prp.h"
#include "wire/nvme_spec.h"

namespace vorla::sim {

// The drive's security subsystem (Security Send / Receive, e.g. a TCG Opal responder). Returns an NVMe
// status word without phase (make_status), 0 on success.
class SecurityHook {
 public:
  virtual ~SecurityHook() = default;
  virtual uint16_t security_send(uint8_t secp, uint16_t spsp, const uint8_t* data, uint32_t len) = 0;
  virtual uint16_t security_recv(uint8_t secp, uint16_t spsp, uint8_t* data, uint32_t len) = 0;
  // True while reads and writes of the namespace must be refused (a locked range).
  virtual bool locked() = 0;
};

enum class DriveState {
  kPresent,   // answering
  kRemoved,   // pulled out: registers read all ones, doorbells ignored
  kFailed,    // fatal status: CSTS.CFS set, every command fails
};
const char* to_string(DriveState s);

// bytes_read: what the drive read for reads, whether transferred or discarded (SGL Bit Buckets); of those,
// bytes_discarded were not transferred.
struct NvmeStats {
  uint64_t reads = 0, writes = 0, flushes = 0, deallocs = 0, admin = 0, errors = 0;
  uint64_t bytes_read = 0, bytes_written = 0, bytes_discarded = 0;
};

class NvmeController {
 public:
  // Size of the register window: registers, then the doorbell page at +4096 and whatever the stride needs.
  static uint64_t bar_size(const NvmeControllerConfig& cfg);

  // bar0_phys: where the window lies (bar_size bytes, page aligned). faults may be null. block_mode: a
  // plain disk behind queues only (no admin identity), served the same way.
  NvmeController(NvmeControllerConfig cfg, std::string image_path, std::shared_ptr<platform::PhysMem> pm,
                 uint64_t bar0_phys, FaultTable* faults);
  ~NvmeController();
  NvmeController(const NvmeController&) = delete;
  NvmeController& operator=(const NvmeController&) = delete;

  // Creates or opens the sparse image of the namespace and starts the poll thread. False with a message.
  [[nodiscard]] bool start(std::string& error);
  void stop();

  const NvmeControllerConfig& config() const { return cfg_; }
  const std::string& name() const { return cfg_.name; }
  const std::string& image_path() const { return image_path_; }
  uint64_t bar0() const { return bar0_; }
  uint64_t namespace_blocks() const { return cfg_.capacity / cfg_.block_size; }
  uint32_t lba_shift() const;

  DriveState state() const { return state_.load(); }
  // Pulls the drive out (true) or puts it back (false: registers reset, every queue gone).
  void set_removed(bool removed);
  // Fatal controller status on (true) or off.
  void set_failed(bool failed);
  // Every I/O command takes ms longer.
  void set_slow(uint32_t ms) { slow_ms_.store(ms); }
  uint32_t slow_ms() const { return slow_ms_.load(); }
  void set_security_hook(std::shared_ptr<SecurityHook> hook);
  // Called (from the poll thread) when a fault rule pulls the drive out.
  void set_removal_handler(std::function<void()> fn);
  bool write_cache_enabled() const { return vwc_enabled_.load(); }
  // Counters since the drive came up (what its health log reports).
  NvmeStats stats() const;
  // Counters since the last reset (the operator's per-drive I/O counts; the health log keeps counting from
  // the start); reset: counting starts again after these.
  NvmeStats counters(bool reset = false);

  // Runs one command at once, outside any queue, with data in host memory (len bytes at data). Returns
  // the status word without phase; dw0 receives the completion's dword 0.
  uint16_t execute_direct(bool admin, const nvme::Sqe& cmd, uint8_t* data, uint32_t len, uint32_t& dw0);

 private:
  struct Queue {
    bool used = false;
    uint64_t base = 0;      // physical
    uint32_t size = 0;      // entries
    uint32_t head = 0;      // SQ: next entry to fetch; CQ: host's head as last read
    uint32_t tail = 0;      // CQ: next entry to post
    uint16_t cqid = 0;      // SQ: its completion queue
    uint8_t phase = 1;      // CQ: phase of the current pass
  };
  // Data of one command: PRPs resolved into physical memory, or a host buffer for execute_direct.
  struct DataRef {
    bool direct = false;
    uint8_t* buf = nullptr;
    uint32_t buf_len = 0;
  };

  void poll_loop();
  int poll_once();                    // commands handled
  int serve_sq(uint16_t qid) REQUIRES(mu_);      // commands handled from one submission queue
  void on_cc_write(uint32_t cc) REQUIRES(mu_);  // the one place register writes take effect
  void reset_registers() REQUIRES(mu_);
  void controller_reset() REQUIRES(mu_);
  void mark_doorbell_page();
  uint32_t wake_channel() const;
  uint32_t reg32(uint32_t off);
  void set_reg32(uint32_t off, uint32_t v);
  uint64_t reg64(uint32_t off);
  void set_reg64(uint32_t off, uint64_t v);
  uint32_t doorbell(uint32_t off);
  bool post(uint16_t cqid, const nvme::Cqe& cqe) REQUIRES(mu_);
  bool cq_full(const Queue& cq);

  // Command execution; status without phase.
  uint16_t execute(bool admin, const nvme::Sqe& c, const DataRef& data, uint32_t& dw0, bool& complete) REQUIRES(mu_);
  uint16_t admin_command(const nvme::Sqe& c, const DataRef& data, uint32_t& dw0, bool& complete) REQUIRES(mu_);
  uint16_t io_command(const nvme::Sqe& c, const DataRef& data, uint32_t& dw0) REQUIRES(mu_);
  uint16_t create_cq(const nvme::Sqe& c) REQUIRES(mu_);
  uint16_t create_sq(const nvme::Sqe& c) REQUIRES(mu_);
  uint16_t delete_sq(const nvme::Sqe& c) REQUIRES(mu_);
  uint16_t delete_cq(const nvme::Sqe& c) REQUIRES(mu_);
  uint16_t read_write(const nvme::Sqe& c, const DataRef& data, bool write) REQUIRES(mu_);
  uint16_t dataset_mgmt(const nvme::Sqe& c, const DataRef& data) REQUIRES(mu_);
  uint16_t punch(uint64_t slba, uint64_t nlb) REQUIRES(mu_);
  // Moves len bytes between the command's data and host memory p (to_host: device -> host memory).
  uint16_t copy_data(const nvme::Sqe& c, const DataRef& data, uint8_t* p, uint32_t len, bool to_host) REQUIRES(mu_);
  // The command's buffer of len bytes, by its data pointer (PRPs or an SGL); a status without phase.
  uint16_t resolve_data(const nvme::Sqe& c, uint64_t len, bool write, std::vector<PrpSegment>& segs) REQUIRES(mu_);
  uint16_t file_io(const nvme::Sqe& c, const DataRef& data, uint64_t off, uint64_t len, bool write) REQUIRES(mu_);
  // One contiguous range of the image at off to or from iov (consumed).
  uint16_t image_io(std::vector<iovec>& iov, uint64_t off, bool write) REQUIRES(mu_);
  void identify_ctrl(uint8_t* d) REQUIRES(mu_);
  void identify_ns(uint8_t* d) REQUIRES(mu_);
  void smart_log(uint8_t* d) REQUIRES(mu_);
  // Waits ms before a command moves its data; false when the controller is being disabled meanwhile (the
  // command is then dropped unexecuted, as a reset drops what a controller has not started).
  bool delay(uint32_t ms) REQUIRES(mu_);

  NvmeControllerConfig cfg_;
  std::string image_path_;
  std::shared_ptr<platform::PhysMem> pm_;
  uint64_t bar0_;
  uint8_t* regs_ = nullptr;   // host view of the window
  FaultTable* faults_;
  int fd_ = -1;

  std::atomic<DriveState> state_{DriveState::kPresent};
  std::atomic<uint32_t> slow_ms_{0};
  std::atomic<bool> vwc_enabled_{true};
  std::atomic<bool> running_{false};
  std::thread thread_;

  mutable platform::Mutex mu_;  // serialises command execution and queue state
  std::vector<Queue> sqs_ GUARDED_BY(mu_);  // index = qid, 0 = admin
  std::vector<Queue> cqs_ GUARDED_BY(mu_);
  uint32_t last_cc_ GUARDED_BY(mu_) = 0;
  bool enabled_ GUARDED_BY(mu_) = false;
  uint32_t nq_alloc_ GUARDED_BY(mu_) = 0;  // I/O queues granted by Set Features
  NvmeStats stats_ GUARDED_BY(mu_);
  NvmeStats counted_from_ GUARDED_BY(mu_);  // stats_ at the last reset of counters()
  // Where a read's short discarded stretches land: the drive's own buffer, never looked at.
  uint8_t discard_[4 * 4096] GUARDED_BY(mu_);
  std::shared_ptr<SecurityHook> security_ GUARDED_BY(mu_);
  std::function<void()> on_removed_ GUARDED_BY(mu_);
};

}  // namespace vorla::sim
