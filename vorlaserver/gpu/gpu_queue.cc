// The secondary grid of the gpu_queue device module (its device variables: device_variables.def; its set-up
// kernels: setup_kernels.cc): the group-command state machine that serves the drive groups' submission
// queues, and the device entries of both persistent grids. Secondary warp g serves queue g + 1 of every
// active group: it fetches commands into its own slice of the command pool, drives each through its passes (direct
// member I/O for mirrored and striped blocks, one member command per run of adjacent member blocks;
// stripe jobs for RAID5/6 writes and reconstructing reads, several rows at once; member flushes for a
// flush) and posts the completions.
//
// Rules the host and the miniport rely on:
// - a command past the group's capacity, or a write to a read-only group, completes with DNR set;
// - a read that needs reconstruction into pages the kernels cannot reach (direct PRPs) completes with a
//   retryable status; the miniport resends it bounced;
// - a group Flush completes after every writable member acknowledged an NVMe Flush issued after all
//   earlier completed writes;
// - a write that leaves a block without a written copy, or a flush of a group that has lost data (a RAID0
//   member that cannot be written), completes with a write fault, never with success;
// - a command whose PRP entries do not describe its blocks (more blocks than a list page holds, a list
//   pointer where a page belongs or the reverse, a list shorter than the command) completes with DNR set
//   before anything is read or written;
// - once version_req changes nothing more is fetched; every fetched command completes (not started yet:
//   retryable status) before the warp finishes;
// - a completion entry is made visible before its status word, and never overruns the CQ head.
#include <cstring>

#include "vorlaserver/gpu/gpu_kernels.h"
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {
VL_HD void background_plan();  // background.cc

namespace {

// How far one step of a secondary warp goes: new commands fetched, states one command passes through, rows
// of a stripe pass started.
inline constexpr unsigned kFetchPerStep = 32;
inline constexpr int kAdvancesPerStep = 3;
inline constexpr int kStripeRowsPerStep = 8;
// A read whose member reads failed (members given up or timed out) takes its blocks from the remaining
// copies in a new pass, up to this many times.
inline constexpr unsigned kMaxReadRestarts = 4;
// Members of one command (RaidCmd::member_out).
inline constexpr unsigned kCmdMembers = 32;

// What submit and queue_run did with a member operation.
enum SubmitResult : int {
  kMemberAbsent = -1,  // the member's queue is gone: the member is given up
  kQueueBusy = 0,      // busy or full: try again later
  kQueued = 1,
  kListFull = 2,       // queue_run: no room left in the command's list page
};

VL_HD inline uint32_t bit(unsigned i) { return 1u << i; }
VL_HD inline CmdState state_of(const RaidCmd* c) { return static_cast<CmdState>(c->state); }
VL_HD inline void set_state(RaidCmd* c, CmdState s) { c->state = static_cast<uint32_t>(s); }
VL_HD inline const Geometry& geo(const RaidCmd* c) { return dv::g_dg[c->dg].geo; }

VL_HD void finish(RaidCmd* c, uint16_t status) {
  if (c->status == kStOk) c->status = status;
  if (c->counted) {
    c->counted = 0;
    vl_fetch_sub(dv::g_dg_writes[c->dg], 1u);
  }
  set_state(c, CmdState::kDone);
}

// Whether the group still has every block readable or reconstructible.
VL_HD bool group_alive(unsigned dg) {
  const Geometry& g = dv::g_dg[dg].geo;
  unsigned bad = 0;
  for (unsigned m = 0; m < g.members; ++m) bad += member_writable(dg, m) ? 0 : 1;
  if (g.mode == kRaid10) {
    for (unsigned m = 0; m < g.members / 2; ++m) {
      if (!member_writable(dg, m) && !member_writable(dg, g.members - 1 - m)) return false;
    }
    return true;
  }
  return bad <= static_cast<unsigned>(raid_level(g.mode).losses_survived(g.members));
}

// Gives up the operations of a command still outstanding on members past their own time-out; the others
// keep waiting. The drive may still carry out what was given up: a read then moves data into the
// command's pages (by the PRP list in its list page), so a read keeps its pages until that read is dead. (A
// late write or flush only reads memory, onto a member given up: it is rebuilt before it serves again.)
VL_HD void abandon_cmd(RaidCmd* c, uint32_t ci) {
  for (unsigned m = 0; m < kCmdMembers; ++m) {
    if (vl_load(c->member_out[m]) == 0) continue;
    unsigned slot = dv::g_dg[c->dg].slot[m];
    if (!member_overdue(slot, c->issue_ns)) continue;
    uint32_t tag = tag_for_cmd(ci, m);
    for (unsigned idx = slot * kQpPdQueues; idx < (slot + 1) * kQpPdQueues; ++idx) {
      for (unsigned k = 0; k < kCidPerQueue; ++k) {
        uint32_t& t = dv::g_cid_tag[idx * kCidPerQueue + k];
        uint32_t expected = tag;
        if (vl_load(t) == tag && vl_cas(t, expected, kTagDropped)) {
          vl_fetch_add(dv::g_dropped_out[slot], 1u);
          if (c->opc == nvme::kIoRead) c->dropped_slots |= bit(slot);
          vl_fetch_sub(dv::g_ops_inflight, 1u);
          vl_fetch_sub(c->member_out[m], 1u);
          vl_fetch_or(c->flags, kCmdErr | kCmdRetry);
          vl_fetch_sub(c->pending, 1u);
        }
      }
    }
    fail_slot(slot, kPdsMissing);
  }
}

// Queues one member operation of a command.
VL_HD SubmitResult submit(RaidCmd* c, uint32_t ci, unsigned member, uint8_t opc, uint64_t member_block, uint64_t prp1,
                 uint64_t prp2 = 0, uint32_t blocks = 1, uint8_t psdt = nvme::kPsdtPrp) {
  unsigned slot = dv::g_dg[c->dg].slot[member];
  MemberIo io{opc, member_block, prp1, prp2, tag_for_cmd(ci, member), blocks, psdt};
  vl_fetch_add(c->pending, 1u);
  vl_fetch_add(c->member_out[member], 1u);
  bool absent = false;
  if (member_submit(slot, c->q_index, io, &absent)) return kQueued;
  vl_fetch_sub(c->member_out[member], 1u);
  vl_fetch_sub(c->pending, 1u);
  if (!absent) return kQueueBusy;
  fail_slot(slot, kPdsMissing);
  return kMemberAbsent;
}

VL_HD bool cmd_pages_reachable(const RaidCmd* c) {
  for (uint32_t i = 0; i < c->nblocks; ++i) {
    if (phys_to_dev(cmd_page_phys(c, i)) == nullptr) return false;
  }
  return true;
}

// ---- flush ------------------------------------------------------------------------------------------
VL_HD void flush_issue(RaidCmd* c, uint32_t ci) {
  const Geometry& g = geo(c);
  for (; c->cursor < g.members; ++c->cursor) {
    if (!member_writable(c->dg, c->cursor)) {
      // A RAID0 member that cannot be written holds the only copy of its blocks: they are lost.
      if (g.mode == kRaid0) vl_fetch_or(c->flags, kCmdLost);
      continue;
    }
    if (submit(c, ci, c->cursor, nvme::kIoFlush, 0, 0) == kQueueBusy) return;
  }
  c->issue_ns = vl_live_ns();
  set_state(c, CmdState::kWait);
}

// ---- direct member I/O: RAID0/1/10 reads and writes, RAID5/6 reads of readable blocks -----------------
VL_HD bool mirror_locking(const RaidCmd* c) {
  return c->opc == nvme::kIoWrite && !is_parity_level(geo(c)) && geo(c).mode != kRaid0 &&
         dv::g_dg[c->dg].bg_kind != kBgNone;
}

// Remembers command blocks [first, end) of a read as not read by the direct pass.
VL_HD void mark_unread(RaidCmd* c, uint32_t first, uint32_t end) {
  if (c->recon_end == 0 || first < c->recon_first) c->recon_first = first;
  if (end > c->recon_end) c->recon_end = end;
}

// A read's block whose row has a requested block on a member that cannot serve it now: the stripe pass
// reads the row under its lock, each block the reconstruction needs once, so the direct pass leaves the
// row's blocks to it (read apart, they could predate a write the reconstruction sees).
VL_HD bool recon_row(const RaidCmd* c, uint64_t b) {
  const Geometry& g = geo(c);
  if (c->opc != nvme::kIoRead || !is_parity_level(g)) return false;
  const uint64_t row = b / g.data, first = row * g.data;
  for (unsigned i = 0; i < g.data; ++i) {
    const uint64_t x = first + i;
    if (x < c->slba || x - c->slba >= c->nblocks) continue;
    if (!member_readable(c->dg, position_member(g, row, i), row)) return true;
  }
  return false;
}

// ---- direct passes in member runs ----------------------------------------------------------------------
// A direct pass of more than one block walks the members one after another and sends each a command per
// run of member blocks that hold blocks of the group command (up to kMaxMemberBlocks), its pages given by
// PRP1, PRP2 or a PRP list in the command's list page. A read takes each block from one copy (the copy the
// walk of its member finds chosen), a write every writable copy. The list page's bitmap records the blocks
// queued; a last sweep serves each block the walks left out one at a time, exactly as a one-block pass
// would, so a member given up (or a rebuild moving on) in the middle of the walks never leaves a block
// unread or unaccounted.

// Rows of the command: the member blocks each member holds data of (RAID1: the group blocks).
VL_HD uint32_t span_rows(const RaidCmd* c) {
  const Geometry& g = geo(c);
  if (g.mode == kRaid1) return c->nblocks;
  return static_cast<uint32_t>((c->slba + c->nblocks - 1) / g.data - c->slba / g.data + 1);
}
// Member blocks a member walk visits: the rows, and for RAID10 the mirror half's rows after them.
VL_HD uint32_t span_len(const RaidCmd* c) { return geo(c).mode == kRaid10 ? 2 * span_rows(c) : span_rows(c); }
VL_HD uint64_t span_block(const RaidCmd* c, uint32_t o) {
  const Geometry& g = geo(c);
  if (g.mode == kRaid1) return c->slba + o;
  uint64_t first = c->slba / g.data;
  uint32_t rows = span_rows(c);
  if (g.mode == kRaid10 && o >= rows) return g.rows + first + (o - rows);
  return first + o;
}
// Whether member blocks o - 1 and o of a walk are neighbours on the member.
VL_HD bool span_adjacent(const RaidCmd* c, uint32_t o) { return geo(c).mode != kRaid10 || o != span_rows(c); }

// The group block and copy member m holds at member block mb; false when it is none of the command's.
VL_HD bool held_block(const RaidCmd* c, unsigned m, uint64_t mb, uint64_t* b, unsigned* copy) {
  const Geometry& g = geo(c);
  *copy = 0;
  switch (g.mode) {
    case kRaid1:
      *b = mb;
      *copy = m;
      break;
    case kRaid10:
      if (mb < g.rows) {
        *b = mb * g.members + m;
      } else {
        *b = (mb - g.rows) * g.members + (g.members - 1 - m);
        *copy = 1;
      }
      break;
    case kRaid5:
    case kRaid6: {
      unsigned pos = member_position(g, mb, m);
      if (pos >= g.data) return false;
      *b = mb * g.data + pos;
      break;
    }
    default: *b = mb * g.members + m;
  }
  return *b >= c->slba && *b - c->slba < c->nblocks;
}

// The copy a read takes block b from first: runs of kMaxMemberBlocks rows go to the copies in turn.
VL_HD unsigned preferred_copy(const Geometry& g, uint64_t b) {
  unsigned copies = copy_count(g);
  if (copies == 1) return 0;
  uint64_t row = g.mode == kRaid1 ? b : b / g.data;
  return static_cast<unsigned>((row / kMaxMemberBlocks) % copies);
}
// The copy a read of block b takes now: the first readable one from the preferred copy on; copies when none.
// A copy on a member that has been slow lately is taken only when no other copy is readable; a parity
// level's block on such a member is left to the stripe pass, which reconstructs it.
VL_HD unsigned chosen_copy(const RaidCmd* c, uint64_t b) {
  const Geometry& g = geo(c);
  unsigned copies = copy_count(g), pref = preferred_copy(g, b), slow = copies;
  for (unsigned k = 0; k < copies; ++k) {
    unsigned cp = (pref + k) % copies;
    Place pl = block_place(g, b, cp);
    if (!member_readable(c->dg, pl.member, pl.member_block)) continue;
    if (!member_avoid_reads(c->dg, pl.member)) return cp;
    if (slow == copies) slow = cp;
  }
  return is_parity_level(g) ? copies : slow;
}

VL_HD uint8_t* list_map(const RaidCmd* c) { return phys_to_dev(c->list_page); }
VL_HD bool block_queued(const RaidCmd* c, uint32_t i) { return list_map(c)[i / 8] & (1u << (i % 8)); }
VL_HD void mark_queued(RaidCmd* c, uint32_t i) { list_map(c)[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }

// Starts a pass over the command's blocks; in member runs when it has (or now gets) its list page.
VL_HD void begin_pass(RaidCmd* c, uint32_t ci) {
  c->cursor = c->copy_or_member = 0;
  c->copies_queued = 0;
  c->list_used = 0;
  if (c->opc == nvme::kIoFlush || c->nblocks < 2 || mirror_locking(c)) return;
  if (c->list_page == 0) {
    uint64_t page;
    if (!pages_alloc(1, &page, ci)) return;  // one block at a time this pass
    c->list_page = page;
  }
  memset(list_map(c), 0, kListMapBytes);
}

VL_HD bool runs_pass(const RaidCmd* c) { return c->list_page != 0; }

// Block i of the command is served by nothing the walks queued: a read takes it from any readable copy (a
// parity level reconstructs it when none is), a write that reached no copy has lost it. Returns false when
// a queue is busy (try again).
VL_HD bool sweep_block(RaidCmd* c, uint32_t ci, uint32_t i) {
  const Geometry& g = geo(c);
  uint64_t b = c->slba + i;
  if (c->opc != nvme::kIoRead) {
    vl_fetch_or(c->flags, kCmdLost);
    return true;
  }
  unsigned copies = copy_count(g), cp = recon_row(c, b) ? copies : chosen_copy(c, b);
  for (unsigned k = 0; k < copies && cp < copies; ++k) {
    Place pl = block_place(g, b, (cp + k) % copies);
    if (!member_readable(c->dg, pl.member, pl.member_block)) continue;
    SubmitResult r = submit(c, ci, pl.member, nvme::kIoRead, pl.member_block, cmd_page_phys(c, i));
    if (r == kQueueBusy) return false;
    if (r == kQueued) {
      mark_queued(c, i);
      return true;
    }
  }
  vl_fetch_or(c->flags, is_parity_level(g) ? kCmdRecon : kCmdErr);
  mark_unread(c, i, i + 1);
  return true;
}

// Every member of a parity group can serve row `row`.
VL_HD bool row_readable(unsigned dg, const Geometry& g, uint64_t row) {
  for (unsigned m = 0; m < g.members; ++m) {
    if (!member_readable(dg, m, row)) return false;
  }
  return true;
}

// The SGL of a run whose parity blocks (pages[e] == 0) the drive discards: a Data Block per stretch of
// physically adjacent pages, a Bit Bucket per stretch of parity blocks, written to list (two entries a
// descriptor). Returns the descriptors, or 0 when they need more than `room` entries.
VL_HD uint32_t build_bit_bucket_sgl(const uint64_t* pages, uint32_t k, uint64_t* list, uint32_t room) {
  uint32_t n = 0;
  nvme::SglDesc d{};
  for (uint32_t e = 0; e <= k; ++e) {
    const uint8_t id = e < k ? nvme::sgl_id(pages[e] != 0 ? nvme::kSglDataBlock : nvme::kSglBitBucket) : 0;
    if (e > 0 && e < k && id == d.id && (pages[e] == 0 || d.addr + d.len == pages[e])) {
      d.len += nvme::kPageSize;
      continue;
    }
    if (e > 0) {  // the stretch before ends here
      if (2 * (n + 1) > room) return 0;
      memcpy(list + 2 * n, &d, sizeof d);
      ++n;
    }
    if (e < k) {
      d = nvme::SglDesc{};
      d.addr = pages[e];
      d.len = nvme::kPageSize;
      d.id = id;
    }
  }
  return n;
}

// Queues the run of member m's blocks starting at walk offset o (a block it serves); *len gets how many
// walk offsets the run took.
VL_HD SubmitResult queue_run(RaidCmd* c, uint32_t ci, unsigned m, uint32_t o, uint32_t* len) {
  const bool read = c->opc == nvme::kIoRead;
  const uint32_t span = span_len(c);
  uint64_t pages[kMaxMemberBlocks] = {};
  uint32_t idx[kMaxMemberBlocks];
  const Geometry& g = geo(c);
  // A parity level's read passes over the member's parity blocks between its data blocks, in rows every
  // member can serve (a row with a member out has its parity read by the stripe pass, once): a drive that
  // takes SGL Bit Buckets reads them and drops them, any other moves them into the member's sink page.
  const unsigned slot = dv::g_dg[c->dg].slot[m] % kSlots;
  const bool bucket = dv::g_slot[slot].bit_bucket != 0;
  const uint64_t sink = bucket ? 0 : dv::g_sink_pages[slot];
  const bool bridge = read && is_parity_level(g) && (bucket || sink != 0);
  bool holes = false;  // a parity block the drive discards lies between the run's blocks
  uint32_t k = 0, used = 0;  // offsets taken; offsets up to the last block served
  for (; k < kMaxMemberBlocks && o + k < span; ++k) {
    if (k > 0 && !span_adjacent(c, o + k)) break;
    uint64_t mb = span_block(c, o + k), b;
    unsigned copy;
    if (!held_block(c, m, mb, &b, &copy)) {
      if (!bridge || member_position(g, mb, m) < g.data || !row_readable(c->dg, g, mb)) break;
      pages[k] = sink;
      idx[k] = kNoCmd;
      continue;
    }
    uint32_t i = static_cast<uint32_t>(b - c->slba);
    if (read && (block_queued(c, i) || chosen_copy(c, b) != copy || recon_row(c, b))) break;
    pages[k] = cmd_page_phys(c, i);
    idx[k] = i;
    holes = holes || (bucket && used < k);
    used = k + 1;
  }
  k = used;
  *len = k;
  const uint64_t off = kListMapBytes + uint64_t{c->list_used} * 8;
  uint64_t* list = reinterpret_cast<uint64_t*>(list_map(c) + off);
  uint64_t prp1 = pages[0], prp2 = k == 2 ? pages[1] : 0;
  uint32_t entries = k > 2 ? k - 1 : 0;  // list entries the command takes
  uint8_t psdt = nvme::kPsdtPrp;
  if (holes) {  // the data pointer: one Last Segment descriptor, the SGL in the list page
    const uint32_t descs = build_bit_bucket_sgl(pages, k, list, kListEntries - c->list_used);
    if (descs == 0) return kListFull;
    entries = 2 * descs;
    prp1 = c->list_page + off;
    prp2 = nvme::sgl_word2(descs * static_cast<uint32_t>(sizeof(nvme::SglDesc)), nvme::kSglLastSegment);
    psdt = nvme::kPsdtSgl;
  } else if (k > 2) {
    if (c->list_used + entries > kListEntries) return kListFull;
    for (uint32_t e = 1; e < k; ++e) list[e - 1] = pages[e];
    prp2 = c->list_page + off;
  }
  SubmitResult r = submit(c, ci, m, read ? nvme::kIoRead : nvme::kIoWrite, span_block(c, o), prp1, prp2, k, psdt);
  if (r != kQueued) return r;
  c->list_used += entries;
  for (uint32_t e = 0; e < k; ++e) {
    if (idx[e] != kNoCmd) mark_queued(c, idx[e]);
  }
  return kQueued;
}

// One step of a pass in member runs: copy_or_member is the member walked (once it reaches the member count:
// the sweep), cursor the walk offset (the sweep: the block).
VL_HD void runs_issue(RaidCmd* c, uint32_t ci) {
  const Geometry& g = geo(c);
  const bool read = c->opc == nvme::kIoRead;
  const uint32_t span = span_len(c);
  for (; c->copy_or_member < g.members; ++c->copy_or_member, c->cursor = 0) {
    unsigned m = c->copy_or_member;
    if (read ? false : !member_writable(c->dg, m)) continue;
    while (c->cursor < span) {
      uint64_t mb = span_block(c, c->cursor), b;
      unsigned copy;
      bool serve = held_block(c, m, mb, &b, &copy);
      if (serve && read) {
        serve = !block_queued(c, static_cast<uint32_t>(b - c->slba)) && chosen_copy(c, b) == copy && !recon_row(c, b);
      }
      if (!serve) {
        ++c->cursor;
        continue;
      }
      uint32_t len = 1;
      SubmitResult r = queue_run(c, ci, m, c->cursor, &len);
      if (r == kQueueBusy) return;
      if (r == kListFull) {  // the list page is full: the rest once these operations are back
        vl_fetch_or(c->flags, kCmdMore);
        c->issue_ns = vl_live_ns();
        set_state(c, CmdState::kWait);
        return;
      }
      if (r == kMemberAbsent) break;  // member gone: its blocks are left to the sweep
      c->cursor += len;
    }
  }
  for (; c->cursor < c->nblocks; ++c->cursor) {
    if (block_queued(c, c->cursor)) continue;
    if (!sweep_block(c, ci, c->cursor)) return;
  }
  c->issue_ns = vl_live_ns();
  set_state(c, CmdState::kWait);
}

VL_HD void direct_issue(RaidCmd* c, uint32_t ci) {
  if (runs_pass(c)) {
    runs_issue(c, ci);
    return;
  }
  const Geometry& g = geo(c);
  unsigned copies = copy_count(g);
  while (c->cursor < c->nblocks) {
    uint64_t b = c->slba + c->cursor;
    uint64_t page = cmd_page_phys(c, c->cursor);
    if (c->opc == nvme::kIoRead) {
      bool queued = false;
      const unsigned cp = recon_row(c, b) ? copies : chosen_copy(c, b);
      for (unsigned k = 0; k < copies && !queued && cp < copies; ++k) {
        Place pl = block_place(g, b, (cp + k) % copies);
        if (!member_readable(c->dg, pl.member, pl.member_block)) continue;
        SubmitResult r = submit(c, ci, pl.member, nvme::kIoRead, pl.member_block, page);
        if (r == kQueueBusy) return;
        queued = r == kQueued;
      }
      if (!queued) {
        vl_fetch_or(c->flags, is_parity_level(g) ? kCmdRecon : kCmdErr);
        mark_unread(c, c->cursor, c->cursor + 1);
      }
      ++c->cursor;
      continue;
    }
    // Write every writable copy; with a background job on the group, one row at a time under its lock.
    if (mirror_locking(c) && !(vl_load(c->flags) & kCmdLocked)) {
      uint64_t row = b / g.data;
      uint32_t bucket = lock_bucket(c->dg, row);
      if (!stripe_trylock(bucket)) return;
      c->lock_bucket = bucket;
      vl_fetch_or(c->flags, kCmdLocked);
    }
    for (; c->copy_or_member < copies; ++c->copy_or_member) {
      Place pl = block_place(g, b, c->copy_or_member);
      if (!member_writable(c->dg, pl.member)) continue;
      SubmitResult r = submit(c, ci, pl.member, nvme::kIoWrite, pl.member_block, page);
      if (r == kQueueBusy) return;
      if (r == kQueued) c->copies_queued = 1;
    }
    // No copy of the block could be written (members given up, failed or absent): the write is lost.
    if (!c->copies_queued) vl_fetch_or(c->flags, kCmdLost);
    c->copies_queued = 0;
    c->copy_or_member = 0;
    ++c->cursor;
    if (vl_load(c->flags) & kCmdLocked) break;  // wait for this row before the next
  }
  c->issue_ns = vl_live_ns();
  set_state(c, CmdState::kWait);
}

// Every block of a mirrored or striped write still has a writable copy.
VL_HD bool copies_alive(const RaidCmd* c) {
  const Geometry& g = geo(c);
  for (uint32_t i = 0; i < c->nblocks; ++i) {
    bool any = false;
    for (unsigned k = 0; k < copy_count(g) && !any; ++k) any = member_writable(c->dg, block_place(g, c->slba + i, k).member);
    if (!any) return false;
  }
  return true;
}

// All member operations of the pass are done. Members that answered one of them with an error: while the
// command has retries left the pass is issued again from its first block (true), with the stripe lock of a
// mirror write given back first; then those members are given up and the command goes on as after any
// member failure (RAID0 keeps its members and reports the error).
VL_HD bool retry_member_errors(RaidCmd* c, uint32_t ci) {
  uint32_t errs = vl_exchange(c->err_members, 0u);
  const uint32_t medium = vl_exchange(c->medium_members, 0u);
  if (errs == 0) return false;
  if (c->retries < kMemberRetries) {
    ++c->retries;
    if (vl_load(c->flags) & kCmdLocked) {
      stripe_unlock(c->lock_bucket);
      vl_fetch_and(c->flags, ~kCmdLocked);
    }
    vl_fetch_and(c->flags, ~kCmdMore);
    vl_store(c->member_status, uint16_t{0});
    begin_pass(c, ci);
    set_state(c, CmdState::kIssue);
    return true;
  }
  uint32_t f = kCmdErr;
  if (geo(c).mode != kRaid0) {
    for (unsigned m = 0; m < kCmdMembers; ++m) {
      if (!(errs & bit(m))) continue;
      // A medium error on a member the group cannot do without: the member stays, and the stripe pass
      // reads the blocks again or reconstructs them, or fails the rows that need the unreadable block.
      if ((medium & bit(m)) && keep_after_medium_error(c->dg, m)) continue;
      fail_slot(dv::g_dg[c->dg].slot[m], kPdsFailed);
    }
    f |= kCmdRetry;
  }
  vl_fetch_or(c->flags, f);
  return false;
}

// All member operations of the pass are done: decide what comes next.
VL_HD void after_wait(RaidCmd* c, uint32_t ci) {
  const Geometry& g = geo(c);
  uint32_t flags = vl_load_acq(c->flags);
  if (flags & kCmdMore) {  // the list page's entries are free again: the pass goes on
    vl_fetch_and(c->flags, ~kCmdMore);
    c->list_used = 0;
    set_state(c, CmdState::kIssue);
    return;
  }
  if (flags & kCmdLocked) {
    stripe_unlock(c->lock_bucket);
    vl_fetch_and(c->flags, ~kCmdLocked);
    if (c->cursor < c->nblocks) {
      set_state(c, CmdState::kIssue);
      return;
    }
  }
  if (c->opc == nvme::kIoFlush) {
    bool ok = g.mode == kRaid0 ? !(flags & (kCmdErr | kCmdLost)) : group_alive(c->dg);
    if (ok) {
      finish(c, kStOk);
    } else {
      finish(c, g.mode == kRaid0 && c->member_status ? c->member_status : kStWriteFault);
    }
    return;
  }
  if (c->opc == nvme::kIoWrite && (flags & kCmdLost)) {
    finish(c, kStWriteFault);
    return;
  }
  if (g.mode == kRaid0) {
    uint16_t failed = c->opc == nvme::kIoWrite ? kStWriteFault : kStDataLost;
    finish(c, (flags & kCmdErr) ? (c->member_status ? c->member_status : failed) : kStOk);
    return;
  }
  if (c->opc == nvme::kIoWrite) {  // RAID1/10 (RAID5/6 writes run as stripe jobs)
    finish(c, copies_alive(c) ? kStOk : kStWriteFault);
    return;
  }
  // Reads. A failed member read does not tell which block's page it left unfilled, so then every row is
  // read again by the stripe pass, whether or not its member was given up.
  if (is_parity_level(g) && (flags & (kCmdRecon | kCmdRetry))) {
    if (flags & kCmdRetry) {
      mark_unread(c, 0, c->nblocks);
      if (runs_pass(c)) memset(list_map(c), 0, kListMapBytes);  // no page counts as read
    }
    c->cursor = 0;
    vl_store(c->flags, 0u);
    set_state(c, CmdState::kStripes);
    return;
  }
  if ((flags & kCmdRetry) && c->attempts < kMaxReadRestarts) {
    ++c->attempts;
    vl_store(c->flags, 0u);
    begin_pass(c, ci);
    set_state(c, CmdState::kIssue);
    return;
  }
  finish(c, (flags & (kCmdErr | kCmdRetry)) ? kStDataLost : kStOk);
}

// ---- stripe jobs: RAID5/6 writes and reconstructing reads ---------------------------------------------
// Whether a read needs a stripe job for this row: a requested block the direct pass left unread, or one
// that is unreadable now. Readability alone does not tell: a rebuild may have passed the row since the
// direct pass skipped its block, and that block's page was never filled. A pass in member runs knows each
// block it read (its map, cleared when a member read failed); otherwise the unread range, which may span
// blocks that were read, tells.
VL_HD bool stripe_needs_recon(const RaidCmd* c, uint64_t row) {
  const Geometry& g = geo(c);
  uint64_t first = row * g.data;
  for (unsigned i = 0; i < g.data; ++i) {
    uint64_t b = first + i;
    if (b < c->slba || b >= c->slba + c->nblocks) continue;
    uint64_t k = b - c->slba;
    const bool unread = runs_pass(c) ? !block_queued(c, static_cast<uint32_t>(k))
                                     : k >= c->recon_first && k < c->recon_end;
    if (unread) return true;
    if (!member_readable(c->dg, position_member(g, row, i), row)) return true;
  }
  return false;
}

// Rows of a command whose blocks it writes whole, from `row` on: full rows run as one job of up to
// kMaxMemberBlocks rows (each member written once, by one command over all of them).
VL_HD uint32_t full_rows_from(const RaidCmd* c, uint64_t row, uint64_t last_row) {
  const Geometry& g = geo(c);
  uint32_t k = 0;
  while (k < kMaxMemberBlocks && row + k <= last_row && (row + k) * g.data >= c->slba &&
         (row + k + 1) * g.data <= c->slba + c->nblocks)
    ++k;
  return k;
}

// Whether a write leaves part of the row unwritten (the row's parity then needs what the row holds).
VL_HD bool row_partial(const RaidCmd* c, uint64_t row) {
  const Geometry& g = geo(c);
  return row * g.data < c->slba || (row + 1) * g.data > c->slba + c->nblocks;
}

// The stripe pass runs up to kCmdJobs jobs of the command at once, started in row order: a write's runs of
// full rows as jobs over several rows, every other row (the partial rows at either end, the rows of a read
// that need reconstruction) as a job of its own. A write's partial last row is started right after its
// first row: the reads of its old contents then reach the members' queues ahead of the writes of the full
// rows between, instead of waiting behind all of them. Each job takes its rows' stripe locks, so writes
// overlapping a row are never interleaved within it. A job's failure, a stop or pages the kernels cannot
// reach end the pass: nothing more is started, and the command completes once its running jobs are back.
//
// A write that ends inside its last row and has more rows, while other writes are in flight on the group,
// holds that row's job (it keeps the row's lock and reads nothing) while its other rows are being written:
// in a sequential stream the next write, in flight by then, brings the rest of the row, and the row is
// written once, whole (stripe_job.cc, take_mate). A write alone on its group reads its last row at once,
// beside its other rows. The hold ends when the rest has been started and written, after a failure, on a
// stop, and whenever another of its jobs waits for a lock (which may be one a held row of another command
// keeps).

// Renews for this step the hold of a write's job of its partial last row (see above; only a write whose
// last row is partial, `tail_partial`, has one): held while the command's other rows are still to start or
// running and none of its other jobs waits for a lock. Answers whether one of them does.
VL_HD bool renew_tail_hold(RaidCmd* c, uint32_t ci, bool stopping, bool tail_partial, bool others_writing,
                           uint64_t first_row, uint64_t last_row) {
  ParityJob* tail = nullptr;
  // Rows still to start: none once a job has failed (nothing more is started then).
  bool others_busy = c->stripe_status == kStOk && first_row + c->cursor < last_row, others_locking = false;
  for (unsigned k = 0; k < kCmdJobs && tail_partial; ++k) {
    ParityJob* j = job_at(cmd_job_index(ci, k));
    const uint32_t state = vl_load_acq(j->state);
    if (state == static_cast<uint32_t>(ParityJobState::kFree)) continue;
    if (j->row == last_row && j->nrows <= 1) {
      tail = j;
      continue;
    }
    others_busy = true;
    others_locking |= state == static_cast<uint32_t>(ParityJobState::kLocking);
  }
  if (tail) tail->hold = !stopping && others_writing && others_busy && !others_locking;
  return others_locking;
}

// Advances one of the command's started jobs; true while it runs. A job that is done is released, and its
// failure ends the pass.
VL_HD inline bool job_running(RaidCmd* c, ParityJob* j, uint32_t ji, bool write) {
  if (!job_advance(j, ji, c->q_index)) return true;
  if (j->result && c->stripe_status == kStOk) c->stripe_status = write ? kStWriteFault : kStDataLost;
  job_release(j);
  return false;
}

// Advances every started job of the command; answers how many still run.
VL_HD unsigned advance_jobs(RaidCmd* c, uint32_t ci, bool write) {
  unsigned running = 0;
  for (unsigned k = 0; k < kCmdJobs; ++k) {
    ParityJob* j = job_at(cmd_job_index(ci, k));
    if (vl_load_acq(j->state) == static_cast<uint32_t>(ParityJobState::kFree)) continue;
    if (job_running(c, j, cmd_job_index(ci, k), write)) ++running;
  }
  return running;
}

// A job lane of the command that is free; kCmdJobs when none is.
VL_HD unsigned free_job_lane(uint32_t ci) {
  unsigned lane = kCmdJobs;
  for (unsigned k = 0; k < kCmdJobs && lane == kCmdJobs; ++k) {
    if (vl_load_acq(job_at(cmd_job_index(ci, k))->state) == static_cast<uint32_t>(ParityJobState::kFree)) lane = k;
  }
  return lane;
}

// Sets up job j of command ci for `rows` rows from `row` (a write's blocks of them, or a read's) and hands
// it to the lock step.
VL_HD void open_job(ParityJob* j, const RaidCmd* c, uint32_t ci, uint64_t row, uint32_t rows) {
  const Geometry& g = geo(c);
  const bool write = c->opc == nvme::kIoWrite;
  uint64_t row_first = row * g.data;
  uint32_t mask = 0;
  for (unsigned i = 0; i < g.data; ++i) {
    uint64_t b = row_first + i;
    if (b >= c->slba && b < c->slba + c->nblocks) mask |= bit(i);
  }
  memset(j, 0, sizeof(ParityJob));
  j->cmd = ci;
  j->op = static_cast<uint8_t>(write ? ParityOp::kWrite : ParityOp::kReadRecon);
  j->dg = c->dg;
  j->mode = g.mode;
  j->members = g.members;
  j->data_count = g.data;
  j->parity_count = g.parity;
  j->row = row;
  j->nrows = static_cast<uint8_t>(rows);
  j->new_mask = write ? mask : 0;
  j->req_mask = write ? 0 : mask;
  // first_block: the command-relative index of data index 0 of this row (may be "negative" modulo 2^32;
  // only the indexes inside the command are ever used).
  j->first_block = static_cast<uint32_t>(row_first - c->slba);
  vl_store_rel(j->state, static_cast<uint32_t>(ParityJobState::kLocking));
}

// Starts jobs for the rows from the cursor on, while lanes are free and nothing has failed (see above); a
// write's early last-row job starts held when `tail_hold`. Answers how many of the started jobs still run.
VL_HD unsigned start_jobs(RaidCmd* c, uint32_t ci, bool stopping, uint64_t first_row, uint64_t last_row,
                          bool tail_partial, bool tail_hold) {
  const bool write = c->opc == nvme::kIoWrite;
  unsigned running = 0;
  for (int budget = kStripeRowsPerStep; budget > 0 && c->stripe_status == kStOk; --budget) {
    uint64_t row = first_row + c->cursor;
    if (row > last_row) break;
    if (write && c->tail_started && row == last_row) {  // started early
      ++c->cursor;
      continue;
    }
    const bool early_tail = tail_partial && !c->tail_started && row < last_row &&
                            (c->cursor > 0 || !row_partial(c, first_row));
    if (early_tail) row = last_row;
    if (!write && !stripe_needs_recon(c, row)) {
      ++c->cursor;
      continue;
    }
    if (stopping) {  // not started: the miniport sends the rest again after the restart
      c->stripe_status = kStRetry;
      break;
    }
    if (!write && !cmd_pages_reachable(c)) {
      c->stripe_status = kStRetry;
      break;
    }
    const unsigned lane = free_job_lane(ci);
    if (lane == kCmdJobs) break;
    uint32_t rows = write && !early_tail ? full_rows_from(c, row, last_row) : 0;
    if (rows < 2) rows = 1;
    uint32_t ji = cmd_job_index(ci, lane);
    ParityJob* j = job_at(ji);
    open_job(j, c, ci, row, rows);
    if (early_tail) {
      c->tail_started = 1;
      j->hold = tail_hold;
    } else {
      c->cursor += rows;
    }
    if (job_running(c, j, ji, write)) ++running;
  }
  return running;
}

// One step of the stripe pass (see above): the hold renewed, the started jobs advanced, more rows started;
// the command completes once no job runs and nothing more is to start.
VL_HD void stripes_step(RaidCmd* c, uint32_t ci, bool stopping) {
  const Geometry& g = geo(c);
  const bool write = c->opc == nvme::kIoWrite;
  uint64_t first_row = c->slba / g.data, last_row = (c->slba + c->nblocks - 1) / g.data;
  const bool tail_partial = write && first_row < last_row && row_partial(c, last_row);
  const bool others_writing = tail_partial && vl_load(dv::g_dg_writes[c->dg]) > 1;
  const bool others_locking = renew_tail_hold(c, ci, stopping, tail_partial, others_writing, first_row, last_row);
  unsigned running = advance_jobs(c, ci, write);
  running += start_jobs(c, ci, stopping, first_row, last_row, tail_partial,
                        !stopping && others_writing && !others_locking);
  if (running != 0) return;
  if (c->stripe_status != kStOk) {
    finish(c, c->stripe_status);
  } else if (first_row + c->cursor > last_row) {
    finish(c, kStOk);
  }
}

// ---- one command --------------------------------------------------------------------------------------
VL_HD void start(RaidCmd* c, uint32_t ci) {
  const Geometry& g = geo(c);
  c->cursor = c->copy_or_member = 0;
  if (c->opc == nvme::kIoFlush) {
    set_state(c, CmdState::kIssue);
  } else if (c->opc == nvme::kIoWrite && is_parity_level(g)) {
    if (!c->counted) {
      c->counted = 1;
      vl_fetch_add(dv::g_dg_writes[c->dg], 1u);
    }
    set_state(c, CmdState::kStripes);
  } else {
    begin_pass(c, ci);
    set_state(c, CmdState::kIssue);
  }
}

VL_HD void advance(RaidCmd* c, uint32_t ci, bool stopping) {
  switch (state_of(c)) {
    case CmdState::kStart:
      if (stopping) {
        finish(c, kStRetry);
      } else {
        start(c, ci);
      }
      return;
    case CmdState::kIssue:
      if (c->opc == nvme::kIoFlush) {
        flush_issue(c, ci);
      } else {
        direct_issue(c, ci);
      }
      return;
    case CmdState::kWait:
      if (vl_load_acq(c->pending) != 0) {
        abandon_cmd(c, ci);
        return;
      }
      if (retry_member_errors(c, ci)) return;
      after_wait(c, ci);
      return;
    case CmdState::kStripes:
      stripes_step(c, ci, stopping);
      return;
    default:
      return;
  }
}

// ---- group queues ---------------------------------------------------------------------------------------
VL_HD QueuePairDesc& dg_qp(unsigned dg, unsigned q_index) { return dv::nvme_qps[kQpDgBase + dg * kQpDgQueues + q_index]; }

// Checks the data pointers of a read or write against the ring's rules and resolves its PRP list: one
// block has PRP1 only, two have the second page in PRP2, three or more a PRP-list page (allocator address
// with the node + 1 in the low bits) holding the addresses of pages 2..n. Nothing read from the ring is
// trusted: the block count is bounded by what one list page describes, and every list entry the command
// uses must be a page address.
VL_HD bool prps_valid(RaidCmd* c) {
  const bool list = (c->prp2 & kPageOffsetMask) != 0;
  if (c->nblocks > kMaxCmdBlocks) return false;
  if (c->nblocks == 2) return !list;
  if (c->nblocks < 2) return true;
  if (!list) return false;  // would make PRP2 every page after the first
  int64_t delta;  // the driver's kernel-view offset of the pools (bytes 20..27 of the pool record)
  memcpy(&delta, dv::dma_pool.unread, sizeof delta);
  uint64_t list_phys = (c->prp2 & ~kPageOffsetMask) - static_cast<uint64_t>(delta);
  const uint64_t* entries = reinterpret_cast<const uint64_t*>(phys_to_dev(list_phys));
  if (entries == nullptr) return false;
  for (uint32_t i = 0; i + 1 < c->nblocks; ++i) {
    uint64_t e = entries[i];
    if (e == 0 || (e & kPageOffsetMask) != 0) return false;  // the list ends before the command does
  }
  c->list_dptr = reinterpret_cast<uint64_t>(entries);
  return true;
}

// Validates a fetched command; false when it completes at once (status set).
VL_HD bool accept(RaidCmd* c) {
  const DgRuntime& r = dv::g_dg[c->dg];
  if (c->opc == nvme::kIoFlush) return true;
  if (c->opc != nvme::kIoRead && c->opc != nvme::kIoWrite) {
    finish(c, kStInvalidOpcode);
    return false;
  }
  uint64_t cap = r.geo.capacity;
  if (c->nblocks > cap || c->slba > cap - c->nblocks) {
    finish(c, kStOutOfRange);
    return false;
  }
  if (c->opc == nvme::kIoWrite && r.read_only) {
    finish(c, kStWriteProtected);
    return false;
  }
  if (!prps_valid(c)) {
    finish(c, kStInvalidField);
    return false;
  }
  // Parity must be computed from the new data, so a RAID5/6 write needs pages the kernels can read.
  if (c->opc == nvme::kIoWrite && is_parity_level(r.geo) && !cmd_pages_reachable(c)) {
    finish(c, kStInvalidField);
    return false;
  }
  return true;
}

VL_HD int free_cmd(uint32_t base) {
  for (uint32_t i = 0; i < kCmdsPerWarp; ++i) {
    if (state_of(cmd_at(base + i)) == CmdState::kFree) return static_cast<int>(i);
  }
  return -1;
}

// Fetches new commands of queue q_index + 1 of every active group; returns how many.
VL_HD unsigned fetch(uint32_t base, unsigned q_index, unsigned budget) {
  unsigned n = 0;
  for (unsigned dg = 0; dg < kGroups; ++dg) {
    if (!dv::g_dg[dg].active) continue;
    QueuePairDesc& qp = dg_qp(dg, q_index);
    if (qp.valid != 1) continue;
    uint32_t tail = vl_load_acq(*reinterpret_cast<uint32_t*>(qp.sq_db_d)) & 0xFFFFu;
    if (tail >= kQpDgEntries) continue;
    auto* sq = reinterpret_cast<const nvme::Sqe*>(qp.sq_addr_d);
    while (qp.k_sq_pos != tail && n < budget) {
      int slot = free_cmd(base);
      if (slot < 0) return n;
      RaidCmd* c = cmd_at(base + slot);
      nvme::Sqe e;
      memcpy(&e, &sq[qp.k_sq_pos], sizeof e);
      qp.k_sq_pos = (qp.k_sq_pos + 1) % kQpDgEntries;
      memset(c, 0, sizeof(RaidCmd));
      c->dg = static_cast<uint8_t>(dg);
      c->q_index = static_cast<uint8_t>(q_index);
      c->opc = e.opc;
      c->cid = e.cid;
      c->prp1 = e.prp1;
      c->prp2 = e.prp2;
      c->slba = (uint64_t{e.cdw11} << 32) | e.cdw10;
      c->nblocks = (e.cdw12 & 0xFFFFu) + 1;
      set_state(c, CmdState::kStart);
      accept(c);
      ++n;
    }
  }
  return n;
}

// A write that completed while members of its group were given up in this run: those members missed it.
// A parity group that lost more members than it can spare takes no more writes, not even to blocks whose
// own members are left: the members given up with it then hold every write the host was told is written.
// (A RAID0 or mirror member holds only its own blocks: a write to the members left stands.)
VL_HD void note_missed_write(RaidCmd* c) {
  if (c->status != kStOk || c->opc == nvme::kIoRead || c->opc == nvme::kIoFlush) return;
  if (!group_alive(c->dg) && is_parity_level(dv::g_dg[c->dg].geo)) c->status = kStWriteFault;
  const uint32_t failed = vl_load(dv::failed_pd_mask);
  if (failed == 0) return;
  const DgRuntime& r = dv::g_dg[c->dg];
  uint32_t missed = 0;
  for (unsigned m = 0; m < r.geo.members; ++m) missed |= failed & bit(r.slot[m]);
  if (missed != 0) vl_fetch_or(dv::ipc->missed_write_slots, missed);
}

// Posts the completion of a finished command; false when the completion queue is full.
VL_HD bool post(RaidCmd* c) {
  note_missed_write(c);
  QueuePairDesc& qp = dg_qp(c->dg, c->q_index);
  uint32_t head = vl_load_acq(*reinterpret_cast<uint32_t*>(qp.cq_db_d)) & 0xFFFFu;
  uint32_t tail = qp.k_cq_pos;
  if ((tail + 1) % kQpDgEntries == head % kQpDgEntries) return false;
  auto* cq = reinterpret_cast<nvme::Cqe*>(qp.cq_addr_d);
  uint16_t phase = (qp.k_cq_wraps & 1u) ? 0 : 1;
  nvme::Cqe& e = cq[tail];
  vl_store(e.dw0, 0u);
  vl_store(e.dw1, 0u);
  vl_store(e.sqhd, static_cast<uint16_t>(qp.k_sq_pos));
  vl_store(e.sqid, static_cast<uint16_t>(c->q_index + 1));
  vl_store(e.cid, c->cid);
  vl_fence_system();
  vl_store_rel(e.status, static_cast<uint16_t>((c->status & 0xFFFEu) | phase));
  if (++tail == kQpDgEntries) {
    tail = 0;
    ++qp.k_cq_wraps;
  }
  qp.k_cq_pos = tail;
  uint32_t* notify = vl_load(dv::cpl_notify_page);
  if (notify != nullptr)
    vl_fetch_or(notify[c->q_index / kNotifyProcsPerWord], 1u << (c->q_index % kNotifyProcsPerWord));
  return true;
}

}  // namespace

// ---- shared with the stripe jobs ------------------------------------------------------------------------
VL_HD uint64_t cmd_page_phys(const RaidCmd* c, uint32_t i) {
  if (i == 0) return c->prp1 & ~kPageOffsetMask;
  if (c->nblocks == 2 || (c->prp2 & kPageOffsetMask) == 0) return c->prp2;
  const uint64_t* list = reinterpret_cast<const uint64_t*>(c->list_dptr);
  return list[i - 1];
}

VL_HD void complete_cmd_op(uint32_t tag, unsigned slot, uint16_t status) {
  RaidCmd* c = cmd_at(tag & 0xFFFFFFu);
  unsigned member = (tag >> 24) & 0x3Fu;
  if (!nvme::status_ok(status)) {
    // The pass is issued again (retry_member_errors) before the member is given up.
    uint16_t none = 0;
    vl_cas(c->member_status, none, status);
    vl_fetch_or(c->err_members, 1u << (member & 31u));
    if (medium_error(status)) vl_fetch_or(c->medium_members, 1u << (member & 31u));
    vl_fetch_add(dv::ipc->pd_dma_errors[slot], 1u);
  }
  vl_fetch_sub(c->member_out[member], 1u);
  vl_fetch_sub(c->pending, 1u);
}

// ---- secondary grid ---------------------------------------------------------------------------------------
VL_HD bool secondary_warp_step(WarpContext& w) {
  IPCPage* page = dv::ipc;
  unsigned g = w.block * kSecondaryWarpsPerBlock + w.warp;
  if (g >= kSecondaryWarps) return false;
  vl_store(page->secondary_stamps[g], 0u);
  w.idle = 0;
  if (vl_load(page->assert_code) != 0) {
    idle_wait(w);
    return true;
  }
  if (w.state[0] & 1u) return false;  // finished for this run
  bool stopping = stop_requested();
  uint32_t base = g * kCmdsPerWarp;
  // Commands of this warp's slice not free: only this warp takes and frees them, so the count it keeps
  // lets an idle warp skip the slice (a scan touches 32 KiB).
  uint64_t& held = w.state[1];
  unsigned active = 0, progressed = 0;
  // New commands first: they start and issue their member commands within this step.
  if (!stopping && static_cast<int>(g) < dv::g_cpunr) {
    unsigned fetched = fetch(base, g, kFetchPerStep);
    held += fetched;
    progressed += fetched;
  }
  for (uint32_t i = 0; held != 0 && i < kCmdsPerWarp; ++i) {
    RaidCmd* c = cmd_at(base + i);
    CmdState s = state_of(c);
    if (s == CmdState::kFree) continue;
    ++active;
    // A command advances until it waits (a new one: started, then issued), a few states at most per step.
    for (int steps = 0; steps < kAdvancesPerStep && s != CmdState::kDone; ++steps) {
      advance(c, base + i, stopping);
      const CmdState next = state_of(c);
      if (next == s) break;
      s = next;
    }
    if (s == CmdState::kDone && c->dropped_slots != 0) {
      // Operations given up on a drive may still move data into this command's pages: it completes once
      // they are dead (answered, or the drive's queues reset), so its pages are not handed on before.
      for (unsigned sl = 0; sl < kSlots; ++sl) {
        if ((c->dropped_slots & bit(sl)) && slot_quiet(sl)) c->dropped_slots &= ~bit(sl);
      }
      if (c->dropped_slots != 0) continue;
    }
    if (s == CmdState::kDone && post(c)) {
      if (c->list_page != 0) page_free(c->list_page);
      c->list_page = 0;
      set_state(c, CmdState::kFree);
      --active;
      ++progressed;
    }
  }
  held = active;
  if (stopping && held == 0) {
    w.state[0] |= 1u;
    vl_fetch_add(dv::g_secondary_stopped, 1u);
    return false;
  }
  if (!progressed) {
    if (active) {
      inflight_wait(w);
    } else {
      idle_wait(w);
    }
  }
  return true;
}

}  // namespace vorla::gpu


#if defined(__CUDACC__)
// Device entries of the two persistent grids, by the names the host launches them by. A persistent warp's
// step runs on its first lane; the other lanes wait to share the block work of its steps (parity, copies,
// compares) and leave once the step loop has ended. The launch bounds hold the registers to what a block of
// the grid's size can have (1024 threads: 64 each), so the grids can be launched at their sizes.
namespace vg = vorla::gpu;

template <bool (*Step)(vg::WarpContext&)>
__device__ void run_persistent_warp(int arg) {
  extern __shared__ unsigned char vl_shared[];
  if ((threadIdx.x & 31u) != 0) {
    vg::warp_lanes_serve();
    return;
  }
  vg::WarpContext w{};
  w.block = blockIdx.x;
  w.warp = threadIdx.x / 32;
  w.grid_blocks = gridDim.x;
  w.arg = arg;
  w.shared = vl_shared;
  while (Step(w)) {
  }
  vg::warp_lanes_release();
}

__global__ void __launch_bounds__(vg::kPrimaryWarpsPerBlock * 32) gpu_nvme_main(int pd_qnr) {
  run_persistent_warp<vg::primary_warp_step>(pd_qnr);
}
__global__ void __launch_bounds__(vg::kSecondaryWarpsPerBlock * 32) gpu_k2(int cpunr) {
  run_persistent_warp<vg::secondary_warp_step>(cpunr);
}
#endif
