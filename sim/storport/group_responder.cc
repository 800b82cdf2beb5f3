// The drive groups' stand-in GPU side for tests (see group_responder.h).
#include "sim/storport/group_responder.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/kexport.h"

namespace vorla::sim {

namespace {

// One block fills one host page, so each page address of a command carries exactly one block.
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kEntries = platform::kVirRingEntries;

// The acquire load makes ring entries written before the doorbell's release store visible here.
// atomic_ref needs a non-const object, hence the cast.
uint32_t load32(const uint8_t* p) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(p))).load(std::memory_order_acquire); }

}  // namespace

// Queues are capped at 128 because the ring address tables hold 128 entries per group.
GroupResponder::GroupResponder(std::shared_ptr<platform::PhysMem> pm, const PreallocMemRecord& prealloc,
                               int64_t kern_va_delta, uint32_t queues)
    : pm_(std::move(pm)), prealloc_(prealloc), delta_(kern_va_delta), queues_(std::min<uint32_t>(queues, 128)) {}

GroupResponder::~GroupResponder() { stop(); }

// Serving a group again resets its queue states, so its rings must start afresh too.
void GroupResponder::serve(int dg) {
  platform::MutexLock lock(mu_);
  groups_.insert(dg);
  for (uint32_t q = 1; q <= queues_; ++q) qs_[{dg, q}] = Queue{};
}

// A second call while running does nothing. The thread sleeps only after a pass that found no
// work.
void GroupResponder::start() {
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] {
    while (running_.load()) {
      if (!step()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

void GroupResponder::stop() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
}

// Holds for every later command with this opcode until set again. An error status also suppresses
// the data transfer.
void GroupResponder::set_status(uint8_t opc, uint16_t status) {
  platform::MutexLock lock(mu_);
  status_[opc] = status;
}

// A block never written reads as zeros, and asking for it adds nothing to the media.
std::vector<uint8_t> GroupResponder::block(int dg, uint64_t lba) {
  platform::MutexLock lock(mu_);
  auto it = media_.find({dg, lba});
  return it == media_.end() ? std::vector<uint8_t>(kBlock, 0) : it->second;
}

std::vector<GroupResponder::Transfer> GroupResponder::transfers() {
  platform::MutexLock lock(mu_);
  return transfers_;
}

uint8_t* GroupResponder::page(uint64_t phys) { return pm_->host(phys & ~uint64_t(kBlock - 1), kBlock); }

// Needs mu_ held, as step does. Other opcodes complete without moving data.
void GroupResponder::execute(int dg, const nvme::Sqe& sqe) {
  if (sqe.opc != nvme::kIoRead && sqe.opc != nvme::kIoWrite) return;
  uint64_t lba = uint64_t(sqe.cdw10) | uint64_t(sqe.cdw11) << 32;
  // The count field is zero-based: 7 means 8 blocks.
  uint32_t n = (sqe.cdw12 & 0xFFFF) + 1;
  transfers_.push_back({dg, sqe.opc, lba, n});
  std::vector<uint64_t> phys{sqe.prp1};
  // With two blocks prp2 is the second page itself; beyond that it points to a list, which for 8
  // blocks supplies 7 addresses.
  if (n == 2) phys.push_back(sqe.prp2);
  if (n > 2) {
    // The list page travels as the allocator's kernel address with the node + 1 in its low bits.
    uint64_t list_phys = (sqe.prp2 & ~uint64_t(kBlock - 1)) - static_cast<uint64_t>(delta_);
    auto* list = reinterpret_cast<const uint64_t*>(page(list_phys));
    if (list == nullptr) return;
    for (uint32_t i = 0; i + 1 < n && i < kBlock / 8; ++i) phys.push_back(list[i]);
  }
  for (size_t i = 0; i < phys.size(); ++i) {
    uint8_t* p = page(phys[i]);
    if (p == nullptr) continue;
    auto& blk = media_[{dg, lba + i}];
    // A new map entry is empty and must be filled before either copy.
    if (blk.empty()) blk.assign(kBlock, 0);
    if (sqe.opc == nvme::kIoWrite) {
      std::memcpy(blk.data(), p, kBlock);
    } else {
      std::memcpy(p, blk.data(), kBlock);
    }
  }
}

bool GroupResponder::step() {
  bool did = false;
  platform::MutexLock lock(mu_);
  auto* notify = reinterpret_cast<uint32_t*>(pm_->host(prealloc_.addr[PreallocMemRecord::kNotifyPage], kBlock));
  for (int dg : groups_) {
    uint8_t* dbs = pm_->host(prealloc_.addr[PreallocMemRecord::kPageFirst + 32 + dg], kBlock);
    for (uint32_t q = 1; q <= queues_; ++q) {
      Queue& st = qs_[{dg, q}];
      uint32_t tail = load32(dbs + platform::vir_sq_doorbell_offset(int(q))) % kEntries;
      uint32_t cq_head = load32(dbs + platform::vir_cq_doorbell_offset(int(q))) % kEntries;
      uint64_t sq_base = prealloc_.addr[PreallocMemRecord::k64kFirst + dg * 128 + q - 1];
      uint64_t cq_base = prealloc_.addr[PreallocMemRecord::k16kFirst + dg * 128 + q - 1];
      auto* sq = reinterpret_cast<nvme::Sqe*>(pm_->host(sq_base, kEntries * sizeof(nvme::Sqe)));
      auto* cq = reinterpret_cast<nvme::Cqe*>(pm_->host(cq_base, kEntries * sizeof(nvme::Cqe)));
      bool posted = false;
      // One completion slot stays free, because a full ring would otherwise look empty.
      while (st.sq_head != tail && (st.cq_tail + 1) % kEntries != cq_head) {
        nvme::Sqe sqe = sq[st.sq_head];
        st.sq_head = uint16_t((st.sq_head + 1) % kEntries);
        auto it = status_.find(sqe.opc);
        uint16_t status = it == status_.end() ? 0 : it->second;
        if (nvme::status_ok(status)) execute(dg, sqe);
        nvme::Cqe& e = cq[st.cq_tail];
        e.dw0 = 0;
        e.dw1 = 0;
        e.sqhd = st.sq_head;
        e.sqid = uint16_t(q);
        e.cid = sqe.cid;
        // Stored last with release order, so a reader that sees the new phase bit also sees the
        // other fields. The phase replaces bit 0 of the status.
        std::atomic_ref<uint16_t>(e.status).store(uint16_t((status & ~1u) | st.phase), std::memory_order_release);
        st.cq_tail = uint16_t((st.cq_tail + 1) % kEntries);
        // Flipping at each wrap tells new entries from those of the previous lap.
        if (st.cq_tail == 0) st.phase ^= 1;
        commands_.fetch_add(1);
        posted = did = true;
      }
      if (posted && notify_.load() && notify != nullptr) {
        uint32_t i = q - 1;  // queue q serves processor q - 1
        // Each word carries 12 queues: queue 14 gives i = 13, so word 1, bit 1. The atomic OR
        // keeps bits already set.
        std::atomic_ref<uint32_t>(notify[i / 12]).fetch_or(1u << (i % 12), std::memory_order_acq_rel);
      }
    }
  }
  return did;
}

}  // namespace vorla::sim
