// Writing a drive group's pending record.
#include "vorlaserver/drives/dg_publish.h"

#include <algorithm>

namespace vorla {

// Packs drive attributes into compact member entries and copies one publication's values into a
// group's record. Entries are built first and collected in the members vector, from which
// write_dg_record copies them unchanged. Slot, state and type are narrowed to one byte, so a
// larger value loses its high bits.
IpcDgMember make_ipc_dg_member(int slot, int pd_state, int pd_type, bool rotational, bool forced_dblfwd,
                               bool bit_bucket, uint32_t lba_shift, uint32_t log2_qlen, uint32_t nsid) {
  IpcDgMember m{};
  m.slot = static_cast<uint8_t>(slot);
  m.state = static_cast<uint8_t>(pd_state);
  m.type = static_cast<uint8_t>(static_cast<uint8_t>(pd_type) | (rotational ? kIpcTypeRotational : 0) |
                                (forced_dblfwd ? kIpcTypeForcedDblFwd : 0) | (bit_bucket ? kIpcTypeBitBucket : 0));
  m.geometry = ipc_geometry(static_cast<uint8_t>(lba_shift), static_cast<uint8_t>(log2_qlen));
  m.nsid = nsid;
  return m;
}

void write_dg_record(IpcDgRecord& rec, const DgPublishValues& v) {
  rec.mode = v.mode;
  rec.block_num = v.block_num;
  if (!v.active) {
    rec.member_count = 0;
    return;
  }
  // The same n bounds the stored count and the copy loop, so 40 members give a count of 32 and the
  // last 8 are dropped.
  size_t n = std::min<size_t>(v.members.size(), kIpcMaxMembers);
  rec.member_count = static_cast<uint8_t>(n);
  rec.state = v.state;
  rec.sync_pos = v.position;
  rec.flags = static_cast<uint8_t>((rec.flags & ~kIpcDgReadOnly) | (v.readonly ? kIpcDgReadOnly : 0));
  rec.zero_init = v.zero_init ? 1 : 0;
  rec.cc_policy = v.cc_policy;
  rec.rebuild_speed = v.zero_init ? 16 : v.rebuild_speed;
  for (size_t i = 0; i < n; ++i) rec.members[i] = v.members[i];
}

}  // namespace vorla
