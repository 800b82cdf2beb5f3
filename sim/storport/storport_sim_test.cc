// The kernel services of the Storport stand-in: DPCs run once on their processor, timers fire
// periodically and can be deleted from their own callback, system threads see their processor, pool
// allocations are accounted by tag, and the machine description's values reach the registry.
#include "sim/storport/storport_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/activity.h"
#include "platform/clock.h"
#include "sim/common/machine_config.h"

namespace vorla::sim {
namespace {

using namespace vorla::platform;

struct DpcProbe {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> cpu{999};
  std::atomic<uint8_t> irql{0};
  KEVENT done{NotificationEvent, false};
};

void ProbeRoutine(KDPC*, void* context, void*, void*) {
  auto* p = static_cast<DpcProbe*>(context);
  p->cpu = KeGetCurrentProcessorNumberEx(nullptr);
  p->irql = KeGetCurrentIrql();
  p->runs++;
  p->done.set();
}

TEST(StorportSim, DpcRunsOnceOnItsProcessorAtDispatchLevel) {
  StorportConfig cfg;
  cfg.processors = 3;
  auto sim = StorportSim::install(cfg);
  DpcProbe probe;
  KDPC dpc;
  KeInitializeDpc(&dpc, ProbeRoutine, &probe);
  KeSetTargetProcessorDpc(&dpc, 2);
  // Held off the processor while it runs a task, the DPC is queued once however often it is inserted.
  KEVENT gate{NotificationEvent, false};
  sim->post_for_test(2, [&] {
    uint8_t old = KeGetCurrentIrql();
    KeLowerIrql(PASSIVE_LEVEL);  // a test stand-in for a long StartIo
    gate.wait(-1);
    KeLowerIrql(old);
  });
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  gate.set();
  ASSERT_EQ(probe.done.wait(5000), STATUS_SUCCESS);
  KeFlushQueuedDpcs();
  EXPECT_EQ(probe.runs.load(), 1);
  EXPECT_EQ(probe.cpu.load(), 2u);
  EXPECT_EQ(probe.irql.load(), DISPATCH_LEVEL);
  sim->shutdown();
}

// The interrupt thread runs a DPC queued on a free processor itself, as that processor at dispatch level;
// a DPC of a busy processor stays for that processor's thread, after what it runs. Whether the DPCs were
// queued before (by anyone) or by the interrupt routine, whose DPCs wake no processor thread unless that
// processor is busy.
class InterruptDpcs : public ::testing::TestWithParam<bool> {};

TEST_P(InterruptDpcs, InterruptThreadRunsTheDpcsOfFreeProcessors) {
  const bool queued_by_isr = GetParam();
  StorportConfig cfg;
  cfg.processors = 2;
  auto sim = StorportSim::install(cfg);
  KEVENT gate{NotificationEvent, false};
  KEVENT holding{NotificationEvent, false};
  std::atomic<bool> busy{false};
  sim->post_for_test(0, [&] {
    busy = true;
    holding.set();
    uint8_t old = KeGetCurrentIrql();
    KeLowerIrql(PASSIVE_LEVEL);  // a test stand-in for a long StartIo
    gate.wait(-1);
    KeLowerIrql(old);
    busy = false;
  });
  ASSERT_EQ(holding.wait(5000), STATUS_SUCCESS);
  DpcProbe free_probe, busy_probe;
  KDPC free_dpc, busy_dpc;
  KeInitializeDpc(&free_dpc, ProbeRoutine, &free_probe);
  KeInitializeDpc(&busy_dpc, ProbeRoutine, &busy_probe);
  KeSetTargetProcessorDpc(&free_dpc, 1);
  KeSetTargetProcessorDpc(&busy_dpc, 0);
  // The processor's own thread may take its DPC first; either way it runs once, there, at dispatch level.
  if (queued_by_isr) {
    sim->interrupt([&] {
      EXPECT_TRUE(KeInsertQueueDpc(&free_dpc, nullptr, nullptr));
      EXPECT_TRUE(KeInsertQueueDpc(&busy_dpc, nullptr, nullptr));
    });
    EXPECT_EQ(free_probe.runs.load(), 1) << "the interrupt left a free processor's DPC behind";
  } else {
    ASSERT_TRUE(KeInsertQueueDpc(&free_dpc, nullptr, nullptr));
    ASSERT_TRUE(KeInsertQueueDpc(&busy_dpc, nullptr, nullptr));
    sim->run_ready_dpcs();
  }
  ASSERT_EQ(free_probe.done.wait(5000), STATUS_SUCCESS);
  EXPECT_EQ(free_probe.cpu.load(), 1u);
  EXPECT_EQ(free_probe.irql.load(), DISPATCH_LEVEL);
  EXPECT_EQ(busy_probe.runs.load(), 0) << "a busy processor's DPC ran beside its task";
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  gate.set();
  ASSERT_EQ(busy_probe.done.wait(5000), STATUS_SUCCESS);
  KeFlushQueuedDpcs();
  EXPECT_EQ(free_probe.runs.load(), 1);
  EXPECT_EQ(busy_probe.runs.load(), 1);
  EXPECT_EQ(busy_probe.cpu.load(), 0u);
  EXPECT_EQ(busy_probe.irql.load(), DISPATCH_LEVEL);
  sim->shutdown();
}

INSTANTIATE_TEST_SUITE_P(StorportSim, InterruptDpcs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "QueuedByInterrupt" : "QueuedBefore";
                         });

struct TimerProbe {
  std::atomic<int> ticks{0};
  EX_TIMER* self = nullptr;
  int delete_after = 0;
};

void TimerRoutine(EX_TIMER* t, void* context) {
  auto* p = static_cast<TimerProbe*>(context);
  if (++p->ticks == p->delete_after) ExDeleteTimer(t, true, true);  // from its own callback
}

TEST(StorportSim, PeriodicTimerAndDeleteFromItsCallback) {
  auto sim = StorportSim::install(StorportConfig{});
  TimerProbe probe;
  probe.delete_after = 3;
  EX_TIMER* t = ExAllocateTimer(TimerRoutine, &probe, EX_TIMER_HIGH_RESOLUTION);
  ASSERT_NE(t, nullptr);
  ExSetTimer(t, 0, 10000, nullptr);  // every millisecond
  for (int i = 0; i < 2000 && probe.ticks.load() < 3; ++i) clock().sleep_for(std::chrono::milliseconds(1));
  clock().sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(probe.ticks.load(), 3);
  sim->shutdown();
}

// A no-wake timer of a quiet machine passes over its expiries while the timer thread sleeps; activity of
// any kind in the machine (here a doorbell for the devices) brings its next run, and a timer set meanwhile
// runs at once instead of after the sleep.
TEST(StorportSim, QuietNoWakeTimerRunsOnceTheMachineMovesAndNewTimersAreNotDelayed) {
  auto sim = StorportSim::install(StorportConfig{});
  ActivityWord* activity = activity_word();
  TimerProbe idle;
  EX_TIMER* t = ExAllocateTimer(TimerRoutine, &idle, EX_TIMER_NO_WAKE);
  ASSERT_NE(t, nullptr);
  ExSetTimer(t, 0, 20000, nullptr);  // every 2 ms, due at once
  for (int i = 0; i < 2000 && idle.ticks.load() < 1; ++i) clock().sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(idle.ticks.load(), 1);
  for (int round = 0; round < 3; ++round) {
    const int before = idle.ticks.load();
    activity_signal(activity, kActivityDevice);
    for (int i = 0; i < 2000 && idle.ticks.load() == before; ++i) clock().sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(idle.ticks.load(), before) << "round " << round;
  }
  TimerProbe once;
  EX_TIMER* o = ExAllocateTimer(TimerRoutine, &once, EX_TIMER_HIGH_RESOLUTION);
  ASSERT_NE(o, nullptr);
  ExSetTimer(o, 0, 0, nullptr);
  for (int i = 0; i < 2000 && once.ticks.load() < 1; ++i) clock().sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(once.ticks.load(), 1);
  ExDeleteTimer(t, true, true);
  ExDeleteTimer(o, true, true);
  sim->shutdown();
}

struct ThreadProbe {
  std::atomic<uint32_t> cpu{999};
};

TEST(StorportSim, SystemThreadRunsOnItsAffinityProcessor) {
  StorportConfig cfg;
  cfg.processors = 4;
  auto sim = StorportSim::install(cfg);
  ThreadProbe probe;
  GROUP_AFFINITY aff;
  aff.Mask = 1ull << 3;
  KTHREAD* th = PsCreateSystemThread(
      [](void* c) { static_cast<ThreadProbe*>(c)->cpu = KeGetCurrentProcessorNumberEx(nullptr); }, &probe, aff);
  KeWaitForThreadAndRelease(th);
  EXPECT_EQ(probe.cpu.load(), 3u);
  sim->shutdown();
}

TEST(StorportSim, PoolIsAccountedByTagAndCanFail) {
  auto sim = StorportSim::install(StorportConfig{});
  void* a = ExAllocatePoolWithTag(100, pool_tag("TST1"));
  void* b = ExAllocatePoolWithTag(100, pool_tag("TST2"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(a)[99], 0);
  EXPECT_EQ(sim->pool_outstanding()[pool_tag("TST1")], 1u);
  sim->fail_pool_allocations(pool_tag("TST1"), 1);
  EXPECT_EQ(ExAllocatePoolWithTag(8, pool_tag("TST1")), nullptr);
  void* c = ExAllocatePoolWithTag(8, pool_tag("TST1"));
  EXPECT_NE(c, nullptr);
  ExFreePoolWithTag(a, pool_tag("TST1"));
  ExFreePoolWithTag(b, pool_tag("TST2"));
  ExFreePoolWithTag(c, pool_tag("TST1"));
  EXPECT_TRUE(sim->pool_outstanding().empty());
  sim->shutdown();
}

TEST(StorportSim, ProcessorsNodesAndRegistryFromTheMachineDescription) {
  MachineConfig mc;
  mc.processors = 8;
  mc.numa_nodes = 2;
  mc.blockport_registry["RETRY_INTERVAL"] = 7;
  auto sim = StorportSim::install(storport_config_from(mc));
  EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 8u);
  PROCESSOR_NUMBER pn;
  ASSERT_EQ(KeGetProcessorNumberFromIndex(5, &pn), STATUS_SUCCESS);
  uint16_t node = 9;
  ASSERT_EQ(KeQueryNodeOfProcessor(pn, &node), STATUS_SUCCESS);
  EXPECT_EQ(node, 1);
  EXPECT_NE(KeGetProcessorNumberFromIndex(8, &pn), STATUS_SUCCESS);
  uint32_t v = 0;
  EXPECT_TRUE(StorPortRegistryReadDword(nullptr, "RETRY_INTERVAL", &v));
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(StorPortRegistryReadDword(nullptr, "BUSY_INTERVAL", &v));
  sim->shutdown();
}

TEST(StorportSim, BlockingWaitAtDispatchLevelIsCounted) {
  auto sim = StorportSim::install(StorportConfig{});
  uint64_t before = irql_violations();
  sim->run_on(0, [] {
    KEVENT e{NotificationEvent, true};
    e.wait(10);
  });
  EXPECT_EQ(irql_violations(), before + 1);
  sim->shutdown();
}

// A miniport that records where its StartIo runs and whether it ever ran beside a task of its processor.
struct StartIoProbe {
  std::atomic<uint32_t> cpu{999};
  std::atomic<uint8_t> irql{0};
  std::atomic<int> calls{0};
  std::atomic<bool> processor_busy{false};
  std::atomic<bool> ran_beside{false};
};
StartIoProbe g_startio;

bool ProbeStartIo(void*, StorageRequestBlock* srb) {
  if (srb->SrbFunction == SRB_FUNCTION_EXECUTE_SCSI) {
    g_startio.cpu = KeGetCurrentProcessorNumberEx(nullptr);
    g_startio.irql = KeGetCurrentIrql();
    if (g_startio.processor_busy.load()) g_startio.ran_beside = true;
    g_startio.calls++;
  }
  srb->SrbStatus = SRB_STATUS_SUCCESS;
  StorPortRequestComplete(nullptr, srb);
  return true;
}

// Registers a miniport that finds its adapter at once and serves requests with start_io.
NTSTATUS InitializeTestMiniport(void* driver, void* registry, HW_STARTIO start_io) {
  static VIRTUAL_HW_INITIALIZATION_DATA init;
  init.HwInitializationDataSize = sizeof init;
  init.HwFindAdapter = [](void*, PORT_CONFIGURATION_INFORMATION*) -> uint32_t { return SP_RETURN_FOUND; };
  init.HwInitialize = [](void*) { return true; };
  init.HwStartIo = start_io;
  init.HwFreeAdapterResources = [](void*) {};
  init.DeviceExtensionSize = 64;
  return StorPortInitialize(driver, registry, &init);
}

NTSTATUS ProbeDriverEntry(void* driver, void* registry) {
  return InitializeTestMiniport(driver, registry, ProbeStartIo);
}

// A request's StartIo runs on the request's processor at dispatch level, and a processor runs one thing
// at a time: a request started while its processor is busy waits for it, whoever starts the request.
TEST(StorportSim, StartIoRunsOnItsProcessorOneThingAtATime) {
  StorportConfig cfg;
  cfg.processors = 2;
  auto sim = StorportSim::install(cfg);
  ASSERT_EQ(sim->load(ProbeDriverEntry), STATUS_SUCCESS);
  const std::vector<uint8_t> cdb = {0x00, 0, 0, 0, 0, 0};  // TEST UNIT READY
  EXPECT_EQ(sim->scsi(0, 0, cdb, nullptr, 0, 1).status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(g_startio.cpu.load(), 1u);
  EXPECT_EQ(g_startio.irql.load(), DISPATCH_LEVEL);

  KEVENT gate{NotificationEvent, false};
  KEVENT holding{NotificationEvent, false};
  sim->post_for_test(1, [&] {
    g_startio.processor_busy = true;
    holding.set();
    uint8_t old = KeGetCurrentIrql();
    KeLowerIrql(PASSIVE_LEVEL);  // a test stand-in for a long DPC
    gate.wait(-1);
    KeLowerIrql(old);
    g_startio.processor_busy = false;
  });
  ASSERT_EQ(holding.wait(5000), STATUS_SUCCESS);
  auto p = sim->start(0, 0, cdb, nullptr, 0, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_startio.calls.load(), 1) << "StartIo ran while its processor was busy";
  gate.set();
  EXPECT_EQ(sim->wait(p).status(), SRB_STATUS_SUCCESS);
  EXPECT_EQ(g_startio.calls.load(), 2);
  EXPECT_FALSE(g_startio.ran_beside.load());
  EXPECT_EQ(g_startio.cpu.load(), 1u);
  sim->shutdown();
}

// A miniport that answers every request BUSY after a while, as one whose drives keep failing it does.
std::atomic<int> g_busy_calls{0};

bool BusyStartIo(void*, StorageRequestBlock* srb) {
  if (srb->SrbFunction == SRB_FUNCTION_EXECUTE_SCSI) {
    g_busy_calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  srb->SrbStatus = SRB_STATUS_BUSY;
  StorPortRequestComplete(nullptr, srb);
  return true;
}

NTSTATUS BusyDriverEntry(void* driver, void* registry) {
  return InitializeTestMiniport(driver, registry, BusyStartIo);
}

// The port retries a BUSY answer for at most the request time-out in all, not 2000 slow failures long.
TEST(StorportSim, BusyIsRetriedForAtMostTheRequestTimeout) {
  StorportConfig cfg;
  cfg.processors = 1;
  cfg.request_timeout_ms = 200;
  auto sim = StorportSim::install(cfg);
  ASSERT_EQ(sim->load(BusyDriverEntry), STATUS_SUCCESS);
  const std::vector<uint8_t> cdb = {0x00, 0, 0, 0, 0, 0};  // TEST UNIT READY
  EXPECT_EQ(sim->scsi(0, 0, cdb, nullptr, 0, 0).status(), SRB_STATUS_BUSY);
  EXPECT_GT(g_busy_calls.load(), 1) << "BUSY was not retried";
  EXPECT_LT(g_busy_calls.load(), 100) << "BUSY was retried past the request time-out";
  sim->shutdown();
}

}  // namespace
}  // namespace vorla::sim
