// The set-up kernels of the gpu_queue device module. Once per activation, after the host uploaded the DMA
// pools and queue tables, f81 builds the GF(2^8) tables (init_gf_tables). Each engine run, before the two
// persistent grids start: f78 loads the run's groups and drives from the control page (load_run_config), f79
// takes the host's limits for the grids (set_run_limits), f80 empties the command and job pools, the
// member-command tags, the stripe locks and the page pool (reset_run_pools). Each is a grid-stride body
// (thread tid of nthreads); the device entries keep the names the host looks the kernels up by.
#include <cstring>

#include "vorlaserver/gpu/gf256.h"
#include "vorlaserver/gpu/gpu_kernels.h"
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {

VL_HD void background_plan();  // background.cc

namespace {

static_assert(sizeof(GfTables::pow) == kGfPowEntries && sizeof(GfTables::log) == kGfLogEntries);

// A member's logical block size as a shift: 512-byte to 4 KiB blocks; anything else counts as 4 KiB.
inline constexpr uint8_t kMinLbaShift = 9, kMaxLbaShift = 12;
// Entries of a member's I/O queues: 2^log2 as the control page gives it, at most 512.
inline constexpr unsigned kMaxLog2QueueEntries = 9;
// The control page gives positions in 512-byte sectors; the kernels count 4 KiB blocks.
inline constexpr uint64_t kSectorsPerBlock = 8;
inline constexpr uint64_t kNoPosition = ~uint64_t{0};
// Assertion code of a run launched before f81 built the GF tables.
inline constexpr uint32_t kAssertTablesMissing = 0x81;

VL_HD inline uint32_t bit(unsigned i) { return 1u << i; }

// The group's runtime view and its members' slots from the group's record in the control page.
VL_HD void load_group(IPCPage* page, unsigned dg) {
  const IpcDgRecord& rec = page->dg_active[dg];
  DgRuntime& r = dv::g_dg[dg];
  r = DgRuntime{};
  uint8_t n = rec.member_count <= kIpcMaxMembers ? rec.member_count : 0;
  r.geo = make_geometry(static_cast<uint8_t>(rec.mode), n, rec.block_num);
  r.active = n > 0 && r.geo.data > 0;
  if (!r.active) return;
  r.read_only = rec.flags & kIpcDgReadOnly;
  bool syncing = (rec.state == kDgsInit || rec.state == kDgsResync) && !rec.zero_init;
  r.unsynced = syncing ? 1 : 0;
  dv::g_sync_upto[dg] = rec.sync_pos == kNoPosition ? kNoPosition : rec.sync_pos / kSectorsPerBlock;
  for (unsigned m = 0; m < n; ++m) {
    const IpcDgMember& mem = rec.members[m];
    unsigned slot = mem.slot % kSlots;
    r.slot[m] = static_cast<uint8_t>(slot);
    r.state[m] = mem.state;
    SlotRuntime& s = dv::g_slot[slot];
    // Only an online or rebuilding member's queues are served. The host prepares them before the launch;
    // the queues of any other member may be torn down, reset or handed to another drive while this run
    // lasts (a member marked offline or bad, pulled, replaced or swapped for a spare), so the kernels
    // neither submit to them nor reap them nor ring their doorbells.
    s.in_use = (mem.state == kPdsOnline || mem.state == kPdsRebuild) ? 1 : 0;
    // A member this run starts with has missed nothing yet, and its queues are served again: a reset or a
    // fence of an earlier run says nothing about this one. A member the host has declared gone since it wrote
    // the record (a drive pulled while this run was being prepared) keeps its marks: its queues stay reset,
    // and nothing waits for an operation on it that no drive will ever answer.
    int32_t reported = vl_load(page->pd_state[slot]);
    if (s.in_use && reported != kPdsFailed && reported != kPdsMissing) {
      vl_fetch_and(page->missed_write_slots, ~bit(slot));
      vl_fetch_and(page->pd_reset_slots, ~bit(slot));
      vl_fetch_and(page->pd_fenced_slots, ~bit(slot));
    }
    s.dg = static_cast<int8_t>(dg);
    s.member = static_cast<uint8_t>(m);
    s.nsid = mem.nsid;
    s.bit_bucket = (mem.type & kIpcTypeBitBucket) ? 1 : 0;
    uint8_t shift = ipc_lba_shift(mem.geometry);
    s.lba_shift = (shift >= kMinLbaShift && shift <= kMaxLbaShift) ? shift : kMaxLbaShift;
    unsigned log2q = ipc_log2_qlen(mem.geometry);
    s.qsize = static_cast<uint16_t>(1u << (log2q < kMaxLog2QueueEntries ? log2q : kMaxLog2QueueEntries));
    s.timeout_ns = uint64_t{vl_load(page->pd_timeout_ms[slot])} * 1'000'000;
    if (mem.state == kPdsRebuild) {
      uint64_t pos = vl_load(page->pd_rebuild_pos[slot]);
      dv::g_rebuilt_upto[slot] = pos == kNoPosition ? pos : pos / kSectorsPerBlock;
    }
  }
}

}  // namespace

VL_HD void init_gf_tables(unsigned tid, unsigned nthreads) {
  if (tid != 0) return;
  GfTables t = make_gf_tables();
  for (unsigned i = 0; i < kGfPowEntries; ++i) dv::glb_gf8pow2_tbl[i] = t.pow[i];
  for (unsigned i = 0; i < kGfLogEntries; ++i) dv::glb_gf8log2_tbl[i] = t.log[i];
  dv::cc_event_nr = 0;
  dv::raid_pool_used = 0;
  vl_fence_system();
  vl_store_rel(dv::gf_initialised, 1u);
}

VL_HD void load_run_config(IPCPage* page, int cpunr, unsigned tid, unsigned nthreads) {
  if (tid != 0) return;
  dv::ipc = page;
  dv::g_cpunr = cpunr;
  dv::g_launch_version = vl_load_acq(page->version_ack);
  dv::g_live_ns = 0;
  dv::g_live_seen = vl_now_ns();
  dv::failed_pd_mask = 0;
  dv::g_ops_inflight = 0;
  for (unsigned dg = 0; dg < kGroups; ++dg) dv::g_dg_writes[dg] = 0;
  dv::g_secondary_stopped = 0;
  dv::g_bg_running = 0;
  for (unsigned s = 0; s < kSlots; ++s) {
    dv::g_slot[s] = SlotRuntime{};
    dv::g_rebuilt_upto[s] = 0;
    dv::g_slow_seen[s] = 0;
    dv::g_dropped_out[s] = 0;
  }
  for (unsigned dg = 0; dg < kGroups; ++dg) load_group(page, dg);
  if (vl_load_acq(dv::gf_initialised) != 1) {
    kernel_assert(kAssertTablesMissing, "GPU tables not initialised: %u %u", 0, 0);
    return;
  }
  background_plan();
}

VL_HD void set_run_limits(int pd_qnr, int primary_blocks, unsigned tid, unsigned nthreads) {
  if (tid != 0) return;
  dv::g_pd_qnr = pd_qnr > 0 ? (pd_qnr <= kQpPdQueues ? pd_qnr : kQpPdQueues) : 1;
  unsigned blocks = primary_blocks > 0 ? static_cast<unsigned>(primary_blocks) : 1;
  if (blocks > kPrimaryMaxBlocks) blocks = kPrimaryMaxBlocks;
  dv::g_primary_warps = blocks * kPrimaryWarpsPerBlock;
  dv::g_member_timeout_ns = kDefaultMemberTimeoutNs;
}

VL_HD void reset_run_pools(unsigned tid, unsigned nthreads) {
  for (unsigned i = tid; i < kPdQueues * kCidPerQueue; i += nthreads) dv::g_cid_tag[i] = kTagNone;
  for (unsigned i = tid; i < kPdQueues * (kCidPerQueue / 32); i += nthreads) dv::g_cid_bits[i] = 0;
  for (unsigned i = tid; i < kPdQueues; i += nthreads) dv::g_pdq_lock[i] = 0;
  for (unsigned i = tid; i < kLockBuckets; i += nthreads) dv::parity_lock_hash[i] = 0;
  for (unsigned i = tid; i < kLockBuckets; i += nthreads) dv::g_row_waiter[i] = 0;
  for (unsigned i = tid; i < kMaxPages / 32; i += nthreads) dv::g_page_bits[i] = 0;
  for (unsigned i = tid; i < kCmdCount; i += nthreads) {
    cmd_at(i)->state = static_cast<uint32_t>(CmdState::kFree);
    job_at(i)->state = static_cast<uint32_t>(ParityJobState::kFree);
  }
  for (unsigned i = tid; i < kBgMaxJobs; i += nthreads) job_at(kBgJobBase + i)->state = 0;
  for (unsigned i = tid; i < kCmdCount * kCmdExtraJobs; i += nthreads) job_at(kCmdExtraJobBase + i)->state = 0;
  if (tid != 0) return;
  // The page pool: the GPU pool of the first node, its zero page and the members' sink pages.
  const KernDmaPool& p = dv::dma_pool;
  dv::g_page_count = 0;
  dv::g_zero_page = 0;
  for (unsigned s = 0; s < kSlots; ++s) dv::g_sink_pages[s] = 0;
  if (p.node_count == 0) return;
  unsigned node = p.node_ids[0] % kNumaNodes;
  dv::g_page_node = static_cast<int32_t>(node);
  if (dv::gpu_paddr_tbls[node] == nullptr || dv::addr_offs[kAddrOffsGpuPool + node] == kAddrOffsUnset) return;
  unsigned usable = p.gpu_tbl_offset < p.gpu_pool_pages ? p.gpu_tbl_offset : p.gpu_pool_pages;
  dv::g_page_count = usable < kMaxPages ? usable : kMaxPages;
  uint64_t zero;
  if (pages_alloc(1, &zero, 0)) {
    memset(phys_to_dev(zero), 0, nvme::kPageSize);
    dv::g_zero_page = zero;
  }
  uint64_t sinks[kSlots];
  if (pages_alloc(kSlots, sinks, 0)) {
    for (unsigned s = 0; s < kSlots; ++s) dv::g_sink_pages[s] = sinks[s];
  }
}

}  // namespace vorla::gpu

#if defined(__CUDACC__)
// Device entries, by the names the host launches them by.
namespace vg = vorla::gpu;

__global__ void f78(vorla::IPCPage* ipc, int cpunr) {
  vg::load_run_config(ipc, cpunr, blockIdx.x * blockDim.x + threadIdx.x, gridDim.x * blockDim.x);
}
__global__ void f79(int pd_qnr, int primary_blocks) {
  vg::set_run_limits(pd_qnr, primary_blocks, blockIdx.x * blockDim.x + threadIdx.x, gridDim.x * blockDim.x);
}
__global__ void f80() { vg::reset_run_pools(blockIdx.x * blockDim.x + threadIdx.x, gridDim.x * blockDim.x); }
__global__ void f81() { vg::init_gf_tables(blockIdx.x * blockDim.x + threadIdx.x, gridDim.x * blockDim.x); }
#endif
