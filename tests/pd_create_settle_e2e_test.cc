// Drives created and, at once, a group over them, on a fresh machine and server. At its start the server
// gives the controllers no drive is configured on back to the inbox driver; the outside driver's "removed"
// event of that hand-back must not reach a drive created on the same controller right after the start and
// take it for pulled. The machine here delivers its notifications late, as a busy one does.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"

namespace {

using nlohmann::json;

class PdCreateSettle : protected vorla::e2e::RoadChecks, public ::testing::Test {
 protected:
  void TearDown() override {
    if (road_) EndRoad();
  }
};

TEST_F(PdCreateSettle, GroupCreatedRightAfterTheStartFindsItsDrivesReady) {
  StartRoad("pdsettle", 192ull << 20, [](vorla::sim::MachineConfig& m) { m.notify_delay_ms = 100; });
  const auto& nvme = road_->machine().nvme;
  ASSERT_EQ(Ctl({"create", "pd", "-q", nvme[0].nqn, nvme[1].nqn, nvme[2].nqn}).size(), 3u);
  // Until every notification of the start and of the creation has arrived, no created drive goes missing.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  int missing = 0;
  while (std::chrono::steady_clock::now() < until && missing == 0) {
    for (const auto& pd : Ctl({"list", "pd"})) {
      if (pd.value("State", std::string()) != "MISSING") continue;
      ++missing;
      ADD_FAILURE() << "a created drive went missing: " << pd.dump();
    }
  }
  json dg = Ctl({"create", "dg", "RAID0", "0-1", "-q"});
  EXPECT_EQ(dg.value("DgId", -1), 0) << dg.dump();
  EXPECT_EQ(Group().value("State", std::string()), "OPTIMAL") << Group().dump();
}

}  // namespace
