// The host-side driver of an emulated controller.
#include "sim/nvme/nvme_host.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/activity.h"

namespace vorla::sim {

namespace {
// Drives an emulated NVMe controller by writing registers, rings and doorbells in shared physical
// memory and polling there for answers. The controller must be enabled before admin commands work,
// and the host's own queue must be opened before I/O commands do. Both kinds of command take one
// mutex and share a single submit-and-poll routine, so they never overlap and can share one bounce
// buffer and one PRP list page. Register and doorbell updates that the controller must notice are
// followed by an activity signal.
constexpr uint32_t kPage = nvme::kPageSize;
constexpr uint32_t kRingEntries = 64;
// Scratch layout, in pages.
constexpr uint64_t kAdminSq = 0, kAdminCq = 1, kOwnSq = 2, kOwnCq = 3, kPrpList = 4, kBounce = 6;
}  // namespace

NvmeHost::NvmeHost(std::shared_ptr<platform::PhysMem> pm, uint64_t bar0, uint64_t scratch_phys)
    : pm_(std::move(pm)), bar0_(bar0), scratch_(scratch_phys) {}

uint32_t* NvmeHost::reg(uint32_t off) { return reinterpret_cast<uint32_t*>(pm_->host(bar0_ + off, 4)); }

bool NvmeHost::enable(std::string& error) {
  platform::MutexLock lock(mu_);
  uint32_t* cap_lo = reg(nvme::kRegCap);
  uint32_t* cap_hi = reg(nvme::kRegCap + 4);
  if (!cap_lo || !pm_->host(scratch_, kScratchBytes)) {
    error = "controller or scratch memory outside physical memory";
    return false;
  }
  // A PCIe read from an absent device returns all ones, so this value means there is nothing to
  // enable.
  if (*cap_lo == 0xFFFFFFFFu) {
    error = "controller not present";
    return false;
  }
  // The low four bits of the upper CAP word are the doorbell stride; the doorbell offsets used in
  // run depend on it.
  dstrd_ = *cap_hi & 0xF;
  // Zeroes the rings and the PRP list page but not the bounce buffer. Stale completion entries
  // with phase 1 would otherwise look like fresh answers.
  std::memset(pm_->host(scratch_, kScratchBytes), 0, 6 * kPage);
  auto cc = std::atomic_ref<uint32_t>(*reg(nvme::kRegCc));
  auto csts = std::atomic_ref<uint32_t>(*reg(nvme::kRegCsts));
  cc.store(0);
  platform::activity_signal(platform::activity_word(pm_.get()), platform::kActivityDevice);
  // One deadline covers both waits, for ready to drop and for ready to rise.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  while ((csts.load() & 1u) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Head and tail start at 0 and the expected phase at 1, matching a zeroed completion ring and a
  // controller that has just been reset.
  admin_ = Ring{scratch_ + kAdminSq * kPage, scratch_ + kAdminCq * kPage, kRingEntries, 0, 0, 1, 0, 0};
  // Queue sizes are zero-based here: 64 entries each give 0x003F003F. AQA, ASQ and ACQ have to be
  // in place before EN is set below.
  uint32_t aqa = (kRingEntries - 1) | ((kRingEntries - 1) << 16);
  std::memcpy(reg(nvme::kRegAqa), &aqa, 4);
  std::memcpy(reg(nvme::kRegAsq), &admin_.sq, 8);
  std::memcpy(reg(nvme::kRegAcq), &admin_.cq, 8);
  // IOSQES 6, IOCQES 4, MPS 0 (4 KiB), EN.
  cc.store((6u << 16) | (4u << 20) | 1u, std::memory_order_release);
  platform::activity_signal(platform::activity_word(pm_.get()), platform::kActivityDevice);
  while (std::chrono::steady_clock::now() < deadline) {
    uint32_t s = csts.load();
    // Bit 1 is the controller's fatal status. That, or a vanished device, ends the wait early,
    // since ready will not follow.
    if (s == 0xFFFFFFFFu || (s & 2u)) break;
    if (s & 1u) {
      enabled_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  error = "controller did not become ready";
  return false;
}

void NvmeHost::disable() {
  uint32_t* ccp = reg(nvme::kRegCc);
  if (!ccp) return;
  // Before the lock: a command of the own queue in flight then ends unanswered instead of holding it.
  std::atomic_ref<uint32_t>(*ccp).store(0);
  platform::activity_signal(platform::activity_word(pm_.get()), platform::kActivityDevice);
  platform::MutexLock lock(mu_);
  auto csts = std::atomic_ref<uint32_t>(*reg(nvme::kRegCsts));
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  // All ones has bit 0 set too, so without the second test a vanished device would hold this loop
  // until the deadline.
  while ((csts.load() & 1u) && csts.load() != 0xFFFFFFFFu && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  enabled_ = false;
  // With size back at 0, io refuses commands until open_own_queue succeeds again.
  own_ = Ring{};
}

int NvmeHost::admin(nvme::Sqe cmd, void* data, uint32_t len, bool to_device, uint32_t* dw0) {
  platform::MutexLock lock(mu_);
  if (!enabled_) return kNoCompletion;
  return run(admin_, cmd, data, len, to_device, dw0);
}

int NvmeHost::io(nvme::Sqe cmd, void* data, uint32_t len, bool to_device, uint32_t* dw0) {
  platform::MutexLock lock(mu_);
  if (!enabled_ || own_.size == 0) return kNoCompletion;
  return run(own_, cmd, data, len, to_device, dw0);
}

// The completion queue comes first because the submission queue names it in the upper half of
// cdw11. For qid 3 and 64 entries, cdw10 is 0x003F0003 in both commands and the second cdw11 is
// 0x00030001. If the second command fails, the completion queue is deleted again and the second
// command's status is returned.
int NvmeHost::create_io_queue(uint16_t qid, uint64_t sq_phys, uint64_t cq_phys, uint32_t size) {
  nvme::Sqe c{};
  c.opc = nvme::kAdminCreateCq;
  c.prp1 = cq_phys;
  c.cdw10 = qid | ((size - 1) << 16);
  c.cdw11 = 1;  // physically contiguous, no interrupts
  int st = admin(c, nullptr, 0, false);
  if (st != 0) return st;
  c = nvme::Sqe{};
  c.opc = nvme::kAdminCreateSq;
  c.prp1 = sq_phys;
  c.cdw10 = qid | ((size - 1) << 16);
  c.cdw11 = 1 | (uint32_t(qid) << 16);
  st = admin(c, nullptr, 0, false);
  if (st != 0) {
    nvme::Sqe d{};
    d.opc = nvme::kAdminDeleteCq;
    d.cdw10 = qid;
    (void)admin(d, nullptr, 0, false);  // best effort: the pair is refused whatever this answers
  }
  return st;
}

// Deletes in the reverse order of creation, since a completion queue cannot go while a submission
// queue still uses it. Both commands are sent whatever the first answers, and the first failure is
// the one reported.
int NvmeHost::delete_io_queue(uint16_t qid) {
  nvme::Sqe c{};
  c.opc = nvme::kAdminDeleteSq;
  c.cdw10 = qid;
  int st = admin(c, nullptr, 0, false);
  c.opc = nvme::kAdminDeleteCq;
  int st2 = admin(c, nullptr, 0, false);
  return st != 0 ? st : st2;
}

int NvmeHost::open_own_queue(uint16_t qid) {
  uint64_t sq = scratch_ + kOwnSq * kPage, cq = scratch_ + kOwnCq * kPage;
  // Clears both ring pages so that no entry left from earlier use carries the phase that run
  // expects first.
  std::memset(pm_->host(sq, 2 * kPage), 0, 2 * kPage);
  int st = create_io_queue(qid, sq, cq, kRingEntries);
  if (st == 0) {
    // The lock is taken only now because create_io_queue takes it itself for each admin command.
    platform::MutexLock lock(mu_);
    own_ = Ring{sq, cq, kRingEntries, 0, 0, 1, qid, 0};
  }
  return st;
}

// Submits one command and polls for its completion; the caller holds mu_. Without data the
// caller's prp1 and prp2 go out untouched, which queue creation relies on to pass ring addresses.
int NvmeHost::run(Ring& r, nvme::Sqe cmd, void* data, uint32_t len, bool to_device, uint32_t* dw0) {
  if (len > kBounceBytes) return kNoCompletion;
  uint64_t bounce = scratch_ + kBounce * kPage;
  uint8_t* b = pm_->host(bounce, kBounceBytes);
  if (len) {
    if (to_device) {
      std::memcpy(b, data, len);
    } else {
      std::memset(b, 0, len);
    }
    cmd.prp1 = bounce;
    // Rounds up to whole pages. A length of 10000 gives 3 pages: prp1 is the first, and the list
    // holds bounce + 4096 and bounce + 8192. For exactly two pages prp2 is the second page itself,
    // not a list.
    uint32_t pages = (len + kPage - 1) / kPage;
    if (pages == 2) {
      cmd.prp2 = bounce + kPage;
    } else if (pages > 2) {
      uint64_t list = scratch_ + kPrpList * kPage;
      auto* lp = reinterpret_cast<uint64_t*>(pm_->host(list, kPage));
      for (uint32_t i = 1; i < pages; ++i) lp[i - 1] = bounce + uint64_t(i) * kPage;
      cmd.prp2 = list;
    }
  }
  cmd.cid = r.next_cid++;
  std::memcpy(pm_->host(r.sq + uint64_t(r.tail) * 64, 64), &cmd, 64);
  r.tail = (r.tail + 1) % r.size;
  // The entry must be complete in memory before the controller sees the new tail, hence the
  // release store after the copy.
  std::atomic_ref<uint32_t>(*reg(nvme::sq_doorbell(r.qid, dstrd_))).store(r.tail, std::memory_order_release);
  platform::activity_signal(platform::activity_word(pm_.get()), platform::kActivityDevice);
  auto* cqe = reinterpret_cast<nvme::Cqe*>(pm_->host(r.cq + uint64_t(r.head) * 16, 16));
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  int spins = 0;
  auto csts = std::atomic_ref<uint32_t>(*reg(nvme::kRegCsts));
  for (;;) {
    uint16_t st = std::atomic_ref<uint16_t>(cqe->status).load(std::memory_order_acquire);
    if (nvme::status_phase(st) == r.phase) break;
    if (std::chrono::steady_clock::now() >= deadline) return kNoCompletion;
    if (csts.load(std::memory_order_relaxed) == 0xFFFFFFFFu) return kNoCompletion;  // the device is gone
    if (!(csts.load(std::memory_order_relaxed) & 1u)) return kNoCompletion;  // disabled: dropped unanswered
    if (++spins > 256) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  nvme::Cqe done;
  std::memcpy(&done, cqe, sizeof(done));
  // The controller inverts the phase bit on each pass through the ring, so the expected phase
  // flips when head wraps from 63 to 0.
  if (++r.head == r.size) {
    r.head = 0;
    r.phase ^= 1;
  }
  std::atomic_ref<uint32_t>(*reg(nvme::cq_doorbell(r.qid, dstrd_))).store(r.head, std::memory_order_release);
  if (done.cid != cmd.cid) {
    // A late completion of an earlier command that timed out: skip it and keep waiting for ours.
    cqe = reinterpret_cast<nvme::Cqe*>(pm_->host(r.cq + uint64_t(r.head) * 16, 16));
    for (;;) {
      uint16_t st = std::atomic_ref<uint16_t>(cqe->status).load(std::memory_order_acquire);
      if (nvme::status_phase(st) == r.phase) break;
      if (std::chrono::steady_clock::now() >= deadline) return kNoCompletion;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::memcpy(&done, cqe, sizeof(done));
    if (++r.head == r.size) {
      r.head = 0;
      r.phase ^= 1;
    }
    std::atomic_ref<uint32_t>(*reg(nvme::cq_doorbell(r.qid, dstrd_))).store(r.head, std::memory_order_release);
    // One foreign completion is skipped, under the same deadline; a second one ends the call as
    // not completed.
    if (done.cid != cmd.cid) return kNoCompletion;
  }
  if (dw0) *dw0 = done.dw0;
  uint16_t status = done.status & ~1u;
  // Data is copied back only on success, while dw0 is handed over even when the status is an
  // error.
  if (status == 0 && len && !to_device) std::memcpy(data, b, len);
  return status;
}

}  // namespace vorla::sim
