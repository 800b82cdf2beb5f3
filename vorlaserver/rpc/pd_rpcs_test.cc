// Drive handlers through a real gRPC channel against a service on the simulated machine: discovery,
// creation, deletion, edits, queries and replacement, with their refusals.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "sim/common/fault_table.h"
#include "testing/drives/drives_test_support.h"
#include "testing/rpc/pd_rpc_test_support.h"
#include "vorlaserver/core/enum_text.h"
#include "vorlaserver/drives/hotspare.h"
#include "vorlaserver/os/inventory.h"
#include "vorlaserver/os/nvme_query.h"
#include "vorlaserver/core/service/pd_ops.h"
#include "wire/member_timeout.h"

namespace vorla {
namespace {

using namespace vlapi;
using rpctest::kDiskSects;

// Gives the tests three readers on top of the shared handler fixture: the SCSI disk's identifier,
// the create and delete events, and the raw bytes of the stored configuration. A test sends
// requests through `stub` over the real channel, then looks straight into `svc` and `config` in
// the same process to see what the handler left behind. Refusal tests lean on that second look: an
// error status alone does not show that nothing was created, stored or removed on the way.
class PdRpcTest : public rpctest::DriveHandlerTest {
 protected:
  // The WWID the machine's SCSI disk shows, from the SCSI drive list.
  std::string scsi_wwid() {
    grpc::ClientContext ctx;
    SCSIDriveListReply rep;
    EXPECT_TRUE(stub->SCSIDriveList(&ctx, {}, &rep).ok());
    for (const auto& d : rep.scsi_drives())
      if (d.dev_path() == path("scsi0")) return d.wwid();
    // Reached when scsi0 is not in the list. That does not fail here, so a caller goes on with an
    // empty name and sees the mismatch in its own expectations.
    return {};
  }
  // Keeps the order of the events and drops other codes, so a test can compare the exact sequence.
  // In the tests below 10007 appears for a drive created and 10008 for one removed; a replacement
  // shows as 10008 followed by 10007.
  std::vector<int64_t> drive_events() {
    std::vector<int64_t> out;
    for (int64_t c : event_codes())
      if (c == 10007 || c == 10008) out.push_back(c);
    return out;
  }
  // Binary mode keeps the bytes as stored, so two calls can be compared to prove that a refused
  // request wrote nothing. A file that cannot be opened gives an empty string, not an error.
  std::string conf_file() {
    std::ifstream f(product.conf("vorla.conf"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

// The limits are probed from both sides. An MDTS of 4 means 2^4 = 16 pages and is refused, while 5
// (32 pages) passes and 0 passes because NVMe defines it as no limit. A queue length of 255 fails
// and 256 passes. Shifts 9 and 12 (512 and 4096 byte blocks) are accepted, 10 (1024) is not.
TEST(NvmeCtrlCaps, FirstFailingRuleGivesTheReason) {
  struct Case {
    uint32_t mdts, lba_shift, mpsmin, queue_len;
    std::string reason;
  } cases[] = {
      {3, 10, 7, kNvmeCapsUnset, ""},  // an unset record passes whatever it holds
      {0, 12, 0, 1024, ""},
      {4, 12, 0, 1024, "MDTS is too small: 16 pages"},
      {5, 12, 0, 1024, ""},
      {0, 12, 1, 1024, "MPSMIN is not supported: 1"},
      {0, 12, 0, 255, "queue len is too small: 255"},
      {0, 9, 0, 256, ""},
      {0, 10, 0, 1024, "LBA size is not supported: 1024"},
  };
  for (const auto& c : cases) {
    NVMeCtrlCaps caps{c.mdts, c.lba_shift, c.mpsmin, c.queue_len, 0};
    // An empty string means the controller is accepted; otherwise the text itself is the verdict,
    // so the wording is part of what is checked.
    EXPECT_EQ(check_nvme_ctrl_caps(caps), c.reason) << c.mdts << " " << c.lba_shift << " " << c.queue_len;
  }
}

TEST_F(PdRpcTest, DiscoveryListsFreeDisksWithoutActivation) {
  // Discovery must answer before activation, unlike PhysicalDriveList, which returns UNAVAILABLE
  // in that state.
  svc->activated = false;
  // Built as a lambda because the list is fetched again after a drive is configured. Each call
  // makes its own ClientContext, since gRPC does not allow one to be reused for a second call.
  auto nvme = [&] {
    grpc::ClientContext ctx;
    NVMeDriveListReply rep;
    EXPECT_TRUE(stub->NVMeDriveList(&ctx, {}, &rep).ok());
    return rep;
  };
  // nvme0 belongs to the outside driver; nvme1 is the one free NVMe disk.
  auto list = nvme();
  ASSERT_EQ(list.nvme_drives_size(), 1);
  // This refers into `list`, which stays alive to the end of the test, so the identifier can still
  // be used further down after newer replies have been fetched.
  const NVMeDrive& d = list.nvme_drives(0);
  EXPECT_EQ(d.nqn(), "nqn.2026-01.com.ostrana:test1");
  EXPECT_EQ(d.capacity(), 128ull << 20);
  EXPECT_EQ(d.nsid(), 1);
  EXPECT_EQ(d.address(), "0000:31:00.0");
  EXPECT_FALSE(d.binded());
  {
    grpc::ClientContext ctx;
    NVMeDriveListPathReply paths;
    ASSERT_TRUE(stub->NVMeDriveListPath(&ctx, {}, &paths).ok());
    ASSERT_EQ(paths.nvme_paths_size(), 1);
    EXPECT_EQ(paths.nvme_paths(0), d.dev_path());
  }

  auto scsi = [&] {
    grpc::ClientContext ctx;
    SCSIDriveListReply rep;
    EXPECT_TRUE(stub->SCSIDriveList(&ctx, {}, &rep).ok());
    return rep;
  };
  auto first = scsi();
  std::vector<std::string> listed;
  for (const auto& s : first.scsi_drives()) listed.push_back(s.dev_path());
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  // The boot disk must be left out of the offer altogether, while scsi0 must appear exactly once.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), path("boot0")), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), path("scsi0")), 1);

  // A configured drive leaves the NVMe lists and is marked in the SCSI list.
  const std::string wwid = scsi_wwid();
  // The drives go straight into the map, with no create call and no configuration entry. The map
  // is keyed by the device identifier, and being in it is enough to change what both lists report.
  svc->pd_map[d.nqn()] = drivetest::ScriptedDrive::make(0, d.nqn(), PDT_NVME_PCI);
  svc->pd_map[wwid] = drivetest::ScriptedDrive::make(1, wwid, PDT_SCSI);
  EXPECT_EQ(nvme().nvme_drives_size(), 0);
  // The reply is kept in a variable because looping over `scsi().scsi_drives()` directly would
  // leave a reference into a temporary that is destroyed before the first pass (in language modes
  // before C++23).
  const auto marked = scsi();
  // Comparing the two booleans checks both directions at once: the configured disk is marked, and
  // no other disk is.
  for (const auto& s : marked.scsi_drives()) EXPECT_EQ(s.binded(), s.wwid() == wwid) << s.dev_path();
}

TEST_F(PdRpcTest, CreateGivesEachDeviceItsOwnResult) {
  const std::string wwid = scsi_wwid();
  // Guards the rootfs case below: without a known boot disk there would be nothing for that
  // refusal to match.
  ASSERT_FALSE(get_boot_disk_ids().empty());
  const std::string gone = "\\\\?\\scsi#disk&ven_none#gone";
  grpc::Status st;
  // One request mixes good and bad devices. The call as a whole succeeds and the answers come back
  // in request order, so index i in the reply belongs to the i-th name. The whitespace after blk1
  // must be trimmed before the name is resolved.
  auto rep = create({blk("blk0"), blk("blk0"), blk("blk1") + " \t\r\n", "nqn.none", gone, path("boot0"), blk("busy"),
                     wwid},
                    &st);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(rep.pds_size(), 8);
  // The table is built after the call because the rootfs row quotes the identifier the server
  // resolved for boot0, taken from the reply itself. The codes match gRPC status numbers: 5 is not
  // found and 9 is failed precondition.
  struct Expect {
    int code;
    std::string message;
  } expect[] = {
      {0, ""},
      {9, "Device " + blk("blk0") + " is being created (duplicated operation)."},
      {0, ""},
      {5, "Invalid GUID nqn.none"},
      {5, "Invalid device path " + gone},
      {9, "Device " + rep.pds(5).guid() + " is used by rootfs."},
      {9, "Device " + blk("busy") + " is busy"},
      {9, "Failed to create PD with \"" + wwid + "\""},  // 16 MiB: too small to become a drive
  };
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(rep.pds(i).code(), expect[i].code) << i;
    EXPECT_EQ(rep.pds(i).error_message(), expect[i].message) << i;
  }
  EXPECT_EQ(rep.pds(0).pd_id(), 0);
  // The duplicate between the two good devices used up no id, so blk1 gets 1 and not 2.
  EXPECT_EQ(rep.pds(2).pd_id(), 1);
  EXPECT_EQ(rep.pds(2).reqname(), blk("blk1"));
  EXPECT_EQ(rep.pds(2).guid(), blk("blk1"));
  EXPECT_NE(rep.pds(2).pd_uuid(), 0u);
  // A device that failed late, after its entry had been reserved, still reports -1 and 0, so a
  // caller cannot mistake the reserved id for a drive.
  EXPECT_EQ(rep.pds(7).pd_id(), -1);
  EXPECT_EQ(rep.pds(7).pd_uuid(), 0u);
  EXPECT_EQ(drive(1)->state, uint32_t(PDS_UNCONFIGURED_GOOD));
  EXPECT_EQ(drive(1)->nr_sects, kDiskSects);
  // Two of the eight devices became drives. The running map and the stored configuration must
  // agree on that, with nothing left from the six refusals.
  EXPECT_EQ(svc->pd_map.size(), 2u);
  EXPECT_EQ(config->proto().pd_map_v3().size(), 2);
  // A block device gives no time-out of its own: its entry is made with the default.
  EXPECT_EQ(config->proto().pd_map_v3().at(1).timeout_ms(), kDefaultMemberTimeoutMs);
  EXPECT_EQ(drive_events(), (std::vector<int64_t>{10007, 10007}));
  // The failed device's reserved entry is gone from the stored configuration too.
  EXPECT_NE(conf_file().find(blk("blk1")), std::string::npos);
  EXPECT_EQ(conf_file().find(wwid), std::string::npos);

  rep = create({blk("blk0")});
  // In a later call the same device is answered with 6, already exists. The 9 above is for a name
  // repeated inside one request.
  EXPECT_EQ(rep.pds(0).code(), 6);
  EXPECT_EQ(rep.pds(0).error_message(), "Device " + blk("blk0") + " has already been created");
  EXPECT_EQ(rep.pds(0).pd_id(), -1);
  // An empty request is not an error; it gets an empty reply.
  EXPECT_EQ(create({}).pds_size(), 0);
}

// A name longer than any path is answered with its first bytes and its length, not echoed whole.
TEST_F(PdRpcTest, CreateEchoesAHugeNameBounded) {
  const std::string huge = "nqn." + std::string(1 << 20, 'x');
  auto rep = create({huge});
  ASSERT_EQ(rep.pds_size(), 1);
  EXPECT_EQ(rep.pds(0).code(), 5);
  // The name is 4 + 1048576 = 1048580 bytes long, so the answer holds the first 4096 bytes
  // followed by "... (1048580 bytes)".
  EXPECT_EQ(rep.pds(0).reqname(), huge.substr(0, 4096) + "... (" + std::to_string(huge.size()) + " bytes)");
  // Bounds the whole reply, so the error message cannot carry the full name either.
  EXPECT_LT(rep.ByteSizeLong(), 8192u);
  const std::string longest = "nqn." + std::string(4092, 'y');  // 4096 bytes: still echoed whole
  EXPECT_EQ(create({longest}).pds(0).reqname(), longest);
}

// Names that are drives already, or that name no drive at all: an NVMe controller taken by the outside
// driver no longer resolves but is a drive (6), a fake drive has no disk to be busy (created), and an image
// path that does not exist or is no image is not found (5), none of them "busy".
TEST_F(PdRpcTest, CreateAnswersForHeldFakeAndMissingDevices) {
  namespace fs = std::filesystem;
  const fs::path images = fs::path(dir.str()) / "images";
  fs::create_directories(images);
  // A FIFO exists at its path but is not a regular file. A plain blocking open for reading would
  // wait for a writer, so the lookup has to turn it down without hanging the request.
  ASSERT_EQ(::mkfifo((images / "fifo").c_str(), 0600), 0);
  // The stream is a temporary, closed at the end of this statement, so the settings are on disk
  // before the first create call. Opening it this way replaces whatever the file held before.
  std::ofstream(product.conf("vorlaserver.conf")) << "[global]\nblk_image_dir=" << images.string() << "\n";
  const std::string held = "nqn.2026-01.com.ostrana:held";
  // Only the running map knows this drive; nothing is stored for it. The answer 6 must therefore
  // come from the map and not from resolving the device.
  svc->pd_map[held] = drivetest::ScriptedDrive::make(20, held, PDT_NVME_PCI);
  const std::string missing = "vorla.blk:" + (images / "none.img").string();
  const std::string fifo = "vorla.blk:" + (images / "fifo").string();
  struct Case {
    std::string name;
    int code;
    std::string message;
  } cases[] = {
      {held, 6, "Device " + held + " has already been created"},
      {"vorla.fake:one", 0, ""},
      {missing, 5, "Invalid GUID " + missing},
      {fifo, 5, "Invalid GUID " + fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = create({c.name});
    ASSERT_EQ(rep.pds_size(), 1);
    EXPECT_EQ(rep.pds(0).code(), c.code);
    EXPECT_EQ(rep.pds(0).error_message(), c.message);
  }
  // Named twice in one call, the held drive is answered once as created, then as a duplicate.
  auto twice = create({held, held});
  // The first mention is judged against the existing drives and the second against the names seen
  // earlier in the same request, hence two different codes for one name.
  EXPECT_EQ(twice.pds(0).code(), 6);
  EXPECT_EQ(twice.pds(1).code(), 9);
  EXPECT_EQ(svc->pd_map.count(held), 1u);
}

TEST_F(PdRpcTest, CreateRefusesDriveIdsThatWouldOverwriteEntries) {
  // An explicit id is honoured even though lower ones are free. The drive then holds id 5 for the
  // collision row below.
  ASSERT_EQ(create({blk("blk0")}, nullptr, {5}).pds(0).pd_id(), 5);
  struct Case {
    std::vector<std::string> names;
    std::vector<int32_t> ids;
    std::string message;
  } cases[] = {
      {{blk("blk1"), blk("blk2")}, {-1}, "One drive id per device is required (-1 for any free id): 2 devices, 1 ids"},
      {{blk("blk1")}, {32}, "Invalid drive id 32"},
      {{blk("blk1")}, {-2}, "Invalid drive id -2"},
      {{blk("blk1"), blk("blk2")}, {3, 3}, "Drive id 3 is requested twice"},
      {{blk("blk1")}, {5}, "Drive id 5 is already in use"},
  };
  // Problems with the id list refuse the whole call with a gRPC status and an empty reply, while
  // device problems are reported per device in a successful call.
  for (const auto& c : cases) {
    vlapi::PhysicalDriveCreateRequest req;
    for (const auto& n : c.names) req.add_nvme_devs(n);
    for (int32_t id : c.ids) req.add_pd_ids(id);
    grpc::Status st;
    auto rep = call_create(req, &st);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(rep.pds_size(), 0);
  }
  // Several rows pair the bad ids with disks that could have been created, so a size of 1 shows
  // that no device was handled before the list had been checked.
  EXPECT_EQ(svc->pd_map.size(), 1u);
  EXPECT_EQ(config->proto().pd_map_v3().size(), 1);

  // With every id taken, a further device gets 8.
  for (int32_t id = 0; id < kMaxPdNum; ++id) {
    int32_t want = id;
    // Adds 31 stored entries beside the one at id 5, which fills all 32 ids. No drive exists in
    // the running map for these, so the refusal below depends on the ids taken in the
    // configuration and not on the number of running drives.
    if (id != 5) (void)config->add_pd("vorla.fake:" + std::to_string(id), PDT_FAKE, 0, want, 1000, 0, 0);
  }
  auto rep = create({blk("blk1")});
  EXPECT_EQ(rep.pds(0).code(), 8);
  EXPECT_EQ(rep.pds(0).error_message(), "Exceed max PD number: 32");
}

// A restricted size below the metadata area and one stripe row is refused for the whole call; from the
// floor up, and 0, the drive is created with that bound.
TEST_F(PdRpcTest, CreateRefusesARestrictedSizeBelowTheFloor) {
  // 64 MiB is 67108864 bytes, and the floor adds 4096 for the stripe row, giving 67112960.
  const std::string refused = " is too small: at least 67112960 bytes (the 64 MiB metadata area and one stripe "
                              "row), or 0 for none";
  struct Case {
    uint64_t size;
    std::string disk;
    std::string message;  // empty: created
    uint64_t nr_sects;
  } cases[] = {
      {4096, "blk0", "Restricted size 4096" + refused, 0},
      {1, "blk0", "Restricted size 1" + refused, 0},
      {kMinRestrictedSize - 1, "blk0", "Restricted size 67112959" + refused, 0},
      {kMinRestrictedSize, "blk0", "", kMinRestrictedSize / 512},
      {0, "blk1", "", kDiskSects},
  };
  // The order of the rows matters. The refusals come first, so the stored map can be expected to
  // be empty after each, and blk0 is still free when the row at the floor creates it. The last row
  // needs blk1 because blk0 is a drive by then.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    vlapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs(blk(c.disk));
    req.add_pd_ids(-1);
    req.set_restricted_size(c.size);
    grpc::Status st;
    auto rep = call_create(req, &st);
    if (!c.message.empty()) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), c.message);
      EXPECT_EQ(rep.pds_size(), 0);
      EXPECT_EQ(config->proto().pd_map_v3().size(), 0);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(rep.pds_size(), 1);
    ASSERT_EQ(rep.pds(0).code(), 0) << rep.pds(0).error_message();
    auto pd = drive(rep.pds(0).pd_id());
    ASSERT_TRUE(pd);
    // The bound becomes the drive's sector count as it stands: 67112960 / 512 = 131080. A size of
    // 0 leaves the disk's full usable count.
    EXPECT_EQ(pd->nr_sects, c.nr_sects);
    // Stored in sectors, not bytes; 0 is kept for a drive without a bound.
    EXPECT_EQ(config->proto().pd_map_v3().at(pd->pd_id).restricted_nr_sects(), c.size / 512);
  }
}

TEST_F(PdRpcTest, DeleteReportsEachRefusedIdAndWipesTheDeleted) {
  make_drives({"blk0", "blk1", "blk2", "blk3"});
  // PD2 and PD3 become members, so deleting PD2 must be refused. PD1 is made a global spare next,
  // which must not stand in the way of its deletion.
  make_group(0, {2, 3});
  ASSERT_TRUE(edit(1, "hotspare", "global").ok());
  int32_t orphan = 9;
  // An entry in the configuration without a running drive behind it, to tell apart the two ways in
  // which an id can be unknown.
  ASSERT_GE(config->add_pd("vorla.blk:gone", PDT_GENERIC_BLK, 0, orphan, 1000, 0, 0), 0);
  // The metadata area starts right behind the usable sectors. Seeing its magic here first gives
  // the zero check after the delete its meaning: the bytes really were wiped.
  ASSERT_EQ(image_bytes("blk0", kDiskSects * 512, 15), "Vorlawerk Magic");

  grpc::Status st;
  // The ids are handled one after another and a refusal does not stop the rest. The first 0
  // deletes the drive, so the second finds nothing, and 1 is still deleted after three failures.
  auto rep = del({0, 0, 2, 9, 1}, &st);
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(rep.failed_pds_size(), 3);
  struct Expect {
    uint32_t id, code;
    std::string message;
  } expect[] = {{0, 5, "PD0 not in vorla config"}, {2, 9, "PD2 is still used by DG0"}, {9, 5, "PD9 not in physical_drives"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rep.failed_pds(i).id(), expect[i].id);
    EXPECT_EQ(rep.failed_pds(i).code(), expect[i].code);
    EXPECT_EQ(rep.failed_pds(i).error_message(), expect[i].message);
  }
  // The first 32 KiB of the metadata area must be zero, magic included.
  EXPECT_EQ(image_bytes("blk0", kDiskSects * 512, 32768), std::string(32768, '\0'));
  EXPECT_FALSE(drive(0));
  EXPECT_FALSE(drive(1));
  EXPECT_TRUE(drive(2));
  EXPECT_EQ(config->proto().pd_map_v3().count(9), 1u);  // the orphan entry stays
  // Deleting a spare must also take it out of the stored spare list, which would otherwise name a
  // drive that no longer exists.
  EXPECT_EQ(config->proto().hotspares().at(kGlobalSpare).pd_guids_size(), 0);
  EXPECT_EQ(drive_events(), (std::vector<int64_t>{10007, 10007, 10007, 10007, 10008, 10008}));

  EXPECT_EQ(del({}, &st).failed_pds_size(), 0);
  EXPECT_TRUE(st.ok());
}

TEST_F(PdRpcTest, DeletingTheDriveWithFewestQueuesRaisesTheQueueCount) {
  make_drives({"blk0", "blk1"});
  // Makes PD1 the drive that holds the shared count down. The service's count is set by hand to
  // match, as it would not follow a direct write to the drive.
  drive(1)->nrq = 32;
  svc->pd_queue_count = 32;
  del({0});
  // PD1 still limits the count to 32, so removing the other drive must not change it.
  EXPECT_EQ(svc->pd_queue_count, 32u);
  del({1});
  // No drive is left to set a limit, and the count goes up to 65.
  EXPECT_EQ(svc->pd_queue_count, 65u);
}

TEST_F(PdRpcTest, MarkersMoveAMemberAndQueueItForTheGpu) {
  make_drives({"blk0", "blk1"});
  make_group(0, {0, 1});
  // The steps form one sequence, and each starts from the state the one before it left. "online"
  // is refused while the member is online but accepted after "offline". The attribute name is case
  // sensitive ("Marker" is unknown) while the value is not ("OFFLINE" works).
  struct Step {
    int32_t id;
    std::string attr, val;
    grpc::StatusCode code;
    std::string message;
    PhysicalDriveState state;  // of PD0 afterwards
  } steps[] = {
      {0, "Marker", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Marker", PDS_ONLINE},
      {0, "marker", "sideways", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker", PDS_ONLINE},
      {0, "marker", "online", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: online", PDS_ONLINE},
      {9, "marker", "bad", grpc::StatusCode::NOT_FOUND, "PD9 not found", PDS_ONLINE},
      {0, "marker", "OFFLINE", grpc::StatusCode::OK, "", PDS_OFFLINE},
      {0, "marker", "offline", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: offline", PDS_OFFLINE},
      {0, "marker", "online", grpc::StatusCode::OK, "", PDS_ONLINE},
      {0, "marker", "bad", grpc::StatusCode::OK, "", PDS_FAILED},
      {0, "marker", "good", grpc::StatusCode::OK, "", PDS_REBUILD},
  };
  for (const auto& s : steps) {
    grpc::Status st = edit(s.id, s.attr, s.val);
    EXPECT_EQ(st.error_code(), s.code) << s.attr << " " << s.val;
    EXPECT_EQ(st.error_message(), s.message);
    EXPECT_EQ(drive(0)->state, uint32_t(s.state)) << s.attr << " " << s.val;
  }
  // Offline and bad queued doorbell teardowns; online and good queued preparations.
  EXPECT_EQ(svc->pending_teardown_pds.size(), 2u);
  EXPECT_EQ(svc->pending_prep_pds.size(), 2u);
  // The last step left the member rebuilding, and its stored entry must carry the degraded flag as
  // well as the running drive its state.
  EXPECT_EQ(config->proto().pd_map_v3().at(0).flags() & PDF_DEGRADED, uint32_t(PDF_DEGRADED));
}

TEST_F(PdRpcTest, HotspareAndLocatingEdits) {
  make_drives({"blk0", "blk1", "blk2"});
  make_group(0, {0});
  make_group(1, {1});
  LogCapture log;
  // Reads the drive back through the service, so the test sees the attributes and state as a
  // client would after each edit.
  auto describe = [&](int32_t id) {
    grpc::ClientContext ctx;
    PhysicalDriveDescribeRequest req;
    req.set_pd_id(id);
    PhysicalDriveDescribeReply rep;
    EXPECT_TRUE(stub->PhysicalDriveDescribe(&ctx, req, &rep).ok());
    return rep.physical_drive();
  };
  // Every id must name a group: a refused value leaves the assignment as it was (here: DG1).
  struct Case {
    std::string val;
    grpc::StatusCode code;
    std::string message, shown;
    PhysicalDriveState state;
  } cases[] = {
      {"0 1", grpc::StatusCode::OK, "", "0, 1", PDS_HOTSPARE},
      {"0x1", grpc::StatusCode::OK, "", "1", PDS_HOTSPARE},
      {"0, 2", grpc::StatusCode::NOT_FOUND, "DG2 not found", "1", PDS_HOTSPARE},
      {"99", grpc::StatusCode::NOT_FOUND, "DG99 not found", "1", PDS_HOTSPARE},
      {"-1", grpc::StatusCode::INVALID_ARGUMENT, "Invalid DG ID for hotspare: -1", "1", PDS_HOTSPARE},
      {"4294967296", grpc::StatusCode::INVALID_ARGUMENT, "Invalid DG ID for hotspare: 4294967296", "1", PDS_HOTSPARE},
      {"", grpc::StatusCode::INVALID_ARGUMENT, "Invalid DG ID for hotspare: ", "1", PDS_HOTSPARE},
      {"abc", grpc::StatusCode::INVALID_ARGUMENT, "Invalid DG ID for hotspare: abc", "1", PDS_HOTSPARE},
      {"1x", grpc::StatusCode::INVALID_ARGUMENT, "Invalid DG ID for hotspare: 1x", "1", PDS_HOTSPARE},
      {"global", grpc::StatusCode::OK, "", "global", PDS_HOTSPARE},
      {"none", grpc::StatusCode::OK, "", "", PDS_UNCONFIGURED_GOOD},
      {"7", grpc::StatusCode::NOT_FOUND, "DG7 not found", "", PDS_UNCONFIGURED_GOOD},
  };
  // Each row builds on the assignment left by the one before, which is why `shown` stays at "1"
  // through the refusals. "0, 2" must not move the spare to DG0 before it stumbles over DG2.
  // 4294967296 is 2^32 and would turn into group 0 if cut to 32 bits, so it has to be refused as a
  // number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.val);
    grpc::Status st = edit(2, "hotspare", c.val);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    auto info = describe(2);
    EXPECT_EQ(info.attrs().at("hotspare"), c.shown);
    EXPECT_EQ(info.state(), c.state);
  }
  // The reply to "0, 2" says "DG2 not found", while the log reports the same refusal in this
  // wording.
  EXPECT_TRUE(log.contains("Invalid DG ID for hotspare: 2"));
  // The first row had put the spare in DG0's list. The entry for the group remains, but it must be
  // empty once the spare has moved on.
  EXPECT_EQ(config->proto().hotspares().at(0).pd_guids_size(), 0);

  // PD0 is an online member of DG0, and a member cannot be made a spare.
  grpc::Status st = edit(0, "hotspare", "global");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "PD0 not in valid state: online");

  st = edit(2, "locating", "blink");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Unknown value: blink");
  ASSERT_TRUE(edit(2, "locating", "start").ok());
  // Starting twice must succeed both times: the request sets a state and does not toggle it.
  ASSERT_TRUE(edit(2, "locating", "start").ok());
  EXPECT_EQ(describe(2).attrs().at("locating"), "true");
  EXPECT_TRUE(log.contains("PD2: Start locating"));
  ASSERT_TRUE(edit(2, "locating", "stop").ok());
  EXPECT_EQ(describe(2).attrs().at("locating"), "false");
  // The flag must be cleared in the stored entry too, not just in the attribute shown to clients.
  EXPECT_EQ(config->proto().pd_map_v3().at(2).flags() & PDF_LOCATING, 0u);
}

// A caller's text is quoted back only as a short prefix: a 1 MiB attribute gets its status 3 with a short
// message (not a reply too large for the transport), and the log does not grow by the input either.
TEST_F(PdRpcTest, HugeInputsAreQuotedAsAShortPrefix) {
  make_drives({"blk0", "blk1"});
  make_group(0, {0});
  const std::string big(1 << 20, 'z');
  // The quoting rule is the first 64 bytes and then the full length; 1 << 20 is 1048576.
  const std::string quoted = std::string(64, 'z') + "... (1048576 bytes)";
  LogCapture log;
  struct Case {
    const char* name;
    // Wrapping each request in a function lets different RPCs share one loop that compares only
    // the code and the message.
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"pd attribute", [&] { return edit(1, big, "x"); }, grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + quoted},
      {"pd locating value", [&] { return edit(1, "locating", big); }, grpc::StatusCode::INVALID_ARGUMENT,
       "Unknown value: " + quoted},
      {"pd hotspare value", [&] { return edit(1, "hotspare", big); }, grpc::StatusCode::INVALID_ARGUMENT,
       "Invalid DG ID for hotspare: " + quoted},
      {"dg attribute",
       [&] {
         grpc::ClientContext ctx;
         DriveGroupEditRequest req;
         req.set_dg_id(0);
         req.set_attr(big);
         DriveGroupEditReply rep;
         return stub->DriveGroupEdit(&ctx, req, &rep);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: " + quoted},
      {"dg rescue value",
       [&] {
         grpc::ClientContext ctx;
         DriveGroupEditRequest req;
         req.set_dg_id(0);
         req.set_attr("rescue_mode");
         req.set_val(big);
         DriveGroupEditReply rep;
         return stub->DriveGroupEdit(&ctx, req, &rep);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "Invalid value: " + quoted},
      {"sed delete",
       [&] {
         grpc::ClientContext ctx;
         ConfigDeleteRequest req;
         req.set_type(CT_SED);
         req.mutable_sed_req()->set_guid(big);
         ConfigDeleteReply rep;
         return stub->ConfigDelete(&ctx, req, &rep);
       },
       grpc::StatusCode::NOT_FOUND, quoted + " not found in SED key map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  PhysicalDriveCreateReply rep = create({big});
  ASSERT_EQ(rep.pds_size(), 1);
  // Create reports through the device entry and not the call status, yet its message follows the
  // same 64 byte rule. The longer 4096 byte limit applies to the echoed request name.
  EXPECT_EQ(rep.pds(0).error_message(), "Invalid GUID " + quoted);
  // Seven requests carried 1 MiB each, so a single one logged in full would break this 64 KiB
  // bound.
  EXPECT_LT(log.text().size(), 64u << 10);
}

// Newlines and terminal escapes in a caller's identifiers, names and values would forge log lines and
// reach the terminal of whoever reads the answer: each is refused with 3 before anything changes, the
// message shows the text escaped, and no log line carries the raw bytes.
TEST_F(PdRpcTest, ControlCharactersInRequestTextAreRefusedAndShownEscaped) {
  make_drives({"blk0", "blk1"});
  make_group(0, {0, 1});
  // Mixes three kinds of control character: a newline, an ESC sequence that clears a terminal, and
  // the bytes C2 9B. Those two are UTF-8 for U+009B, which some terminals treat like ESC [. A
  // check that looked just for bytes below 0x20 would miss it.
  const std::string forged = "x\n[critical] FAKE LINE\x1b[2J\xc2\x9b";
  // A newline is shown as \n and the other control bytes as \x with two hex digits, byte by byte,
  // so C2 9B becomes two escapes.
  const std::string shown = "x\\n[critical] FAKE LINE\\x1b[2J\\xc2\\x9b";
  const std::string conf_before = conf_file();
  LogCapture log;
  auto dg_edit = [&](const std::string& attr, const std::string& val) {
    grpc::ClientContext ctx;
    DriveGroupEditRequest req;
    req.set_dg_id(0);
    req.set_attr(attr);
    req.set_val(val);
    DriveGroupEditReply rep;
    return stub->DriveGroupEdit(&ctx, req, &rep);
  };
  auto vd_edit = [&](const std::string& attr, const std::string& value) {
    grpc::ClientContext ctx;
    VirtualDriveEditRequest req;
    req.set_dg_id(0);
    req.set_vd_id(0);
    req.set_attr(attr);
    req.set_value(value);
    VirtualDriveEditReply rep;
    return stub->VirtualDriveEdit(&ctx, req, &rep);
  };
  auto sed_edit = [&](const std::string& guid) {
    grpc::ClientContext ctx;
    ConfigEditRequest req;
    req.set_type(CT_SED);
    (*(*req.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = "secret";
    ConfigEditReply rep;
    return stub->ConfigEdit(&ctx, req, &rep);
  };
  auto sed_delete = [&](const std::string& guid) {
    grpc::ClientContext ctx;
    ConfigDeleteRequest req;
    req.set_type(CT_SED);
    req.mutable_sed_req()->set_guid(guid);
    ConfigDeleteReply rep;
    return stub->ConfigDelete(&ctx, req, &rep);
  };
  auto pd_create = [&](const std::string& name) {
    grpc::Status st;
    // A usable device goes first in the request. If names were checked one at a time while
    // creating, blk2 would already be a drive when the forged name was reached.
    PhysicalDriveCreateReply rep = create({blk("blk2"), name}, &st);
    EXPECT_EQ(rep.pds_size(), 0) << "no device of a refused request is created";
    return st;
  };
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    // Names the field the message must blame. Where a request has both an attribute and a value,
    // the other one is harmless, so the row shows which of the two was checked.
    std::string what;
  } cases[] = {
      {"dg edit value", [&] { return dg_edit("rebuild_speed", forged); }, "Value"},
      {"dg edit attribute", [&] { return dg_edit(forged, "high"); }, "Attribute"},
      {"vd edit value", [&] { return vd_edit("stripecache", forged); }, "Value"},
      {"vd edit attribute", [&] { return vd_edit(forged, "none"); }, "Attribute"},
      {"pd edit value", [&] { return edit(1, "hotspare", forged); }, "Value"},
      {"pd edit attribute", [&] { return edit(1, forged, "0"); }, "Attribute"},
      {"replace", [&] { return replace(1, forged); }, "New device"},
      {"pd create guid", [&] { return pd_create(forged); }, "Device name"},
      {"sed guid", [&] { return sed_edit(forged); }, "SED drive identifier"},
      {"sed delete guid", [&] { return sed_delete(forged); }, "SED drive identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), c.what + " must not hold control characters: " + shown);
  }
  EXPECT_EQ(svc->pd_map.size(), 2u);
  EXPECT_TRUE(config->proto().sed_conf().key_map().empty());
  EXPECT_EQ(conf_file(), conf_before);
  const std::string logged = log.text();
  // The search includes the leading newline because the escaped form also contains "[critical]
  // FAKE"; just the raw newline would start a forged line.
  EXPECT_EQ(logged.find("\n[critical] FAKE"), std::string::npos);
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  // Without this, a server that logged nothing at all would pass the two checks above.
  EXPECT_NE(logged.find(shown), std::string::npos) << "the refusals are logged, escaped";
  // A trailing line end of a device name is trimmed, as before: not a control character in the name.
  PhysicalDriveCreateReply rep = create({blk("blk2") + "\r\n"});
  ASSERT_EQ(rep.pds_size(), 1);
  EXPECT_EQ(rep.pds(0).code(), 0) << rep.pds(0).error_message();
}

// A list of ids longer than the most objects of its kind the system can have is refused with 3 before
// any id is looked at; a list as long as that is served as before.
TEST_F(PdRpcTest, IdListsLongerThanTheSystemCanHaveAreRefused) {
  make_drives({"blk0", "blk1"});
  make_group(0, {0, 1});
  const std::string conf_before = conf_file();
  // The values wrap at 40, so long lists repeat ids. Some helpers add 100 so that the ids name
  // nothing that exists; the lists served at full length then leave DG0 in place for the later
  // rows.
  auto ids = [](size_t n) {
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i % 40);
    return v;
  };
  auto pd_delete = [&](size_t n) {
    grpc::Status st;
    // Uses the ids without an offset, so PD0 and PD1 are among them. Both are members of DG0,
    // which protects them when the list of 32 is served.
    del(ids(n), &st);
    return st;
  };
  auto pd_create = [&](size_t n) {
    grpc::Status st;
    // The same unknown name is repeated, so a list within the limit gets per-device refusals
    // inside a successful call.
    std::vector<std::string> names(n, "nqn.2026-01.com.ostrana:none");
    create(names, &st);
    return st;
  };
  auto dg_create = [&](size_t n) {
    grpc::ClientContext ctx;
    DriveGroupCreateRequest req;
    req.set_mode(DGM_RAID1);
    for (uint32_t id : ids(n)) req.add_pd_ids(id + 100);
    DriveGroupCreateReply rep;
    return stub->DriveGroupCreate(&ctx, req, &rep);
  };
  auto dg_delete = [&](size_t n) {
    grpc::ClientContext ctx;
    DriveGroupDeleteRequest req;
    for (uint32_t id : ids(n)) req.add_dg_ids(id + 100);
    DriveGroupDeleteReply rep;
    return stub->DriveGroupDelete(&ctx, req, &rep);
  };
  auto dg_list = [&](size_t n) {
    grpc::ClientContext ctx;
    DriveGroupListRequest req;
    // The length limit holds even when all groups are asked for.
    req.set_all(true);
    for (uint32_t id : ids(n)) req.add_dg_ids(static_cast<int32_t>(id));
    DriveGroupListReply rep;
    return stub->DriveGroupList(&ctx, req, &rep);
  };
  auto vd_delete = [&](size_t n) {
    grpc::ClientContext ctx;
    VirtualDriveDeleteRequest req;
    req.set_dg_id(0);
    for (uint32_t id : ids(n)) req.add_vd_ids(id + 100);
    VirtualDriveDeleteReply rep;
    return stub->VirtualDriveDelete(&ctx, req, &rep);
  };
  auto vd_list = [&](size_t n) {
    grpc::ClientContext ctx;
    VirtualDriveListRequest req;
    for (uint32_t id : ids(n)) req.add_vd_ids(static_cast<int32_t>(id));
    VirtualDriveListReply rep;
    return stub->VirtualDriveList(&ctx, req, &rep);
  };
  struct Case {
    const char* name;
    std::function<grpc::Status(size_t)> call;
    size_t most;
    std::string what;
  } cases[] = {
      {"pd delete", pd_delete, 32, "PD delete"}, {"pd create", pd_create, 32, "PD create"},
      {"dg create", dg_create, 32, "DG create"}, {"dg delete", dg_delete, 4, "DG delete"},
      {"dg list", dg_list, 4, "DG list"},        {"vd delete", vd_delete, 32, "VD delete"},
      {"vd list", vd_list, 32, "VD list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tries the first length over the limit and one far beyond it.
    for (size_t n : {c.most + 1, size_t(100000)}) {
      grpc::Status st = c.call(n);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << n;
      EXPECT_EQ(st.error_message(),
                c.what + " lists " + std::to_string(n) + " ids; at most " + std::to_string(c.most) + " exist");
    }
  }
  // Checked before the second loop, because from there on the lists are short enough to be acted
  // upon.
  EXPECT_EQ(svc->pd_map.size(), 2u);
  EXPECT_EQ(svc->dg_map.size(), 1u);
  EXPECT_EQ(conf_file(), conf_before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = c.call(c.most);
    // Other errors are fine here, as most of the ids name nothing. What matters is that the length
    // is no longer the reason for refusal.
    EXPECT_NE(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << st.error_message();
  }
}

TEST_F(PdRpcTest, QueriesFilterAndDescribe) {
  make_drives({"blk0", "blk1", "blk2"});
  auto g = make_group(0, {1});
  auto list = [&](int32_t dg, bool all, bool free, grpc::Status* st = nullptr) {
    grpc::ClientContext ctx;
    PhysicalDriveListRequest req;
    req.set_dg_id(dg);
    req.set_all(all);
    req.set_free(free);
    PhysicalDriveListReply rep;
    grpc::Status s = stub->PhysicalDriveList(&ctx, req, &rep);
    if (st) *st = s;
    std::vector<int32_t> ids;
    for (const auto& d : rep.physical_drives()) ids.push_back(int32_t(d.pd_id()));
    // Sorted because the listing follows no promised id order, so the expectations can be written
    // as plain ascending ids.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // `all` overrides the group, so the missing DG7 is not an error here, whereas it is NOT_FOUND
  // below without the flag.
  EXPECT_EQ(list(7, true, false), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(list(-1, false, true), (std::vector<int32_t>{0, 2}));
  // Group and `free` add up: member 1 of DG0 together with the free drives 0 and 2. With group -1
  // just the free ones remain.
  EXPECT_EQ(list(0, false, true), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(list(0, false, false), (std::vector<int32_t>{1}));
  grpc::Status st;
  EXPECT_TRUE(list(7, false, false, &st).empty());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "DG7 not found");

  {
    grpc::ClientContext ctx;
    PhysicalDriveListIDReply ids;
    ASSERT_TRUE(stub->PhysicalDriveListID(&ctx, {}, &ids).ok());
    std::vector<uint32_t> want;
    for (const auto& [guid, pd] : svc->pd_map) want.push_back(uint32_t(pd->pd_id));
    // The ids must come in the map's own order, which follows the device identifiers and not the
    // ids, so nothing is sorted here.
    EXPECT_EQ(std::vector<uint32_t>(ids.pd_ids().begin(), ids.pd_ids().end()), want);
  }

  auto describe = [&](int32_t id, grpc::Status* s) {
    grpc::ClientContext ctx;
    PhysicalDriveDescribeRequest req;
    req.set_pd_id(id);
    PhysicalDriveDescribeReply rep;
    *s = stub->PhysicalDriveDescribe(&ctx, req, &rep);
    // The lambda returns a copy, so the result outlives the local reply.
    return rep.physical_drive();
  };
  auto free_pd = describe(0, &st);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(free_pd.guid(), blk("blk0"));
  EXPECT_EQ(free_pd.devpath(), path("blk0"));
  EXPECT_EQ(free_pd.sector_num(), kDiskSects);
  EXPECT_EQ(free_pd.state(), PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(free_pd.dg_state(), DGS_UNKNOWN);
  // A drive outside any group has no position to report: both end positions are all ones and the
  // rebuilding group is -1. Clients must not read these as sector numbers.
  EXPECT_EQ(free_pd.sync_end_pos(), ~0ull);
  EXPECT_EQ(free_pd.rebuild_end_pos(), ~0ull);
  EXPECT_EQ(free_pd.rebuilding_dg_id(), -1);
  EXPECT_EQ(free_pd.attrs().at("hotspare"), "");
  EXPECT_EQ(free_pd.attrs().at("locating"), "false");
  EXPECT_EQ(free_pd.smart_log().temperature(), 0u);
  {
    // A drive with a health page: the reply carries its fields, each 128-bit counter as two halves.
    uint8_t page[512] = {};
    page[0] = 0x04;
    // The temperature is a little-endian 16-bit value in kelvin: 0x012c is 300, and 300 - 273
    // gives the 27 expected below.
    page[1] = 0x2c;  // 300 K
    page[2] = 0x01;
    page[3] = 90;
    page[5] = 7;
    // Numbers the twenty 64-bit halves of the ten counters that start at byte 32. The first
    // counter reads low 1 and high 2. The error log count is the tenth, at byte 176, so its high
    // half at byte 184 holds 20. Swapped halves or a shifted offset would show as a wrong number.
    for (int i = 0; i < 20; ++i) page[32 + 8 * i] = uint8_t(i + 1);
    svc->pd_map.at(blk("blk0"))->smart = make_smart_snapshot(page);
    const auto smart = describe(0, &st).smart_log();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(smart.critical_warning(), 4u);
    EXPECT_EQ(smart.temperature(), 27u);
    EXPECT_EQ(smart.available_spare(), 90u);
    EXPECT_EQ(smart.percent_used(), 7u);
    EXPECT_EQ(smart.data_units_read_low(), 1u);
    EXPECT_EQ(smart.data_units_read_high(), 2u);
    EXPECT_EQ(smart.number_of_error_log_entries_high(), 20u);
    svc->pd_map.at(blk("blk0"))->smart = {};
  }
  auto member = describe(1, &st);
  EXPECT_EQ(member.dg_state(), DriveGroupState(g->state));
  // For a member the end of the rebuild range is the group's per-drive size, in place of the
  // all-ones value of a free drive.
  EXPECT_EQ(member.rebuild_end_pos(), g->pd_sectors());

  describe(9, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "PD9 not found");

  svc->activated = false;
  // Even a plain listing of all drives is refused while the service is not activated.
  list(0, true, false, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "Service not activated");
}

TEST_F(PdRpcTest, ReplaceTakesTheSlotOfAnOfflineMember) {
  make_drives({"blk0", "blk1"});
  auto g = make_group(0, {0, 1});
  // Replacement is accepted for a member that is failed, offline or missing, so the online member
  // has to be taken offline first.
  ASSERT_TRUE(edit(1, "marker", "offline").ok());
  const uint64_t uuid = drive(1)->uuid;
  // The marker may have left entries in these lists. Emptying them means the later check sees just
  // what the replacement queued.
  svc->pending_prep_pds.clear();
  svc->pending_teardown_pds.clear();

  grpc::Status st = replace(1, blk("blk2") + " ");
  ASSERT_TRUE(st.ok()) << st.error_message();
  auto pd = drive(1);
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->guid, blk("blk2"));
  // The new disk takes over the old drive's id and uuid; only the device behind them changes.
  EXPECT_EQ(pd->uuid, uuid);
  EXPECT_EQ(pd->state, uint32_t(PDS_REBUILD));
  ASSERT_EQ(g->members.size(), 2u);
  // The group must hold the new drive object in the same slot, not a stale pointer to the old one.
  EXPECT_EQ(g->members[1], pd);
  EXPECT_FALSE(svc->pd_map.count(blk("blk1")));
  EXPECT_EQ(svc->pending_prep_pds, (std::vector<std::shared_ptr<VorlaPhysicalDrive>>{pd}));
  EXPECT_EQ(config->proto().dg_map().at(0).physical_drives_map().at(1), blk("blk2"));
  EXPECT_EQ(config->proto().pd_map_v3().at(1).uuid(), uuid);
  // Two creations from the setup, then the old drive's removal, then the new one's creation.
  EXPECT_EQ(drive_events(), (std::vector<int64_t>{10007, 10007, 10008, 10007}));
}

TEST_F(PdRpcTest, ReplaceRefusalsChangeNothing) {
  // Ids follow the order given here, so blk3 is PD2. It stays outside the group and serves both as
  // an old drive that is no member and as a new device that is already taken.
  make_drives({"blk0", "blk1", "blk3"});
  const std::string held = "nqn.2026-01.com.ostrana:held";
  svc->pd_map[held] = drivetest::ScriptedDrive::make(20, held, PDT_NVME_PCI);
  auto g = make_group(0, {0, 1});
  // PD1 is taken offline so that its rows get past the state check and fail for the reason each
  // names. PD0 stays online for the row that tests that check.
  ASSERT_TRUE(edit(1, "marker", "offline").ok());
  const std::string wwid = scsi_wwid();
  const std::string cannot =
      "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired PD";
  // The rows can share one setup because no refusal may change it. In the size row the short disk
  // offers 8 sectors, one 4 KiB block, less than the member it would replace.
  struct Case {
    int32_t old_pd;
    std::string dev;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {1, "nqn.none", grpc::StatusCode::NOT_FOUND, "Not found device guid nqn.none"},
      {1, blk("busy"), grpc::StatusCode::FAILED_PRECONDITION, "Device " + blk("busy") + " is busy"},
      {9, blk("blk2"), grpc::StatusCode::NOT_FOUND, "PD9 not found"},
      {1, wwid, grpc::StatusCode::UNAVAILABLE,
       "New device " + path("scsi0") + " type SCSI not match PD1 type GENERIC_BLK"},
      {2, blk("blk2"), grpc::StatusCode::FAILED_PRECONDITION, cannot},
      // The usable size (length less 64 MiB, in whole 4 KiB blocks) is what a member must offer.
      {1, blk("short"), grpc::StatusCode::FAILED_PRECONDITION,
       blk("short") + " is too small (" + std::to_string(kDiskSects - 8) + " < " + std::to_string(kDiskSects) + ")"},
      {1, blk("blk3"), grpc::StatusCode::ALREADY_EXISTS, "New device " + blk("blk3") + " has already created"},
      // An NVMe controller that is a drive already is held by the outside driver and no longer resolves.
      {1, held, grpc::StatusCode::ALREADY_EXISTS, "New device " + held + " has already created"},
      {0, blk("blk2"), grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in FAILED|OFFLINE|MISSING state"},
  };
  for (const auto& c : cases) {
    grpc::Status st = replace(c.old_pd, c.dev);
    EXPECT_EQ(st.error_code(), c.code) << c.message;
    EXPECT_EQ(st.error_message(), c.message);
  }
  // Set directly, so the same request that would otherwise be valid is refused for the group's
  // state alone.
  g->state = DGS_OFFLINE;
  grpc::Status st = replace(1, blk("blk2"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "DG0 not active; Replacing PD of it does not make sense.");

  EXPECT_EQ(g->members.size(), 2u);
  EXPECT_EQ(drive(1)->guid, blk("blk1"));
  // The three drives from the setup and the held one; no refused device was added.
  EXPECT_EQ(svc->pd_map.size(), 4u);
}

TEST_F(PdRpcTest, ReplaceRebuildsTheOldDriveWhenTheNewOneFails) {
  make_drives({"blk0", "blk1"});
  auto g = make_group(0, {0, 1});
  ASSERT_TRUE(edit(1, "marker", "offline").ok());
  const uint64_t uuid = drive(1)->uuid;
  svc->pending_teardown_pds.clear();  // the kick after the marker would have worked the list off
  sim::FaultRule rule;
  std::string err;
  // Added after the setup, whose drives are therefore created normally. With nth=1 the new drive's
  // creation fails and a later one goes through, which the old drive's return depends on.
  ASSERT_TRUE(sim::parse_fault_rule("ioctl=IOCTL_BLK_CREATE nth=1 error=31", rule, err)) << err;
  machine->faults().add(rule);

  grpc::Status st = replace(1, blk("blk2"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "Failed to create PD with \"" + blk("blk2") + "\"");
  // Looked up again because the old drive was rebuilt as a new object; the group's slot must point
  // to this one.
  auto pd = drive(1);
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->guid, blk("blk1"));
  EXPECT_EQ(pd->uuid, uuid);
  EXPECT_EQ(pd->dg_id, 0);
  // The old member comes back offline, as it was before the attempt, and not online or rebuilding.
  EXPECT_EQ(pd->state, uint32_t(PDS_OFFLINE));
  ASSERT_EQ(g->members.size(), 2u);
  EXPECT_EQ(g->members[1], pd);
  EXPECT_FALSE(svc->pd_map.count(blk("blk2")));
  // The stored entry must name the old device again, or a restart would look for the disk that
  // failed.
  EXPECT_EQ(config->proto().pd_map_v3().at(1).guid(), blk("blk1"));
}

}  // namespace
}  // namespace vorla
