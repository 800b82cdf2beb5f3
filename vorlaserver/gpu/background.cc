// The background job of a run: initialisation (zeroing, or computing parity and mirror copies from the
// data), resynchronisation after an unclean shutdown, and the rebuild of replaced members. At most one
// group has one per run: the first active group, by id, whose state asks for one. The job walks the
// member blocks in order with up to rebuild_speed (1, 4 or 16) stripe jobs in flight and publishes the
// completed prefix in member sectors: progress_cur, with progress_end the end of the walk and work_dg
// the group. progress_cur == progress_end tells the host the work is done. Rebuilt rows become readable
// on the rebuilding members at once; rows written by the group's commands while the job runs are
// serialised with it through the stripe locks.
#include <cstring>

#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {
namespace dv {

struct BgPlan {
  int32_t dg;
  uint8_t kind;
  uint8_t speed;
  uint8_t done;
  uint8_t reserved;
  uint32_t targets;  // rebuild: members being rebuilt
  uint64_t next;     // next walk step to start
  uint64_t end;      // walk steps
  uint64_t offset;   // member block of walk step 0 (RAID10 resync walks the mirror half)
  uint64_t reported;
};
VL_DEVVAR(BgPlan, g_bg);

}  // namespace dv

namespace {

VL_HD inline uint32_t bit(unsigned i) { return 1u << i; }

VL_HD void report(uint64_t cur) {
  IPCPage* page = dv::ipc;
  dv::BgPlan& b = dv::g_bg;
  if (cur < b.reported) return;
  b.reported = cur;
  vl_store_rel(page->progress_cur, cur * 8);
}

// Positions (parity levels) or members (others) a job of this walk step writes.
VL_HD uint32_t job_targets(const dv::BgPlan& b, const Geometry& g, uint64_t mb) {
  unsigned dg = static_cast<unsigned>(b.dg);
  if (b.kind == kBgZero) {
    unsigned n = is_parity_level(g) ? g.data + g.parity : g.members;
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
  }
  if (b.kind == kBgRebuild) {
    if (!is_parity_level(g)) return b.targets;
    uint32_t t = 0;
    for (unsigned m = 0; m < g.members; ++m) {
      if (b.targets & bit(m)) t |= bit(member_position(g, mb, m));
    }
    return t;
  }
  // Resync of a mirror level: RAID10 rewrites every mirror copy; RAID1 copies the first readable member
  // onto the others.
  if (g.mode == kRaid10) return (1u << g.members) - 1;
  uint32_t all = (1u << g.members) - 1;
  for (unsigned m = 0; m < g.members; ++m) {
    if (member_readable(dg, m, mb)) return all & ~bit(m);
  }
  return 0;
}

VL_HD void start_job(ParityJob* j, const dv::BgPlan& b, uint64_t mb) {
  const Geometry& g = dv::g_dg[b.dg].geo;
  memset(j, 0, sizeof(ParityJob));
  j->cmd = kNoCmd;
  j->op = static_cast<uint8_t>(b.kind == kBgZero ? ParityOp::kZero
                               : b.kind == kBgSync ? ParityOp::kSync
                                                   : ParityOp::kRebuild);
  j->dg = static_cast<uint8_t>(b.dg);
  j->mode = g.mode;
  j->members = g.members;
  j->data_count = g.data;
  j->parity_count = g.parity;
  j->row = mb;
  j->target_mask = job_targets(b, g, mb);
  vl_store_rel(j->state, static_cast<uint32_t>(ParityJobState::kLocking));
}

}  // namespace

VL_HD void background_plan() {
  IPCPage* page = dv::ipc;
  dv::BgPlan& b = dv::g_bg;
  b = dv::BgPlan{};
  b.dg = -1;
  for (unsigned dg = 0; dg < kGroups && b.dg < 0; ++dg) {
    const DgRuntime& r = dv::g_dg[dg];
    const IpcDgRecord& rec = page->dg_active[dg];
    if (!r.active) continue;
    const Geometry& g = r.geo;
    uint64_t start = 0;
    if (rec.state == kDgsInit || rec.state == kDgsResync) {
      bool zero = rec.state == kDgsInit && rec.zero_init;
      b.kind = zero ? kBgZero : kBgSync;
      if (!zero && g.mode == kRaid0) b.kind = kBgNone;  // nothing to compute: done at once
      b.end = zero ? g.member_blocks : g.rows;
      b.offset = (!zero && g.mode == kRaid10) ? g.rows : 0;
      start = dv::g_sync_upto[dg];
    } else if (rec.state == kDgsRecovery) {
      b.kind = kBgRebuild;
      b.end = g.member_blocks;
      start = ~uint64_t{0};
      for (unsigned m = 0; m < g.members; ++m) {
        unsigned slot = r.slot[m];
        if (r.state[m] != kPdsRebuild || dv::g_rebuilt_upto[slot] == ~uint64_t{0}) continue;
        b.targets |= bit(m);
        if (dv::g_rebuilt_upto[slot] < start) start = dv::g_rebuilt_upto[slot];
      }
      if (!b.targets) continue;
    } else {
      continue;
    }
    b.dg = static_cast<int32_t>(dg);
    if (start > b.end) start = b.end;
    b.next = b.reported = start;
    b.speed = rec.rebuild_speed >= 16 ? 16 : rec.rebuild_speed >= 4 ? 4 : 1;
    vl_store(page->work_dg, static_cast<int16_t>(dg));
    vl_store(page->progress_end, b.end * 8);
    vl_store(page->progress_cur, start * 8);
    int count = 0;
    for (unsigned m = 0; m < g.members && b.kind == kBgRebuild; ++m) {
      if (b.targets & bit(m)) vl_store(page->rebuild_slots[count++], r.slot[m]);
    }
    vl_store(page->rebuild_count, count);
    dv::g_dg[dg].bg_kind = b.kind;
    if (b.kind == kBgNone || start >= b.end) {
      b.done = 1;
      vl_store_rel(page->progress_cur, b.end * 8);
    } else {
      vl_store_rel(dv::g_bg_running, 1u);
    }
  }
}

// One step of the background walk (primary warp 0). True when it did something.
VL_HD bool background_step(bool stopping) {
  if (vl_load_acq(dv::g_bg_running) == 0) return false;
  dv::BgPlan& b = dv::g_bg;
  const Geometry& g = dv::g_dg[b.dg].geo;
  bool busy = false;
  uint64_t lowest = b.next;
  unsigned inflight = 0;
  for (unsigned k = 0; k < b.speed; ++k) {
    uint32_t idx = kBgJobBase + k;
    ParityJob* j = job_at(idx);
    if (j->state == static_cast<uint32_t>(ParityJobState::kFree)) {
      if (stopping || b.next >= b.end) continue;
      start_job(j, b, b.next + b.offset);
      ++b.next;
      busy = true;
    }
    if (job_advance(j, idx, static_cast<unsigned>(dv::g_pd_qnr) - 1 + k)) {
      job_release(j);
      busy = true;
      continue;
    }
    ++inflight;
    if (j->row - b.offset < lowest) lowest = j->row - b.offset;
  }
  // Everything below the lowest walk step still in flight is done.
  for (unsigned m = 0; m < g.members && b.kind == kBgRebuild; ++m) {
    if (b.targets & bit(m)) vl_store_rel(dv::g_rebuilt_upto[dv::g_dg[b.dg].slot[m]], lowest + b.offset);
  }
  if (b.kind == kBgSync) vl_store_rel(dv::g_sync_upto[b.dg], lowest + b.offset);
  report(lowest);
  if (inflight == 0 && (stopping || b.next >= b.end)) {
    if (b.next >= b.end) b.done = 1;
    vl_store_rel(dv::g_bg_running, 0u);
  }
  return busy;
}

}  // namespace vorla::gpu
