// The pending record a drive group publishes: active and inactive groups, the read-only bit, zero
// initialisation and member entries.
#include "vorlaserver/drives/dg_publish.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vorla {
namespace {

DgPublishValues active_values() {
  DgPublishValues v;
  v.mode = 4;
  v.block_num = 12345;
  v.active = true;
  v.state = 2;
  v.rebuild_speed = 4;
  v.position = 777;
  v.members = {make_ipc_dg_member(3, 1, 1, false, false, true, 12, 9, 1),
               make_ipc_dg_member(5, 1, 5, true, false, false, 9, 8, 2),
               make_ipc_dg_member(7, 3, 1, true, true, false, 12, 10, 1)};
  return v;
}

TEST(DgRecord, ActiveGroupWritesEveryField) {
  IpcDgRecord rec;
  std::memset(&rec, 0xEE, sizeof rec);
  write_dg_record(rec, active_values());
  EXPECT_EQ(rec.mode, 4);
  EXPECT_EQ(rec.block_num, 12345u);
  EXPECT_EQ(rec.member_count, 3);
  EXPECT_EQ(rec.state, 2);
  EXPECT_EQ(rec.cc_policy, 0);
  EXPECT_EQ(rec.flags, 0xEE);  // bit 0 clear, the other bits untouched
  EXPECT_EQ(rec.zero_init, 0);
  EXPECT_EQ(rec.rebuild_speed, 4);
  EXPECT_EQ(rec.sync_pos, 777u);
  EXPECT_EQ(rec.members[0].slot, 3);
  EXPECT_EQ(rec.members[0].type, 0x21);  // an NVMe drive taking SGL Bit Buckets
  EXPECT_EQ(rec.members[0].geometry, 0xC9);
  EXPECT_EQ(rec.members[1].type, 0x85);  // rotational block device
  EXPECT_EQ(rec.members[1].geometry, 0x98);
  EXPECT_EQ(rec.members[1].nsid, 2u);
  EXPECT_EQ(rec.members[2].state, 3);
  EXPECT_EQ(rec.members[2].type, 0xC1);  // rotational and forced forwarding
  EXPECT_EQ(rec.members[3].slot, 0xEE);  // entries past the count are not cleared
}

TEST(DgRecord, InactiveGroupWritesModeSizeAndZeroCountOnly) {
  IpcDgRecord rec{};
  write_dg_record(rec, active_values());
  DgPublishValues v = active_values();
  v.active = false;
  v.mode = 5;
  v.block_num = 99;
  v.state = 1;
  v.position = 1;
  write_dg_record(rec, v);
  EXPECT_EQ(rec.mode, 5);
  EXPECT_EQ(rec.block_num, 99u);
  EXPECT_EQ(rec.member_count, 0);
  EXPECT_EQ(rec.state, 2);        // kept from the previous publication
  EXPECT_EQ(rec.sync_pos, 777u);  // kept
  EXPECT_EQ(rec.members[2].type, 0xC1);
}

TEST(DgRecord, ZeroInitForcesHighSpeedAndReadOnlySetsBitZero) {
  IpcDgRecord rec{};
  DgPublishValues v = active_values();
  v.zero_init = true;
  v.readonly = true;
  v.rebuild_speed = 1;
  v.cc_policy = 2;
  write_dg_record(rec, v);
  EXPECT_EQ(rec.zero_init, 1);
  EXPECT_EQ(rec.rebuild_speed, 16);
  EXPECT_EQ(rec.flags, 1);
  EXPECT_EQ(rec.cc_policy, 2);
}

TEST(DgRecord, AtMostThirtyTwoMembers) {
  IpcDgRecord rec{};
  DgPublishValues v = active_values();
  v.members.assign(40, make_ipc_dg_member(1, 1, 1, false, false, false, 12, 9, 1));
  write_dg_record(rec, v);
  EXPECT_EQ(rec.member_count, kIpcMaxMembers);
}

}  // namespace
}  // namespace vorla
