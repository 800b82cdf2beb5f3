/*
 * Checks the disk preparation helpers against fakes that record what they are asked to do, and
 * once against a real sparse image. The wipe tests look at offsets, lengths and failure order,
 * then at the bytes around the wiped ranges. The release test watches the reference count at the
 * moment of unbinding, and the virtual disk tests compare control codes, the input record and the
 * exact log text.
 */
#include "vorlaserver/core/disk_prep.h"

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "testing/core/test_support.h"

namespace vorla {
namespace {

// Records writes; fails the ones whose number is listed.
class RecordingIo : public MetaIo {
 public:
  // Reading fails, so a wipe that came to depend on reading first would show up as a failed test.
  int read_at(uint64_t, void*, size_t) override { return -5; }
  int write_at(uint64_t off, const void* buf, size_t len) override {
    offsets.push_back(off);
    const auto* p = static_cast<const uint8_t*>(buf);
    // Sticky: one non-zero byte in any write leaves it false for good.
    all_zero = all_zero && std::all_of(p, p + len, [](uint8_t b) { return b == 0; });
    lengths.push_back(len);
    // Counts from 1 and is compared after the write is recorded, so a failing write still appears
    // in offsets. The default 0 never matches.
    return fail_at == int(offsets.size()) ? -5 : 0;
  }
  std::vector<uint64_t> offsets;
  std::vector<size_t> lengths;
  bool all_zero = true;
  int fail_at = 0;
};

TEST(DiskPrepTest, WipeMemberEndsOffsets) {
  RecordingIo io;
  EXPECT_EQ(wipe_member_ends(io, 1000000000), 0);
  // (1000000000 + 131064) x 512 = 512067104768.
  EXPECT_EQ(io.offsets, (std::vector<uint64_t>{0, 512067104768ull}));
  EXPECT_EQ(io.lengths, (std::vector<size_t>{4096, 4096}));
  EXPECT_TRUE(io.all_zero);
}

TEST(DiskPrepTest, WipeMemberEndsFailures) {
  RecordingIo first;
  first.fail_at = 1;
  EXPECT_EQ(wipe_member_ends(first, 100), -5);
  EXPECT_EQ(first.offsets.size(), 1u);  // the second write is not tried
  RecordingIo second;
  second.fail_at = 2;
  EXPECT_EQ(wipe_member_ends(second, 100), -5);
  RecordingIo huge;
  // About 2^56 sectors of 512 bytes would need an offset near 2^65. The size is refused before the
  // first write, so even the start of the drive stays untouched.
  EXPECT_EQ(wipe_member_ends(huge, UINT64_MAX / 256), -5);
  EXPECT_TRUE(huge.offsets.empty());
}

TEST(DiskPrepTest, WipeOnSparseImageKeepsItsSize) {
  coretest::TempProductDir dir;
  const std::string img = dir.root() + "/d.img";
  const uint64_t nr_sects = 2048;  // 1 MiB usable
  const uint64_t size = nr_sects * 512 + (64ull << 20);
  std::ofstream(img).close();
  std::filesystem::resize_file(img, size);
  ImageMetaIo io(img);
  // Twice the length of a wipe, so each end keeps 4096 marked bytes that show where the zeros
  // stop.
  std::vector<uint8_t> ones(size_t(8192), 0xAB);
  ASSERT_EQ(io.write_at(0, ones.data(), ones.size()), 0);
  ASSERT_EQ(io.write_at(size - 8192, ones.data(), ones.size()), 0);
  EXPECT_EQ(wipe_member_ends(io, nr_sects), 0);
  EXPECT_EQ(std::filesystem::file_size(img), size);
  std::vector<uint8_t> back(8192);
  ASSERT_EQ(io.read_at(0, back.data(), back.size()), 0);
  EXPECT_EQ(back[4095], 0);
  EXPECT_EQ(back[4096], 0xAB);
  ASSERT_EQ(io.read_at(size - 8192, back.data(), back.size()), 0);
  // The second wipe starts at (2048 + 131064) x 512 = 68153344, which is the image size 68157440
  // less 4096. Only the back half of this block is zeroed, and the write ends exactly at the end
  // of the file.
  EXPECT_EQ(back[4095], 0xAB);
  EXPECT_EQ(back[4096], 0);
  EXPECT_EQ(back[8191], 0);
}

// Offers just the two calls the release job's template makes; no common base class is needed.
struct FakeDrive {
  std::string guid() const { return "nqn.x"; }
  int wipe_metadata() {
    wiped = true;
    return -5;  // the result is not used
  }
  bool wiped = false;
};

TEST(DiskPrepTest, ReleaseJobWipesAndUnbindsWhileOthersHoldTheDrive) {
  auto drive = std::make_shared<FakeDrive>();
  std::weak_ptr<FakeDrive> watch = drive;
  std::string unbound;
  long refs_at_unbind = -1;
  // The pointer is passed by copy, so the job starts with two owners. The callback's -1 must not
  // reach the result.
  EXPECT_EQ(drive_release_job(drive, [&](const std::string& g) {
              unbound = g;
              refs_at_unbind = watch.use_count();
              return -1;
            }),
            0);
  EXPECT_TRUE(drive->wiped);
  EXPECT_EQ(unbound, "nqn.x");
  EXPECT_EQ(refs_at_unbind, 1);  // the job's own reference was dropped first
  EXPECT_TRUE(watch.lock());
}

// Opens and closes go to calls and requests to codes, so calls shows whether the two pair up. A
// request without input leaves record as it was.
class FakeDisk : public DiskControl {
 public:
  uint32_t open(const std::string& path) override {
    calls.push_back("open " + path);
    return open_err;
  }
  uint32_t ioctl(uint32_t code, const void* in, uint32_t len) override {
    codes.push_back(code);
    if (in) record.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + len);
    return ioctl_err;
  }
  void close() override { calls.push_back("close"); }
  std::vector<std::string> calls;
  std::vector<uint32_t> codes;
  std::vector<uint8_t> record;
  uint32_t open_err = 0, ioctl_err = 0;
};

TEST(DiskPrepTest, VdDiskRequests) {
  FakeDisk disk;
  EXPECT_EQ(clean_vd_disk(disk, "\\\\.\\PHYSICALDRIVE3", 1, 2), 0);
  EXPECT_EQ(enable_vd_write_cache(disk, "\\\\.\\PHYSICALDRIVE3", 1, 2), 0);
  // The Windows codes of IOCTL_DISK_DELETE_DRIVE_LAYOUT and IOCTL_DISK_SET_CACHE_INFORMATION.
  EXPECT_EQ(disk.codes, (std::vector<uint32_t>{0x7C100, 0x7C0D8}));
  // Two helpers, each with its own open and close.
  EXPECT_EQ(disk.calls.size(), 4u);
  std::vector<uint8_t> want(24, 0);
  want[0] = want[1] = want[2] = 1;
  EXPECT_EQ(disk.record, want);
}

// A failed preparation is reported (error level, and in the result) so that the caller keeps it pending.
TEST(DiskPrepTest, VdDiskFailuresAreErrors) {
  LogCapture log;
  FakeDisk unopenable;
  unopenable.open_err = 2;
  EXPECT_EQ(clean_vd_disk(unopenable, "\\\\.\\PHYSICALDRIVE9", 0, 1), -2);
  EXPECT_EQ(enable_vd_write_cache(unopenable, "\\\\.\\PHYSICALDRIVE9", 0, 1), -2);
  EXPECT_TRUE(unopenable.codes.empty());
  // An open failure is logged without the name of the operation, so both helpers produce the same
  // line.
  const std::string line = "error: failed to open devpath[\\\\.\\PHYSICALDRIVE9] for DG0/VD1 LastError=2\n";
  EXPECT_EQ(log.text(), line + line);

  LogCapture log2;
  FakeDisk refusing;
  refusing.ioctl_err = 1;
  EXPECT_EQ(clean_vd_disk(refusing, "p", 0, 0), -1);
  EXPECT_EQ(enable_vd_write_cache(refusing, "p", 0, 0), -1);
  EXPECT_EQ(log2.text(), "error: Clean VD failed. LastError=1\nerror: Enable disk wb failed. LastError=1\n");
  // A refused request must still close the disk, or the handle would stay open while the caller
  // retries.
  EXPECT_EQ(refusing.calls.back(), "close");
}

}  // namespace
}  // namespace vorla
