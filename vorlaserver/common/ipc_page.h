// The 4096-byte control page shared by the server and the persistent GPU kernels: the drive groups and
// drive states the kernels run with, the kick handshake's version words, progress and events of the
// kernels' background jobs, warp heartbeats, per-drive DMA error counters and the assertion word.
// Shared-memory format, little-endian. Both sides write it concurrently without locks: every access to a
// field that the other side may write goes through an atomic reference (relaxed plus explicit fences),
// never through a plain struct read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

// One member of a group record (8 bytes).
struct IpcDgMember {
  uint8_t slot;      // the member's kernel slot (0..31)
  uint8_t state;     // PhysicalDriveState
  uint8_t type;      // PhysicalDriveType in the low bits; | kIpcType* flags
  uint8_t geometry;  // high nibble: LBA shift (9 or 12); low nibble: log2 of the queue length
  uint32_t nsid;     // the member's namespace id
};
static_assert(sizeof(IpcDgMember) == 8);
static_assert(offsetof(IpcDgMember, slot) == 0);
static_assert(offsetof(IpcDgMember, state) == 1);
static_assert(offsetof(IpcDgMember, type) == 2);
static_assert(offsetof(IpcDgMember, geometry) == 3);
static_assert(offsetof(IpcDgMember, nsid) == 4);

inline constexpr uint8_t kIpcTypeRotational = 0x80;
inline constexpr uint8_t kIpcTypeForcedDblFwd = 0x40;
// The drive takes SGL Bit Bucket descriptors in reads: a read may pass over blocks without moving them.
inline constexpr uint8_t kIpcTypeBitBucket = 0x20;
constexpr uint8_t ipc_geometry(uint8_t lba_shift, uint8_t log2_qlen) {
  return static_cast<uint8_t>((lba_shift << 4) | (log2_qlen & 0x0Fu));
}
constexpr uint8_t ipc_lba_shift(uint8_t geometry) { return geometry >> 4; }
constexpr uint8_t ipc_log2_qlen(uint8_t geometry) { return geometry & 0x0Fu; }

inline constexpr int kIpcMaxMembers = 32;

// One drive group's record (288 bytes); record i of an area describes group i.
struct IpcDgRecord {
  uint16_t mode;          // DriveGroupMode
  uint16_t state;         // DriveGroupState (written only for an active group)
  uint8_t member_count;   // 0 marks an inactive group
  uint8_t cc_policy;      // CCPolicy of the consistency check running on the group, else 0
  uint8_t flags;          // bit 0: read-only (kIpcDgReadOnly); other bits 0
  uint8_t zero_init;      // 1 while the group is zero-initialised
  uint8_t rebuild_speed;  // RebuildSpeed; 16 while zero_init is 1
  uint8_t reserved9[7];
  uint64_t block_num;     // size of the group in 4 KiB blocks
  uint64_t sync_pos;      // consistency-check position, else the group's sync position (member sectors)
  IpcDgMember members[kIpcMaxMembers];  // entries 0 .. member_count-1 in member order
};
static_assert(sizeof(IpcDgRecord) == 288);
static_assert(offsetof(IpcDgRecord, mode) == 0);
static_assert(offsetof(IpcDgRecord, state) == 2);
static_assert(offsetof(IpcDgRecord, member_count) == 4);
static_assert(offsetof(IpcDgRecord, cc_policy) == 5);
static_assert(offsetof(IpcDgRecord, flags) == 6);
static_assert(offsetof(IpcDgRecord, zero_init) == 7);
static_assert(offsetof(IpcDgRecord, rebuild_speed) == 8);
static_assert(offsetof(IpcDgRecord, block_num) == 16);
static_assert(offsetof(IpcDgRecord, sync_pos) == 24);
static_assert(offsetof(IpcDgRecord, members) == 32);

inline constexpr uint8_t kIpcDgReadOnly = 0x01;
inline constexpr int kIpcOpenRanges = 3;  // IPCPage::open_ranges
inline constexpr int kIpcMaxGroups = 4;
inline constexpr int kIpcMaxSlots = 32;
inline constexpr int kIpcPrimaryStamps = 84;     // 14 blocks x 6 warps, index block * 6 + warp
inline constexpr int kIpcSecondaryStamps = 128;  // 4 blocks x 32 warps, index block * 32 + warp

struct IPCPage {
  IpcDgRecord dg_active[kIpcMaxGroups];   // copy of dg_pending made before each launch; read by kernels
  IpcDgRecord dg_pending[kIpcMaxGroups];  // written by the group publisher
  uint64_t version_req;                   // every kick adds 1; the kernels stop when it changes
  uint64_t version_ack;                   // the version the running kernels were launched for
  int32_t pd_state[kIpcMaxSlots];         // host: drive state per slot; kernels: 3 failed, 6 missing
  uint64_t pd_rebuild_pos[kIpcMaxSlots];  // rebuild position (member sectors); all ones when finished
  uint8_t rebuild_slots[kIpcMaxSlots];    // kernels: slots being rebuilt
  uint64_t progress_cur;                  // kernels: position of the current background job
  uint64_t progress_end;                  // kernels: end position of that job
  int16_t work_dg;                        // kernels: group of the current job; host: -1 after a run
  uint16_t cc_events_pending;             // kernels: non-zero when events wait; host: 0 after fetching
  int32_t rebuild_count;                  // kernels: valid entries of rebuild_slots
  uint32_t primary_stamps[kIpcPrimaryStamps];      // host: time at launch; kernels: 0 as a sign of life
  uint32_t secondary_stamps[kIpcSecondaryStamps];  // as primary_stamps
  uint8_t primary_flags[14];                       // host: 0 at each launch; kernels' own afterwards
  uint8_t secondary_flags[kIpcSecondaryStamps];    // as primary_flags, one per secondary warp
  uint8_t reserved3750[2];
  uint32_t primary_blocks;                // host: number of blocks of the primary grid
  uint32_t pd_dma_errors[kIpcMaxSlots];   // host: 0 at each launch; kernels: DMA errors per slot
  uint32_t assert_code;                   // kernels: non-zero when a kernel asserted; host: 0 at activation
  uint8_t assert_handled;                 // host: 1 once the diagnostic report was attempted
  uint8_t reserved3889[3];
  uint32_t pd_timeout_ms[kIpcMaxSlots];   // host: each drive's own command time-out; 0: the kernels' default
  // Members the kernels gave up may still move data for the operations given up on them, into pages that
  // by then hold other requests' data. host: sets a slot's bit in pd_reset_slots before it resets the
  // drive's queues (the kernels stop reaping them) and in pd_fenced_slots once no operation queued before
  // can move data any more (the queues were deleted, or the drive is gone); kernels: clear both bits of the
  // members they start a run with.
  uint32_t pd_reset_slots;
  uint32_t pd_fenced_slots;
  // kernels: rows (member blocks, [first, end)) the running rebuild of work_dg could not write because a
  // block it needs cannot be read, and retries: how many ranges there are, and the lowest of them (up to
  // kIpcOpenRanges); 0 when there are none. Rewritten as the rebuild goes; 0 at each launch.
  uint32_t open_range_count;
  uint64_t open_ranges[kIpcOpenRanges][2];
  uint8_t reserved4080[12];
  // kernels: bit s set when a write of a group completed while its member on slot s was given up in that
  // run (the member missed data the host was told is written); host: clears a slot's bit once it has
  // recorded the slot's failure; the kernels clear the bits of the members they start a run with.
  uint32_t missed_write_slots;
};
static_assert(sizeof(IPCPage) == 4096);
static_assert(offsetof(IPCPage, dg_active) == 0);
static_assert(offsetof(IPCPage, dg_pending) == 1152);
static_assert(offsetof(IPCPage, version_req) == 2304);
static_assert(offsetof(IPCPage, version_ack) == 2312);
static_assert(offsetof(IPCPage, pd_state) == 2320);
static_assert(offsetof(IPCPage, pd_rebuild_pos) == 2448);
static_assert(offsetof(IPCPage, rebuild_slots) == 2704);
static_assert(offsetof(IPCPage, progress_cur) == 2736);
static_assert(offsetof(IPCPage, progress_end) == 2744);
static_assert(offsetof(IPCPage, work_dg) == 2752);
static_assert(offsetof(IPCPage, cc_events_pending) == 2754);
static_assert(offsetof(IPCPage, rebuild_count) == 2756);
static_assert(offsetof(IPCPage, primary_stamps) == 2760);
static_assert(offsetof(IPCPage, secondary_stamps) == 3096);
static_assert(offsetof(IPCPage, primary_flags) == 3608);
static_assert(offsetof(IPCPage, secondary_flags) == 3622);
static_assert(offsetof(IPCPage, reserved3750) == 3750);
static_assert(offsetof(IPCPage, primary_blocks) == 3752);
static_assert(offsetof(IPCPage, pd_dma_errors) == 3756);
static_assert(offsetof(IPCPage, assert_code) == 3884);
static_assert(offsetof(IPCPage, assert_handled) == 3888);
static_assert(offsetof(IPCPage, reserved3889) == 3889);
static_assert(offsetof(IPCPage, pd_timeout_ms) == 3892);
static_assert(offsetof(IPCPage, pd_reset_slots) == 4020);
static_assert(offsetof(IPCPage, pd_fenced_slots) == 4024);
static_assert(offsetof(IPCPage, open_range_count) == 4028);
static_assert(offsetof(IPCPage, open_ranges) == 4032);
static_assert(offsetof(IPCPage, reserved4080) == 4080);
static_assert(offsetof(IPCPage, missed_write_slots) == 4092);

}  // namespace vorla
