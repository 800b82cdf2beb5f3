// The write-back cache: writes complete at once, overlapping requests keep their order behind the range
// locks, SYNCHRONIZE CACHE waits for the cached writes and an NVMe Flush, failures are reported by the
// next SYNCHRONIZE CACHE; the range-lock bitmap itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "blockport/blockport_internal.h"
#include "testing/blockport/harness.h"

namespace vorla::blockport::testing {
namespace {

class WriteBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m.load(), 0);
    ASSERT_EQ(m.create_dg(0, 1 << 20), 0);
    VdSpec s;
    s.blocks = 4096;
    s.shift = 9;
    s.redundant = 1;
    s.direct_read = 0;
    ASSERT_EQ(m.create_vd(s), 0);
  }
  void TearDown() override {
    EXPECT_EQ(m.port->double_completions(), 0u);
    EXPECT_EQ(m.gpu->freed_page_touches(), 0);
  }
  void hold_all() {
    m.gpu->set_script([](const nvme::Sqe&, int, int) { return GpuAnswer{0, 0, true}; });
  }
  void wait_held(size_t n) {
    for (int i = 0; i < 3000 && m.gpu->held() < n; ++i) platform::clock().sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(m.gpu->held(), n);
  }
  std::vector<nvme::Sqe> seen_of(uint8_t opc) {
    std::vector<nvme::Sqe> out;
    for (auto& s : m.gpu->seen()) {
      if (s.sqe.opc == opc) out.push_back(s.sqe);
    }
    return out;
  }
  Machine m;
};

TEST_F(WriteBackTest, WriteCompletesAtOnceAndSynchronizeCacheWaitsForIt) {
  hold_all();
  Buffer b(8 * 4096, 3);
  b.fill(1);
  EXPECT_EQ(m.port->write(0, 0, 16, 8, b.data(), 1).status(), 0x01);  // while the GPU holds the command
  wait_held(1);
  auto w = seen_of(nvme::kIoWrite);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].cid & 0x4000, 0x4000);  // a write-back command id
  auto flush = m.port->start(0, 0, cdb::sync10(), nullptr, 0, 2);
  platform::clock().sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(seen_of(nvme::kIoFlush).empty());  // no Flush before the cached write completed
  m.gpu->set_script(nullptr);
  m.gpu->release_held();
  EXPECT_EQ(m.port->wait(flush).status(), 0x01);
  ASSERT_EQ(seen_of(nvme::kIoFlush).size(), 1u);
  EXPECT_EQ(m.gpu->block(0, 23), std::vector<uint8_t>(b.data() + 7 * 4096, b.data() + 8 * 4096));
}

TEST_F(WriteBackTest, SynchronizeCacheWithNothingCachedFlushesAtOnce) {
  m.gpu->clear_seen();
  EXPECT_EQ(m.port->scsi(0, 0, cdb::sync16(), nullptr, 0).status(), 0x01);
  EXPECT_EQ(seen_of(nvme::kIoFlush).size(), 1u);
}

TEST_F(WriteBackTest, SeveralSynchronizeCacheWaitersAreAllIssued) {
  hold_all();
  Buffer b(4096);
  ASSERT_EQ(m.port->write(0, 0, 1, 1, b.data()).status(), 0x01);
  wait_held(1);
  std::vector<std::shared_ptr<sim::StorportSim::Pending>> flushes;
  for (int i = 0; i < 3; ++i) flushes.push_back(m.port->start(0, 0, cdb::sync10(), nullptr, 0, uint32_t(i)));
  platform::clock().sleep_for(std::chrono::milliseconds(10));
  m.gpu->set_script(nullptr);
  m.gpu->release_held();
  for (auto& f : flushes) EXPECT_EQ(m.port->wait(f).status(), 0x01);
  EXPECT_EQ(seen_of(nvme::kIoFlush).size(), 3u);
}

TEST_F(WriteBackTest, OverlappingWritesLandInOrder) {
  hold_all();
  Buffer a(8 * 4096);
  a.fill(11);
  Buffer c(2 * 4096, 9);
  c.fill(22);
  ASSERT_EQ(m.port->write(0, 0, 10, 8, a.data(), 0).status(), 0x01);
  wait_held(1);
  // The overlapping write is not cached: it waits for the first one's range.
  auto second = m.port->start(0, 0, cdb::rw16(true, 12, 2), c.data(), 8192, 1);
  // An overlapping read waits too.
  Buffer r(4096);
  auto read = m.port->start(0, 0, cdb::rw16(false, 13, 1), r.data(), 4096, 2);
  platform::clock().sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(seen_of(nvme::kIoWrite).size(), 1u);
  EXPECT_EQ(seen_of(nvme::kIoRead).size(), 0u);
  m.gpu->set_script(nullptr);
  m.gpu->release_held();
  EXPECT_EQ(m.port->wait(second).status(), 0x01);
  EXPECT_EQ(m.port->wait(read).status(), 0x01);
  auto writes = seen_of(nvme::kIoWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].cid & 0x4000, 0);  // written through
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x01);
  EXPECT_EQ(m.gpu->block(0, 12), std::vector<uint8_t>(c.data(), c.data() + 4096));
  EXPECT_EQ(m.gpu->block(0, 14), std::vector<uint8_t>(a.data() + 4 * 4096, a.data() + 5 * 4096));
}

TEST_F(WriteBackTest, OrderHoldsWhenTheCacheIsSwitchedOffWithWritesInFlight) {
  hold_all();
  Buffer a(4096);
  a.fill(5);
  ASSERT_EQ(m.port->write(0, 0, 50, 1, a.data(), 0).status(), 0x01);
  wait_held(1);
  std::vector<uint8_t> off = {0, 0, 0, 0, 0x08, 0x0A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Buffer ms(16);
  std::memcpy(ms.data(), off.data(), 16);
  ASSERT_EQ(m.scsi(0, 0, cdb::mode_select6(true, 16), ms.data(), 16).status(), 0x01);
  Buffer c(4096);
  c.fill(6);
  auto second = m.port->start(0, 0, cdb::rw16(true, 50, 1), c.data(), 4096, 1);
  platform::clock().sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen_of(nvme::kIoWrite).size(), 1u);
  m.gpu->set_script(nullptr);
  m.gpu->release_held();
  EXPECT_EQ(m.port->wait(second).status(), 0x01);
  EXPECT_EQ(m.gpu->block(0, 50), std::vector<uint8_t>(c.data(), c.data() + 4096));
}

TEST_F(WriteBackTest, DoNotRetryFailureIsReportedByTheNextSynchronizeCache) {
  m.gpu->set_script([](const nvme::Sqe& s, int, int) {
    return GpuAnswer{s.opc == nvme::kIoWrite ? nvme::make_status(2, 0x80, true) : uint16_t(0), 0, false};
  });
  Buffer b(4096);
  ASSERT_EQ(m.port->write(0, 0, 3, 1, b.data()).status(), 0x01);
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x04);
  // Write-back stays off for the drive: the next write goes through and reports the error itself.
  m.gpu->clear_seen();
  EXPECT_EQ(m.port->write(0, 0, 4, 1, b.data()).status(), 0x04);
  ASSERT_EQ(seen_of(nvme::kIoWrite).size(), 1u);
  EXPECT_EQ(seen_of(nvme::kIoWrite)[0].cid & 0x4000, 0);
}

TEST_F(WriteBackTest, RetriedFailureIsResubmittedUntilItSucceeds) {
  auto fails = std::make_shared<std::atomic<int>>(3);
  m.gpu->set_script([fails](const nvme::Sqe& s, int, int) {
    if (s.opc == nvme::kIoWrite && fails->fetch_sub(1) > 0) return GpuAnswer{nvme::make_status(0, 0x04, false), 0, false};
    return GpuAnswer{};
  });
  Buffer b(4096);
  b.fill(8);
  ASSERT_EQ(m.port->write(0, 0, 9, 1, b.data()).status(), 0x01);
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x01);
  EXPECT_EQ(seen_of(nvme::kIoWrite).size(), 4u);
  EXPECT_EQ(m.gpu->block(0, 9), std::vector<uint8_t>(b.data(), b.data() + 4096));
}

TEST_F(WriteBackTest, EndlessRetriedFailureIsGivenUpAndReported) {
  m.gpu->set_script([](const nvme::Sqe& s, int, int) {
    return GpuAnswer{s.opc == nvme::kIoWrite ? nvme::make_status(0, 0x04, false) : uint16_t(0), 0, false};
  });
  Buffer b(4096);
  ASSERT_EQ(m.port->write(0, 0, 9, 1, b.data()).status(), 0x01);
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x04);
  EXPECT_EQ(seen_of(nvme::kIoWrite).size(), size_t(kWbMaxSubmissions));
}

TEST_F(WriteBackTest, FailedWriteIsKeptAndWrittenOnceTheGroupTakesItAgain) {
  auto failing = std::make_shared<std::atomic<bool>>(true);
  m.gpu->set_script([failing](const nvme::Sqe& s, int, int) {
    const bool fail = s.opc == nvme::kIoWrite && failing->load();
    return GpuAnswer{fail ? nvme::make_status(2, 0x80, true) : uint16_t(0), 0, false};
  });
  Buffer b(4096);
  b.fill(6);
  ASSERT_EQ(m.port->write(0, 0, 12, 1, b.data()).status(), 0x01);
  // Until the acknowledged write is on the members, no flush succeeds, and a read of its block waits for it.
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x04);
  failing->store(false);
  Buffer r(4096);
  EXPECT_EQ(m.port->read(0, 0, 12, 1, r.data()).status(), 0x01);
  EXPECT_EQ(std::vector<uint8_t>(r.data(), r.data() + 4096), std::vector<uint8_t>(b.data(), b.data() + 4096));
  EXPECT_EQ(m.gpu->block(0, 12), std::vector<uint8_t>(b.data(), b.data() + 4096));
  EXPECT_EQ(m.port->flush(0, 0).status(), 0x01);
}

struct LockCase {
  uint64_t lba;
  uint32_t n;
  std::vector<std::pair<uint32_t, uint32_t>> words;  // (word index, mask)
};

TEST(RangeLock, RecordsPerWord) {
  auto bm = std::make_unique<RangeLockBitmap>();
  const LockCase cases[] = {
      {30, 8, {{0, 0xC0000000u}, {1, 0x3Fu}}},
      {0, 32, {{0, 0xFFFFFFFFu}}},
      {5, 1, {{0, 1u << 5}}},
      {64, 70, {{2, 0xFFFFFFFFu}, {3, 0xFFFFFFFFu}, {4, 0x3Fu}}},
      {(1ull << 28) + 3, 2, {{0, 0x18u}}},  // aliases modulo 2^28 blocks
  };
  for (const auto& c : cases) {
    RangeLockRecord rec[kLockRecords];
    uint32_t count = 0;
    ASSERT_TRUE(RangeLock(bm.get(), c.lba, c.n, rec, &count));
    ASSERT_EQ(count, c.words.size());
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(rec[i].word, &bm->words[c.words[i].first]);
      EXPECT_EQ(rec[i].mask, c.words[i].second);
    }
    EXPECT_TRUE(RangeTest(bm.get(), c.lba + c.n - 1, 1));
    RangeUnlock(rec, count);
    EXPECT_FALSE(RangeTest(bm.get(), c.lba, c.n));
  }
}

TEST(RangeLock, ConflictUnwindsAndEdgeCases) {
  auto bm = std::make_unique<RangeLockBitmap>();
  RangeLockRecord held[kLockRecords], rec[kLockRecords];
  uint32_t nheld = 0, count = 0;
  ASSERT_TRUE(RangeLock(bm.get(), 100, 4, held, &nheld));
  EXPECT_FALSE(RangeLock(bm.get(), 60, 42, rec, &count));  // overlaps block 100 in its third word
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(RangeTest(bm.get(), 60, 40));                // nothing of the failed lock stays set
  EXPECT_TRUE(RangeTest(bm.get(), 100, 1));
  RangeUnlock(held, nheld);
  EXPECT_TRUE(RangeLock(bm.get(), 7, 0, rec, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(RangeLock(nullptr, 7, 1, rec, &count));
  EXPECT_FALSE(RangeTest(nullptr, 7, 1));
  EXPECT_FALSE(RangeTest(bm.get(), 7, 0));
}

// ---- The retry thread's sleep ---------------------------------------------------------------------------
// With both lists empty the thread sleeps on its context's event without a timeout; the producer that
// pushes the next entry wakes it. These run the sleep on a thread of the test against a bare context.

struct RetryContext {
  RetryContext() { ctx.run.store(1); }
  ~RetryContext() {
    for (auto& list : ctx.retry_list) {
      while (list.pop() != nullptr) {
      }
    }
  }
  CpuPollContext ctx;
  RetryItem item;
};

TEST(RetrySleep, APushWakesTheParkedThread) {
  RetryContext r;
  std::atomic<int> answer{-1};
  std::thread t([&] { answer = RetryWaitForWork(&r.ctx) ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return r.ctx.retry_parked.load() == 1; }));
  PushRetry(&r.ctx, &r.item);
  t.join();
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(r.ctx.retry_parked.load(), 0);
  EXPECT_EQ(r.ctx.retry_list[0].depth() + r.ctx.retry_list[1].depth(), 1u);
}

TEST(RetrySleep, StoppingWakesTheParkedThread) {
  RetryContext r;
  std::thread t([&] { RetryWaitForWork(&r.ctx); });
  ASSERT_TRUE(Eventually([&] { return r.ctx.retry_parked.load() == 1; }));
  r.ctx.run.store(0);
  r.ctx.event.set();  // what stopping the retry threads does
  t.join();
  EXPECT_EQ(r.ctx.retry_parked.load(), 0);
}

// A push that lands after the thread marked itself parked but before it sleeps leaves the event set: the
// sleep ends at once instead of waiting for a push that already happened.
TEST(RetrySleep, APushBeforeTheSleepIsNotLost) {
  RetryContext r;
  r.ctx.retry_parked.store(1);
  PushRetry(&r.ctx, &r.item);
  SLIST_ENTRY* taken = r.ctx.retry_list[0].pop();
  if (taken == nullptr) taken = r.ctx.retry_list[1].pop();
  ASSERT_EQ(taken, static_cast<SLIST_ENTRY*>(&r.item));  // lists empty again, the event still set
  r.ctx.retry_parked.store(0);
  EXPECT_TRUE(RetryWaitForWork(&r.ctx));  // returns: the event was set by the push
}

// An entry waiting keeps the specified pacing: no sleep without timeout, the caller waits its interval.
TEST(RetrySleep, AnEntryWaitingKeepsTheRetryInterval) {
  RetryContext r;
  PushRetry(&r.ctx, &r.item);
  EXPECT_FALSE(RetryWaitForWork(&r.ctx));
  EXPECT_EQ(r.ctx.retry_parked.load(), 0);
  EXPECT_FALSE(r.ctx.event.signaled());  // nobody was parked: the push did not set the event
}

}  // namespace
}  // namespace vorla::blockport::testing
