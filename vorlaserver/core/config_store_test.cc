/*
 * Exercises the configuration store on a VorlaConfig held in memory, checking results mostly by
 * reading the protobuf message behind proto(). The fixture replaces the process-wide id service
 * with a counter, so the kind of object an id was made for can be read from its low six bits.
 * Tests put drives in first, then groups built from those drives, then virtual drives inside the
 * groups, and some plant map entries directly to create gaps in the numbering. The key tests also
 * serialize the store, parse the bytes into a second one and look at the key file on disk.
 */
#include "vorlaserver/core/config_store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/core/test_support.h"
#include "vorlaapi.pb.h"

namespace vorla {
namespace {

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_config_services();
    // The kind sits below bit 6 and the counter above it, so the first id for kind 1 is (1 << 6) |
    // 1 = 65 and `uuid & 0x3F` gives back 1. The lambda captures this fixture, which is why
    // TearDown resets the services before the fixture goes away.
    config_services().unique_id = [this](int kind) { return (++next_id_ << 6) | uint64_t(kind); };
  }
  void TearDown() override { reset_config_services(); }

  // Builds the live values of one group member. Rebuild position 7 and timeout 5000 differ from
  // what the tests pass to add_pd, so finding them in a drive entry proves that they were copied
  // from here.
  static DgMemberValues member(int id, const std::string& guid, uint64_t sects, bool rot = false) {
    DgMemberValues m;
    m.pd.pd_id = id;
    m.pd.dg_id = 0;
    m.pd.flags = vlapi::PDF_USED;
    m.pd.rebuild_pos = 7;
    m.pd.timeout_ms = 5000;
    m.guid = guid;
    m.nr_sects = sects;
    m.rotational = rot;
    return m;
  }

  // Declared before cfg_, so the temporary product folder exists before the store is built and
  // outlives it.
  coretest::TempProductDir dir_;
  VorlaConfig cfg_;
  uint64_t next_id_ = 0;
};

TEST_F(ConfigStoreTest, AddPdTakesLowestFreeId) {
  for (int id : {0, 1, 3}) {
    // The id argument is both input and output: a value of 0 or more asks for that id, -1 lets the
    // store choose, and the chosen id is written back. With 0, 1 and 3 taken, the next choice is
    // 2.
    int32_t pd = id;
    ASSERT_EQ(cfg_.add_pd("g" + std::to_string(id), vlapi::PDT_NVME_PCI, 0, pd, 1000, 0, 0), id);
  }
  int32_t pd = -1;
  EXPECT_EQ(cfg_.add_pd("new", vlapi::PDT_SCSI, vlapi::PDF_DBLFWD, pd, 3000, 800, 42), 2);
  EXPECT_EQ(pd, 2);
  const auto& e = cfg_.proto().pd_map_v3().at(2);
  EXPECT_EQ(e.guid(), "new");
  EXPECT_EQ(e.pd_id(), 2);
  EXPECT_EQ(e.dg_id(), -1);
  EXPECT_EQ(e.flags(), uint32_t(vlapi::PDF_DBLFWD));
  EXPECT_EQ(e.rebuild_pos(), ~0ull);
  EXPECT_EQ(e.pd_type(), vlapi::PDT_SCSI);
  EXPECT_EQ(e.timeout_ms(), 3000u);
  EXPECT_EQ(e.restricted_nr_sects(), 800u);
  EXPECT_EQ(e.uuid(), 42u);
  EXPECT_EQ(cfg_.proto().pd_map_v3().at(0).uuid() & 0x3F, 0u);  // made as kind 0
}

TEST_F(ConfigStoreTest, AddPdFullReturnsNoSpaceAndChangesNothing) {
  for (int i = 0; i < kMaxPdNum; i++) {
    int32_t pd = -1;
    ASSERT_EQ(cfg_.add_pd("g" + std::to_string(i), vlapi::PDT_NVME_PCI, 0, pd, 0, 0, 0), i);
  }
  // The serialized bytes serve as a snapshot, so a refused add that touched any stored field would
  // show up below.
  std::string before = cfg_.proto().SerializeAsString();
  int32_t pd = -1;
  // -28 is -ENOSPC on Linux; it comes back both as the result and through the id argument.
  EXPECT_EQ(cfg_.add_pd("extra", vlapi::PDT_NVME_PCI, 0, pd, 0, 0, 0), -28);
  EXPECT_EQ(pd, -28);
  EXPECT_EQ(cfg_.proto().SerializeAsString(), before);
}

TEST_F(ConfigStoreTest, AddPdWithUsedIdOverwritesEntry) {
  int32_t pd = 5;
  ASSERT_GE(cfg_.add_pd("old", vlapi::PDT_NVME_PCI, vlapi::PDF_DIRTY, pd, 1, 0, 0), 0);
  // Set again because add_pd writes to this argument. The second add replaces the entry as a
  // whole: the dirty flag of the old drive must not survive into the new one.
  pd = 5;
  EXPECT_EQ(cfg_.add_pd("new", vlapi::PDT_SCSI, 0, pd, 2, 0, 0), 5);
  EXPECT_EQ(cfg_.proto().pd_map_v3().size(), 1u);
  EXPECT_EQ(cfg_.proto().pd_map_v3().at(5).guid(), "new");
  EXPECT_EQ(cfg_.proto().pd_map_v3().at(5).flags(), 0u);
}

TEST_F(ConfigStoreTest, AddDgCapacityFlagsAndSpeedPerLevel) {
  struct Case {
    vlapi::DriveGroupMode mode;
    vlapi::DriveGroupInitType init;
    std::vector<uint64_t> sects;
    bool rotational;
    uint64_t blocks;
    uint32_t flags;
    uint64_t sync_pos;
    vlapi::RebuildSpeed speed;
  };
  const uint32_t kInit = vlapi::DGF_SKIP_HEAD_STRIPE | vlapi::DGF_INIT;
  // Capacity counts blocks of 8 sectors and follows the smallest member. RAID0 over 80 and 88
  // sectors gives 2 * 80 / 8 = 20, and RAID5 over three drives, the smallest of 800000, gives 2 *
  // 100000 = 200000. RAID10 over four drives of 24 sectors expects 4, not 6, which equals two
  // blocks on each of two mirror pairs. Rows that start an initialization expect sync position 0,
  // the others ~0.
  const Case cases[] = {
      {vlapi::DGM_RAID0, vlapi::DGIT_DEFAULT, {80, 88}, false, 20, vlapi::DGF_SKIP_HEAD_STRIPE, ~0ull,
       vlapi::RBS_HIGH},
      {vlapi::DGM_RAID1, vlapi::DGIT_BACKGROUND, {80, 88}, true, 10, kInit, 0, vlapi::RBS_LOW},
      {vlapi::DGM_RAID10, vlapi::DGIT_DEFAULT, {24, 24, 24, 24}, false, 4, kInit, 0, vlapi::RBS_HIGH},
      {vlapi::DGM_RAID5, vlapi::DGIT_DEFAULT, {1000000, 800000, 900000}, false, 200000, kInit, 0,
       vlapi::RBS_HIGH},
      {vlapi::DGM_RAID6, vlapi::DGIT_FORCE_CLEAN, {800, 800, 800, 800}, false, 200, 65536, ~0ull,
       vlapi::RBS_HIGH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh store per row keeps the numbering at 0, which the checks on group 0 and drive 1
    // depend on.
    VorlaConfig cfg;
    std::vector<DgMemberValues> members;
    for (size_t i = 0; i < c.sects.size(); i++) {
      int32_t pd = -1;
      ASSERT_GE(cfg.add_pd("m" + std::to_string(i), vlapi::PDT_NVME_PCI, 0, pd, 0, 0, 0), 0);
      // Just the second member is marked rotational, so the RAID1 row shows that a single such
      // drive is enough to lower the rebuild speed.
      members.push_back(member(pd, "m" + std::to_string(i), c.sects[i], c.rotational && i == 1));
    }
    auto* dg = cfg.add_dg(c.mode, c.init, members);
    ASSERT_NE(dg, nullptr);
    EXPECT_EQ(dg->dg_id(), 0);
    EXPECT_EQ(dg->block_num(), c.blocks);
    EXPECT_EQ(dg->flags(), c.flags);
    EXPECT_EQ(dg->sync_pos(), c.sync_pos);
    EXPECT_EQ(dg->rebuild_speed(), c.speed);
    EXPECT_EQ(dg->init_type(), c.init);
    EXPECT_EQ(dg->uuid() & 0x3F, 1u);
    ASSERT_EQ(dg->physical_drives_map().size(), c.sects.size());
    EXPECT_EQ(dg->physical_drives_map().at(1), "m1");
    // Members' live values reach their drive entries.
    EXPECT_EQ(cfg.proto().pd_map_v3().at(1).dg_id(), 0);
    EXPECT_EQ(cfg.proto().pd_map_v3().at(1).rebuild_pos(), 7u);
    EXPECT_EQ(cfg.proto().pd_map_v3().at(1).timeout_ms(), 5000u);
  }
}

TEST_F(ConfigStoreTest, AddDgAndVdFillGaps) {
  (*cfg_.proto().mutable_dg_map())[0].set_dg_id(0);
  (*cfg_.proto().mutable_dg_map())[2].set_dg_id(2);
  // Groups 0 and 2 were planted above, so the new one must take 1. Drives "a" and "b" have no
  // entries in the drive map, and the group is still created.
  auto* dg = cfg_.add_dg(vlapi::DGM_RAID1, vlapi::DGIT_DEFAULT, {member(0, "a", 80), member(1, "b", 80)});
  EXPECT_EQ(dg->dg_id(), 1);

  auto& vds = *(*cfg_.proto().mutable_dg_map())[1].mutable_virtual_drives_map();
  vds[0].set_vd_id(0);
  vds[2].set_vd_id(2);
  // The serial maker receives the new id and the block count: id 1 and the first digit of 50
  // follow fourteen zeros, giving the 16 characters checked below. The NQN ends in the model
  // followed by that serial.
  auto* vd = cfg_.add_vd(1, 100, 50, [](int32_t id, uint64_t n) {
    return "00000000000000" + std::to_string(id) + std::to_string(n).substr(0, 1);
  });
  EXPECT_EQ(vd->vd_id(), 1);
  EXPECT_EQ(vd->dg_id(), 1);
  EXPECT_EQ(vd->serial(), "0000000000000015");
  EXPECT_EQ(vd->nqn(), "nqn.2021-06.com.ostrana:SER00010000000000000015");
  EXPECT_EQ(vd->model(), "SER0001");
  EXPECT_EQ(vd->fw_rev(), "0.01");
  EXPECT_EQ(vd->block_offset(), 100u);
  EXPECT_EQ(vd->block_num(), 50u);
  EXPECT_EQ(vd->cache_dg_vd_id(), -1);
  EXPECT_EQ(vd->uuid() & 0x3F, 2u);
}

TEST_F(ConfigStoreTest, LookupsAndRemovals) {
  int32_t pd = -1;
  ASSERT_GE(cfg_.add_pd("guid0", vlapi::PDT_NVME_PCI, 0, pd, 0, 0, 0), 0);
  std::string guid;
  EXPECT_EQ(cfg_.get_pd_guid(0, guid), 0);
  EXPECT_EQ(guid, "guid0");
  // -2 is -ENOENT on Linux, the answer for an id without an entry.
  EXPECT_EQ(cfg_.get_pd_guid(9, guid), -2);

  cfg_.set_backup_slot(0, 1, 0x3b, 0x1f, 2);
  EXPECT_EQ(cfg_.proto().pd_map_v3().at(0).backup_slot_domain(), 1u);
  // Bus, device and function are packed as 0x3b << 16 | 0x1f << 8 | 2.
  EXPECT_EQ(cfg_.proto().pd_map_v3().at(0).backup_slot_bdf(), 0x3b1f02u);
  cfg_.set_backup_slot(7, 1, 1, 1, 1);  // no such drive: nothing
  cfg_.update_pd({7, 1, 1, 1, 1});
  EXPECT_EQ(cfg_.proto().pd_map_v3().size(), 1u);

  cfg_.add_dg(vlapi::DGM_RAID0, vlapi::DGIT_DEFAULT, {member(0, "guid0", 800)});
  cfg_.add_vd(0, 0, 10, nullptr);
  cfg_.add_vd(0, 10, 10, nullptr);
  // The cache reference packs group and virtual drive as (group << 16) | drive. Pair 0, 0
  // therefore gives the valid reference 0, and 2, 3 gives 131075, so a missing cache has to be -1
  // rather than 0.
  cfg_.update_vd_cache({0, 1, 0, 0, true});
  EXPECT_EQ(cfg_.proto().dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), 0);
  EXPECT_TRUE(cfg_.proto().dg_map().at(0).virtual_drives_map().at(1).exported());
  cfg_.update_vd_cache({0, 1, 2, 3, false});
  EXPECT_EQ(cfg_.proto().dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), (2 << 16) | 3);
  cfg_.update_vd_cache({0, 1, -1, -1, false});
  EXPECT_EQ(cfg_.proto().dg_map().at(0).virtual_drives_map().at(1).cache_dg_vd_id(), -1);

  cfg_.remove_vd(0, 0);
  EXPECT_EQ(cfg_.proto().dg_map().at(0).virtual_drives_map().size(), 1u);
  // Removing from an unknown group, or removing the same drive twice as below, must be harmless.
  cfg_.remove_vd(3, 0);
  cfg_.remove_dg(0);
  EXPECT_TRUE(cfg_.proto().dg_map().empty());
  cfg_.remove_pd(0);
  cfg_.remove_pd(0);
  EXPECT_TRUE(cfg_.proto().pd_map_v3().empty());
}

TEST_F(ConfigStoreTest, UpdateDgCreatesEntryAndCopiesMembers) {
  int32_t pd = -1;
  ASSERT_GE(cfg_.add_pd("a", vlapi::PDT_NVME_PCI, 0, pd, 0, 0, 0), 0);
  DgConfigValues v;
  v.dg_id = 3;
  v.flags = vlapi::DGF_DIRTY;
  v.rebuild_speed = vlapi::RBS_NORMAL;
  v.sync_pos = 99;
  v.members = {member(0, "a", 0)};
  // member() fills in group 0. The drive entry takes its group from this value, so it has to match
  // v.dg_id.
  v.members[0].pd.dg_id = 3;
  cfg_.update_dg(v);
  const auto& dg = cfg_.proto().dg_map().at(3);
  EXPECT_EQ(dg.dg_id(), 3);
  EXPECT_EQ(dg.flags(), uint32_t(vlapi::DGF_DIRTY));
  EXPECT_EQ(dg.rebuild_speed(), vlapi::RBS_NORMAL);
  EXPECT_EQ(dg.sync_pos(), 99u);
  EXPECT_EQ(dg.physical_drives_map().at(0), "a");
  EXPECT_EQ(cfg_.proto().pd_map_v3().at(0).dg_id(), 3);
}

TEST_F(ConfigStoreTest, SpareListsRoundTrip) {
  // Key 2 carries an empty list on purpose: its entry must be kept instead of being dropped.
  cfg_.set_spare_lists({{-1, {"z", "a"}}, {2, {}}});
  const auto& hs = cfg_.proto().hotspares();
  ASSERT_EQ(hs.size(), 2u);
  ASSERT_EQ(hs.at(-1).pd_guids_size(), 2);
  EXPECT_EQ(hs.at(-1).pd_guids(0), "a");  // ascending
  EXPECT_EQ(hs.at(2).pd_guids_size(), 0);
  auto lists = cfg_.spare_lists();
  EXPECT_EQ(lists.at(-1), (std::set<std::string>{"a", "z"}));
  EXPECT_TRUE(lists.at(2).empty());
}

TEST_F(ConfigStoreTest, SedKeysAreProtectedAtRest) {
  const std::string key = "clear-key-0123456789";
  // Keys are filed by drive guid and range number, and can be stored before the drive itself is
  // added; add_pd then picks up the key of range 0.
  ASSERT_EQ(cfg_.set_sed_key("nqn.drive", 0, key), 0);
  ASSERT_EQ(cfg_.set_sed_key("nqn.drive", 3, "other"), 0);
  EXPECT_TRUE(cfg_.has_sed_key("nqn.drive", 0));
  EXPECT_FALSE(cfg_.has_sed_key("nqn.drive", 1));
  EXPECT_EQ(cfg_.get_sed_key("nqn.drive", 0), key);
  EXPECT_EQ(cfg_.get_sed_key("nqn.drive", 3), "other");
  EXPECT_EQ(cfg_.get_sed_key("nqn.other", 0), "");

  int32_t pd = -1;
  ASSERT_GE(cfg_.add_pd("nqn.drive", vlapi::PDT_NVME_PCI, 0, pd, 0, 0, 0), 0);
  EXPECT_EQ(cfg_.proto().pd_map_v3().at(0).sed_key(), key);  // in memory, in clear

  std::string bytes;
  ASSERT_TRUE(cfg_.serialize(bytes));
  // Serializing must leave out the clear copy that the drive entry holds in memory.
  EXPECT_EQ(bytes.find(key), std::string::npos);
  // The stored value survives a parse (valid UTF-8) and still opens.
  VorlaConfig back;
  ASSERT_TRUE(back.proto().ParseFromString(bytes));
  EXPECT_EQ(back.proto().pd_map_v3().at(0).sed_key(), "");
  EXPECT_EQ(back.get_sed_key("nqn.drive", 0), key);
  // The machine key is root-only.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.conf("machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A value moved to another drive does not open.
  auto& km = *back.proto().mutable_sed_conf()->mutable_key_map();
  // Copies the protected value unchanged under another guid; it is bound to the guid it was stored
  // for.
  km["nqn.thief"] = km["nqn.drive"];
  EXPECT_EQ(back.get_sed_key("nqn.thief", 0), "");

  // The drive's entry stays while range 3 still has a key and goes with the last one.
  cfg_.remove_sed_key("nqn.drive", 0);
  EXPECT_TRUE(cfg_.proto().sed_conf().key_map().count("nqn.drive"));
  cfg_.remove_sed_key("nqn.drive", 3);
  EXPECT_FALSE(cfg_.proto().sed_conf().key_map().count("nqn.drive"));
  cfg_.remove_sed_key("nqn.none", 0);
}

TEST_F(ConfigStoreTest, LegacyScrambledKeyReadsBackAndIsReprotected) {
  const std::string guid = "abc";
  const std::string legacy = detail::sed_scramble_legacy("key", guid);
  // The old form XORs the key with the guid read backwards, so 'k' meets 'c', the last character
  // of "abc".
  EXPECT_EQ(legacy, std::string({char('k' ^ 'c'), char('e' ^ 'b'), char('y' ^ 'a')}));
  (*(*cfg_.proto().mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = legacy;
  EXPECT_EQ(cfg_.get_sed_key(guid, 0), "key");
  // Returns how many keys were converted: one here, and none on the second call, so repeating it
  // is harmless.
  EXPECT_EQ(cfg_.protect_legacy_sed_keys(), 1);
  EXPECT_TRUE(detail::sed_is_protected(cfg_.proto().sed_conf().key_map().at(guid).range_key().at(0)));
  EXPECT_EQ(cfg_.get_sed_key(guid, 0), "key");
  EXPECT_EQ(cfg_.protect_legacy_sed_keys(), 0);
  EXPECT_EQ(detail::sed_scramble_legacy("x", ""), "x");
}

TEST_F(ConfigStoreTest, UuidString) {
  cfg_.proto().set_uuid_low(1);
  cfg_.proto().set_uuid_high(2);
  // Low half first, and within each half the least significant byte first: low = 1 therefore
  // prints as 01000000.
  EXPECT_EQ(cfg_.uuid_string(), "01000000-0000-0000-0200-000000000000");
  cfg_.proto().set_uuid_low(0x0807060504030201ull);
  cfg_.proto().set_uuid_high(0x100f0e0d0c0b0a09ull);
  EXPECT_EQ(cfg_.uuid_string(), "01020304-0506-0708-090a-0b0c0d0e0f10");
}

}  // namespace
}  // namespace vorla
