// The configuration model from the generated API survives serialization byte for byte: the same bytes
// go to conf/vorla.conf and to every drive's configuration copy.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "vorlaapi.pb.h"

namespace vorla {
namespace {

// Fills a configuration with nested messages, maps and negative ids, serializes it, parses it back
// and expects an equal message and identical bytes. The serializing helper asks for deterministic
// output, because protobuf otherwise leaves the order of map entries unspecified and equal
// messages could give different bytes. The byte comparison therefore needs both sides to go
// through that helper.
std::string serialize(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream raw(&out);
  google::protobuf::io::CodedOutputStream coded(&raw);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // Gives back the unused end of the buffer, which the string stream grows ahead of the data;
  // without it the string could still carry surplus bytes when it is returned.
  coded.Trim();
  return out;
}

vlapi::VorlaConfig sample_config() {
  vlapi::VorlaConfig c;
  c.set_config_ver(4);
  c.set_config_epoch(77);
  c.set_uuid_low(0x2000000000000001);
  c.set_uuid_high(0x3FFFFFFFFFFFFFFF);
  c.set_vorla_ver(3315715211276);
  for (int i = 0; i < 3; ++i) {
    vlapi::PhysicalDriveConfig& pd = (*c.mutable_pd_map_v3())[i];
    pd.set_pd_id(i);
    // Drives 0 and 1 form group 0; drive 2 gets -1 and is the one listed under hotspares below.
    pd.set_dg_id(i < 2 ? 0 : -1);
    pd.set_guid("nqn.2014-08.org.nvmexpress:uuid:" + std::to_string(i));
    pd.set_pd_type(vlapi::PDT_NVME_PCI);
    pd.set_rebuild_pos(~uint64_t{0});
    pd.set_uuid(0x1234567800000000ULL + i);
  }
  vlapi::DriveGroupConfig& dg = (*c.mutable_dg_map())[0];
  dg.set_dg_id(0);
  dg.set_name("dg0");
  dg.set_mode(vlapi::DGM_RAID1);
  dg.set_block_num(262144);
  dg.set_rebuild_speed(vlapi::RBS_NORMAL);
  (*dg.mutable_physical_drives_map())[0] = "nqn.2014-08.org.nvmexpress:uuid:0";
  (*dg.mutable_physical_drives_map())[1] = "nqn.2014-08.org.nvmexpress:uuid:1";
  vlapi::VirtualDriveConfig& vd = (*dg.mutable_virtual_drives_map())[0];
  vd.set_dg_id(0);
  vd.set_vd_id(0);
  vd.set_name("vd0");
  vd.set_block_num(1024);
  vd.set_dev_path("\\\\?\\scsi#disk&ven_vorla#1&2&3#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  vd.set_cache_dg_vd_id(-1);
  (*c.mutable_hotspares())[-1].add_pd_guids("nqn.2014-08.org.nvmexpress:uuid:2");
  c.mutable_led_conf()->set_vendor("vendor");
  c.mutable_led_conf()->add_led_bdf(0x3a0000);
  (*c.mutable_led_conf()->mutable_pwr_state())[1] = 0x100;
  c.mutable_cc_conf()->add_excluded_dgs(5);
  (*c.mutable_cc_conf()->mutable_dg_cc_error())[0] = true;
  return c;
}

TEST(ApiRoundTrip, VorlaConfigSurvivesSerializationByteForByte) {
  const vlapi::VorlaConfig original = sample_config();
  const std::string bytes = serialize(original);
  ASSERT_FALSE(bytes.empty());

  vlapi::VorlaConfig parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(original, parsed));
  // Message equality alone would not show a change of encoding, so the parsed copy is serialized
  // again and compared with the first bytes.
  EXPECT_EQ(serialize(parsed), bytes);
  // The negative values are checked one by one, as plain fields and as a map key; at() does not
  // insert a missing entry.
  EXPECT_EQ(parsed.pd_map_v3().at(2).dg_id(), -1);
  EXPECT_EQ(parsed.dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), -1);
  EXPECT_EQ(parsed.hotspares().at(-1).pd_guids(0), "nqn.2014-08.org.nvmexpress:uuid:2");
}

// A message with no field set has no header on the wire, so its encoding has length zero.
TEST(ApiRoundTrip, EmptyConfigIsEmptyBytes) {
  EXPECT_EQ(serialize(vlapi::VorlaConfig()), "");
}

}  // namespace
}  // namespace vorla
