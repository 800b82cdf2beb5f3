// VorlaService against an in-process simulated machine: activation and deactivation, the kick handshake
// (also after a GPU assertion), the stop guard, and a failed activation.
#include "vorlaserver/core/service/vorla_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu_sim.h"
#include "platform/test_clock.h"
#include "testing/core/service_test_support.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/core/config_store.h"
#include "vorlaserver/drives/drive_group.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/vorla_handle.h"

namespace vorla {
namespace {

template <class T>
T page_load(T& field) {
  return std::atomic_ref<T>(field).load();
}
template <class T>
void page_store(T& field, T v) {
  std::atomic_ref<T>(field).store(v);
}

class VorlaServiceTest : public coretest::InProcessMachine {
 protected:
  void SetUp() override {
    InProcessMachine::SetUp();
    handle = open_kernel_interface();
    ASSERT_TRUE(handle);
    config = VorlaConfig::load();
    ASSERT_TRUE(config);
    svc = std::make_unique<VorlaService>(handle, config, nullptr, 4);
    svc->notify_hook = [this](const std::vector<ResourceKind>& kinds) {
      std::lock_guard<std::mutex> l(mu);
      notified.insert(notified.end(), kinds.begin(), kinds.end());
    };
  }
  void TearDown() override {
    if (svc && svc->activated_flag()) {
      clear_assertion();
      svc->shutdown();
    }
    svc.reset();
    config.reset();
    handle.reset();
    InProcessMachine::TearDown();
  }
  void kick() {
    platform::MutexLock l(svc->service_mutex);
    (void)svc->kick_gpu_thread(false);
  }
  void wait_worker_cycles(uint64_t n) {
    const uint64_t start = svc->worker_cycle.load();
    while (svc->worker_cycle.load() < start + n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Clears the assertion words; the worker may be inside its assertion check, so the handled byte is
  // cleared only after it has finished a cycle with the code at 0.
  void clear_assertion() {
    if (svc->ipc == nullptr) return;
    page_store(svc->ipc->assert_code, 0u);
    wait_worker_cycles(2);
    page_store(svc->ipc->assert_handled, static_cast<uint8_t>(0));
  }
  std::vector<ResourceKind> notifications() {
    std::lock_guard<std::mutex> l(mu);
    return notified;
  }

  LogCapture log;
  std::shared_ptr<VorlaHandle> handle;
  std::shared_ptr<VorlaConfig> config;
  std::unique_ptr<VorlaService> svc;
  std::mutex mu;
  std::vector<ResourceKind> notified;
  // A test's manual clock outlives the service's threads, which may still hold it after the test body.
  std::shared_ptr<platform::ManualClock> manual_clock;
};

TEST_F(VorlaServiceTest, EmptyConfigurationActivatesSavesAndDeactivates) {
  ASSERT_EQ(svc->initialize(false), 0);
  EXPECT_TRUE(svc->activated_flag());
  ASSERT_NE(svc->ipc, nullptr);
  EXPECT_EQ(page_load(svc->ipc->work_dg), -1);
  EXPECT_EQ(svc->pd_queue_count, 65u);
  EXPECT_TRUE(std::filesystem::exists(product.conf("vorla.conf")));
  EXPECT_EQ(notifications(), (std::vector<ResourceKind>{ResourceKind::kPd, ResourceKind::kDg, ResourceKind::kVd,
                                                        ResourceKind::kCc}));
  // Without groups no kick happens at activation: the gpu thread waits.
  EXPECT_EQ(page_load(svc->ipc->version_req), 0u);
  EXPECT_EQ(svc->initialize(false), -103);

  EXPECT_TRUE(svc->prepare_shutdown());
  svc->shutdown();
  EXPECT_FALSE(svc->activated_flag());
  EXPECT_EQ(svc->ipc, nullptr);
  EXPECT_FALSE(svc->gpu);
  EXPECT_FALSE(svc->dma);
  EXPECT_TRUE(log.contains("gpu thread: started"));
  EXPECT_TRUE(log.contains("worker thread: started"));
  EXPECT_TRUE(log.contains("kick gpu thread Start: shutdown"));
  EXPECT_TRUE(log.contains("gpu thread: exited"));
  // A second deactivation does nothing.
  svc->shutdown();
}

// An LED product file too large for an LED config (here 20000 bay addresses) is refused at activation like
// a caller's: LED management stays off, nothing of it is stored, and the configuration still saves.
TEST_F(VorlaServiceTest, OversizedLedFileIsRefusedAndLedManagementStaysOff) {
  const std::filesystem::path dir = std::filesystem::path(product.product()) / "led_conf";
  std::filesystem::create_directories(dir / "ostrana");
  std::ofstream(dir / "vendor.yaml") << "vendors:\n  ostrana: [\"Ostrana\"]\n";
  std::ofstream(dir / "ostrana" / "default.yaml") << "vendor: \"Ostrana\"\nled_bdf: []\n";
  {
    std::ofstream f(dir / "ostrana" / "Sim.yaml");
    f << "vendor: \"Ostrana\"\nproduct: \"Vorla Sim Server\"\nled_bdf: [";
    for (int i = 0; i < 20000; ++i) f << (i ? ", " : "") << 0x10000 + i;
    f << "]\n";
  }
  ASSERT_EQ(svc->initialize(false), 0);
  EXPECT_TRUE(log.contains("LED config from the LED files refused: ")) << log.text();
  EXPECT_TRUE(log.contains("bytes, more than the 65536 bytes an LED config may take; LED management stays off"));
  ASSERT_TRUE(svc->led_mgr);
  EXPECT_FALSE(svc->led_mgr->enabled());
  EXPECT_FALSE(config->proto().has_led_conf());
  {
    platform::MutexLock l(svc->service_mutex);
    EXPECT_EQ(svc->save_config(), 0);
  }
  EXPECT_LT(std::filesystem::file_size(product.conf("vorla.conf")), 4096u);
  VorlaLedManager::release_instance();
}

TEST_F(VorlaServiceTest, KickWithoutActiveGroupIsAcknowledgedWithoutKernels) {
  ASSERT_EQ(svc->initialize(false), 0);
  for (int i = 1; i <= 3; ++i) {
    kick();
    EXPECT_EQ(page_load(svc->ipc->version_req), static_cast<uint64_t>(i));
    EXPECT_EQ(page_load(svc->ipc->version_ack), static_cast<uint64_t>(i));
  }
  EXPECT_TRUE(log.contains("kick gpu thread Start: restart"));
  EXPECT_TRUE(log.contains("No active DGs"));
  EXPECT_TRUE(log.contains("kick gpu thread End"));
  // Every relaunch publishes, saves and announces the four kinds.
  EXPECT_GE(notifications().size(), 16u);
}

TEST_F(VorlaServiceTest, KickAfterGpuAssertionFailsFastAndTheStopIsRefused) {
  ASSERT_EQ(svc->initialize(false), 0);
  page_store(svc->ipc->assert_code, 0xA5u);
  kick();
  EXPECT_TRUE(log.contains("kick gpu thread: GPU asserted, kick refused"));
  EXPECT_EQ(page_load(svc->ipc->version_req), 0u);

  EXPECT_FALSE(svc->prepare_shutdown());
  EXPECT_TRUE(log.contains("GPU Asserted: Force shutdown required."));
  svc->shutdown();  // does nothing: the threads stay
  EXPECT_TRUE(svc->activated_flag());
  EXPECT_FALSE(log.contains("gpu thread: exited"));
}

TEST_F(VorlaServiceTest, KickDoesNotHangOnAGpuMutexHeldByAParkedEngine) {
  ASSERT_EQ(svc->initialize(false), 0);
  std::unique_lock<platform::Mutex> parked(svc->gpu_mutex);  // what a parked engine run keeps
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    kick();
    done = true;
  });
  while (!done) {
    page_store(svc->ipc->assert_code, 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kicker.join();
  parked.unlock();
  EXPECT_TRUE(log.contains("kick gpu thread: GPU asserted"));
  clear_assertion();
  kick();  // the handshake works again once the assertion is gone
  EXPECT_EQ(page_load(svc->ipc->version_ack), page_load(svc->ipc->version_req));
}

// A gpu thread that never answers: the kick gives up after its time limit on the platform clock with an
// error, so the service lock it holds is released; once the gpu thread answers again kicks work as before.
TEST_F(VorlaServiceTest, KickWithoutAnswerGivesUpAfterItsTimeLimit) {
  struct Stall {
    const char* name;
    bool hold_gpu_mutex;  // else the gpu thread stops inside its preparation and acknowledges nothing
    const char* error;
  };
  const Stall stalls[] = {
      {"gpu mutex held", true, "kick gpu thread (restart): no access from the gpu thread within 60 s; kick abandoned"},
      {"no acknowledgement", false,
       "kick gpu thread (restart): no acknowledgement from the gpu thread within 60 s; kick abandoned"},
  };
  std::mutex stall_mu;
  std::condition_variable stall_cv;
  bool armed = false, stalled = false;
  svc->notify_hook = [&](const std::vector<ResourceKind>&) {
    if (std::this_thread::get_id() != svc->gpu_thread_.get_id()) return;
    std::unique_lock<std::mutex> l(stall_mu);
    if (!armed) return;
    stalled = true;
    stall_cv.notify_all();
    stall_cv.wait(l, [&] { return !armed; });
  };
  ASSERT_EQ(svc->initialize(false), 0);
  auto manual = std::make_shared<platform::ManualClock>();
  manual_clock = manual;
  platform::set_clock(manual);

  auto ends = [&] {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find("kick gpu thread End"); at != std::string::npos;
         at = text.find("kick gpu thread End", at + 1))
      ++n;
    return n;
  };

  for (const Stall& st : stalls) {
    SCOPED_TRACE(st.name);
    const size_t ends_before = ends();
    std::unique_lock<platform::Mutex> held(svc->gpu_mutex, std::defer_lock);
    if (st.hold_gpu_mutex) {
      held.lock();
    } else {
      std::lock_guard<std::mutex> l(stall_mu);
      armed = true;
    }
    std::atomic<bool> done{false};
    int rc = 0;
    std::thread kicker([&] {
      platform::MutexLock l(svc->service_mutex);
      rc = svc->kick_gpu_thread(false);
      done = true;
    });
    if (!st.hold_gpu_mutex) {
      std::unique_lock<std::mutex> l(stall_mu);
      stall_cv.wait(l, [&] { return stalled; });
    }
    // Time moves a second at a step until the kick gives up: not before a minute has passed since the
    // kick began (it began after the first step's base time).
    int steps = 0;
    while (!done && steps < 1000) {
      manual->advance(std::chrono::seconds(1));
      ++steps;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool gave_up = done;

    // The gpu thread answers again: the request left behind is taken, and a new kick completes.
    if (held.owns_lock()) held.unlock();
    {
      std::lock_guard<std::mutex> l(stall_mu);
      armed = stalled = false;
    }
    stall_cv.notify_all();
    kicker.join();
    EXPECT_TRUE(gave_up) << "the kick still waited after " << steps << " s";
    EXPECT_GE(steps, 60) << "the kick gave up before its time limit";
    EXPECT_EQ(rc, -110);
    EXPECT_TRUE(log.contains(st.error));
    EXPECT_EQ(ends(), ends_before);  // nothing after the acknowledgement ran
    {
      platform::MutexLock l(svc->service_mutex);
      EXPECT_EQ(svc->kick_gpu_thread(false), 0);
    }
    EXPECT_EQ(page_load(svc->ipc->version_ack), page_load(svc->ipc->version_req));
    EXPECT_EQ(ends(), ends_before + 1);
  }
  // Back to the fixture's time for the stop; anything still waiting on the manual clock is let go.
  platform::set_clock(std::make_shared<platform::ScaledClock>(50.0));
  manual->advance(std::chrono::hours(1));
}

// A gpu thread that never ends (here: it never gets its gpu_mutex back, so it neither hears the shutdown
// kick nor leaves its loop) does not hold the stop: the kick gives up after its minute, the wait for the
// thread after gpu_stop_limit, and the stop ends with the error in the log. Its kernels may still have been
// writing, so the group it served is not marked clean.
TEST_F(VorlaServiceTest, StopDoesNotWaitForeverForAGpuThreadThatNeverEnds) {
  ASSERT_EQ(svc->initialize(false), 0);
  svc->gpu_stop_limit = std::chrono::seconds(5);
  {
    platform::MutexLock l(svc->service_mutex);
    const int32_t id = config->add_dg(vlapi::DGM_RAID1, vlapi::DGIT_DEFAULT, {})->dg_id();
    DgCreateArgs a = dg_create_args(config->proto().dg_map().at(id));
    a.flags |= vlapi::DGF_DIRTY;  // the mark of a group in use
    a.ipc_page = svc->ipc;
    a.handle = handle;
    svc->dg_map[id] = VorlaDriveGroup::create(std::move(a));
  }
  auto manual = std::make_shared<platform::ManualClock>();
  manual_clock = manual;
  platform::set_clock(manual);

  std::unique_lock<platform::Mutex> held(svc->gpu_mutex);
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    svc->shutdown();
    done = true;
  });
  int steps = 0;
  while (!done && steps < 1000) {
    manual->advance(std::chrono::seconds(1));
    ++steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool stopped = done;
  // Let the thread go before the test ends, so it leaves while the service still exists.
  svc->gpu_running = false;
  svc->gpu_wake.notify_all();
  held.unlock();
  stopper.join();
  while (!svc->gpu_exited) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  EXPECT_TRUE(stopped) << "the stop still waited after " << steps << " s";
  EXPECT_GE(steps, 65) << "the stop gave up before the kick's and the thread's limits";
  EXPECT_TRUE(log.contains("kick gpu thread (shutdown): no access from the gpu thread within 60 s; kick abandoned"));
  EXPECT_TRUE(log.contains("stop: the gpu thread did not end within 5 s; the stop goes on without it"));
  EXPECT_FALSE(svc->activated_flag());
  EXPECT_FALSE(svc->gpu_thread_.joinable());
  ASSERT_EQ(config->proto().dg_map_size(), 1);
  EXPECT_TRUE(config->proto().dg_map().begin()->second.flags() & vlapi::DGF_DIRTY);
  platform::set_clock(std::make_shared<platform::ScaledClock>(50.0));
  manual->advance(std::chrono::hours(1));
}

TEST_F(VorlaServiceTest, PendingTccSwitchFailsTheActivation) {
  platform::gpu_sim_set_driver_model(0, platform::NvmlDriverModel::kWddm, platform::NvmlDriverModel::kWddm);
  EXPECT_EQ(svc->initialize(false), -22);
  EXPECT_FALSE(svc->activated_flag());
  EXPECT_TRUE(svc->tcc_switch_pending);
  EXPECT_TRUE(svc->reboot_pending());
  EXPECT_FALSE(svc->gpu_thread_.joinable());
  EXPECT_FALSE(svc->event_db);  // released by the failed activation
  EXPECT_TRUE(svc->prepare_shutdown());
  svc->shutdown();
}

TEST_F(VorlaServiceTest, WorkerCyclesUnderTheServiceLock) {
  ASSERT_EQ(svc->initialize(false), 0);
  wait_worker_cycles(3);
  {
    // A handler holding the lock does not stop the cycles; the checks wait for it.
    platform::MutexLock l(svc->service_mutex);
    wait_worker_cycles(2);
  }
  wait_worker_cycles(1);
  svc->shutdown();
  const uint64_t cycles = svc->worker_cycle.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(svc->worker_cycle.load(), cycles);  // joined
}

// Version reads the configuration's identity without the service lock, while a handler whose save failed
// puts the whole configuration back under it (which clears every field before it copies them again).
TEST_F(VorlaServiceTest, ConfigIdentityReadsWholeWhileAHandlerPutsTheConfigurationBack) {
  uint64_t low = 0, high = 0;
  svc->config_uuid(low, high);
  ASSERT_NE(low | high, 0u);
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(config->set_sed_key("nqn.2014-08.org.example:disk" + std::to_string(i), 0, std::string(64, 'k')), 0);
  const vlapi::VorlaConfig kept = config->proto();
  std::atomic<bool> done{false};
  std::thread handler([&] {
    for (int i = 0; i < 2000; ++i) {
      platform::MutexLock l(svc->service_mutex);
      config->proto() = kept;
    }
    done = true;
  });
  int torn = 0;
  while (!done) {
    uint64_t l = 0, h = 0;
    svc->config_uuid(l, h);
    torn += l != low || h != high;
  }
  handler.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace vorla
