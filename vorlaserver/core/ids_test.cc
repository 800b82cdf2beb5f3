// Unique ids, configuration identity and version numbers.
#include "vorlaserver/core/ids.h"

#include <time.h>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace vorla {
namespace {

TEST(UniqueId, ConsecutiveIdsDifferInTheirMillisecondAndKeepTheKind) {
  const uint64_t a = make_unique_id(kIdKindDriveGroup);
  const uint64_t b = make_unique_id(kIdKindVirtualDrive);
  // Shifting out the low 22 bits leaves the milliseconds; the second call waits when it lands in
  // the first one's millisecond.
  EXPECT_GE((b >> 22) - (a >> 22), 1u);
  EXPECT_EQ(a & 0x3F, kIdKindDriveGroup);
  EXPECT_EQ(b & 0x3F, kIdKindVirtualDrive);
  EXPECT_EQ((a >> 14) & 0xFF, 0u);  // bits 21..14 are zero
}

TEST(UniqueId, MillisecondsCountFromTheStartOf2021LocalStandardTime) {
  struct tm tm {};
  tm.tm_year = 2021 - 1900;
  tm.tm_mday = 1;
  // One second past the base, so the expected count is exactly 1000 ms.
  tm.tm_sec = 1;
  tm.tm_isdst = 0;
  const auto t = std::chrono::system_clock::from_time_t(::mktime(&tm));
  EXPECT_EQ(unique_id_millis(t), 1000);
  // 0x1AB is wider than the 8-bit random field: its ninth bit must not reach the bits above, and
  // 0xAB must remain.
  EXPECT_EQ(pack_unique_id(1000, 0x1AB, kIdKindPhysicalDrive) >> 22, 1000u);
  EXPECT_EQ((pack_unique_id(1000, 0x1AB, 2) >> 6) & 0xFF, 0xABu);
}

TEST(ConfigUuid, RandomHalvesStayInRange) {
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = random_config_uuid();
    EXPECT_GE(v, uint64_t{1} << 61);
    EXPECT_LE(v, uint64_t{1} << 62);
  }
}

TEST(ConfigUuid, TextTakesBytesLeastSignificantFirst) {
  EXPECT_EQ(config_uuid_string(1, 2), "01000000-0000-0000-0200-000000000000");
  EXPECT_EQ(config_uuid_string(0x0807060504030201, 0x100F0E0D0C0B0A09), "01020304-0506-0708-090a-0b0c0d0e0f10");
}

TEST(Version, PackAndTextRoundTrip) {
  // 3 << 40 is 3298534883328, 4 << 32 adds 17179869184, 7 << 16 adds 458752 and the build adds 12.
  EXPECT_EQ(vorla_version(3, 4, 7, 12), 3315715211276u);
  EXPECT_EQ(version_string(3315715211276u), "3.4.7-12");
  struct Case {
    uint64_t a, b, c, d;
  } cases[] = {{0, 0, 0, 0}, {255, 255, 65535, 65535}, {1, 0, 0, 1}};
  for (const auto& c : cases) {
    const uint64_t v = vorla_version(c.a, c.b, c.c, c.d);
    EXPECT_EQ(parse_version(version_string(v)), static_cast<int64_t>(v));
  }
}

TEST(Version, ParseBuildTexts) {
  LogCapture logs;
  // The text splits into 3, 4, 7, "rc", 70000 and "-x"; the trailing "-x" is matched but ignored.
  EXPECT_EQ(parse_version("3.4.7rc-70000-x"), static_cast<int64_t>(vorla_version(3, 4, 7, 65535)));
  EXPECT_TRUE(logs.contains("warning: Local build number 70000 detected; Build number set to 65535"));
  EXPECT_TRUE(logs.contains("debug: Vorla running version: 3.4.7rc-70000"));
  EXPECT_EQ(parse_version("3.4"), -1);
  EXPECT_TRUE(logs.contains("error: Faile to parse Vorla version string: 3.4"));
  EXPECT_GT(running_version(), 0);
}

TEST(VersionDeathTest, PartOutOfRangeIsABugcheck) {
  // An exit status keeps only its low 8 bits, so 999 is seen as 231.
  EXPECT_EXIT(vorla_version(256, 0, 0, 0), ::testing::ExitedWithCode(999 & 0xFF),
              "BUGCHECK FAILED: vorla_version : 35");
  EXPECT_EXIT(vorla_version(0, 0, 0, 65536), ::testing::ExitedWithCode(999 & 0xFF),
              "BUGCHECK FAILED: vorla_version : 38");
}

TEST(ProductName, IsOstrana) { EXPECT_EQ(product_name(), "Ostrana"); }

}  // namespace
}  // namespace vorla
