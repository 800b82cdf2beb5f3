// Test stand-ins for the miniport's outside world: an export driver that hands out rings, doorbell pages,
// DMA pages (with a constant virtual-to-physical offset) and physical-address lists, and a scripted GPU that
// serves the groups' submission queues from an in-memory namespace per group, answering on the completion
// queues with chosen statuses, delays, or not at all until released.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/kexport.h"
#include "platform/nvme_mini.h"
#include "wire/nvme_spec.h"

namespace vorla::blockport::testing {

using namespace vorla::platform;

// The delta is a multiple of 4096, so page alignment and the low 12 offset bits survive
// translation both ways: address 0x7000 becomes 0x10000000007000.
inline constexpr uint64_t kPhysDelta = 1ull << 52;  // physical = kernel address + delta
inline uint64_t to_phys(const void* va) { return reinterpret_cast<uint64_t>(va) + kPhysDelta; }
inline uint8_t* from_phys(uint64_t pa) { return reinterpret_cast<uint8_t*>(pa - kPhysDelta); }

// A physical drive's device object that answers the "NvmeMini" Set Features pass-through.
class FakePdDevice : public DEVICE_OBJECT {
 public:
  std::atomic<NTSTATUS> answer{STATUS_SUCCESS};
  std::atomic<bool> hang{false};
  std::mutex m;
  std::vector<NvmeMiniPassThrough> received;
  std::vector<std::shared_ptr<IoDeviceControl>> hung;
  // Runs on the caller's thread. The command is copied into a zeroed struct, so a buffer shorter
  // than the struct leaves the remaining fields zero. Every request is recorded, including one
  // that is then parked because hang is set.
  void device_control(std::shared_ptr<IoDeviceControl> request) override {
    NvmeMiniPassThrough p{};
    std::memcpy(&p, request->buffer.data(), std::min(sizeof p, request->buffer.size()));
    {
      std::lock_guard<std::mutex> lock(m);
      received.push_back(p);
      if (hang.load()) {
        hung.push_back(request);
        return;
      }
    }
    request->complete(answer.load(), sizeof p);
  }
  // Parked requests finish with STATUS_SUCCESS and length 0, whatever answer holds. The list is
  // swapped out under the lock and completed outside it, so a completion that sends another
  // request to this device does not deadlock on m. The hang flag is left as it was.
  void release_hung() {
    std::vector<std::shared_ptr<IoDeviceControl>> h;
    {
      std::lock_guard<std::mutex> lock(m);
      h.swap(hung);
    }
    for (auto& r : h) r->complete(STATUS_SUCCESS, 0);
  }
};

// Keeps count of what callers take and give back (pages, address lists, drive references) so that
// a test can check the balance at the end. Where both mutexes are needed, notify_m_ is taken
// before m_.
class FakeExportDriver : public KernelExportDriver {
 public:
  // Rings and pool pages are released only here, so their addresses stay valid for as long as the
  // driver object lives, even after a page has been given back.
  ~FakeExportDriver() override {
    for (auto& [k, p] : blocks_) std::free(p);
    for (void* p : all_pages_) std::free(p);
  }

  NTSTATUS vorla_register_vir_device(const VirDeviceRegistration& reg) override {
    if (fail_register) return STATUS_UNSUCCESSFUL;
    std::lock_guard<std::mutex> lock(m_);
    reg_ = reg;
    registered_ = true;
    return STATUS_SUCCESS;
  }
  void vorla_unregister_vir_device(DEVICE_OBJECT*) override {
    // Taking notify_m_ first waits for a callback in progress, and none can start once registered_
    // is false. A notify callback must therefore not unregister, since it would wait for itself.
    std::lock_guard<std::mutex> lock(notify_m_);
    std::lock_guard<std::mutex> lock2(m_);
    registered_ = false;
  }
  // Calls the registered notify callback (as the outside driver would); false when none is registered.
  bool notify(uint16_t mask) {
    std::lock_guard<std::mutex> lock(notify_m_);
    VirDeviceRegistration reg;
    {
      // The registration is copied under m_ and the lock dropped before the call, so the callback
      // can use the driver's page, list and ring methods, which take m_ themselves.
      std::lock_guard<std::mutex> l2(m_);
      if (!registered_) return false;
      reg = reg_;
    }
    reg.notify(reg.context, nullptr, mask);
    return true;
  }
  bool registered() {
    std::lock_guard<std::mutex> lock(m_);
    return registered_;
  }
  void* vorla_vir_get_dbs_vaddr(int dg) override { return block("dbs", dg, 0, 4096); }
  void* vorla_vir_get_sq_vaddr(int dg, int q) override { return block("sq", dg, q, 1024 * 64); }
  uint64_t vorla_vir_get_sq_paddr(int dg, int q) override { return to_phys(vorla_vir_get_sq_vaddr(dg, q)); }
  void* vorla_vir_get_cq_vaddr(int dg, int q) override { return block("cq", dg, q, 1024 * 16); }
  uint64_t vorla_vir_get_cq_paddr(int dg, int q) override { return to_phys(vorla_vir_get_cq_vaddr(dg, q)); }

  int vorla_alloc_pages(int node, int count, uint64_t* pages) override {
    std::lock_guard<std::mutex> lock(m_);
    // Calls are counted only while the limit is 0 or more, and the count is not reset. With a
    // limit of 2 set from the start, two calls succeed and the third returns -12 with the output
    // array untouched.
    if (fail_alloc_after >= 0 && alloc_calls_++ >= fail_alloc_after) return -12;
    // Reports full success but writes only a zero first entry; no page is marked in use, so there
    // is nothing to give back.
    if (null_first_page) {
      pages[0] = 0;
      return count;
    }
    for (int i = 0; i < count; ++i) {
      void* p = nullptr;
      if (!free_pages_.empty()) {
        p = free_pages_.back();
        free_pages_.pop_back();
      } else {
        p = std::aligned_alloc(4096, 4096);
        all_pages_.push_back(p);
      }
      // Fresh and reused pages alike are filled with 0xA5, so a caller can rely neither on zeroed
      // memory nor on earlier contents.
      std::memset(p, 0xA5, 4096);
      pages[i] = reinterpret_cast<uint64_t>(p);
      in_use_.insert(p);
    }
    return count;
  }
  void vorla_free_pages(int node, int count, uint64_t* pages) override {
    std::lock_guard<std::mutex> lock(m_);
    for (int i = 0; i < count; ++i) {
      void* p = reinterpret_cast<void*>(pages[i]);
      // A page that is not currently out, whether freed twice or never handed out, is counted and
      // skipped. Putting it on the free list again would let two later allocations share one page.
      if (in_use_.erase(p) == 0) {
        bad_frees_++;
        continue;
      }
      free_pages_.push_back(p);
    }
  }
  NTSTATUS BuildPhyAddrListFromDmaPool(uint64_t** list, uint32_t count, int node, const uint64_t* pages) override {
    std::lock_guard<std::mutex> lock(m_);
    auto* l = new uint64_t[count];
    for (uint32_t i = 0; i < count; ++i) {
      // Each page must be allocated at this moment. On the first one that is not, the partial
      // array is dropped, the output pointer stays unset and the open-list count does not change.
      if (in_use_.count(reinterpret_cast<void*>(pages[i])) == 0) {
        delete[] l;
        return STATUS_INVALID_PARAMETER;
      }
      l[i] = pages[i] + kPhysDelta;
    }
    *list = l;
    lists_++;
    return STATUS_SUCCESS;
  }
  // Takes any buffer that starts on a 4096-byte boundary and does not check it against the pool.
  // Entry i is the physical address of buffer + i * 4096.
  NTSTATUS BuildPhyAddrListByVa(uint64_t** list, const void* buffer, uint32_t count, bool) override {
    if (reinterpret_cast<uintptr_t>(buffer) & 0xFFF) return STATUS_INVALID_PARAMETER;
    auto* l = new uint64_t[count];
    for (uint32_t i = 0; i < count; ++i) l[i] = to_phys(static_cast<const uint8_t*>(buffer) + size_t(i) * 4096);
    *list = l;
    std::lock_guard<std::mutex> lock(m_);
    lists_++;
    return STATUS_SUCCESS;
  }
  void FreePhyAddrList(uint64_t* list) override {
    delete[] list;
    std::lock_guard<std::mutex> lock(m_);
    lists_--;
  }
  // A hit adds one to a single count shared by all drives; a miss returns null and takes no
  // reference, so it needs no release. The count does not keep the object alive: its entry in pds
  // does.
  DEVICE_OBJECT* vorla_get_pd_object_by_id(int pd) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = pds.find(pd);
    if (it == pds.end()) return nullptr;
    refs_++;
    return it->second.get();
  }
  void vorla_release_pd_object(DEVICE_OBJECT*) override {
    std::lock_guard<std::mutex> lock(m_);
    refs_--;
  }
  void DblFw_DoForward(int) override { forwards.fetch_add(1); }

  // Test view.
  size_t pages_in_use() {
    std::lock_guard<std::mutex> lock(m_);
    return in_use_.size();
  }
  // Matches only the exact start address of a page, and stays true after the page is freed.
  // Together with page_in_use this tells a freed pool page from memory that never came from the
  // pool.
  bool is_pool_page(const void* va) {
    std::lock_guard<std::mutex> lock(m_);
    return std::find(all_pages_.begin(), all_pages_.end(), va) != all_pages_.end();
  }
  bool page_in_use(uint64_t page) {
    std::lock_guard<std::mutex> lock(m_);
    return in_use_.count(reinterpret_cast<void*>(page)) != 0;
  }
  int bad_frees() {
    std::lock_guard<std::mutex> lock(m_);
    return bad_frees_;
  }
  int open_lists() {
    std::lock_guard<std::mutex> lock(m_);
    return lists_;
  }
  int pd_refs() {
    std::lock_guard<std::mutex> lock(m_);
    return refs_;
  }
  uint16_t* doorbells(int dg) { return static_cast<uint16_t*>(vorla_vir_get_dbs_vaddr(dg)); }

  std::atomic<uint64_t> forwards{0};
  bool fail_register = false;
  // Fail every allocation after this many calls (-1: never); a test changes it while requests run.
  std::atomic<int> fail_alloc_after{-1};
  // A plain flag, unlike the atomic limit above, so change it only while no allocation can be
  // running.
  bool null_first_page = false;
  std::map<int, std::shared_ptr<FakePdDevice>> pds;

 private:
  // Creates a ring or doorbell page on first use and returns the same memory from then on, which
  // is how the miniport and the GPU come to share it. Groups outside 0 to 3 and queues outside 0
  // to 128 give null.
  void* block(const char* kind, int dg, int q, size_t size) {
    if (dg < 0 || dg > 3 || q < 0 || q > 128) return nullptr;
    std::lock_guard<std::mutex> lock(m_);
    auto key = std::make_tuple(std::string(kind), dg, q);
    auto it = blocks_.find(key);
    if (it != blocks_.end()) return it->second;
    void* p = std::aligned_alloc(4096, (size + 4095) & ~size_t(4095));
    // Zeroed completion entries carry phase 0, so a consumer expecting phase 1 on its first pass
    // sees them as not yet posted.
    std::memset(p, 0, size);
    blocks_[key] = p;
    return p;
  }

  std::mutex m_;
  std::mutex notify_m_;
  VirDeviceRegistration reg_;
  bool registered_ = false;
  std::map<std::tuple<std::string, int, int>, void*> blocks_;
  std::vector<void*> free_pages_;
  std::vector<void*> all_pages_;
  std::set<void*> in_use_;
  int bad_frees_ = 0;
  int lists_ = 0;
  int refs_ = 0;
  int alloc_calls_ = 0;
};


// What the scripted GPU answers to one command.
struct GpuAnswer {
  uint16_t status = 0;  // status word without phase (nvme::make_status)
  int delay_ms = 0;     // completion posted no earlier than this
  bool hold = false;    // completion held until release_held()
};

// One thread polls the doorbells, fetches commands into a per-queue pending list and later posts
// their completions. All queue, media and script state is guarded by m_, which is held while
// calling into the driver, so the driver's lock always comes second.
class FakeGpu {
 public:
  struct Seen {
    int dg;
    int qid;
    nvme::Sqe sqe;
  };

  FakeGpu(std::shared_ptr<FakeExportDriver> drv, int queues) : drv_(std::move(drv)), queues_(queues) {}
  ~FakeGpu() { stop(); }

  // Serves group dg (its rings start empty, as the miniport leaves them at creation or reset).
  void add_group(int dg) {
    std::lock_guard<std::mutex> lock(m_);
    groups_.insert(dg);
    // Replaces any earlier state, so commands still pending from before are dropped without a
    // completion. Group and queue numbers must be in the range the driver has rings for.
    for (int q = 1; q <= queues_; ++q) qs_[{dg, q}] = QueueState{};
  }
  // Only stops the serving. Pending entries stay in place, still counted by held(), until
  // add_group resets the queues.
  void remove_group(int dg) {
    std::lock_guard<std::mutex> lock(m_);
    groups_.erase(dg);
  }
  // Must not be called while the thread is running, because assigning over a joinable std::thread
  // terminates the process.
  void start() {
    running_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  // Can be called repeatedly. The thread finishes its current step and exits, leaving held or
  // delayed completions unposted.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void set_script(std::function<GpuAnswer(const nvme::Sqe&, int dg, int qid)> s) {
    std::lock_guard<std::mutex> lock(m_);
    script_ = std::move(s);
  }
  void set_notify(bool on) { notify_ = on; }
  // Only clears the flags; the polling thread posts the completions in a later step, and a delay
  // that has not yet run out still applies.
  void release_held() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& [k, st] : qs_) {
      for (auto& c : st.pending) c.hold = false;
    }
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (auto& [k, st] : qs_) {
      for (auto& c : st.pending) n += c.hold ? 1 : 0;
    }
    return n;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }
  void clear_seen() {
    std::lock_guard<std::mutex> lock(m_);
    seen_.clear();
  }
  // One block of a group's namespace (zero when never written).
  std::vector<uint8_t> block(int dg, uint64_t lba) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = media_.find({dg, lba});
    return it == media_.end() ? std::vector<uint8_t>(4096, 0) : it->second;
  }
  void put_block(int dg, uint64_t lba, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(m_);
    media_[{dg, lba}] = data;
  }
  // Completions that wrote into pool pages already given back (a use-after-free by the miniport).
  int freed_page_touches() { return freed_touches_.load(); }
  // Posts a completion for a command id that the GPU never fetched (a stray or late completion).
  void post_stray(int dg, int qid, uint16_t cid, uint16_t status) {
    std::lock_guard<std::mutex> lock(m_);
    // Uses the queue's real tail and phase, so later genuine completions follow on in the next
    // slot. No notify callback is made for it.
    post(dg, qid, qs_[{dg, qid}], cid, status);
  }

 private:
  struct Completion {
    nvme::Sqe sqe;
    std::chrono::steady_clock::time_point due;
    uint16_t status = 0;
    bool hold = false;
  };
  struct QueueState {
    uint16_t sq_head = 0;
    uint16_t cq_tail = 0;
    // Starts at 1 to differ from the zeroed ring, and flips each time the tail wraps, so entries
    // of the new pass can be told from those of the last.
    uint8_t phase = 1;
    std::deque<Completion> pending;
  };

  std::vector<uint8_t*> pages_of(const nvme::Sqe& sqe) {
    // The block count in the command is zero-based: cdw12 of 0 means one page, in prp1 alone, and
    // 1 means two, with prp2 addressing the second page directly.
    uint32_t n = sqe.cdw12 + 1;
    std::vector<uint8_t*> out;
    out.push_back(from_phys(sqe.prp1));
    if (n == 2) out.push_back(from_phys(sqe.prp2));
    if (n > 2) {
      auto* list = reinterpret_cast<uint64_t*>(sqe.prp2 & ~0xFFFull);
      for (uint32_t i = 0; i + 1 < n; ++i) out.push_back(from_phys(list[i]));
    }
    return out;
  }

  // REQUIRES: m_ held
  void execute(int dg, const nvme::Sqe& sqe) {
    if (sqe.opc != nvme::kIoRead && sqe.opc != nvme::kIoWrite) return;
    uint64_t lba = uint64_t(sqe.cdw10) | uint64_t(sqe.cdw11) << 32;
    auto pages = pages_of(sqe);
    for (size_t i = 0; i < pages.size(); ++i) {
      // A freed pool page is counted and left alone for reads and writes alike; the other pages of
      // the command are still copied.
      if (drv_->is_pool_page(pages[i]) && !drv_->page_in_use(reinterpret_cast<uint64_t>(pages[i]))) {
        freed_touches_.fetch_add(1);
        continue;
      }
      auto& blk = media_[{dg, lba + i}];
      if (blk.empty()) blk.assign(4096, 0);
      if (sqe.opc == nvme::kIoWrite) {
        std::memcpy(blk.data(), pages[i], 4096);
      } else {
        std::memcpy(pages[i], blk.data(), 4096);
      }
    }
  }

  // REQUIRES: m_ held
  void post(int dg, int qid, QueueState& st, uint16_t cid, uint16_t status) {
    auto* cq = static_cast<nvme::Cqe*>(drv_->vorla_vir_get_cq_vaddr(dg, qid));
    nvme::Cqe& e = cq[st.cq_tail];
    e.dw0 = 0;
    e.dw1 = 0;
    e.sqhd = st.sq_head;
    e.sqid = uint16_t(qid);
    e.cid = cid;
    // Stored last and with release order, so a reader that sees the new phase bit also sees the
    // rest of the entry. Bit 0 is replaced by the phase: status 0 is stored as 0x0001 on the first
    // pass and 0x0000 on the second.
    __atomic_store_n(&e.status, uint16_t((status & ~1u) | st.phase), __ATOMIC_RELEASE);
    st.cq_tail = uint16_t((st.cq_tail + 1) % 1024);
    if (st.cq_tail == 0) st.phase ^= 1;
  }

  bool step() {
    bool did = false;
    std::vector<uint16_t> masks;
    {
      std::lock_guard<std::mutex> lock(m_);
      auto now = std::chrono::steady_clock::now();
      for (int dg : groups_) {
        auto* dbs = drv_->doorbells(dg);
        auto* sq = static_cast<nvme::Sqe*>(drv_->vorla_vir_get_sq_vaddr(dg, 0 + 1));
        (void)sq;
        for (int q = 1; q <= queues_; ++q) {
          QueueState& st = qs_[{dg, q}];
          auto* ring = static_cast<nvme::Sqe*>(drv_->vorla_vir_get_sq_vaddr(dg, q));
          // Doorbells are 16-bit slots, four per queue: queue 1 has its submission tail at index 4
          // and its completion head at index 6. The acquire load makes entries written before a
          // release store of the tail visible here.
          uint16_t tail = __atomic_load_n(&dbs[4 * q], __ATOMIC_ACQUIRE);
          while (st.sq_head != tail % 1024) {
            Completion c;
            c.sqe = ring[st.sq_head];
            st.sq_head = uint16_t((st.sq_head + 1) % 1024);
            seen_.push_back(Seen{dg, q, c.sqe});
            // The script runs with m_ held, so it must not call methods of this class that lock
            // it. Without a script, commands succeed at once.
            GpuAnswer a = script_ ? script_(c.sqe, dg, q) : GpuAnswer{};
            c.status = a.status;
            c.hold = a.hold;
            c.due = now + std::chrono::milliseconds(a.delay_ms);
            st.pending.push_back(c);
            did = true;
          }
          uint16_t cq_head = __atomic_load_n(&dbs[4 * q + 2], __ATOMIC_ACQUIRE);
          // Held or undue entries are stepped over, so later commands can complete ahead of
          // earlier ones.
          for (auto it = st.pending.begin(); it != st.pending.end();) {
            if (it->hold || it->due > now) {
              ++it;
              continue;
            }
            // One slot always stays empty, since a full ring would look like an empty one. With
            // head 0 and tail 1023 nothing is posted, and the entries wait for a later step.
            if (uint16_t((st.cq_tail + 1) % 1024) == cq_head % 1024) break;  // never overrun the CQ
            // Data moves at completion time, not at fetch, so a held write has not reached the
            // media yet. It moves before the post, so read data is in place when the status
            // appears; a failed command moves none.
            if (nvme::status_ok(it->status)) execute(dg, it->sqe);
            post(dg, q, st, it->sqe.cid, it->status);
            uint32_t i = uint32_t(q - 1);
            // The top four bits select a bank of 12 queues and the low 12 bits the queue within
            // it. Queue 1 gives 0x0001; queue 14 has i = 13, so bank 1, bit 1: 0x1002.
            masks.push_back(uint16_t(((i / 12) << 12) | (1u << (i % 12))));
            it = st.pending.erase(it);
            did = true;
          }
        }
      }
    }
    // Callbacks run after m_ is released, one per completion, so a callback may call this class's
    // locking methods without deadlock.
    if (notify_) {
      for (uint16_t m : masks) drv_->notify(m);
    }
    return did;
  }

  void loop() {
    while (running_) {
      // Sleeps only when a step neither fetched nor posted anything, so a busy queue is polled
      // again at once.
      if (!step()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::shared_ptr<FakeExportDriver> drv_;
  int queues_;
  std::mutex m_;
  std::set<int> groups_;
  std::map<std::pair<int, int>, QueueState> qs_;
  std::map<std::pair<int, uint64_t>, std::vector<uint8_t>> media_;
  std::function<GpuAnswer(const nvme::Sqe&, int, int)> script_;
  std::vector<Seen> seen_;
  std::atomic<bool> running_{false};
  std::atomic<bool> notify_{true};
  std::atomic<int> freed_touches_{0};
  std::thread thread_;
};

}  // namespace vorla::blockport::testing
