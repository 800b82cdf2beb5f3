// The gpu_if device module: the kernels' side of the member drives' NVMe queues (submission with a
// per-queue try-lock, completion reaping by the one primary warp that owns the queue), address
// translation into the DMA pools, the GPU-pool page allocator, member give-up, the parity entry points
// and the assertion record. Also the two register helpers the host registers but never launches.
#include <cstring>

#include "vorlaserver/gpu/gf256.h"
#include "vorlaserver/gpu/gpu_kernels.h"
#include "vorlaserver/gpu/kernel_state.h"
#include "vorlaserver/gpu/lane_work.h"
#if !defined(__CUDA_ARCH__)
#include "vorlaserver/gpu/parity.h"
#endif

namespace vorla::gpu {
VL_HD void read_ptr_body(uint32_t* src, uint32_t* dst) { *dst = vl_load_acq(*src); }
VL_HD void set_dbl_body(uint32_t* db, uint32_t value) { vl_mmio_write32(db, value); }

// ---- addresses --------------------------------------------------------------------------------------
VL_HD uint8_t* phys_to_dev(uint64_t phys) {
  const KernDmaPool& p = dv::dma_pool;
  unsigned nodes = p.node_count < 128 ? p.node_count : 128;
  for (unsigned i = 0; i < nodes; ++i) {
    unsigned n = p.node_ids[i] & 127u;
    uint64_t kb = p.kern_pool_phys[n], gb = p.gpu_pool_phys[n];
    if (phys >= kb && phys - kb < uint64_t{p.kern_pool_pages} * 4096 && dv::addr_offs[n] != -1)
      return reinterpret_cast<uint8_t*>(phys + dv::addr_offs[n]);
    if (phys >= gb && phys - gb < uint64_t{p.gpu_pool_pages} * 4096 && dv::addr_offs[256 + n] != -1)
      return reinterpret_cast<uint8_t*>(phys + dv::addr_offs[256 + n]);
  }
  return nullptr;
}

// ---- member give-up -----------------------------------------------------------------------------------
VL_HD void fail_slot(unsigned slot, int32_t pd_state) {
  if (slot >= kSlots) return;
  uint32_t bit = 1u << slot;
  if (vl_fetch_or(dv::failed_pd_mask, bit) & bit) return;
  vl_store_rel(dv::ipc->pd_state[slot], pd_state);
  vl_fetch_add(dv::ipc->pd_dma_errors[slot], 1u);
}

// ---- GPU-pool pages -----------------------------------------------------------------------------------
VL_HD static uint64_t page_phys(unsigned i) {
  return dv::gpu_paddr_tbls[dv::g_page_node][i];
}

VL_HD bool pages_alloc(unsigned count, uint64_t* out, unsigned hint) {
  unsigned words = (vl_load(dv::g_page_count) + 31) / 32;
  unsigned got = 0;
  for (unsigned k = 0; k < words && got < count; ++k) {
    unsigned w = (hint + k) % words;
    uint32_t bits = vl_load(dv::g_page_bits[w]);
    while (bits != 0xFFFFFFFFu && got < count) {
      unsigned b = 0;
      while (bits & (1u << b)) ++b;
      unsigned page = w * 32 + b;
      if (page >= dv::g_page_count) break;
      uint32_t old = vl_fetch_or(dv::g_page_bits[w], 1u << b);
      if (!(old & (1u << b))) out[got++] = page_phys(page);
      bits = old | (1u << b);
    }
  }
  if (got == count) return true;
  for (unsigned i = 0; i < got; ++i) page_free(out[i]);
  return false;
}

VL_HD void page_free(uint64_t phys) {
  uint64_t* tbl = dv::gpu_paddr_tbls[dv::g_page_node];
  // Pages are handed out from the table in order, so the index is found by the pool offset first and
  // confirmed against the table (tables need not be contiguous in general).
  uint64_t base = dv::dma_pool.gpu_pool_phys[dv::g_page_node];
  unsigned guess = static_cast<unsigned>((phys - base) / 4096);
  unsigned count = dv::g_page_count;
  unsigned i = (guess < count && tbl[guess] == phys) ? guess : count;
  for (unsigned k = 0; i == count && k < count; ++k) {
    if (tbl[k] == phys) i = k;
  }
  if (i == count) return;
  vl_fetch_and(dv::g_page_bits[i / 32], ~(1u << (i % 32)));
}

// ---- member queues --------------------------------------------------------------------------------------
VL_HD static int cid_alloc(unsigned qidx) {
  uint32_t* words = &dv::g_cid_bits[qidx * (kCidPerQueue / 32)];
  for (unsigned w = 0; w < kCidPerQueue / 32; ++w) {
    uint32_t bits = vl_load(words[w]);
    if (bits == 0xFFFFFFFFu) continue;
    unsigned b = 0;
    while (bits & (1u << b)) ++b;
    // Only the queue-lock holder sets bits, so the bit found free stays free until set here.
    vl_fetch_or(words[w], 1u << b);
    return static_cast<int>(w * 32 + b);
  }
  return -1;
}

VL_HD bool member_submit(unsigned slot, unsigned qsel, const MemberIo& io, bool* absent) {
  *absent = false;
  const SlotRuntime& s = dv::g_slot[slot];
  int qnr = dv::g_pd_qnr > 0 ? dv::g_pd_qnr : 1;
  unsigned q = qsel % static_cast<unsigned>(qnr) + 1;
  unsigned idx = slot * kQpPdQueues + q - 1;
  QueuePairDesc& qp = dv::nvme_qps[idx];
  if (!s.in_use || qp.valid != 1 || s.qsize < 2) {
    *absent = true;
    return false;
  }
  uint32_t unlocked = 0;
  if (!vl_cas(dv::g_pdq_lock[idx], unlocked, 1u)) return false;
  uint32_t tail = qp.k_sq_pos;
  uint32_t head = vl_load_acq(qp.k_sq_aux);
  int cid = -1;
  if ((tail + 1) % s.qsize != head) cid = cid_alloc(idx);
  if (cid < 0) {
    vl_store_rel(dv::g_pdq_lock[idx], 0u);
    return false;
  }
  vl_store(dv::g_cid_tag[idx * kCidPerQueue + cid], io.tag);
  nvme::Sqe e{};
  e.opc = io.opc;
  e.flags = io.psdt;
  e.cid = static_cast<uint16_t>(cid);
  e.nsid = s.nsid;
  e.prp1 = io.prp1;
  e.prp2 = io.prp2;
  if (io.opc != nvme::kIoFlush) {
    unsigned shift = 12u - s.lba_shift;
    uint64_t lba = io.member_block << shift;
    e.cdw10 = static_cast<uint32_t>(lba);
    e.cdw11 = static_cast<uint32_t>(lba >> 32);
    uint32_t blocks = io.blocks ? io.blocks : 1;
    e.cdw12 = (blocks << shift) - 1;
  }
  auto* sq = reinterpret_cast<nvme::Sqe*>(qp.sq_addr_d);
  memcpy(&sq[tail], &e, sizeof e);
  tail = (tail + 1) % s.qsize;
  qp.k_sq_pos = tail;
  vl_fetch_add(dv::g_ops_inflight, 1u);
  vl_mmio_write32(reinterpret_cast<uint32_t*>(qp.sq_db_d), tail);
  vl_store_rel(dv::g_pdq_lock[idx], 0u);
  return true;
}

// Reaps up to `budget` completions of drive queue idx; returns how many.
VL_HD static unsigned reap_queue(unsigned idx, unsigned budget) {
  QueuePairDesc& qp = dv::nvme_qps[idx];
  unsigned slot = idx / kQpPdQueues;
  const SlotRuntime& s = dv::g_slot[slot];
  if (!s.in_use || qp.valid != 1 || s.qsize < 2) return 0;
  // The host resets the queues of a drive given up: what they hold then is no completion of this run's.
  if (vl_load_acq(dv::ipc->pd_reset_slots) & (1u << slot)) return 0;
  auto* cq = reinterpret_cast<nvme::Cqe*>(qp.cq_addr_d);
  uint32_t head = qp.k_cq_pos, wraps = qp.k_cq_wraps;
  uint16_t phase = (wraps & 1u) ? 0 : 1;
  uint16_t sqhd = 0;
  unsigned n = 0;
  while (n < budget) {
    uint16_t st = vl_load_acq(cq[head].status);
    if ((st & 1u) != phase) break;
    uint16_t cid = cq[head].cid;
    sqhd = cq[head].sqhd;
    if (cid < kCidPerQueue) {
      uint32_t tag = vl_exchange(dv::g_cid_tag[idx * kCidPerQueue + cid], kTagNone);
      vl_fetch_and(dv::g_cid_bits[idx * (kCidPerQueue / 32) + cid / 32], ~(1u << (cid % 32)));
      if (tag == kTagDropped) {
        vl_fetch_sub(dv::g_dropped_out[slot], 1u);  // a late answer: the operation is dead now
      } else if (tag != kTagNone) {
        uint16_t status = static_cast<uint16_t>(st & 0xFFFEu);
        if (tag & kTagJob) {
          complete_job_op(tag, slot, status);
        } else {
          complete_cmd_op(tag, slot, status);
        }
        vl_fetch_sub(dv::g_ops_inflight, 1u);
      }
    }
    if (++head == s.qsize) {
      head = 0;
      ++wraps;
      phase ^= 1u;
    }
    ++n;
  }
  if (n) {
    // Read by warps that look for completions waiting before they give a member up.
    vl_store(qp.k_cq_pos, head);
    vl_store(qp.k_cq_wraps, wraps);
    vl_store_rel(qp.k_sq_aux, uint32_t{sqhd} % s.qsize);
    vl_mmio_write32(reinterpret_cast<uint32_t*>(qp.cq_db_d), head);
  }
  return n;
}

// ---- parity on device addresses ---------------------------------------------------------------------------
VL_HD uint8_t gf_pow_g(int i) {
#if defined(__CUDA_ARCH__)
  return static_cast<uint8_t>(dv::glb_gf8pow2_tbl[i % 255]);
#else
  return kGf.pow[i % 255];
#endif
}

#if defined(__CUDA_ARCH__)
namespace {
// The LaneWork of each warp of a block (a block has at most 32 warps).
__shared__ LaneWork vl_lane_work[32];

VL_DEV LaneWork& warp_work() { return vl_lane_work[threadIdx.x / kWarpLanes]; }

// Lane 0: every lane of the warp does its share of the descriptor just filled in, lane 0 too; the second
// barrier orders the other lanes' stores before anything lane 0 does next (queueing the pages to the
// drives, or reading them). True when some lane found a difference (kDiffer).
template <LaneOp Op>
VL_DEV bool warp_run(LaneWork& w) {
  w.differ = 0;
  __syncwarp();
  if (lane_share<Op>(w, 0, kWarpLanes)) atomicOr(&w.differ, 1u);
  __syncwarp();
  return w.differ != 0;
}
}  // namespace

VL_DEV void warp_lanes_serve() {
  const unsigned lane = threadIdx.x % kWarpLanes;
  LaneWork& w = warp_work();
  for (;;) {
    __syncwarp();
    if (w.op == static_cast<uint32_t>(LaneOp::kExit)) return;
    if (lane_work_run(w, lane, kWarpLanes)) atomicOr(&w.differ, 1u);
    __syncwarp();
  }
}

VL_DEV void warp_lanes_release() {
  warp_work().op = static_cast<uint32_t>(LaneOp::kExit);
  __syncwarp();
}
#endif

// On the device each entry point is shared by the warp's lanes; on the host the chosen vector variant does
// the whole block on the calling thread.
VL_HD void pgen(int d, const uint8_t* const* data, uint8_t* p, uint8_t* q) {
#if defined(__CUDA_ARCH__)
  LaneWork& w = warp_work();
  lane_work_gen(w, d, data, p, q);
  warp_run<LaneOp::kGen>(w);
#else
  parity_ops().gen(d, 4096, data, p, q);
#endif
}
VL_HD void pgen_out(int d, const uint8_t* const* data, uint8_t* p, uint8_t* q) {
#if defined(__CUDA_ARCH__)
  pgen(d, data, p, q);
#else
  parity_ops().gen_out(d, 4096, data, p, q);
#endif
}
VL_HD void pout_fence() {
#if !defined(__CUDA_ARCH__)
  parity_fence();
#endif
}
VL_HD void pupdate(int idx, const uint8_t* old_d, const uint8_t* new_d, uint8_t* p, uint8_t* q) {
#if defined(__CUDA_ARCH__)
  LaneWork& w = warp_work();
  lane_work_update(w, idx, old_d, new_d, p, q);
  warp_run<LaneOp::kUpdate>(w);
#else
  parity_ops().update(idx, 4096, old_d, new_d, p, q);
#endif
}
VL_HD void pmul_sum(uint8_t c, const uint8_t* a, const uint8_t* b, uint8_t* dst) {
#if defined(__CUDA_ARCH__)
  LaneWork& w = warp_work();
  lane_work_mul_sum(w, c, a, b, dst);
  warp_run<LaneOp::kMulSum>(w);
#else
  parity_ops().mul_sum(c, 4096, a, b, dst);
#endif
}
VL_HD void precov2(int x, int y, const uint8_t* p, const uint8_t* pp, const uint8_t* q, const uint8_t* qp,
                   uint8_t* dx, uint8_t* dy) {
#if defined(__CUDA_ARCH__)
  // A = g^(y-x) / (g^(y-x) + 1), B = g^(-x) / (g^(y-x) + 1); 1/v = g^(255 - log v).
  uint8_t gyx = gf_pow_g(y - x);
  uint8_t inv = gf_pow_g(255 - static_cast<int>(dv::glb_gf8log2_tbl[gyx ^ 1u]));
  uint8_t a = gf_mul(gyx, inv), b = gf_mul(gf_pow_g(255 - x), inv);
  LaneWork& w = warp_work();
  lane_work_recov2(w, a, b, p, pp, q, qp, dx, dy);
  warp_run<LaneOp::kRecov2>(w);
#else
  const GfRecov2 c = gf_recov2_coeffs(kGf, x, y);
  parity_ops().recov2(c.a, c.b, 4096, p, pp, q, qp, dx, dy);
#endif
}
VL_HD void pcopy(uint8_t* dst, const uint8_t* src) {
#if defined(__CUDA_ARCH__)
  LaneWork& w = warp_work();
  lane_work_copy(w, dst, src);
  warp_run<LaneOp::kCopy>(w);
#else
  memcpy(dst, src, 4096);
#endif
}
VL_HD bool psame(const uint8_t* a, const uint8_t* b) {
#if defined(__CUDA_ARCH__)
  LaneWork& w = warp_work();
  lane_work_differ(w, a, b);
  return !warp_run<LaneOp::kDiffer>(w);
#else
  return memcmp(a, b, 4096) == 0;
#endif
}

// ---- assertion record -------------------------------------------------------------------------------------
// One 256-byte record of the print ring: magic, format offset, block, thread, two 4-byte argument slots,
// then the format block (8 bytes the host skips, the text).
VL_HD void kernel_assert(uint32_t code, const char* text, uint32_t a, uint32_t b) {
  uint8_t* ring = dv::globalPrintfBuffer;
  uint32_t len = dv::printfBufferLength;
  if (ring != nullptr && len >= 256) {
    uint64_t pos = reinterpret_cast<uint64_t>(vl_load(dv::printfBufferPtr));
    uint64_t start = reinterpret_cast<uint64_t>(ring);
    if (pos < start || pos >= start + len) pos = start;
    uint8_t rec[256] = {};
    uint16_t magic = 0xC811, fmt_off = 8 + 2 * 16;
    memcpy(rec, &magic, 2);
    memcpy(rec + 2, &fmt_off, 2);
    int32_t four = 4;
    memcpy(rec + 8, &four, 4);
    memcpy(rec + 16, &a, 4);
    memcpy(rec + 24, &four, 4);
    memcpy(rec + 32, &b, 4);
    unsigned i = 0;
    for (; text[i] != 0 && fmt_off + 8 + i < 255; ++i) rec[fmt_off + 8 + i] = static_cast<uint8_t>(text[i]);
    memcpy(reinterpret_cast<uint8_t*>(pos), rec, 256);
    uint64_t next = pos + 256 >= start + len ? start : pos + 256;
    vl_fence_system();
    vl_store(dv::printfBufferPtr, reinterpret_cast<uint8_t*>(next));
  }
  vl_fence_system();
  vl_store_rel(dv::ipc->assert_code, code == 0 ? 1u : code);
}

// ---- primary grid ----------------------------------------------------------------------------------------
VL_HD bool background_step(bool stopping);  // background.cc

VL_HD bool primary_warp_step(WarpContext& w) {
  IPCPage* page = dv::ipc;
  unsigned id = w.block * kPrimaryWarpsPerBlock + w.warp;
  if (id < kIpcPrimaryStamps) vl_store(page->primary_stamps[id], 0u);
  w.idle = 0;
  if (vl_load(page->assert_code) != 0) {
    idle_wait(w);
    return true;  // parked: the host reads the report, the run never returns
  }
  if (id == 0) live_clock_step();
  bool stopping = stop_requested();
  unsigned warps = dv::g_primary_warps ? dv::g_primary_warps : 1;
  unsigned reaped = 0;
  // Only queues 1..pd_qnr of each slot carry the kernels' commands.
  unsigned qnr = static_cast<unsigned>(dv::g_pd_qnr > 0 ? dv::g_pd_qnr : 1);
  for (unsigned k = id; k < kSlots * qnr; k += warps) reaped += reap_queue((k / qnr) * kQpPdQueues + k % qnr, 64);
  bool bg_busy = false;
  if (id == 0) bg_busy = background_step(stopping);
  if (stopping && vl_load_acq(dv::g_secondary_stopped) >= kSecondaryWarps && vl_load_acq(dv::g_bg_running) == 0 &&
      vl_load_acq(dv::g_ops_inflight) == 0)
    return false;
  if (!reaped && !bg_busy) {
    // A background walk that only waits (for the host to take its events) does not keep warps spinning.
    if (vl_load(dv::g_ops_inflight) != 0 || vl_load(dv::g_bg_inflight) != 0) {
      inflight_wait(w);
    } else {
      idle_wait(w);
    }
  }
  return true;
}

}  // namespace vorla::gpu

#if defined(__CUDACC__)
__global__ void read_ptr(uint32_t* src, uint32_t* dst) { vorla::gpu::read_ptr_body(src, dst); }
__global__ void set_dbl(uint32_t* db, uint32_t value) { vorla::gpu::set_dbl_body(db, value); }
#endif
