// Handlers whose save fails: over block disks of the simulated machine, with the configuration file's
// replacement made to fail, every handler that changes the configuration answers with an error, and the
// configuration in memory, conf/vorla.conf and every drive's copy stay as they were (or, where the change
// cannot be taken back, memory keeps what is in effect and the call says so).
#include <algorithm>
#include <functional>
#include <iterator>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "testing/rpc/pd_rpc_test_support.h"
#include "testing/rpc/rpc_test_support.h"
#include "testing/log_capture.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/drives/cc_manager.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/led/led_manager.h"

namespace vorla {
namespace {

using grpc::StatusCode;
using namespace vlapi;

constexpr const char* kNothingChanged = "Failed to save the configuration; nothing was changed";
const char* const kDisks[] = {"blk0", "blk1", "blk2", "blk3"};

class SaveFailureTest : public rpctest::DriveHandlerTest {
 protected:
  void SetUp() override {
    DriveHandlerTest::SetUp();
    svc->cc_mgr = std::make_shared<CCManager>(config);
    ids = make_drives({"blk0", "blk1", "blk2", "blk3"});
    ASSERT_EQ(ids.size(), 4u);
  }
  void TearDown() override {
    detail::set_config_before_rename_hook(nullptr);
    DriveHandlerTest::TearDown();
  }

  template <typename Req, typename Rep>
  using Method = grpc::Status (vlapi::VorlaAPI::Stub::*)(grpc::ClientContext*, const Req&, Rep*);
  template <typename Req, typename Rep>
  grpc::Status call(Method<Req, Rep> m, const Req& req, Rep* rep = nullptr) {
    grpc::ClientContext ctx;
    Rep r;
    return (stub.get()->*m)(&ctx, req, rep ? rep : &r);
  }
  grpc::Status create_dg(std::vector<uint32_t> pds, DriveGroupCreateReply* rep = nullptr) {
    DriveGroupCreateRequest req;
    req.set_mode(DGM_RAID1);
    for (uint32_t id : pds) req.add_pd_ids(id);
    return call(&VorlaAPI::Stub::DriveGroupCreate, req, rep);
  }
  // A drive that keeps what its blocks hold (force_clean): nothing serves the drives' I/O here, so a new
  // drive's disk could not have its layout deleted.
  static VirtualDriveCreateRequest vd_request(int32_t dg) {
    VirtualDriveCreateRequest req;
    req.set_dg_id(dg);
    req.set_size(16ull << 20);
    req.set_force_clean(true);
    return req;
  }
  grpc::Status create_vd(int32_t dg) {
    return call<VirtualDriveCreateRequest, VirtualDriveCreateReply>(&VorlaAPI::Stub::VirtualDriveCreate,
                                                                     vd_request(dg));
  }
  grpc::Status edit_dg(int32_t dg, const std::string& attr, const std::string& val) {
    DriveGroupEditRequest req;
    req.set_dg_id(dg);
    req.set_attr(attr);
    req.set_val(val);
    return call<DriveGroupEditRequest, DriveGroupEditReply>(&VorlaAPI::Stub::DriveGroupEdit, req);
  }

  // Applies an LED configuration of `vendor` through a manager of the test's own.
  grpc::Status edit_led(const std::string& vendor) {
    if (!svc->led_mgr) svc->led_mgr = std::make_shared<VorlaLedManager>(nullptr);
    ConfigEditRequest req;
    req.set_type(CT_LED);
    req.mutable_led_conf()->set_vendor(vendor);
    return call<ConfigEditRequest, ConfigEditReply>(&VorlaAPI::Stub::ConfigEdit, req);
  }

  std::string conf_file() {
    std::ifstream f(product.conf("vorla.conf"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The configuration each disk's copy holds (empty when it holds none).
  std::vector<std::string> drive_copies() {
    std::vector<std::string> out;
    for (const char* disk : kDisks) {
      sim::DriveInfo d;
      machine->drive(disk, &d);
      ImageMetaIo io(d.image);
      MetaCopy copy;
      out.push_back(read_meta_copy(io, rpctest::kDiskSects * 512, copy) == 0 ? copy.config : "");
    }
    return out;
  }
  // The configuration in memory without its save counter, which every save attempt raises.
  std::string memory() {
    vlapi::VorlaConfig c = config->proto();
    c.clear_config_epoch();
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    c.SerializeToCodedStream(&coded);
    return out;
  }

  std::vector<int32_t> ids;
};

// One handler call per row, its save made to fail. `before` sets up what the call needs (saved normally);
// `live` checks the live objects afterwards.
struct Case {
  std::string name;
  std::function<void()> before;
  std::function<grpc::Status()> call;
  StatusCode code;
  std::string message;
  bool kept;  // the change cannot be taken back: memory keeps it, file and drives do not have it
  std::function<void()> live;
  size_t copies = 4;  // disks whose copy is checked (a deleted drive's header is wiped by the deletion)
};

TEST_F(SaveFailureTest, FailedSaveFailsTheCallAndKeepsThePreviousConfiguration) {
  // DG0: RAID1 of the first two drives, holding one virtual drive.
  ASSERT_TRUE(create_dg({uint32_t(ids[0]), uint32_t(ids[1])}).ok());
  ASSERT_TRUE(create_vd(0).ok());
  std::shared_ptr<VorlaDriveGroup> dg0 = svc->dg_map.at(0);
  auto pd = [&](int i) { return drive(ids[i]); };
  const int speed0 = dg0->rebuild_speed;
  ASSERT_NE(speed0, RBS_LOW);

  const Case cases[] = {
      {"group create", nullptr, [&] { return create_dg({uint32_t(ids[2]), uint32_t(ids[3])}); },
       StatusCode::INTERNAL, kNothingChanged, false,
       [&] {
         EXPECT_EQ(svc->dg_map.size(), 1u);
         EXPECT_EQ(pd(2)->state, PDS_UNCONFIGURED_GOOD);
         EXPECT_EQ(pd(3)->dg_id, -1);
         EXPECT_EQ(std::count(svc->pending_prep_pds.begin(), svc->pending_prep_pds.end(), pd(2)), 0);
       }},
      {"group delete",
       [&] { ASSERT_TRUE(create_dg({uint32_t(ids[2]), uint32_t(ids[3])}).ok()); },
       [&] {
         DriveGroupDeleteRequest req;
         req.add_dg_ids(1);
         return call<DriveGroupDeleteRequest, DriveGroupDeleteReply>(&VorlaAPI::Stub::DriveGroupDelete, req);
       },
       StatusCode::INTERNAL, "Failed to save the configuration; DG1 was deleted (in effect, not yet stored)", true,
       [&] {
         EXPECT_EQ(svc->dg_map.count(1), 0u);
         EXPECT_EQ(config->proto().dg_map().count(1), 0u);
       }},
      {"virtual drive create", nullptr, [&] { return create_vd(0); }, StatusCode::INTERNAL, kNothingChanged, false,
       [&] {
         EXPECT_EQ(dg0->vds.size(), 1u);
         EXPECT_EQ(dg0->last_vd_id, 0);
       }},
      {"virtual drive delete", nullptr,
       [&] {
         VirtualDriveDeleteRequest req;
         req.set_dg_id(0);
         req.add_vd_ids(0);
         req.set_force(true);
         return call<VirtualDriveDeleteRequest, VirtualDriveDeleteReply>(&VorlaAPI::Stub::VirtualDriveDelete, req);
       },
       StatusCode::INTERNAL, "Failed to save the configuration; DG0/VD0 was deleted (in effect, not yet stored)",
       true, [&] { EXPECT_TRUE(dg0->vds.empty()); }},
      {"hot-spare set", nullptr, [&] { return edit(ids[2], "hotspare", "global"); }, StatusCode::INTERNAL,
       kNothingChanged, false,
       [&] {
         EXPECT_EQ(pd(2)->state, PDS_UNCONFIGURED_GOOD);
         EXPECT_TRUE(svc->hotspare_mgr->spares().empty());
       }},
      {"hot-spare cleared", [&] { ASSERT_TRUE(edit(ids[3], "hotspare", "0").ok()); },
       [&] { return edit(ids[3], "hotspare", "none"); }, StatusCode::INTERNAL, kNothingChanged, false,
       [&] {
         EXPECT_EQ(pd(3)->state, PDS_HOTSPARE);
         std::set<int32_t> served;
         ASSERT_EQ(svc->hotspare_mgr->dgs_of(pd(3)->guid, served), 0);
         EXPECT_EQ(served, std::set<int32_t>{0});
       }},
      {"drive marker", nullptr, [&] { return edit(ids[1], "marker", "offline"); }, StatusCode::INTERNAL,
       kNothingChanged, false,
       [&] {
         EXPECT_EQ(pd(1)->state, PDS_ONLINE);
         EXPECT_FALSE(pd(1)->flags & PDF_DISABLED);
         EXPECT_EQ(std::count(svc->pending_teardown_pds.begin(), svc->pending_teardown_pds.end(), pd(1)), 0);
       }},
      {"drive locating", nullptr, [&] { return edit(ids[2], "locating", "start"); }, StatusCode::INTERNAL,
       kNothingChanged, false, [&] { EXPECT_FALSE(pd(2)->flags & PDF_LOCATING); }},
      {"group rebuild speed", nullptr, [&] { return edit_dg(0, "rebuild_speed", "low"); }, StatusCode::INTERNAL,
       kNothingChanged, false, [&] { EXPECT_EQ(dg0->rebuild_speed, speed0); }},
      {"consistency-check policy", nullptr,
       [&] {
         CCSetPolicyRequest req;
         req.set_policy(CCP_AUTO_FIX);
         return call<CCSetPolicyRequest, Void>(&VorlaAPI::Stub::CCSetPolicy, req);
       },
       StatusCode::INTERNAL, kNothingChanged, false,
       [&] { EXPECT_EQ(svc->cc_mgr->policy(), CCP_STOP_ON_ERROR); }},
      {"SED key delete",
       [&] {
         ConfigEditRequest req;
         req.set_type(CT_SED);
         (*(*req.mutable_sed_conf()->mutable_key_map())["nqn.a"].mutable_range_key())[0] = "key";
         ASSERT_TRUE((call<ConfigEditRequest, ConfigEditReply>(&VorlaAPI::Stub::ConfigEdit, req).ok()));
       },
       [&] {
         ConfigDeleteRequest req;
         req.set_type(CT_SED);
         req.mutable_sed_req()->set_guid("nqn.a");
         return call<ConfigDeleteRequest, ConfigDeleteReply>(&VorlaAPI::Stub::ConfigDelete, req);
       },
       StatusCode::INTERNAL, kNothingChanged, false, [&] { EXPECT_EQ(config->get_sed_key("nqn.a", 0), "key"); }},
      // The LED manager goes back too: it shows what the stored configuration says.
      {"LED config edit", [&] { ASSERT_TRUE(edit_led("Stored").ok()); }, [&] { return edit_led("New"); },
       StatusCode::INTERNAL, kNothingChanged, false,
       [&] { EXPECT_EQ(svc->led_mgr->profile().vendor, "Stored"); }},
      {"LED config delete", [&] { ASSERT_TRUE(edit_led("Stored").ok()); },
       [&] {
         ConfigDeleteRequest req;
         req.set_type(CT_LED);
         return call<ConfigDeleteRequest, ConfigDeleteReply>(&VorlaAPI::Stub::ConfigDelete, req);
       },
       StatusCode::INTERNAL, kNothingChanged, false,
       [&] {
         EXPECT_TRUE(svc->led_mgr->enabled());
         EXPECT_EQ(svc->led_mgr->profile().vendor, "Stored");
       }},
      {"drive delete", [&] { ASSERT_TRUE(edit(ids[3], "hotspare", "none").ok()); },
       [&] {
         grpc::Status st;
         del({uint32_t(ids[3])}, &st);
         return st;
       },
       StatusCode::INTERNAL, "Failed to save the configuration; PD3 was deleted (in effect, not yet stored)", true,
       [&] { EXPECT_FALSE(drive(ids[3])); }, 3},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    ASSERT_EQ(svc->save_config_and_notify(), 0);
    const std::string memory_before = memory();
    const std::string file_before = conf_file();
    const std::vector<std::string> copies_before = drive_copies();
    ASSERT_FALSE(copies_before[0].empty());

    LogCapture logs;
    detail::set_config_before_rename_hook([] { return -28; });
    const grpc::Status st = c.call();
    detail::set_config_before_rename_hook(nullptr);

    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_TRUE(logs.contains("the configuration was not saved (-28)"));
    if (c.kept)
      EXPECT_NE(memory(), memory_before);
    else
      EXPECT_EQ(memory(), memory_before);
    EXPECT_EQ(conf_file(), file_before);
    const std::vector<std::string> copies = drive_copies();
    for (size_t i = 0; i < c.copies; ++i) EXPECT_TRUE(copies[i] == copies_before[i]) << kDisks[i];
    c.live();
  }
}

// Undone means undone in the miniport as well: the same group and virtual drive can be made at once after
// the failed saves, under the same ids, and a drive whose save failed is not created.
TEST_F(SaveFailureTest, UndoneCreationsCanBeMadeAgain) {
  detail::set_config_before_rename_hook([] { return -28; });
  EXPECT_EQ(create_dg({uint32_t(ids[0]), uint32_t(ids[1])}).error_code(), StatusCode::INTERNAL);
  detail::set_config_before_rename_hook(nullptr);
  DriveGroupCreateReply dg;
  ASSERT_TRUE(create_dg({uint32_t(ids[0]), uint32_t(ids[1])}, &dg).ok());
  EXPECT_EQ(dg.dg_id(), 0);

  detail::set_config_before_rename_hook([] { return -28; });
  EXPECT_EQ(create_vd(0).error_code(), StatusCode::INTERNAL);
  detail::set_config_before_rename_hook(nullptr);
  VirtualDriveCreateReply vd;
  ASSERT_TRUE(call(&VorlaAPI::Stub::VirtualDriveCreate, vd_request(0), &vd).ok());
  EXPECT_EQ(vd.vd_id(), 0);
  EXPECT_EQ(svc->dg_map.at(0)->vds.size(), 1u);

  // A drive whose entry cannot be stored: refused in its result, no entry, no live drive.
  ASSERT_EQ(del({uint32_t(ids[3])}).failed_pds_size(), 0);
  const std::string file_before = conf_file();
  detail::set_config_before_rename_hook([] { return -28; });
  const auto rep = create({blk("blk3")});
  detail::set_config_before_rename_hook(nullptr);
  ASSERT_EQ(rep.pds_size(), 1);
  EXPECT_EQ(rep.pds(0).code(), uint32_t(StatusCode::INTERNAL));
  EXPECT_EQ(rep.pds(0).error_message(), kNothingChanged);
  EXPECT_EQ(svc->pd_map.size(), 3u);
  EXPECT_EQ(config->proto().pd_map_v3_size(), 3);
  EXPECT_EQ(conf_file(), file_before);
}

}  // namespace
}  // namespace vorla
