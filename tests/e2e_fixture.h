// What the whole-system tests share on top of a road: the tail of the server log for a failure's report,
// vorlactl calls that must succeed, and waits on drive group 0 and on the unit of its virtual drive 0.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e_road.h"

namespace vorla::e2e {

class RoadChecks {
 protected:
  virtual ~RoadChecks() = default;

  // The end of the server log.
  std::string Log() const {
    const std::string log = road_->server_log();
    return log.size() > 8000 ? log.substr(log.size() - 8000) : log;
  }
  // vorlactl: exit code 0 and the JSON record's "Result".
  nlohmann::json Ctl(const std::vector<std::string>& args) {
    RunResult r = road_->ctl(args);
    std::string all;
    for (const auto& a : args) all += a + " ";
    EXPECT_EQ(r.exit_code, 0) << all << "\n" << r.out << r.err;
    nlohmann::json j = r.json();
    EXPECT_FALSE(j.is_discarded()) << all << "\n" << r.out;
    if (j.is_discarded()) return nlohmann::json();
    EXPECT_EQ(j.value("ErrorCode", -1), 0) << all << "\n" << r.out;
    return j["Result"];
  }
  // Group 0 as `list dg` shows it (null when it is not listed); a listing that fails is a test failure.
  virtual nlohmann::json Group() {
    for (const auto& g : Ctl({"list", "dg"})) {
      if (g.value("DgId", -1) == 0) return g;
    }
    return nlohmann::json();
  }
  bool WaitGroupState(const std::string& state, std::chrono::seconds timeout) {
    return wait_until([&] { return Group().value("State", "") == state; }, timeout);
  }
  // The unit of DG0/VD0 once the miniport presents it: its block count (0 when it does not come).
  uint64_t WaitUnit() {
    uint64_t blocks = 0;
    wait_until(
        [&] {
          RunResult r = road_->simctl({"lun", "list", "--json"});
          nlohmann::json j = r.json();
          if (r.exit_code != 0 || j.is_discarded()) return false;
          for (const auto& l : j["luns"]) {
            if (l.value("target", -1) == 0 && l.value("lun", -1) == 0) blocks = l.value("blocks", 0ull);
          }
          return blocks != 0;
        },
        std::chrono::seconds(60));
    return blocks;
  }

  // A machine with drives of drive_bytes (its description changed by `edit`), started, and a server on it.
  void StartRoad(const std::string& name, uint64_t drive_bytes,
                 const std::function<void(sim::MachineConfig&)>& edit = {}) {
    road_ = std::make_unique<Road>(name);
    ASSERT_TRUE(road_->describe_machine(drive_bytes, edit));
    ASSERT_TRUE(road_->start_machine()) << slurp(road_->root() / "simd.out.err");
    ASSERT_TRUE(road_->start_server()) << Log();
  }
  // The end of a test: the server log's tail when it failed, then server and machine stopped.
  void EndRoad() {
    if (::testing::Test::HasFailure()) std::cerr << "server log (end):\n" << Log() << "\n";
    road_.reset();
  }

  std::unique_ptr<Road> road_;
};

}  // namespace vorla::e2e
