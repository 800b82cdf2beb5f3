// Internal to the kernels: the device variables every kernel source shares, the group-command record,
// and the small helpers over them (address translation, member validity, page pool, stripe locks).
// Nothing outside vorlaserver/gpu's kernel sources and their tests includes this header.
#pragma once

#include <cstdint>

#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/parity_job.h"
#include "vorlaserver/common/queue_pair_desc.h"
#include "vorlaserver/common/slow_member.h"
#include "vorlaserver/gpu/device_portable.h"
#include "vorlaserver/gpu/gpu_kernels.h"
#include "vorlaserver/gpu/raid_layout.h"
#include "wire/kern_dma_pool.h"
#include "wire/member_timeout.h"
#include "wire/nvme_spec.h"

#if defined(__CUDACC__)
#define VL_DEVVAR_EXTERN(type, name) extern __device__ type name
#define VL_DEVVAR_ARRAY_EXTERN(type, name, count) extern __device__ type name[count]
#define VL_CONSTVAR_EXTERN(type, name) extern __constant__ type name
#else
#define VL_DEVVAR_EXTERN(type, name) extern type name
#define VL_DEVVAR_ARRAY_EXTERN(type, name, count) extern type name[count]
#define VL_CONSTVAR_EXTERN(type, name) extern type name
#endif

namespace vorla::gpu {

// ---- sizes and limits -------------------------------------------------------------------------------
inline constexpr unsigned kGroups = 4;
inline constexpr unsigned kSlots = 32;
inline constexpr unsigned kPdQueues = kSlots * kQpPdQueues;  // 2080 drive queue descriptors
inline constexpr unsigned kSecondaryWarps = 128;
inline constexpr unsigned kPrimaryMaxWarps = 84;
inline constexpr unsigned kCmdsPerWarp = 128;
inline constexpr unsigned kCmdCount = kSecondaryWarps * kCmdsPerWarp;  // 16384
inline constexpr unsigned kCmdPoolHeader = 16384;
inline constexpr unsigned kCmdBytes = 256;
inline constexpr unsigned kBgJobBase = kCmdCount;  // background stripe jobs follow the command jobs
inline constexpr unsigned kBgMaxJobs = 16;
inline constexpr unsigned kCmdExtraJobBase = kBgJobBase + kBgMaxJobs;
inline constexpr unsigned kMaxPages = 65536;       // GPU-pool pages the kernels manage
inline constexpr unsigned kLockBuckets = 65536;
inline constexpr unsigned kCidPerQueue = 512;
// NUMA nodes the DMA pools are kept for, and the address-offset table (addr_offs, see dma_space.h): per node
// n, [n] kernel pool device offset, [kNumaNodes + n] its host view, [kAddrOffsGpuPool + n] GPU pool device
// offset, [3 * kNumaNodes + n] its host view; -1 when unset.
inline constexpr unsigned kNumaNodes = 128;
inline constexpr unsigned kAddrOffsGpuPool = 2 * kNumaNodes;
inline constexpr unsigned kAddrOffsEntries = 4 * kNumaNodes;
inline constexpr int64_t kAddrOffsUnset = -1;
// The GF(2^8) tables the kernels keep in device memory (GfTables' pow and log, gf256.h).
inline constexpr unsigned kGfPowEntries = 512, kGfLogEntries = 256;
// The driver's completion notify page: one u32 per this many processors (prealloc_mem_record.h).
inline constexpr unsigned kNotifyProcsPerWord = 12;
// A member's command time-out when the host gives none for its drive.
inline constexpr uint64_t kDefaultMemberTimeoutNs = uint64_t{kDefaultMemberTimeoutMs} * 1'000'000;
// Slow members (vorlaserver/common/slow_member.h) in the kernels' unit.
inline constexpr uint64_t kSlowReadNs = uint64_t{kSlowMemberReadMs} * 1'000'000;
inline constexpr uint64_t kSlowMarkNs = uint64_t{kSlowMemberMarkMs} * 1'000'000;
inline constexpr uint64_t kSlowGiveUpNs = uint64_t{kSlowMemberGiveUpMs} * 1'000'000;
// The longest gap between two steps of the clock warp that counts as running time: a longer one is a
// stall of the host (or of the GPU), not time the drives had to answer. Above the longest wait of a warp
// with nothing to do (the simulated machine's warps sleep up to 200 ms while it is quiet, as it is when
// every request waits for one slow member): capped below that, a quiet machine's time ran at half speed
// and a slow member was given up after twice its limit, past the host's request time-out. Well below the
// drives' own time-outs, so a stall of the host still counts as a moment.
inline constexpr uint64_t kLiveStepCapNs = 500'000'000ull;
// A member operation the drive answers with an error is issued again up to this many times (per command or
// stripe job) before the member is given up: one failed command does not prove a failed drive, a drive
// that keeps failing is still given up within a few tries.
inline constexpr unsigned kMemberRetries = 3;
inline constexpr uint32_t kNoCmd = 0xFFFFFFFFu;
// Ranges of rows a rebuild holds open (rebuild_row_open); more open rows widen the nearest range.
inline constexpr unsigned kOpenRangesMax = 32;

// PhysicalDriveState and DriveGroupState values the kernels read and write.
enum : uint8_t { kPdsOnline = 1, kPdsFailed = 3, kPdsRebuild = 5, kPdsMissing = 6 };
enum : uint16_t { kDgsRecovery = 5, kDgsInit = 7, kDgsResync = 8, kDgsRescue = 9 };

// Status words of group completions (without the phase bit).
inline constexpr uint16_t kStOk = 0;
inline constexpr uint16_t kStInvalidOpcode = nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidOpcode, true);
inline constexpr uint16_t kStInvalidField = nvme::make_status(nvme::kSctGeneric, nvme::kScInvalidField, true);
inline constexpr uint16_t kStOutOfRange = nvme::make_status(nvme::kSctGeneric, nvme::kScLbaOutOfRange, true);
inline constexpr uint16_t kStWriteProtected = nvme::make_status(nvme::kSctGeneric, 0x20, true);
inline constexpr uint16_t kStDataLost = nvme::make_status(nvme::kSctMediaError, nvme::kScUnrecoveredReadError, true);
inline constexpr uint16_t kStWriteFault = nvme::make_status(nvme::kSctMediaError, nvme::kScWriteFault, true);
// Retryable: the command could not be served now (direct pages that need reconstruction, a stop).
inline constexpr uint16_t kStRetry = nvme::make_status(nvme::kSctGeneric, nvme::kScNamespaceNotReady, false);
inline constexpr uint16_t kStAborted = nvme::make_status(nvme::kSctGeneric, nvme::kScAbortRequested, false);

// ---- group commands ---------------------------------------------------------------------------------
enum class CmdState : uint32_t {
  kFree = 0,
  kStart,    // fetched; first pass not issued yet
  kIssue,    // issuing member operations
  kWait,     // waiting for member operations
  kStripes,  // running the stripe jobs of its rows, several at once
  kDone,     // status known; completion not posted yet
  kZombie,   // abandoned after a member time-out; never reused in this run
};

// Command flags (atomic OR by completions). kCmdLost: a block of a write (or a RAID0 member of a flush)
// had no copy that could be written.
// kCmdMore: the direct pass stopped for room in the command's list page and goes on once its operations
// are back.
enum : uint32_t { kCmdErr = 1u, kCmdRetry = 2u, kCmdRecon = 4u, kCmdLocked = 8u, kCmdLost = 16u, kCmdMore = 32u };

// Most blocks one group command carries: PRP1 and a list page of 512 entries describe 513 pages, and the
// miniport sends at most 512.
inline constexpr uint32_t kMaxCmdBlocks = 512;
// The offset bits of a page address (a PRP entry with any of them set points into a page, not at one).
inline constexpr uint64_t kPageOffsetMask = nvme::kPageSize - 1;

// Most 4 KiB blocks one member command carries. Every drive admitted as a member advertises a transfer
// limit of at least 32 pages (smaller ones are refused when the drive is added), so no member refuses it.
inline constexpr uint32_t kMaxMemberBlocks = 32;

// A command's list page (one GPU-pool page taken by a direct pass of more than one block): a bitmap of the
// command's blocks the pass has queued, then the PRP lists of its member commands, packed.
inline constexpr uint32_t kListMapBytes = kMaxCmdBlocks / 8;
inline constexpr uint32_t kListEntries = (4096 - kListMapBytes) / 8;

// Stripe jobs one group command runs at once: its own (index = the command's) and kCmdExtraJobs more from
// the part of the job pool behind the background jobs.
inline constexpr unsigned kCmdExtraJobs = 6;
inline constexpr unsigned kCmdJobs = 1 + kCmdExtraJobs;

struct RaidCmd {
  uint32_t state;        // CmdState
  uint32_t pending;      // member operations outstanding (atomic)
  uint32_t flags;        // kCmd* (atomic)
  uint16_t status;       // completion status to post (no phase)
  uint16_t cid;          // the group command's id, echoed
  uint8_t dg;
  uint8_t opc;
  uint8_t attempts;      // passes restarted after member failures
  uint8_t q_index;       // the warp's queue index (q - 1)
  uint32_t nblocks;
  uint64_t slba;
  uint64_t prp1;
  uint64_t prp2;
  uint64_t list_dptr;    // device address of the PRP list, 0 when none
  uint32_t cursor;          // next block / stripe / member of the current pass
  uint32_t copy_or_member;  // one-block write pass: the copy of the block; pass in member runs: the member
  uint64_t issue_ns;     // when the current pass started waiting
  uint16_t member_status;  // first failing member status (RAID0 passes it on)
  uint16_t copies_queued;  // a write: copies of the current block queued so far (0 or 1)
  uint32_t lock_bucket;  // stripe lock held by a mirror write while a background job runs
  uint32_t member_out[32];  // operations outstanding per member (time-outs)
  // Reads: the command's blocks [recon_first, recon_end) include every block its direct pass did not read;
  // the stripe pass reconstructs or reads again each row they touch (empty when recon_end == 0).
  uint32_t recon_first;
  uint32_t recon_end;
  uint64_t list_page;      // physical address of the command's list page, 0 when it has none
  uint32_t list_used;      // list entries taken by the operations of the current wave
  uint32_t err_members;    // members that answered an operation of the current pass with an error (atomic)
  uint16_t stripe_status;  // stripe pass: the status to finish with once its running jobs are back
  uint8_t retries;         // passes issued again after member errors (kMemberRetries)
  uint8_t tail_started;    // a parity write's stripe pass: the job of its partial last row is started
  // Slots holding reads of the command given up on them (abandon_cmd): the drive may still move data into
  // the command's pages, so the command is completed (and its pages go back to their owners) only once those
  // operations are dead (slot_quiet).
  uint32_t dropped_slots;
  uint8_t counted;         // a parity write counted in g_dg_writes until it finishes
  uint8_t pad3[3];
  uint32_t medium_members;  // members of err_members whose error was a medium error (atomic)
  uint8_t pad[8];
};
static_assert(sizeof(RaidCmd) == kCmdBytes);
// The command pool the host copies into a diagnostic report (kDiagRaidCmdPoolBytes): a header, then the commands.
inline constexpr size_t kCmdPoolBytes = kCmdPoolHeader + size_t{kCmdCount} * kCmdBytes;
static_assert(kCmdPoolBytes == 4210688);
static_assert(kCmdExtraJobBase + size_t{kCmdCount} * kCmdExtraJobs <= kParityJobCount);

// Job k (0 .. kCmdJobs - 1) of group command ci.
VL_HD inline uint32_t cmd_job_index(uint32_t ci, unsigned k) {
  return k == 0 ? ci : kCmdExtraJobBase + ci * kCmdExtraJobs + (k - 1);
}

// ---- per-run views of the groups and drives -----------------------------------------------------------
struct DgRuntime {
  Geometry geo;
  uint8_t active;      // served in this run
  uint8_t read_only;
  uint8_t bg_kind;     // BgKind of a background job on this group, else 0
  uint8_t unsynced;    // 1 while rows >= sync_upto still need their parity computed
  uint8_t cc_policy;   // consistency-check policy of a check running on the group (kCcp*), else 0
  uint8_t reserved[3];
  uint8_t slot[32];    // kernel slot of member i
  uint8_t state[32];   // member state at launch
};

enum BgKind : uint8_t { kBgNone = 0, kBgSync = 1, kBgZero = 2, kBgRebuild = 3, kBgCheck = 4 };

// Consistency checks: the policies a group record carries and the kinds of the events the kernels report
// (GpuCcEvent = kind << 56 | place; the place is a stripe number for RAID5/6, a group block for RAID1/10).
inline constexpr uint8_t kCcpNone = 0, kCcpStopOnError = 1, kCcpAutoFix = 2;
inline constexpr uint64_t kCceFoundInconsistent = 1, kCceForceResynced = 2, kCceRepaired = 3;
VL_HD inline uint64_t cc_event(uint64_t kind, uint64_t place) { return kind << 56 | (place & ((1ull << 56) - 1)); }
inline constexpr unsigned kCcEventMax = 8192;
inline constexpr uint16_t kDgsOptimal = 2, kDgsDegraded = 3, kDgsPartiallyDegraded = 4;

struct SlotRuntime {
  uint32_t nsid;
  uint16_t qsize;       // entries of each of its queues
  uint8_t lba_shift;
  uint8_t in_use;       // online or rebuilding member of an active group: its queues are served
  int8_t dg;
  uint8_t member;
  uint8_t bit_bucket;   // the drive discards what a read's SGL Bit Buckets describe (kIpcTypeBitBucket)
  uint64_t timeout_ns;  // the drive's own command time-out (0: g_member_timeout_ns)
};

// Member-operation tags: which command or job an NVMe command id belongs to.
inline constexpr uint32_t kTagNone = 0xFFFFFFFFu;
inline constexpr uint32_t kTagJob = 0x80000000u;
// A command operation given up on a drive still attached: its completion, if it ever comes, only counts it
// off g_dropped_out.
inline constexpr uint32_t kTagDropped = 0xFFFFFFFEu;
VL_HD inline uint32_t tag_for_cmd(uint32_t cmd, uint32_t member) { return (member << 24) | cmd; }
// pos: a stripe position (0..31), | kTagAux for a job's second operation on that member.
inline constexpr uint32_t kTagAux = 32;
VL_HD inline uint32_t tag_for_job(uint32_t job, uint32_t pos) { return kTagJob | (pos << 24) | job; }

namespace dv {

// Every device variable of the kernels, declared from the one list.
#define VL_DEVICE_VAR(type, name) VL_DEVVAR_EXTERN(type, name);
#define VL_DEVICE_ARRAY(type, name, count) VL_DEVVAR_ARRAY_EXTERN(type, name, count);
#define VL_DEVICE_CONST(type, name) VL_CONSTVAR_EXTERN(type, name);
#include "vorlaserver/gpu/device_variables.def"
#undef VL_DEVICE_VAR
#undef VL_DEVICE_ARRAY
#undef VL_DEVICE_CONST

}  // namespace dv

// ---- helpers ------------------------------------------------------------------------------------------
VL_HD inline RaidCmd* cmd_at(uint32_t i) {
  return reinterpret_cast<RaidCmd*>(reinterpret_cast<uint8_t*>(dv::raid_cmd_pool) + kCmdPoolHeader) + i;
}
VL_HD inline ParityJob* job_at(uint32_t i) {
  return reinterpret_cast<ParityJob*>(reinterpret_cast<uint8_t*>(dv::pjob_pool) + kParityJobPoolHeader) + i;
}

// Physical address of block i (0-based) of a command's data, from its PRP entries.
VL_HD uint64_t cmd_page_phys(const RaidCmd* c, uint32_t block_index);

// Version the run was launched for differs from the host's request: stop.
VL_HD inline bool stop_requested() { return vl_load_acq(dv::ipc->version_req) != dv::g_launch_version; }

// Device address of a physical address inside one of the DMA pools; 0 when it lies in none (direct data
// the kernels may pass to members but never dereference).
VL_HD uint8_t* phys_to_dev(uint64_t phys);

// Rows the running rebuild of group dg could not write (a source block unreadable, see background.cc):
// below the rebuild position, and still not valid on the members being rebuilt. The clock warp alone
// changes the list, and only ever so that a row leaves it after the rebuild wrote it: a reader racing a
// change sees the row open (and reconstructs it) or valid, never an unwritten row as valid.
VL_HD inline bool rebuild_row_open(unsigned dg, uint64_t member_block) {
  if (vl_load(dv::g_open_dg) != static_cast<int32_t>(dg)) return false;
  uint32_t n = vl_load_acq(dv::g_open_count);
  for (uint32_t i = 0; i < n && i < kOpenRangesMax; ++i) {
    if (member_block >= vl_load(dv::g_open_first[i]) && member_block < vl_load(dv::g_open_end[i])) return true;
  }
  return false;
}

// Member validity for one member block: a failed member never; an online one always; a rebuilding one
// below its rebuild position, except the rows the rebuild holds open.
VL_HD inline bool member_readable(unsigned dg, unsigned member, uint64_t member_block) {
  const DgRuntime& r = dv::g_dg[dg];
  unsigned slot = r.slot[member];
  if (vl_load(dv::failed_pd_mask) & (1u << slot)) return false;
  if (r.state[member] == kPdsOnline) return true;
  if (r.state[member] == kPdsRebuild)
    return member_block < vl_load_acq(dv::g_rebuilt_upto[slot]) && !rebuild_row_open(dg, member_block);
  return false;
}
VL_HD inline bool member_writable(unsigned dg, unsigned member) {
  const DgRuntime& r = dv::g_dg[dg];
  unsigned slot = r.slot[member];
  if (vl_load(dv::failed_pd_mask) & (1u << slot)) return false;
  return r.state[member] == kPdsOnline || r.state[member] == kPdsRebuild;
}

// Gives up a member for this run and tells the host (3 failed, 6 missing).
VL_HD void fail_slot(unsigned slot, int32_t pd_state);

// ---- member time-outs -----------------------------------------------------------------------------------
// Time-outs are measured in running time: primary warp 0 advances it by the gap between its steps, a gap
// of more than kLiveStepCapNs counting as kLiveStepCapNs. A stall of the host (or the GPU) then does not
// count against the drives: they had their time to answer while the kernels could not look.
VL_HD inline uint64_t vl_live_ns() { return vl_load(dv::g_live_ns); }
VL_HD inline void live_clock_step() {
  uint64_t now = vl_now_ns(), seen = vl_load(dv::g_live_seen);
  uint64_t gap = now > seen ? now - seen : 0;
  vl_store(dv::g_live_seen, now);
  vl_store(dv::g_live_ns, vl_load(dv::g_live_ns) + (gap < kLiveStepCapNs ? gap : kLiveStepCapNs));
}

// A completion the drive posted on one of the slot's queues that no primary warp has reaped yet.
VL_HD inline bool slot_has_completion(unsigned slot) {
  const SlotRuntime& s = dv::g_slot[slot];
  if (!s.in_use || s.qsize < 2) return false;
  unsigned qnr = static_cast<unsigned>(dv::g_pd_qnr > 0 ? dv::g_pd_qnr : 1);
  for (unsigned q = 0; q < qnr; ++q) {
    const QueuePairDesc& qp = dv::nvme_qps[slot * kQpPdQueues + q];
    if (qp.valid != 1) continue;
    const auto* cq = reinterpret_cast<const nvme::Cqe*>(qp.cq_addr_d);
    uint32_t head = vl_load(qp.k_cq_pos), wraps = vl_load(qp.k_cq_wraps);
    if (head >= s.qsize) continue;
    uint16_t phase = (wraps & 1u) ? 0 : 1;
    if ((vl_load_acq(cq[head].status) & 1u) == phase) return true;
  }
  return false;
}

// ---- slow members --------------------------------------------------------------------------------------
// A member whose every block the group still serves without it: the group's rows are consistent, and the
// other members that hold what it holds are whole (online, not given up). A member in the middle of its
// rebuild counts as not whole: it is not a source for the rows it has not reached.
VL_HD inline bool member_whole(const DgRuntime& r, unsigned m) {
  return !(vl_load(dv::failed_pd_mask) & (1u << r.slot[m])) && r.state[m] == kPdsOnline;
}
VL_HD inline bool member_dispensable(unsigned dg, unsigned member) {
  if (dg >= kGroups) return false;
  const DgRuntime& r = dv::g_dg[dg];
  const Geometry& g = r.geo;
  if (!r.active || r.unsynced || member >= g.members) return false;
  unsigned out = 0;
  switch (g.mode) {
    case kRaid1:
      for (unsigned m = 0; m < g.members; ++m) {
        if (m != member && member_whole(r, m)) return true;
      }
      return false;
    case kRaid10: return member_whole(r, g.members - 1 - member);
    case kRaid5:
    case kRaid6:
      for (unsigned m = 0; m < g.members; ++m) out += (m != member && !member_whole(r, m)) ? 1 : 0;
      return out + 1 <= g.parity;
    default: return false;
  }
}

// A member whose drive answered a read with a medium error (the drive works; some of its blocks cannot be
// read) stays in its group when the group cannot do without it: a parity group with no redundancy left
// (members out, or being rebuilt) loses only the rows that need the unreadable blocks, not every row. A
// member the group can do without is given up as before, and so is one of a group not yet synchronised.
VL_HD inline bool medium_error(uint16_t status) { return nvme::status_sct(status) == nvme::kSctMediaError; }
VL_HD inline bool keep_after_medium_error(unsigned dg, unsigned member) {
  if (dg >= kGroups) return false;
  const DgRuntime& r = dv::g_dg[dg];
  return r.active && !r.unsynced && is_parity_level(r.geo) && !member_dispensable(dg, member);
}

// An operation of slot outstanding since `since` has kept the group waiting past kSlowReadNs: the slot is
// slow for the next kSlowMarkNs.
VL_HD inline void note_slow(unsigned slot, uint64_t since) {
  uint64_t now = vl_live_ns();
  if (slot < kSlots && now > since && now - since > kSlowReadNs) vl_store(dv::g_slow_seen[slot], now + 1);
}

// Reads of member `member` of group dg go around it: it has been slow lately and the group serves its
// blocks without it. (A read already queued on it waits for its answer or for the member to be given up:
// the drive may still move data into that read's pages.)
VL_HD inline bool member_avoid_reads(unsigned dg, unsigned member) {
  if (dg >= kGroups || member >= 32) return false;
  uint64_t seen = vl_load(dv::g_slow_seen[dv::g_dg[dg].slot[member] % kSlots]);
  if (seen == 0 || vl_live_ns() + 1 - seen >= kSlowMarkNs) return false;
  return member_dispensable(dg, member);
}

// Whether operations of member slot outstanding since `since` (running time) are past its time-out: the
// drive's own, or kSlowGiveUpNs when the group does without the member (a slow member is given up before the
// host gives up the request that waits for it). A drive with completions waiting to be reaped is answering:
// its late operations are not. A drive the host has already declared gone (hot-removed, or marked failed)
// is not waited for: its operations are overdue at once, so I/O of the group does not stall for the drive's
// whole time-out.
VL_HD inline bool member_overdue(unsigned slot, uint64_t since) {
  const int32_t declared = vl_load(dv::ipc->pd_state[slot]);
  if (declared == kPdsMissing || declared == kPdsFailed) return true;
  note_slow(slot, since);
  uint64_t limit = dv::g_slot[slot].timeout_ns ? dv::g_slot[slot].timeout_ns : dv::g_member_timeout_ns;
  const SlotRuntime& s = dv::g_slot[slot];
  if (limit > kSlowGiveUpNs && s.dg >= 0 && member_dispensable(static_cast<unsigned>(s.dg), s.member))
    limit = kSlowGiveUpNs;
  uint64_t now = vl_live_ns();
  if (now < since || now - since <= limit) return false;
  return !slot_has_completion(slot);
}

// Whether no operation given up on slot can move data any more: the drive answered every one of them, or
// the host reset the drive's queues (or saw the drive gone) since.
VL_HD inline bool slot_quiet(unsigned slot) {
  if (slot >= kSlots) return true;
  if (vl_load_acq(dv::ipc->pd_fenced_slots) & (1u << slot)) return true;
  return vl_load_acq(dv::g_dropped_out[slot]) == 0;
}

// GPU-pool pages: all-or-nothing allocation of `count` pages; physical addresses into out[]. False when
// not enough are free (nothing allocated).
VL_HD bool pages_alloc(unsigned count, uint64_t* out, unsigned hint);
VL_HD void page_free(uint64_t phys);

// Stripe locks, one word per hash bucket. A holder holds one, except a job over several rows, which takes
// its rows' buckets in ascending order (so no two holders ever wait on each other).
VL_HD inline uint32_t lock_bucket(unsigned dg, uint64_t row) {
  uint64_t h = (row + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t{dg} << 60);
  return static_cast<uint32_t>((h >> 32) % kLockBuckets);
}
VL_HD inline bool stripe_trylock(uint32_t bucket) {
  uint32_t expected = 0;
  return vl_cas(dv::parity_lock_hash[bucket], expected, 1u);
}
VL_HD inline void stripe_unlock(uint32_t bucket) { vl_store_rel(dv::parity_lock_hash[bucket], 0u); }

// Member NVMe commands on the drives' queues.
struct MemberIo {
  uint8_t opc;
  uint64_t member_block;  // 4 KiB unit; converted to the member's LBA
  uint64_t prp1;          // the data pointer: PRP entries, or (psdt kPsdtSgl) one SGL descriptor
  uint64_t prp2;
  uint32_t tag;
  uint32_t blocks;  // 4 KiB blocks from member_block (0 counts as 1); at most kMaxMemberBlocks
  uint8_t psdt = nvme::kPsdtPrp;
};
// Queues one command on queue (qsel mod pd_qnr) + 1 of the slot. False when the queue is busy, full or
// absent (absent: *absent set; the caller treats the member as failed).
VL_HD bool member_submit(unsigned slot, unsigned qsel, const MemberIo& io, bool* absent);
// Called for every member completion (by the warp that reaped it).
VL_HD void complete_cmd_op(uint32_t tag, unsigned slot, uint16_t status);
VL_HD void complete_job_op(uint32_t tag, unsigned slot, uint16_t status);

// Stripe jobs (stripe_job.cc): returns true once the job is kDone.
VL_HD bool job_advance(ParityJob* job, uint32_t job_index, unsigned qsel);
VL_HD void job_release(ParityJob* job);

// Parity, copies and compares of 4 KiB blocks on device addresses (host: the chosen vector variant on the
// whole block; device: the portable one, shared by the 32 lanes of the calling warp, see lane_work.h).
// On the device only lane 0 of a persistent warp calls them.
VL_HD void pgen(int d, const uint8_t* const* data, uint8_t* p, uint8_t* q);
// pgen for P and Q that are written to members next and not read again by the job (host: may bypass the
// caches); the job calls pout_fence() once after them, before it issues the writes.
VL_HD void pgen_out(int d, const uint8_t* const* data, uint8_t* p, uint8_t* q);
VL_HD void pout_fence();
VL_HD void pupdate(int idx, const uint8_t* old_d, const uint8_t* new_d, uint8_t* p, uint8_t* q);
VL_HD void pmul_sum(uint8_t c, const uint8_t* a, const uint8_t* b, uint8_t* dst);
VL_HD void precov2(int x, int y, const uint8_t* p, const uint8_t* pp, const uint8_t* q, const uint8_t* qp,
                   uint8_t* dx, uint8_t* dy);
VL_HD void pcopy(uint8_t* dst, const uint8_t* src);
VL_HD bool psame(const uint8_t* a, const uint8_t* b);
#if defined(__CUDACC__)
// Lanes 1 to 31 of a persistent warp: wait for lane 0's block work and do their share, until lane 0
// releases them after its last step.
VL_DEV void warp_lanes_serve();
VL_DEV void warp_lanes_release();
#endif
VL_HD uint8_t gf_pow_g(int i);

// A warp with nothing to do and nothing in flight: on the GPU it sleeps a little in place; on the CPU it
// tells the launcher, which sleeps once every warp of its thread is idle (no spinning while the server
// idles).
VL_HD inline void idle_wait(WarpContext& w) {
#if defined(__CUDA_ARCH__)
  __nanosleep(20000);
#else
  w.idle = 1;
#endif
}

// A warp whose work waits on something in flight (member completions, another warp's step): on the GPU it
// backs off briefly in place; on the CPU it counts as idle for the launcher, which then waits for activity
// in the machine (a completion posted, a doorbell rung, progress of another warp) instead of spinning.
VL_HD inline void inflight_wait(WarpContext& w) {
#if defined(__CUDA_ARCH__)
  __nanosleep(1000);
#else
  w.idle = 1;
#endif
}

// Kernel assertion: writes a record to the print ring, sets assert_code and parks the caller's warp.
VL_HD void kernel_assert(uint32_t code, const char* text, uint32_t a, uint32_t b);

}  // namespace vorla::gpu
