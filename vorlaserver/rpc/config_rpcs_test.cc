// Configuration handlers through a real gRPC channel: LED configurations applied, described, refused and
// deleted; SED keys stored without ever being returned, and deleted by drive or all at once.
#include <functional>

#include "testing/rpc/pd_rpc_test_support.h"
#include "testing/rpc/rpc_test_support.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/led/led_manager.h"

namespace vorla {
namespace {

// Sends configuration requests through the stub and checks both the answer and the state behind
// it: config for what is stored, svc->led_mgr for what is applied. The helpers give each call a
// fresh ClientContext, since gRPC allows a context to serve one call only. Refusal tests store a
// good value first or send one along with the bad, so that a partial change would show. Calls
// within a test build on each other, so their order matters. The last test uses a fixture with
// simulated drives, to compare memory, file and on-disk copies after a save that is refused.
class ConfigRpcTest : public rpctest::HandlerTest {
 protected:
  // The base set-up runs before svc is touched. The tests read svc->led_mgr directly, so a manager
  // has to be in place before the first LED edit.
  void SetUp() override {
    HandlerTest::SetUp();
    svc->led_mgr = std::make_shared<VorlaLedManager>(nullptr);
  }
  grpc::Status edit(const vlapi::ConfigEditRequest& req) {
    grpc::ClientContext ctx;
    vlapi::ConfigEditReply rep;
    return stub->ConfigEdit(&ctx, req, &rep);
  }
  grpc::Status describe(vlapi::ConfigType type, vlapi::ConfigDescribeReply* rep) {
    grpc::ClientContext ctx;
    vlapi::ConfigDescribeRequest req;
    req.set_type(type);
    return stub->ConfigDescribe(&ctx, req, rep);
  }
  grpc::Status remove(const vlapi::ConfigDeleteRequest& req) {
    grpc::ClientContext ctx;
    vlapi::ConfigDeleteReply rep;
    return stub->ConfigDelete(&ctx, req, &rep);
  }
  // Builds a request from identifier, then locking range, then key. The map entry is created in
  // the inner loop, so an identifier with no ranges adds nothing to the request.
  vlapi::ConfigEditRequest sed_edit(const std::map<std::string, std::map<uint32_t, std::string>>& keys) {
    vlapi::ConfigEditRequest req;
    req.set_type(vlapi::CT_SED);
    for (const auto& [guid, ranges] : keys)
      for (const auto& [range, key] : ranges) (*(*req.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = key;
    return req;
  }
};

TEST_F(ConfigRpcTest, LedConfigLifeCycle) {
  vlapi::ConfigDescribeReply rep;
  EXPECT_EQ(describe(vlapi::CT_LED, &rep).error_message(), "LED config does not exist");

  vlapi::ConfigEditRequest req;
  req.set_type(vlapi::CT_LED);  // no led_conf: an empty configuration is applied and stored
  ASSERT_TRUE(edit(req).ok());
  EXPECT_TRUE(svc->led_mgr->enabled());
  ASSERT_TRUE(describe(vlapi::CT_LED, &rep).ok());
  // Presence is what counts here, not content: the handler assigns into mutable_led_conf(), so
  // even an empty stored configuration arrives as a set field, unlike the missing one above.
  EXPECT_TRUE(rep.has_led_conf());

  // A special pattern with a step of 0 ms is refused with status 3 and changes nothing.
  vlapi::ConfigEditRequest bad;
  bad.set_type(vlapi::CT_LED);
  bad.mutable_led_conf()->set_vendor("Acme");
  auto& steps = (*bad.mutable_led_conf()->mutable_special_pattern())[vlapi::LP_LOCATE];
  steps.add_pattern_steps()->set_ms(0);
  grpc::Status s = edit(bad);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The empty vendor is the one stored by the first edit; "Acme" here would mean the refused
  // request had been kept.
  EXPECT_EQ(config->proto().led_conf().vendor(), "");

  vlapi::ConfigDeleteRequest del;
  del.set_type(vlapi::CT_LED);
  ASSERT_TRUE(remove(del).ok());
  EXPECT_FALSE(config->proto().has_led_conf());
  s = describe(vlapi::CT_LED, &rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "LED config does not exist");
}

// LED states and indicator types outside their enumerations are refused with the accepted values; the
// applied configuration and the stored one stay.
TEST_F(ConfigRpcTest, LedValuesOutOfRangeAreRefused) {
  vlapi::ConfigEditRequest good;
  good.set_type(vlapi::CT_LED);
  good.mutable_led_conf()->set_vendor("Good");
  ASSERT_TRUE(edit(good).ok());
  const std::string states = "; accepted: 0 LS_OFF, 1 LS_ON, 2 LS_BLINK";
  // The casts let numbers outside the enumerations into the message. The duration is a valid 250
  // ms, because a step of 0 ms is refused too and would hide the reason under test.
  auto step = [](vlapi::LedConfig& c, int type, int stat) {
    auto* st = (*c.mutable_special_pattern())[vlapi::LP_LOCATE].add_pattern_steps();
    st->set_type(vlapi::LedType(type));
    st->set_stat(vlapi::LedState(stat));
    st->set_ms(250);
  };
  // Each spoil function puts one bad value into an otherwise acceptable configuration, so the
  // expected message can name exactly that value.
  struct Case {
    std::function<void(vlapi::LedConfig&)> spoil;
    std::string message;
  } cases[] = {
      {[&](vlapi::LedConfig& c) { step(c, 77, vlapi::LS_ON); },
       "Invalid LED config: special pattern locate has a step of LED type 77; accepted: 0 LT_PWR, 1 LT_ATTN, 2 "
       "LT_UNKNOWN"},
      {[&](vlapi::LedConfig& c) { step(c, vlapi::LT_PWR, 99); },
       "Invalid LED config: special pattern locate has a step of LED state 99" + states},
      {[](vlapi::LedConfig& c) { (*c.mutable_pattern())[vlapi::LP_REBUILD].set_pwr(vlapi::LedState(-5)); },
       "Invalid LED config: pattern rebuild has LED state -5" + states},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    vlapi::ConfigEditRequest bad;
    bad.set_type(vlapi::CT_LED);
    bad.mutable_led_conf()->set_vendor("Bad");
    c.spoil(*bad.mutable_led_conf());
    grpc::Status s = edit(bad);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), c.message);
    // Stored and applied configuration live in two objects, so both are checked: a refusal that
    // came after applying would leave "Bad" in the manager only.
    EXPECT_EQ(config->proto().led_conf().vendor(), "Good");
    EXPECT_EQ(svc->led_mgr->profile().vendor, "Good");
  }
}

TEST_F(ConfigRpcTest, SedKeysAreStoredButNeverReturned) {
  ASSERT_TRUE(edit(sed_edit({{"guid-a", {{0, "secret-a"}}}, {"guid-b", {{2, "secret-b"}}}})).ok());
  vlapi::ConfigDescribeReply rep;
  ASSERT_TRUE(describe(vlapi::CT_SED, &rep).ok());
  ASSERT_EQ(rep.sed_reply().guids_size(), 2);
  // DebugString prints the fields of the whole reply, and both keys contain "secret", so one
  // search covers a leak in either of them. The next check shows that the key was really stored
  // and not just lost.
  EXPECT_EQ(rep.DebugString().find("secret"), std::string::npos);
  EXPECT_EQ(config->get_sed_key("guid-a", 0), "secret-a");

  vlapi::ConfigDeleteRequest del;
  del.set_type(vlapi::CT_SED);
  del.mutable_sed_req()->set_guid("guid-b");  // only range 2: not found, key kept
  grpc::Status s = remove(del);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "guid-b not found in SED key map");
  EXPECT_TRUE(config->has_sed_key("guid-b", 2));

  del.mutable_sed_req()->set_guid("guid-a");
  ASSERT_TRUE(remove(del).ok());
  EXPECT_FALSE(config->has_sed_key("guid-a", 0));

  // The request still names guid-a, but with flags at 1 the handler clears the whole map before it
  // looks at the identifier, so the range 2 key of guid-b goes as well.
  del.mutable_sed_req()->set_flags(1);
  ASSERT_TRUE(remove(del).ok());
  ASSERT_TRUE(remove(del).ok());  // on an empty map as well
  // rep still holds the two identifiers from the first call. Parsing a new reply replaces the old
  // content, so the absent SED part belongs to this call.
  ASSERT_TRUE(describe(vlapi::CT_SED, &rep).ok());
  EXPECT_FALSE(rep.has_sed_reply());
}

// A key is deleted under the locking range the request names; the drive's other ranges keep theirs.
TEST_F(ConfigRpcTest, SedKeyDeletedByRange) {
  ASSERT_TRUE(edit(sed_edit({{"guid-a", {{0, "k0"}, {5, "k5"}, {7, "k7"}}}})).ok());
  // The rows run in order on the same stored keys, and left is what must remain after each. From
  // ranges 0, 5 and 7, deleting 5 leaves 0 and 7; deleting 5 again is refused and still leaves 0
  // and 7. The refusal text names the range only when it is not 0.
  struct Case {
    uint32_t range;
    grpc::StatusCode code;
    const char* message;
    std::vector<uint32_t> left;
  } cases[] = {
      {5, grpc::StatusCode::OK, "", {0, 7}},
      {5, grpc::StatusCode::NOT_FOUND, "guid-a range 5 not found in SED key map", {0, 7}},
      {0, grpc::StatusCode::OK, "", {7}},
      {0, grpc::StatusCode::NOT_FOUND, "guid-a not found in SED key map", {7}},
      {7, grpc::StatusCode::OK, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    vlapi::ConfigDeleteRequest del;
    del.set_type(vlapi::CT_SED);
    del.mutable_sed_req()->set_guid("guid-a");
    del.mutable_sed_req()->set_range(c.range);
    grpc::Status s = remove(del);
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    // Probes the three stored ranges in ascending order, so the result compares directly with the
    // expected list.
    std::vector<uint32_t> left;
    for (uint32_t r : {0u, 5u, 7u})
      if (config->has_sed_key("guid-a", r)) left.push_back(r);
    EXPECT_EQ(left, c.left);
  }
  EXPECT_EQ(config->proto().sed_conf().key_map_size(), 0);  // the drive leaves the map with its last key
}

// Covers both ways into the default branch: 7 is cast from a plain number, while CT_VORLA is a
// declared type, numbered 2, for which the handlers have no case.
TEST_F(ConfigRpcTest, UnknownTypes) {
  vlapi::ConfigEditRequest req;
  req.set_type(vlapi::ConfigType(7));
  grpc::Status s = edit(req);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Unknown config type: 7");
  vlapi::ConfigDescribeReply rep;
  EXPECT_EQ(describe(vlapi::CT_VORLA, &rep).error_message(), "Unknown config type: 2");
}

TEST_F(ConfigRpcTest, OversizedSedInputsAreRefusedWithStatus3) {
  // The sizes sit one byte past the limit of 256, at zero, and far beyond it at 1 << 20 (1048576)
  // bytes. A long identifier is quoted by its first 64 characters and its full length, and a key
  // is never quoted.
  struct Case {
    std::string guid, key, message;
  } cases[] = {
      {std::string(257, 'g'), "k", "SED drive identifier must have 1 to 256 bytes: " + std::string(64, 'g') + "... (257 bytes)"},
      {"", "k", "SED drive identifier must have 1 to 256 bytes: "},
      {"nqn.a", std::string(257, 'k'), "SED key of nqn.a is longer than 256 bytes"},
      {"nqn.a", std::string(1 << 20, 'k'), "SED key of nqn.a is longer than 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A valid drive travels with the bad one. Protobuf maps have no fixed iteration order, so the
    // good entry may be seen first; it must still not be stored, which holds because the handler
    // checks the whole map before adding keys.
    grpc::Status s = edit(sed_edit({{"nqn.ok", {{0, "fine"}}}, {c.guid, {{0, c.key}}}}));
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_FALSE(config->has_sed_key("nqn.ok", 0));  // nothing of a refused request is kept
  }
  // The largest accepted sizes.
  EXPECT_TRUE(edit(sed_edit({{std::string(256, 'g'), {{0, std::string(256, 'k')}}}})).ok());
  EXPECT_EQ(config->get_sed_key(std::string(256, 'g'), 0), std::string(256, 'k'));

  vlapi::ConfigEditRequest led;
  led.set_type(vlapi::CT_LED);
  led.mutable_led_conf()->set_enabled_cmd(std::string(1 << 20, 'c'));
  grpc::Status s = edit(led);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "LED config is larger than 65536 bytes");
  // No LED configuration was stored earlier in this test, so the field must be absent altogether.
  EXPECT_FALSE(config->proto().has_led_conf());
}

// Keys that each fit their limits but together would not fit the drives' configuration region: the call
// fails with status 3, and memory, the file and every drive's copy keep the previous configuration.
class ConfigSaveTest : public rpctest::DriveHandlerTest {};

TEST_F(ConfigSaveTest, EditThatOutgrowsTheDrivesIsUndoneEverywhere) {
  const auto ids = make_drives({"blk0", "blk1"});
  ASSERT_EQ(ids.size(), 2u);
  // Saves once up front, so that the file and both drives hold a known configuration to compare
  // with later.
  ASSERT_EQ(svc->save_config_and_notify(), 0);
  // Reads the file afresh on each call, in binary mode so that no line-end translation disturbs
  // the byte comparison with the drives' copies.
  auto conf_file = [&] {
    std::ifstream f(product.conf("vorla.conf"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string file_before = conf_file();
  // A copy, not a reference, because config changes under the later edits.
  const vlapi::VorlaConfig memory_before = config->proto();

  vlapi::ConfigEditRequest req;
  req.set_type(vlapi::CT_SED);
  // The identifiers and keys alone come to 4000 × 512 = 2048000 bytes, just under the limit of
  // 2097152; what is stored around them takes the total past it. Fewer or shorter entries could
  // fit and make the edit succeed.
  for (int i = 0; i < 4000; ++i) {
    std::string guid = "nqn." + std::to_string(i);
    // Pads to the largest accepted length. The number stays at the front, so the 4000 identifiers
    // remain distinct map keys.
    guid.resize(256, 'x');
    (*(*req.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = std::string(256, 'k');
  }
  grpc::ClientContext ctx;
  vlapi::ConfigEditReply rep;
  grpc::Status s = stub->ConfigEdit(&ctx, req, &rep);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "The configuration would exceed the 2097152 bytes the drives can hold; nothing was changed");

  EXPECT_EQ(config->proto().sed_conf().key_map_size(), 0);
  EXPECT_EQ(config->proto().pd_map_v3_size(), memory_before.pd_map_v3_size());
  EXPECT_EQ(conf_file(), file_before);
  for (const char* disk : {"blk0", "blk1"}) {
    SCOPED_TRACE(disk);
    // The lambda asks the machine for the drive's image after the refused edit, so the copy read
    // below reflects anything that edit wrote.
    ImageMetaIo io([&] {
      sim::DriveInfo d;
      machine->drive(disk, &d);
      return d.image;
    }());
    MetaCopy copy;
    ASSERT_EQ(read_meta_copy(io, rpctest::kDiskSects * 512, copy), 0);
    EXPECT_EQ(copy.config, file_before);
  }
  // The next edit saves normally, with a counter above every earlier save.
  vlapi::ConfigEditRequest small;
  small.set_type(vlapi::CT_SED);
  (*(*small.mutable_sed_conf()->mutable_key_map())["nqn.a"].mutable_range_key())[0] = "key";
  grpc::ClientContext c2;
  ASSERT_TRUE(stub->ConfigEdit(&c2, small, &rep).ok());
  // The plain next value is not enough: with an epoch of 5 before the refused edit, this one must
  // be at least 7.
  EXPECT_GT(config->proto().config_epoch(), memory_before.config_epoch() + 1);
}

}  // namespace
}  // namespace vorla
