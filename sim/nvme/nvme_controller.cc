// The emulated NVMe controller: registers, queues, admin and I/O commands.
#include "sim/nvme/nvme_controller.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/activity.h"
#include "platform/clock.h"
#include "sim/nvme/prp.h"

namespace vorla::sim {

namespace {

using nvme::make_status;
// Unit of the register layout and of the checks on queue memory: the first kPage bytes of the
// window are registers, the doorbells follow, and a queue base must be a multiple of it.
constexpr uint32_t kPage = nvme::kPageSize;
// Commands one submission queue may hand over per pass before the others get a turn.
constexpr int kSqBudget = 32;
// CC fields.
constexpr uint32_t cc_shn(uint32_t cc) { return (cc >> 14) & 3u; }
// Command-specific status codes of queue management.
constexpr uint8_t kScCqInvalid = 0x00, kScQidInvalid = 0x01, kScQsizeInvalid = 0x02, kScQDeletion = 0x0C;

uint16_t ok() { return 0; }
// dnr defaults to true, telling the host that a repeat of the same command would fail again.
// Callers pass false where a retry may succeed, as after a removal.
uint16_t generic(uint8_t sc, bool dnr = true) { return make_status(nvme::kSctGeneric, sc, dnr); }
uint16_t specific(uint8_t sc) { return make_status(nvme::kSctCommandSpecific, sc, true); }

// Fixed-width text as NVMe wants it: padded with spaces, cut at len, with no terminating zero. A
// five-character serial in a 20-byte field is followed by 15 spaces.
void put_text(uint8_t* d, size_t off, size_t len, const std::string& s) {
  std::memset(d + off, ' ', len);
  std::memcpy(d + off, s.data(), std::min(len, s.size()));
}
// Copies the value's bytes instead of storing through a cast pointer, so off need not be aligned
// for T. The bytes go out in the machine's own order; NVMe structures are little-endian.
template <typename T>
void put(uint8_t* d, size_t off, T v) {
  std::memcpy(d + off, &v, sizeof(v));
}

// The logger is chosen once, at the first call, and kept. A "vorla_sim" logger registered after
// that call is not picked up here.
std::shared_ptr<spdlog::logger> log() {
  static auto l = [] {
    auto existing = spdlog::get("vorla_sim");
    return existing ? existing : spdlog::default_logger();
  }();
  return l;
}

}  // namespace

const char* to_string(DriveState s) {
  switch (s) {
    case DriveState::kPresent: return "present";
    case DriveState::kRemoved: return "removed";
    case DriveState::kFailed: return "failed";
  }
  return "unknown";
}

// One page of registers plus the doorbells rounded up to whole pages. Each queue pair has two
// doorbells of 4 << dstrd bytes, and the admin pair adds one to the count: 64 I/O queues at dstrd
// 0 need 2 * 65 * 4 = 520 bytes, so one doorbell page and two pages in all.
uint64_t NvmeController::bar_size(const NvmeControllerConfig& cfg) {
  uint64_t db = 2ull * (cfg.max_io_queues + 1) * (4ull << cfg.dstrd);
  return kPage + ((db + kPage - 1) / kPage) * kPage;
}

NvmeController::NvmeController(NvmeControllerConfig cfg, std::string image_path,
                               std::shared_ptr<platform::PhysMem> pm, uint64_t bar0_phys, FaultTable* faults)
    : cfg_(std::move(cfg)), image_path_(std::move(image_path)), pm_(std::move(pm)), bar0_(bar0_phys),
      faults_(faults) {
  // The write cache starts on only if the drive has one; Set Features can switch it later, but not
  // on a drive without one.
  vwc_enabled_ = cfg_.write_cache && cfg_.write_cache_enabled;
  // Slot 0 is the admin queue, so I/O queue ids 1 to max_io_queues index these vectors directly.
  sqs_.resize(cfg_.max_io_queues + 1);
  cqs_.resize(cfg_.max_io_queues + 1);
}

NvmeController::~NvmeController() {
  // The poll thread must be joined before the image is closed, because its commands read and write
  // through fd_.
  stop();
  if (fd_ >= 0) ::close(fd_);
}

// Bytes to shift for one logical block: 12 for 4096-byte blocks; any other configured size is
// treated as 512 bytes, shift 9.
uint32_t NvmeController::lba_shift() const { return cfg_.block_size == 4096 ? 12 : 9; }

// Maps the registers, opens and sizes the image, resets the registers and only then starts the
// poll thread, which needs all three. On failure error says why and no thread runs; an image
// already opened is closed by the destructor.
bool NvmeController::start(std::string& error) {
  regs_ = pm_->host(bar0_, bar_size(cfg_));
  if (!regs_) {
    error = fmt::format("{}: register window {:#x} outside physical memory", cfg_.name, bar0_);
    return false;
  }
  fd_ = ::open(image_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = fmt::format("{}: cannot open image {}: {}", cfg_.name, image_path_, std::strerror(errno));
    return false;
  }
  struct stat st {};
  // The image is resized only when its length differs from the capacity. Growing it leaves a hole
  // that reads as zeros; shrinking it cuts off the data past the new end.
  if (fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) != cfg_.capacity &&
      ftruncate(fd_, static_cast<off_t>(cfg_.capacity)) != 0) {
    error = fmt::format("{}: cannot size image {}: {}", cfg_.name, image_path_, std::strerror(errno));
    return false;
  }
  {
    platform::MutexLock lock(mu_);
    std::memset(regs_, 0, bar_size(cfg_));
    reset_registers();
  }
  // Set before the thread exists, since poll_loop leaves at once if it finds running_ false.
  running_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "nvme-ctrl");
    poll_loop();
  });
  return true;
}

// running_ is cleared before the signal so that the woken thread sees it at its loop test. A
// second call does no harm: the thread is joined only while joinable, and the destructor relies on
// that.
void NvmeController::stop() {
  running_ = false;
  platform::activity_signal(platform::activity_word(pm_.get()));  // ends the poll thread's wait
  if (thread_.joinable()) thread_.join();
}

// ---- registers -------------------------------------------------------------------------------------------

uint32_t NvmeController::reg32(uint32_t off) {
  // Acquire pairs with a release store by whoever writes the register or doorbell: once a new tail
  // is seen, the queue entries written before it are visible too.
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(regs_ + off)).load(std::memory_order_acquire);
}
void NvmeController::set_reg32(uint32_t off, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(regs_ + off)).store(v, std::memory_order_release);
}
uint64_t NvmeController::reg64(uint32_t off) {
  uint64_t v;
  std::memcpy(&v, regs_ + off, 8);
  return v;
}
void NvmeController::set_reg64(uint32_t off, uint64_t v) { std::memcpy(regs_ + off, &v, 8); }
uint32_t NvmeController::doorbell(uint32_t off) { return reg32(off); }

// Puts the register page and the doorbells into their power-on state. It leaves the queues and
// enabled_ alone, so set_removed pairs it with controller_reset.
void NvmeController::reset_registers() {
  // The timeout field counts units of 500 ms in eight bits: timeout_ms 30000 gives 60, anything
  // under 1000 gives 1, and large values stop at 255.
  uint64_t to = std::min<uint64_t>(255, std::max<uint64_t>(1, cfg_.timeout_ms / 500));
  // mqes is zero-based, so 1023 allows 1024 entries, the limit create_cq and create_sq apply as
  // mqes + 1. mpsmin fills both the minimum and the maximum page size field, leaving the driver
  // one choice.
  uint64_t cap = (cfg_.mqes & 0xFFFFu) | (1ull << 16) | (to << 24) | (uint64_t(cfg_.dstrd & 0xF) << 32) |
                 (1ull << 37) | (uint64_t(cfg_.mpsmin & 0xF) << 48) | (uint64_t(cfg_.mpsmin & 0xF) << 52);
  std::memset(regs_, 0, kPage);
  set_reg64(nvme::kRegCap, cap);
  set_reg32(nvme::kRegVs, 0x00010400);
  std::memset(regs_ + nvme::kRegDoorbellBase, 0, bar_size(cfg_) - kPage);
  // Must follow the clearing of the doorbells, which would wipe the mark.
  mark_doorbell_page();
  // Matches the zeroed CC register. With an old value left here, a driver writing that same value
  // again would go unnoticed by poll_once, and its enable would never take effect.
  last_cc_ = 0;
}

// The doorbell page names this controller's wake channel in its last bytes when its doorbells leave them
// free, so a doorbell rung by the kernels wakes this controller's thread alone.
void NvmeController::mark_doorbell_page() {
  // The mark needs the last 8 bytes of the page. With 4096-byte pages and dstrd 0, 510 I/O queues
  // still fit (2 * 511 * 4 + 8 = 4096); with 511 the page stays unmarked.
  if (2ull * (cfg_.max_io_queues + 1) * (4ull << cfg_.dstrd) + 8 > kPage) return;
  platform::activity_mark_page(regs_ + nvme::kRegDoorbellBase, wake_channel());
}

// Dividing the window's address by its size numbers windows of equal size that lie side by side
// consecutively, so neighbours get different device numbers.
uint32_t NvmeController::wake_channel() const { return platform::activity_device_channel(bar0_ / bar_size(cfg_)); }

// A reset also clears the doorbells: the next driver's admin queue starts at 0, and a stale tail would run
// whatever its zeroed ring holds.
void NvmeController::controller_reset() {
  // Forgets the queues together with commands still waiting in them, which get no completion. CC
  // and CSTS are not touched here; the callers set them as their case requires.
  for (auto& q : sqs_) q = Queue{};
  for (auto& q : cqs_) q = Queue{};
  enabled_ = false;
  nq_alloc_ = 0;
  std::memset(regs_ + nvme::kRegDoorbellBase, 0, bar_size(cfg_) - kPage);
  mark_doorbell_page();
}

// Every change of CC takes effect here: enable brings the admin queue up and sets RDY, disable resets the
// controller, a shutdown request reports shutdown complete.
void NvmeController::on_cc_write(uint32_t cc) {
  uint32_t csts = reg32(nvme::kRegCsts);
  if (nvme::cc_en(cc) && !enabled_) {
    uint32_t aqa = reg32(nvme::kRegAqa);
    // Both admin queue sizes are zero-based 12-bit fields: AQA 0x001F001F means 32 submission and
    // 32 completion entries.
    uint32_t asqs = (aqa & 0xFFF) + 1, acqs = ((aqa >> 16) & 0xFFF) + 1;
    uint64_t asq = reg64(nvme::kRegAsq), acq = reg64(nvme::kRegAcq);
    // Entries are 64 bytes in a submission queue and 16 in a completion queue. Checking the whole
    // ring now means serve_sq and post later address only memory inside it.
    bool sane = asqs >= 2 && acqs >= 2 && !(asq & (kPage - 1)) && !(acq & (kPage - 1)) &&
                pm_->contains(asq, uint64_t(asqs) * 64) && pm_->contains(acq, uint64_t(acqs) * 16);
    if (!sane) {
      log()->error("{}: enable with a bad admin queue (AQA {:#x} ASQ {:#x} ACQ {:#x})", cfg_.name, aqa, asq, acq);
      set_reg32(nvme::kRegCsts, csts | 2u);  // CFS
    } else {
      // Head and tail start at 0 and the phase at 1. The driver hands over a zeroed completion
      // ring, so the first entry with phase 1 stands out as new.
      sqs_[0] = Queue{true, asq, asqs, 0, 0, 0, 1};
      cqs_[0] = Queue{true, acq, acqs, 0, 0, 0, 1};
      enabled_ = true;
      // Clears the shutdown status and sets ready, but keeps bit 1, the fatal status, so that a
      // drive marked failed goes on showing it after an enable.
      csts = (csts & ~0xDu) | 1u;
      set_reg32(nvme::kRegCsts, csts);
    }
  } else if (!nvme::cc_en(cc) && enabled_) {
    controller_reset();
    set_reg32(nvme::kRegCsts, 0);
    csts = 0;
  } else if (!nvme::cc_en(cc)) {
    set_reg32(nvme::kRegCsts, csts & ~1u);
  }
  // Shutdown completes at once, whether or not the controller is enabled: the status field is
  // cleared and then set to 2, shutdown complete.
  if (cc_shn(cc) != 0) set_reg32(nvme::kRegCsts, (reg32(nvme::kRegCsts) & ~0xCu) | (2u << 2));
  // Recorded even when the enable was refused, so a bad admin queue is reported once and not on
  // each poll. The driver has to change CC to try again.
  last_cc_ = cc;
}

// Pulls the drive or plugs it back in. Removal fills the register page with ones, which is what
// reads of an absent PCI device return; poll_once then does nothing until the drive is back.
// Reinsertion rebuilds the registers from the configuration, and the driver must enable the
// controller anew.
void NvmeController::set_removed(bool removed) {
  platform::MutexLock lock(mu_);
  if (removed) {
    state_ = DriveState::kRemoved;
    controller_reset();
    std::memset(regs_, 0xFF, kPage);
  } else {
    controller_reset();
    reset_registers();
    state_ = DriveState::kPresent;
  }
}

void NvmeController::set_failed(bool failed) {
  platform::MutexLock lock(mu_);
  // A removed drive's registers must keep reading as ones, and it must not come back as present by
  // clearing a failure.
  if (state_ == DriveState::kRemoved) return;
  state_ = failed ? DriveState::kFailed : DriveState::kPresent;
  uint32_t csts = reg32(nvme::kRegCsts);
  // Bit 1 is the fatal status the driver polls. The queues stay up: execute answers each command
  // that reaches its state check with an internal error.
  set_reg32(nvme::kRegCsts, failed ? (csts | 2u) : (csts & ~2u));
}

void NvmeController::set_security_hook(std::shared_ptr<SecurityHook> hook) {
  platform::MutexLock lock(mu_);
  security_ = std::move(hook);
}

void NvmeController::set_removal_handler(std::function<void()> fn) {
  platform::MutexLock lock(mu_);
  on_removed_ = std::move(fn);
}

NvmeStats NvmeController::stats() const {
  platform::MutexLock lock(mu_);
  return stats_;
}

// Counts since the last call with reset set. The running totals are not lowered; only the baseline
// moves, so stats() and the SMART log keep their lifetime values. With 100 reads in total and a
// baseline of 40 this returns 60, and after a reset the next call starts from 100. A counter added
// to NvmeStats needs a line here too.
NvmeStats NvmeController::counters(bool reset) {
  platform::MutexLock lock(mu_);
  const NvmeStats& a = stats_;
  const NvmeStats& b = counted_from_;
  NvmeStats d;
  d.reads = a.reads - b.reads;
  d.writes = a.writes - b.writes;
  d.flushes = a.flushes - b.flushes;
  d.deallocs = a.deallocs - b.deallocs;
  d.admin = a.admin - b.admin;
  d.errors = a.errors - b.errors;
  d.bytes_read = a.bytes_read - b.bytes_read;
  d.bytes_written = a.bytes_written - b.bytes_written;
  d.bytes_discarded = a.bytes_discarded - b.bytes_discarded;
  if (reset) counted_from_ = stats_;
  return d;
}

// ---- polling ---------------------------------------------------------------------------------------------

void NvmeController::poll_loop() {
  platform::ActivityWord* activity = platform::activity_word(pm_.get());
  // Everything that rings a doorbell or writes a register signals the machine (the outside driver's
  // forwarding and host queues for every device, the kernels' doorbell writes for this one), so the bound
  // only limits what a forgotten signal would cost; it grows while the machine stays quiet.
  platform::ActivityBound bound(std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  // Empty passes in a row. The first only raises this to 1; the second registers the waiter, looks
  // once more and then sleeps. A doorbell rung between that look and the sleep therefore still
  // ends the wait.
  int idle = 0;
  while (running_.load()) {
    // Emulated hardware: once the queues have been quiet for a round, wait for activity (one of this
    // controller's doorbells, or a register write for every device) rather than spin; the waiter is
    // registered before the last look. This is not a wait of the system's own logic, so it does not go
    // through the platform clock.
    std::optional<platform::ActivityWait> quiet;
    if (idle >= 1) quiet.emplace(activity, platform::kActivityDevice | wake_channel());
    if (poll_once() > 0) {
      activity_signal(activity, platform::kActivityGpuDrives);  // completions posted, for the kernels to reap
      idle = 0;
      bound.reset();
    } else if (++idle > 1 && quiet) {
      // Straight to sleep, without the watch a poller busy a moment ago keeps (ActivityBound::wait): a
      // controller only answers. What it waits for is the next command, which comes when a request does,
      // not in answer to anything it did; watching for it only took a processor from the threads that
      // wait for its answers (the kernels, the driver's notification thread). Its doorbell wakes it.
      bound.after(quiet->wait(bound.current()));
    }
  }
}

// One pass: apply a changed CC, then give each queue in use a turn, the admin queue first. Returns
// the number of commands taken, including those that get no completion, so that poll_loop knows
// whether to stay awake.
int NvmeController::poll_once() {
  std::function<void()> removed_cb;
  int handled = 0;
  {
    platform::MutexLock lock(mu_);
    if (state_ == DriveState::kRemoved) return 0;
    uint32_t cc = reg32(nvme::kRegCc);
    if (cc != last_cc_) on_cc_write(cc);
    if (!enabled_) return 0;
    for (uint16_t qid = 0; qid < sqs_.size() && state_ != DriveState::kRemoved; ++qid) {
      if (sqs_[qid].used) handled += serve_sq(qid);
    }
    // Reached only when a command in this very pass removed the drive, since an already removed
    // one returned above; the handler thus runs once for it.
    if (state_ == DriveState::kRemoved) removed_cb = on_removed_;
  }
  // Called after mu_ is released, so that the handler may call methods that take the lock, such as
  // set_removed or stats.
  if (removed_cb) removed_cb();
  return handled;
}

// One slot stays unused so that head equal to tail can mean empty. With 4 entries, head 0 and tail
// 3, (3 + 1) % 4 is 0: full with three entries.
bool NvmeController::cq_full(const Queue& cq) { return (cq.tail + 1) % cq.size == cq.head; }

// Runs commands from one submission queue until it reaches the tail read at entry, the budget is
// spent or something more urgent turns up. What is left stays in the ring for the next pass: 100
// queued commands take passes of 32, 32, 32 and 4. The caller holds mu_.
int NvmeController::serve_sq(uint16_t qid) {
  Queue& sq = sqs_[qid];
  uint32_t tail = doorbell(nvme::sq_doorbell(qid, cfg_.dstrd));
  if (tail == sq.head) return 0;
  if (tail >= sq.size) {
    log()->warn("{}: SQ{} tail doorbell {} beyond queue size {}; ignored", cfg_.name, qid, tail, sq.size);
    return 0;
  }
  int n = 0;
  // The used test matters after a command that removes the drive: controller_reset has then
  // cleared this queue under the loop.
  while (sq.head != tail && n < kSqBudget && sqs_[qid].used) {
    // Admin commands and a change of CC come before the rest of an I/O queue: a queue deletion or a reset
    // then ends its queued commands after the one in progress, as a controller's does.
    if (qid != 0 && (doorbell(nvme::sq_doorbell(0, cfg_.dstrd)) != sqs_[0].head || reg32(nvme::kRegCc) != last_cc_))
      break;
    Queue& cq = cqs_[sq.cqid];
    uint32_t cq_head = doorbell(nvme::cq_doorbell(sq.cqid, cfg_.dstrd));
    // A head beyond the queue is ignored and the last good one kept, since cq_full would otherwise
    // compare against an impossible slot.
    if (cq_head < cq.size) cq.head = cq_head;
    // Checked before the command is taken. Without room for its completion the command stays
    // queued and runs once the host has consumed entries.
    if (cq_full(cq)) break;
    nvme::Sqe cmd;
    const uint8_t* src = pm_->host(sq.base + uint64_t(sq.head) * 64, 64);
    if (!src) break;
    // Works on a copy, because the host may change the slot while the command runs.
    std::memcpy(&cmd, src, sizeof(cmd));
    // Advanced before the command executes, so that the completion's sqhd already reports this
    // slot as free.
    sq.head = (sq.head + 1) % sq.size;
    ++n;
    uint32_t dw0 = 0;
    bool complete = true;
    uint16_t st = execute(qid == 0, cmd, DataRef{}, dw0, complete);
    // No completion is due: the command is held open, was dropped by a reset, or removed the
    // drive.
    if (!complete) continue;
    nvme::Cqe cqe{};
    cqe.dw0 = dw0;
    cqe.sqhd = static_cast<uint16_t>(sq.head);
    cqe.sqid = qid;
    cqe.cid = cmd.cid;
    cqe.status = st;
    if (qid != 0 && !sqs_[qid].used) break;  // the command deleted its own queue
    post(sq.cqid, cqe);
  }
  return n;
}

// Writes one completion and advances the tail. It does not test for a full queue; serve_sq does
// that before it runs the command.
bool NvmeController::post(uint16_t cqid, const nvme::Cqe& cqe) {
  Queue& cq = cqs_[cqid];
  if (!cq.used) return false;
  uint8_t* dst = pm_->host(cq.base + uint64_t(cq.tail) * 16, 16);
  if (!dst) return false;
  // Everything but the status word first; the status word (with the phase) makes the entry visible.
  std::memcpy(dst, &cqe, 14);
  std::atomic_thread_fence(std::memory_order_release);
  // Bit 0 of the status word is the phase, taken from the queue and not from the caller's status.
  uint16_t st = static_cast<uint16_t>((cqe.status & ~1u) | cq.phase);
  std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(dst + 14)).store(st, std::memory_order_release);
  // The phase flips at each wrap, so the host can tell new entries from those of the last round.
  // In a queue of 4 the fourth entry moves the tail back to 0, and the next entry carries the
  // other phase.
  if (++cq.tail == cq.size) {
    cq.tail = 0;
    cq.phase ^= 1;
  }
  return true;
}

// Sleeps in slices, 25 ms as 10, 10 and 5, to notice a driver that disables the controller
// meanwhile; it then returns false and the command is dropped. CC is read directly, as poll_once
// cannot apply the change while this command runs. Callers hold mu_, so the other queues and
// stats() wait as well.
bool NvmeController::delay(uint32_t ms) {
  constexpr uint32_t kSliceMs = 10;
  for (uint32_t done = 0; done < ms;) {
    if (!nvme::cc_en(reg32(nvme::kRegCc)) && enabled_) return false;
    const uint32_t n = std::min(kSliceMs, ms - done);
    platform::clock().sleep_for(std::chrono::milliseconds(n));
    done += n;
  }
  return true;
}

// ---- commands ----------------------------------------------------------------------------------------------

uint16_t NvmeController::execute_direct(bool admin, const nvme::Sqe& cmd, uint8_t* data, uint32_t len,
                                        uint32_t& dw0) {
  platform::MutexLock lock(mu_);
  if (state_ == DriveState::kRemoved) return generic(nvme::kScAbortRequested, false);
  bool complete = true;
  // Marks the data as a plain buffer, so that copy_data and file_io skip the command's data
  // pointers.
  DataRef ref{true, data, len};
  // Queue management makes no sense outside queues.
  if (admin && (cmd.opc == nvme::kAdminCreateCq || cmd.opc == nvme::kAdminCreateSq ||
                cmd.opc == nvme::kAdminDeleteCq || cmd.opc == nvme::kAdminDeleteSq ||
                cmd.opc == nvme::kAdminAsyncEvent)) {
    return generic(nvme::kScInvalidOpcode);
  }
  uint16_t st = execute(admin, cmd, ref, dw0, complete);
  // The caller waits for an answer, so a command that would never complete in a queue is reported
  // as aborted, with a retry allowed.
  return complete ? st : generic(nvme::kScAbortRequested, false);
}

// Common path of queued and direct commands: injected faults first, then the failed state, then
// the command itself. With complete set to false the returned status means nothing and no
// completion may be posted. The caller holds mu_.
uint16_t NvmeController::execute(bool admin, const nvme::Sqe& c, const DataRef& data, uint32_t& dw0,
                                 bool& complete) {
  uint16_t st = ok();
  bool rw = !admin && (c.opc == nvme::kIoRead || c.opc == nvme::kIoWrite || c.opc == nvme::kIoWriteZeroes);
  uint64_t slba = rw ? (uint64_t(c.cdw11) << 32 | c.cdw10) : 0;
  // The block count is zero-based: a field of 7 means 8 blocks. Commands other than reads, writes
  // and write zeroes are matched with a range of 0 and 0.
  uint64_t nlb = rw ? (c.cdw12 & 0xFFFFu) + 1 : 0;
  std::optional<FaultRule> f;
  if (faults_) f = faults_->match_nvme(cfg_.name, admin, c.opc, slba, nlb);
  if (f) {
    if (!delay(f->delay_ms)) {
      complete = false;
      return ok();
    }
    switch (f->action) {
      case FaultAction::kError:
        ++stats_.errors;
        // The rule's error holds the status type in its high byte and the code in its low byte:
        // 0x0281 gives type 2, code 0x81.
        return make_status(static_cast<uint8_t>(f->error >> 8), static_cast<uint8_t>(f->error), f->dnr);
      case FaultAction::kNeverComplete:
        complete = false;
        return ok();
      case FaultAction::kRemove:
        log()->warn("{}: surprise removal on opcode {:#04x}", cfg_.name, c.opc);
        complete = false;
        state_ = DriveState::kRemoved;
        // Clears the queue that serve_sq is working on, which ends its loop; poll_once then sees
        // the removed state and fetches the handler.
        controller_reset();
        std::memset(regs_, 0xFF, kPage);
        return ok();
      case FaultAction::kDelay:
        // The wait is already over; the command now runs as usual.
        break;
    }
  }
  if (state_ == DriveState::kFailed) {
    ++stats_.errors;
    return generic(nvme::kScInternalError);
  }
  if (admin) {
    ++stats_.admin;
    st = admin_command(c, data, dw0, complete);
  } else {
    if (!delay(slow_ms_.load())) {
      complete = false;
      return ok();
    }
    st = io_command(c, data, dw0);
  }
  if (!nvme::status_ok(st)) ++stats_.errors;
  return st;
}

// Moves a small payload between p and the host, whichever way the data is described. A direct
// buffer shorter than len gets, or gives, only what it holds, still with success; callers
// therefore pass zeroed memory when receiving.
uint16_t NvmeController::copy_data(const nvme::Sqe& c, const DataRef& data, uint8_t* p, uint32_t len,
                                   bool to_host) {
  if (data.direct) {
    uint32_t n = std::min(len, data.buf_len);
    if (n) {
      if (to_host) {
        std::memcpy(data.buf, p, n);
      } else {
        std::memcpy(p, data.buf, n);
      }
    }
    return ok();
  }
  std::vector<PrpSegment> segs;
  // write is seen from the drive: data coming from the host is a write, the opposite of to_host.
  uint16_t st = resolve_data(c, len, !to_host, segs);
  if (!nvme::status_ok(st)) return st;
  for (const auto& s : segs) {
    if (s.host && to_host) {
      std::memcpy(s.host, p, s.len);
    } else if (s.host) {
      std::memcpy(p, s.host, s.len);
    }
    // Advances over segments without host memory too, so that data after a discarded stretch keeps
    // its place.
    p += s.len;
  }
  return ok();
}

// Turns the command's data pointer into host memory segments. On failure the reason is logged and
// the resolver's code goes back as a generic status without retry.
uint16_t NvmeController::resolve_data(const nvme::Sqe& c, uint64_t len, bool write, std::vector<PrpSegment>& segs) {
  std::string why;
  uint8_t sc;
  switch (c.flags & nvme::kPsdtMask) {
    case nvme::kPsdtPrp: sc = resolve_prps(*pm_, c.prp1, c.prp2, len, segs, why); break;
    case nvme::kPsdtSgl:
      if (cfg_.sgl) {
        sc = resolve_sgl(*pm_, c.prp1, c.prp2, len, write, segs, why);
        break;
      }
      [[fallthrough]];
    default:  // SGLs on a controller without them, an SGL behind the metadata pointer, or reserved
      why = fmt::format("data pointer kind {:#04x} not taken", c.flags & nvme::kPsdtMask);
      sc = nvme::kScInvalidField;
  }
  if (sc == nvme::kScSuccess) return ok();
  log()->error("{}: opcode {:#04x} cid {}: {}", cfg_.name, c.opc, c.cid, why);
  return generic(sc);
}

uint16_t NvmeController::admin_command(const nvme::Sqe& c, const DataRef& data, uint32_t& dw0, bool& complete) {
  switch (c.opc) {
    case nvme::kAdminIdentify: {
      std::vector<uint8_t> d(kPage, 0);
      uint8_t cns = c.cdw10 & 0xFF;
      if (cns == nvme::kCnsController) {
        identify_ctrl(d.data());
      } else if (cns == nvme::kCnsNamespace) {
        if (c.nsid != 1 && c.nsid != 0xFFFFFFFFu) return generic(nvme::kScInvalidNamespace);
        identify_ns(d.data());
      } else if (cns == nvme::kCnsActiveNsList) {
        // The list holds namespaces with ids above the one given, ending at the first zero.
        // Namespace 1 is the only one, so it appears just for nsid 0.
        if (c.nsid < 1) put<uint32_t>(d.data(), 0, 1);
      } else {
        return generic(nvme::kScInvalidField);
      }
      return copy_data(c, data, d.data(), kPage, true);
    }
    case nvme::kAdminGetLogPage: {
      uint8_t lid = c.cdw10 & 0xFF;
      // A zero-based count of 4-byte words split over two fields: 127 means 128 words, 512 bytes.
      uint64_t numd = ((c.cdw10 >> 16) | (uint64_t(c.cdw11 & 0xFFFF) << 16)) + 1;
      uint64_t len = numd * 4;
      if (len > 64 * 1024) return generic(nvme::kScInvalidField);
      std::vector<uint8_t> d(len, 0);
      if (lid == nvme::kLogSmart) {
        uint8_t s[512] = {};
        smart_log(s);
        // A shorter request gets the beginning of the log, a longer one zeros after its 512 bytes.
        std::memcpy(d.data(), s, std::min<uint64_t>(len, sizeof(s)));
      } else if (lid == 0x01 || lid == 0x03) {
        if (lid == 0x03 && len >= 16) put_text(d.data(), 8, 8, cfg_.firmware);
      } else {
        return specific(0x09);  // invalid log page
      }
      return copy_data(c, data, d.data(), static_cast<uint32_t>(len), true);
    }
    case nvme::kAdminGetFeatures: {
      uint8_t fid = c.cdw10 & 0xFF;
      if (fid == nvme::kFeatVolatileWriteCache) {
        if (!cfg_.write_cache) return generic(nvme::kScInvalidField);
        dw0 = vwc_enabled_ ? 1 : 0;
      } else if (fid == nvme::kFeatNumQueues) {
        // Before the driver has negotiated, the configured maximum is reported. Both halves are
        // zero-based: 8 queues read as 0x00070007.
        uint32_t n = (nq_alloc_ ? nq_alloc_ : cfg_.max_io_queues) - 1;
        dw0 = (n << 16) | n;
      }
      return ok();
    }
    case nvme::kAdminSetFeatures: {
      uint8_t fid = c.cdw10 & 0xFF;
      if (fid == nvme::kFeatVolatileWriteCache) {
        if (!cfg_.write_cache) return generic(nvme::kScInvalidField);
        vwc_enabled_ = (c.cdw11 & 1) != 0;
      } else if (fid == nvme::kFeatNumQueues) {
        uint32_t nsq = (c.cdw11 & 0xFFFF), ncq = c.cdw11 >> 16;
        if (nsq == 0xFFFF || ncq == 0xFFFF) return generic(nvme::kScInvalidField);
        // One number serves both kinds of queue: a request of 3 and 7, meaning 4 and 8 queues,
        // grants 8 of each if the configuration allows. From then on it limits the ids create_cq
        // and create_sq accept.
        nq_alloc_ = std::min<uint32_t>(std::max(nsq, ncq) + 1, cfg_.max_io_queues);
        dw0 = ((nq_alloc_ - 1) << 16) | (nq_alloc_ - 1);
      }
      return ok();
    }
    case nvme::kAdminCreateCq: return create_cq(c);
    case nvme::kAdminCreateSq: return create_sq(c);
    case nvme::kAdminDeleteSq: return delete_sq(c);
    case nvme::kAdminDeleteCq: return delete_cq(c);
    // A result of 1 tells the host that the command was not aborted.
    case nvme::kAdminAbort: dw0 = 1; return ok();
    // Held open for an event: the host gets no completion, and execute_direct refuses this opcode
    // for that reason.
    case nvme::kAdminAsyncEvent: complete = false; return ok();
    case nvme::kAdminFwDownload:
    case nvme::kAdminFwCommit: return ok();
    case nvme::kAdminFormatNvm: return punch(0, namespace_blocks());
    case nvme::kAdminSecuritySend:
    case nvme::kAdminSecurityRecv: {
      if (!security_) return generic(nvme::kScInvalidOpcode);
      // CDW10 carries the protocol in its top byte and the protocol-specific value in the next 16
      // bits: 0x01000200 gives secp 1 and spsp 2.
      uint8_t secp = c.cdw10 >> 24;
      uint16_t spsp = (c.cdw10 >> 8) & 0xFFFF;
      uint32_t tl = c.cdw11;
      if (tl > 64 * 1024) return generic(nvme::kScInvalidField);
      std::vector<uint8_t> buf(tl, 0);
      if (c.opc == nvme::kAdminSecuritySend) {
        uint16_t st = copy_data(c, data, buf.data(), tl, false);
        if (!nvme::status_ok(st)) return st;
        return security_->security_send(secp, spsp, buf.data(), tl);
      }
      uint16_t st = security_->security_recv(secp, spsp, buf.data(), tl);
      if (!nvme::status_ok(st)) return st;
      return copy_data(c, data, buf.data(), tl, true);
    }
    default:
      return generic(nvme::kScInvalidOpcode);
  }
}

uint16_t NvmeController::create_cq(const nvme::Sqe& c) {
  uint32_t qid = c.cdw10 & 0xFFFF, size = (c.cdw10 >> 16) + 1;
  uint32_t limit = nq_alloc_ ? nq_alloc_ : cfg_.max_io_queues;
  // The id is compared with the limit before it is used as an index; the limit never exceeds
  // max_io_queues, the last slot of the vector.
  if (qid == 0 || qid > limit || cqs_[qid].used) return specific(kScQidInvalid);
  if (size < 2 || size > cfg_.mqes + 1) return specific(kScQsizeInvalid);
  if (!(c.cdw11 & 1)) return generic(nvme::kScInvalidField);  // only physically contiguous queues
  if ((c.prp1 & (kPage - 1)) || !pm_->contains(c.prp1, uint64_t(size) * 16)) {
    log()->error("{}: CQ{} base {:#x} unusable", cfg_.name, qid, c.prp1);
    return generic(nvme::kScInvalidField);
  }
  cqs_[qid] = Queue{true, c.prp1, size, 0, 0, 0, 1};
  // A tail or head left by an earlier queue with this id would otherwise be taken as the new
  // queue's.
  set_reg32(nvme::cq_doorbell(static_cast<uint16_t>(qid), cfg_.dstrd), 0);  // a new queue starts at 0
  return ok();
}

uint16_t NvmeController::create_sq(const nvme::Sqe& c) {
  uint32_t qid = c.cdw10 & 0xFFFF, size = (c.cdw10 >> 16) + 1, cqid = c.cdw11 >> 16;
  uint32_t limit = nq_alloc_ ? nq_alloc_ : cfg_.max_io_queues;
  if (qid == 0 || qid > limit || sqs_[qid].used) return specific(kScQidInvalid);
  if (size < 2 || size > cfg_.mqes + 1) return specific(kScQsizeInvalid);
  // The completion queue must exist first, and an I/O queue may not share the admin one. With
  // delete_cq's check this guarantees serve_sq a live completion queue.
  if (cqid == 0 || cqid >= cqs_.size() || !cqs_[cqid].used) return specific(kScCqInvalid);
  if (!(c.cdw11 & 1)) return generic(nvme::kScInvalidField);
  if ((c.prp1 & (kPage - 1)) || !pm_->contains(c.prp1, uint64_t(size) * 64)) {
    log()->error("{}: SQ{} base {:#x} unusable", cfg_.name, qid, c.prp1);
    return generic(nvme::kScInvalidField);
  }
  sqs_[qid] = Queue{true, c.prp1, size, 0, 0, static_cast<uint16_t>(cqid), 1};
  set_reg32(nvme::sq_doorbell(static_cast<uint16_t>(qid), cfg_.dstrd), 0);
  return ok();
}

uint16_t NvmeController::delete_sq(const nvme::Sqe& c) {
  uint32_t qid = c.cdw10 & 0xFFFF;
  if (qid == 0 || qid >= sqs_.size() || !sqs_[qid].used) return specific(kScQidInvalid);
  // Commands still waiting in the ring are dropped without completions. The doorbell keeps its
  // value until create_sq zeroes it.
  sqs_[qid] = Queue{};
  return ok();
}

uint16_t NvmeController::delete_cq(const nvme::Sqe& c) {
  uint32_t qid = c.cdw10 & 0xFFFF;
  if (qid == 0 || qid >= cqs_.size() || !cqs_[qid].used) return specific(kScQidInvalid);
  for (const auto& sq : sqs_) {
    // Several submission queues may share one completion queue, so it can go only after the last
    // of them.
    if (sq.used && sq.cqid == qid) return specific(kScQDeletion);
  }
  cqs_[qid] = Queue{};
  return ok();
}

uint16_t NvmeController::io_command(const nvme::Sqe& c, const DataRef& data, uint32_t& dw0) {
  bool nsid_ok = c.nsid == 1 || (c.opc == nvme::kIoFlush && c.nsid == 0xFFFFFFFFu);
  if (!nsid_ok) return generic(nvme::kScInvalidNamespace);
  switch (c.opc) {
    case nvme::kIoRead: return read_write(c, data, false);
    case nvme::kIoWrite: return read_write(c, data, true);
    case nvme::kIoFlush: ++stats_.flushes; return ok();
    case nvme::kIoWriteZeroes: {
      uint64_t slba = uint64_t(c.cdw11) << 32 | c.cdw10, nlb = (c.cdw12 & 0xFFFFu) + 1;
      if (security_ && security_->locked()) return make_status(nvme::kSctMediaError, nvme::kScAccessDenied, true);
      return punch(slba, nlb);
    }
    case nvme::kIoDatasetMgmt: return dataset_mgmt(c, data);
    default: return generic(nvme::kScInvalidOpcode);
  }
}

uint16_t NvmeController::read_write(const nvme::Sqe& c, const DataRef& data, bool write) {
  uint64_t slba = uint64_t(c.cdw11) << 32 | c.cdw10;
  uint64_t nlb = (c.cdw12 & 0xFFFFu) + 1;
  uint64_t blocks = namespace_blocks();
  // Compared by subtraction because slba + nlb could overflow. With 1000 blocks, slba 998 and 3
  // blocks, 3 is more than the 2 left and the command is refused.
  if (slba >= blocks || nlb > blocks - slba) return generic(nvme::kScLbaOutOfRange);
  uint64_t len = nlb << lba_shift();
  // mdts is a power of two in pages, 0 meaning no limit: 5 with 4096-byte pages allows 128 KiB.
  if (cfg_.mdts && len > (uint64_t(kPage) << cfg_.mdts)) return generic(nvme::kScInvalidField);
  if (security_ && security_->locked()) return make_status(nvme::kSctMediaError, nvme::kScAccessDenied, true);
  uint16_t st = file_io(c, data, slba << lba_shift(), len, write);
  if (nvme::status_ok(st)) {
    if (write) {
      ++stats_.writes;
      stats_.bytes_written += len;
    } else {
      ++stats_.reads;
      stats_.bytes_read += len;
    }
  }
  return st;
}

uint16_t NvmeController::file_io(const nvme::Sqe& c, const DataRef& data, uint64_t off, uint64_t len,
                                 bool write) {
  std::vector<PrpSegment> segs;
  if (data.direct) {
    // Unlike copy_data, a transfer of blocks is refused when the direct buffer is too small;
    // nothing is moved in part.
    if (data.buf_len < len) return generic(nvme::kScDataTransferError);
    segs.push_back({data.buf, static_cast<uint32_t>(len)});
  } else if (uint16_t st = resolve_data(c, len, write, segs); !nvme::status_ok(st)) {
    return st;
  }
  // The pages of a transfer, neighbours in host memory joined, go to the image in as few calls as the
  // system allows (one per page costs far more than the copy). What a read discards (Bit Buckets) the drive
  // reads and drops: it counts as read, not as transferred, and never reaches the host's memory. A short
  // stretch is read into the controller's own buffer within the same call (cheaper than a call of its
  // own); past a longer one the transfer goes on with another call.
  std::vector<iovec> iov;
  iov.reserve(segs.size());
  uint64_t discarded = 0, iov_bytes = 0;  // bytes discarded; bytes in iov, from off
  for (const auto& s : segs) {
    if (!s.host) {
      discarded += s.len;
      if (s.len <= sizeof discard_) {
        iov.push_back({discard_, s.len});
        iov_bytes += s.len;
        continue;
      }
      // Reads what was gathered before the long stretch, so that the next call can start behind
      // it.
      if (uint16_t st = image_io(iov, off, write); !nvme::status_ok(st)) return st;
      iov.clear();
      // off still points at the start of the gathered bytes. With 8192 gathered at offset 0 and
      // 65536 discarded, the transfer goes on at 73728.
      off += s.len + iov_bytes;
      iov_bytes = 0;
      continue;
    }
    iov_bytes += s.len;
    // Joins only segments whose host memory touches; the image side is contiguous anyway.
    if (!iov.empty() && static_cast<uint8_t*>(iov.back().iov_base) + iov.back().iov_len == s.host) {
      iov.back().iov_len += s.len;
    } else {
      iov.push_back({s.host, s.len});
    }
  }
  const uint16_t st = image_io(iov, off, write);
  if (nvme::status_ok(st)) stats_.bytes_discarded += discarded;
  return st;
}

// Moves all of iov to or from the image at off, across short transfers and interrupted calls. The
// vectors are altered on the way, so the caller must not use their contents again. An empty list
// succeeds without a system call.
uint16_t NvmeController::image_io(std::vector<iovec>& iov, uint64_t off, bool write) {
  size_t first = 0;
  while (first < iov.size()) {
    // The kernel takes at most IOV_MAX vectors in one call; the loop handles the rest.
    const int cnt = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = write ? ::pwritev(fd_, &iov[first], cnt, static_cast<off_t>(off))
                      : ::preadv(fd_, &iov[first], cnt, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log()->error("{}: image {} failed at {}: {}", cfg_.name, write ? "write" : "read", off, std::strerror(errno));
      return make_status(nvme::kSctMediaError, write ? nvme::kScWriteFault : nvme::kScUnrecoveredReadError, false);
    }
    if (n == 0) {  // past the end of a short image: reads give zeros
      if (write) return make_status(nvme::kSctMediaError, nvme::kScWriteFault, false);
      for (size_t i = first; i < iov.size(); ++i) std::memset(iov[i].iov_base, 0, iov[i].iov_len);
      break;
    }
    off += static_cast<uint64_t>(n);
    // Skip what was moved; a short transfer resumes inside its vector.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      iovec& v = iov[first];
      // For two vectors of 4096 and 6000 bytes moved, the first is skipped and the second resumes
      // 1904 bytes in, with 2192 left.
      if (left >= v.iov_len) {
        left -= v.iov_len;
        ++first;
      } else {
        v.iov_base = static_cast<uint8_t*>(v.iov_base) + left;
        v.iov_len -= left;
        left = 0;
      }
    }
  }
  return ok();
}

uint16_t NvmeController::dataset_mgmt(const nvme::Sqe& c, const DataRef& data) {
  // The count is zero-based, so 1 to 256 ranges of 16 bytes each, at most 4096 bytes.
  uint32_t nr = (c.cdw10 & 0xFF) + 1;
  std::vector<nvme::DsmRange> ranges(nr);
  uint16_t st = copy_data(c, data, reinterpret_cast<uint8_t*>(ranges.data()), nr * 16, false);
  if (!nvme::status_ok(st)) return st;
  if (!(c.cdw11 & nvme::kDsmDeallocate)) return ok();  // attributes only: nothing to do
  if (security_ && security_->locked()) return make_status(nvme::kSctMediaError, nvme::kScAccessDenied, true);
  uint64_t blocks = namespace_blocks();
  // All ranges are checked before one is released, so a bad range late in the list leaves the data
  // untouched.
  for (const auto& r : ranges) {
    if (r.slba >= blocks || r.nlb > blocks - r.slba) return generic(nvme::kScLbaOutOfRange);
  }
  for (const auto& r : ranges) {
    // An empty range is valid, but fallocate rejects a length of 0.
    if (r.nlb == 0) continue;
    st = punch(r.slba, r.nlb);
    if (!nvme::status_ok(st)) return st;
  }
  // Counts commands, not ranges, and only those whose ranges all succeeded.
  ++stats_.deallocs;
  return ok();
}

// Makes a block range read as zeros while the image keeps its size. Deallocate, write zeroes and
// format all end here. With 512-byte blocks, slba 2 and 3 blocks become offset 1024 and length
// 1536.
uint16_t NvmeController::punch(uint64_t slba, uint64_t nlb) {
  uint64_t blocks = namespace_blocks();
  if (slba >= blocks || nlb > blocks - slba) return generic(nvme::kScLbaOutOfRange);
  off_t off = static_cast<off_t>(slba << lba_shift()), len = static_cast<off_t>(nlb << lba_shift());
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0) return ok();
  // A file system without hole punching: write zeros instead.
  std::vector<uint8_t> z(1 << 20, 0);
  for (off_t done = 0; done < len;) {
    size_t n = static_cast<size_t>(std::min<off_t>(len - done, static_cast<off_t>(z.size())));
    ssize_t w = ::pwrite(fd_, z.data(), n, off + done);
    if (w <= 0) return make_status(nvme::kSctMediaError, nvme::kScWriteFault, false);
    // pwrite may write less than asked, so progress follows its result.
    done += w;
  }
  return ok();
}

// ---- identity and logs -----------------------------------------------------------------------------------

void NvmeController::identify_ctrl(uint8_t* d) {
  namespace id = nvme::idctl;
  put<uint16_t>(d, id::kVid, cfg_.vid);
  put<uint16_t>(d, id::kSsvid, cfg_.ssvid);
  put_text(d, id::kSn, id::kSnLen, cfg_.serial);
  put_text(d, id::kMn, id::kMnLen, cfg_.model);
  put_text(d, id::kFr, id::kFrLen, cfg_.firmware);
  d[id::kMdts] = static_cast<uint8_t>(cfg_.mdts);
  put<uint16_t>(d, id::kCntlid, 1);
  // The same value as the version register set in reset_registers; change both together.
  put<uint32_t>(d, id::kVer, 0x00010400);
  put<uint16_t>(d, id::kOacs, 0x0007);              // security send/receive, format, firmware download
  put<uint16_t>(d, 266, 343);                        // warning composite temperature threshold (K)
  put<uint16_t>(d, 268, 358);                        // critical composite temperature threshold (K)
  // Two powers of two, the smallest and the largest entry size: 2^6 = 64 bytes for submissions
  // and, below, 2^4 = 16 for completions, the strides serve_sq and post use.
  d[id::kSqes] = 0x66;
  d[id::kCqes] = 0x44;
  put<uint32_t>(d, id::kNn, 1);
  put<uint16_t>(d, id::kOncs, 0x000C);              // dataset management, write zeroes
  if (cfg_.sgl) put<uint32_t>(d, id::kSgls, nvme::kSglsSupported | nvme::kSglsBitBucket);
  d[id::kVwc] = cfg_.write_cache ? 1 : 0;
  // Copies at most one byte less than the field, so the name stays zero-terminated in the zeroed
  // page.
  std::memcpy(d + id::kSubnqn, cfg_.nqn.data(), std::min<size_t>(cfg_.nqn.size(), id::kSubnqnLen - 1));
}

void NvmeController::identify_ns(uint8_t* d) {
  namespace id = nvme::idns;
  uint64_t blocks = namespace_blocks();
  put<uint64_t>(d, id::kNsze, blocks);
  put<uint64_t>(d, id::kNcap, blocks);
  put<uint64_t>(d, id::kNuse, blocks);
  d[id::kNsfeat] = 0;
  // Zero-based: one block format, the one whose size is set at the end of this method.
  d[id::kNlbaf] = 0;
  d[id::kFlbas] = 0;
  d[33] = cfg_.dealloc_reads_zero ? 0x09 : 0x00;  // DLFEAT: deallocated blocks read as zeros
  // NGUID and EUI-64 from the serial, so they are stable across runs.
  uint64_t h = 1469598103934665603ull;
  // Hashes the NQN and the serial together, so drives need to differ in at least one of them to
  // get different identifiers. Changing either gives the namespace a new identity.
  for (char ch : cfg_.nqn + cfg_.serial) h = (h ^ static_cast<uint8_t>(ch)) * 1099511628211ull;
  put<uint64_t>(d, id::kNguid, h);
  put<uint64_t>(d, id::kNguid + 8, h * 31 + 7);
  put<uint64_t>(d, id::kEui64, h ^ 0x5A5A5A5A5A5A5A5Aull);
  // The block size as a power of two: 9 or 12.
  d[id::kLbaf + 2] = static_cast<uint8_t>(lba_shift());
}

void NvmeController::smart_log(uint8_t* d) {
  namespace sm = nvme::smart;
  const auto& s = cfg_.smart;
  d[sm::kCriticalWarning] = s.critical_warning;
  put<uint16_t>(d, sm::kTemperature, s.temperature_k);
  d[sm::kAvailSpare] = s.available_spare;
  d[sm::kAvailSpareThresh] = s.spare_threshold;
  d[sm::kPercentUsed] = s.percent_used;
  // One data unit is 1000 blocks of 512 bytes, whatever the drive's own block size: 1536000 bytes
  // read give 3.
  put<uint64_t>(d, sm::kDataUnitsRead, stats_.bytes_read / 512000);
  put<uint64_t>(d, sm::kDataUnitsWritten, stats_.bytes_written / 512000);
  // These counters are 16 bytes wide in the log. Only the low 8 are written; the caller's zeroed
  // buffer supplies the rest.
  put<uint64_t>(d, 64, stats_.reads);
  put<uint64_t>(d, 80, stats_.writes);
  put<uint64_t>(d, sm::kPowerOnHours, s.power_on_hours);
  put<uint64_t>(d, sm::kMediaErrors, s.media_errors);
}

}  // namespace vorla::sim
