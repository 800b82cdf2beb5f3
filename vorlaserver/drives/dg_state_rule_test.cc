// The drive-group state rule as a table: RAID level, member states (with the stale mark), group flags ->
// group state and flags afterwards.
#include "vorlaserver/drives/dg_state_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlaapi.pb.h"
#include "testing/log_capture.h"
#include "vorlaserver/common/test_param_name.h"

namespace vorla {
namespace {

using namespace vlapi;

// Member shorthands: O online, R rebuild (stale), F failed, f failed and stale, M missing, m missing and
// stale, X offline.
std::vector<DgMemberView> members(const std::string& code) {
  std::vector<DgMemberView> out;
  for (char c : code) {
    // The position of a letter is the member's index, which matters for RAID10, where the pairs
    // are formed by position.
    switch (c) {
      case 'O': out.push_back({PDS_ONLINE, false}); break;
      case 'R': out.push_back({PDS_REBUILD, true}); break;
      case 'F': out.push_back({PDS_FAILED, false}); break;
      case 'f': out.push_back({PDS_FAILED, true}); break;
      case 'M': out.push_back({PDS_MISSING, false}); break;
      case 'm': out.push_back({PDS_MISSING, true}); break;
      case 'X': out.push_back({PDS_OFFLINE, false}); break;
      // ADD_FAILURE does not stop the test, so the returned list is one member short after a bad
      // letter and the case is reported as failed.
      default: ADD_FAILURE() << "bad member code " << c;
    }
  }
  return out;
}

// One row of the table: the inputs of a single compute_dg_state call followed by the state and
// flags it must return.
struct RuleCase {
  // Serves both as the message of a failed check and, through param_test_name, as the name of the
  // generated test, so rows need distinct names.
  const char* name;
  int mode;
  const char* members;
  uint32_t flags;
  int state;
  // The complete flag word, not just the changed bits, so a row also proves that unrelated flags
  // such as DIRTY are carried through.
  uint32_t flags_after;
};

// Short names keep a table row on one line; the values are the DriveGroupFlag bits themselves and
// can be combined with the or operator.
constexpr uint32_t INC = DGF_INCONSISTENT, INIT = DGF_INIT, RSY = DGF_RESYNC, DIRTY = DGF_DIRTY,
                   RESC = DGF_RESCUE, ZERO = DGF_ZERO_INIT;

class StateRule : public ::testing::TestWithParam<RuleCase> {};

// Runs once per row of kCases. The group id is fixed at 0 because the rule uses it for log
// messages and not for the result.
TEST_P(StateRule, Table) {
  const auto& c = GetParam();
  DgStateOutcome out = compute_dg_state(0, c.mode, c.flags, members(c.members));
  // Comparing the enum names rather than the numbers makes a failure readable.
  EXPECT_EQ(DriveGroupState_Name(out.state), DriveGroupState_Name(c.state)) << c.name;
  EXPECT_EQ(out.flags, c.flags_after) << c.name;
}

// Some rows depend on the order of checks. RAID5 "ROFO" counts the rebuilding member as down = 1
// and goes to RECOVERY, then the failed one makes down = 2, above p = 1, and the result is
// OFFLINE. RAID5 "OffO" reaches stale = 2 at the same member as down = 2, and the stale check wins
// with FAILED and INC. RAID1 "OF" with RSY finds one readable copy, so it stays DEGRADED and loses
// RSY while DIRTY remains. With RESC, RAID5 "OFFO" is OFFLINE by the level rule and then FAILED,
// which adds INC and keeps RESC.
const RuleCase kCases[] = {
    // Whole groups.
    {"raid0 whole", DGM_RAID0, "OOO", DIRTY, DGS_OPTIMAL, DIRTY},
    {"raid5 whole init", DGM_RAID5, "OOOO", INIT | DIRTY, DGS_INIT, INIT | DIRTY},
    {"raid5 whole resync", DGM_RAID5, "OOOO", RSY | DIRTY, DGS_RESYNC, RSY | DIRTY},
    {"raid1 whole resync", DGM_RAID1, "OO", RSY, DGS_RESYNC, RSY},
    // RAID0.
    {"raid0 one failed", DGM_RAID0, "OFO", 0, DGS_OFFLINE, 0},
    {"raid0 one stale", DGM_RAID0, "OfO", 0, DGS_FAILED, INC},
    {"raid0 rescue ignores a rebuild member", DGM_RAID0, "ORO", RESC, DGS_RESCUE, RESC},
    {"raid0 rescue with a failed member", DGM_RAID0, "OfO", RESC, DGS_FAILED, RESC | INC},
    // RAID6.
    {"raid6 one failed", DGM_RAID6, "OFOO", 0, DGS_PARTIALLY_DEGRADED, 0},
    {"raid6 two failed", DGM_RAID6, "FOFO", 0, DGS_DEGRADED, 0},
    {"raid6 three out", DGM_RAID6, "FMXO", 0, DGS_OFFLINE, 0},
    {"raid6 three stale", DGM_RAID6, "fmfO", 0, DGS_FAILED, INC},
    {"raid6 one rebuilding", DGM_RAID6, "OROO", 0, DGS_RECOVERY, 0},
    // RAID5.
    {"raid5 one failed", DGM_RAID5, "OOFO", 0, DGS_DEGRADED, 0},
    {"raid5 two failed", DGM_RAID5, "OFFO", 0, DGS_OFFLINE, 0},
    {"raid5 one rebuilding", DGM_RAID5, "OROO", 0, DGS_RECOVERY, 0},
    {"raid5 two stale", DGM_RAID5, "OffO", 0, DGS_FAILED, INC},
    {"raid5 rebuilding plus a failed member", DGM_RAID5, "ROFO", 0, DGS_OFFLINE, 0},
    {"raid5 resync with a member out", DGM_RAID5, "OMOO", RSY | DIRTY, DGS_OFFLINE, RSY | DIRTY},
    {"raid5 resync with a stale member", DGM_RAID5, "OmOO", RSY | DIRTY, DGS_FAILED, INC | DIRTY},
    {"raid5 init with a stale member", DGM_RAID5, "OmOO", INIT | ZERO, DGS_FAILED, INC},
    {"raid5 rescue with a rebuilding member", DGM_RAID5, "OROO", RESC, DGS_RESCUE, RESC},
    {"raid5 rescue, two out", DGM_RAID5, "OFFO", RESC, DGS_FAILED, RESC | INC},
    // RAID1.
    {"raid1 three, one failed", DGM_RAID1, "OFO", 0, DGS_PARTIALLY_DEGRADED, 0},
    {"raid1 two, one failed", DGM_RAID1, "FO", 0, DGS_DEGRADED, 0},
    {"raid1 both stale", DGM_RAID1, "ff", 0, DGS_FAILED, INC},
    {"raid1 both out", DGM_RAID1, "FM", 0, DGS_OFFLINE, 0},
    {"raid1 rebuilding", DGM_RAID1, "OR", 0, DGS_RECOVERY, 0},
    {"raid1 resync, one readable", DGM_RAID1, "OF", RSY | DIRTY, DGS_DEGRADED, DIRTY},
    {"raid1 resync, two readable", DGM_RAID1, "OFO", RSY, DGS_RESYNC, RSY},
    {"raid1 init with a stale member", DGM_RAID1, "Of", INIT, DGS_FAILED, INC},
    {"raid1 init with a member out", DGM_RAID1, "OF", INIT, DGS_OFFLINE, INIT},
    // RAID10: pairs (0,3) and (1,2).
    {"raid10 member 0 out", DGM_RAID10, "FOOO", 0, DGS_PARTIALLY_DEGRADED, 0},
    {"raid10 members 0 and 1 out", DGM_RAID10, "FFOO", 0, DGS_DEGRADED, 0},
    {"raid10 members 0 and 3 out", DGM_RAID10, "FOOF", 0, DGS_OFFLINE, 0},
    {"raid10 members 0 and 3 stale", DGM_RAID10, "fOOf", 0, DGS_FAILED, INC},
    {"raid10 member 3 rebuilding", DGM_RAID10, "OOOR", 0, DGS_RECOVERY, 0},
    {"raid10 member 0 rebuilding", DGM_RAID10, "ROOO", 0, DGS_RECOVERY, 0},
    {"raid10 resync with a member out", DGM_RAID10, "FOOO", RSY, DGS_RESYNC, RSY},
    {"raid10 init with a member out", DGM_RAID10, "FOOO", INIT, DGS_OFFLINE, INIT},
    {"raid10 rescue, a pair out", DGM_RAID10, "FOOF", RESC, DGS_FAILED, RESC | INC},
    {"raid10 rescue, one out", DGM_RAID10, "FOOO", RESC, DGS_RESCUE, RESC},
    // Inconsistent groups.
    {"inconsistent stays failed", DGM_RAID5, "OOOO", INC | INIT | DIRTY, DGS_FAILED, INC | INIT | DIRTY},
    {"inconsistent rescued", DGM_RAID5, "OOOO", INC | RESC, DGS_RESCUE, INC | RESC},
    {"inconsistent rescued but offline", DGM_RAID5, "OFFO", INC | RESC, DGS_FAILED, INC | RESC},
    // Combinations validated configurations never reach: the group keeps its state, drops the resync.
    {"raid0 carrying resync", DGM_RAID0, "OO", RSY, DGS_OPTIMAL, 0},
    {"one-member raid1 carrying resync", DGM_RAID1, "O", RSY, DGS_OPTIMAL, 0},
};

// A new row in kCases becomes a separate test without further code.
INSTANTIATE_TEST_SUITE_P(Levels, StateRule, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return param_test_name(info.param.name); });

// Covers the two log messages, which the table cannot check because it compares return values.
TEST(StateRuleLogs, UnexpectedCombinationAndUnknownMode) {
  // Created before the first call so that both messages are captured.
  LogCapture logs;
  compute_dg_state(2, DGM_RAID0, RSY, members("OO"));
  // The state is logged as a number; two online RAID0 members are OPTIMAL, so the 2 is the value
  // of DGS_OPTIMAL.
  EXPECT_TRUE(logs.contains("error: Unexpected DG2 state: 2"));
  DgStateOutcome out = compute_dg_state(3, 9, DIRTY, members("OO"));
  EXPECT_TRUE(logs.contains("error: Unknown DG3 mode: 9"));
  EXPECT_EQ(out.state, DGS_OFFLINE);
  // An unknown mode returns before the flag rules, so the flags come back as they were passed in.
  EXPECT_EQ(out.flags, DIRTY);
}

}  // namespace
}  // namespace vorla
