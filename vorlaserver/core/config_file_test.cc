/*
 * Tests for loading, checking, upgrading and saving the server's configuration file. A test
 * typically writes a protobuf to a temporary vorla.conf, calls VorlaConfig::load(), and compares
 * the returned object, the log and the bytes on disk with what it expects. load() hands out one
 * shared instance, so reading the file a second time needs release_config() first. Loading changes
 * memory only; what it created or upgraded reaches the file through save_pending() or save().
 * Image files behind ImageMetaIo stand for drives, and version, ids and drive presence come from
 * service hooks that the fixture sets.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/core/test_support.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/core/config_check.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/core/meta_copy.h"

namespace vorla {
namespace {

// A version packs into one integer with the major number from bit 40, the minor from bit 32, the
// next from bit 16 and the build at the bottom, so integer comparison orders versions. 1.2.1-7 is
// below 1.3.0-5 because 2 < 3 at bit 32 decides before the lower fields count.
constexpr uint64_t kRunning = (1ull << 40) | (3ull << 32) | (0ull << 16) | 5;  // 1.3.0-5
constexpr uint64_t k121_7 = (1ull << 40) | (2ull << 32) | (1ull << 16) | 7;   // 1.2.1-7

// A path that cannot be opened gives an empty string, just like an empty file, so it takes
// std::filesystem::exists() to tell the two apart.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncation matters in the loops that reuse one path: a short case after a long one must not keep
// the tail of the earlier bytes. The parent folder has to exist, since a stream does not create
// it.
void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// gtest builds a new fixture object for each test, so the id counter restarts at 0 and no drive is
// absent until the test says so.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loaded configuration and the services live outside the fixture, so leftovers of an
    // earlier test are dropped before the hooks below are installed.
    release_config();
    reset_config_services();
    config_services().running_version = [] { return int64_t(kRunning); };
    config_services().build_version_text = [] { return std::string("1.3.0-5"); };
    // Ids count upwards above the low six bits, which carry the kind. The first id asked for with
    // kind 2 is (1 << 6) | 2 = 66, and 66 & 0x3F gives 2 back; the upgrade tests use that mask to
    // check that an object got an id of its own kind.
    config_services().unique_id = [this](int kind) { return (++next_id_ << 6) | uint64_t(kind); };
    // absent_ is looked up at call time, so a test can fill it after SetUp() and before its load.
    config_services().controller_present = [this](const std::string& nqn) { return !absent_.count(nqn); };
  }
  void TearDown() override {
    // The service hooks capture this, so they are replaced while the fixture still exists. A
    // rename hook left in place would make the next test's save fail as well.
    release_config();
    reset_config_services();
    detail::set_config_before_rename_hook(nullptr);
  }
  std::string path() const { return dir_.conf("vorla.conf"); }
  // Parses what is on disk now, independently of the instance in memory. A parse failure is
  // recorded by EXPECT_TRUE and the test carries on with whatever was parsed.
  vlapi::VorlaConfig file_config() {
    vlapi::VorlaConfig c;
    EXPECT_TRUE(c.ParseFromString(read_file(path())));
    return c;
  }
  // Writes past VorlaConfig, so neither the epoch nor the layout number changes on the way to
  // disk.
  void write_fixture(const vlapi::VorlaConfig& c) { write_file(path(), c.SerializeAsString()); }

  coretest::TempProductDir dir_;
  LogCapture log_;
  uint64_t next_id_ = 0;
  std::set<std::string> absent_;
};

TEST_F(ConfigFileTest, NoFileCreatesLayout4) {
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  EXPECT_EQ(cfg->proto().config_ver(), 4u);
  // The epoch is 0 after a load that found no file; the single save raises it to 1.
  EXPECT_EQ(cfg->proto().config_epoch(), 1u);
  EXPECT_EQ(cfg->proto().vorla_ver(), kRunning);
  // Both halves of a new identity lie between 2^61 and 2^62, so neither can be 0, the value that
  // counts as having no identity.
  for (uint64_t half : {cfg->proto().uuid_low(), cfg->proto().uuid_high()}) {
    EXPECT_GE(half, 1ull << 61);
    EXPECT_LE(half, 1ull << 62);
  }
  EXPECT_TRUE(log_.contains("Config UUID: " + cfg->uuid_string()));
  // 128 bits in the usual text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(cfg->uuid_string().size(), 36u);
  auto onfile = file_config();
  EXPECT_EQ(onfile.config_epoch(), 1u);
  EXPECT_EQ(onfile.uuid_low(), cfg->proto().uuid_low());
  // Later calls give the same instance without reading again.
  EXPECT_EQ(VorlaConfig::load(), cfg);
}

TEST_F(ConfigFileTest, MissingConfFolderIsCreatedOnSave) {
  // With the folder gone, the load must still treat this as having no file, and the save has to
  // create the folder before it can put a file there.
  std::filesystem::remove_all(dir_.product() + "/conf");
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  EXPECT_EQ(file_config().config_ver(), 4u);
}

TEST_F(ConfigFileTest, SaveLoadRoundTrip) {
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  int32_t pd = -1;
  ASSERT_GE(cfg->add_pd("nqn.a", vlapi::PDT_NVME_PCI, 0, pd, 1000, 0, 0), 0);
  ASSERT_EQ(cfg->set_sed_key("nqn.a", 0, "secret-key"), 0);
  // Puts the key in plain text into the drive record too, so that the search of the file further
  // down also proves that this field is not written out.
  cfg->proto().mutable_pd_map_v3()->at(0).set_sed_key("secret-key");
  DgMemberValues m;
  m.pd.pd_id = 0;
  m.guid = "nqn.a";
  // At 8 sectors to a block this is 1000 blocks. With a single data drive the head stripe takes
  // one block, so the virtual drive below can start at block 1 with its 100 blocks.
  m.nr_sects = 8000;
  cfg->add_dg(vlapi::DGM_RAID0, vlapi::DGIT_DEFAULT, {m});
  cfg->add_vd(0, 1, 100, [](int32_t, uint64_t) { return std::string("0123456789ABCDEF"); });  // past the head stripe
  // Asking for the mutable submessage marks it as present, so even an empty one is serialized and
  // has to survive the round trip.
  cfg->proto().mutable_cc_conf();
  ASSERT_EQ(cfg->save(), 0);
  ASSERT_EQ(cfg->save(), 0);
  EXPECT_EQ(cfg->proto().config_epoch(), 3u);  // created (1), then two saves
  // Searches the raw bytes rather than parsed fields, so the key would be found wherever in the
  // file it was stored in plain text.
  EXPECT_EQ(read_file(path()).find("secret-key"), std::string::npos);

  // Taken after both saves so that it carries epoch 3. The drive record's key is cleared because
  // it is not written and therefore cannot come back.
  vlapi::VorlaConfig expected = cfg->proto();
  expected.mutable_pd_map_v3()->at(0).clear_sed_key();
  // Both the test's reference and the shared instance go, so that the load below builds its object
  // from the file.
  cfg.reset();
  release_config();
  auto again = VorlaConfig::load();
  ASSERT_TRUE(again);
  // Protobuf does not promise an order for map entries, but the maps filled above hold one entry
  // each, so comparing serialized bytes is stable here.
  EXPECT_EQ(again->proto().SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(again->get_sed_key("nqn.a", 0), "secret-key");
}

TEST_F(ConfigFileTest, BadFilesAreRefusedAndLeftUntouched) {
  vlapi::VorlaConfig newer;
  newer.set_config_ver(5);
  vlapi::VorlaConfig good;
  good.set_config_ver(4);
  good.set_uuid_low(1ull << 61);
  (*good.mutable_pd_map_v3())[0].set_guid("a-long-guid-text-for-truncation");
  // A message cut exactly between two fields would still parse. The truncated case needs its five
  // missing bytes to fall inside a field, which is what the long guid is there for.
  std::string full = good.SerializeAsString();
  // Configurations that parse but contradict themselves.
  auto with_groups = [&](const std::function<void(vlapi::VorlaConfig&)>& edit) {
    // Starts from two consistent mirrors, DG0 with nqn.g0 and nqn.g1 and DG1 with nqn.g2 and
    // nqn.g3 (id * 2 + pos), so that the edit is the only contradiction between the groups.
    vlapi::VorlaConfig c = good;
    for (int id : {0, 1}) {
      auto& dg = (*c.mutable_dg_map())[id];
      dg.set_dg_id(id);
      dg.set_mode(vlapi::DGM_RAID1);
      dg.set_block_num(1000);
      for (int pos : {0, 1}) (*dg.mutable_physical_drives_map())[pos] = "nqn.g" + std::to_string(id * 2 + pos);
    }
    edit(c);
    return c.SerializeAsString();
  };
  // The contradictions are refused on every layout that is still loaded (older ones are upgraded).
  auto older = [](std::string bytes) {
    vlapi::VorlaConfig c;
    c.ParseFromString(bytes);
    // Only the layout number is lowered; the contradiction stays in the bytes, and it must be
    // refused rather than carried through the upgrade.
    c.set_config_ver(2);
    return c.SerializeAsString();
  };
  const std::string zero_blocks = with_groups([](auto& c) { (*c.mutable_dg_map())[1].set_block_num(0); });
  const std::string shared = with_groups([](auto& c) { (*(*c.mutable_dg_map())[1].mutable_physical_drives_map())[1] = "nqn.g0"; });
  // The same drive fills both positions of DG0, which is why the expected line names DG0 twice.
  const std::string twice = with_groups([](auto& c) { (*(*c.mutable_dg_map())[0].mutable_physical_drives_map())[1] = "nqn.g0"; });
  // The group sits under key 1 but calls itself 3, and the log line has to show both numbers.
  const std::string rekeyed = with_groups([](auto& c) { (*c.mutable_dg_map())[1].set_dg_id(3); });
  const std::string invalid = "Invalid Vorla config file: " + path();
  // The bytes put on disk and the log line they must cause. The unfinished key consists of four
  // bytes with the continuation bit set, a varint that never ends, so the parser fails before it
  // has read one field.
  struct Case {
    const char* name;
    std::string bytes;
    std::string line;
  } cases[] = {
      {"newer layout", newer.SerializeAsString(), "Detected config of newer version; abort..."},
      {"unfinished key", std::string("\xFF\xFF\xFF\xFF", 4), invalid},
      {"truncated", full.substr(0, full.size() - 5), invalid},
      {"garbage", "not a protobuf at all \x01\x02", invalid},
      {"empty", "", invalid + " is empty; restore it from the drives' copies with 'vorlactl restore config'"},
      {"group of 0 blocks", zero_blocks, invalid + ": DG1 has no capacity (block_num 0)"},
      {"group of 0 blocks, layout 2", older(zero_blocks), invalid + ": DG1 has no capacity (block_num 0)"},
      {"member of two groups", shared, invalid + ": PD nqn.g0 is a member of DG0 and DG1"},
      {"member twice in a group", twice, invalid + ": PD nqn.g0 is a member of DG0 and DG0"},
      {"group under another key", rekeyed, invalid + ": DG3 is stored under key 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_config();
    write_file(path(), c.bytes);
    // A capture for this case alone, so that a matching line logged by an earlier case cannot
    // satisfy the check.
    LogCapture log;
    EXPECT_EQ(VorlaConfig::load(), nullptr);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    // A refused load must leave the file as it is, so that an administrator can still examine it
    // or a newer server can still read it.
    EXPECT_EQ(read_file(path()), c.bytes);
  }
}

TEST_F(ConfigFileTest, ConsistentGroupsLoad) {
  vlapi::VorlaConfig c;
  c.set_config_ver(4);
  c.set_vorla_ver(kRunning);
  c.set_uuid_low(1ull << 61);
  // Leaving out group 1 shows that gaps between group ids are accepted. The drive ids follow as 0
  // and 1 for DG0, 4 and 5 for DG2.
  for (int id : {0, 2}) {
    auto& dg = (*c.mutable_dg_map())[id];
    dg.set_dg_id(id);
    dg.set_mode(vlapi::DGM_RAID1);
    // The smallest capacity that passes, as a group of 0 blocks is refused.
    dg.set_block_num(1);
    for (int pos : {0, 1}) {
      const int32_t pd_id = id * 2 + pos;
      auto& pd = (*c.mutable_pd_map_v3())[pd_id];
      pd.set_pd_id(pd_id);
      pd.set_dg_id(id);
      pd.set_guid("nqn.m" + std::to_string(pd_id));
      (*dg.mutable_physical_drives_map())[pos] = pd.guid();
    }
  }
  write_fixture(c);
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->proto().dg_map_size(), 2);
}

// A RAID5 group of three drives with two virtual drives after its head stripe, and a fourth, free drive.
vlapi::VorlaConfig raid5_config() {
  // The shared valid base: other tests edit it to get a single contradiction, and their expected
  // texts depend on the numbers chosen here.
  vlapi::VorlaConfig c;
  c.set_config_ver(4);
  c.set_vorla_ver(kRunning);
  c.set_config_epoch(124);
  c.set_uuid_low(1ull << 61);
  c.set_uuid_high(1ull << 62);
  for (int32_t id = 0; id < 4; ++id) {
    auto& pd = (*c.mutable_pd_map_v3())[id];
    pd.set_pd_id(id);
    // Drives 0 to 2 belong to DG0; -1 marks drive 3 as belonging to no group.
    pd.set_dg_id(id < 3 ? 0 : -1);
    pd.set_guid("nqn.p" + std::to_string(id));
  }
  auto& dg = (*c.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_mode(vlapi::DGM_RAID5);
  // Two data drives of 1000 blocks each; the third drive's worth of space goes to parity.
  dg.set_block_num(2000);
  dg.set_flags(vlapi::DGF_SKIP_HEAD_STRIPE);
  for (int32_t pos = 0; pos < 3; ++pos) (*dg.mutable_physical_drives_map())[pos] = "nqn.p" + std::to_string(pos);
  uint64_t offset = 2;  // the head stripe: one block per data drive
  // Virtual drives follow each other without gaps: VD0 takes blocks 2 to 101 and VD1 blocks 102 to
  // 151, which leaves the rest of the 2000 blocks free.
  for (int32_t v = 0; v < 2; ++v) {
    auto& vd = (*dg.mutable_virtual_drives_map())[v];
    vd.set_dg_id(0);
    vd.set_vd_id(v);
    vd.set_block_offset(offset);
    vd.set_block_num(v == 0 ? 100 : 50);
    offset += vd.block_num();
    vd.set_nqn("nqn.2024-01.example:vd" + std::to_string(v));
    vd.set_model("SER0001");
    vd.set_serial("0123456789ABCDE" + std::to_string(v));
    vd.set_fw_rev("0.01");
  }
  return c;
}

TEST_F(ConfigFileTest, ImpossibleConfigurationsAreRefusedBeforeAnythingIsWritten) {
  using Edit = std::function<void(vlapi::VorlaConfig&)>;
  // operator[] on a protobuf map inserts a missing entry. The cases that add a virtual drive or a
  // member position rely on this, and a mistyped key would silently add one too.
  auto dg0 = [](vlapi::VorlaConfig& c) -> vlapi::DriveGroupConfig& { return (*c.mutable_dg_map())[0]; };
  auto vd = [&](vlapi::VorlaConfig& c, int32_t v) -> vlapi::VirtualDriveConfig& {
    return (*dg0(c).mutable_virtual_drives_map())[v];
  };
  const std::string invalid = "Invalid Vorla config file: " + path() + ": ";
  // Cases about a limit go just past it. VD1 starts at block 102, so 1898 blocks would end exactly
  // at 2000 and 1899 are one too many; an NVMe serial number has 20 characters, so 21 are refused.
  // The stripe cache key (1 << 16) | 0 is 0x10000, virtual drive 0 of group 1, and the base has no
  // group 1.
  struct Case {
    const char* name;
    // Applied to a fresh raid5_config(), so cases do not build on each other.
    Edit edit;
    // The text expected between the file's path and the restore hint.
    std::string reason;
  } cases[] = {
      {"RAID5 with one member",
       [&](auto& c) {
         // Drives 1 and 2 leave the group on both sides, in its member map and in their own
         // records. Otherwise they would name a group that does not list them, which is a
         // different refusal.
         dg0(c).mutable_physical_drives_map()->erase(1);
         dg0(c).mutable_physical_drives_map()->erase(2);
         for (int32_t id : {1, 2}) (*c.mutable_pd_map_v3())[id].set_dg_id(-1);
       },
       "DG0: Invalid number of PDs for RAID5: 1"},
      {"RAID6 on three members", [&](auto& c) { dg0(c).set_mode(vlapi::DGM_RAID6); },
       "DG0: Invalid number of PDs for RAID6: 3"},
      {"mode 99", [&](auto& c) { dg0(c).set_mode(vlapi::DriveGroupMode(99)); }, "DG0 has unknown mode 99"},
      {"duplicated VD entry", [&](auto& c) { vd(c, 1) = vd(c, 0); }, "DG0 VD0 is stored under key 1"},
      {"VD ids with a gap",
       [&](auto& c) {
         // VD1 moves to key 2 and is renumbered to match, so keys and ids agree and only the hole
         // at 1 is left to complain about.
         vd(c, 2) = vd(c, 1);
         vd(c, 2).set_vd_id(2);
         dg0(c).mutable_virtual_drives_map()->erase(1);
       },
       "DG0 VD2 follows VD0 (ids must be 0..1)"},
      {"VD on the head stripe", [&](auto& c) { vd(c, 0).set_block_offset(1); }, "DG0 VD0 block offset 1 != 2"},
      {"VD past the group's end", [&](auto& c) { vd(c, 1).set_block_num(1899); },
       "DG0 VD1 of 1899 blocks at block 102 does not fit the group's 2000 blocks"},
      {"VD of no blocks", [&](auto& c) { vd(c, 1).set_block_num(0); },
       "DG0 VD1 of 0 blocks at block 102 does not fit the group's 2000 blocks"},
      {"VD naming another group", [&](auto& c) { vd(c, 1).set_dg_id(2); }, "DG0 VD1 names DG2"},
      {"VD serial too long", [&](auto& c) { vd(c, 0).set_serial(std::string(21, 'A')); },
       "DG0 VD0 has an NVMe name of invalid size"},
      {"pd_id 40",
       [&](auto& c) {
         // Apart from its number this drive is valid: the id matches its key, it is in no group,
         // and its guid is its own.
         auto& pd = (*c.mutable_pd_map_v3())[40];
         pd.set_pd_id(40);
         pd.set_dg_id(-1);
         pd.set_guid("nqn.p40");
       },
       "PD40 is outside the drive ids 0..31"},
      {"drive under another key", [&](auto& c) { (*c.mutable_pd_map_v3())[3].set_pd_id(5); },
       "PD5 is stored under key 3"},
      {"group id -5",
       [&](auto& c) {
         // The group moves to key -5 with a matching dg_id. The member drives still name DG0,
         // which is then gone, but the id out of range is the reason expected.
         auto& g = (*c.mutable_dg_map())[-5];
         g = dg0(c);
         g.set_dg_id(-5);
         c.mutable_dg_map()->erase(0);
       },
       "DG-5 is outside the group ids 0..3"},
      {"drive naming a group that does not list it", [&](auto& c) { (*c.mutable_pd_map_v3())[3].set_dg_id(0); },
       "PD3 names DG0, which does not list it"},
      {"drive naming group -5", [&](auto& c) { (*c.mutable_pd_map_v3())[3].set_dg_id(-5); },
       "PD3 names DG-5, which does not list it"},
      {"member that is no configured drive", [&](auto& c) { (*dg0(c).mutable_physical_drives_map())[2] = "nqn.x"; },
       "DG0 member 2 (nqn.x) is not a configured drive"},
      {"member positions with a gap",
       [&](auto& c) {
         (*dg0(c).mutable_physical_drives_map())[3] = "nqn.p3";
         (*c.mutable_pd_map_v3())[3].set_dg_id(0);
         // Leaves positions 0, 1 and 3. There are still three members, enough for RAID5, and drive
         // 2 is released, so only the gap in the positions is wrong.
         dg0(c).mutable_physical_drives_map()->erase(2);
         (*c.mutable_pd_map_v3())[2].set_dg_id(-1);
       },
       "DG0 member positions are not 0..2"},
      {"epoch about to wrap", [&](auto& c) { c.set_config_epoch(~0ull - 1); },
       "config epoch 18446744073709551614 is too close to wrapping"},
      {"drive type 9", [&](auto& c) { (*c.mutable_pd_map_v3())[3].set_pd_type(vlapi::PhysicalDriveType(9)); },
       "PD3 has unknown type 9"},
      {"restricted size of 5000 sectors", [&](auto& c) { (*c.mutable_pd_map_v3())[0].set_restricted_nr_sects(5000); },
       "PD0 has a restricted size of 5000 sectors (0 or at least 131080)"},
      {"rebuild speed 3", [&](auto& c) { dg0(c).set_rebuild_speed(vlapi::RebuildSpeed(3)); },
       "DG0 has unknown rebuild speed 3"},
      {"init type 7", [&](auto& c) { dg0(c).set_init_type(vlapi::DriveGroupInitType(7)); },
       "DG0 has unknown init type 7"},
      {"VD state 42", [&](auto& c) { vd(c, 0).set_state(vlapi::DriveGroupState(42)); },
       "DG0 VD0 has unknown state 42"},
      {"VD caching on a VD that does not exist", [&](auto& c) { vd(c, 0).set_cache_dg_vd_id((1 << 16) | 0); },
       "DG0 VD0 names stripe cache 0x10000, which is no virtual drive"},
      {"VD caching on a negative key", [&](auto& c) { vd(c, 1).set_cache_dg_vd_id(-7); },
       "DG0 VD1 names stripe cache 0xfffffff9, which is no virtual drive"},
      {"hot spare for DG99", [&](auto& c) { (*c.mutable_hotspares())[99].add_pd_guids("nqn.p3"); },
       "the spares of DG99 name a group that does not exist"},
      {"hot spare no drive has", [&](auto& c) { (*c.mutable_hotspares())[-1].add_pd_guids("nqn.none"); },
       "the global spares list nqn.none, which is not a configured drive"},
      {"hot spare that is a member", [&](auto& c) { (*c.mutable_hotspares())[0].add_pd_guids("nqn.p1"); },
       "the spares of DG0 list PD1, a member of DG0"},
      {"CC schedule 77", [&](auto& c) { c.mutable_cc_conf()->set_schedule_mode(vlapi::CCScheduleMode(77)); },
       "CC schedule mode 77 is unknown"},
      {"CC policy 99", [&](auto& c) { c.mutable_cc_conf()->set_policy(vlapi::CCPolicy(99)); },
       "CC policy 99 is unknown"},
      {"CC task policy 5", [&](auto& c) { c.mutable_cc_conf()->mutable_cur_task()->set_policy(vlapi::CCPolicy(5)); },
       "CC task policy 5 is unknown"},
      {"CC running with no sub-tasks", [&](auto& c) { c.mutable_cc_conf()->mutable_cur_task()->set_running(true); },
       "CC task is running at sub-task 0 of 0"},
      {"CC running past its sub-tasks",
       [&](auto& c) {
         // One sub-task exists, so index 0 is the last valid one and index 1 is already past the
         // end.
         auto* t = c.mutable_cc_conf()->mutable_cur_task();
         t->set_running(true);
         t->add_sub_tasks()->set_dg_id(0);
         t->set_cur_idx(1);
       },
       "CC task is running at sub-task 1 of 1"},
      {"CC checking DG7", [&](auto& c) { c.mutable_cc_conf()->mutable_cur_task()->add_sub_tasks()->set_dg_id(7); },
       "CC task checks DG7, outside the group ids 0..3"},
      {"CC excluding DG9", [&](auto& c) { c.mutable_cc_conf()->add_excluded_dgs(9); },
       "CC excludes DG9, outside the group ids 0..3"},
      {"LED pattern 9",
       [&](auto& c) { (*c.mutable_led_conf()->mutable_pattern())[9].set_pwr(vlapi::LS_ON); },
       "LED configuration has unknown pattern 9"},
      {"LED state 7",
       [&](auto& c) { (*c.mutable_led_conf()->mutable_pattern())[1].set_attn(vlapi::LedState(7)); },
       "LED configuration has unknown state 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vlapi::VorlaConfig conf = raid5_config();
    c.edit(conf);
    // Serialized once and kept: the same string is written and compared afterwards, because
    // serializing the message again could order its map entries differently.
    const std::string bytes = conf.SerializeAsString();
    release_config();
    write_file(path(), bytes);
    LogCapture log;
    EXPECT_EQ(VorlaConfig::load(), nullptr);
    // Prefix, reason and hint are matched as one string, so the expected reason must directly
    // follow the path and be the whole reason given.
    EXPECT_TRUE(log.contains(invalid + c.reason + "; restore it from the drives' copies with 'vorlactl restore config "
                        "--auto' (server stopped)"))
        << log.text();
    EXPECT_EQ(read_file(path()), bytes);
  }
  // The configuration they were made from loads.
  release_config();
  // The control for all cases above: since the unedited base loads, a refusal must come from the
  // edit and not from the base itself.
  write_fixture(raid5_config());
  ASSERT_TRUE(VorlaConfig::load()) << log_.text();
}

// Each group against the members that are present: its capacity must fit what the level gives on the
// smallest of them; members not present do not count.
TEST_F(ConfigFileTest, GroupsMustFitTheirPresentMembers) {
  const vlapi::VorlaConfig c = raid5_config();  // RAID5 of 3, 2000 blocks: members of 8000 sectors fit exactly
  struct Case {
    const char* name;
    PresentDriveSectors present;
    std::string reason;  // empty: fits
  } cases[] = {
      {"all present and large enough", {{"nqn.p0", 8000}, {"nqn.p1", 9000}, {"nqn.p2", 8007}}, ""},
      {"one member too small",
       {{"nqn.p0", 8000}, {"nqn.p1", 7992}, {"nqn.p2", 8000}},
       "DG0 of 2000 blocks does not fit its members: RAID5 of 7992 sectors hold at most 1998 blocks"},
      {"the small one missing", {{"nqn.p0", 8000}, {"nqn.p2", 8000}}, ""},
      {"none present", {}, ""},
  };
  // A block is 8 sectors and RAID5 of three has two data drives. 7992 sectors are 999 blocks, so
  // the level gives 2 * 999 = 1998, short of 2000. 8007 sectors still count as 1000 blocks, as the
  // 7 left over do not fill another.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string reason;
    EXPECT_EQ(validate_config_on_drives(c, k.present, reason), k.reason.empty() ? 0 : -EINVAL);
    // The reason has to stay empty when the configuration fits, not just when a failure fills it.
    EXPECT_EQ(reason, k.reason);
  }
}

// A drive's copy of the configuration against the file as loaded: by epoch, and by contents at the same
// epoch whatever order the copy's writer put the entries in. Upgrades the load saves do not move the file's
// place.
TEST_F(ConfigFileTest, DriveCopiesCompareWithTheFileAsItWasRead) {
  using Standing = VorlaConfig::CopyStanding;
  vlapi::VorlaConfig file = raid5_config();
  file.set_vorla_ver(k121_7);  // the load upgrades the running version and saves: epoch 125 on the file
  write_fixture(file);
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  ASSERT_EQ(cfg->proto().config_epoch(), 125u);
  // The instance is at 125 after the save, but the epoch used for comparison stays at the 124 that
  // was read. Otherwise a drive copy identical to the file would look outdated merely because the
  // server had started.
  EXPECT_EQ(cfg->file_epoch(), 124u);

  vlapi::VorlaConfig reordered;  // the same entries inserted the other way round
  reordered.CopyFrom(file);
  reordered.clear_pd_map_v3();
  // Inserting from 3 down to 0 gives the same entries another history. The comparison must go by
  // keys and values, not by serialized bytes.
  for (int32_t id = 3; id >= 0; --id) (*reordered.mutable_pd_map_v3())[id] = file.pd_map_v3().at(id);
  vlapi::VorlaConfig changed = file;
  (*changed.mutable_dg_map())[0].set_rebuild_speed(vlapi::RebuildSpeed(1));
  vlapi::VorlaConfig newer = file;
  newer.set_config_epoch(126);
  vlapi::VorlaConfig older = file;
  older.set_config_epoch(123);
  // file still holds version 1.2.1-7 while the instance now holds 1.3.0-5, so kSame also shows
  // that the comparison uses the contents as read, not the upgraded ones.
  EXPECT_EQ(cfg->compare_with_file(file), Standing::kSame);
  EXPECT_EQ(cfg->compare_with_file(reordered), Standing::kSame);
  EXPECT_EQ(cfg->compare_with_file(changed), Standing::kDiffers);
  EXPECT_EQ(cfg->compare_with_file(newer), Standing::kNewer);
  EXPECT_EQ(cfg->compare_with_file(older), Standing::kOlder);

  // A configuration not read from a file compares by epoch only.
  VorlaConfig fresh;
  // The same epoch as changed, whose contents differ from this nearly empty configuration. With no
  // file contents to compare, equal epochs are enough for kSame.
  fresh.proto().set_config_epoch(124);
  EXPECT_EQ(fresh.compare_with_file(changed), Standing::kSame);
  EXPECT_EQ(fresh.compare_with_file(newer), Standing::kNewer);
}

// The load writes nothing, whatever it created or upgraded (a start refused after the load must leave the
// file as it was); save_pending() writes it once, with the epoch raised by one.
TEST_F(ConfigFileTest, TheLoadWritesNothingUntilSavePending) {
  struct Case {
    const char* name;
    std::function<void(vlapi::VorlaConfig&)> edit;  // null: no file
  } cases[] = {
      {"no file", nullptr},
      {"layout 3 (one byte of config_ver changed)", [](auto& c) { c.set_config_ver(3); }},
      {"written by an older server", [](auto& c) { c.set_vorla_ver(k121_7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The instance goes first, then the file of the previous case, so the case without a file
    // really starts from nothing.
    release_config();
    std::filesystem::remove(path());
    std::string bytes;
    if (c.edit) {
      vlapi::VorlaConfig conf = raid5_config();
      c.edit(conf);
      bytes = conf.SerializeAsString();
      write_file(path(), bytes);
    }
    auto cfg = VorlaConfig::load();
    ASSERT_TRUE(cfg) << log_.text();
    EXPECT_EQ(cfg->created(), !c.edit);
    if (c.edit) {
      EXPECT_EQ(read_file(path()), bytes);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path()));
    }
    // Read before the save, because save_pending() raises it: 0 becomes 1 without a file, and 124
    // becomes 125 for the two upgraded ones.
    const uint64_t epoch = cfg->proto().config_epoch();
    ASSERT_EQ(cfg->save_pending(), 0);
    EXPECT_EQ(file_config().config_epoch(), epoch + 1);
    EXPECT_EQ(file_config().config_ver(), 4u);
    const std::string saved = read_file(path());
    ASSERT_EQ(cfg->save_pending(), 0);
    // A second write would raise the epoch again and so change the bytes; identical bytes show
    // that nothing was pending any more.
    EXPECT_EQ(read_file(path()), saved) << "saved twice";
  }
}

TEST_F(ConfigFileTest, UnreadableFileFailsTheLoad) {
  // Something exists at the path but cannot be read as a file. The load must fail instead of
  // taking this for a first start and making a new configuration.
  std::filesystem::create_directories(path());  // a folder where the file should be
  EXPECT_EQ(VorlaConfig::load(), nullptr);
  EXPECT_TRUE(log_.contains("Failed to open config file " + path() + ": ")) << log_.text();
}

TEST_F(ConfigFileTest, RunningVersionUndeterminable) {
  // A negative version means that it could not be determined. The load fails without creating a
  // file, as it could neither record the version nor compare it.
  config_services().running_version = [] { return int64_t(-1); };
  EXPECT_EQ(VorlaConfig::load(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ConfigFileTest, ZeroIdentityGetsNewHalvesInMemoryOnly) {
  vlapi::VorlaConfig c;
  c.set_config_ver(4);
  c.set_vorla_ver(kRunning);
  // No identity is set, so both halves read as 0, which the load replaces.
  write_fixture(c);
  const std::string before = read_file(path());
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  EXPECT_GE(cfg->proto().uuid_low(), 1ull << 61);
  EXPECT_GE(cfg->proto().uuid_high(), 1ull << 61);
  EXPECT_EQ(read_file(path()), before);
  // An explicit save() puts the new identity on disk; until then the file keeps its zeros.
  ASSERT_EQ(cfg->save(), 0);
  EXPECT_EQ(file_config().uuid_low(), cfg->proto().uuid_low());
}

TEST_F(ConfigFileTest, UpgradeFromLayout0) {
  vlapi::VorlaConfig c;
  c.set_config_ver(0);
  c.set_vorla_ver(kRunning);
  auto& dg = (*c.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_block_num(1000);
  const uint64_t sizes[] = {100, 50, 25};
  for (int i = 0; i < 3; i++) {
    auto& vd = (*dg.mutable_virtual_drives_map())[i];
    vd.set_vd_id(i);
    vd.set_block_num(sizes[i]);
    // Deliberately wrong offset and cache values, so that the checks below can tell rebuilt values
    // from ones merely carried over.
    vd.set_block_offset(999);
    vd.set_cache_dg_vd_id(5);
  }
  write_fixture(c);
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  EXPECT_TRUE(log_.contains("Detected config of previous version; upgrade config..."));
  EXPECT_TRUE(log_.contains("VORLA config upgrade done"));
  auto f = file_config();
  EXPECT_EQ(f.config_ver(), 4u);
  const auto& vds = f.dg_map().at(0).virtual_drives_map();
  // Offsets are rebuilt as running sums of the sizes 100, 50 and 25: 0, then 0 + 100, then 100 +
  // 50. The stored 999 is ignored.
  EXPECT_EQ(vds.at(0).block_offset(), 0u);
  EXPECT_EQ(vds.at(1).block_offset(), 100u);
  EXPECT_EQ(vds.at(2).block_offset(), 150u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(vds.at(i).cache_dg_vd_id(), -1);
    // Kind 2 marks a virtual drive's id; the group's id further down carries kind 1.
    EXPECT_EQ(vds.at(i).uuid() & 0x3F, 2u);
  }
  EXPECT_GE(f.uuid_low(), 1ull << 61);
  EXPECT_EQ(f.dg_map().at(0).uuid() & 0x3F, 1u);
  EXPECT_EQ(f.dg_map().at(0).init_type(), vlapi::DGIT_DEFAULT);
}

TEST_F(ConfigFileTest, UpgradeFromLayout2MovesLegacyDrives) {
  vlapi::VorlaConfig c;
  c.set_config_ver(2);
  c.set_vorla_ver(kRunning);
  c.set_uuid_low(11);
  c.set_uuid_high(12);
  // The legacy form splits a drive over two maps, its record under the guid and its number in a
  // map from id to guid. The ids used are 0 and 3, so an upgrade that simply renumbered the drives
  // would be noticed.
  for (int i = 0; i < 2; i++) {
    std::string guid = "nqn.legacy" + std::to_string(i);
    auto& pd = (*c.mutable_pd_map())[guid];
    pd.set_flags(vlapi::PDF_USED);
    pd.set_dg_id(0);
    pd.set_rebuild_pos(~0ull);
    (*c.mutable_pd_id_map())[i * 3] = guid;
  }
  (*c.mutable_pd_id_map())[7] = "nqn.without-entry";
  // This group has started its initialisation (sync_pos 10) and DG1 has not (sync_pos 0). The
  // upgrade takes its init type from that difference: background for the first, default for the
  // second.
  auto& init_dg = (*c.mutable_dg_map())[0];
  init_dg.set_block_num(1000);
  init_dg.set_flags(vlapi::DGF_INIT);
  init_dg.set_sync_pos(10);
  auto& vd = (*init_dg.mutable_virtual_drives_map())[0];
  vd.set_block_offset(33);
  vd.set_cache_dg_vd_id(4);
  (*c.mutable_dg_map())[1].set_flags(vlapi::DGF_INIT);  // sync_pos 0
  (*c.mutable_dg_map())[1].set_dg_id(1);
  (*c.mutable_dg_map())[1].set_block_num(1000);
  write_fixture(c);

  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  auto f = file_config();
  EXPECT_EQ(f.config_ver(), 4u);
  // Three ids were listed, but id 7 points to a guid with no record, so that drive is logged and
  // left out.
  ASSERT_EQ(f.pd_map_v3().size(), 2u);
  for (int id : {0, 3}) {
    const auto& pd = f.pd_map_v3().at(id);
    EXPECT_EQ(pd.pd_id(), id);
    EXPECT_EQ(pd.guid(), "nqn.legacy" + std::to_string(id / 3));
    // Existing flags are kept and PDF_NO_METADATA is added to them.
    EXPECT_EQ(pd.flags(), uint32_t(vlapi::PDF_USED | vlapi::PDF_NO_METADATA));
    EXPECT_EQ(pd.timeout_ms(), 120000u);
    EXPECT_EQ(pd.pd_type(), vlapi::PDT_NVME_PCI);
    EXPECT_NE(pd.uuid(), 0u);
  }
  EXPECT_TRUE(log_.contains("nqn.without-entry"));
  EXPECT_EQ(f.pd_map().size(), 2u);  // legacy maps kept as read
  EXPECT_EQ(f.pd_id_map().size(), 3u);
  EXPECT_EQ(f.dg_map().at(0).init_type(), vlapi::DGIT_BACKGROUND);
  EXPECT_EQ(f.dg_map().at(1).init_type(), vlapi::DGIT_DEFAULT);
  EXPECT_NE(f.dg_map().at(0).uuid(), 0u);
  EXPECT_NE(f.dg_map().at(0).virtual_drives_map().at(0).uuid(), 0u);
  // Steps of older layouts do not run.
  EXPECT_EQ(f.uuid_low(), 11u);
  EXPECT_EQ(f.dg_map().at(0).virtual_drives_map().at(0).block_offset(), 33u);
  EXPECT_EQ(f.dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), 4);
}

TEST_F(ConfigFileTest, UpgradeFromLayouts1And3) {
  // The layout a file starts from and which steps must then run. Layout 1 still gets a new
  // identity and has its stripe cache keys reset; layout 3 keeps both, and only gains ids for its
  // objects.
  struct Case {
    uint32_t layout;
    bool new_identity;
    bool cache_reset;
  } cases[] = {{1, true, true}, {3, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.layout);
    release_config();
    vlapi::VorlaConfig c;
    c.set_config_ver(k.layout);
    c.set_vorla_ver(kRunning);
    c.set_uuid_low(11);
    c.set_uuid_high(12);
    (*(*c.mutable_dg_map())[0].mutable_virtual_drives_map())[0].set_cache_dg_vd_id(4);
    (*c.mutable_dg_map())[0].set_block_num(1000);
    (*c.mutable_pd_map_v3())[1].set_guid("g");
    write_fixture(c);
    auto cfg = VorlaConfig::load();
    ASSERT_TRUE(cfg);
    ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
    auto f = file_config();
    EXPECT_EQ(f.config_ver(), 4u);
    EXPECT_EQ(f.uuid_low() != 11u, k.new_identity);
    EXPECT_EQ(f.dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), k.cache_reset ? -1 : 4);
    EXPECT_EQ(f.pd_map_v3().at(1).uuid() & 0x3F, 0u);
    // Drives are kind 0, so a missing id of 0 would pass the mask check above too; this line shows
    // that an id was really assigned.
    EXPECT_NE(f.pd_map_v3().at(1).uuid(), 0u);
  }
}

TEST_F(ConfigFileTest, RunningVersionUpgradeMarksParityGroups) {
  vlapi::VorlaConfig c;
  c.set_config_ver(4);
  c.set_vorla_ver(k121_7);
  c.set_uuid_low(1ull << 61);
  c.set_uuid_high(1ull << 61);
  // Shared by all calls of add_group, so drive ids continue from one group to the next: 0 to 2, 3
  // to 5, 6 and 7, then 8 and 9.
  int32_t next_pd = 0;
  auto add_group = [&](int id, vlapi::DriveGroupMode mode, uint32_t flags, std::vector<std::string> guids) {
    auto& dg = (*c.mutable_dg_map())[id];
    dg.set_dg_id(id);
    dg.set_mode(mode);
    dg.set_flags(flags);
    // Halfway through the 1000 blocks, so a group whose position was reset to 0 stands out from
    // one that was left alone.
    dg.set_sync_pos(500);
    dg.set_block_num(1000);
    for (size_t i = 0; i < guids.size(); i++) {
      (*dg.mutable_physical_drives_map())[int(i)] = guids[i];
      auto& pd = (*c.mutable_pd_map_v3())[next_pd];
      // The increment must come after next_pd has served as the map key on the line above, so that
      // key and pd_id agree.
      pd.set_pd_id(next_pd++);
      pd.set_dg_id(id);
      pd.set_guid(guids[i]);
    }
  };
  // Group ids go up to 3: the six kinds of group are in two files.
  add_group(0, vlapi::DGM_RAID5, 0, {"a0", "a1", "a2"});                 // optimal, all present
  add_group(1, vlapi::DGM_RAID5, vlapi::DGF_INIT, {"b0", "b1", "b2"});   // initialising
  add_group(2, vlapi::DGM_RAID0, 0, {"c0", "c1"});                       // RAID0
  add_group(3, vlapi::DGM_RAID1, 0, {"d0", "gone"});                     // member missing
  absent_ = {"gone"};
  write_fixture(c);

  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg) << log_.text();
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  EXPECT_TRUE(log_.contains("Detected old Vorla version 1.2.1-7; upgrade Vorla version to v1.3.0-5..."));
  EXPECT_TRUE(log_.contains("Not found guid: gone"));
  EXPECT_TRUE(log_.contains("VORLA running version upgrade done"));
  auto f = file_config();
  EXPECT_EQ(f.vorla_ver(), kRunning);
  // An intact parity group last used by the old version is marked dirty. The one still
  // initialising keeps its flag but starts again from 0, and the RAID0 group, which has no
  // redundancy to bring back in step, is untouched.
  EXPECT_EQ(f.dg_map().at(0).flags(), uint32_t(vlapi::DGF_DIRTY));
  EXPECT_EQ(f.dg_map().at(1).sync_pos(), 0u);
  EXPECT_EQ(f.dg_map().at(1).flags(), uint32_t(vlapi::DGF_INIT));
  EXPECT_EQ(f.dg_map().at(2).flags(), 0u);
  EXPECT_EQ(f.dg_map().at(2).sync_pos(), 500u);
  // With a member absent the mirror is not marked, even though its level has redundancy.
  EXPECT_EQ(f.dg_map().at(3).flags(), 0u);

  release_config();
  c.clear_dg_map();
  c.clear_pd_map_v3();
  // The drive map was just cleared, so numbering starts again at 0 for the second file.
  next_pd = 0;
  add_group(0, vlapi::DGM_RAID6, 0, {"e0", "bad", "e1", "e2"});          // member in error
  add_group(1, vlapi::DGM_RAID5, vlapi::DGF_INCONSISTENT, {"f0", "f1", "f2"});
  (*c.mutable_pd_map())["bad"].set_flags(vlapi::PDF_ERROR);
  write_fixture(c);
  ASSERT_TRUE(VorlaConfig::load()) << log_.text();
  f = file_config();
  EXPECT_EQ(f.dg_map().at(0).flags(), 0u);
  EXPECT_EQ(f.dg_map().at(1).flags(), uint32_t(vlapi::DGF_INCONSISTENT));
}

TEST_F(ConfigFileTest, RunningVersionAboveThresholdOnlyRecordsVersion) {
  vlapi::VorlaConfig c;
  c.set_config_ver(4);
  // The first version above the threshold. The group is an intact RAID5 like the one marked dirty
  // in the test above, so only the version can explain why its flags stay 0.
  c.set_vorla_ver(kLastVersionNeedingResync + 1);
  c.set_uuid_low(1ull << 61);
  auto& dg = (*c.mutable_dg_map())[0];
  dg.set_mode(vlapi::DGM_RAID5);
  dg.set_block_num(1000);
  for (int32_t i = 0; i < 3; ++i) {
    (*dg.mutable_physical_drives_map())[i] = "p" + std::to_string(i);
    auto& pd = (*c.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    pd.set_dg_id(0);
    pd.set_guid("p" + std::to_string(i));
  }
  write_fixture(c);
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  EXPECT_EQ(file_config().dg_map().at(0).flags(), 0u);
  EXPECT_EQ(file_config().vorla_ver(), kRunning);
}

TEST_F(ConfigFileTest, NewerServerVersionIsKept) {
  vlapi::VorlaConfig c;
  c.set_config_ver(4);
  // 1.3.0-6, one build ahead of the running server. The recorded version only moves up, so running
  // an older server does not lower it.
  c.set_vorla_ver(kRunning + 1);
  c.set_uuid_low(1ull << 61);
  write_fixture(c);
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->proto().vorla_ver(), kRunning + 1);
}

TEST_F(ConfigFileTest, LegacySedKeysAreReprotectedOnLoad) {
  vlapi::VorlaConfig c;
  c.set_config_ver(4);
  c.set_vorla_ver(kRunning);
  c.set_uuid_low(1ull << 61);
  (*(*c.mutable_sed_conf()->mutable_key_map())["guid"].mutable_range_key())[0] =
      detail::sed_scramble_legacy("plainkey", "guid");
  // The key is stored in the legacy scrambled form, scrambled with the guid it is filed under.
  write_fixture(c);
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->save_pending(), 0);  // what the load made reaches the file
  EXPECT_EQ(cfg->get_sed_key("guid", 0), "plainkey");
  const std::string onfile = read_file(path());
  // Readable as before through get_sed_key(), but the old form must be gone from the raw bytes,
  // not just joined by a new one.
  EXPECT_EQ(onfile.find(detail::sed_scramble_legacy("plainkey", "guid")), std::string::npos);
  EXPECT_TRUE(detail::sed_is_protected(file_config().sed_conf().key_map().at("guid").range_key().at(0)));
}

TEST_F(ConfigFileTest, FailedWriteRaisesEpochAndSkipsDrives) {
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  const uint64_t epoch = cfg->proto().config_epoch();
  const std::string before = read_file(path());
  // Runs after the temporary file is written and before it is renamed; a negative result makes
  // save() give up and return that same code.
  detail::set_config_before_rename_hook([] { return -29; });
  // A drive that would record any write.
  const std::string image = dir_.root() + "/drive.img";
  // A known pattern over the whole image, so a write anywhere in it would show in the comparison
  // below.
  write_file(image, std::string(8192, 'x'));
  MetaCopyTargets drives;
  drives["nqn.d"] = {0, vlapi::PDT_NVME_PCI, vlapi::PDS_ONLINE, 0, 0, std::make_shared<ImageMetaIo>(image)};
  EXPECT_EQ(cfg->save(&drives), -29);
  EXPECT_TRUE(log_.contains("Failed to write config to file " + path()));
  // The epoch stays raised although nothing was written, so a later successful save uses a number
  // that this failed attempt has not used.
  EXPECT_EQ(cfg->proto().config_epoch(), epoch + 1);
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(read_file(image), std::string(8192, 'x'));
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

// A configuration the drives cannot hold is saved nowhere: the file and every drive keep the previous one,
// and the caller gets the refusal.
TEST_F(ConfigFileTest, OversizedConfigIsNotSavedAnywhere) {
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  const std::string image = dir_.root() + "/drive.img";
  write_file(image, std::string(8 << 20, '\0'));
  MetaCopyTargets drives;
  drives["nqn.d"] = {0, vlapi::PDT_NVME_PCI, vlapi::PDS_ONLINE, 0, 1 << 20, std::make_shared<ImageMetaIo>(image)};
  // A first save that fits gives the file and the image matching contents, the state that must
  // survive the refused save.
  ASSERT_EQ(cfg->save(&drives), 0);
  const std::string file_before = read_file(path());
  const std::string image_before = read_file(image);

  (*cfg->proto().mutable_pd_map_v3())[0].set_guid(std::string(kMetaConfigRegionSize, 'g'));
  // The guid alone is as long as the region for the configuration, so with field tags and the
  // other fields the message cannot fit.
  EXPECT_EQ(cfg->save(&drives), -27);
  EXPECT_TRUE(log_.contains("exceeds the 2097152 bytes the drives can hold; not saved"));
  EXPECT_EQ(read_file(path()), file_before);
  EXPECT_EQ(read_file(image), image_before);
  ImageMetaIo io(image);
  MetaCopy copy;
  // Reads back with the same 1 << 20 that the target was set up with. The copy on the drive must
  // still be complete and equal to the file from the first save.
  ASSERT_EQ(read_meta_copy(io, 1 << 20, copy), 0);
  EXPECT_EQ(copy.config, file_before);
}

// A crash after the new content is on disk but before the rename leaves the old file whole.
TEST_F(ConfigFileTest, CrashBeforeRenameLeavesOldFile) {
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  const std::string before = read_file(path());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit() ends the child on the spot, skipping destructors and exit handlers. A normal exit
    // could run gtest's code twice or remove the temporary folder that the parent still uses.
    detail::set_config_before_rename_hook([]() -> int { _exit(42); });
    (*cfg->proto().mutable_pd_map_v3())[0].set_guid("only-in-the-new-file");
    (void)cfg->save();
    // Reached only if the hook did not run, in which case the status 0 fails the parent's check
    // for 42.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  // The child changed its own copy of the memory after fork(), so only the file could carry its
  // edit back to the parent.
  EXPECT_EQ(read_file(path()), before);
  // The next start loads the old configuration; the leftover temporary file is ignored and replaced.
  release_config();
  cfg.reset();
  auto again = VorlaConfig::load();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->proto().pd_map_v3().empty());
  ASSERT_EQ(again->save(), 0);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

}  // namespace
}  // namespace vorla
