/*
 * Checks the descriptor builder on plain host vectors, then the whole upload against a simulated
 * GPU runtime and a fake DMA driver. The upload fixture builds driver, handle, device and DMA
 * space in that order for each test and takes them down in reverse. The host queue-pair table and
 * the simulator outlive a single test, so set-up resets both. Results are read back from device
 * variables by symbol name, and failures are provoked by making a chosen runtime call fail.
 */
#include "vorlaserver/gpu/gpu_resources.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu_runtime.h"
#include "platform/gpu_sim.h"
#include "platform/nvml.h"
#include "testing/gpu/gpu_test_support.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/gpu/gpu_modules.h"

namespace vorla {
namespace {

// ---- Queue-pair descriptors -----------------------------------------------------------------------------

struct QpBuffers {
  // The 0xAA fill lets a test tell bytes that were zeroed from bytes that were never touched.
  std::vector<uint8_t> db = std::vector<uint8_t>(4096, 0xAA);
  // Sized for the larger group queue plus 16 guard bytes, so clearing too much shows up as a
  // longer zeroed prefix.
  std::vector<uint8_t> sq = std::vector<uint8_t>(0x10000 + 16, 0xAA);
  std::vector<uint8_t> cq = std::vector<uint8_t>(0x4000 + 16, 0xAA);
  // Only the host address points at real memory. The device address lies 4 GiB above it and the
  // physical one is chosen by the test, so a descriptor field filled from the wrong address fails
  // its comparison.
  DmaAddr addr(std::vector<uint8_t>& v, uint64_t phys) {
    return DmaAddr{reinterpret_cast<uint64_t>(v.data()), reinterpret_cast<uint64_t>(v.data()) + 0x100000000ull, phys};
  }
};

// Because the buffers start non-zero, a count equal to the queue size proves both that the whole
// queue was cleared and that clearing stopped there.
size_t zeroed_prefix(const std::vector<uint8_t>& v) {
  size_t n = 0;
  while (n < v.size() && v[n] == 0) ++n;
  return n;
}

TEST(QueuePairDescTest, BuildsTheEntryByteForByte) {
  // Expected offsets are stride × 2 and stride × 3 for queue 1, so stride 16 gives 32 and 48. The
  // drive and group rows differ only in how much of each buffer is zeroed.
  struct Case {
    uint32_t stride;
    int kind;
    uint64_t sq_db, cq_db;
    size_t sq_zero, cq_zero;
  } cases[] = {
      {4, kQpKindDrive, 8, 12, 0x8000, 0x2000},
      {16, kQpKindDrive, 32, 48, 0x8000, 0x2000},
      {4, kQpKindGroup, 8, 12, 0x10000, 0x4000},
  };
  for (const auto& c : cases) {
    QpBuffers b;
    QueuePairDesc e;
    // Starting from 0xFF, as in the reset host table, shows that the builder writes the fields
    // checked below and leaves the reserved bytes alone.
    std::memset(&e, 0xFF, sizeof e);
    const DmaAddr db = b.addr(b.db, 0x300000000), sq = b.addr(b.sq, 0x300010000), cq = b.addr(b.cq, 0x300020000);
    ASSERT_EQ(init_queue_pair_desc(&e, 1, c.stride, db, sq, cq, c.kind), 0);
    EXPECT_EQ(e.qid, 1);
    EXPECT_EQ(e.sq_db_h, db.uva + c.sq_db);
    EXPECT_EQ(e.sq_db_d, db.dptr + c.sq_db);
    EXPECT_EQ(e.cq_db_h, db.uva + c.cq_db);
    EXPECT_EQ(e.cq_db_d, db.dptr + c.cq_db);
    EXPECT_EQ(e.sq_addr_p, sq.phys);
    EXPECT_EQ(e.sq_addr_d, sq.dptr);
    EXPECT_EQ(e.sq_addr_h, sq.uva);
    EXPECT_EQ(e.cq_addr_p, cq.phys);
    EXPECT_EQ(e.cq_addr_d, cq.dptr);
    EXPECT_EQ(e.cq_addr_h, cq.uva);
    // The OR is zero only if all four counters are zero.
    EXPECT_EQ(e.k_sq_pos | e.k_sq_aux | e.k_cq_pos | e.k_cq_wraps, 0u);
    EXPECT_EQ(e.valid, 1);
    EXPECT_EQ(e.reserved98, 0xFF);
    for (uint8_t x : e.reserved100) EXPECT_EQ(x, 0xFF);
    EXPECT_EQ(zeroed_prefix(b.sq), c.sq_zero);
    EXPECT_EQ(zeroed_prefix(b.cq), c.cq_zero);
    EXPECT_EQ(b.db[0], 0xAA);  // the doorbell page is the caller's to zero
  }
}

TEST(QueuePairDescTest, DoorbellOutsideThePageIsRefused) {
  QpBuffers b;
  QueuePairDesc e;
  std::memset(&e, 0xFF, sizeof e);
  LogCapture log;
  // Stride 32 (DSTRD 3) with queue 64: the completion doorbell would lie at 4128.
  EXPECT_EQ(init_queue_pair_desc(&e, 64, 32, b.addr(b.db, 1), b.addr(b.sq, 2), b.addr(b.cq, 3), kQpKindDrive), -22);
  // A refusal leaves the entry and the buffers exactly as they were.
  EXPECT_EQ(e.valid, 0xFF);
  EXPECT_EQ(b.sq[0], 0xAA);
  EXPECT_TRUE(log.contains("QP qid=64: doorbell offset 4128 outside the doorbell page"));
  // Queue 63 is the last that fits at this stride: its completion doorbell is at 32 × 127 = 4064
  // and ends at 4068.
  EXPECT_EQ(init_queue_pair_desc(&e, 63, 32, b.addr(b.db, 1), b.addr(b.sq, 2), b.addr(b.cq, 3), kQpKindDrive), 0);
}

TEST(QueuePairDescTest, TableIndexes) {
  // The values fit 65 slots per first argument with queue ids from 1: 31 × 65 + 0 = 2015 and 31 ×
  // 65 + 64 = 2079. The second range starts right after, with 128 slots each: 2080 + 3 × 128 + 127
  // = 2591.
  EXPECT_EQ(qp_pd_index(31, 1), 2015);
  EXPECT_EQ(qp_pd_index(31, 65), 2079);
  EXPECT_EQ(qp_dg_index(0, 1), 2080);
  EXPECT_EQ(qp_dg_index(3, 128), 2591);
}

// ---- Upload ---------------------------------------------------------------------------------------------

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::gpu_sim_reset();
    (void)platform::nvml_init();
    // The table is process-wide, so entries built by an earlier test would otherwise still read as
    // valid.
    reset_nvme_qp_table();
    // A single node with id 2, not 0, exposes code that confuses a node's position in the list
    // with its id.
    driver_ = std::make_unique<test::FakeDmaDriver>(std::vector<uint8_t>{2});
    handle_ = driver_->open_handle();
    gpu_ = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu_);
    space_ = DMASpace::create(handle_, gpu_);
    ASSERT_TRUE(space_);
  }
  void TearDown() override {
    // Device tables are released while the simulator still knows their allocations; its reset
    // comes last.
    free_gpu_paddr_tables();
    space_.reset();
    gpu_.reset();
    handle_.reset();
    driver_.reset();
    platform::gpu_sim_reset();
  }
  int upload() {
    const DMASpace& s = *space_;
    return upload_gpu_resources(&s.dma_pool(), s.addr_offs(), 0, s.bar1_window_dptr(), s.bar1_page_count(),
                                s.bar1_page_list(), s.bar1_prp_dptr(), s.bar1_p2p_dptr(), s.bar1_counter_pages());
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after a
  // failed read the caller gets the zero-initialised value.
  template <class T>
  T read_symbol(const char* name, size_t offset = 0) {
    T v{};
    EXPECT_EQ(platform::gpu_memcpy_from_symbol(&v, name, sizeof v, offset), platform::kGpuSuccess) << name;
    return v;
  }

  std::unique_ptr<test::FakeDmaDriver> driver_;
  std::shared_ptr<VorlaHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::unique_ptr<DMASpace> space_;
};

TEST_F(UploadTest, UploadsEveryResource) {
  ASSERT_EQ(upload(), 0);
  EXPECT_EQ(read_symbol<uint32_t>("dma_pool", 0), 1u);  // node count
  EXPECT_EQ(read_symbol<int64_t>("addr_offs", 2 * 8), space_->addr_offs()[2]);
  // Node 0 is absent from the fake driver, and its offset reads -1.
  EXPECT_EQ(read_symbol<int64_t>("addr_offs", 0), -1);
  QueuePairDesc e = read_symbol<QueuePairDesc>("nvme_qps", 77 * sizeof(QueuePairDesc));
  EXPECT_EQ(e.valid, 0xFF);
  EXPECT_EQ(e.sq_addr_p, ~uint64_t{0});
  // Only node 2 has page tables; each is a device copy of the pool's table.
  for (int n = 0; n < 128; ++n) {
    const auto k = read_symbol<const uint64_t*>("kern_paddr_tbls", n * 8);
    const auto g = read_symbol<const uint64_t*>("gpu_paddr_tbls", n * 8);
    EXPECT_EQ(k != nullptr, n == 2) << n;
    EXPECT_EQ(g != nullptr, n == 2) << n;
    if (n == 2) {
      // Entry 3 holds the address of the pool's fourth page, the base plus 3 × 4096 = 12288.
      EXPECT_EQ(k[3], driver_->pool().kern_pool_phys[2] + 3 * 4096);
      EXPECT_EQ(g[11], driver_->pool().gpu_pool_phys[2] + 11 * 4096);
    }
  }
  EXPECT_EQ(read_symbol<uint64_t>("bar1_paddr_base"), 0u);
  // A null list pointer is what upload_bar1 sends when the window has no pages.
  EXPECT_EQ(read_symbol<uint64_t*>("bar1_paddr_tbl"), nullptr);
  EXPECT_EQ(platform::gpu_sim_stats().launched_kernels, (std::vector<std::string>{"f81"}));
  // One kernel-pool and one GPU-pool table for node 2; a BAR1 page list would have been a third
  // allocation.
  EXPECT_EQ(platform::gpu_sim_stats().device_allocations, 2u);
  free_gpu_paddr_tables();
  EXPECT_EQ(platform::gpu_sim_stats().device_allocations, 0u);
}

TEST_F(UploadTest, EachFailureLogsFreesAndReports) {
  // The ordinal selects which call of that name fails, so the rows depend on the order of steps in
  // the upload: symbol copies 1 to 3 are the fixed tables, 4 and 5 the page-table pointers, 6 to
  // 11 the BAR1 values. Adding or moving a copy shifts the later numbers. The results are -EIO
  // (-5) and -ENOMEM (-12).
  struct Case {
    const char* call;
    int nth;
    const char* message;  // nullptr: no message of its own
    int result;
  } cases[] = {
      {"gpu_memcpy_to_symbol", 1, "Unable to copy VORLA_DMA_Pool to device memory", -5},
      {"gpu_memcpy_to_symbol", 2, "Unable to copy dmapool_paddr to device memory", -5},
      {"gpu_memcpy_to_symbol", 3, "Unable to copy nvme_qps to device memory", -5},
      {"gpu_malloc", 1, nullptr, -12},
      {"gpu_malloc", 2, nullptr, -12},
      {"gpu_memcpy", 2, nullptr, -5},
      {"gpu_memcpy_to_symbol", 4, "Unable to copy kern_apddr_tbls to device memory", -5},
      {"gpu_memcpy_to_symbol", 5, "Unable to copy gpu_apddr_tbls to device memory", -5},
      {"gpu_memcpy_to_symbol", 6, "Unable to copy bar1_paddr to device memory", -5},
      {"gpu_memcpy_to_symbol", 7, "Unable to copy bar1_base to device memory", -5},
      {"gpu_memcpy_to_symbol", 8, "Unable to copy bar1_pgnr to device memory", -5},
      {"gpu_memcpy_to_symbol", 9, "Unable to copy bar1_paddr_tbl to device memory", -5},
      {"gpu_memcpy_to_symbol", 10, "Unable to copy bar1_pdprp to device memory", -5},
      {"gpu_memcpy_to_symbol", 11, "Unable to copy bar1_pdp2p to device memory", -5},
      // A failed pool initialisation is an upload failure, not a success.
      {"gpu_launch_kernel", 1, nullptr, -5},
      {"gpu_device_synchronize", 1, nullptr, -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    // Drops the previous row's fault so that only this row's can fire.
    platform::gpu_sim_clear_faults();
    platform::gpu_sim_add_fault({c.call, c.nth, platform::kGpuErrorInvalidValue, 1});
    LogCapture log;
    EXPECT_EQ(upload(), c.result);
    if (c.message) {
      EXPECT_TRUE(log.has_message(c.message));
    }
    // Holds whichever step failed. When the second gpu_memcpy fails, for example, both node 2
    // tables are already allocated and must be released.
    EXPECT_EQ(platform::gpu_sim_stats().device_allocations, 0u);
  }
}

TEST_F(UploadTest, ChangedEntriesReachTheDevice) {
  ASSERT_EQ(upload(), 0);
  QueuePairDesc* table = nvme_qp_table();
  // The queue id only has to keep the doorbells inside the page: index 2080 gives 2080 % 128 + 1 =
  // 33, with its completion doorbell at 4 × 67 = 268. All three entries share the same buffers,
  // since only the descriptor bytes matter here.
  for (int i : {5, 2080, 2591}) {
    ASSERT_EQ(init_queue_pair_desc(&table[i], static_cast<uint16_t>(i % 128 + 1), 4, space_->dg_page(0),
                                   space_->dg_sq_buffer(0, 1), space_->dg_cq_buffer(0, 1), kQpKindGroup),
              0);
  }
  // The upload itself calls gpu_memcpy for the page tables, so the record is cleared before
  // checking that an empty set copies nothing.
  platform::gpu_sim_clear_calls();
  ASSERT_EQ(update_nvme_qps({}), 0);
  for (const auto& call : platform::gpu_sim_stats().calls) EXPECT_NE(call, "gpu_memcpy");
  ASSERT_EQ(update_nvme_qps({5, 2591}), 0);
  // Entries are 128 bytes apart, so index 5 is read at byte 640.
  EXPECT_EQ(read_symbol<QueuePairDesc>("nvme_qps", 5 * 128).valid, 1);
  const QueuePairDesc last = read_symbol<QueuePairDesc>("nvme_qps", 2591 * 128);
  EXPECT_EQ(std::memcmp(&table[2591], &last, 128), 0);
  EXPECT_EQ(read_symbol<QueuePairDesc>("nvme_qps", 2080 * 128).valid, 0xFF);  // built, not yet uploaded

  struct Case {
    const char* call;
    int error;
    const char* message;
  } cases[] = {{"gpu_get_symbol_address", platform::kGpuErrorInvalidSymbol, "Unable to get symbol address of RAIDCmd pool"},
               {"gpu_memcpy", platform::kGpuErrorInvalidValue, "cudaMemcpy launch error"}};
  for (const auto& c : cases) {
    // Index 2080 is valid and already built, so the -5 can only come from the injected fault.
    platform::gpu_sim_add_fault({c.call, 1, c.error, 1});
    LogCapture log;
    EXPECT_EQ(update_nvme_qps({2080}), -5);
    EXPECT_TRUE(log.has_message(c.message));
  }
}

}  // namespace
}  // namespace vorla
