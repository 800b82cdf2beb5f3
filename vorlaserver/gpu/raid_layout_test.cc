// The on-disk layout, checked against an independent statement of it.
#include "vorlaserver/gpu/raid_layout.h"

#include <gtest/gtest.h>

#include <set>

namespace vorla::gpu {
namespace {

// An expected 0 means the level refuses that member count: RAID1 with 1, RAID10 with an odd 3,
// RAID5 below 3, RAID6 below 4, RAID0 above 32, and a mode with no layout (7).
TEST(RaidLayout, DataCountsPerLevel) {
  struct Case {
    uint8_t mode, n, data;
  } cases[] = {{kRaid0, 1, 1}, {kRaid0, 4, 4}, {kRaid1, 2, 1}, {kRaid1, 1, 0},  {kRaid10, 4, 4},
               {kRaid10, 3, 0}, {kRaid5, 3, 2}, {kRaid5, 2, 0}, {kRaid6, 8, 6}, {kRaid6, 2, 0},
               {kRaid6, 4, 2},  {kRaid6, 3, 0}, {kRaid0, 32, 32}, {kRaid0, 33, 0}, {7, 4, 0}};
  // The casts to int matter in the message: a uint8_t streams as a character, not as a number.
  for (const Case& c : cases) EXPECT_EQ(layout_data_count(c.mode, c.n), c.data) << int(c.mode) << "/" << int(c.n);
}

// The member counts group creation accepts are exactly those the kernels lay out (RAID6 from four).
TEST(RaidLayout, LaysOutExactlyTheMemberCountsTheLevelAccepts) {
  for (uint8_t mode = 0; mode <= 6; ++mode) {
    // Runs from zero members to one past the maximum, so both ends of the accepted range are
    // crossed.
    for (uint8_t n = 0; n <= kRaidMaxMembers + 1; ++n) {
      EXPECT_EQ(layout_data_count(mode, n) > 0, raid_level(mode).members_ok(n)) << int(mode) << "/" << int(n);
    }
  }
}

// A group of the capacity the configuration gives n members of b blocks fits on them, with no row to spare.
TEST(RaidLayout, CapacityFillsTheMembers) {
  for (uint8_t mode : {kRaid0, kRaid1, kRaid10, kRaid5, kRaid6}) {
    for (uint8_t n = raid_level(mode).min_members; n <= 9; ++n) {
      // A level can refuse counts above its minimum too, as RAID10 does with 3.
      if (!raid_level(mode).members_ok(n)) continue;
      for (uint64_t b : {7u, 8u, 1000u, 1001u}) {
        const uint64_t cap = raid_level(mode).capacity(n, b);
        const Geometry g = make_geometry(mode, n, cap);
        EXPECT_EQ(g.capacity, cap) << int(mode) << "/" << int(n) << "/" << b;
        // At most b, not equal to it: RAID10 uses member blocks in pairs, so with 4 members of 7
        // blocks it has 3 rows and uses 6.
        EXPECT_LE(g.member_blocks, b) << int(mode) << "/" << int(n) << "/" << b;
        // Adding g.data blocks adds exactly one row, which must no longer fit; in the same RAID10
        // example 4 rows would need 8 blocks of 7.
        EXPECT_GT(make_geometry(mode, n, cap + g.data).member_blocks, b) << int(mode) << "/" << int(n) << "/" << b;
      }
    }
  }
}

// With 3 data blocks per row, 100 / 3 gives 33 rows and 99 addressable blocks, so group block 99
// is left out. RAID10 gets 100 / 4 = 25 rows and uses twice that on each member.
TEST(RaidLayout, PartialLastRowHasNoPlace) {
  Geometry g = make_geometry(kRaid5, 4, 100);
  EXPECT_EQ(g.rows, 33u);
  EXPECT_EQ(g.capacity, 99u);
  EXPECT_EQ(make_geometry(kRaid10, 4, 100).member_blocks, 50u);
}

TEST(RaidLayout, Raid5LeftSymmetricRotation) {
  Geometry g = make_geometry(kRaid5, 4, 1200);
  // Row 0: P on member 3, data 0..2 on members 0..2. Row 1: P on 2, data on 3, 0, 1.
  EXPECT_EQ(parity_member(g, 0), 3);
  EXPECT_EQ(block_place(g, 0).member, 0);
  EXPECT_EQ(block_place(g, 2).member, 2);
  EXPECT_EQ(parity_member(g, 1), 2);
  // Block 3 is data index 0 of row 1, on member (2 + 1 + 0) mod 4 = 3; block 4 is index 1 and
  // wraps to member 0.
  EXPECT_EQ(block_place(g, 3).member, 3);
  EXPECT_EQ(block_place(g, 4).member, 0);
  EXPECT_EQ(block_place(g, 4).member_block, 1u);
  // The rotation repeats after as many rows as there are members.
  EXPECT_EQ(parity_member(g, 4), 3);
}

TEST(RaidLayout, Raid6PAndQFollowEachOther) {
  Geometry g = make_geometry(kRaid6, 5, 3000);
  EXPECT_EQ(position_member(g, 0, g.data), 4);      // P
  EXPECT_EQ(position_member(g, 0, g.data + 1), 0);  // Q wraps to member 0
  EXPECT_EQ(position_member(g, 0, 0), 1);
  // Row 2 has P on 5 - 1 - 2 = 2, and Q on the next member without wrapping.
  EXPECT_EQ(position_member(g, 2, g.data), 2);
  EXPECT_EQ(position_member(g, 2, g.data + 1), 3);
}

TEST(RaidLayout, EveryRowUsesEveryMemberOnce) {
  for (uint8_t mode : {kRaid5, kRaid6}) {
    for (uint8_t n = raid_level(mode).min_members; n <= 16; ++n) {
      Geometry g = make_geometry(mode, n, 10000);
      // Two full turns of the rotation, so the wrap back to the first placement is covered.
      for (uint64_t row = 0; row < 2 * n; ++row) {
        std::set<unsigned> members;
        for (unsigned pos = 0; pos < unsigned(g.data + g.parity); ++pos) {
          unsigned m = position_member(g, row, pos);
          members.insert(m);
          EXPECT_EQ(member_position(g, row, m), pos);
        }
        // There are n positions, so n distinct members means no two blocks of a row share a drive,
        // which surviving a lost member depends on.
        EXPECT_EQ(members.size(), n);
      }
    }
  }
}

TEST(RaidLayout, Raid10MirrorsMemberWithItsOpposite) {
  Geometry g = make_geometry(kRaid10, 4, 400);
  // Block 5 is data index 1 of row 1. Its mirror goes to member 4 - 1 - 1 = 2, at block 101, as
  // the second half starts at block 100.
  Place primary = block_place(g, 5, 0);
  Place mirror = block_place(g, 5, 1);
  EXPECT_EQ(primary.member, 1);
  EXPECT_EQ(primary.member_block, 1u);
  EXPECT_EQ(mirror.member, 2);
  EXPECT_EQ(mirror.member_block, g.rows + 1);
  // Going from the mirror copy must lead back to the primary, as 101 is past the first half and
  // maps to block 1.
  Place back = raid10_partner(g, mirror.member, mirror.member_block);
  EXPECT_EQ(back.member, primary.member);
  EXPECT_EQ(back.member_block, primary.member_block);
}

TEST(RaidLayout, Raid0AndRaid1Places) {
  Geometry r0 = make_geometry(kRaid0, 3, 300);
  // 7 = 2 * 3 + 1: row 2, member 1.
  EXPECT_EQ(block_place(r0, 7).member, 1);
  EXPECT_EQ(block_place(r0, 7).member_block, 2u);
  Geometry r1 = make_geometry(kRaid1, 3, 300);
  EXPECT_EQ(copy_count(r1), 3u);
  EXPECT_EQ(block_place(r1, 7, 2).member, 2);
  EXPECT_EQ(block_place(r1, 7, 2).member_block, 7u);
}

}  // namespace
}  // namespace vorla::gpu
