/*
 * Checks how a DMASpace maps the driver's pools and preallocated buffers, and what stays mapped
 * once the space is destroyed or its creation fails; two further tests cover processor brand
 * detection and share nothing with the fixture. start() builds a chain of fake driver, handle and
 * GPU device, and the DMA tests pass the last two to DMASpace::create. Failures and altered
 * records are set in the driver between start() and create(), because create() is what consumes
 * them. Results are read back through the getters, the driver's live maps and the captured log.
 */
#include "vorlaserver/gpu/dma_space.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/cpu.h"
#include "platform/gpu_sim.h"
#include "platform/nvml.h"
#include "platform/sanitizer.h"
#include "testing/gpu/gpu_test_support.h"
#include "vorlaserver/os/sysinfo.h"

namespace vorla {
namespace {

class DmaSpaceTest : public ::testing::Test {
 protected:
  void start(std::vector<uint8_t> nodes) {
    platform::gpu_sim_reset();
    (void)platform::nvml_init();
    driver_ = std::make_unique<test::FakeDmaDriver>(std::move(nodes));
    handle_ = driver_->open_handle();
    ASSERT_TRUE(handle_);
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
  }
  // Releases in reverse order of creation: the device was made from the handle, and the handle
  // from the driver.
  void TearDown() override {
    gpu_.reset();
    handle_.reset();
    driver_.reset();
    platform::gpu_sim_reset();
  }
  // Collects the indexes in ascending order, so the result compares directly with a sorted list;
  // -1 marks an entry with no offset.
  std::vector<int> set_offsets(const DMASpace& s) {
    std::vector<int> set;
    for (int i = 0; i < kAddrOffsEntries; ++i) {
      if (s.addr_offs()[i] != -1) set.push_back(i);
    }
    return set;
  }

  std::unique_ptr<test::FakeDmaDriver> driver_;
  std::shared_ptr<VorlaHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
};

TEST_F(DmaSpaceTest, OffsetsAreFilledPerNode) {
  struct Case {
    std::vector<uint8_t> nodes;
    // Node n fills entries n, 128 + n, 256 + n and 384 + n, so node 3 gives 3, 131, 259 and 387.
    std::vector<int> offsets;
  } cases[] = {{{0, 1}, {0, 1, 128, 129, 256, 257, 384, 385}}, {{3}, {3, 131, 259, 387}}};
  for (const auto& c : cases) {
    start(c.nodes);
    auto s = DMASpace::create(handle_, gpu_);
    ASSERT_TRUE(s);
    EXPECT_EQ(set_offsets(*s), c.offsets);
    const uint8_t n = c.nodes.back();
    const auto& pool = driver_->pool();
    // Each offset turns the pool's physical address into the view it names, and the views hold the bytes.
    const auto* table = reinterpret_cast<const uint64_t*>(pool.kern_tbl_phys[n] + s->addr_offs()[128 + n]);
    // Entry i of a table holds the address of the pool's 4096-byte page i: entry 1 is pool + 4096,
    // and entry 2 below is pool + 8192.
    EXPECT_EQ(table[1], pool.kern_pool_phys[n] + 4096);
    const auto* dtable = reinterpret_cast<const uint64_t*>(pool.gpu_tbl_phys[n] + s->addr_offs()[256 + n]);
    EXPECT_EQ(dtable[2], pool.gpu_pool_phys[n] + 8192);
    if (!platform::kOneViewPerRange) {
      EXPECT_NE(s->addr_offs()[n], s->addr_offs()[128 + n]);
    }
    s.reset();
    // The control page is the only range that outlives the space.
    auto live = driver_->live_maps();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live.begin()->first, driver_->prealloc().addr[0]);
    // start() runs once per case, so the fixture is torn down by hand here; the framework's own
    // call afterwards finds null pointers and resets them again harmlessly.
    TearDown();
  }
}

TEST_F(DmaSpaceTest, GettersFollowTheIndexRules) {
  start({0});
  auto s = DMASpace::create(handle_, gpu_);
  ASSERT_TRUE(s);
  const auto& rec = driver_->prealloc();
  EXPECT_EQ(s->ipc_page().phys, rec.addr[0]);
  EXPECT_EQ(s->pd_sq_buffer(0, 1, false).phys, rec.addr[1025]);
  // Index 2079 is the last of 32 * 65 = 2080 entries, which is why the pd_cq_buffer records begin
  // at 1025 + 2080 = 3105.
  EXPECT_EQ(s->pd_sq_buffer(31, 65, true).phys, rec.addr[1025 + 2079]);
  EXPECT_EQ(s->pd_cq_buffer(31, 65, false).phys, rec.addr[3105 + 2079]);
  EXPECT_EQ(s->dg_sq_buffer(0, 1).phys, rec.addr[1]);
  // Likewise 4 * 128 = 512 records from 1 put the next group at 513, and its last one at 1024.
  EXPECT_EQ(s->dg_cq_buffer(3, 128).phys, rec.addr[513 + 511]);
  EXPECT_EQ(s->pd_page(7).phys, rec.addr[5185 + 7]);
  // The dg pages follow 32 pd pages, so page 2 is at 5185 + 32 + 2.
  EXPECT_EQ(s->dg_page(2).phys, rec.addr[5185 + 34]);
  EXPECT_NE(s->dg_page(2).uva, 0u);
  if (!platform::kOneViewPerRange) {
    EXPECT_NE(s->dg_page(2).dptr, s->dg_page(2).uva);
  }
}

TEST_F(DmaSpaceTest, FailureOnTheSecondNodesGpuPoolReleasesEverythingMapped) {
  start({0, 1});
  driver_->fail_map_phys = driver_->pool().gpu_pool_phys[1];
  LogCapture log;
  EXPECT_FALSE(DMASpace::create(handle_, gpu_));
  EXPECT_TRUE(log.has_message("Failed to map GPU DMA pools from kernel"));
  EXPECT_TRUE(driver_->live_maps().empty());
  const auto& pool = driver_->pool();
  const auto order = driver_->unmap_order();
  EXPECT_EQ(order.size(), 3u);
  // Counts instead of comparing sequences: each earlier mapping must be undone exactly once, in
  // whatever order.
  for (uint64_t p : {pool.kern_pool_phys[0], pool.gpu_pool_phys[0], pool.kern_pool_phys[1]}) {
    EXPECT_EQ(std::count(order.begin(), order.end(), p), 1);
  }
}

TEST_F(DmaSpaceTest, FailureInThePreallocatedBuffersKeepsOnlyTheControlPage) {
  start({0});
  // Record 3024 lies well inside the 1025 to 3104 group, so many buffers are already mapped when
  // the failure comes.
  driver_->fail_map_phys = driver_->prealloc().addr[1025 + 1999];  // the 2000th drive submission buffer
  EXPECT_FALSE(DMASpace::create(handle_, gpu_));
  auto live = driver_->live_maps();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live.begin()->first, driver_->prealloc().addr[0]);
  EXPECT_EQ(gpu_->mapped_ranges().size(), 1u);
}

TEST_F(DmaSpaceTest, RequestFailuresAndBadRecords) {
  struct Case {
    bool fail_pool, fail_prealloc;
    uint32_t node_count;
    uint8_t node_id;
    const char* message;
  } cases[] = {
      {true, false, 1, 0, "Failed to get DMA pool from kernel"},
      {false, true, 1, 0, "Failed to get DMA addrs from kernel"},
      {false, false, 129, 0, "Invalid DMA pool record: 129 nodes"},
      {false, false, 1, 128, "Invalid DMA pool record: node id 128"},
  };
  for (const auto& c : cases) {
    start({0});
    driver_->fail_pool = c.fail_pool;
    driver_->fail_prealloc = c.fail_prealloc;
    // 129 nodes and node id 128 are each one past the limit, since an offset group has 128
    // entries, indexed 0 to 127.
    driver_->mutable_pool().node_count = c.node_count;
    driver_->mutable_pool().node_ids[0] = c.node_id;
    LogCapture log;
    EXPECT_FALSE(DMASpace::create(handle_, gpu_)) << c.message;
    EXPECT_TRUE(log.has_message(c.message)) << c.message;
    EXPECT_TRUE(driver_->live_maps().empty()) << c.message;
    TearDown();
  }
}

TEST(CpuBrand, ReadFromTheProcessor) {
  struct Brand : platform::Cpu {
    platform::CpuidRegs cpuid(uint32_t leaf, uint32_t) override {
      // Three 16-byte leaves make 48 characters plus a NUL. Leaf 0x80000003 copies from offset 16,
      // "-Core Processor"; the leaf must be 0x80000002 to 0x80000004 to stay inside the array.
      static const char text[49] = "AMD EPYC 7543 32-Core Processor";
      platform::CpuidRegs r;
      std::memcpy(&r, text + (leaf - 0x80000002u) * 16, 16);
      return r;
    }
  };
  // The processor object is shared by the whole process, so the previous one is put back at the
  // end; the checks between are non-fatal so that the restore is reached.
  auto before = platform::cpu();
  platform::set_cpu(std::make_shared<Brand>());
  EXPECT_EQ(cpu_brand_string(), "AMD EPYC 7543 32-Core Processor");
  EXPECT_TRUE(is_amd_server_cpu());
  EXPECT_FALSE(is_xeon_scalable_cpu());
  platform::set_cpu(before);
}

TEST(CpuBrand, ServerCpuTests) {
  struct Case {
    const char* brand;
    bool amd;
    bool xeon;
  } cases[] = {
      {"AMD Ryzen Threadripper PRO 3975WX 32-Cores", true, false},
      {"AMD EPYC 7543 32-Core Processor", true, false},
      {"Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", false, true},
      {"Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz", false, false},
      {"Intel(R) Xeon(R) Platinum 8480+", false, true},
      {"Intel(R) Xeon(R) Processor", false, false},
  };
  // The brand is passed as text, so the results do not depend on the machine. The two Xeon Gold
  // rows differ only in model and clock, showing that the family name alone does not decide.
  for (const auto& c : cases) {
    EXPECT_EQ(is_amd_server_brand(c.brand), c.amd) << c.brand;
    EXPECT_EQ(is_xeon_scalable_brand(c.brand), c.xeon) << c.brand;
  }
}

}  // namespace
}  // namespace vorla
