// ParityJob: the unit of parity work of the GPU kernels, one stripe of one drive group: the stripe's
// lock, the member I/O of its read and write passes, and the pages its parity is computed in. Jobs live
// in the device variable `pjob_pool` (a 24-byte pool header, then kParityJobCount jobs); the host never
// reads one except as raw bytes of the diagnostic report after a kernel assertion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

// What a stripe job does.
enum class ParityOp : uint8_t {
  kNone = 0,
  kWrite = 1,      // write data blocks of the stripe and bring P/Q up to date
  kReadRecon = 2,  // read data blocks of a stripe with unreadable members, reconstructing them
  kRebuild = 3,    // rewrite the blocks of rebuilding members from the others
  kSync = 4,       // recompute P/Q (or mirror copies) from the data: initialisation and resync
  kZero = 5,       // write zeros to every member: zero initialisation
  kCheck = 6,      // consistency check of one row: compare parity or copies, repair under the auto-fix policy
};

// Life of a job. A job in kFree may be taken by the warp that owns its slice of the pool.
enum class ParityJobState : uint32_t {
  kFree = 0,
  kLocking = 1,   // waits for the stripe lock
  kReading = 2,   // member reads outstanding
  kWriting = 3,   // member writes outstanding
  kDone = 4,      // finished; the owner reads the result and frees the job
  kMerged = 5,    // a write whose blocks the holder of its row's lock writes with its own (see `mate`); that
                  // job sets the result and kDone once the row is written
};

inline constexpr int kParityJobMaxMembers = 32;

struct ParityJob {
  uint32_t state;         // ParityJobState (atomic)
  uint32_t cmd;           // owning group command (index in the command pool), or ~0u for a background job
  uint8_t op;             // ParityOp
  uint8_t dg;             // drive group 0..3
  uint8_t mode;           // DriveGroupMode
  uint8_t members;        // members of the group
  uint8_t data_count;     // data blocks per stripe
  uint8_t parity_count;   // 0, 1 or 2
  uint8_t replans;        // passes restarted after a member failed
  uint8_t result;         // 0 ok, else an NVMe status code type/code pair chosen by the kernels
  uint64_t row;           // stripe row: the member block of every block of the stripe
  uint32_t lock_bucket;   // index of the stripe-lock word held (valid from kReading on)
  uint32_t pending;       // member I/Os outstanding (atomic)
  uint32_t read_mask;     // member positions read in the current pass
  uint32_t write_mask;    // member positions written in the current pass
  uint32_t lost_mask;     // member positions whose block is not readable for this stripe
  uint32_t err_mask;      // member positions whose I/O failed in the current pass (atomic OR)
  uint32_t new_mask;      // data indexes receiving new data (kWrite)
  uint32_t first_block;   // for kWrite/kReadRecon: index of the stripe's first block in the command
  uint64_t issue_ns;      // when the current pass was issued (member time-outs)
  uint64_t page[kParityJobMaxMembers];  // per member position: physical address of its page this pass
  uint64_t aux[kParityJobMaxMembers];   // per member position: physical address of a second page
                                        // (old contents for read-modify-write, reconstruction target)
  uint64_t tmp[2];        // scratch pages of the reconstruction (physical)
  uint32_t issued_mask;   // positions whose operation of the current pass is queued
  uint32_t out_mask;      // positions whose operation is outstanding (atomic)
  uint32_t own_mask;      // positions whose page[] the job allocated
  uint32_t aux_own_mask;  // positions whose aux[] the job allocated
  uint32_t req_mask;      // kReadRecon: data indexes the command asked for
  uint32_t target_mask;   // kRebuild/kSync/kZero: positions (or members) to write
  uint8_t pass;           // 0 plan, 1 reading, 2 writing
  uint8_t strategy;       // kWrite: full stripe, read-modify-write, reconstruct-write, degraded
  uint8_t tmp_owned;      // scratch pages allocated
  uint8_t retries;        // operations issued again after the drive answered with an error
  uint32_t io_err_mask;   // positions whose drive answered with an error in the current pass (atomic OR)
  uint8_t op_slot[kParityJobMaxMembers];  // kernel slot each position's operation went to
  // Second operations per member (a RAID10 check reads and rewrites the mirror half, member block
  // rows + row): aux[m] is read from member m; a write of member m takes the primary copy page[n-1-m].
  uint32_t aux_read_mask;
  uint32_t aux_write_mask;
  uint32_t aux_issued_mask;
  uint32_t aux_out_mask;  // (atomic)
  uint32_t cc_found;      // kCheck: data indexes (RAID10), or bit 0 (others), found inconsistent
  uint8_t cc_fixed;       // kCheck: the inconsistency was repaired
  uint8_t reserved2[3];
  // kWrite over several full rows (row .. row + nrows - 1, nrows > 1): page[r] and aux[r] hold P and Q of
  // row + r, tmp[] the pages of the members' PRP lists; positions in the masks are members. Its rows' lock
  // buckets, ascending and distinct, are taken one after another.
  uint8_t nrows;          // rows of the job (0 or 1: the row only)
  uint8_t nlocks;         // lock buckets in locks[] (0 until computed)
  uint8_t locks_held;     // locks[0 .. locks_held) are held
  uint8_t reserved3;
  uint32_t locks[32];
  uint32_t io_err_slots;  // kernel slots that answered those operations with an error (atomic OR)
  uint32_t avoid_mask;    // kReadRecon: positions in lost_mask only because their member has been slow lately
  // kWrite of part of one row: 1 + the index of a job waiting for the row's lock whose blocks this one writes
  // with its own (0: none), and that job's data indexes.
  uint32_t mate;
  uint32_t mate_mask;
  uint8_t waiting;        // kWrite of part of one row: its index is in the row's waiter word (g_row_waiter)
  // kWrite of the first part of a command's last row, set by the command's step: it holds the row's lock
  // without planning, for a following write of the rest of the row to join, while the command's other
  // rows are still being written (see stripes_step).
  uint8_t hold;
  uint8_t reserved4[2];
  uint32_t io_medium_slots;  // kernel slots that answered operations of the pass with a medium error (atomic OR)
  uint8_t reserved[204];
};
static_assert(sizeof(ParityJob) == 1040);
static_assert(offsetof(ParityJob, row) == 16);
static_assert(offsetof(ParityJob, page) == 64);
static_assert(offsetof(ParityJob, aux) == 320);

inline constexpr uint32_t kParityJobCount = 131072;
inline constexpr size_t kParityJobPoolHeader = 24;
// The device variable `pjob_pool` has this exact size (the host copies it whole).
inline constexpr size_t kParityJobPoolBytes = kParityJobPoolHeader + size_t{kParityJobCount} * sizeof(ParityJob);
static_assert(kParityJobPoolBytes == 136314904);

}  // namespace vorla
