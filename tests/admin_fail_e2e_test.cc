// Administrative paths that fail say so, with the real programs on the simulated machine: a group whose
// members the machine will not reset is not created (and the drives stay as they were), a new virtual
// drive does not show the partition tables of the deleted one it replaces (nor loses what the host wrote
// once its creation answered), and a server that did not stop
// by itself leaves a trace: the fatal signal in its log, and an event at the next start.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/e2e/fixture.h"
#include "testing/e2e/road.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vorla::e2e::RunResult;

class AdminFail : protected vorla::e2e::RoadChecks, public ::testing::Test {
 protected:
  void SetUp() override {
    StartRoad("admin_fail", 192ull << 20);
    if (HasFatalFailure()) return;
    const auto& nvme = road_->machine().nvme;
    Ctl({"create", "pd", "-q", nvme[0].nqn, nvme[1].nqn, nvme[2].nqn});
  }
  void TearDown() override { EndRoad(); }

  std::vector<std::string> PdStates() {
    std::vector<std::string> out;
    for (const auto& pd : Ctl({"list", "pd"})) out.push_back(pd.value("State", ""));
    return out;
  }
  std::string Events() {
    std::string all;
    for (const auto& e : Ctl({"list", "event"})) all += e.value("Message", "") + "\n";
    return all;
  }
  // The first two blocks of DG0/VD0.
  std::string Head() {
    RunResult r = road_->simctl({"read", "0", "0", "0", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(AdminFail, FailedPreparationsFailTheCallAndACrashLeavesATrace) {
  // Members the machine refuses to deallocate and reset: the create fails with the reason and the drives
  // stay unconfigured.
  const std::vector<std::string> before = PdStates();
  for (const char* code : {"IOCTL_PCI_NVME_DEALLOC", "IOCTL_PCI_NVME_RESET"})
    ASSERT_EQ(road_->simctl({"fault", "add", std::string("ioctl=") + code + " error=1460"}).exit_code, 0);
  RunResult refused = road_->ctl({"create", "dg", "-q", "RAID1", "0", "1"});
  EXPECT_EQ(refused.exit_code, 14) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("Failed to reset PD0"), std::string::npos) << refused.err;
  EXPECT_TRUE(Ctl({"list", "dg"}).empty());
  EXPECT_EQ(PdStates(), before);
  ASSERT_EQ(road_->simctl({"fault", "clear"}).exit_code, 0);

  // Once the machine resets them, the same drives make the group.
  Ctl({"create", "dg", "-q", "RAID1", "0", "1"});
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 120s)) << Group().dump();

  // A virtual drive with an MBR and a GPT header, deleted and replaced: the new one starts without them.
  Ctl({"create", "vd", "0"});
  ASSERT_GT(WaitUnit(), 0u);
  std::string tables(2 * vorla::e2e::kUnitBlock, '\0');
  tables[510] = '\x55';
  tables[511] = '\xaa';
  tables.replace(vorla::e2e::kUnitBlock, 8, "EFI PART");
  ASSERT_EQ(road_->simctl({"write", "0", "0", "0"}, tables).exit_code, 0);
  ASSERT_EQ(road_->simctl({"flush", "0", "0"}).exit_code, 0);
  ASSERT_EQ(Head(), tables);
  // The tables are gone by the time the create answers.
  Ctl({"delete", "vd", "0", "0"});
  Ctl({"create", "vd", "0"});
  ASSERT_GT(WaitUnit(), 0u);
  const std::string head = Head();
  EXPECT_TRUE(head.size() == tables.size() && head[510] == 0 &&
              head.compare(vorla::e2e::kUnitBlock, 8, "EFI PART") != 0)
      << "the new drive still shows the old partition tables";

  // The layout deletion of a new drive is slow: data written as soon as the create answers stays, since
  // the deletion is done before the answer and never after it.
  ASSERT_EQ(road_->simctl({"fault", "add", "ioctl=0x7C100 delay=3000"}).exit_code, 0);
  Ctl({"delete", "vd", "0", "0"});
  Ctl({"create", "vd", "0"});
  ASSERT_GT(WaitUnit(), 0u);
  const std::string pattern(6 * vorla::e2e::kUnitBlock, '\xa5');
  ASSERT_EQ(road_->simctl({"write", "0", "0", "0"}, pattern).exit_code, 0);
  ASSERT_EQ(road_->simctl({"flush", "0", "0"}).exit_code, 0);
  std::this_thread::sleep_for(5s);
  RunResult back = road_->simctl({"read", "0", "0", "0", "6"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_TRUE(back.out == pattern) << "written blocks were wiped after the create answered";
  ASSERT_EQ(road_->simctl({"fault", "clear"}).exit_code, 0);

  // A crash: the fatal signal and the thread it hit are in the log, and the next start says the run did
  // not stop cleanly.
  EXPECT_EQ(road_->signal_server(SIGSEGV, 30s), 128 + SIGSEGV);
  EXPECT_NE(road_->server_log().find("Fatal signal 11 (SIGSEGV) in thread "), std::string::npos);
  ASSERT_TRUE(road_->start_server()) << Log();
  EXPECT_NE(Events().find("vorla_server did not stop cleanly (pid "), std::string::npos) << Events();
  // A clean stop leaves no such note for the start after it.
  EXPECT_EQ(road_->stop_server(), 0);
  ASSERT_TRUE(road_->start_server()) << Log();
  const std::string events = Events();
  EXPECT_EQ(events.find("did not stop cleanly"), events.rfind("did not stop cleanly")) << events;
}

}  // namespace
