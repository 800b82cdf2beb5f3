// The state rule, the metadata check, the metadata regions, markers, rebuild marks and reset retries, on a
// drive whose device is memory.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "testing/drives/drives_test_support.h"
#include "vorlaserver/common/ipc_page.h"
#include "testing/log_capture.h"
#include "vorlaserver/core/meta_copy.h"
#include "testing/log_capture.h"

namespace vorla {
namespace {

using drivetest::MemDrive;
using drivetest::pd_config;

// Drives the real state, metadata and reset code against MemDrive, whose bytes, failure switch and
// reset script the tests set directly. Most checks compare a return code with the state, flags or
// I/O count left behind, so a refusal must also prove it had no side effect. ProductFolder
// supplies the event codes posted during a test. Tests that install service callbacks put the
// defaults back before they end.
constexpr uint64_t kSects = 8192;  // 4 MiB usable

// The id 3 is why the expected log lines speak of PD3.
std::shared_ptr<MemDrive> mem_drive(uint32_t flags = 0, IPCPage* ipc = nullptr) {
  return std::make_shared<MemDrive>(pd_config(vlapi::PDT_GENERIC_BLK, "vorla.blk:m", 3, flags), kSects, ipc);
}

struct StateCase {
  uint32_t flags;
  bool start_missing;
  // Passed to update_state: 0 recomputes, 1 restarts a missing drive, -1 forces missing.
  int how;
  vlapi::PhysicalDriveState want;
};

TEST(PdState, FlagRule) {
  const StateCase cases[] = {
      {0, false, 0, vlapi::PDS_UNCONFIGURED_GOOD},
      {vlapi::PDF_DISABLED | vlapi::PDF_USED | vlapi::PDF_ERROR, false, 0, vlapi::PDS_OFFLINE},
      {vlapi::PDF_USED | vlapi::PDF_ERROR, false, 0, vlapi::PDS_FAILED},
      {vlapi::PDF_USED | vlapi::PDF_DEGRADED, false, 0, vlapi::PDS_REBUILD},
      {vlapi::PDF_USED, false, 0, vlapi::PDS_ONLINE},
      {vlapi::PDF_ERROR | vlapi::PDF_HOTSPARE, false, 0, vlapi::PDS_UNCONFIGURED_BAD},
      {vlapi::PDF_HOTSPARE, false, 0, vlapi::PDS_HOTSPARE},
      {0, true, 0, vlapi::PDS_MISSING},  // missing sticks unless restarted
      {0, true, 1, vlapi::PDS_UNCONFIGURED_GOOD},
      {vlapi::PDF_USED, false, -1, vlapi::PDS_MISSING},
  };
  drivetest::ProductFolder product;
  for (const auto& c : cases) {
    auto pd = mem_drive();
    // The drive goes missing before its flags are set, so the cases show whether the flags can
    // bring it back: with how = 0 they cannot, with how = 1 they do.
    if (c.start_missing) pd->update_state(-1);
    pd->flags = c.flags;
    pd->update_state(c.how);
    EXPECT_EQ(pd->state, uint32_t(c.want)) << "flags " << c.flags << " how " << c.how;
  }
}

TEST(PdState, ResultsEventsIpcAndNotifications) {
  drivetest::ProductFolder product;
  int notified = 0;
  drive_services().notify_change = [&](int kind) { notified += kind == 0; };
  // Zeroed memory, so a nonzero word in the page must have been written by update_state.
  auto* ipc = static_cast<IPCPage*>(std::calloc(1, sizeof(IPCPage)));
  auto pd = mem_drive(0, ipc);  // unconfigured good, no kernel id
  EXPECT_EQ(ipc->pd_state[0], 0);
  // Gives the drive a valid slot; from here on update_state mirrors its words at index 5.
  pd->kernel_id = 5;
  pd->flags = vlapi::PDF_USED;
  EXPECT_EQ(pd->update_state(0), 2);  // became active
  EXPECT_EQ(ipc->pd_state[5], vlapi::PDS_ONLINE);
  pd->flags |= vlapi::PDF_DEGRADED;
  pd->rebuild_pos = 77;
  EXPECT_EQ(pd->update_state(0), 1);  // online -> rebuild
  EXPECT_EQ(ipc->pd_rebuild_pos[5], 77u);
  const int before = notified;
  EXPECT_EQ(pd->update_state(0), 0);  // no change still announces
  EXPECT_EQ(notified, before + 1);
  EXPECT_EQ(pd->update_state(-1), 3);  // became inactive
  // Creation, online, rebuild and missing post one event apiece, in that order. The recompute that
  // changed nothing posts none, although it did notify.
  EXPECT_EQ(product.event_codes(), (std::vector<int64_t>{10006, 10004, 10005, 10003}));
  // The callback captures the local counter by reference, so it must not outlive this test.
  reset_drive_services();
  std::free(ipc);
}

// A hot spare has no event type: becoming one posts nothing and logs no unknown type.
TEST(PdState, HotSpareChangesPostOnlyKnownEvents) {
  drivetest::ProductFolder product;
  LogCapture log;
  auto pd = mem_drive();  // unconfigured good: 10006
  pd->flags = vlapi::PDF_HOTSPARE;
  pd->update_state(0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_HOTSPARE));
  pd->flags = vlapi::PDF_USED;
  pd->update_state(0);
  // Two codes for three states: creation gives 10006 and online 10004, while the hot spare step
  // between them leaves no entry.
  EXPECT_EQ(product.event_codes(), (std::vector<int64_t>{10006, 10004}));
  EXPECT_FALSE(log.contains("not found. Event will NOT be logged."));
}

// ---- metadata check ----

struct MetaCase {
  const char* name;
  uint64_t epoch_on_drive;
  bool foreign_uuid;
  int damage;  // 0 none, 1 magic, 2 header CRC, 3 config CRC, 4 legacy form (Reserved_1 = length)
  bool io_fails;
  int want_rc;
  vlapi::PhysicalDriveState want_state;
};

// Running epoch 12 is compared with copies at 11, 12 and 13, then with damaged, foreign and
// unreadable ones. The wanted state separates findings that set the drive offline from those that
// only return -22.
TEST(PdMetadata, CheckAgainstRunningConfiguration) {
  constexpr uint64_t kEpoch = 12, kHigh = 0x1111, kLow = 0x2222;
  const MetaCase cases[] = {
      {"current", kEpoch, false, 0, false, 0, vlapi::PDS_UNCONFIGURED_GOOD},
      {"outdated", kEpoch - 1, false, 0, false, -22, vlapi::PDS_UNCONFIGURED_GOOD},
      {"newer", kEpoch + 1, false, 0, false, -22, vlapi::PDS_UNCONFIGURED_GOOD},
      {"foreign", kEpoch, true, 0, false, -22, vlapi::PDS_OFFLINE},
      {"no magic", kEpoch, false, 1, false, -22, vlapi::PDS_OFFLINE},
      {"header crc", kEpoch, false, 2, false, -22, vlapi::PDS_UNCONFIGURED_GOOD},
      {"config crc", kEpoch, false, 3, false, -22, vlapi::PDS_UNCONFIGURED_GOOD},
      {"legacy ignores identity", kEpoch, true, 4, false, 0, vlapi::PDS_UNCONFIGURED_GOOD},
      {"unreadable", kEpoch, false, 0, true, -22, vlapi::PDS_OFFLINE},
  };
  drivetest::ProductFolder product;
  for (const auto& c : cases) {
    auto pd = mem_drive();
    // A nonzero start value lets the offline cases show that mark_offline cleared the position.
    pd->rebuild_pos = 5;
    vlapi::VorlaConfig conf;
    conf.set_config_epoch(c.epoch_on_drive);
    const std::string text = conf.SerializeAsString();
    VorlaMetaHeader h = make_meta_header(text, c.foreign_uuid ? 9 : kLow, kHigh, 1);
    if (c.damage == 1) h.Magic[0] = 'X';
    if (c.damage == 2) h.HeaderCrc ^= 1;
    if (c.damage == 3) h.VorlaConfCrc ^= 1;
    // Turns the header into the old format by recording the length in Reserved_1. The foreign UUID
    // beside it then goes unnoticed, since that format skips the identity test.
    if (c.damage == 4) h.Reserved_1 = static_cast<uint32_t>(text.size());
    MetaCopyTarget t = pd->meta_target();
    ASSERT_TRUE(t.io);
    ASSERT_EQ(t.meta_start, kSects * 512);
    ASSERT_EQ(write_pd_metadata(t, h, text), 0) << c.name;
    // Set only after the metadata is written, so that the read in check_metadata is what fails.
    pd->fail_io = c.io_fails;
    EXPECT_EQ(pd->check_metadata(kEpoch, kHigh, kLow), c.want_rc) << c.name;
    EXPECT_EQ(pd->state, uint32_t(c.want_state)) << c.name;
    if (c.want_state == vlapi::PDS_OFFLINE) {
      EXPECT_EQ(pd->rebuild_pos, 0u) << c.name;
    }
  }
}

// Caps the address space of this (forked) process at its current size plus `extra` bytes.
void limit_address_space(uint64_t extra) {
  // The first number in statm is the total program size in pages, counted here as 4096 bytes each.
  // If it cannot be read, the cap is just `extra`.
  unsigned long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t cap = rlim_t(pages) * 4096 + extra;
  // Soft and hard limit are both lowered, and an unprivileged process cannot raise the hard one
  // again; that is why this belongs in a child process.
  rlimit r{cap, cap};
  setrlimit(RLIMIT_AS, &r);
}

// A header whose recorded length is far beyond the region (a damaged drive) is refused before anything is
// allocated for that length: the check runs in a process that could not hold 4 GiB.
TEST(PdMetadata, RecordedLengthIsBoundedBeforeAnyAllocation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not mix with the sanitizers' shadow memory";
#endif
  // The threadsafe style runs the test binary afresh for the child instead of continuing after a
  // plain fork, so the limit applies to a process that starts clean of the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  drivetest::ProductFolder product;
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    auto pd = mem_drive();
    // Low 2 and high 1 match the identity given to check_metadata below, so the UUID test passes
    // and the length is reached.
    VorlaMetaHeader h = make_meta_header("", 2, 1, 1);
    if (legacy) {
      h.Reserved_1 = 0xFFFFFFFFu;
    } else {
      h.VorlaConfSize = 0xFFFFFFFFu;
      // The changed size needs a new checksum, or the check would stop there and never look at the
      // length.
      h.HeaderCrc = meta_crc32(&h, 64);
    }
    ASSERT_EQ(pd->write_meta_region(0, &h, sizeof h), 0);
    EXPECT_EXIT(
        {
          limit_address_space(512ull << 20);
          const int rc = pd->check_metadata(0, 1, 2);
          std::_Exit(rc == -22 && pd->state == uint32_t(vlapi::PDS_OFFLINE) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(PdMetadata, SkippedDrivesAndRegionLimits) {
  drivetest::ProductFolder product;
  LogCapture log;
  auto legacy = mem_drive(vlapi::PDF_NO_METADATA);
  EXPECT_EQ(legacy->check_metadata(1, 1, 1), 0);
  char b[8];
  EXPECT_EQ(legacy->read_meta_region(0, b, sizeof b), -1);
  EXPECT_EQ(legacy->write_meta_region(0, b, sizeof b), 0);

  auto pd = mem_drive();
  // One byte more than 2 MiB, just past the configuration region.
  std::vector<uint8_t> big((2u << 20) + 1);
  EXPECT_EQ(pd->read_meta_region(1, big.data(), big.size()), -132);
  // The refusal came before the device was asked.
  EXPECT_EQ(pd->io_calls, 0);
  EXPECT_EQ(pd->read_meta_region(0, b, 0), 0);
  EXPECT_TRUE(log.has("warning: PD3: Internal read size = 0"));

  // A missing drive is not usable: the check and the wipe both report 0, and the I/O count stays
  // at zero.
  pd->update_state(-1);
  EXPECT_EQ(pd->check_metadata(1, 1, 1), 0);  // not usable: skipped
  EXPECT_EQ(pd->wipe_metadata(), 0);
  EXPECT_EQ(pd->io_calls, 0);
  EXPECT_TRUE(log.has("info: PD3: Skip wiping PD metadata in missing state"));
}

TEST(PdMetadata, WipeClearsHeaderAndConfigStart) {
  drivetest::ProductFolder product;
  auto pd = mem_drive();
  // A nonzero fill makes the edges visible: the last usable byte and the byte after the 32 KiB
  // must still be 0xAB.
  std::fill(pd->bytes.begin(), pd->bytes.end(), 0xAB);
  ASSERT_EQ(pd->wipe_metadata(), 0);
  const size_t m = kSects * 512;
  EXPECT_EQ(pd->bytes[m - 1], 0xAB);
  EXPECT_EQ(pd->bytes[m], 0);
  EXPECT_EQ(pd->bytes[m + 32767], 0);
  EXPECT_EQ(pd->bytes[m + 32768], 0xAB);
}

// ---- markers, rebuild marks, reset ----

TEST(PdMarks, MarkersAndRebuild) {
  drivetest::ProductFolder product;
  auto pd = mem_drive();
  EXPECT_EQ(pd->join_dg(1, false), 2);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_EQ(pd->set_marker(vlapi::PDM_BAD), 3);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_FAILED));
  EXPECT_EQ(pd->set_marker(vlapi::PDM_BAD), -1);
  EXPECT_EQ(pd->set_marker(vlapi::PDM_GOOD), 2);
  // The bad marker on an online drive set PDF_DEGRADED, and the good marker clears only PDF_ERROR.
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_REBUILD));  // degraded stays
  const uint32_t flags = pd->flags;
  // A number that is no marker gives -ENOENT, -2, and must leave the flags as they were.
  EXPECT_EQ(pd->set_marker(5), -2);
  EXPECT_EQ(pd->flags, flags);
  EXPECT_EQ(pd->set_marker(vlapi::PDM_OFFLINE), 3);
  EXPECT_EQ(pd->set_marker(vlapi::PDM_OFFLINE), -1);
  // The drive comes back to rebuild, not online, which is why the position update that follows is
  // accepted.
  EXPECT_EQ(pd->set_marker(vlapi::PDM_ONLINE), 2);
  pd->update_rebuild_pos(4096);
  EXPECT_EQ(pd->rebuild_pos, 4096u);
  // Rebuild and online both count as active, so the change reports 1 and not 2.
  EXPECT_EQ(pd->finish_rebuild(), 1);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_EQ(pd->rebuild_pos, kRebuildDone);
  pd->update_rebuild_pos(5);  // online: refused
  EXPECT_EQ(pd->rebuild_pos, kRebuildDone);
  EXPECT_TRUE(pd->mark_needs_rebuild());
  EXPECT_EQ(dg_dealloc_member_task(pd), 0);
  EXPECT_EQ(pd->leave_dg(), 3);
  // The drive has left its group, so the mark is set but the state stays unconfigured good until a
  // recompute.
  EXPECT_FALSE(pd->mark_needs_rebuild());
  EXPECT_TRUE(pd->flags & vlapi::PDF_DEGRADED);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_UNCONFIGURED_GOOD));  // not recomputed
  EXPECT_EQ(dg_dealloc_member_task(pd), -2);
  pd->join_dg(0, true);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_REBUILD));
  // Dealloc needs online; a rebuilding member is refused like one outside a group.
  EXPECT_EQ(dg_dealloc_member_task(pd), -2);
}

struct ResetCase {
  // Answers of the device in order; the last case shows that an empty script answers 0.
  std::vector<int> script;
  int want_rc;
  int want_calls;
  bool want_missing;
};

TEST(PdMarks, ResetRetriesWhileBusy) {
  const ResetCase cases[] = {
      {{-16, -16, -16}, -16, 3, true},
      {{-16, -16, 0}, 0, 3, false},
      {{-5}, -5, 1, true},
      {{}, 0, 1, false},
  };
  drivetest::ProductFolder product;
  int queued = 0;
  drive_services().queue_teardown = [&](const std::shared_ptr<VorlaPhysicalDrive>&) { ++queued; };
  for (const auto& c : cases) {
    auto pd = mem_drive();
    pd->reset_script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(pd->reset(), c.want_rc);
    EXPECT_EQ(pd->reset_calls, c.want_calls);
    EXPECT_EQ(pd->missing(), c.want_missing);
    EXPECT_EQ(pd->reset(), 0);  // a missing drive is not reset
    // A drive still present is reset once more by the second call, with its script used up; a
    // missing one gets no further device call.
    EXPECT_EQ(pd->reset_calls, c.want_calls + (c.want_missing ? 0 : 1));
  }
  // Two of the four cases fail, -16 three times and -5, and each queues its drive once.
  EXPECT_EQ(queued, 2);  // each drive that left by a failed reset goes to the teardown list
  reset_drive_services();
}

TEST(PdMarks, RebuildingSlotsAreBounded) {
  auto* ipc = static_cast<IPCPage*>(std::calloc(1, sizeof(IPCPage)));
  ipc->rebuild_count = 1000;
  // Even entries name their own index, odd ones hold 200, which is no valid slot. A count of 1000
  // must be cut to the array's size and the 200s dropped, which leaves 16.
  for (int i = 0; i < kIpcMaxSlots; ++i) ipc->rebuild_slots[i] = static_cast<uint8_t>(i % 2 ? 200 : i);
  EXPECT_EQ(rebuilding_slots(*ipc).size(), 16u);
  // A negative count must give an empty list rather than turn into a huge unsigned one.
  ipc->rebuild_count = -3;
  EXPECT_TRUE(rebuilding_slots(*ipc).empty());
  ipc->rebuild_count = 1;
  EXPECT_EQ(rebuilding_slots(*ipc), std::vector<int>{0});
  std::free(ipc);
}

}  // namespace
}  // namespace vorla
