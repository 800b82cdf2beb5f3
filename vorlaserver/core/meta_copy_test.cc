/*
 * Checks the metadata header format, then the writing and reading of configuration copies on
 * sparse image files that stand in for drives. The header tests compare a built header with bytes
 * laid out by hand and change single bytes to see them caught. The copy tests send a save through
 * write_meta_copies and ImageMetaIo, then read each image back with read_meta_copy at the offset
 * derived from its length. Others replace the device with a recording one to check the order of
 * writes, or craft headers directly to reach the reader's refusals and the older form.
 */
#include "vorlaserver/core/meta_copy.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/core/test_support.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/core/config_store.h"

namespace vorla {
namespace {

constexpr uint64_t kImageSize = (1ull << 30) + 512 * 3;  // not a multiple of 4096

// Creates the file empty, or empties an existing one, then extends it; the unwritten range reads
// as zeros, so a new image holds no magic.
std::string make_image(const std::string& path, uint64_t size = kImageSize) {
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, size);  // sparse
  return path;
}

// Derives the start of the metadata area from the file's length, so the image must already exist
// at its full size.
uint64_t client_offset(const std::string& path) {
  uint64_t off = 0;
  EXPECT_TRUE(meta_offset_for_length(std::filesystem::file_size(path), off));
  return off;
}

// Flips the masked bits of one byte in place; a second call with the same mask restores it. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void poke(const std::string& path, uint64_t offset, uint8_t xor_mask) {
  ImageMetaIo io(path);
  uint8_t b = 0;
  ASSERT_EQ(io.read_at(offset, &b, 1), 0);
  b ^= xor_mask;
  ASSERT_EQ(io.write_at(offset, &b, 1), 0);
}

template <typename T>
void put(uint8_t* p, size_t off, T v) {
  // memcpy stores the value in host byte order and needs no alignment at the offset.
  std::memcpy(p + off, &v, sizeof v);
}

TEST(MetaHeaderTest, GoldenBytes) {
  const std::string conf = "0123456789";
  VorlaMetaHeader h = make_meta_header(conf, 0x1122334455667788ull, 0x99aabbccddeeff00ull, 1700000000);
  uint8_t want[4096] = {};
  std::memcpy(want, "Vorlawerk Magic", 15);
  put<uint64_t>(want, 24, 1);
  put<uint64_t>(want, 32, 1700000000);
  put<uint64_t>(want, 40, 0x1122334455667788ull);
  put<uint64_t>(want, 48, 0x99aabbccddeeff00ull);
  put<uint32_t>(want, 56, 10);
  put<uint32_t>(want, 60, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(conf.data()), 10)));
  // Computed last because it covers bytes 0 to 63, which include the configuration's CRC at 60;
  // its own field at 64 lies outside that range.
  put<uint32_t>(want, 64, uint32_t(crc32(0, want, 64)));
  EXPECT_EQ(std::memcmp(&h, want, 4096), 0);
  EXPECT_EQ(check_meta_header(h), MetaHeaderCheck::kOk);
  EXPECT_EQ(meta_uuid_text(h), "88776655-4433-2211-00ff-eeddccbbaa99");
}

TEST(MetaHeaderTest, AnyChangedByteOfTheFirst64IsCaught) {
  const VorlaMetaHeader h = make_meta_header("conf", 1, 2, 3);
  for (int i = 0; i < 64; i++) {
    VorlaMetaHeader bad = h;
    reinterpret_cast<uint8_t*>(&bad)[i] ^= 0x01;
    MetaHeaderCheck c = check_meta_header(bad);
    // On a little-endian host the flipped bit makes Reserved_1 equal 1, 256, 65536 or 16777216;
    // only the last exceeds the 2097152-byte region, so the result differs between these four
    // bytes.
    if (i >= 16 && i < 20) {
      // Reserved_1 turns the header into the older form, whose length must still fit the region.
      EXPECT_NE(c, MetaHeaderCheck::kOk) << i;
    } else {
      EXPECT_TRUE(c == MetaHeaderCheck::kHeaderCrc || c == MetaHeaderCheck::kNoMagic) << i;
    }
  }
}

TEST(MetaHeaderTest, MagicIsFoundAnywhereInItsField) {
  VorlaMetaHeader h = make_meta_header("c", 1, 2, 3);
  std::memset(h.Magic, 0, 16);
  // The 15 characters at offset 1 fill the 16-byte field to its end, with no terminating zero
  // after them.
  std::memcpy(h.Magic + 1, "Vorlawerk Magic", 15);
  EXPECT_TRUE(meta_magic_found(h));
  std::memcpy(h.Magic + 1, "Vorlawerk Magix", 15);
  EXPECT_FALSE(meta_magic_found(h));
}

TEST(MetaHeaderTest, ClientOffset) {
  uint64_t off = 0;
  // The extra 1000 bytes do not move the offset: the area starts 64 MiB below 1 GiB, at
  // 1006632960.
  EXPECT_TRUE(meta_offset_for_length((1ull << 30) + 1000, off));
  EXPECT_EQ(off, (1ull << 30) - (64ull << 20));
  // A device needs at least 64 MiB; one of exactly that size has its metadata area start at byte
  // 0.
  EXPECT_FALSE(meta_offset_for_length((64ull << 20) - 1, off));
  EXPECT_TRUE(meta_offset_for_length(64ull << 20, off));
  EXPECT_EQ(off, 0u);
}

// Gives each test its own product directory and log capture. The configuration is released and its
// services reset both before and after a test; TearDown runs while dir_ still exists, because the
// fixture's members are destroyed after it.
class MetaCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    release_config();
    reset_config_services();
  }
  void TearDown() override {
    release_config();
    reset_config_services();
  }
  // The image must have been created first, since its length decides meta_start.
  MetaCopyTarget target(int id, int type, int state, uint32_t flags, const std::string& image) {
    return {id, type, state, flags, client_offset(image), std::make_shared<ImageMetaIo>(image)};
  }
  std::string image(const std::string& name) { return make_image(dir_.root() + "/" + name); }

  coretest::TempProductDir dir_;
  LogCapture log_;
};

TEST_F(MetaCopyTest, SaveWritesUsableDrivesAndReaderValidates) {
  auto cfg = VorlaConfig::load();
  ASSERT_TRUE(cfg);
  struct Drive {
    const char* guid;
    int type;
    int state;
    uint32_t flags;
    // Expected outcome of meta_copy_wanted: n4 is refused for its type, n5 and n6 for their state,
    // n7 for its flag.
    bool written;
  } drives[] = {
      {"n0", vlapi::PDT_NVME_PCI, vlapi::PDS_ONLINE, 0, true},
      {"n1", vlapi::PDT_NVME_PCI, vlapi::PDS_REBUILD, 0, true},
      {"n2", vlapi::PDT_SCSI, vlapi::PDS_HOTSPARE, 0, true},
      {"n3", vlapi::PDT_NVME_PCI, vlapi::PDS_UNCONFIGURED_GOOD, 0, true},
      {"n4", vlapi::PDT_FAKE, vlapi::PDS_ONLINE, 0, false},
      {"n5", vlapi::PDT_NVME_PCI, vlapi::PDS_FAILED, 0, false},
      {"n6", vlapi::PDT_NVME_PCI, vlapi::PDS_MISSING, 0, false},
      {"n7", vlapi::PDT_NVME_PCI, vlapi::PDS_ONLINE, vlapi::PDF_NO_METADATA, false},
  };
  MetaCopyTargets targets;
  int id = 0;
  for (const auto& d : drives) targets[d.guid] = target(id++, d.type, d.state, d.flags, image(d.guid));
  ASSERT_EQ(cfg->save(&targets), 0);
  std::string file_bytes;
  // Serialized after the save, so these are the bytes each written drive must hold.
  ASSERT_TRUE(cfg->serialize(file_bytes));

  for (const auto& d : drives) {
    SCOPED_TRACE(d.guid);
    const std::string img = dir_.root() + "/" + d.guid;
    ImageMetaIo io(img);
    MetaCopy copy;
    int rc = read_meta_copy(io, client_offset(img), copy);
    if (!d.written) {
      // A skipped drive's image is still all zeros, so the reader finds no magic and returns
      // ENODATA.
      EXPECT_EQ(rc, -61);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(copy.config, file_bytes);
    vlapi::VorlaConfig parsed;
    ASSERT_TRUE(parsed.ParseFromString(copy.config));
    EXPECT_EQ(parsed.config_epoch(), cfg->proto().config_epoch());
    EXPECT_EQ(copy.header.UuidLow, cfg->proto().uuid_low());
    EXPECT_EQ(meta_uuid_text(copy.header), cfg->uuid_string());
    EXPECT_EQ(copy.header.Version, 1u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&copy.header);
    // The header's fields end at byte 68, after its CRC; the other 4028 bytes must be zero.
    EXPECT_EQ(std::count(raw + 68, raw + 4096, 0), 4096 - 68);
  }

  // One changed byte, in the header or in the configuration, rejects the copy.
  const std::string img = dir_.root() + "/n0";
  const uint64_t m = client_offset(img);
  // Byte 30 is under the header's CRC but outside the magic and Reserved_1, so the result is a CRC
  // error and not a missing or older copy. Byte 4096 + 3 is under the configuration's CRC.
  for (uint64_t off : {m + 30, m + 4096 + 3}) {
    SCOPED_TRACE(off);
    poke(img, off, 0x40);
    ImageMetaIo io(img);
    MetaCopy copy;
    EXPECT_EQ(read_meta_copy(io, m, copy), -74);
    poke(img, off, 0x40);
    EXPECT_EQ(read_meta_copy(io, m, copy), 0);
  }
}

TEST_F(MetaCopyTest, ConfigOf5000BytesAndOversizedConfig) {
  const std::string img = image("d");
  MetaCopyTargets targets;
  targets["d"] = target(3, vlapi::PDT_NVME_PCI, vlapi::PDS_ONLINE, 0, img);
  const uint64_t m = targets["d"].meta_start;

  // Longer than 4096 bytes, so the configuration does not fit in a single block of that size.
  std::string conf(5000, 'c');
  EXPECT_EQ(write_meta_copies(targets, conf, 1, 2, 3), 0);
  MetaCopy copy;
  ImageMetaIo io(img);
  ASSERT_EQ(read_meta_copy(io, m, copy), 0);
  EXPECT_EQ(copy.header.VorlaConfSize, 5000u);
  EXPECT_EQ(copy.config, conf);
  EXPECT_TRUE(log_.contains("PD3: metadata updated successfully"));

  // One byte too many for the region: refused before any drive is touched, so the previous copy stays whole.
  std::string big((2u << 20) + 1, 'b');
  EXPECT_EQ(write_meta_copies(targets, big, 1, 2, 4), -27);
  EXPECT_TRUE(log_.contains("Config of 2097153 bytes exceeds the 2097152 bytes of the metadata region; no drive written"));
  ASSERT_EQ(read_meta_copy(io, m, copy), 0);
  EXPECT_EQ(copy.config, conf);
  // The saves here carry timestamps 3, 4 and 5; finding 3 shows that the refused save left the
  // header alone.
  EXPECT_EQ(copy.header.Timestamp, 3u);
  // Exactly the region's size still fits.
  std::string full(2u << 20, 'f');
  EXPECT_EQ(write_meta_copies(targets, full, 1, 2, 5), 0);
  ASSERT_EQ(read_meta_copy(io, m, copy), 0);
  EXPECT_EQ(copy.config, full);
}

// The configuration goes first and the header last: a failed configuration write leaves the old header,
// and a failed header write leaves it too, so no header is ever written over contents it does not describe.
TEST_F(MetaCopyTest, HeaderIsWrittenLastAndOnlyAfterTheConfiguration) {
  // Records the offset of each write, the failing one included, and fails the write whose 1-based
  // number is fail_at; 0 matches none. Reads fail because write_pd_metadata must work without
  // them.
  class RecordingIo : public MetaIo {
   public:
    explicit RecordingIo(int fail_at) : fail_at_(fail_at) {}
    int read_at(uint64_t, void*, size_t) override { return -5; }
    int write_at(uint64_t off, const void*, size_t) override {
      writes.push_back(off);
      return int(writes.size()) == fail_at_ ? -5 : 0;
    }
    std::vector<uint64_t> writes;

   private:
    int fail_at_;
  };
  const uint64_t m = 1 << 20;
  struct Case {
    int fail_at;  // which write fails (0: none)
    int rc;
    std::vector<uint64_t> writes;
    const char* log;
  } cases[] = {
      {0, 0, {m + 4096, m}, "PD7: metadata updated successfully"},
      {1, -5, {m + 4096}, "Failed to write config to PD7 "},
      {2, -5, {m + 4096, m}, "Failed to write meta header to PD7 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    auto io = std::make_shared<RecordingIo>(c.fail_at);
    MetaCopyTarget t{7, vlapi::PDT_NVME_PCI, vlapi::PDS_ONLINE, 0, m, io};
    EXPECT_EQ(write_pd_metadata(t, make_meta_header("x", 1, 2, 3), "x"), c.rc);
    EXPECT_EQ(io->writes, c.writes);
    // The capture is not cleared between cases; this works because each case expects a message
    // that the others do not log.
    EXPECT_TRUE(log_.contains(c.log));
  }
}

TEST_F(MetaCopyTest, RecordedSizeLargerThanRegionIsRefused) {
  const std::string img = image("d");
  const uint64_t m = client_offset(img);
  ImageMetaIo io(img);
  VorlaMetaHeader h = make_meta_header("", 1, 2, 3);
  h.VorlaConfSize = uint32_t(kMetaConfigRegionSize + 1);
  // Recomputed after the size is changed, so the header's CRC matches and the size of 2097153 is
  // the reason for the refusal.
  h.HeaderCrc = meta_crc32(&h, 64);
  ASSERT_EQ(io.write_at(m, &h, sizeof h), 0);
  MetaCopy copy;
  EXPECT_EQ(read_meta_copy(io, m, copy), -27);

  // The older form: Reserved_1 carries the length; identity and CRCs are not checked.
  VorlaMetaHeader legacy{};
  std::memcpy(legacy.Magic, kMetaMagic, 16);
  // A nonzero value here selects the older form and gives the length, so the reader takes 3 bytes
  // from m + 4096 although both CRC fields are zero.
  legacy.Reserved_1 = 3;
  ASSERT_EQ(io.write_at(m, &legacy, sizeof legacy), 0);
  ASSERT_EQ(io.write_at(m + 4096, "abc", 3), 0);
  ASSERT_EQ(read_meta_copy(io, m, copy), 0);
  EXPECT_EQ(copy.config, "abc");
}

TEST_F(MetaCopyTest, ImageIoNeverCreatesOrTruncates) {
  ImageMetaIo missing(dir_.root() + "/none");
  // The open fails with ENOENT, which io_errno maps to -2, and no file may appear as a side
  // effect.
  EXPECT_EQ(missing.write_at(0, "x", 1), -2);
  EXPECT_FALSE(std::filesystem::exists(dir_.root() + "/none"));
  const std::string img = image("d");
  ImageMetaIo io(img);
  ASSERT_EQ(io.write_at(4096, "abc", 3), 0);
  EXPECT_EQ(std::filesystem::file_size(img), kImageSize);
  char buf[8];
  // The first pread returns the 4 bytes that are left and the next returns 0, which read_at
  // reports as -5 instead of a short success.
  EXPECT_EQ(io.read_at(kImageSize - 4, buf, 8), -5);  // past the end
}

}  // namespace
}  // namespace vorla
