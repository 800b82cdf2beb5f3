// NVMe PCIe drives on the simulated machine: bring-up under the outside driver, the capability checks,
// internal I/O into the controller's image, reset, removal and re-attachment, and the SMART time-out.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/gpu_sim.h"
#include "platform/nvml.h"
#include "platform/test_clock.h"
#include "sim/kdriver/kdriver.h"
#include "testing/drives/drives_test_support.h"
#include "vorlaserver/common/queue_pair_desc.h"
#include "vorlaserver/core/meta_copy.h"
#include "vorlaserver/drives/nvme_pci_drive.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/gpu/gpu_resources.h"
#include "vorlaserver/led/led_manager.h"
#include "vorlaserver/os/pci_address.h"
#include "testing/log_capture.h"
#include "wire/member_timeout.h"

namespace vorla {
namespace {

using drivetest::MachineScope;
using drivetest::pd_config;

// Runs real drive objects against a simulated machine, whose controllers each test can
// reconfigure, unplug or inspect. A typical test builds the machine, creates a drive by its NQN,
// drives it through resets or hot-plug events, and then compares the drive's fields with the
// simulator's view or the captured log. Tests that replace process-wide state, such as the clock,
// the drive services or the GPU simulator, put it back at their end.
const std::string kNqn0 = "nqn.2026-01.com.ostrana:test0";
const std::string kNqn1 = "nqn.2026-01.com.ostrana:test1";
constexpr uint64_t kUsableSects = (64ull << 20) / 512;  // 128 MiB less the 64 MiB metadata reserve

TEST(NvmePciDrive, BringUpUnderTheOutsideDriver) {
  MachineScope m;
  LogCapture log;
  auto pd = m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn0, 4));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_UNCONFIGURED_GOOD));
  // Compared with the simulated driver's own number, since the id is assigned when the controller
  // is bound.
  EXPECT_EQ(pd->kernel_id, m.machine->kdriver().kernel_id_of("nvme0"));
  EXPECT_EQ(pd->nr_sects, kUsableSects);
  EXPECT_EQ(pd->lba_shift, 9u);
  EXPECT_EQ(pd->qlen, 10u);  // 1024 entries
  // A range, not a number: at least the minimum init_drive accepts and at most the cap it applies.
  EXPECT_GE(pd->nrq, 4u);
  EXPECT_LE(pd->nrq, kPdMaxQueuePairs);
  EXPECT_EQ(pd->serial, "TS0");
  EXPECT_EQ(pd->namespace_id(), 1u);
  EXPECT_TRUE(pd->smart.valid);
  // The log page gives Kelvin; the snapshot holds Celsius, so 310 becomes 37.
  EXPECT_EQ(pd->smart.temperature, 310 - 273);
  EXPECT_FALSE(pd->devpath.empty());
  EXPECT_TRUE(log.contains("PD4 created: guid " + kNqn0 + " state unconfigured good nrq "));
}

TEST(NvmePciDrive, BindsAControllerOfTheInboxDriver) {
  MachineScope m;
  // Makes sure that the drive starts under the other driver; otherwise the check after creation
  // would prove nothing.
  ASSERT_EQ(m.drive("nvme1").driver, "inbox");
  auto pd = m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn1, 1));
  ASSERT_TRUE(pd);
  EXPECT_EQ(m.drive("nvme1").driver, "outside");
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_UNCONFIGURED_GOOD));
  EXPECT_EQ(pd->lba_shift, 12u);
}

// The stored time-out only bridges until the drive answers: at every start the outside driver's answer
// replaces it, and a controller that gives none leaves the drive with the default.
TEST(NvmePciDrive, TheDrivesOwnTimeOutReplacesTheStoredOne) {
  // One answer is longer than the stored value and one is shorter, so neither a maximum nor a
  // minimum of the two could pass. The third row has no answer, and the stored 90000 is still not
  // used.
  const struct {
    uint32_t stored, answered, runs_with;
  } cases[] = {
      {2000, 45000, 45000},
      {90000, 5000, 5000},
      {90000, 0, kDefaultMemberTimeoutMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answered);
    MachineScope m([&](sim::MachineConfig& cfg) { cfg.nvme[0].timeout_ms = c.answered; });
    LogCapture log;
    auto cfg = pd_config(vlapi::PDT_NVME_PCI, kNqn0, 4, vlapi::PDF_USED, 0);
    cfg.set_timeout_ms(c.stored);
    auto pd = m.create(cfg);
    ASSERT_TRUE(pd);
    EXPECT_EQ(pd->timeout_ms, c.runs_with);
    EXPECT_TRUE(log.contains("lba 9 to " + std::to_string(c.runs_with)));
    // A restart asks again: the answer still wins over what the drive ran with.
    ASSERT_EQ(pd->hot_removed(), 0);
    // Overwritten so that the last check cannot pass on the value left from the first start.
    pd->timeout_ms = 1000;
    ASSERT_EQ(pd->hot_plugged(), 0);
    EXPECT_EQ(pd->timeout_ms, c.runs_with);
  }
}

// Each case spoils one capability of an otherwise accepted controller and gives the log line
// expected for it.
struct CapsCase {
  const char* name;
  std::function<void(sim::NvmeControllerConfig&)> edit;
  std::string line;
};

TEST(NvmePciDrive, CapabilityChecksLeaveTheDriveMissing) {
  // The logged numbers are derived from the settings: an MDTS of 4 is 2^4 = 16 pages, below 32; an
  // mqes of 127 counts from zero, so 128 entries, log2 7, below 8; and of 4 queues the driver
  // reports 3, below 4.
  const CapsCase cases[] = {
      {"mdts", [](auto& c) { c.mdts = 4; }, "nvme " + kNqn0 + " has too small MDTS: 16 pages"},
      {"mpsmin", [](auto& c) { c.mpsmin = 1; }, "nvme " + kNqn0 + " MPSMIN is not zero(1)"},
      {"depth", [](auto& c) { c.mqes = 127; }, "nvme " + kNqn0 + " has too small queue len: 7"},
      {"queues", [](auto& c) { c.max_io_queues = 4; }, "nvme " + kNqn0 + " supports too few I/O queues: 3"},
  };
  for (const auto& c : cases) {
    MachineScope m([&](sim::MachineConfig& cfg) { c.edit(cfg.nvme[0]); });
    LogCapture log;
    // Constructed directly and without DMA space, GPU, LED manager or IPC page: the bring-up and
    // the destructor have to cope with null for these.
    auto* drive = new NVMePCIDrive(m.handle, nullptr, nullptr, nullptr, nullptr,
                                   pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0));
    std::unique_ptr<NVMePCIDrive> pd(drive);
    EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING)) << c.name;
    EXPECT_TRUE(log.has("error: " + c.line)) << c.name;
    EXPECT_FALSE(log.contains("init_drive failed")) << c.name;  // a failed check is not an error result
    EXPECT_EQ(m.drive("nvme0").driver, "inbox") << c.name;  // handed back
    // -ENODEV: a missing drive is turned away before its features are looked at.
    EXPECT_EQ(pd->dealloc(), -19) << c.name;
  }
}

TEST(NvmePciDrive, MetadataCopyLandsInTheImageAndChecksBack) {
  MachineScope m;
  auto pd = m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0));
  ASSERT_EQ(pd->state, uint32_t(vlapi::PDS_UNCONFIGURED_GOOD));
  vlapi::VorlaConfig conf;
  conf.set_config_epoch(7);
  const std::string text = conf.SerializeAsString() + std::string(301, '\0');  // not a whole block
  MetaCopyTarget t = pd->meta_target();
  ASSERT_TRUE(meta_copy_wanted(t));
  ASSERT_EQ(write_pd_metadata(t, make_meta_header(conf.SerializeAsString(), 2, 1, 9), conf.SerializeAsString()), 0);
  // The copy starts at the first byte past the usable area: 131072 sectors of 512 bytes, which is
  // 64 MiB into the image.
  EXPECT_EQ(m.image_bytes("nvme0", kUsableSects * 512, 15), "Vorlawerk Magic");
  // The epoch 7 comes from the stored configuration itself; asking for 8 is refused with -EINVAL.
  EXPECT_EQ(pd->check_metadata(7, 1, 2), 0);
  EXPECT_EQ(pd->check_metadata(8, 1, 2), -22);
  // An odd length round-trips through the padded transfer.
  ASSERT_EQ(pd->write_meta_region(1, text.data(), text.size()), 0);
  // Filled with x, so the zeros at the end of the text must come from the drive and not from a
  // fresh buffer.
  std::string back(text.size(), 'x');
  ASSERT_EQ(pd->read_meta_region(1, back.data(), back.size()), 0);
  EXPECT_EQ(back, text);
  EXPECT_EQ(pd->flush(), 0);
}

// Walks one drive through a full cycle. An event that does not fit the present state, a plug while
// present or a removal while missing, gives -103 and leaves the state alone.
TEST(NvmePciDrive, RemovedAndReattached) {
  MachineScope m;
  auto pd = m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0));
  ASSERT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_EQ(pd->hot_plugged(), -103);  // not missing: nothing changes
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(pd->hot_removed(), 0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_EQ(pd->kernel_id, -1);
  EXPECT_EQ(pd->hot_removed(), -103);
  EXPECT_EQ(pd->reset(), 0);  // missing: not reset
  EXPECT_EQ(pd->hot_plugged(), 0);
  // The drive returns to the state it had before the removal, because it was created as a used
  // member of a group.
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_ONLINE));
  EXPECT_EQ(pd->kernel_id, m.machine->kdriver().kernel_id_of("nvme0"));
}

// A drive whose controller is gone at start-up keeps the slot recorded when it was created, so its bay
// is lit (failure pattern) by slot, not by the unknown-slot road.
TEST(NvmePciDrive, MissingAtStartKeepsTheStoredSlot) {
  MachineScope m;
  auto led = std::make_shared<VorlaLedManager>(m.handle);
  auto cfg = pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0);
  const PCIAddress slot = make_pci_address(0, 0x3a, 0, 0);  // as recorded at creation
  cfg.set_backup_slot_domain(pci_domain(slot));
  // Packed the way the constructor unpacks it: bus 0x3a, device 0 and function 0 give 0x3A0000.
  cfg.set_backup_slot_bdf(pci_bus(slot) << 16 | pci_device(slot) << 8 | pci_function(slot));
  std::string err;
  // Unplugged before the drive is created, so the slot can only come from the stored
  // configuration.
  ASSERT_EQ(m.machine->unplug("nvme0", err), 0) << err;

  LogCapture log;
  auto pd = VorlaPhysicalDrive::create(m.handle, nullptr, nullptr, led, nullptr, cfg);
  ASSERT_TRUE(pd);
  ASSERT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  EXPECT_EQ(pd->slot_bdf, slot);
  EXPECT_EQ(pd->get_led_target().slot_bdf, slot);
  led->set_pd_led(pd->get_led_target(), vlapi::LP_FAILURE);
  // That line would mean the LED manager was given no slot; the next check wants the stored
  // address in the log instead.
  EXPECT_FALSE(log.contains("Set slot N/A LED"));
  EXPECT_TRUE(log.contains("(" + pci_addr_to_string(slot) + ")"));

  // A drive created before slots were recorded (no stored slot) has none.
  auto bare = VorlaPhysicalDrive::create(m.handle, nullptr, nullptr, led, nullptr,
                                         pd_config(vlapi::PDT_NVME_PCI, kNqn0, 1, vlapi::PDF_USED, 0));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(pci_address_is_none(bare->slot_bdf));
}

TEST(NvmePciDrive, UnpluggedControllerFailsResetAndLeaves) {
  MachineScope m;
  int queued = 0;
  // Replaces the process-wide hook with a counter, so no teardown really runs. It is restored at
  // the end for the tests that follow.
  drive_services().queue_teardown = [&](const std::shared_ptr<VorlaPhysicalDrive>&) { ++queued; };
  auto pd = m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0));
  std::string err;
  ASSERT_EQ(m.machine->unplug("nvme0", err), 0) << err;
  EXPECT_LT(pd->reset(), 0);
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  // The failed reset asks for the teardown exactly once.
  EXPECT_EQ(queued, 1);
  reset_drive_services();
}

TEST(NvmePciDrive, HungSmartFetchCountsAsRemoval) {
  auto clock = std::make_shared<platform::ManualClock>();
  // Installed before the machine and the drive, so the worker waits on this clock too. It is
  // destroyed after them, because locals go in reverse order. Time stands still unless advanced,
  // which keeps now valid for the checks below.
  platform::ScopedClock use(clock);
  MachineScope m;
  auto pd = std::dynamic_pointer_cast<NVMePCIDrive>(m.create(pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0)));
  ASSERT_TRUE(pd);
  EXPECT_TRUE(pd->smart_paused());  // fetching waits for the first reset
  ASSERT_EQ(pd->reset(), 0);
  EXPECT_FALSE(pd->smart_paused());
  const uint32_t now = NVMePCIDrive::monotonic_seconds();
  // One second below kSmartHangSeconds, then exactly on it: the limit itself already counts as a
  // hang.
  pd->set_smart_fetch_start_for_test(now - 60);
  EXPECT_FALSE(pd->check_smart());
  pd->set_smart_fetch_start_for_test(now - 61);
  EXPECT_TRUE(pd->check_smart());
  EXPECT_EQ(pd->state, uint32_t(vlapi::PDS_MISSING));
  // The state is checked before the fetch start, so the same hang is not reported a second time.
  EXPECT_FALSE(pd->check_smart());  // not usable any more
  pd->set_smart_fetch_start_for_test(0);
}

TEST(NvmePciDrive, DoorbellsAndQueuePairsForTheGpu) {
  MachineScope m;
  platform::gpu_sim_reset();
  (void)platform::nvml_init();
  auto gpu = GPUDevice::create(m.handle, 0);
  ASSERT_TRUE(gpu);
  std::shared_ptr<DMASpace> dma = DMASpace::create(m.handle, gpu);
  ASSERT_TRUE(dma);
  // The queue-pair table is shared by the process; entries left by another test would change what
  // reset_qps reports.
  reset_nvme_qp_table();
  auto pd = std::dynamic_pointer_cast<NVMePCIDrive>(VorlaPhysicalDrive::create(
      m.handle, dma, gpu, nullptr, nullptr, pd_config(vlapi::PDT_NVME_PCI, kNqn0, 0, vlapi::PDF_USED, 0)));
  ASSERT_TRUE(pd);
  // The checks below are about the mapped page; with forwarding, doorbell_map would stay empty.
  ASSERT_FALSE(pd->dblfwd);
  pd->setup_doorbell();
  const DmaAddr db = pd->doorbell_map();
  ASSERT_NE(db.phys, 0u);
  EXPECT_EQ(db.phys, pd->ctrl_info().bar0_phys + 4096);
  std::set<int> changed;
  pd->reset_qps(changed);
  // A drive's entries start at 65 times its kernel id and are used without gaps: kernel id 1 with
  // 4 queue pairs would change entries 65 to 68.
  const int first = pd->kernel_id * 65;
  ASSERT_EQ(changed.size(), pd->nrq);
  EXPECT_EQ(*changed.begin(), first);
  EXPECT_EQ(*changed.rbegin(), first + static_cast<int>(pd->nrq) - 1);
  const QueuePairDesc& q1 = nvme_qp_table()[first];
  EXPECT_EQ(q1.valid, 1);
  // I/O queues are numbered from 1, as NVMe keeps queue 0 for admin commands.
  EXPECT_EQ(q1.qid, 1);
  // Submission and completion doorbells alternate, so queue n rings at 2 * n strides into the
  // page: with a 4-byte stride, queue 1 is at offset 8.
  EXPECT_EQ(q1.sq_db_h, db.uva + 2 * pd->doorbell_stride());
  EXPECT_EQ(q1.cq_addr_p, dma->pd_cq_buffer(pd->kernel_id, 1, false).phys);

  // A drive that left keeps its mapping until the gpu thread tears it down.
  ASSERT_EQ(pd->hot_removed(), 0);
  // Cleared first, so an empty set shows that reset_qps touched no entry of the missing drive.
  changed.clear();
  pd->reset_qps(changed);
  EXPECT_TRUE(changed.empty());
  pd->teardown_doorbell();
  EXPECT_EQ(pd->doorbell_map().phys, 0u);
  // The address is gone from the drive while the unmap is still waiting in the GPU's queue; the
  // flush below carries it out.
  EXPECT_EQ(gpu->queued_unmaps().count(db.phys), 1u);
  gpu->flush_unmap_queue();
  // Released from user to used: the drive holds the DMA space and the GPU, and the simulator is
  // reset after all three are gone.
  pd.reset();
  dma.reset();
  gpu.reset();
  platform::gpu_sim_reset();
}

}  // namespace
}  // namespace vorla
