// Completion polling: which processors a notification reaches, ring wrap-around and the CQ head doorbell,
// the DPC watchdog guard, the registry tunables and the adaptive poll timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "blockport/blockport_internal.h"
#include "platform/test_clock.h"
#include "testing/blockport/harness.h"

namespace vorla::blockport::testing {
namespace {

DeviceExtension* de_of(Machine& m) { return static_cast<DeviceExtension*>(m.port->device_extension()); }

TEST(Completion, NotifyMaskReachesTheNamedProcessors) {
  Machine m(16);
  ASSERT_EQ(m.load(), 0);
  DeviceExtension* de = de_of(m);
  struct Case {
    uint16_t mask;
    std::vector<uint32_t> contexts;
  } cases[] = {{0x1005, {12, 14}}, {0x0003, {0, 1}}, {0x0800, {11}}, {0xFFFF, {}}, {0x2001, {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.mask);
    m.port->record_dpcs(true);
    CompletionNotifyCallback(de, nullptr, c.mask);
    std::vector<uint32_t> got;
    for (platform::KDPC* d : m.port->recorded_dpcs()) {
      for (uint32_t i = 0; i < de->context_count; ++i) {
        if (d == &de->contexts[i].notify_dpc) got.push_back(i);
      }
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.contexts);
  }
  m.port->record_dpcs(true);
  CompletionNotifyCallback(nullptr, nullptr, 0x0001);
  EXPECT_TRUE(m.port->recorded_dpcs().empty());
  m.port->record_dpcs(false);
  EXPECT_EQ(de->contexts[13].notify_mask, 0x1002);
}

TEST(Completion, RingWrapsAndTheHeadDoorbellFollows) {
  Machine m(2);
  ASSERT_EQ(m.load(), 0);
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_vd(VdSpec{}), 0);
  m.gpu->clear_seen();
  Buffer b(4096);
  uint16_t* dbs = m.drv->doorbells(0);
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(m.port->read(0, 0, i % 64, 1, b.data(), 1).status(), 0x01) << i;
  size_t on_q2 = 0;
  for (auto& s : m.gpu->seen()) on_q2 += s.qid == 2 ? 1 : 0;
  EXPECT_EQ(on_q2, 1100u);
  // The doorbells are written by the completion DPCs on other processors; the CQ head's after the request
  // it completed has been answered.
  EXPECT_EQ(__atomic_load_n(&dbs[4 * 2], __ATOMIC_ACQUIRE), uint16_t(1100 % 1024));  // SQ tail of qid 2
  for (int i = 0; i < 10000 && __atomic_load_n(&dbs[4 * 2 + 2], __ATOMIC_ACQUIRE) != 1100 % 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(__atomic_load_n(&dbs[4 * 2 + 2], __ATOMIC_ACQUIRE), uint16_t(1100 % 1024));  // CQ head of qid 2
}

TEST(Completion, PollTimerAloneCompletesRequests) {
  Machine m(2);
  ASSERT_EQ(m.load(), 0);
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_vd(VdSpec{}), 0);
  m.gpu->set_notify(false);
  Buffer b(4096);
  EXPECT_EQ(m.port->read(0, 0, 1, 1, b.data()).status(), 0x01);
}

TEST(Completion, WatchdogPressureDefersPolling) {
  Machine m(2);
  ASSERT_EQ(m.load(), 0);
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_vd(VdSpec{}), 0);
  platform::STOR_DPC_WATCHDOG_INFORMATION pressure;
  pressure.DpcWatchdogLimit = 5000;
  pressure.DpcWatchdogCount = 100;  // 2240 + 100 < 5000: more than the margin is used up
  m.port->set_watchdog(pressure);
  Buffer b(4096);
  auto p = m.port->start(0, 0, cdb::rw16(false, 1, 1), b.data(), 4096);
  platform::clock().sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m.port->outstanding_requests(), 1u);
  m.port->set_watchdog(platform::STOR_DPC_WATCHDOG_INFORMATION{});
  EXPECT_EQ(m.port->wait(p).status(), 0x01);
}

TEST(Completion, TunablesAreClamped) {
  struct Case {
    std::map<std::string, uint32_t> reg;
    uint32_t counter, cqe, retry, busy_step;
    int64_t tolerance, busy;
  } cases[] = {
      {{}, 2240, 64, 2, 1, 60000, 20000},
      {{{"COUNTER_LIMIT", 9999}, {"CQE_STEP_LIMIT", 500}, {"RETRY_INTERVAL", 1}, {"BUSY_IO_STEP", 0},
        {"IDLE_TOLERANCE", 12}, {"BUSY_INTERVAL", 30000}},
       2560, 128, 2, 1, 100000, 20000},
      {{{"RETRY_INTERVAL", 900}, {"BUSY_IO_STEP", 11}, {"IDLE_TOLERANCE", 1}, {"BUSY_INTERVAL", 100}},
       2240, 64, 500, 10, 20000, 5000},
  };
  for (auto& c : cases) {
    Machine m(2, c.reg);
    ASSERT_EQ(m.load(), 0);
    DeviceExtension* de = de_of(m);
    EXPECT_EQ(de->counter_limit, c.counter);
    EXPECT_EQ(de->cqe_step_limit, c.cqe);
    EXPECT_EQ(de->retry_interval, c.retry);
    EXPECT_EQ(de->busy_io_step, c.busy_step);
    EXPECT_EQ(de->idle_tolerance, c.tolerance);
    EXPECT_EQ(de->busy_period, c.busy);
  }
}

// Time is driven by hand: each step advances the clock, lets the poll timers run what is due, and then
// looks at the mode. The command is released only once the scripted GPU has fetched it (a release before
// the fetch would leave it held for ever).
TEST(Completion, AdaptiveTimerSwitchesToBusyAndBackToIdle) {
  auto manual = std::make_shared<platform::ManualClock>();
  std::unique_ptr<Machine> machine;  // torn down after real time is back (removal waits on the clock)
  platform::ScopedClock use(manual);
  machine = std::make_unique<Machine>(2);
  Machine& m = *machine;
  ASSERT_EQ(m.load(), 0);
  DeviceExtension* de = de_of(m);
  m.port->wait_for_due_timers();
  EXPECT_EQ(de->timer_mode.load(), uint32_t(kTimerIdle));
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_vd(VdSpec{}), 0);
  m.gpu->set_script([](const nvme::Sqe&, int, int) { return GpuAnswer{0, 0, true}; });
  Buffer b(4096);
  auto p = m.port->start(0, 0, cdb::rw16(false, 1, 1), b.data(), 4096);  // submitted at t0
  ASSERT_TRUE(Eventually([&] { return m.gpu->held() == 1; }));
  auto step = [&](int ms) {
    manual->advance(std::chrono::milliseconds(ms));
    m.port->wait_for_due_timers();
    return de->timer_mode.load();
  };
  EXPECT_EQ(step(0), uint32_t(kTimerIdle));  // nothing due yet: the mode changes only on a tick
  EXPECT_EQ(step(2), uint32_t(kTimerBusy));  // t0 + 2 ms: the next tick sees the command in flight
  m.gpu->release_held();
  EXPECT_EQ(m.port->wait(p).status(), 0x01);
  EXPECT_EQ(step(500), uint32_t(kTimerBusy));  // nothing in flight, but the submission is recent
  EXPECT_EQ(step(497), uint32_t(kTimerBusy));  // t0 + 999 ms
  EXPECT_EQ(step(3), uint32_t(kTimerIdle));    // t0 + 1002 ms: a second after the latest submission
  EXPECT_EQ(step(2), uint32_t(kTimerIdle));
}

TEST(Completion, FixedBusyModeWithoutAdaptation) {
  Machine m(2, {{"ADAPTIVE_MODE", 0}});
  ASSERT_EQ(m.load(), 0);
  EXPECT_EQ(de_of(m)->timer_mode.load(), uint32_t(kTimerBusy));
}

TEST(Completion, StrayCompletionIsLoggedAndSkipped) {
  Machine m(2);
  ASSERT_EQ(m.load(), 0);
  ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  ASSERT_EQ(m.create_vd(VdSpec{}), 0);
  m.gpu->post_stray(0, 1, 0x0123, 0);
  m.gpu->post_stray(0, 1, 0x4FFF, 0);
  Buffer b(4096);
  EXPECT_EQ(m.port->read(0, 0, 1, 1, b.data(), 0).status(), 0x01);
  EXPECT_TRUE(m.port->log_contains("CompleteCqe() can't find SrbExt : queue[1] CID=123\n"));
  EXPECT_TRUE(m.port->log_contains("CompleteCqe_WB() can't find WB Entry : queue[1] cid=4FFF\n"));
}

}  // namespace
}  // namespace vorla::blockport::testing
