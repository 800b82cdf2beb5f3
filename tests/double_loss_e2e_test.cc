// Two members of a RAID6 lost at the same moment while the kernels run and the virtual drive is under write,
// read and flush load, with real processes. RAID6 survives two lost members: every host request must keep
// succeeding, each well inside the host's request time-out (30 s), and every block must hold the data last
// written to that very block (each block carries its address and a generation, so data that lands at the
// wrong address is told from stale data).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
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
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kDriveBytes = 96ull << 20;  // small drives initialise quickly
constexpr uint64_t kRegion = 1024;             // blocks under load
constexpr uint64_t kChunk = 64;                // a writer owns whole chunks
constexpr int kWriters = 3;
// Well inside the host's 30 s: a request that takes longer has waited on a member the group can do without.
constexpr auto kLatencyBound = 10s;

// A block: its address and generation, then bytes that derive from both.
void Stamp(char* p, uint64_t lba, uint64_t gen) {
  std::memcpy(p, &lba, 8);
  std::memcpy(p + 8, &gen, 8);
  uint64_t s = lba * 0x9E3779B97F4A7C15ull ^ (gen + 1) * 0xBF58476D1CE4E5B9ull;
  for (size_t i = 16; i < kBlock; i += 8) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    std::memcpy(p + i, &s, 8);
  }
}

// "" when the block is whole; else what it holds.
std::string Read(const char* p, uint64_t* lba, uint64_t* gen) {
  std::memcpy(lba, p, 8);
  std::memcpy(gen, p + 8, 8);
  std::string want(kBlock, '\0');
  Stamp(want.data(), *lba, *gen);
  if (std::memcmp(p, want.data(), kBlock) == 0) return "";
  return "bytes no write made";
}

class DoubleLoss : protected vorla::e2e::RoadChecks, public ::testing::Test {
 protected:
  void SetUp() override { StartRoad("double_loss", kDriveBytes); }
  void TearDown() override {
    load_.Stop();
    EndRoad();
  }

  // One host request through the unit; records its outcome and time.
  bool Io(const std::vector<std::string>& args, const std::string& input, RunResult* out, const char* what) {
    const auto t0 = Clock::now();
    RunResult r = road_->simctl(args, input);
    const auto took = Clock::now() - t0;
    std::lock_guard<std::mutex> l(mu_);
    if (took > slowest_) {
      slowest_ = std::chrono::duration_cast<std::chrono::milliseconds>(took);
      slowest_what_ = what;
    }
    const bool ok = r.exit_code == 0;
    if (!ok) failures_.push_back(std::string(what) + ": " + r.err);
    if (out) *out = std::move(r);
    return ok;
  }

  bool Write(uint64_t lba, uint64_t n) {
    std::string data(n * kBlock, '\0');
    std::vector<uint64_t> gens(n);
    {
      std::lock_guard<std::mutex> l(mu_);
      for (uint64_t i = 0; i < n; ++i) {
        gens[i] = ++gen_;
        written_[lba + i].insert(gens[i]);
      }
    }
    for (uint64_t i = 0; i < n; ++i) Stamp(&data[i * kBlock], lba + i, gens[i]);
    RunResult r;
    Io({"write", "0", "0", std::to_string(lba)}, data, &r, "write");
    std::lock_guard<std::mutex> l(mu_);
    for (uint64_t i = 0; i < n; ++i) {
      if (r.exit_code == 0) {
        now_[lba + i] = {gens[i]};
      } else {
        now_[lba + i].insert(gens[i]);
      }
    }
    return r.exit_code == 0;
  }

  // Reads and checks each block's address, and (strict) that it holds what it may hold now; under load only
  // that it holds a generation once written to it.
  void Check(uint64_t lba, uint64_t n, bool strict) {
    RunResult r;
    if (!Io({"read", "0", "0", std::to_string(lba), std::to_string(n)}, "", &r, "read")) return;
    ASSERT_EQ(r.out.size(), n * kBlock);
    std::lock_guard<std::mutex> l(mu_);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t at = 0, gen = 0;
      const std::string why = Read(&r.out[i * kBlock], &at, &gen);
      const uint64_t b = lba + i;
      if (!why.empty()) {
        wrong_.push_back("block " + std::to_string(b) + ": " + why);
      } else if (at != b) {
        wrong_.push_back("block " + std::to_string(b) + " holds the data written to block " + std::to_string(at));
      } else if (!(strict ? now_[b] : written_[b]).count(gen)) {
        wrong_.push_back("block " + std::to_string(b) + " holds generation " + std::to_string(gen) +
                         ", not one it may hold");
      }
    }
  }

  void StartLoad() {
    for (int w = 0; w < kWriters; ++w) {
      load_.Start([this, w, rng = std::mt19937_64(100 + w)](uint64_t) mutable {
        const uint64_t chunk = (rng() % (kRegion / kChunk / kWriters)) * kWriters + w;
        const uint64_t n = 1 + rng() % 16;
        Write(chunk * kChunk + rng() % (kChunk - n + 1), n);
      });
    }
    load_.Start([this, rng = std::mt19937_64(7)](uint64_t) mutable {
      const uint64_t n = 1 + rng() % 64;
      Check(rng() % (kRegion - n + 1), n, false);
    });
    load_.Start(
        [this](uint64_t) {
          std::this_thread::sleep_for(300ms);
          Io({"flush", "0", "0"}, "", nullptr, "flush");
        },
        false);
  }

  vorla::e2e::UnitLoad load_;
  std::mutex mu_;
  uint64_t gen_ = 0;                                   // GUARDED_BY(mu_)
  std::map<uint64_t, std::set<uint64_t>> now_;         // GUARDED_BY(mu_): what a block may hold now
  std::map<uint64_t, std::set<uint64_t>> written_;     // GUARDED_BY(mu_): every generation written to it
  std::vector<std::string> failures_, wrong_;          // GUARDED_BY(mu_)
  std::chrono::milliseconds slowest_{0};               // GUARDED_BY(mu_)
  std::string slowest_what_;                           // GUARDED_BY(mu_)
};

// A third member that was slow a moment before (its queue still draining, reads going around it) must be
// waited for once the two pulls leave the group nothing to go around it with.
struct DoubleLossCase {
  const char* name;
  int slow_ms;  // nvme2 answers this late for 3 s just before the pulls (0: never slow)
};
const DoubleLossCase kDoubleLoss[] = {{"TwoPulledTogether", 0}, {"TwoPulledRightAfterAThirdWasSlow", 1080}};

class DoubleLossP : public DoubleLoss, public ::testing::WithParamInterface<DoubleLossCase> {};

TEST_P(DoubleLossP, Raid6ServesEveryRequestPromptlyWhenTwoMembersArePulledTogether) {
  const DoubleLossCase& c = GetParam();
  const auto& nvme = road_->machine().nvme;
  ASSERT_EQ(Ctl({"create", "pd", "-q", nvme[0].nqn, nvme[1].nqn, nvme[2].nqn, nvme[3].nqn, nvme[4].nqn}).size(), 5u);
  ASSERT_EQ(Ctl({"create", "dg", "RAID6", "0-4", "-q"}).value("DgId", -1), 0);
  ASSERT_TRUE(WaitGroupState("OPTIMAL", 180s)) << Group().dump();
  Ctl({"create", "vd", "0"});
  ASSERT_GE(WaitUnit(), kRegion) << "the miniport presents no unit for DG0/VD0";
  for (uint64_t lba = 0; lba < kRegion; lba += kChunk) ASSERT_TRUE(Write(lba, kChunk)) << failures_.back();
  ASSERT_EQ(road_->simctl({"flush", "0", "0"}).exit_code, 0);

  StartLoad();
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(30));
  if (c.slow_ms > 0) {
    ASSERT_EQ(road_->simctl({"slow", nvme[2].name, std::to_string(c.slow_ms)}).exit_code, 0);
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(road_->simctl({"slow", nvme[2].name, "0"}).exit_code, 0);
  }
  // Both pulled at the same moment.
  std::thread second([&] { EXPECT_EQ(road_->simctl({"unplug", nvme[3].name}).exit_code, 0); });
  EXPECT_EQ(road_->simctl({"unplug", nvme[1].name}).exit_code, 0);
  second.join();
  ASSERT_TRUE(WaitGroupState("DEGRADED", 60s)) << Group().dump();
  ASSERT_NO_FATAL_FAILURE(load_.UnderIo(60));
  load_.Stop();

  for (uint64_t lba = 0; lba < kRegion; lba += kChunk) ASSERT_NO_FATAL_FAILURE(Check(lba, kChunk, true));
  std::lock_guard<std::mutex> l(mu_);
  std::string failures, wrong;
  for (size_t i = 0; i < failures_.size() && i < 5; ++i) failures += failures_[i] + "\n";
  for (size_t i = 0; i < wrong_.size() && i < 8; ++i) wrong += wrong_[i] + "\n";
  std::printf("%zu host requests failed; the slowest (%s) took %lld ms\n", failures_.size(), slowest_what_.c_str(),
              static_cast<long long>(slowest_.count()));
  EXPECT_TRUE(failures_.empty()) << failures_.size() << " host requests failed:\n" << failures;
  EXPECT_LT(slowest_, kLatencyBound) << "the slowest host request (" << slowest_what_ << ") took " << slowest_.count()
                                     << " ms";
  EXPECT_TRUE(wrong_.empty()) << wrong_.size() << " wrong blocks:\n" << wrong;
  EXPECT_EQ(Group().value("State", ""), "DEGRADED");
}

INSTANTIATE_TEST_SUITE_P(Cases, DoubleLossP, ::testing::ValuesIn(kDoubleLoss),
                         [](const ::testing::TestParamInfo<DoubleLossCase>& i) { return std::string(i.param.name); });

}  // namespace
