// Disk identity and size, volumes on a disk, and the read-only and offline switches.
#include "vorlaserver/os/disk_volume.h"

#include <gtest/gtest.h>

#include "testing/sim/scoped_device_machine.h"
#include "vorlaserver/os/os_utils.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

// Runs the disk functions against a simulated machine described by this text, and checks results,
// log lines and the machine's journal, which records lock, dismount, unlock and attribute steps in
// order. The disks differ by what they exercise: data has two volumes and NUMA node 1, empty has
// no volume, stuck fails more locks than the five tries allow, and late fails four, so that the
// fifth succeeds. Tests that compare a whole journal clear it first.
constexpr const char* kMachine = R"(
machine: {numa_nodes: 2}
scsi:
  - {name: data, wwid: "600a0b80005ab3c40000000000000002", capacity: 1048576, numa_node: 1}
  - {name: stuck, wwid: "600a0b80005ab3c40000000000000003", capacity: 1048576}
  - {name: late, wwid: "600a0b80005ab3c40000000000000004", capacity: 1048576}
  - {name: empty, wwid: "", capacity: 1048576}
block:
  - {name: boot0, boot: true}
volumes:
  - {disk: data, mount: "D:\\"}
  - {disk: data, mount: "E:\\"}
  - {disk: stuck, mount: "F:\\", lock_failures: 100}
  - {disk: late, mount: "G:\\", lock_failures: 4}
)";

// Each test gets its own machine, so a disk left offline or read-only by one test does not reach
// the next.
class DiskVolumeTest : public ::testing::Test {
 protected:
  sim::ScopedDeviceMachine m{kMachine};
  std::string path(const std::string& name) { return m->disk_path(name); }
};

TEST_F(DiskVolumeTest, DiskWithMountedVolumeIsReportedSo) {
  EXPECT_TRUE(os_disk_has_volume(path("data")));
  EXPECT_TRUE(os_disk_has_volume(path("boot0")));
  EXPECT_FALSE(os_disk_has_volume(path("empty")));
  LogCapture log;
  EXPECT_TRUE(os_disk_has_volume("\\\\?\\gone"));  // cannot tell: busy
  EXPECT_TRUE(log.has("error: open \\\\?\\gone failed. last error = 0x00000002"));
}

TEST_F(DiskVolumeTest, OfflineLocksAndDismountsAroundEachAttribute) {
  m->clear_journal();
  ASSERT_EQ(os_disk_set_offline(path("data"), true), 0);
  // Both volumes lie on data and the journal names the disk, so each step shows up twice. The 14
  // entries are 4 lock and dismount steps, read-only, 2 unlocks, the same 4 steps again, offline
  // and 2 unlocks.
  std::vector<std::string> want = {
      "lock data",  "dismount data", "lock data",  "dismount data", "readonly data 1",
      "unlock data", "unlock data",  "lock data",  "dismount data", "lock data",
      "dismount data", "offline data 1", "unlock data", "unlock data"};
  EXPECT_EQ(m->journal(), want);
  auto st = m->disk_state("data");
  EXPECT_TRUE(st->offline);
  EXPECT_TRUE(st->read_only);

  m->clear_journal();
  ASSERT_EQ(os_disk_set_offline(path("data"), false), 0);
  // The exact comparison also proves that going online takes no lock.
  EXPECT_EQ(m->journal(), (std::vector<std::string>{"readonly data 0", "offline data 0"}));
  st = m->disk_state("data");
  EXPECT_FALSE(st->offline);
  EXPECT_FALSE(st->read_only);
}

TEST_F(DiskVolumeTest, DiskWithoutVolumesHasNoLockSteps) {
  m->clear_journal();
  ASSERT_EQ(os_disk_set_offline(path("empty"), true), 0);
  // With no volumes to walk, only the two attribute changes remain, still read-only first.
  EXPECT_EQ(m->journal(), (std::vector<std::string>{"readonly empty 1", "offline empty 1"}));
}

TEST_F(DiskVolumeTest, ReadOnlyOrder) {
  m->clear_journal();
  ASSERT_EQ(os_disk_set_readonly(path("data"), true), 0);
  // The attribute change sits between the last dismount and the first unlock; moving it outside
  // the locks would fail here.
  EXPECT_EQ(m->journal(), (std::vector<std::string>{"lock data", "dismount data", "lock data", "dismount data",
                                                    "readonly data 1", "unlock data", "unlock data"}));
  m->clear_journal();
  ASSERT_EQ(os_disk_set_readonly(path("data"), false), 0);
  // Clearing comes before the volumes are locked.
  EXPECT_EQ(m->journal().front(), "readonly data 0");
}

TEST_F(DiskVolumeTest, LockThatSucceedsAtTheFifthTryHasNoWarning) {
  LogCapture log;
  ASSERT_EQ(os_disk_set_readonly(path("late"), true), 0);
  EXPECT_FALSE(log.contains("lock volume failed"));
  // Entries 0 to 3 are the four failed tries, so the successful lock is the fifth entry.
  EXPECT_EQ(m->journal()[4], "lock late");
}

TEST_F(DiskVolumeTest, LockThatNeverSucceedsWarnsThenDismounts) {
  LogCapture log;
  m->clear_journal();
  ASSERT_EQ(os_disk_set_readonly(path("stuck"), true), 0);
  EXPECT_TRUE(log.has("warning: lock volume failed. last error = 0x00000005"));
  auto j = m->journal();
  // Stops the test before the indexing below could run past a shorter journal.
  ASSERT_GE(j.size(), 6u);
  // Index 4 is the fifth and last try. The dismount right after it shows that a failed lock does
  // not hold it back.
  EXPECT_EQ(j[4], "lock-failed stuck");
  EXPECT_EQ(j[5], "dismount stuck");
}

TEST_F(DiskVolumeTest, SwitchOfMissingDisk) {
  LogCapture log;
  // -11 is -EAGAIN, while the log keeps the Win32 code 2, file not found.
  EXPECT_EQ(os_disk_set_offline("\\\\?\\gone", true), -11);
  EXPECT_EQ(os_disk_set_readonly("\\\\?\\gone", true), -11);
  EXPECT_TRUE(log.has("debug: failed to open devpath[\\\\?\\gone] LastError=2"));
}

TEST_F(DiskVolumeTest, DevInfoWithoutIdentifiersStillSucceeds) {
  // A disk added by hand with no WWID set, to show that a missing identifier is only a warning.
  sim::SimDiskSpec bare;
  bare.name = "bare";
  bare.path = "\\\\?\\scsi#disk&ven_bare&prod_p#1";
  bare.instance_id = "SCSI\\BARE";
  bare.friendly_name = "Bare";
  bare.product = "P";
  bare.size = 1048576;
  m->add_disk(bare);
  LogCapture log;
  // The marker text shows whether the failed WWID read wrote to its output.
  std::string wwid = "keep", model;
  uint64_t size = 0;
  // Starts as true so that the check below proves the function wrote false.
  bool rotational = true;
  ASSERT_EQ(scsi_get_dev_info(bare.path, wwid, model, size, rotational), 0);
  EXPECT_EQ(size, 1048576u);
  EXPECT_FALSE(rotational);
  EXPECT_EQ(wwid, "keep");
  EXPECT_EQ(model, "P");
  EXPECT_TRUE(log.contains("warning: Faid to get WWID of "));
}

TEST_F(DiskVolumeTest, SizeAndNuma) {
  uint64_t size = 0;
  ASSERT_EQ(os_get_disk_size(path("data"), size), 0);
  EXPECT_EQ(size, 1048576u);
  // The same disk reached by its drive number instead of its interface path.
  ASSERT_EQ(os_get_disk_size("\\\\.\\PHYSICALDRIVE" + std::to_string(m->disk_state("data")->number), size), 0);
  // -13 is -EACCES: the size query maps an open failure to an errno, while the NUMA query below
  // returns the negated Win32 code, -2.
  EXPECT_EQ(os_get_disk_size("\\\\?\\gone", size), -13);
  // A value that is neither the expected node nor -1, so both later checks show a real write.
  int32_t node = 5;
  ASSERT_EQ(os_get_numa_node(path("data"), node), 0);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(os_get_numa_node("\\\\?\\gone", node), -2);
  EXPECT_EQ(node, -1);
}

TEST_F(DiskVolumeTest, RawTransfersReachTheDiskImage) {
  std::vector<uint8_t> w(4096, 0x5A), r(4096, 0);
  // Writes 4096 bytes at offset 8192 by interface path and reads them back by drive number, which
  // shows that both names reach one disk image.
  ASSERT_EQ(os_disk_rw(path("data"), w.data(), 8192, 4096, false), 0);
  const std::string drive = "\\\\.\\PHYSICALDRIVE" + std::to_string(m->disk_state("data")->number);
  ASSERT_EQ(os_disk_rw(drive, r.data(), 8192, 4096, true), 0);
  EXPECT_EQ(r, w);
  ASSERT_EQ(os_disk_set_readonly(path("data"), true), 0);
  // Once the disk is read-only the write fails with -5, -EIO, while the read on the next line
  // still works.
  EXPECT_EQ(os_disk_rw(path("data"), w.data(), 0, 4096, false), -5);
  EXPECT_EQ(os_disk_rw(path("data"), r.data(), 8192, 4096, true), 0);
}

}  // namespace
}  // namespace vorla
