// Enum texts and parsers: the shared vocabulary of logs, events and the client.
#include "vorlaserver/core/enum_text.h"

#include <gtest/gtest.h>

#include "vorlaapi.pb.h"

namespace vorla {
namespace {

using namespace vlapi;

// Covers each table with real values and with ones that have no row. The fallback's spelling
// differs between tables, "unknown", "UNKNOWN" or "(null)", and clients see it, so it is compared
// exactly.
TEST(EnumText, ValueToText) {
  EXPECT_EQ(raid_level_name(DGM_RAID0), "RAID0");
  EXPECT_EQ(raid_level_name(DGM_RAID10), "RAID10");
  EXPECT_EQ(raid_level_name(DGM_RAID6), "RAID6");
  EXPECT_EQ(raid_level_name(DGM_UNKNOWN), "UNKNOWN");
  EXPECT_EQ(dg_state_name(DGS_PARTIALLY_DEGRADED), "partially degraded");
  EXPECT_EQ(dg_state_name(DGS_RESCUE), "rescue");
  EXPECT_EQ(dg_state_name(DGS_UNKNOWN), "unknown");
  // A number outside the enumeration, as a newer peer might send, must give the fallback and not
  // read past a table.
  EXPECT_EQ(dg_state_name(static_cast<DriveGroupState>(42)), "unknown");
  EXPECT_EQ(pd_state_name(PDS_UNCONFIGURED_GOOD), "unconfigured good");
  EXPECT_EQ(pd_state_name(PDS_UNCONFIGURED_BAD), "unconfigured bad");
  EXPECT_EQ(pd_state_name(PDS_UNKNOWN), "unknown");
  EXPECT_EQ(pd_type_name(PDT_NVME_FABRIC_NS), "NVME_FABRIC_NS");
  EXPECT_EQ(pd_type_name(PDT_UNKNOWN), "UNKNOWN");
  EXPECT_EQ(rebuild_speed_name(RBS_LOW), "low");
  EXPECT_EQ(rebuild_speed_name(RBS_NORMAL), "normal");
  EXPECT_EQ(rebuild_speed_name(RBS_HIGH), "high");
  EXPECT_EQ(rebuild_speed_name(RBS_PLACE_HOLDER), "(null)");
  EXPECT_EQ(led_pattern_name(LP_HOTSPARE), "hotspare");
  EXPECT_EQ(led_pattern_name(LP_NONE), "unknown");
  EXPECT_EQ(led_state_name(LS_BLINK), "BLINK");
  EXPECT_EQ(led_state_name(static_cast<LedState>(7)), "UNKNOWN");
  EXPECT_EQ(led_type_name(LT_ATTN), "ATTN");
  EXPECT_EQ(led_type_name(LT_UNKNOWN), "UNKNOWN");
}

// Puts the different case rules side by side: severities match exactly, LED states in three
// spellings, the others in any mix of case.
TEST(EnumText, TextToValue) {
  EXPECT_EQ(event_severity_from_name("warning"), EVS_WARN);
  EXPECT_EQ(event_severity_from_name("fatal"), EVS_FATAL);
  EXPECT_EQ(event_severity_from_name("Warning"), EVS_INFO);
  EXPECT_EQ(parse_led_state("BLINK"), LS_BLINK);
  EXPECT_EQ(parse_led_state("Blink"), LS_BLINK);
  // Pairs with the pattern check below: the same kind of mixed case is accepted there and means
  // off here.
  EXPECT_EQ(parse_led_state("bLiNk"), LS_OFF);
  EXPECT_EQ(parse_led_state("On"), LS_ON);
  EXPECT_EQ(parse_led_state("oN"), LS_OFF);
  EXPECT_EQ(parse_led_pattern("lOcAtE"), LP_LOCATE);
  EXPECT_EQ(parse_led_pattern("hotspare"), LP_HOTSPARE);
  EXPECT_EQ(parse_led_pattern("blinky"), LP_NORMAL);
  EXPECT_EQ(parse_led_type("attn"), LT_ATTN);
  EXPECT_EQ(parse_led_type("Pwr"), LT_PWR);
  EXPECT_EQ(parse_led_type("x"), LT_UNKNOWN);
  EXPECT_EQ(parse_pd_marker("GOOD"), PDM_GOOD);
  EXPECT_EQ(parse_pd_marker("good "), PDM_UNKNOWN);
  EXPECT_EQ(parse_pd_marker("Offline"), PDM_OFFLINE);
}

TEST(EnumText, StateQuestions) {
  for (int s = DriveGroupState_MIN; s <= DriveGroupState_MAX; ++s) {
    // Written as an exclusion, while the function lists the active states. A group state added to
    // the enumeration is therefore expected to be active and fails here until someone decides.
    const bool want = s != DGS_UNKNOWN && s != DGS_OFFLINE && s != DGS_FAILED;
    EXPECT_EQ(dg_state_is_active(static_cast<DriveGroupState>(s)), want) << s;
  }
  // Walks the whole generated range, so each drive state is checked against both questions; one
  // added later is expected to be neither active nor usable.
  for (int s = PhysicalDriveState_MIN; s <= PhysicalDriveState_MAX; ++s) {
    const auto st = static_cast<PhysicalDriveState>(s);
    EXPECT_EQ(pd_state_is_active(st), st == PDS_ONLINE || st == PDS_REBUILD) << s;
    EXPECT_EQ(pd_state_is_usable(st),
              st == PDS_ONLINE || st == PDS_HOTSPARE || st == PDS_REBUILD || st == PDS_UNCONFIGURED_GOOD)
        << s;
  }
}

}  // namespace
}  // namespace vorla
