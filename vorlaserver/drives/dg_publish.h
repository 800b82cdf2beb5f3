// A drive group's record in the control page's pending area, as the group publishes it for the GPU
// kernels: the values gathered from the group and its members, and the writer that puts them into the
// record. The gpu thread copies the pending area to the active area before each launch.
#pragma once

#include <cstdint>
#include <vector>

#include "vorlaserver/common/ipc_page.h"

namespace vorla {

// Values of one publication. With `active` false only mode, block count and a zero member count are
// written; the rest of the record keeps its previous contents.
struct DgPublishValues {
  uint16_t mode = 0;           // vlapi::DriveGroupMode
  uint64_t block_num = 0;
  bool active = false;         // dg_state_is_active of the new state
  uint16_t state = 0;          // vlapi::DriveGroupState
  uint8_t cc_policy = 0;       // the running consistency check's policy on this group, else 0
  bool readonly = false;       // DGF_READONLY
  bool zero_init = false;      // DGF_ZERO_INIT
  uint8_t rebuild_speed = 0;   // written as 16 while zero_init
  uint64_t position = 0;       // the running check's position, else the group's sync_pos
  std::vector<IpcDgMember> members;  // in member order; at most kIpcMaxMembers are written
};

// One member entry: type byte = drive type | 0x80 when rotational | 0x40 when its doorbell forwarding is
// forced by the outside driver | 0x20 when the drive takes SGL Bit Buckets in reads; geometry = (lba_shift
// << 4) | (log2 of the queue length, low 4 bits).
IpcDgMember make_ipc_dg_member(int slot, int pd_state, int pd_type, bool rotational, bool forced_dblfwd,
                               bool bit_bucket, uint32_t lba_shift, uint32_t log2_qlen, uint32_t nsid);

// Writes v into record `rec`. Member entries beyond the member count are never cleared; bits 1..7 of the
// flags byte are left as they are.
void write_dg_record(IpcDgRecord& rec, const DgPublishValues& v);

}  // namespace vorla
