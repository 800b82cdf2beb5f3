// Status lines, state texts and the table printer.
#include <gtest/gtest.h>

#include <sstream>

#include "vorlactl/internal/vloutput/output.h"
#include "vorlactl/internal/vloutput/state.h"
#include "vorlactl/internal/vloutput/table.h"
#include "vorlaapi.pb.h"

namespace vorla::ctl {
namespace {

// Checks the exact text that people and scripts get from the output helpers. Status lines, JSON
// records and tables are written to string streams and compared with literals, while the state
// tests fill API messages by hand and change one field at a time, so each expectation builds on
// the values set before it. The stripe size cases run from a table of RAID level, member count and
// expected bytes.
TEST(OutputTest, NamesInStatusLines) {
  EXPECT_EQ(TitleCommand("create"), "Create");
  EXPECT_EQ(TitleCommand("vorlactl"), "Vorlactl");
  EXPECT_EQ(TitleCommand("consistency_check"), "Consistency_check");
  EXPECT_EQ(TitleCommand("a-b c"), "A-B C");
  EXPECT_EQ(ComponentType("physical_drive"), "physical drive");
  EXPECT_EQ(ComponentType("a_b_c_d_e"), "a b c d_e");
  std::ostringstream out, err;
  Output o{&out, &err, "default"};
  PrintCommandResult(o, {"create", "drive_group"}, Error(), "DG1");
  PrintCommandResult(o, {"create", "drive_group"}, Error::Coded(9, "x"));
  EXPECT_EQ(err.str(), "Create drive group DG1 successfully.\nCreate drive group failed: x\n");
}

TEST(OutputTest, JsonRecordWithAndWithoutResult) {
  std::ostringstream out, err;
  Output o{&out, &err, "json"};
  OutputCommandResult(o, {"list", "event"}, Error::Coded(9, "x"));
  EXPECT_EQ(out.str(), "{\n    \"ErrorCode\": 9,\n    \"ErrorMessage\": \"x\",\n    \"Result\": null\n}\n");
  EXPECT_EQ(err.str(), "List event failed: x\n");
  // With format "json" the printer must stay unused even though a result is given; the flag would
  // reveal a call.
  bool printed = false;
  out.str("");
  OutputCommandResult(o, {"list", "event"}, Error(), std::vector<int>{}, [&](auto&&...) { printed = true; });
  EXPECT_FALSE(printed);
  EXPECT_NE(out.str().find("\"Result\": []"), std::string::npos);
  // The invalid byte 0xff becomes U+FFFD (EF BF BD in UTF-8), and "<" is escaped in the same pass.
  EXPECT_EQ(DumpJson(Json("\xff<")), "\"\xEF\xBF\xBD\\u003c\"");
  // Plain errors count as code 2.
  EXPECT_EQ(ExtractCodeMessage(Error::Plain("p")), (std::pair<uint32_t, std::string>{2, "p"}));
}

TEST(StateTest, PhysicalDriveRebuildStatus) {
  vlapi::PhysicalDriveAbstract pd;
  pd.set_state(vlapi::PDS_REBUILD);
  pd.set_dg_state(vlapi::DGS_RECOVERY);
  pd.set_dg_id(1);
  pd.set_rebuilding_dg_id(0);
  // Position 1 of 3 gives the 33.33% expected below. The status is "pending" while the rebuilding
  // group id (0) differs from the drive's group id (1), and "in-progress" once they match.
  pd.set_rebuild_cur_pos(1);
  pd.set_rebuild_end_pos(3);
  auto s = GetPDAState(pd);
  EXPECT_EQ(s.state, "REBUILD");
  EXPECT_EQ(s.progress, "33.33%");
  EXPECT_EQ(s.status, "pending");
  pd.set_rebuilding_dg_id(1);
  EXPECT_EQ(GetPDAState(pd).status, "in-progress");
  pd.set_dg_state(vlapi::DGS_RESCUE);
  EXPECT_EQ(GetPDAState(pd).status, "failed");
  // An end position of 0 must not break the output: 1/0 is expected as "+Inf%" and 0/0 as "NaN%".
  pd.set_rebuild_end_pos(0);
  EXPECT_EQ(GetPDAState(pd).progress, "+Inf%");
  pd.set_rebuild_cur_pos(0);
  EXPECT_EQ(GetPDAState(pd).progress, "NaN%");
  pd.set_state(vlapi::PDS_ONLINE);
  s = GetPDAState(pd);
  // Joining the two strings checks at once that both are empty for a drive that is not rebuilding.
  EXPECT_EQ(s.progress + s.status, "");
}

TEST(StateTest, DriveGroupConsistencyCheckSuffix) {
  vlapi::DriveGroupAbstract dg;
  dg.set_state(vlapi::DGS_OPTIMAL);
  // The suffix combines two flags: "cc" for a running check and "!" for an error, so the three
  // steps cover running, both, and error alone.
  dg.set_cc_running(true);
  EXPECT_EQ(GetDGAState(dg).state, "OPTIMAL(cc)");
  dg.set_cc_error(true);
  EXPECT_EQ(GetDGAState(dg).state, "OPTIMAL(cc!)");
  dg.set_cc_running(false);
  EXPECT_EQ(GetDGAState(dg).state, "OPTIMAL(!)");
  EXPECT_EQ(TransformState("DGS_PARTIALLY_DEGRADED"), "PARTIALLY_DEGRADED");
  EXPECT_EQ(PdStateText(99), "99");  // an enumerator this client does not know
}

// The size hint of `create virtual_drive` and the stripe size of `describe` read the data members of a row
// from the RAID level descriptor, like the server's rounding.
TEST(StateTest, StripeRowBytesPerLevel) {
  // RAID5 loses one member to parity and RAID6 two, so 4 and 6 members give 3 and 4 strips;
  // mirrored RAID1 counts as one. Too few members or an unknown level must give 0.
  const struct {
    int mode, members;
    uint64_t bytes;
  } cases[] = {
      {vlapi::DGM_RAID0, 3, 3 * kStripBytes}, {vlapi::DGM_RAID1, 3, kStripBytes},
      {vlapi::DGM_RAID10, 4, 4 * kStripBytes}, {vlapi::DGM_RAID5, 4, 3 * kStripBytes},
      {vlapi::DGM_RAID6, 6, 4 * kStripBytes}, {vlapi::DGM_RAID1, 0, 0},
      {vlapi::DGM_RAID5, 1, 0}, {vlapi::DGM_UNKNOWN, 4, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StripeRowBytes(c.mode, c.members), c.bytes) << c.mode << " with " << c.members << " members";
}

TEST(TableTest, RowCountAndWrapping) {
  std::ostringstream out;
  // Four rows put the count into the first header, "DG ID (4)"; after the cut to three rows the
  // header is expected without it.
  std::vector<Row> rows(4, Row{Cell::Int(1), Cell::Text("a b")});
  PrintTable(out, {"DG ID", "Name"}, rows);
  EXPECT_NE(out.str().find("│ DG ID (4) │ NAME │"), std::string::npos) << out.str();
  out.str("");
  rows.resize(3);
  PrintTable(out, {"DG ID", "Name"}, rows);
  EXPECT_NE(out.str().find("│ DG ID │ NAME │"), std::string::npos);
  out.str("");
  // At width 7 "one two" fits exactly and "three" moves to a second line; the header's "." and "_"
  // turn into blanks.
  PrintTable(out, {"a.b_c"}, {Row{Cell::Text("one two three")}}, 7, true);
  EXPECT_EQ(out.str(),
            "│─────────│\n│ A B C   │\n│─────────│\n│ one two │\n│ three   │\n│─────────│\n");
  // Scaling starts at 1000: 999 is printed whole, 1000 as "1.0K", and 12345 keeps one decimal as
  // "12.3K".
  EXPECT_EQ(Cell::Int(12345).text, "12.3K");
  EXPECT_EQ(Cell::Int(999).text, "999");
  EXPECT_EQ(Cell::Int(1000).text, "1.0K");
  EXPECT_EQ(Cell::Int(2500000).text, "2.5M");
  EXPECT_EQ(Cell::Float(1.5).text, "1.50");
}

}  // namespace
}  // namespace vorla::ctl
