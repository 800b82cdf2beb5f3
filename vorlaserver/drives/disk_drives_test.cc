// Block-device, SCSI and fake drives on the simulated machine: bring-up, the size rule, internal I/O into
// the disk's image, removal and re-attachment.
#include <gtest/gtest.h>

#include "platform/test_clock.h"
#include "sim/common/fault_table.h"
#include "testing/drives/drives_test_support.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/drives/disk_drives.h"
#include "vorlaserver/os/disk_volume.h"
#include "vorlaserver/os/inventory.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

using drivetest::MachineScope;
using drivetest::pd_config;

// Works out to 192 MiB, that is 201326592 bytes or 393216 sectors; the block-device and the SCSI
// test both expect it as nr_sects.
constexpr uint64_t kDiskSects = ((256ull - 64) << 20) / 512;

// Gives the first matching id in the set's sorted path order, so repeated calls on one machine
// agree. An empty string means that listing failed or nothing matched. Call it only once a
// MachineScope exists.
std::string scsi_wwid() {
  std::set<std::string> paths;
  if (scsi_list_disks(paths) != 0) return {};
  for (const auto& p : paths) {
    std::string wwid, model;
    uint64_t size = 0;
    bool rot = false;
    // rfind with position 0 can match only at the start, so this is a prefix test; a disk whose
    // query fails is skipped.
    if (scsi_get_dev_info(p, wwid, model, size, rot) == 0 && wwid.rfind("naa.", 0) == 0) return wwid;
  }
  return {};
}

TEST(BlockDeviceDrive, BringUpMetadataAndRemoval) {
  MachineScope m;
  LogCapture log;
  const std::string path = m.drive("blk0").disk_path;
  auto pd = m.create(pd_config(vlapi::PDT_GENERIC_BLK, "vorla.blk:" + path, 2));
  ASSERT_TRUE(pd);
  ASSERT_EQ(pd->state, uint32_t(vlapi::PDS_UNCONFIGURED_GOOD));
  EXPECT_EQ(pd->devpath, path);
  EXPECT_EQ(pd->nr_sects, kDiskSects);
  EXPECT_EQ(pd->nrq, 65u);
  EXPECT_EQ(pd->qlen, 9u);
  EXPECT_GE(pd->kernel_id, 0);
  EXPECT_EQ(pd->model, "VORLA_Generic_Blk");
  EXPECT_TRUE(log.has("info: PD2 created: guid vorla.blk:" + path + " state unconfigured good nrq 65 qlen 9 sects " +
                      std::to_string(kDiskSects)));

  vlapi::VorlaConfig conf;
  conf.set_config_epoch(3);
  const std::string text = conf.SerializeAsString();
  ASSERT_EQ(write_pd_metadata(pd->meta_target(), make_meta_header(text, 5, 6, 1), text), 0);
  // Byte 201326592 is the first one past the sectors the drive exposes, so the metadata lies
  // outside the range counted by nr_sects.
  EXPECT_EQ(m.image_bytes("blk0", kDiskSects * 512, 15), "Vorlawerk Magic");
  // The 3 is the config_epoch serialized above; 6 and 5 are the header's values, passed in the
  // opposite order to make_meta_header.
  EXPECT_EQ(pd->check_metadata(3, 6, 5), 0);

  EXPECT_EQ(pd->flush(), -1);
  EXPECT_TRUE(log.has("error: Unknown internal req type 2"));
  // Starts true so that the check below proves get_vwc writes its output even when it returns
  // -kEnotsup (-129).
  bool vwc = true;
  EXPECT_EQ(pd->get_vwc(vwc), -129);
  EXPECT_FALSE(vwc);
  EXPECT_EQ(pd->dealloc(), -129);

  EXPECT_EQ(pd->hot_removed(), 0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_EQ(pd->kernel_id, -1);
  // A second removal is refused, and the refusal must not stop the drive from being plugged in
  // again.
  EXPECT_EQ(pd->hot_removed(), -103);
  EXPECT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_UNCONFIGURED_GOOD));
  EXPECT_GE(pd->kernel_id, 0);
}

TEST(BlockDeviceDrive, NoSizeMeansMissing) {
  MachineScope m;
  auto c = pd_config(vlapi::PDT_GENERIC_BLK, "vorla.blk:\\\\?\\scsi#disk&ven_none#gone", 1);
  c.set_timeout_ms(1000);
  // A failed bring-up still yields an object; only its state tells the failure.
  auto pd = m.create(c);
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
}

TEST(ScsiDrive, BringUpAndSizeRule) {
  {
    MachineScope m;
    const std::string wwid = scsi_wwid();
    ASSERT_FALSE(wwid.empty());
    auto pd = m.create(pd_config(vlapi::PDT_SCSI, wwid, 1, vlapi::PDF_DBLFWD));
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_UNCONFIGURED_GOOD));
    // The PDF_DBLFWD given in the configuration does not survive bring-up on a SCSI drive.
    EXPECT_EQ(pd->flags, 0u);
    EXPECT_EQ(pd->nr_sects, kDiskSects);
    EXPECT_FALSE(pd->is_rotational());
    EXPECT_EQ(pd->dealloc(), -129);
    EXPECT_EQ(pd->reset(), 0);
    EXPECT_EQ(pd->hot_removed(), 0);
    EXPECT_EQ(pd->hot_removed(), -103);
  }
  // The capacity has to be set before the machine starts. The first machine ended with the block
  // above, so the two never overlap.
  MachineScope small([](sim::MachineConfig& cfg) { cfg.scsi[0].capacity = 16ull << 20; });
  LogCapture log;
  auto pd = small.create(pd_config(vlapi::PDT_SCSI, scsi_wwid(), 1));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_TRUE(log.has("error: PD1 size too small: 16777216"));
}

TEST(FakeDrive, SizesAndOperations) {
  MachineScope m;
  struct Case {
    // Zero means the default of 2^31 sectors (1 TiB), 1000003 is rounded down to 1000000, and
    // 3000000000 is capped at the default.
    uint64_t restricted, sects;
  } cases[] = {{0, 2147483648ull}, {1000003, 1000000}, {3000000000ull, 2147483648ull}};
  for (const auto& c : cases) {
    auto cfg = pd_config(vlapi::PDT_FAKE, "vorla.fake:x", 7);
    cfg.set_restricted_nr_sects(c.restricted);
    auto pd = m.create(cfg);
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->nr_sects, c.sects);
    EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_UNCONFIGURED_GOOD));
    EXPECT_GE(pd->kernel_id, 0);
    EXPECT_EQ(pd->devpath, "vorladev:fake7");
    EXPECT_EQ(pd->dealloc(), 0);
    EXPECT_EQ(pd->hot_removed(), -129);
    // The refusal comes from the fake drive's internal_io, hence -129 and not the -1 of a block
    // device.
    EXPECT_EQ(pd->flush(), -129);
  }
}

TEST(FakeDrive, IdRequestFailureLeavesItMissing) {
  MachineScope m;
  sim::FaultRule r;
  std::string err;
  ASSERT_TRUE(sim::parse_fault_rule("ioctl=IOCTL_ALLOC_ID error=31", r, err)) << err;
  // Added after the machine is up but before create, so the id request made during bring-up is the
  // one to fail.
  m.machine->faults().add(r);
  LogCapture log;
  auto pd = m.create(pd_config(vlapi::PDT_FAKE, "vorla.fake:x", 7));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_FALSE(log.contains("created"));
}

}  // namespace
}  // namespace vorla
