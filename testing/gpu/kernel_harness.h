// Test harness of the kernels without the host engine: one memory arena stands for the machine's
// physical memory (physical = kPhysBase + offset, device address = host address), laid out like the
// data path's DMA memory (control page, group queues, drive queues and doorbells, a kernel pool for
// bounced data, a GPU pool with its page table), tiny in-memory member drives that answer their NVMe
// queues, and the warp contexts of both grids stepped round-robin on the calling thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <vector>

#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/queue_pair_desc.h"
#include "vorlaserver/gpu/gpu_kernels.h"
#include "vorlaserver/gpu/kernel_state.h"
#include "wire/nvme_spec.h"

namespace vorla::gpu::testing {

inline constexpr uint64_t kPhysBase = 0x40'0000'0000ull;

// A member drive answering I/O queues 1..nq from memory; 4 KiB or 512-byte blocks.
struct FakeDrive {
  std::vector<uint8_t> data;
  unsigned lba_shift = 12;
  bool fail_io = false;   // every read and write fails (media error, DNR)
  bool dead = false;      // never completes anything
  int fail_writes_after = -1;  // starts failing writes after this many more blocks
  unsigned flushes = 0;
  unsigned commands = 0;  // reads and writes served
  struct Queue {
    uint8_t* sq = nullptr;
    uint8_t* cq = nullptr;
    uint32_t* sq_db = nullptr;
    uint32_t* cq_db = nullptr;
    uint32_t head = 0, tail = 0;
    uint16_t phase = 1;
  };
  std::vector<Queue> queues;
};

class KernelHarness {
 public:
  struct Config {
    uint8_t mode = kRaid5;
    unsigned members = 4;
    uint64_t block_num = 256;
    int cpunr = 2;
    int pd_qnr = 2;
    unsigned qlog2 = 6;          // member queues of 64 entries
    unsigned gpu_pages = 2048;   // GPU pool pages the kernels may use
    unsigned kern_pages = 1024;  // kernel pool: bounce pages and PRP lists
    uint8_t speed = 4;
  };

  explicit KernelHarness(const Config& cfg) : cfg_(cfg) {
    const size_t mb = 1 << 20;
    arena_size_ = 8 * mb + size_t{cfg.members} * cfg.pd_qnr * 48 * 1024 + (size_t{cfg.gpu_pages} + cfg.kern_pages + 64) * 4096;
    arena_ = static_cast<uint8_t*>(std::aligned_alloc(4096, arena_size_));
    std::memset(arena_, 0, arena_size_);
    for (auto& ph : dg_cq_phase_) ph = 1;
    ipc_ = reinterpret_cast<IPCPage*>(take(4096));
    ipc_->work_dg = -1;
    ipc_->version_req = ipc_->version_ack = 1;
    dg_db_ = take(4096);
    for (int q = 1; q <= cfg.cpunr; ++q) {
      dg_sq_.push_back(take(kQpDgSqBytes));
      dg_cq_.push_back(take(kQpDgCqBytes));
    }
    drives_.resize(cfg.members);
    for (unsigned m = 0; m < cfg.members; ++m) {
      FakeDrive& d = drives_[m];
      uint8_t* db = take(4096);
      for (int q = 1; q <= cfg.pd_qnr; ++q) {
        FakeDrive::Queue fq;
        fq.sq = take(kQpPdSqBytes);
        fq.cq = take(kQpPdCqBytes);
        fq.sq_db = reinterpret_cast<uint32_t*>(db + 4 * 2 * q);
        fq.cq_db = reinterpret_cast<uint32_t*>(db + 4 * (2 * q + 1));
        d.queues.push_back(fq);
      }
      d.data.assign((block_num_rows() + 8) * 2 * 4096, 0);
    }
    kern_pool_ = take(size_t{cfg.kern_pages} * 4096);
    gpu_pool_ = take((size_t{cfg.gpu_pages} + 64) * 4096);
    aperture_ = take(64 * 4096);
    upload();
  }
  ~KernelHarness() { std::free(arena_); }

  uint64_t phys(const void* p) const { return kPhysBase + (static_cast<const uint8_t*>(p) - arena_); }
  uint8_t* host(uint64_t phys) const { return arena_ + (phys - kPhysBase); }
  IPCPage* ipc() { return ipc_; }
  FakeDrive& drive(unsigned m) { return drives_[m]; }
  const Config& config() const { return cfg_; }
  Geometry geometry() const { return make_geometry(cfg_.mode, static_cast<uint8_t>(cfg_.members), cfg_.block_num); }
  uint64_t block_num_rows() const { return cfg_.block_num; }

  // The active record of group 0: all members online, group state `state`.
  void publish(uint16_t state, const std::vector<uint8_t>& member_states = {}, uint64_t sync_pos = ~0ull) {
    IpcDgRecord& r = ipc_->dg_active[0];
    r.mode = cfg_.mode;
    r.state = state;
    r.member_count = static_cast<uint8_t>(cfg_.members);
    r.block_num = cfg_.block_num;
    r.sync_pos = sync_pos;
    r.rebuild_speed = cfg_.speed;
    for (unsigned m = 0; m < cfg_.members; ++m) {
      r.members[m] = IpcDgMember{static_cast<uint8_t>(m), member_states.empty() ? uint8_t{1} : member_states[m], 1,
                                 ipc_geometry(static_cast<uint8_t>(drives_[m].lba_shift), static_cast<uint8_t>(cfg_.qlog2)), 1};
      ipc_->pd_state[m] = r.members[m].state;
    }
  }

  // Set-up kernels and fresh warp contexts for a new run.
  void launch() {
    ipc_->version_ack = ipc_->version_req;
    for (auto& s : ipc_->primary_stamps) s = 1;
    for (auto& s : ipc_->secondary_stamps) s = 1;
    load_run_config(ipc_, cfg_.cpunr, 0, 1);
    set_run_limits(cfg_.pd_qnr, 1, 0, 1);
    reset_run_pools(0, 1);
    warps_.clear();
    for (unsigned w = 0; w < kPrimaryWarpsPerBlock; ++w) warps_.push_back({true, warp_context(0, w, 1, cfg_.pd_qnr), true});
    for (unsigned b = 0; b < kSecondaryBlocks; ++b)
      for (unsigned w = 0; w < kSecondaryWarpsPerBlock; ++w)
        warps_.push_back({false, warp_context(b, w, kSecondaryBlocks, cfg_.cpunr), true});
  }

  static WarpContext warp_context(uint32_t block, uint32_t warp, uint32_t blocks, int32_t arg) {
    WarpContext c{};
    c.block = block;
    c.warp = warp;
    c.grid_blocks = blocks;
    c.arg = arg;
    return c;
  }

  // Asks the kernels to stop and steps them until every warp has finished; false if they did not.
  bool stop(int max_rounds = 20000) {
    ipc_->version_req++;
    for (int i = 0; i < max_rounds; ++i) {
      if (!round()) return true;
    }
    return false;
  }

  // One round: every warp one step, every drive serves its queues. False when no warp is left.
  bool round() {
    bool any = false;
    for (auto& w : warps_) {
      if (!w.live) continue;
      w.live = w.primary ? primary_warp_step(w.ctx) : secondary_warp_step(w.ctx);
      any |= w.live;
    }
    for (auto& d : drives_) serve(d);
    return any;
  }
  bool run_until(const std::function<bool()>& done, int max_rounds = 20000) {
    for (int i = 0; i < max_rounds; ++i) {
      if (done()) return true;
      round();
    }
    return done();
  }

  // Runs the warps on `threads` threads (each warp always on the same thread, as the CPU launcher does)
  // and the drives on one more, until done() holds on the calling thread or the time runs out.
  bool run_threaded(unsigned threads, const std::function<bool()>& done, int max_ms = 20000) {
    std::atomic<bool> quit{false};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        while (!quit.load(std::memory_order_acquire)) {
          for (size_t i = t; i < warps_.size(); i += threads) {
            Warp& w = warps_[i];
            if (w.live) w.live = w.primary ? primary_warp_step(w.ctx) : secondary_warp_step(w.ctx);
          }
        }
      });
    }
    pool.emplace_back([&] {
      while (!quit.load(std::memory_order_acquire)) {
        for (auto& d : drives_) serve(d);
        std::this_thread::yield();
      }
    });
    bool ok = false;
    for (int i = 0; i < max_ms * 10 && !ok; ++i) {
      ok = done();
      if (!ok) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    quit.store(true, std::memory_order_release);
    for (auto& th : pool) th.join();
    return ok;
  }

  // ---- group commands ----
  struct Io {
    uint16_t cid;
    std::vector<uint8_t*> pages;  // data pages (kernel pool unless direct)
  };
  // Queues a group command on queue q (1-based) of group 0; the pages are taken from the kernel pool
  // (bounced) or the aperture (direct).
  Io submit(uint8_t opc, uint64_t slba, uint32_t nblocks, int q = 1, bool direct = false) {
    Io io;
    io.cid = next_cid_++;
    for (uint32_t i = 0; i < nblocks && opc != nvme::kIoFlush; ++i) io.pages.push_back(direct ? aperture_page() : kern_page());
    nvme::Sqe e{};
    e.opc = opc;
    e.cid = io.cid;
    e.nsid = 1;
    if (!io.pages.empty()) e.prp1 = phys(io.pages[0]);
    if (io.pages.size() == 2) e.prp2 = phys(io.pages[1]);
    if (io.pages.size() > 2) {
      uint8_t* list = kern_page();
      for (size_t i = 1; i < io.pages.size(); ++i) {
        uint64_t p = phys(io.pages[i]);
        std::memcpy(list + 8 * (i - 1), &p, 8);
      }
      e.prp2 = (phys(list) + kKernDelta) | 1;  // allocator address | (node + 1)
    }
    e.cdw10 = static_cast<uint32_t>(slba);
    e.cdw11 = static_cast<uint32_t>(slba >> 32);
    e.cdw12 = nblocks ? nblocks - 1 : 0;
    uint32_t& tail = dg_sq_tail_[q - 1];
    std::memcpy(dg_sq_[q - 1] + 64 * tail, &e, 64);
    tail = (tail + 1) % kQpDgEntries;
    vl_store_rel(*reinterpret_cast<uint32_t*>(dg_db_ + 8 * q), tail);
    return io;
  }
  // Completions posted so far on queue q: cid -> status (without phase); consumed.
  void reap(int q, std::vector<std::pair<uint16_t, uint16_t>>& out) {
    auto* cq = reinterpret_cast<nvme::Cqe*>(dg_cq_[q - 1]);
    uint32_t& head = dg_cq_head_[q - 1];
    uint16_t& phase = dg_cq_phase_[q - 1];
    for (;;) {
      uint16_t st = vl_load_acq(cq[head].status);
      if ((st & 1) != phase) break;
      out.emplace_back(cq[head].cid, static_cast<uint16_t>(st & 0xFFFE));
      if (++head == kQpDgEntries) {
        head = 0;
        phase ^= 1;
      }
      vl_store_rel(*reinterpret_cast<uint32_t*>(dg_db_ + 8 * q + 4), head);
    }
  }
  // Runs until the command completes; its status, or 0xFFFF when it never did.
  uint16_t wait(const Io& io, int q = 1) {
    uint16_t status = 0xFFFF;
    run_until([&] {
      std::vector<std::pair<uint16_t, uint16_t>> done;
      reap(q, done);
      for (auto& [cid, st] : done) {
        if (cid == io.cid) status = st;
        else late_[cid] = st;
      }
      if (late_.count(io.cid)) status = late_[io.cid];
      return status != 0xFFFF;
    });
    return status;
  }
  std::map<uint16_t, uint16_t> late_;

  void reset_pages() { kern_next_ = 0; aperture_next_ = 0; }

  // Member block m of member i.
  uint8_t* member_block(unsigned member, uint64_t m) { return drives_[member].data.data() + m * 4096; }

  static constexpr int64_t kKernDelta = 0x1000'0000'0000ll;

 private:
  struct Warp {
    bool primary;
    WarpContext ctx;
    bool live;
  };

  uint8_t* take(size_t bytes) {
    uint8_t* p = arena_ + used_;
    used_ += (bytes + 4095) & ~size_t{4095};
    if (used_ > arena_size_) std::abort();
    return p;
  }
  uint8_t* kern_page() {
    uint8_t* p = kern_pool_ + (kern_next_++ % (cfg_.kern_pages)) * 4096;
    return p;
  }
  uint8_t* aperture_page() { return aperture_ + (aperture_next_++ % 64) * 4096; }

  void upload() {
    KernDmaPool& p = dv::dma_pool;
    std::memset(&p, 0, sizeof p);
    p.node_count = 1;
    p.node_ids[0] = 0;
    p.kern_pool_pages = cfg_.kern_pages;
    p.kern_tbl_offset = cfg_.kern_pages;
    p.gpu_pool_pages = cfg_.gpu_pages + 64;
    p.gpu_tbl_offset = cfg_.gpu_pages;
    p.kern_pool_phys[0] = phys(kern_pool_);
    p.gpu_pool_phys[0] = phys(gpu_pool_);
    set_kern_va_delta(p, kKernDelta);
    for (auto& o : dv::addr_offs) o = -1;
    int64_t delta = reinterpret_cast<int64_t>(arena_) - static_cast<int64_t>(kPhysBase);
    dv::addr_offs[0] = dv::addr_offs[128] = dv::addr_offs[256] = dv::addr_offs[384] = delta;
    page_table_.resize(cfg_.gpu_pages);
    for (unsigned i = 0; i < cfg_.gpu_pages; ++i) page_table_[i] = phys(gpu_pool_ + size_t{i} * 4096);
    for (auto& t : dv::gpu_paddr_tbls) t = nullptr;
    dv::gpu_paddr_tbls[0] = page_table_.data();
    std::memset(dv::nvme_qps, 0xFF, sizeof(dv::nvme_qps));
    for (int q = 1; q <= cfg_.cpunr; ++q)
      build(dv::nvme_qps[qp_dg_index(0, q)], q, dg_db_, 4, dg_sq_[q - 1], dg_cq_[q - 1]);
    for (unsigned m = 0; m < cfg_.members; ++m) {
      for (int q = 1; q <= cfg_.pd_qnr; ++q) {
        FakeDrive::Queue& fq = drives_[m].queues[q - 1];
        uint8_t* db = reinterpret_cast<uint8_t*>(fq.sq_db) - 8 * q;
        build(dv::nvme_qps[qp_pd_index(m, q)], q, db, 4, fq.sq, fq.cq);
      }
    }
    dv::cpl_notify_page = nullptr;
    dv::globalPrintfBuffer = nullptr;
    dv::printfBufferLength = 0;
    init_gf_tables(0, 1);
  }
  void build(QueuePairDesc& e, int q, uint8_t* db, uint32_t stride, uint8_t* sq, uint8_t* cq) {
    e.qid = static_cast<uint16_t>(q);
    e.sq_addr_p = phys(sq);
    e.sq_db_d = e.sq_db_h = reinterpret_cast<uint64_t>(db + stride * 2 * q);
    e.k_sq_pos = e.k_sq_aux = 0;
    e.cq_addr_p = phys(cq);
    e.cq_db_d = e.cq_db_h = reinterpret_cast<uint64_t>(db + stride * (2 * q + 1));
    e.k_cq_pos = e.k_cq_wraps = 0;
    e.sq_addr_d = e.sq_addr_h = reinterpret_cast<uint64_t>(sq);
    e.cq_addr_d = e.cq_addr_h = reinterpret_cast<uint64_t>(cq);
    e.valid = 1;
  }

  void serve(FakeDrive& d) {
    if (d.dead) return;
    unsigned qsize = 1u << cfg_.qlog2;
    for (auto& q : d.queues) {
      uint32_t tail = vl_load_acq(*q.sq_db) % qsize;
      while (q.head != tail) {
        nvme::Sqe e;
        std::memcpy(&e, q.sq + 64 * q.head, 64);
        q.head = (q.head + 1) % qsize;
        uint16_t status = execute(d, e);
        nvme::Cqe c{};
        c.sqhd = static_cast<uint16_t>(q.head);
        c.sqid = 1;
        c.cid = e.cid;
        auto* cq = reinterpret_cast<nvme::Cqe*>(q.cq);
        std::memcpy(&cq[q.tail], &c, 14);
        vl_store_rel(cq[q.tail].status, static_cast<uint16_t>(status | q.phase));
        if (++q.tail == qsize) {
          q.tail = 0;
          q.phase ^= 1;
        }
      }
    }
  }
  uint16_t execute(FakeDrive& d, const nvme::Sqe& e) {
    if (e.opc == nvme::kIoFlush) {
      ++d.flushes;
      return 0;
    }
    if (e.nsid != 1) return nvme::make_status(0, nvme::kScInvalidNamespace, true);
    uint64_t lba = (uint64_t{e.cdw11} << 32) | e.cdw10;
    size_t bytes = size_t{(e.cdw12 & 0xFFFF) + 1} << d.lba_shift;
    size_t off = lba << d.lba_shift;
    if (bytes == 0 || bytes % 4096 != 0 || off + bytes > d.data.size())
      return nvme::make_status(0, nvme::kScLbaOutOfRange, true);
    // The drives take up to 32 pages per command (the smallest transfer limit a member may have).
    if (bytes > 32 * 4096) return nvme::make_status(0, nvme::kScInvalidField, true);
    if (d.fail_io) return nvme::make_status(nvme::kSctMediaError, nvme::kScWriteFault, true);
    if (e.opc != nvme::kIoRead && e.opc != nvme::kIoWrite) return nvme::make_status(0, nvme::kScInvalidOpcode, true);
    // Pages by PRP: PRP1, then PRP2 as the second page or, beyond two, as a list (within one page).
    const size_t pages = bytes / 4096;
    std::vector<uint8_t*> bufs{host(e.prp1)};
    if (pages == 2) bufs.push_back(host(e.prp2));
    if (pages > 2) {
      if ((e.prp2 & 7) != 0 || (e.prp2 & 4095) + (pages - 1) * 8 > 4096)
        return nvme::make_status(0, nvme::kScInvalidField, true);
      const uint8_t* list = host(e.prp2);
      for (size_t i = 0; i + 1 < pages; ++i) {
        uint64_t a;
        std::memcpy(&a, list + 8 * i, 8);
        if ((a & 4095) != 0) return nvme::make_status(0, nvme::kScInvalidField, true);
        bufs.push_back(host(a));
      }
    }
    ++d.commands;
    for (size_t i = 0; i < pages; ++i) {
      uint8_t* at = d.data.data() + off + i * 4096;
      if (e.opc == nvme::kIoRead) {
        std::memcpy(bufs[i], at, 4096);
        continue;
      }
      if (d.fail_writes_after == 0) {
        d.fail_io = true;
        return nvme::make_status(nvme::kSctMediaError, nvme::kScWriteFault, true);
      }
      if (d.fail_writes_after > 0) --d.fail_writes_after;
      std::memcpy(at, bufs[i], 4096);
    }
    return 0;
  }

  Config cfg_;
  uint8_t* arena_ = nullptr;
  size_t arena_size_ = 0, used_ = 0;
  IPCPage* ipc_ = nullptr;
  uint8_t* dg_db_ = nullptr;
  std::vector<uint8_t*> dg_sq_, dg_cq_;
  uint32_t dg_sq_tail_[128] = {};
  uint32_t dg_cq_head_[128] = {};
  uint16_t dg_cq_phase_[128] = {};
  std::vector<FakeDrive> drives_;
  uint8_t* kern_pool_ = nullptr;
  uint8_t* gpu_pool_ = nullptr;
  uint8_t* aperture_ = nullptr;
  unsigned kern_next_ = 0, aperture_next_ = 0;
  uint16_t next_cid_ = 1;
  std::vector<uint64_t> page_table_;
  std::vector<Warp> warps_;
};

}  // namespace vorla::gpu::testing
