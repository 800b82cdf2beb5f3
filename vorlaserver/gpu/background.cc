// The background job of a run: initialisation (zeroing, or computing parity and mirror copies from the
// data), resynchronisation after an unclean shutdown, the rebuild of replaced members (also in a rescued
// group, from its whole members), and the consistency check of an optimal (or partially degraded) group
// whose record carries a policy. At most one group has one per run: the first active group, by id, whose
// state asks for one. The job walks the member blocks in order with up to rebuild_speed (1, 4 or 16)
// stripe jobs in flight and publishes the completed prefix in member sectors: progress_cur, with
// progress_end the end of the walk and work_dg the group. progress_cur == progress_end tells the host the
// work is done. Rebuilt rows become readable on the rebuilding members at once; rows written by the
// group's commands while the job runs are serialised with it through the stripe locks.
//
// A check reports what it finds through the event list the host fetches (cc_event_list, cc_event_nr): the
// kernels append only while the host has nothing pending (cc_events_pending == 0), then publish the batch
// with a system fence and set the flag; the host clears list and count before it clears the flag. Found
// events wait in g_cc_ev meanwhile, and the published progress never passes a row whose event is still
// waiting, so a restart from that position finds it again. Under the stop-on-error policy the walk stops
// at the first inconsistency.
//
// A rebuild job that cannot rebuild its row (a block it needs is answered with a medium error and the group
// has no redundancy left to do without it) leaves the row open: the walk goes on, the row stays invalid on
// the members being rebuilt (rebuild_row_open) although the rebuild position passes it, the published
// progress stops below the lowest open row, and once the walk is through, the open rows are walked again
// every kOpenRetryNs until each is written. Nothing new is stored: the progress the host keeps as the
// members' rebuild position makes a restart walk the open rows again.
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
  uint8_t halted;    // check under stop-on-error: stopped at an inconsistency
  uint8_t reserved2[3];
  uint32_t ev_count;  // check: events waiting in g_cc_ev
  uint64_t ev_low;    // check: lowest row of a waiting event
  uint8_t retrying;   // rebuild: the walk is through; it walks the open rows again
  uint8_t reserved3[7];
  uint64_t retry_at;  // rebuild: running time of the next walk over the open rows (0: none planned)
};
VL_DEVVAR(BgPlan, g_bg);

inline constexpr unsigned kCcEvBuffer = 1024;
inline constexpr uint64_t kOpenRetryNs = 2'000'000'000ull;
VL_DEVVAR_ARRAY(uint64_t, g_cc_ev, kCcEvBuffer);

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
  j->op = static_cast<uint8_t>(b.kind == kBgZero    ? ParityOp::kZero
                               : b.kind == kBgSync  ? ParityOp::kSync
                               : b.kind == kBgCheck ? ParityOp::kCheck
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

// Turns a finished check job's findings into waiting events (place: the stripe number for RAID5/6, the
// group block for RAID1/10).
VL_HD void collect_check(dv::BgPlan& b, const ParityJob* j) {
  const Geometry& g = dv::g_dg[b.dg].geo;
  if (j->result != 0 || j->cc_found == 0) return;
  uint64_t kind = !j->cc_fixed ? kCceFoundInconsistent : is_parity_level(g) ? kCceRepaired : kCceForceResynced;
  for (unsigned k = 0; k < 32; ++k) {
    if (!(j->cc_found & bit(k)) || b.ev_count >= dv::kCcEvBuffer) continue;
    uint64_t place = g.mode == kRaid10 ? j->row * g.data + k : j->row;
    dv::g_cc_ev[b.ev_count++] = cc_event(kind, place);
  }
  if (j->row < b.ev_low) b.ev_low = j->row;
  if (kind == kCceFoundInconsistent && dv::g_dg[b.dg].cc_policy == kCcpStopOnError) b.halted = 1;
}

// Hands the waiting events to the host when it has none pending. True when it published some.
VL_HD bool publish_events(dv::BgPlan& b) {
  IPCPage* page = dv::ipc;
  if (b.ev_count == 0 || vl_load_acq(page->cc_events_pending) != 0) return false;
  uint32_t n = vl_load(dv::cc_event_nr);
  if (n > kCcEventMax) n = kCcEventMax;
  uint32_t room = kCcEventMax - n, k = b.ev_count < room ? b.ev_count : room;
  for (uint32_t i = 0; i < k; ++i) vl_store(dv::cc_event_list[n + i], dv::g_cc_ev[i]);
  for (uint32_t i = k; i < b.ev_count; ++i) dv::g_cc_ev[i - k] = dv::g_cc_ev[i];
  b.ev_count -= k;
  if (b.ev_count == 0) b.ev_low = ~uint64_t{0};
  vl_store(dv::cc_event_nr, n + k);
  vl_fence_system();
  vl_store_rel(page->cc_events_pending, uint16_t{1});
  return k != 0;
}

// ---- rows the rebuild holds open (only the clock warp changes them) ----------------------------------------
// A range is changed only so that every row it held stays held until the rebuild has written it: ranges
// grow, and a row leaves only after its job wrote it (a split adds the upper part before it cuts the lower).
VL_HD inline bool range_empty(uint32_t i) { return dv::g_open_first[i] >= dv::g_open_end[i]; }

VL_HD void open_add(uint64_t row) {
  const uint32_t n = dv::g_open_count;
  uint32_t free_at = n, near = n;
  uint64_t near_gap = ~uint64_t{0};
  for (uint32_t i = 0; i < n; ++i) {
    if (range_empty(i)) {
      free_at = free_at == n ? i : free_at;
      continue;
    }
    uint64_t first = dv::g_open_first[i], end = dv::g_open_end[i];
    if (row >= first && row < end) return;
    uint64_t gap = row < first ? first - row : row - end + 1;
    if (gap < near_gap) near_gap = gap, near = i;
  }
  if (near_gap > 1 && (free_at < n || n < kOpenRangesMax)) {
    // A range of its own: its end first, so that a reader never sees more than the row and what it held.
    vl_store(dv::g_open_end[free_at], row + 1);
    vl_store(dv::g_open_first[free_at], row);
    if (free_at == n) vl_store_rel(dv::g_open_count, n + 1);
    return;
  }
  if (row < dv::g_open_first[near]) {
    vl_store_rel(dv::g_open_first[near], row);
  } else {
    vl_store_rel(dv::g_open_end[near], row + 1);
  }
}

VL_HD void open_remove(uint64_t row) {
  const uint32_t n = dv::g_open_count;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t first = dv::g_open_first[i], end = dv::g_open_end[i];
    if (row < first || row >= end) continue;
    if (row == first) {
      vl_store_rel(dv::g_open_first[i], row + 1);
    } else if (row + 1 == end) {
      vl_store_rel(dv::g_open_end[i], row);
    } else {
      uint32_t at = n;
      for (uint32_t k = 0; k < n && at == n; ++k) at = range_empty(k) ? k : n;
      if (at == n && n >= kOpenRangesMax) continue;  // no room to split: the row stays open for now
      vl_store(dv::g_open_end[at], end);
      vl_store(dv::g_open_first[at], row + 1);
      if (at == n) vl_store_rel(dv::g_open_count, n + 1);
      vl_store_rel(dv::g_open_end[i], row);
    }
  }
}

// The first open row at or after `from`; ~0 when none.
VL_HD uint64_t open_next(uint64_t from) {
  uint64_t best = ~uint64_t{0};
  for (uint32_t i = 0; i < dv::g_open_count; ++i) {
    if (range_empty(i) || dv::g_open_end[i] <= from) continue;
    uint64_t r = dv::g_open_first[i] > from ? dv::g_open_first[i] : from;
    if (r < best) best = r;
  }
  return best;
}

// Tells the host the open rows the walk is through with (a row past them is written, so they grow no more),
// as ranges of adjacent rows: how many, and the lowest kIpcOpenRanges of them, in order.
VL_HD void open_publish(uint64_t walked) {
  uint64_t first[kOpenRangesMax], end[kOpenRangesMax];
  uint32_t n = 0;
  for (uint32_t i = 0; i < dv::g_open_count; ++i) {  // by first row
    if (range_empty(i)) continue;
    uint32_t at = n++;
    for (; at > 0 && first[at - 1] > dv::g_open_first[i]; --at) first[at] = first[at - 1], end[at] = end[at - 1];
    first[at] = dv::g_open_first[i];
    end[at] = dv::g_open_end[i];
  }
  uint32_t merged = 0;  // touching and overlapping ranges joined
  for (uint32_t i = 0; i < n; ++i) {
    if (merged > 0 && first[i] <= end[merged - 1]) {
      if (end[i] > end[merged - 1]) end[merged - 1] = end[i];
      continue;
    }
    first[merged] = first[i];
    end[merged] = end[i];
    ++merged;
  }
  IPCPage* page = dv::ipc;
  uint32_t count = 0;
  for (uint32_t i = 0; i < merged && end[i] < walked; ++i, ++count) {
    if (count >= static_cast<uint32_t>(kIpcOpenRanges)) continue;
    vl_store(page->open_ranges[count][0], first[i]);
    vl_store(page->open_ranges[count][1], end[i]);
  }
  vl_store_rel(page->open_range_count, count);
}

// A member every block of which can be read as it stands.
VL_HD bool member_fully_readable(const DgRuntime& r, unsigned m) {
  return r.state[m] == kPdsOnline || (r.state[m] == kPdsRebuild && dv::g_rebuilt_upto[r.slot[m]] == ~uint64_t{0});
}

// A rescued group rebuilds its members only from members that are whole: rescue mode lets a group run with
// fewer, and a rebuild from those would write guesses onto the member.
VL_HD bool rescue_rebuild_possible(const DgRuntime& r, uint32_t targets) {
  const Geometry& g = r.geo;
  unsigned whole = 0, count = 0;
  for (unsigned m = 0; m < g.members; ++m) {
    if (targets & bit(m)) {
      ++count;
      if (g.mode == kRaid10 && !(member_fully_readable(r, g.members - 1 - m) && !(targets & bit(g.members - 1 - m))))
        return false;
    } else if (member_fully_readable(r, m)) {
      ++whole;
    } else if (is_parity_level(g)) {
      return false;
    }
  }
  if (g.mode == kRaid0) return false;
  if (is_parity_level(g)) return count <= g.parity;
  return whole > 0;
}

}  // namespace

VL_HD void background_plan() {
  IPCPage* page = dv::ipc;
  dv::BgPlan& b = dv::g_bg;
  b = dv::BgPlan{};
  b.dg = -1;
  b.ev_low = ~uint64_t{0};
  dv::g_open_dg = -1;
  dv::g_open_count = 0;
  vl_store(page->open_range_count, 0u);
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
    } else if (rec.cc_policy != kCcpNone && (rec.state == kDgsOptimal || rec.state == kDgsPartiallyDegraded)) {
      b.kind = g.mode == kRaid0 ? kBgNone : kBgCheck;  // nothing to compare on RAID0: done at once
      b.end = g.rows;
      start = rec.sync_pos == ~uint64_t{0} ? g.rows : rec.sync_pos / 8;
      dv::g_dg[dg].cc_policy = rec.cc_policy;
    } else if (rec.state == kDgsRecovery || rec.state == kDgsRescue) {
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
      if (rec.state == kDgsRescue && !rescue_rebuild_possible(r, b.targets)) continue;
    } else {
      continue;
    }
    b.dg = static_cast<int32_t>(dg);
    if (b.kind == kBgRebuild) dv::g_open_dg = static_cast<int32_t>(dg);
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
  if (vl_load_acq(dv::g_bg_running) == 0) {
    vl_store(dv::g_bg_inflight, 0u);
    return false;
  }
  dv::BgPlan& b = dv::g_bg;
  const Geometry& g = dv::g_dg[b.dg].geo;
  bool busy = false;
  uint64_t lowest = ~uint64_t{0};  // the lowest walk step still in flight, else the next to start
  unsigned inflight = 0;
  const bool check = b.kind == kBgCheck, rebuild = b.kind == kBgRebuild;
  for (unsigned k = 0; k < b.speed; ++k) {
    uint32_t idx = kBgJobBase + k;
    ParityJob* j = job_at(idx);
    if (j->state == static_cast<uint32_t>(ParityJobState::kFree)) {
      // A check starts a row only with room for all the events its jobs may still find.
      bool room = !check || (!b.halted && b.ev_count + 32 * b.speed <= dv::kCcEvBuffer);
      if (b.retrying && b.next < b.end) {  // a walk over the open rows passes the others
        uint64_t open = open_next(b.next);
        b.next = open < b.end ? open : b.end;
      }
      if (stopping || b.next >= b.end || !room) continue;
      start_job(j, b, b.next + b.offset);
      ++b.next;
      busy = true;
    }
    if (job_advance(j, idx, static_cast<unsigned>(dv::g_pd_qnr) - 1 + k)) {
      if (check) collect_check(b, j);
      if (rebuild && j->result != 0) {
        open_add(j->row);
      } else if (rebuild && rebuild_row_open(static_cast<unsigned>(b.dg), j->row)) {
        open_remove(j->row);
      }
      job_release(j);
      busy = true;
      continue;
    }
    ++inflight;
    if (j->row - b.offset < lowest) lowest = j->row - b.offset;
  }
  // A job may start and finish in one step (a row with nothing to read): the walk is past it then.
  if (b.next < lowest) lowest = b.next;
  // Everything below the lowest walk step still in flight is done (but the open rows). A walk over the
  // open rows leaves the position where the first walk left it: at the end.
  for (unsigned m = 0; m < g.members && rebuild && !b.retrying; ++m) {
    if (b.targets & bit(m)) vl_store_rel(dv::g_rebuilt_upto[dv::g_dg[b.dg].slot[m]], lowest + b.offset);
  }
  if (b.kind == kBgSync) vl_store_rel(dv::g_sync_upto[b.dg], lowest + b.offset);
  if (check) {
    busy |= publish_events(b);
    if (b.ev_low < lowest) lowest = b.ev_low;
  }
  uint64_t open = ~uint64_t{0};
  if (rebuild) {
    if (b.retrying) lowest = b.end;
    open_publish(lowest == b.end ? ~uint64_t{0} : lowest);
    open = open_next(0);
    if (open < lowest) lowest = open;
  }
  report(lowest);
  vl_store(dv::g_bg_inflight, inflight);
  // Waiting events keep the walk alive until the host takes them, except on a stop: the host restarts
  // the check from the reported position, which lies at or before them.
  bool walked = b.next >= b.end || (check && b.halted);
  if (inflight == 0 && walked && !stopping && open != ~uint64_t{0}) {
    // Open rows: walked again after a pause (a medium error may pass; a drive remaps a block written over).
    const uint64_t now = vl_live_ns();
    b.retrying = 1;
    if (b.retry_at == 0) {
      b.retry_at = now + dv::kOpenRetryNs;
    } else if (now >= b.retry_at) {
      b.retry_at = 0;
      b.next = open;
      busy = true;
    }
    return busy;
  }
  if (inflight == 0 && (stopping || (walked && b.ev_count == 0))) {
    if (b.next >= b.end && !b.halted && b.ev_count == 0 && open == ~uint64_t{0}) b.done = 1;
    vl_store_rel(dv::g_bg_running, 0u);
  }
  return busy;
}

}  // namespace vorla::gpu
