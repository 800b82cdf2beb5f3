// The NVMe data path through a logical unit: data round trips with unaligned buffers, PRP construction
// (direct pages, bounce pages, list pages), retried and do-not-retry statuses, ring limits, bus reset with
// commands in flight (late completions) and the in-flight counters.
#include <gtest/gtest.h>

#include <thread>

#include "blockport/blockport_internal.h"
#include "testing/blockport/harness.h"

namespace vorla::blockport::testing {
namespace {

class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.load(), 0);
    ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
  }
  void TearDown() override {
    EXPECT_EQ(m.port->double_completions(), 0u);
    EXPECT_EQ(m.gpu->freed_page_touches(), 0);
    EXPECT_EQ(m.drv->bad_frees(), 0);
  }
  void add_vd(uint8_t redundant, uint32_t direct_read, int vd = 0, uint64_t start = 0) {
    VdSpec s;
    s.vd = vd;
    s.start = start;
    s.blocks = 4096;
    s.shift = 9;
    s.redundant = redundant;
    s.direct_read = direct_read;
    ASSERT_EQ(m.create_vd(s), 0);
  }
  void cache(bool on, int vd = 0) {
    std::vector<uint8_t> list = {0, 0, 0, 0, 0x08, 0x0A, uint8_t(on ? 0x04 : 0x00), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Buffer b(list.size());
    std::memcpy(b.data(), list.data(), list.size());
    ASSERT_EQ(m.scsi(0, vd, cdb::mode_select6(true, 16), b.data(), 16).status(), 0x01);
  }
  DeviceExtension* de() { return static_cast<DeviceExtension*>(m.port->device_extension()); }
  void wait_idle() {
    for (int i = 0; i < 2000 && (de()->inflight.load() != 0 || m.drv->pages_in_use() != 0); ++i) {
      platform::clock().sleep_for(std::chrono::milliseconds(2));
    }
  }
  Machine m;
};

TEST_F(DataPathTest, WriteThenReadWithUnalignedBuffers) {
  add_vd(1, 0);
  struct Case {
    uint64_t lba;
    uint32_t blocks;
    size_t misalign;
  } cases[] = {{0, 1, 0}, {3, 2, 1}, {10, 3, 17}, {100, 8, 512}, {200, 64, 4095}, {1000, 512, 3}};
  uint32_t seed = 1;
  for (bool wb : {true, false}) {
    cache(wb);
    for (auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "lba " << c.lba << " blocks " << c.blocks << " wb " << wb);
      Buffer out(c.blocks * 4096ull, c.misalign);
      out.fill(seed++);
      ASSERT_EQ(m.port->write(0, 0, c.lba, c.blocks, out.data(), seed % 4).status(), 0x01);
      ASSERT_EQ(m.port->flush(0, 0).status(), 0x01);
      Buffer in(c.blocks * 4096ull, (c.misalign * 7) % 4096);
      ASSERT_EQ(m.port->read(0, 0, c.lba, c.blocks, in.data(), (seed + 1) % 4).status(), 0x01);
      EXPECT_EQ(in.bytes(), out.bytes());
      EXPECT_EQ(m.gpu->block(0, c.lba + c.blocks - 1),
                std::vector<uint8_t>(out.data() + (c.blocks - 1) * 4096ull, out.data() + c.blocks * 4096ull));
    }
  }
  wait_idle();
  EXPECT_EQ(m.drv->pages_in_use(), 0u);
  EXPECT_EQ(de()->inflight.load(), 0);
}

TEST_F(DataPathTest, AlignedReadOnRaid0UsesTheCallersPages) {
  add_vd(0, 1);
  Buffer b(8192);
  m.gpu->clear_seen();
  ASSERT_EQ(m.port->read(0, 0, 5, 2, b.data()).status(), 0x01);
  auto seen = m.gpu->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sqe.opc, nvme::kIoRead);
  EXPECT_EQ(seen[0].sqe.nsid, 1u);
  EXPECT_EQ(seen[0].sqe.prp1, to_phys(b.data()));
  EXPECT_EQ(seen[0].sqe.prp2, to_phys(b.data() + 4096));
  EXPECT_EQ(seen[0].sqe.cdw10, 5u);
  EXPECT_EQ(seen[0].sqe.cdw12, 1u);
  EXPECT_EQ(seen[0].sqe.cid, 0u);  // LUN 0, tag 0
}

TEST_F(DataPathTest, RedundantWriteBouncesWithAListPage) {
  add_vd(1, 1);
  cache(false);
  m.gpu->set_script([](const nvme::Sqe&, int, int) { return GpuAnswer{0, 0, true}; });
  Buffer b(12288);
  b.fill(3);
  auto p = m.port->start(0, 0, cdb::rw16(true, 40, 3), b.data(), 12288, 1);
  for (int i = 0; i < 1000 && m.gpu->held() == 0; ++i) platform::clock().sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(m.drv->pages_in_use(), 4u);  // 3 bounce pages and the list page
  auto seen = m.gpu->seen();
  ASSERT_FALSE(seen.empty());
  const auto& sqe = seen.back().sqe;
  EXPECT_EQ(sqe.opc, nvme::kIoWrite);
  EXPECT_EQ(sqe.prp2 & 0xFFF, 1u);  // NUMA node 0 + 1
  auto* list = reinterpret_cast<uint64_t*>(sqe.prp2 & ~0xFFFull);
  EXPECT_NE(list[0], 0u);
  EXPECT_NE(list[1], 0u);
  EXPECT_EQ(list[2], 0u);
  EXPECT_NE(sqe.prp1, to_phys(b.data()));
  m.gpu->release_held();
  EXPECT_EQ(m.port->wait(p).status(), 0x01);
  wait_idle();
  EXPECT_EQ(m.drv->pages_in_use(), 0u);
}

TEST_F(DataPathTest, RetriedStatusIsResubmittedFiveTimesThenBusy) {
  add_vd(0, 1);
  m.gpu->set_script([](const nvme::Sqe& s, int, int) {
    return GpuAnswer{s.opc == nvme::kIoRead ? nvme::make_status(0, 0x04, false) : uint16_t(0), 0, false};
  });
  Buffer b(4096);
  m.gpu->clear_seen();
  auto r = m.port->wait(m.port->start(0, 0, cdb::rw16(false, 1, 1), b.data(), 4096));
  EXPECT_EQ(r.status(), 0x05);
  EXPECT_EQ(r.scsi_status, 0x08);
  EXPECT_EQ(m.gpu->seen().size(), 6u);
  EXPECT_TRUE(m.port->log_contains("Got nvme status error code = 0x0009, Retry! \n"));
  wait_idle();
  EXPECT_EQ(de()->inflight.load(), 0);
}

// A do-not-retry failure completes at once with sense: illegal request, except that a medium error of the
// drives (an unrecovered read error, a write fault) reaches the host as a medium error.
TEST_F(DataPathTest, DoNotRetryStatusFailsAtOnceWithSense) {
  struct Case {
    uint8_t sct, sc;
    uint8_t key, asc;
    const char* log;
  };
  const Case cases[] = {{0, 0x04, 5, 0x20, "Got nvme status error code = 0x8009 \n"},
                        {2, 0x81, 3, 0x11, "Got nvme status error code = 0x8503 \n"},
                        {2, 0x80, 3, 0x0C, "Got nvme status error code = 0x8501 \n"}};
  add_vd(0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    m.gpu->set_script([c](const nvme::Sqe&, int, int) { return GpuAnswer{nvme::make_status(c.sct, c.sc, true), 0, false}; });
    Buffer b(4096);
    m.gpu->clear_seen();
    auto r = m.port->wait(m.port->start(0, 0, cdb::rw16(false, 1, 1), b.data(), 4096));
    EXPECT_EQ(r.srb_status, 0x84);
    EXPECT_EQ(r.scsi_status, 0x02);
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[2], c.key);
    EXPECT_EQ(r.sense[12], c.asc);
    EXPECT_EQ(m.gpu->seen().size(), 1u);
    EXPECT_TRUE(m.port->log_contains(c.log));
    wait_idle();
  }
}

TEST_F(DataPathTest, QueuePairLimitRefusesTheNextCommandButNotAFlush) {
  add_vd(0, 1);
  m.gpu->set_script([](const nvme::Sqe&, int, int) { return GpuAnswer{0, 0, true}; });
  Buffer b(4096 * 1017);
  std::vector<std::shared_ptr<sim::StorportSim::Pending>> pend;
  for (int i = 0; i < 1016; ++i) pend.push_back(m.port->start(0, 0, cdb::rw16(false, i, 1), b.data() + i * 4096ull, 4096, 2));
  for (int i = 0; i < 5000 && m.gpu->held() < 1016; ++i) platform::clock().sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(m.gpu->held(), 1016u);
  auto r = m.port->wait(m.port->start(0, 0, cdb::rw16(false, 2000, 1), b.data() + 1016 * 4096ull, 4096, 2));
  EXPECT_EQ(r.status(), 0x05);
  // The warning names the function that refused the command.
  EXPECT_TRUE(m.port->log_contains(
      "[WARN] VORLA: SrbCompletion: SubmitNvmeCommand: DG Queue[3] too full: sq_tail=1016, cq_head=0, inflight=1016\n"));
  auto flush = m.port->start(0, 0, cdb::sync10(), nullptr, 0, 2);
  for (int i = 0; i < 1000 && m.gpu->held() < 1017; ++i) platform::clock().sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(m.gpu->held(), 1017u);
  EXPECT_EQ(m.gpu->seen().back().sqe.opc, nvme::kIoFlush);
  m.gpu->release_held();
  for (auto& p : pend) EXPECT_EQ(m.port->wait(p).status(), 0x01);
  EXPECT_EQ(m.port->wait(flush).status(), 0x01);
  wait_idle();
  EXPECT_EQ(de()->inflight.load(), 0);
}

// One queue pair between two submitters and its poller: one submitter at the pair's limit is refused with a
// warning that shows the ring's tail and completion head, while forced submissions from another processor
// move the tail and the poller moves the head. The warning must read both as the submitters and the poller
// publish them (under ThreadSanitizer, scripts/tsan.sh, a race is reported otherwise).
TEST(QueuePairTest, TooFullWarningsBesideForcedSubmissionsAndThePoller) {
  Machine m;  // the kernel host the warnings and the clock go through
  ASSERT_EQ(m.load(), 0);
  auto* de = static_cast<DeviceExtension*>(m.port->device_extension());
  std::vector<uint8_t> sq(size_t(kRingDepth) * sizeof(nvme::Sqe)), cq(size_t(kRingDepth) * sizeof(nvme::Cqe));
  DgQueuePair qp;
  qp.qid = 9;
  qp.sq_va = sq.data();
  qp.cq_va = cq.data();
  qp.inflight.store(kSubmitLimit);
  // Completions of write-back commands nobody sent (an entry out of range): the poller takes and drops them.
  for (uint16_t i = 0; i < kRingDepth; ++i) {
    auto* cqe = reinterpret_cast<nvme::Cqe*>(cq.data()) + i;
    cqe->cid = kCidWriteBack | 0x3FFF;
    cqe->status = 1;
  }
  const nvme::Sqe sqe{};
  auto claim = [] { return uint8_t(SRB_STATUS_PENDING); };
  auto submit = [&](bool forced) { return PushSubmission(&qp, sqe, kSubmitLimit, forced, de, "t", "f", claim); };
  std::thread refused([&] {
    for (int i = 0; i < 200; ++i) EXPECT_EQ(submit(false), SRB_STATUS_BUSY);
  });
  std::thread forced([&] {
    for (int i = 0; i < 200; ++i) EXPECT_EQ(submit(true), SRB_STATUS_PENDING);
  });
  std::thread poller([&] {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(PollDgCplQueue(&qp, 64), 64u);
  });
  refused.join();
  forced.join();
  poller.join();
  EXPECT_TRUE(m.port->log_contains("DG Queue[9] too full: sq_tail="));
  EXPECT_EQ(uint16_t(qp.cq_head), 640u);
}

TEST_F(DataPathTest, BusResetWithCommandsInFlightAndLateCompletions) {
  add_vd(1, 0);
  m.gpu->set_script([](const nvme::Sqe&, int, int) { return GpuAnswer{0, 0, true}; });
  Buffer b(64 * 4096, 5);
  b.fill(9);
  std::vector<std::shared_ptr<sim::StorportSim::Pending>> reads;
  for (int i = 0; i < 8; ++i) {
    reads.push_back(m.port->start(0, 0, cdb::rw16(false, i * 4, 4), b.data() + i * 16384ull, 16384, i % 4));
  }
  // Write-back writes complete at once while their commands stay on the ring.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m.port->write(0, 0, 100 + i * 8, 8, b.data(), i % 4).status(), 0x01);
  }
  for (int i = 0; i < 2000 && m.gpu->held() < 12; ++i) platform::clock().sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(m.gpu->held(), 12u);
  size_t held_pages = m.drv->pages_in_use();
  EXPECT_GT(held_pages, 0u);
  EXPECT_TRUE(m.port->reset_bus());
  for (auto& p : reads) EXPECT_EQ(m.port->wait(p).status(), 0x0E);
  EXPECT_TRUE(m.port->log_contains("[ERROR] VORLA: virtual_miniport: BlockportResetBus: BlockportResetBus: PathId: 0\n"));
  // The aborted commands' pages stay out of the pool until the ring reports them.
  EXPECT_EQ(m.drv->pages_in_use(), held_pages);
  // The write-back commands are no host request: the reset leaves them in flight on the ring.
  EXPECT_EQ(de()->inflight.load(), 4);
  // New requests reuse the same tags; the late completions of the old commands must not complete them.
  m.gpu->set_script(nullptr);
  Buffer fresh(16384);
  auto late_victim = m.port->start(0, 0, cdb::rw16(false, 0, 4), fresh.data(), 16384, 0);
  m.gpu->release_held();
  EXPECT_EQ(m.port->wait(late_victim).status(), 0x01);
  wait_idle();
  EXPECT_EQ(m.drv->pages_in_use(), 0u);
  // Their late completions wrote the acknowledged data: nothing was lost, and the next flush succeeds.
  EXPECT_EQ(de()->inflight.load(), 0);
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x01);
}

TEST_F(DataPathTest, AllocatorFailureWaitsOnTheRetryList) {
  add_vd(1, 0);
  cache(false);
  m.drv->fail_alloc_after = 0;
  Buffer b(8192, 1);
  auto p = m.port->start(0, 0, cdb::rw16(true, 7, 2), b.data(), 8192, 1);
  platform::clock().sleep_for(std::chrono::milliseconds(20));
  m.drv->fail_alloc_after = -1;
  EXPECT_EQ(m.port->wait(p).status(), 0x01);
}

}  // namespace
}  // namespace vorla::blockport::testing
