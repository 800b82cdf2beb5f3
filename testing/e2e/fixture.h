// What the whole-system tests share on top of a road: the tail of the server log for a failure's report,
// vorlactl calls that must succeed, waits on drive group 0 and on the unit of its virtual drive 0, the
// unit's data (patterns, writes, checks) and threads that keep it under load.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/e2e/road.h"

namespace vorla::e2e {

inline constexpr uint64_t kUnitBlock = 4096;  // the unit's block

// Threads that keep the unit under load until stopped, and the rounds they have done, so that a test's
// next step happens under I/O (UnderIo).
class UnitLoad {
 public:
  ~UnitLoad() { Stop(); }
  // A thread that runs round(i) for i = 0, 1, ... until Stop(); its rounds count toward UnderIo unless
  // counted is false (a thread that only paces, such as a periodic flush).
  void Start(std::function<void(uint64_t)> round, bool counted = true) {
    stop_ = false;
    threads_.emplace_back([this, counted, round = std::move(round)] {
      for (uint64_t i = 0; !stop_; ++i) {
        round(i);
        if (counted) ++rounds_;
      }
    });
  }
  // Ends every thread, after the round it is in.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }
  // Waits (60 s at the most) until the threads have done n more rounds; a test failure when they are stuck.
  void UnderIo(uint64_t n) {
    const uint64_t start = rounds_.load();
    ASSERT_TRUE(wait_until([&] { return rounds_.load() >= start + n; }, std::chrono::seconds(60)))
        << "the load is stuck";
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> rounds_{0};
};

class RoadChecks {
 protected:
  virtual ~RoadChecks() = default;

  // count blocks whose bytes name the pass, the block and the position in the block.
  static std::string Pattern(const std::string& pass, uint64_t lba, size_t count) {
    std::string s(count * kUnitBlock, '\0');
    for (size_t b = 0; b < count; ++b) {
      for (size_t i = 0; i < kUnitBlock; i += 32) {
        std::string tag = pass + ":" + std::to_string(lba + b) + "." + std::to_string(i);
        tag.resize(32, ' ');
        std::memcpy(&s[b * kUnitBlock + i], tag.data(), 32);
      }
    }
    return s;
  }
  // Writes data to the unit of DG0/VD0 at lba and flushes it: whether both succeeded.
  bool WriteFlushed(uint64_t lba, const std::string& data) {
    return road_->simctl({"write", "0", "0", std::to_string(lba)}, data).exit_code == 0 &&
           road_->simctl({"flush", "0", "0"}).exit_code == 0;
  }
  // Reads the blocks at lba back and compares them with what was written.
  void ExpectData(uint64_t lba, const std::string& data, const std::string& what) {
    RunResult r = road_->simctl({"read", "0", "0", std::to_string(lba), std::to_string(data.size() / kUnitBlock)});
    ASSERT_EQ(r.exit_code, 0) << what << ": " << r.err;
    ASSERT_EQ(r.out.size(), data.size()) << what;
    EXPECT_TRUE(r.out == data) << what << ": the data read differs from the data written at block " << lba;
  }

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
  // Group 0 for roads whose server may be starting or restarting: a listing that fails is null, not a failure.
  nlohmann::json TolerantGroup() {
    RunResult r = road_->ctl({"list", "dg"});
    nlohmann::json j = r.json();
    if (r.exit_code != 0 || j.is_discarded()) return nlohmann::json();
    for (const auto& g : j["Result"]) {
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
