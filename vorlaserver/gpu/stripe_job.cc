// Stripe jobs: everything that must see a stripe whole runs as one ParityJob under the stripe's lock:
// RAID5/6 writes (full stripe, read-modify-write, reconstruct-write, degraded), reads that reconstruct
// lost blocks, and the background rebuild, resynchronisation, zeroing and consistency check of one row
// (for every level).
//
// A job plans from the members' state at the moment it holds the lock, reads what it needs, computes,
// writes, and re-plans when a read fails (an operation the drive answers with an error is first issued
// again a few times; then the failing member is given up, so the new plan treats its block as lost). Every write pass writes blocks computed from the whole stripe's contents, so when a
// member fails in the middle of a write the surviving blocks still form a stripe whose lost blocks
// reconstruct to the new data: a later degraded read never returns wrong data.
#include "vorlaserver/gpu/kernel_state.h"

namespace vorla::gpu {

namespace {

enum Pass : uint8_t { kPlan = 0, kRead = 1, kWrite = 2 };
enum Strategy : uint8_t { kFull = 1, kRmw = 2, kRcw = 3, kDegraded = 4 };

VL_HD inline unsigned popcount32(uint32_t x) {
  unsigned n = 0;
  for (; x; x &= x - 1) ++n;
  return n;
}
VL_HD inline uint32_t bit(unsigned i) { return 1u << i; }

VL_HD inline const Geometry& geo_of(const ParityJob* j) { return dv::g_dg[j->dg].geo; }
VL_HD inline bool mirror_job(const ParityJob* j) { return !is_parity_level(geo_of(j)); }

// Positions of a job: a parity level's stripe positions (data, P, Q); a mirror or RAID0 job's members.
VL_HD inline unsigned positions(const ParityJob* j) {
  const Geometry& g = geo_of(j);
  return is_parity_level(g) ? g.data + g.parity : g.members;
}
VL_HD inline unsigned pos_member(const ParityJob* j, unsigned pos) {
  return mirror_job(j) ? pos : position_member(geo_of(j), j->row, pos);
}
// Every position of the job.
VL_HD inline uint32_t all_positions(const ParityJob* j) {
  const unsigned np = positions(j);
  return np >= 32 ? 0xFFFFFFFFu : (1u << np) - 1;
}

VL_HD inline uint8_t* dev(uint64_t phys) { return phys_to_dev(phys); }

// Page of data index i of the job's command (the new data of a write, the destination of a read).
VL_HD inline uint64_t cmd_data_phys(const ParityJob* j, unsigned i) {
  return cmd_page_phys(cmd_at(j->cmd), j->first_block + i);
}

// A write's data indexes that receive new data: its own and those of the write it took over (mate).
VL_HD inline uint32_t new_data_mask(const ParityJob* j) { return j->new_mask | j->mate_mask; }

// Page of the new data of data index i of a write: from its own command, or from its mate's.
VL_HD inline uint64_t new_data_phys(const ParityJob* j, unsigned i) {
  return cmd_data_phys((j->mate_mask & (1u << i)) ? job_at(j->mate - 1) : j, i);
}

// Where the mirror copy of member `t` at member block `mb` is read from; false when no readable copy.
VL_HD bool mirror_source(const ParityJob* j, unsigned t, uint8_t* src, uint64_t* src_block) {
  const Geometry& g = geo_of(j);
  if (g.mode == kRaid10) {
    Place p = raid10_partner(g, static_cast<uint8_t>(t), j->row);
    if (!member_readable(j->dg, p.member, p.member_block)) return false;
    *src = p.member;
    *src_block = p.member_block;
    return true;
  }
  for (unsigned m = 0; m < g.members; ++m) {
    if ((j->target_mask & bit(m)) || !member_readable(j->dg, m, j->row)) continue;
    *src = static_cast<uint8_t>(m);
    *src_block = j->row;
    return true;
  }
  return false;
}

VL_HD void free_pages(ParityJob* j) {
  for (unsigned p = 0; p < kParityJobMaxMembers; ++p) {
    if (j->own_mask & bit(p)) page_free(j->page[p]);
    if (j->aux_own_mask & bit(p)) page_free(j->aux[p]);
  }
  for (unsigned t = 0; t < j->tmp_owned; ++t) page_free(j->tmp[t]);
  j->own_mask = j->aux_own_mask = 0;
  j->tmp_owned = 0;
}

// Allocates page[] for `page_mask`, aux[] for `aux_mask` and `tmps` scratch pages, all or nothing.
VL_HD bool take_pages(ParityJob* j, uint32_t job_index, uint32_t page_mask, uint32_t aux_mask, unsigned tmps) {
  uint64_t got[2 * kParityJobMaxMembers + 2];
  unsigned need = popcount32(page_mask) + popcount32(aux_mask) + tmps;
  if (need && !pages_alloc(need, got, job_index)) return false;
  unsigned k = 0;
  for (unsigned p = 0; p < kParityJobMaxMembers; ++p) {
    if (page_mask & bit(p)) j->page[p] = got[k++];
    if (aux_mask & bit(p)) j->aux[p] = got[k++];
  }
  for (unsigned t = 0; t < tmps; ++t) j->tmp[t] = got[k++];
  j->own_mask = page_mask;
  j->aux_own_mask = aux_mask;
  j->tmp_owned = static_cast<uint8_t>(tmps);
  return true;
}

// Lost positions: blocks of this row that cannot be read now.
VL_HD uint32_t lost_positions(const ParityJob* j) {
  uint32_t lost = 0;
  for (unsigned p = 0; p < positions(j); ++p) {
    if (!member_readable(j->dg, pos_member(j, p), j->row)) lost |= bit(p);
  }
  return lost;
}

VL_HD uint32_t writable_positions(const ParityJob* j) {
  uint32_t w = 0;
  for (unsigned p = 0; p < positions(j); ++p) {
    if (member_writable(j->dg, pos_member(j, p))) w |= bit(p);
  }
  return w;
}

// ---- writes over several full rows ---------------------------------------------------------------------
VL_HD inline bool multi_row(const ParityJob* j) { return j->nrows > 1; }

// ---- neighbouring writes of parts of one row -----------------------------------------------------------
// Requests side by side in flight that each write part of one row (a sequential stream whose requests are
// not whole rows) would each read the row back for its parity and write it, one after the other under the
// row's lock. Instead a job of such a write that finds the lock taken leaves its index in the bucket's
// waiter word, and the holder of the lock, when that job's blocks and its own make the row whole, takes the
// job over: it writes the row as a full stripe, parity from the new data of both (no reads, or none more
// than it had already made), and sets the job it took over done with its own result once the row is
// written. Only a holder of the lock takes a waiter over, and a waiter leaves the word itself only while
// holding the lock, so a job named in the word while the lock is held is waiting for it and holds nothing.

// A write of part of one row of a parity level.
VL_HD inline bool partial_row_write(const ParityJob* j) {
  const Geometry& g = geo_of(j);
  return static_cast<ParityOp>(j->op) == ParityOp::kWrite && is_parity_level(g) && !multi_row(j) &&
         j->new_mask != (1u << g.data) - 1;
}

// A partial write that found its row's lock taken names itself in the bucket's word, if the word is free.
VL_HD void wait_as_mate(ParityJob* j, uint32_t job_index, uint32_t bucket) {
  if (j->waiting || !partial_row_write(j)) return;
  uint32_t expected = 0;
  if (vl_cas(dv::g_row_waiter[bucket], expected, job_index + 1)) j->waiting = 1;
}

// Once it holds the lock itself, it takes its name out again.
VL_HD void stop_waiting(ParityJob* j, uint32_t job_index, uint32_t bucket) {
  if (!j->waiting) return;
  uint32_t expected = job_index + 1;
  vl_cas(dv::g_row_waiter[bucket], expected, 0u);
  j->waiting = 0;
}

// The holder of the row's lock takes over the waiting write whose blocks complete its own: true when it did.
VL_HD bool take_mate(ParityJob* j) {
  if (j->mate || !partial_row_write(j)) return false;
  const uint32_t named = vl_load_acq(dv::g_row_waiter[j->lock_bucket]);
  if (named == 0) return false;
  ParityJob* o = job_at(named - 1);
  const uint32_t data_all = (1u << geo_of(j).data) - 1;
  if (vl_load_acq(o->state) != static_cast<uint32_t>(ParityJobState::kLocking) || o->dg != j->dg ||
      o->row != j->row || !partial_row_write(o) || (o->new_mask & j->new_mask) != 0 ||
      (o->new_mask | j->new_mask) != data_all) {
    return false;
  }
  uint32_t expected = static_cast<uint32_t>(ParityJobState::kLocking);
  if (!vl_cas(o->state, expected, static_cast<uint32_t>(ParityJobState::kMerged))) return false;
  expected = named;
  vl_cas(dv::g_row_waiter[j->lock_bucket], expected, 0u);
  j->mate = named;
  j->mate_mask = o->new_mask;
  return true;
}

VL_HD uint32_t writable_members(const ParityJob* j) {
  uint32_t w = 0;
  for (unsigned m = 0; m < geo_of(j).members; ++m) {
    if (member_writable(j->dg, m)) w |= bit(m);
  }
  return w;
}

// The page member m writes for row + r of a job over several rows: the command's data, or P / Q.
VL_HD uint64_t rows_source(const ParityJob* j, unsigned m, unsigned r) {
  const Geometry& g = geo_of(j);
  unsigned pos = member_position(g, j->row + r, m);
  if (pos < g.data) return cmd_page_phys(cmd_at(j->cmd), j->first_block + r * g.data + pos);
  return pos == g.data ? j->page[r] : j->aux[r];
}

// Each member's PRP list takes a 256-byte slot of the job's list pages (kMaxMemberBlocks - 1 entries).
inline constexpr unsigned kListSlotBytes = 256;
inline constexpr unsigned kListSlotsPerPage = 4096 / kListSlotBytes;
static_assert((kMaxMemberBlocks - 1) * 8 <= kListSlotBytes);

// Lock buckets of the rows, ascending and distinct.
VL_HD void rows_locks(ParityJob* j) {
  unsigned n = 0;
  for (unsigned r = 0; r < j->nrows; ++r) {
    uint32_t b = lock_bucket(j->dg, j->row + r);
    unsigned at = 0;
    while (at < n && j->locks[at] < b) ++at;
    if (at < n && j->locks[at] == b) continue;
    for (unsigned k = n; k > at; --k) j->locks[k] = j->locks[k - 1];
    j->locks[at] = b;
    ++n;
  }
  j->nlocks = static_cast<uint8_t>(n);
}

// Takes the rows' locks in ascending order; true once all are held.
VL_HD bool rows_trylock(ParityJob* j) {
  if (j->nlocks == 0) rows_locks(j);
  while (j->locks_held < j->nlocks) {
    if (!stripe_trylock(j->locks[j->locks_held])) return false;
    ++j->locks_held;
  }
  return true;
}

// Fills unknown data blocks of a stripe from the known ones and P/Q (closed forms in gf256.h):
//   one lost, P known:   D_x = P + sum_{i != x} D_i
//   one lost, P lost:    D_x = g^-x (Q + Q'),            Q' = sum_{i != x} g^i D_i
//   two lost (x < y):    D_x = A (P + P') + B (Q + Q'),  D_y = (P + P') + D_x
VL_HD bool solve_data(const ParityJob* j, uint8_t** buf, uint32_t unknown, bool p_known, bool q_known) {
  const Geometry& g = geo_of(j);
  unsigned d = g.data;
  uint32_t lost = unknown & ((1u << d) - 1);
  unsigned n = popcount32(lost);
  if (n == 0) return true;
  const uint8_t* src[kParityJobMaxMembers + 1];
  for (unsigned i = 0; i < d; ++i) src[i] = (lost & bit(i)) ? nullptr : buf[i];
  unsigned x = 0;
  while (!(lost & bit(x))) ++x;
  uint8_t* t0 = dev(j->tmp[0]);
  uint8_t* t1 = dev(j->tmp[1]);
  if (n == 1 && p_known) {
    src[d] = buf[d];
    pgen(static_cast<int>(d + 1), src, buf[x], nullptr);
    return true;
  }
  if (n == 1 && g.parity == 2 && q_known) {
    pgen(static_cast<int>(d), src, t0, t1);
    pmul_sum(gf_pow_g(255 - static_cast<int>(x)), buf[d + 1], t1, buf[x]);
    return true;
  }
  if (n == 2 && g.parity == 2 && p_known && q_known) {
    unsigned y = x + 1;
    while (!(lost & bit(y))) ++y;
    pgen(static_cast<int>(d), src, t0, t1);
    precov2(static_cast<int>(x), static_cast<int>(y), buf[d], t0, buf[d + 1], t1, buf[x], buf[y]);
    return true;
  }
  return false;
}

// ---- consistency check ---------------------------------------------------------------------------------
// A row is checked only when it still has redundancy to compare: at least two readable copies (mirrors),
// or fewer lost stripe positions than parity blocks (a RAID6 group with one member out is still checked,
// a degraded RAID5 is not). RAID10 compares each primary block (member k, block row) with its mirror
// (member n-1-k, block rows + row); a pair with a member out is skipped.
VL_HD bool plan_check(ParityJob* j, uint32_t job_index, uint32_t lost) {
  const Geometry& g = geo_of(j);
  uint32_t all = all_positions(j);
  uint32_t readable = all & ~lost;
  j->lost_mask = lost;
  j->cc_found = 0;
  j->cc_fixed = 0;
  j->aux_read_mask = j->aux_write_mask = 0;
  bool enough = mirror_job(j) ? popcount32(readable) >= (g.mode == kRaid10 ? 1u : 2u)
                              : popcount32(lost) < g.parity;
  if (!enough) return true;  // nothing to compare with: the row is skipped
  if (g.mode == kRaid10) {
    uint32_t whole = 0;  // members whose partner is readable too
    for (unsigned k = 0; k < g.members; ++k) {
      if ((readable & bit(k)) && (readable & bit(g.members - 1 - k))) whole |= bit(k);
    }
    if (!whole) return true;
    if (!take_pages(j, job_index, whole, whole, 0)) return false;
    j->read_mask = j->aux_read_mask = whole;
    return true;
  }
  if (!take_pages(j, job_index, mirror_job(j) ? readable : all, 0, 2)) return false;
  j->read_mask = readable;
  return true;
}

VL_HD bool same_page(const uint8_t* a, const uint8_t* b) { return psame(a, b); }

// Compares what the read pass brought and, under the auto-fix policy, plans the writes that repair it.
VL_HD void compute_check(ParityJob* j) {
  const Geometry& g = geo_of(j);
  // A row left with nothing to compare (members given up since the walk began) was planned without pages
  // or reads: it is skipped.
  if (j->read_mask == 0) return;
  bool fix = dv::g_dg[j->dg].cc_policy == kCcpAutoFix;
  uint32_t writable = writable_positions(j);
  j->write_mask = 0;
  if (g.mode == kRaid10) {
    for (unsigned k = 0; k < g.members; ++k) {
      unsigned m = g.members - 1 - k;  // the member holding k's mirror copy, in aux[m]
      if (!(j->read_mask & bit(k)) || !(j->aux_read_mask & bit(m))) continue;
      if (same_page(dev(j->page[k]), dev(j->aux[m]))) continue;
      j->cc_found |= bit(k);
      if (fix && (writable & bit(m))) j->aux_write_mask |= bit(m);
    }
    j->cc_fixed = j->cc_found && fix && popcount32(j->aux_write_mask) == popcount32(j->cc_found);
    return;
  }
  if (mirror_job(j)) {  // RAID1: every readable copy against the first readable one
    unsigned src = 0;
    while (!(j->read_mask & bit(src))) ++src;
    for (unsigned m = src + 1; m < g.members; ++m) {
      if (!(j->read_mask & bit(m)) || same_page(dev(j->page[src]), dev(j->page[m]))) continue;
      j->cc_found = 1;
      if (fix && (writable & bit(m))) {
        pcopy(dev(j->page[m]), dev(j->page[src]));
        j->write_mask |= bit(m);
      }
    }
    j->cc_fixed = j->cc_found && fix;
    return;
  }
  // Parity levels: data complete (a lost data block is first rebuilt from P), then recompute P/Q and
  // compare the readable ones.
  unsigned d = g.data;
  uint32_t lost = j->lost_mask;
  uint8_t* buf[kParityJobMaxMembers];
  for (unsigned p = 0; p < d + g.parity; ++p) buf[p] = dev(j->page[p]);
  uint32_t lost_data = lost & ((1u << d) - 1);
  if (lost_data && !solve_data(j, buf, lost_data, true, false)) return;
  uint8_t* np = dev(j->tmp[0]);
  uint8_t* nq = g.parity == 2 ? dev(j->tmp[1]) : nullptr;
  pgen(static_cast<int>(d), buf, np, nq);
  uint32_t bad = 0;
  // With a data block rebuilt from P, P agrees by construction: only Q tells.
  if (!(lost & bit(d)) && !lost_data && !same_page(np, buf[d])) bad |= bit(d);
  if (g.parity == 2 && !(lost & bit(d + 1)) && !same_page(nq, buf[d + 1])) bad |= bit(d + 1);
  if (!bad) return;
  j->cc_found = 1;
  // A row whose lost block is data (RAID6 with one member out) has P and Q as the only two witnesses of
  // that block, and they disagree: either may be the one that still rebuilds it correctly. Rewriting
  // either would destroy the other's evidence, so the row is reported and left as it is. With every data
  // block present the data is trusted and the parity follows it.
  if (!fix || lost_data) return;
  if (bad & bit(d)) pcopy(buf[d], np);
  if (bad & bit(d + 1)) pcopy(buf[d + 1], nq);
  j->write_mask = bad & writable;
  j->cc_fixed = j->write_mask == bad;
}

// ---- planning ----------------------------------------------------------------------------------------
// What a reconstruction of the lost positions reads (solve_data's inputs): every data block still readable,
// and as many parity blocks as data blocks are lost, P before Q. A lost P or Q alone is computed from the
// data.
VL_HD uint32_t recon_reads(const ParityJob* j, uint32_t lost) {
  const Geometry& g = geo_of(j);
  const uint32_t data_all = (1u << g.data) - 1;
  uint32_t reads = data_all & ~lost;
  unsigned want = popcount32(lost & data_all);
  for (unsigned p = g.data; p < g.data + g.parity && want > 0; ++p) {
    if (lost & bit(p)) continue;
    reads |= bit(p);
    --want;
  }
  return reads;
}

// A mirror level's resync or rebuild: each target is copied from its source.
VL_HD bool plan_mirror_copy(ParityJob* j, uint32_t job_index, uint32_t writable) {
  uint32_t t = j->target_mask & writable;
  if (!take_pages(j, job_index, t, 0, 0)) return false;
  j->read_mask = j->write_mask = t;
  return true;
}

// A parity level's resync: P (and Q) computed from the data; a row with data lost cannot be served.
VL_HD bool plan_sync(ParityJob* j, uint32_t job_index, uint32_t lost, uint32_t writable) {
  const uint32_t all = all_positions(j), data_all = (1u << geo_of(j).data) - 1;
  if (lost & data_all) {
    j->result = 1;
    return true;
  }
  if (!take_pages(j, job_index, all, 0, 0)) return false;
  j->read_mask = data_all;
  j->write_mask = all & ~data_all & writable;
  return true;
}

// A parity level's rebuild: the targets count as lost and are reconstructed from the rest of the row.
VL_HD bool plan_rebuild(ParityJob* j, uint32_t job_index, uint32_t lost, uint32_t writable) {
  lost |= j->target_mask;
  j->lost_mask = lost;
  if (popcount32(lost) > geo_of(j).parity) {
    j->result = 1;
    return true;
  }
  if (!take_pages(j, job_index, all_positions(j), 0, 2)) return false;
  j->read_mask = recon_reads(j, lost);
  j->write_mask = j->target_mask & writable;
  return true;
}

// A read that reconstructs the requested blocks it cannot read.
VL_HD bool plan_read_recon(ParityJob* j, uint32_t job_index, uint32_t lost) {
  const Geometry& g = geo_of(j);
  const unsigned np = positions(j);
  const uint32_t all = all_positions(j);
  // Blocks on members that have been slow lately are reconstructed too, while the parity covers them.
  // Once members fail and the parity no longer covers a slow one, the slow one is read again.
  uint32_t slow = 0;
  for (unsigned p = 0; p < np; ++p) {
    if (!(lost & bit(p)) && member_avoid_reads(j->dg, pos_member(j, p))) slow |= bit(p);
  }
  j->avoid_mask = popcount32(lost | slow) <= g.parity ? slow : 0;
  lost |= j->avoid_mask;
  j->lost_mask = lost;
  if (popcount32(lost) > g.parity) {
    j->result = 1;
    return true;
  }
  // Requested blocks are read straight into the command's pages; the rest into ours.
  if (!take_pages(j, job_index, all & ~j->req_mask, 0, 2)) return false;
  j->read_mask = recon_reads(j, lost);
  return true;
}

// A write over several full rows: P (and Q) of each row, the members' list pages; no reads.
VL_HD bool plan_rows_write(ParityJob* j, uint32_t job_index) {
  const Geometry& g = geo_of(j);
  j->strategy = kFull;
  uint32_t rows_mask = j->nrows >= 32 ? 0xFFFFFFFFu : (1u << j->nrows) - 1;
  unsigned lists = (g.members + kListSlotsPerPage - 1) / kListSlotsPerPage;
  if (!take_pages(j, job_index, rows_mask, g.parity == 2 ? rows_mask : 0, lists)) return false;
  j->write_mask = writable_members(j);
  return true;
}

// A write of one row, its strategy chosen here: a full stripe when its new data (with a waiting mate's,
// taken over now) covers the row; with no block lost, read-modify-write or reconstruct-write, whichever
// reads less (a row not yet resynchronised always reconstructs: its parity is not to be trusted); with
// blocks lost, degraded: everything readable is read and the lost data solved before the parity.
VL_HD bool plan_row_write(ParityJob* j, uint32_t job_index, uint32_t lost, uint32_t writable) {
  const Geometry& g = geo_of(j);
  const unsigned d = g.data;
  const uint32_t all = all_positions(j), data_all = (1u << d) - 1, par_all = all & ~data_all;
  take_mate(j);
  uint32_t w = new_data_mask(j);
  j->lost_mask = lost;
  bool unsynced = dv::g_dg[j->dg].unsynced && j->row >= vl_load(dv::g_sync_upto[j->dg]);
  uint32_t targets = (w | par_all) & writable;
  if (w == data_all) {
    j->strategy = kFull;
    if (!take_pages(j, job_index, par_all, 0, 0)) return false;
  } else if (lost == 0) {
    unsigned rmw_reads = popcount32(w) + g.parity, rcw_reads = d - popcount32(w);
    if (!unsynced && rmw_reads <= rcw_reads) {
      j->strategy = kRmw;
      if (!take_pages(j, job_index, par_all, w, 0)) return false;
      j->read_mask = w | par_all;
    } else {
      j->strategy = kRcw;
      if (!take_pages(j, job_index, all & ~w, 0, 0)) return false;
      j->read_mask = data_all & ~w;
    }
  } else {
    if (popcount32(lost) > g.parity) {
      j->result = 1;
      return true;
    }
    j->strategy = kDegraded;
    if (!take_pages(j, job_index, all & ~w, w, 2)) return false;
    j->read_mask = all & ~lost;
  }
  j->write_mask = targets;
  return true;
}

// Decides the reads and writes of the pass and takes the pages. False when pages are short (try again);
// sets result when the stripe cannot be served.
VL_HD bool plan(ParityJob* j, uint32_t job_index) {
  // (A position avoided in an earlier pass for slowness is not lost: plan_read_recon weighs it again.)
  const uint32_t lost = lost_positions(j) | (j->lost_mask & ~j->avoid_mask);
  const uint32_t writable = writable_positions(j);
  j->read_mask = j->write_mask = 0;
  const ParityOp op = static_cast<ParityOp>(j->op);
  if (op == ParityOp::kZero) {
    j->write_mask = j->target_mask & writable;
    return true;
  }
  if (op == ParityOp::kCheck) return plan_check(j, job_index, lost);
  if (mirror_job(j)) return plan_mirror_copy(j, job_index, writable);
  if (op == ParityOp::kSync) return plan_sync(j, job_index, lost, writable);
  if (op == ParityOp::kRebuild) return plan_rebuild(j, job_index, lost, writable);
  if (op == ParityOp::kReadRecon) return plan_read_recon(j, job_index, lost);
  if (multi_row(j)) return plan_rows_write(j, job_index);
  return plan_row_write(j, job_index, lost, writable);
}

// ---- computing -----------------------------------------------------------------------------------------
VL_HD bool compute(ParityJob* j) {
  const Geometry& g = geo_of(j);
  unsigned d = g.data;
  const ParityOp op = static_cast<ParityOp>(j->op);
  if (op == ParityOp::kCheck) {
    compute_check(j);
    return true;
  }
  if (op == ParityOp::kZero || mirror_job(j)) return true;
  uint8_t* buf[kParityJobMaxMembers];
  uint8_t* pp = g.parity ? dev(j->page[d]) : nullptr;
  uint8_t* qq = g.parity == 2 ? dev(j->page[d + 1]) : nullptr;
  uint32_t lost = j->lost_mask;
  bool p_known = !(lost & bit(d)), q_known = g.parity == 2 && !(lost & bit(d + 1));
  if (op == ParityOp::kSync) {
    for (unsigned i = 0; i < d; ++i) buf[i] = dev(j->page[i]);
    pgen_out(static_cast<int>(d), buf, pp, qq);
    return true;
  }
  if (op == ParityOp::kRebuild) {
    for (unsigned p = 0; p < d + g.parity; ++p) buf[p] = dev(j->page[p]);
    if (!solve_data(j, buf, lost, p_known, q_known)) return false;
    if ((lost & bit(d)) || (g.parity == 2 && (lost & bit(d + 1)))) {
      uint8_t* scratch = dev(j->tmp[0]);
      pgen_out(static_cast<int>(d), buf, (lost & bit(d)) ? pp : scratch,
           g.parity == 2 ? ((lost & bit(d + 1)) ? qq : dev(j->tmp[1])) : nullptr);
    }
    return true;
  }
  if (op == ParityOp::kReadRecon) {
    for (unsigned p = 0; p < d + g.parity; ++p)
      buf[p] = (p < d && (j->req_mask & bit(p))) ? dev(cmd_data_phys(j, p)) : dev(j->page[p]);
    return solve_data(j, buf, lost, p_known, q_known);
  }
  // kWrite
  if (multi_row(j)) {
    for (unsigned r = 0; r < j->nrows; ++r) {
      for (unsigned i = 0; i < d; ++i) buf[i] = dev(cmd_page_phys(cmd_at(j->cmd), j->first_block + r * d + i));
      pgen_out(static_cast<int>(d), buf, dev(j->page[r]), g.parity == 2 ? dev(j->aux[r]) : nullptr);
    }
    return true;
  }
  uint32_t w = new_data_mask(j);
  switch (j->strategy) {
    case kRmw:
      for (unsigned i = 0; i < d; ++i) {
        if (w & bit(i)) pupdate(static_cast<int>(i), dev(j->aux[i]), dev(new_data_phys(j, i)), pp, qq);
      }
      return true;
    case kDegraded:
      for (unsigned p = 0; p < d + g.parity; ++p) buf[p] = (p < d && (w & bit(p))) ? dev(j->aux[p]) : dev(j->page[p]);
      if (!solve_data(j, buf, lost, p_known, q_known)) return false;
      [[fallthrough]];
    default:
      for (unsigned i = 0; i < d; ++i) buf[i] = (w & bit(i)) ? dev(new_data_phys(j, i)) : dev(j->page[i]);
      pgen_out(static_cast<int>(d), buf, pp, qq);
      return true;
  }
}

// ---- member I/O of a pass --------------------------------------------------------------------------------
// The page a position is read into in the read pass.
VL_HD uint64_t read_target(const ParityJob* j, unsigned p) {
  const ParityOp op = static_cast<ParityOp>(j->op);
  unsigned d = geo_of(j).data;
  if (op == ParityOp::kReadRecon && p < d && (j->req_mask & bit(p))) return cmd_data_phys(j, p);
  if (op == ParityOp::kWrite && p < d && (new_data_mask(j) & bit(p))) return j->aux[p];
  return j->page[p];
}
// The page a position is written from in the write pass.
VL_HD uint64_t write_source(const ParityJob* j, unsigned p) {
  const ParityOp op = static_cast<ParityOp>(j->op);
  if (op == ParityOp::kZero) return dv::g_zero_page;
  if (op == ParityOp::kWrite && p < geo_of(j).data && (new_data_mask(j) & bit(p))) return new_data_phys(j, p);
  return j->page[p];
}

// A drive still holds an operation given up on it and may carry it out whenever it gets to it: a read then
// lands in the operation's page, a write is fetched from it. A page of the job's own stays out of the pool
// for the rest of the run, so no later job's data is overwritten by, or written from, a stale transfer.
VL_HD void keep_abandoned_page(ParityJob* j, unsigned p, bool aux) {
  const bool write = j->pass != kRead;
  const uint64_t page = aux ? (write ? j->page[geo_of(j).members - 1 - p] : j->aux[p])
                            : (write ? write_source(j, p) : read_target(j, p));
  for (unsigned q = 0; q < kParityJobMaxMembers; ++q) {
    if ((j->own_mask & bit(q)) && j->page[q] == page) j->own_mask &= ~bit(q);
    if ((j->aux_own_mask & bit(q)) && j->aux[q] == page) j->aux_own_mask &= ~bit(q);
  }
}

// Gives up the operations still outstanding on members past their own time-out: those members are
// reported missing; the others keep waiting.
VL_HD void abandon(ParityJob* j, uint32_t job_index) {
  uint32_t out = vl_load(j->out_mask), aux_out = vl_load(j->aux_out_mask);
  for (unsigned k = 0; k < 2 * kParityJobMaxMembers; ++k) {
    unsigned p = k % kParityJobMaxMembers;
    bool aux = k >= kParityJobMaxMembers;
    if (!((aux ? aux_out : out) & bit(p))) continue;
    unsigned slot = aux ? dv::g_dg[j->dg].slot[p] : j->op_slot[p];
    if (!member_overdue(slot, j->issue_ns)) continue;
    uint32_t tag = tag_for_job(job_index, aux ? p | kTagAux : p);
    for (unsigned idx = slot * kQpPdQueues; idx < (slot + 1) * kQpPdQueues; ++idx) {
      for (unsigned c = 0; c < kCidPerQueue; ++c) {
        uint32_t& t = dv::g_cid_tag[idx * kCidPerQueue + c];
        if (vl_load(t) != tag) continue;
        uint32_t expected = tag;
        if (vl_cas(t, expected, kTagNone)) {
          vl_fetch_sub(dv::g_ops_inflight, 1u);
          vl_fetch_and(aux ? j->aux_out_mask : j->out_mask, ~bit(p));
          vl_fetch_or(j->err_mask, bit(p));
          vl_fetch_sub(j->pending, 1u);
          keep_abandoned_page(j, p, aux);
          // A write over several rows takes its pages from a PRP list in the job's scratch pages.
          if (j->pass != kRead && multi_row(j)) j->tmp_owned = 0;
        }
      }
    }
    fail_slot(slot, kPdsMissing);
  }
}

// Queues one member operation of the job on kernel slot `slot`, counting it in `out` and `issued` under
// `b`; false when the member's queue has no room (the pass tries again later). A member whose drive is
// gone is reported missing and the operation failed.
VL_HD bool queue_member_op(ParityJob* j, unsigned slot, unsigned qsel, const MemberIo& io, uint32_t b,
                           uint32_t& out, uint32_t& issued) {
  vl_fetch_add(j->pending, 1u);
  vl_fetch_or(out, b);
  bool absent = false;
  if (!member_submit(slot, qsel, io, &absent)) {
    vl_fetch_sub(j->pending, 1u);
    vl_fetch_and(out, ~b);
    if (!absent) return false;
    fail_slot(slot, kPdsMissing);
    vl_fetch_or(j->err_mask, b);
  }
  issued |= b;
  return true;
}

// Queues operation p of the job on kernel slot `slot` (see queue_member_op).
VL_HD bool submit_op(ParityJob* j, unsigned p, unsigned slot, unsigned qsel, const MemberIo& io) {
  j->op_slot[p] = static_cast<uint8_t>(slot);
  return queue_member_op(j, slot, qsel, io, bit(p), j->out_mask, j->issued_mask);
}

// The write pass of a job over several rows: one command per member over all the rows (member blocks row
// .. row + nrows - 1), its pages in the member's PRP list. True when all are queued.
VL_HD bool issue_rows(ParityJob* j, uint32_t job_index, uint32_t mask, unsigned qsel) {
  const unsigned n = j->nrows;
  for (unsigned m = 0; m < geo_of(j).members; ++m) {
    if (!(mask & bit(m)) || (j->issued_mask & bit(m))) continue;
    MemberIo io{};
    io.opc = nvme::kIoWrite;
    io.tag = tag_for_job(job_index, m);
    io.member_block = j->row;
    io.blocks = n;
    io.prp1 = rows_source(j, m, 0);
    if (n == 2) {
      io.prp2 = rows_source(j, m, 1);
    } else {
      uint64_t list = j->tmp[m / kListSlotsPerPage] + (m % kListSlotsPerPage) * kListSlotBytes;
      uint64_t* e = reinterpret_cast<uint64_t*>(dev(list));
      for (unsigned r = 1; r < n; ++r) e[r - 1] = rows_source(j, m, r);
      io.prp2 = list;
    }
    if (!submit_op(j, m, dv::g_dg[j->dg].slot[m], qsel, io)) return false;
  }
  return true;
}

// Issues the pass's operations not yet queued; true when all are queued.
VL_HD bool issue(ParityJob* j, uint32_t job_index, uint32_t mask, bool write, unsigned qsel) {
  if (write && multi_row(j)) return issue_rows(j, job_index, mask, qsel);
  for (unsigned p = 0; p < kParityJobMaxMembers; ++p) {
    if (!(mask & bit(p)) || (j->issued_mask & bit(p))) continue;
    MemberIo io{};
    io.opc = write ? nvme::kIoWrite : nvme::kIoRead;
    io.tag = tag_for_job(job_index, p);
    unsigned member = pos_member(j, p);
    io.member_block = j->row;
    io.prp1 = write ? write_source(j, p) : read_target(j, p);
    // A mirror rebuild or resync reads each target's copy from a source member; a check reads every
    // member itself.
    if (!write && mirror_job(j) && static_cast<ParityOp>(j->op) != ParityOp::kCheck) {
      uint8_t src;
      uint64_t src_block;
      if (!mirror_source(j, p, &src, &src_block)) {
        j->issued_mask |= bit(p);
        vl_fetch_or(j->err_mask, bit(p));
        continue;
      }
      member = src;
      io.member_block = src_block;
    }
    if (!submit_op(j, p, dv::g_dg[j->dg].slot[member], qsel, io)) return false;
  }
  return true;
}

// The second operations of a pass (RAID10 check): member m at block rows + row; a read fills aux[m], a
// write stores the primary copy page[n-1-m]. True when all are queued.
VL_HD bool issue_aux(ParityJob* j, uint32_t job_index, uint32_t mask, bool write, unsigned qsel) {
  const Geometry& g = geo_of(j);
  for (unsigned m = 0; m < g.members; ++m) {
    if (!(mask & bit(m)) || (j->aux_issued_mask & bit(m))) continue;
    MemberIo io{};
    io.opc = write ? nvme::kIoWrite : nvme::kIoRead;
    io.tag = tag_for_job(job_index, m | kTagAux);
    io.member_block = g.rows + j->row;
    io.prp1 = write ? j->page[g.members - 1 - m] : j->aux[m];
    if (!queue_member_op(j, dv::g_dg[j->dg].slot[m], qsel, io, bit(m), j->aux_out_mask, j->aux_issued_mask)) {
      return false;
    }
  }
  return true;
}

VL_HD void finish(ParityJob* j) {
  free_pages(j);
  if (j->mate) {  // the write taken over ends with this one, before the row's lock is let go
    ParityJob* o = job_at(j->mate - 1);
    o->result = j->result;
    vl_store_rel(o->state, static_cast<uint32_t>(ParityJobState::kDone));
    j->mate = 0;
    j->mate_mask = 0;
  }
  if (multi_row(j)) {
    for (unsigned k = j->locks_held; k > 0; --k) stripe_unlock(j->locks[k - 1]);
    j->locks_held = 0;
  } else {
    stripe_unlock(j->lock_bucket);
  }
  vl_store_rel(j->state, static_cast<uint32_t>(ParityJobState::kDone));
}

// Operations of the pass that their drive answered with an error: issued again while the job has retries
// left (true: the pass goes on); after that their members are given up (RAID0 keeps its members, the
// error is the command's) and the positions count as failed.
VL_HD bool retry_io_errors(ParityJob* j) {
  uint32_t errs = vl_exchange(j->io_err_mask, 0u);
  uint32_t slots = vl_exchange(j->io_err_slots, 0u);
  const uint32_t medium = vl_exchange(j->io_medium_slots, 0u) & ~slots;
  if (errs == 0) return false;
  if (j->retries < kMemberRetries) {
    ++j->retries;
    j->issued_mask &= ~errs;
    j->aux_issued_mask &= ~errs;
    j->issue_ns = vl_live_ns();
    return true;
  }
  if (geo_of(j).mode != kRaid0) {
    for (unsigned s = 0; s < kSlots; ++s) {
      // A read answered with a medium error by a member the group cannot do without: the member stays and
      // only this row goes on without the block.
      const bool keep = (medium & bit(s)) && j->pass == kRead && keep_after_medium_error(j->dg, dv::g_slot[s].member);
      if (((slots | medium) & bit(s)) && !keep) fail_slot(s, kPdsFailed);
    }
  }
  vl_fetch_or(j->err_mask, errs);
  return false;
}

VL_HD uint64_t lock_row(const ParityJob* j) {
  const Geometry& g = geo_of(j);
  return (g.mode == kRaid10 && j->row >= g.rows) ? j->row - g.rows : j->row;
}

// ---- the passes of one step ----------------------------------------------------------------------------
// Where a pass leaves the job at the end of its part of a step: waiting (the step ends), on to its next pass
// in the same step, or done.
enum Step : uint8_t { kStepWait, kStepNext, kStepDone };

// Takes the job's locks: a job over several rows its rows' locks in order; a job of one row its row's lock,
// or, when the lock is taken, offers itself to the holder as a mate. Done when the holder took it over and
// wrote it meanwhile.
VL_HD Step take_locks(ParityJob* j, uint32_t job_index) {
  if (multi_row(j)) {
    if (!rows_trylock(j)) return kStepWait;
  } else {
    uint32_t b = lock_bucket(j->dg, lock_row(j));
    if (!stripe_trylock(b)) {
      wait_as_mate(j, job_index, b);
      return kStepWait;
    }
    // Taken over and written by the lock's last holder while this step looked away: done.
    if (vl_load_acq(j->state) != static_cast<uint32_t>(ParityJobState::kLocking)) {
      stripe_unlock(b);
      return vl_load_acq(j->state) == static_cast<uint32_t>(ParityJobState::kDone) ? kStepDone : kStepWait;
    }
    stop_waiting(j, job_index, b);
    j->lock_bucket = b;
  }
  j->pass = kPlan;
  vl_store(j->state, static_cast<uint32_t>(ParityJobState::kReading));
  return kStepNext;
}

// Plans the reads and writes (see plan); a stripe that cannot be served ends the job.
VL_HD Step plan_pass(ParityJob* j, uint32_t job_index) {
  // Held for the rest of its row: a write of it that has come to wait is taken over now; until one comes,
  // or the hold ends, nothing is read.
  if (j->hold && !take_mate(j)) return kStepWait;
  if (!plan(j, job_index)) return kStepWait;
  if (j->result) {
    finish(j);
    return kStepDone;
  }
  j->issued_mask = j->aux_issued_mask = 0;
  vl_store(j->err_mask, 0u);
  j->pass = kRead;
  j->issue_ns = vl_live_ns();
  return kStepNext;
}

// Queues the pass's operations not yet queued and waits for them: true once all are back and none is to be
// issued again. The time-out runs from the moment the pass's last operation is queued: waiting for room on
// a busy queue is not the drives' time.
VL_HD inline bool pass_ops_back(ParityJob* j, uint32_t job_index, bool write, unsigned qsel) {
  if (!issue(j, job_index, write ? j->write_mask : j->read_mask, write, qsel) ||
      !issue_aux(j, job_index, write ? j->aux_write_mask : j->aux_read_mask, write, qsel)) {
    j->issue_ns = vl_live_ns();
    return false;
  }
  if (vl_load_acq(j->pending) != 0) {
    abandon(j, job_index);
    return false;
  }
  return !retry_io_errors(j);
}

// A member failed while being read: it is given up now, so a new plan treats it as lost (a mirror copy is
// read from another source next time). A job planned too often fails.
VL_HD Step replan_after_read_error(ParityJob* j, uint32_t err) {
  free_pages(j);
  if (!mirror_job(j)) j->lost_mask |= err;
  if (++j->replans > 4) {
    j->result = 1;
    finish(j);
    return kStepDone;
  }
  j->pass = kPlan;
  return kStepWait;
}

// A neighbour's write of the rest of the row that came to wait during the reads is taken over: the row is
// now written whole, its parity from the new data alone (what was read is not needed).
VL_HD void take_late_mate(ParityJob* j) {
  if (j->strategy == kFull || !take_mate(j)) return;
  const uint32_t all = all_positions(j);
  j->strategy = kFull;
  j->write_mask = all & writable_positions(j);
}

// Reads what the plan needs, then computes what is written.
VL_HD Step read_pass(ParityJob* j, uint32_t job_index, unsigned qsel) {
  if (!pass_ops_back(j, job_index, false, qsel)) return kStepWait;
  uint32_t err = vl_load_acq(j->err_mask);
  if (err) return replan_after_read_error(j, err);
  take_late_mate(j);
  if (!compute(j)) {
    j->result = 1;
    finish(j);
    return kStepDone;
  }
  pout_fence();
  j->issued_mask = j->aux_issued_mask = 0;
  j->pass = kWrite;
  j->issue_ns = vl_live_ns();
  vl_store(j->state, static_cast<uint32_t>(ParityJobState::kWriting));
  return kStepNext;
}

// Blocks whose write failed are lost with their member; the stripe stays readable while no more blocks are
// gone than the level has parity for. Sets result 2 when more are gone, or (any job but a write) when a
// target's write failed.
VL_HD void judge_writes(ParityJob* j) {
  if (multi_row(j)) {  // positions are members: each one lost costs every row one block
    uint32_t all = geo_of(j).members >= 32 ? 0xFFFFFFFFu : (1u << geo_of(j).members) - 1;
    uint32_t lost_now = vl_load_acq(j->err_mask) | (all & ~writable_members(j));
    if (popcount32(lost_now) > geo_of(j).parity) j->result = 2;
    return;
  }
  uint32_t gone = vl_load_acq(j->err_mask) | (j->write_mask & ~writable_positions(j));
  if (static_cast<ParityOp>(j->op) == ParityOp::kWrite) {
    uint32_t lost_now = gone | (positions(j) >= 32 ? 0 : ~writable_positions(j) & ((1u << positions(j)) - 1));
    if (popcount32(lost_now) > geo_of(j).parity) j->result = 2;
  } else if (gone & j->write_mask) {
    j->result = 2;
  }
}

// Writes the planned blocks; the job is done once they are back.
VL_HD Step write_pass(ParityJob* j, uint32_t job_index, unsigned qsel) {
  if (!pass_ops_back(j, job_index, true, qsel)) return kStepWait;
  judge_writes(j);
  finish(j);
  return kStepDone;
}

}  // namespace

VL_HD void complete_job_op(uint32_t tag, unsigned slot, uint16_t status) {
  ParityJob* j = job_at(tag & 0xFFFFFFu);
  unsigned raw = (tag >> 24) & 0x3Fu;
  unsigned pos = raw & 0x1Fu;
  if (!nvme::status_ok(status)) {
    // Retried by the job's owner (retry_io_errors) before the member is given up.
    vl_fetch_or(medium_error(status) ? j->io_medium_slots : j->io_err_slots, bit(slot));
    vl_fetch_or(j->io_err_mask, bit(pos));
    vl_fetch_add(dv::ipc->pd_dma_errors[slot], 1u);
  }
  vl_fetch_and((raw & kTagAux) ? j->aux_out_mask : j->out_mask, ~bit(pos));
  vl_fetch_sub(j->pending, 1u);
}

VL_HD void job_release(ParityJob* j) { vl_store_rel(j->state, static_cast<uint32_t>(ParityJobState::kFree)); }

VL_HD bool job_advance(ParityJob* j, uint32_t job_index, unsigned qsel) {
  auto state = static_cast<ParityJobState>(vl_load_acq(j->state));
  if (state == ParityJobState::kDone) return true;
  if (state == ParityJobState::kFree || state == ParityJobState::kMerged) return false;
  if (state == ParityJobState::kLocking) {
    const Step s = take_locks(j, job_index);
    if (s != kStepNext) return s == kStepDone;
  }
  if (j->pass == kPlan) {
    const Step s = plan_pass(j, job_index);
    if (s != kStepNext) return s == kStepDone;
  }
  if (j->pass == kRead) {
    const Step s = read_pass(j, job_index, qsel);
    if (s != kStepNext) return s == kStepDone;
  }
  return write_pass(j, job_index, qsel) == kStepDone;
}

}  // namespace vorla::gpu
