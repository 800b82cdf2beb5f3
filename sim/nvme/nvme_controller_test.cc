/*
 * Runs an emulated controller and a host against each other inside one process, over a file-backed
 * physical memory space, and checks what the host sees and what ends up in the image file. The
 * fixture starts the controller with its poll thread, then enables the host, which opens queue 1
 * for ordinary reads and writes. Commands that need a hand-made data pointer go round the host's
 * buffer handling: the tests write the entry into a ring on queue 2, ring the doorbell and poll
 * the completion themselves. Results are judged by status words, by guest memory and by reading
 * the image through the file system.
 */
#include "sim/nvme/nvme_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sim/nvme/nvme_host.h"

namespace vorla::sim {
namespace {

using platform::kPhysBase;

// Layout of the 32 MiB space, as offsets from kPhysBase: register window at 0, the host's area
// from 1 MiB, the rings of queue 2 at 4 MiB, SGL segments at 6 MiB and SGL data at 8 MiB. A new
// region must keep clear of these.
class NvmeControllerTest : public ::testing::Test {
 protected:
  // The order matters: the controller needs the memory its window lies in, the host needs a
  // running controller to answer enable(), and queue 1 can only be created through an enabled
  // admin queue.
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate directories.
    dir_ = std::filesystem::temp_directory_path() / ("vorla_nvme_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::string err;
    pm_ = platform::PhysMem::open((dir_ / "physmem").string(), 32 << 20, true, err);
    ASSERT_TRUE(pm_) << err;
    cfg_.name = "nvme0";
    cfg_.nqn = "nqn.test:0";
    cfg_.serial = "SER0";
    // 8 MiB in blocks of 512 bytes gives 16384 blocks, so the last valid LBA is 16383.
    cfg_.capacity = 8 << 20;
    cfg_.block_size = 512;
    ctrl_ = std::make_unique<NvmeController>(cfg_, (dir_ / "nvme0.img").string(), pm_, kPhysBase, &faults_);
    ASSERT_TRUE(ctrl_->start(err)) << err;
    host_ = std::make_unique<NvmeHost>(pm_, kPhysBase, kPhysBase + (1 << 20));
    ASSERT_TRUE(host_->enable(err)) << err;
    ASSERT_EQ(host_->open_own_queue(1), 0);
  }
  // The controller goes before its directory is deleted, because its image lies in there.
  void TearDown() override {
    ctrl_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Returns the status of the host's I/O, 0 on success. The size of d must be a nonzero multiple
  // of 512, since the block count comes from it.
  int write(uint64_t slba, const std::vector<uint8_t>& d) {
    nvme::Sqe c{};
    c.opc = nvme::kIoWrite;
    c.nsid = 1;
    c.cdw10 = static_cast<uint32_t>(slba);
    c.cdw11 = static_cast<uint32_t>(slba >> 32);
    // The block count is zero based: 8192 bytes are 16 blocks, sent as 15.
    c.cdw12 = static_cast<uint32_t>(d.size() / 512 - 1);
    return host_->io(c, const_cast<uint8_t*>(d.data()), static_cast<uint32_t>(d.size()), true);
  }
  // The size of d on entry decides how many blocks are read; the same size rule as in write()
  // applies.
  int read(uint64_t slba, std::vector<uint8_t>& d) {
    nvme::Sqe c{};
    c.opc = nvme::kIoRead;
    c.nsid = 1;
    c.cdw10 = static_cast<uint32_t>(slba);
    c.cdw11 = static_cast<uint32_t>(slba >> 32);
    c.cdw12 = static_cast<uint32_t>(d.size() / 512 - 1);
    return host_->io(c, d.data(), static_cast<uint32_t>(d.size()), false);
  }
  // Goes through the file system and not through the controller, so it shows what was really
  // stored. Bytes beyond the end of the file stay zero in the result.
  std::vector<uint8_t> image_bytes(uint64_t off, size_t n) {
    std::ifstream f(dir_ / "nvme0.img", std::ios::binary);
    f.seekg(static_cast<std::streamoff>(off));
    std::vector<uint8_t> v(n);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
    return v;
  }

  // One command as given (its data pointer untouched) on a queue of the test's own; the status without
  // phase, or -1 when it did not complete.
  int raw(nvme::Sqe c) {
    // One page for each ring: 16 submission entries of 64 bytes take 1024 bytes, 16 completion
    // entries of 16 bytes take 256.
    const uint64_t sq = kPhysBase + (4 << 20), cq = sq + 4096;
    // Created on first use. The rings are cleared first because the poll below looks for phase 1,
    // and an old entry with that bit set would pass for a completion.
    if (!raw_queue_) {
      std::memset(pm_->host(sq, 8192), 0, 8192);
      if (host_->create_io_queue(2, sq, cq, 16) != 0) return -1;
      raw_queue_ = true;
    }
    c.cid = static_cast<uint16_t>(raw_tail_);
    std::memcpy(pm_->host(sq + raw_tail_ * 64, 64), &c, 64);
    // With one command in flight at a time and two rings of equal size, the completion lands at
    // the same index as the submission.
    auto* cqe = reinterpret_cast<nvme::Cqe*>(pm_->host(cq + raw_tail_ * 16, 16));
    raw_tail_ = (raw_tail_ + 1) % 16;
    // Taken before the flip below: the command in slot 15 still completes in the current pass, and
    // only the next one, in slot 0, expects the other phase.
    const uint16_t phase = raw_phase_;
    if (raw_tail_ == 0) raw_phase_ ^= 1;
    auto* db = reinterpret_cast<uint32_t*>(pm_->host(kPhysBase + nvme::sq_doorbell(2, 0), 4));
    // The tail is stored after the entry has been copied, so a controller that sees the new tail
    // finds a whole command in the slot.
    std::atomic_ref<uint32_t>(*db).store(raw_tail_);
    // Gives up after 100000 waits of at least 50 microseconds, which is five seconds or more.
    for (int i = 0; i < 100000; ++i) {
      const uint16_t st = std::atomic_ref<uint16_t>(cqe->status).load();
      if (nvme::status_phase(st) == phase) {
        // Hands the completion entry back. Without this the ring of 16 would count as full after
        // 15 completions and later commands would get no answer.
        auto* cq_db = reinterpret_cast<uint32_t*>(pm_->host(kPhysBase + nvme::cq_doorbell(2, 0), 4));
        std::atomic_ref<uint32_t>(*cq_db).store(raw_tail_);
        // Bit 0 is the phase; with it masked off, success is plain 0 in either pass.
        return st & 0xFFFE;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return -1;
  }

  std::filesystem::path dir_;
  std::shared_ptr<platform::PhysMem> pm_;
  NvmeControllerConfig cfg_;
  // Declared before ctrl_, which holds a bare pointer to it: members are destroyed in reverse
  // order, so the table outlives the controller.
  FaultTable faults_;
  std::unique_ptr<NvmeController> ctrl_;
  std::unique_ptr<NvmeHost> host_;
  bool raw_queue_ = false;
  uint32_t raw_tail_ = 0;
  // Phase expected in the current pass; the first pass over a cleared ring posts 1.
  uint16_t raw_phase_ = 1;
};

TEST_F(NvmeControllerTest, IdentifyReportsTheConfiguredController) {
  std::vector<uint8_t> d(4096);
  nvme::Sqe c{};
  c.opc = nvme::kAdminIdentify;
  c.cdw10 = nvme::kCnsController;
  ASSERT_EQ(host_->admin(c, d.data(), 4096, false), 0);
  // The serial number field is padded with spaces and has no terminator, so just its four leading
  // characters are compared. The NQN is null terminated and can be compared as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&d[nvme::idctl::kSn]), 4), "SER0");
  EXPECT_STREQ(reinterpret_cast<char*>(&d[nvme::idctl::kSubnqn]), "nqn.test:0");
  uint32_t sgls;
  std::memcpy(&sgls, &d[nvme::idctl::kSgls], 4);
  EXPECT_TRUE(nvme::sgls_bit_bucket(sgls));
  c.cdw10 = nvme::kCnsNamespace;
  c.nsid = 1;
  ASSERT_EQ(host_->admin(c, d.data(), 4096, false), 0);
  uint64_t nsze;
  std::memcpy(&nsze, d.data(), 8);
  EXPECT_EQ(nsze, (8u << 20) / 512);
  // Byte 2 of an LBA format holds the block size as a power of two: 9 means 512 bytes.
  EXPECT_EQ(d[nvme::idns::kLbaf + 2], 9);
  c.nsid = 2;
  EXPECT_EQ(nvme::status_sc(host_->admin(c, d.data(), 4096, false)), nvme::kScInvalidNamespace);
}

TEST_F(NvmeControllerTest, WriteLandsInTheImageAndReadsBack) {
  std::vector<uint8_t> w(16 * 512);  // 8 KiB over three pages when unaligned: exercises a PRP list
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(write(100, w), 0);
  // Checked before the read back, so that a controller which merely kept the data in memory would
  // not pass.
  EXPECT_EQ(image_bytes(100 * 512, w.size()), w);
  std::vector<uint8_t> r(w.size());
  ASSERT_EQ(read(100, r), 0);
  EXPECT_EQ(r, w);
  std::vector<uint8_t> big(64 * 1024, 0xAB);  // 16 pages: PRP list
  ASSERT_EQ(write(1000, big), 0);
  std::vector<uint8_t> rb(big.size());
  ASSERT_EQ(read(1000, rb), 0);
  EXPECT_EQ(rb, big);
}

TEST_F(NvmeControllerTest, DeallocateReadsBackZeros) {
  std::vector<uint8_t> w(8 * 512, 0x5C);
  ASSERT_EQ(write(64, w), 0);
  // One range: no attributes, 8 blocks, starting at LBA 64, just what was written above.
  nvme::DsmRange range{0, 8, 64};
  nvme::Sqe c{};
  c.opc = nvme::kIoDatasetMgmt;
  c.nsid = 1;
  // The number of ranges is zero based too, so 0 stands for one range.
  c.cdw10 = 0;
  c.cdw11 = nvme::kDsmDeallocate;
  ASSERT_EQ(host_->io(c, &range, sizeof(range), true), 0);
  // Filled with ones so that the zeros expected below must come from the read.
  std::vector<uint8_t> r(w.size(), 1);
  ASSERT_EQ(read(64, r), 0);
  EXPECT_EQ(r, std::vector<uint8_t>(w.size(), 0));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "nvme0.img").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), cfg_.capacity);  // hole punched, size kept
}

TEST_F(NvmeControllerTest, OutOfRangeAccessIsRefusedAndTheImageKeepsItsSize) {
  std::vector<uint8_t> w(2 * 512, 1);
  // Starts at the last block, 16383, and is two blocks long, so only its second block is out of
  // range.
  int st = write(cfg_.capacity / 512 - 1, w);
  EXPECT_EQ(nvme::status_sc(st), nvme::kScLbaOutOfRange);
  // The start is 2^64 - 2, and adding two blocks wraps to 0. A check that just compares start plus
  // count with the capacity would let it through.
  EXPECT_EQ(nvme::status_sc(write(~0ull - 1, w)), nvme::kScLbaOutOfRange);
  struct stat s {};
  ASSERT_EQ(::stat((dir_ / "nvme0.img").c_str(), &s), 0);
  EXPECT_EQ(static_cast<uint64_t>(s.st_size), cfg_.capacity);
}

TEST_F(NvmeControllerTest, PrpOutsidePhysicalMemoryGetsAnErrorNotACrash) {
  // A queue of our own whose SQE points data at an address past the end of the space.
  uint64_t sq = kPhysBase + (4 << 20), cq = sq + 4096;
  std::memset(pm_->host(sq, 8192), 0, 8192);
  ASSERT_EQ(host_->create_io_queue(2, sq, cq, 16), 0);
  nvme::Sqe c{};
  c.opc = nvme::kIoRead;
  c.nsid = 1;
  c.cid = 77;
  // The space is 32 MiB long, so this lies one page past its end.
  c.prp1 = kPhysBase + (32ull << 20) + 4096;
  c.cdw12 = 0;
  std::memcpy(pm_->host(sq, 64), &c, 64);
  auto* db = reinterpret_cast<uint32_t*>(pm_->host(kPhysBase + nvme::sq_doorbell(2, 0), 4));
  std::atomic_ref<uint32_t>(*db).store(1);
  auto* cqe = reinterpret_cast<nvme::Cqe*>(pm_->host(cq, 16));
  for (int i = 0; i < 100000 && !nvme::status_phase(std::atomic_ref<uint16_t>(cqe->status).load()); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // The loop above also ends when time runs out, so the phase is checked again before the other
  // fields are trusted.
  ASSERT_EQ(nvme::status_phase(cqe->status), 1);
  EXPECT_EQ(cqe->cid, 77);
  EXPECT_EQ(nvme::status_sc(cqe->status), nvme::kScDataTransferError);
  EXPECT_EQ(cqe->sqid, 2);
}

TEST_F(NvmeControllerTest, CompletionPhaseFlipsOnWrap) {
  // The own queue has 64 entries: 150 commands wrap it twice.
  std::vector<uint8_t> r(512);
  // 150 is two passes of 64 and 22 more, so the expected phase goes 1, 0, 1. A missed flip shows
  // up as a read that does not complete.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(read(i, r), 0) << i;
}

// A driver that takes the controller after another one (a new host on the same memory, as when a controller
// moves between drivers) starts from clean doorbells: no stale admin commands run, its own commands answer.
TEST_F(NvmeControllerTest, ReenabledControllerStartsWithCleanDoorbells) {
  std::vector<uint8_t> r(512);
  // These reads move the doorbells of queue 1 off zero, which gives the second host something
  // stale to run into.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(read(i, r), 0);
  host_->disable();
  host_ = std::make_unique<NvmeHost>(pm_, kPhysBase, kPhysBase + (1 << 20));
  std::string err;
  ASSERT_TRUE(host_->enable(err)) << err;
  ASSERT_EQ(host_->open_own_queue(1), 0);
  ASSERT_EQ(read(0, r), 0);
}

TEST_F(NvmeControllerTest, FaultRulesFailDelayAndRemove) {
  FaultRule rule;
  std::string err;
  ASSERT_TRUE(parse_fault_rule("nvme=read drive=nvme0 lba=10-20 error=0x281 dnr", rule, err)) << err;
  faults_.add(rule);
  std::vector<uint8_t> r(512);
  // LBA 15 lies inside the rule's range. In 0x281 the upper digit 2 is the status code type, media
  // error, and 0x81 is the status code.
  int st = read(15, r);
  EXPECT_EQ(nvme::status_sct(st), nvme::kSctMediaError);
  EXPECT_EQ(nvme::status_sc(st), 0x81);
  EXPECT_TRUE(nvme::status_dnr(st));
  // One block past the range of the rule, so it must succeed.
  EXPECT_EQ(read(21, r), 0);
  faults_.clear();
  ASSERT_TRUE(parse_fault_rule("nvme=write remove", rule, err)) << err;
  faults_.add(rule);
  std::atomic<bool> removed{false};
  ctrl_->set_removal_handler([&] { removed = true; });
  // The write below gets no completion, so a short timeout keeps the test from waiting out the
  // default one.
  host_->set_timeout(std::chrono::milliseconds(300));
  EXPECT_EQ(write(0, std::vector<uint8_t>(512)), NvmeHost::kNoCompletion);
  EXPECT_EQ(ctrl_->state(), DriveState::kRemoved);
  // The handler runs on the controller's thread once it has let go of its lock, after the state changed.
  for (int i = 0; i < 10000 && !removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(removed);
  uint32_t cap;
  // The first four bytes of the window, the low half of CAP, must read all ones, as they would
  // from a device gone from the bus.
  std::memcpy(&cap, pm_->host(kPhysBase, 4), 4);
  EXPECT_EQ(cap, 0xFFFFFFFFu);
}

TEST_F(NvmeControllerTest, WriteCacheFeature) {
  nvme::Sqe c{};
  c.opc = nvme::kAdminSetFeatures;
  c.cdw10 = nvme::kFeatVolatileWriteCache;
  // Bit 0 of this dword is the write cache enable, so 0 turns the cache off.
  c.cdw11 = 0;
  ASSERT_EQ(host_->admin(c, nullptr, 0, false), 0);
  EXPECT_FALSE(ctrl_->write_cache_enabled());
  c.opc = nvme::kAdminGetFeatures;
  // Starts nonzero so that the 0 checked below has to come from the completion.
  uint32_t dw0 = 9;
  ASSERT_EQ(host_->admin(c, nullptr, 0, false, &dw0), 0);
  EXPECT_EQ(dw0, 0u);
}


// ---- scatter gather lists -------------------------------------------------------------------------------
constexpr uint64_t kListPhys = kPhysBase + (6 << 20), kDataPhys = kPhysBase + (8 << 20);

nvme::SglDesc desc(uint8_t type, uint64_t addr, uint32_t len) {
  nvme::SglDesc d{};
  d.addr = addr;
  d.len = len;
  d.id = nvme::sgl_id(type);
  return d;
}

// A read or write of `sectors` 512-byte blocks at lba 0 whose data pointer is the SGL descriptor first.
nvme::Sqe sgl_command(uint8_t opc, uint32_t sectors, const nvme::SglDesc& first) {
  nvme::Sqe c{};
  c.opc = opc;
  c.flags = nvme::kPsdtSgl;
  c.nsid = 1;
  c.cdw12 = sectors - 1;
  // The 16-byte descriptor takes the place of both PRP entries: its address goes into the first,
  // its length and type into the second.
  c.prp1 = first.addr;
  c.prp2 = nvme::sgl_word2(first.len, nvme::sgl_type(first.id));
  return c;
}

TEST_F(NvmeControllerTest, SglReadMovesDataBlocksAndDiscardsBitBuckets) {
  std::vector<uint8_t> w(32 * 512);  // 16 KiB at lba 0
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 13 + 1);
  ASSERT_EQ(write(0, w), 0);
  // Starts the counts afresh so that the write above does not show in them.
  ctrl_->counters(true);
  auto* out = pm_->host(kDataPhys, 5 * 4096);
  auto part = [&](size_t off, size_t n) { return std::vector<uint8_t>(w.begin() + off, w.begin() + off + n); };
  auto at = [&](size_t page, size_t n) { return std::vector<uint8_t>(out + page * 4096, out + page * 4096 + n); };
  const std::vector<uint8_t> fill(4096, 0xEE);

  // Through a Last Segment: 4 KiB to page 0, 4 KiB discarded, 8 KiB to pages 2 and 3; page 1 untouched.
  std::memset(out, 0xEE, 5 * 4096);
  // The lengths add up to 4096 + 4096 + 8192 = 16384 bytes, exactly the 32 blocks read. The
  // discarded part still uses up source bytes, so page 2 receives the data from offset 8192.
  const nvme::SglDesc list[] = {desc(nvme::kSglDataBlock, kDataPhys, 4096), desc(nvme::kSglBitBucket, 0, 4096),
                                desc(nvme::kSglDataBlock, kDataPhys + 2 * 4096, 8192)};
  std::memcpy(pm_->host(kListPhys, sizeof list), list, sizeof list);
  ASSERT_EQ(raw(sgl_command(nvme::kIoRead, 32, desc(nvme::kSglLastSegment, kListPhys, sizeof list))), 0);
  EXPECT_EQ(at(0, 4096), part(0, 4096));
  EXPECT_EQ(at(1, 4096), fill);
  EXPECT_EQ(at(2, 8192), part(8192, 8192));
  NvmeStats s = ctrl_->counters(true);
  EXPECT_EQ(s.reads, 1u);
  EXPECT_EQ(s.bytes_read, 16384u);  // the drive read every block
  EXPECT_EQ(s.bytes_discarded, 4096u);

  // A chain (Segment, then Last Segment), a leading Bit Bucket and a list longer than the command.
  std::memset(out, 0xEE, 5 * 4096);
  // The first segment covers 1024 + 3072 bytes, the second 4096 more, and the third offers 8192 of
  // which the command's 24 blocks (12288 bytes) need only 4096. A segment descriptor's length
  // counts bytes of descriptors: 32 is two of them, 16 is one.
  const nvme::SglDesc first[] = {desc(nvme::kSglBitBucket, 0, 1024), desc(nvme::kSglDataBlock, kDataPhys, 3072),
                                 desc(nvme::kSglSegment, kListPhys + 4096, 32)};
  const nvme::SglDesc second[] = {desc(nvme::kSglDataBlock, kDataPhys + 4096, 4096),
                                  desc(nvme::kSglLastSegment, kListPhys + 8192, 16)};
  const nvme::SglDesc third[] = {desc(nvme::kSglDataBlock, kDataPhys + 3 * 4096, 8192)};
  std::memcpy(pm_->host(kListPhys, sizeof first), first, sizeof first);
  std::memcpy(pm_->host(kListPhys + 4096, sizeof second), second, sizeof second);
  std::memcpy(pm_->host(kListPhys + 8192, sizeof third), third, sizeof third);
  ASSERT_EQ(raw(sgl_command(nvme::kIoRead, 24, desc(nvme::kSglSegment, kListPhys, sizeof first))), 0);
  // The leading bucket swallowed the first 1024 bytes, so the buffer begins with source offset
  // 1024.
  EXPECT_EQ(at(0, 3072), part(1024, 3072));
  EXPECT_EQ(at(1, 4096), part(4096, 4096));
  EXPECT_EQ(at(3, 4096), part(8192, 4096));
  EXPECT_EQ(at(4, 4096), fill);  // past the command's 12 KiB
  EXPECT_EQ(ctrl_->counters(true).bytes_discarded, 1024u);

  // One Data Block in the data pointer itself; a write the same way lands in the image.
  std::memset(out, 0xEE, 4096);
  ASSERT_EQ(raw(sgl_command(nvme::kIoRead, 8, desc(nvme::kSglDataBlock, kDataPhys, 4096))), 0);
  EXPECT_EQ(at(0, 4096), part(0, 4096));
  std::memset(out, 0x42, 4096);
  ASSERT_EQ(raw(sgl_command(nvme::kIoWrite, 8, desc(nvme::kSglDataBlock, kDataPhys, 4096))), 0);
  EXPECT_EQ(image_bytes(0, 4096), std::vector<uint8_t>(4096, 0x42));
}

TEST_F(NvmeControllerTest, AControllerWithoutSglsSaysSoAndRefusesThem) {
  // The controller holds its own copy of the configuration, so changing sgl takes a new one. The
  // old pair is gone before the new controller is set on the same window and image.
  host_.reset();
  ctrl_.reset();
  cfg_.sgl = false;
  ctrl_ = std::make_unique<NvmeController>(cfg_, (dir_ / "nvme0.img").string(), pm_, kPhysBase, &faults_);
  std::string err;
  ASSERT_TRUE(ctrl_->start(err)) << err;
  host_ = std::make_unique<NvmeHost>(pm_, kPhysBase, kPhysBase + (1 << 20));
  ASSERT_TRUE(host_->enable(err)) << err;
  std::vector<uint8_t> d(4096);
  nvme::Sqe id{};
  id.opc = nvme::kAdminIdentify;
  id.cdw10 = nvme::kCnsController;
  ASSERT_EQ(host_->admin(id, d.data(), 4096, false), 0);
  uint32_t sgls;
  std::memcpy(&sgls, &d[nvme::idctl::kSgls], 4);
  EXPECT_EQ(sgls, 0u);
  // The same descriptor form is accepted in the test above; here the missing SGL support alone
  // makes it an invalid field.
  const int st = raw(sgl_command(nvme::kIoRead, 8, desc(nvme::kSglDataBlock, kDataPhys, 4096)));
  EXPECT_EQ(nvme::status_sc(static_cast<uint16_t>(st)), nvme::kScInvalidField);
}

TEST_F(NvmeControllerTest, MalformedSglsAreRefusedBeforeAnyData) {
  std::vector<uint8_t> w(8 * 512, 0x17);
  ASSERT_EQ(write(0, w), 0);
  // A pattern different from the 0x17 in the image, so that data moved in either direction would
  // show.
  std::memset(pm_->host(kDataPhys, 8192), 0x99, 8192);
  const uint64_t outside = kPhysBase + (32ull << 20);
  struct Case {
    const char* name;
    uint8_t opc;
    std::vector<nvme::SglDesc> list;  // at kListPhys, pointed at by a Last Segment unless first says otherwise
    uint8_t sc;
    uint8_t flags = nvme::kPsdtSgl;
  };
  // Each command is for 8 blocks, 4096 bytes. The bucket case adds up to that length, so its type
  // is the only thing wrong with it, while the short list covers just 2048 bytes.
  const Case cases[] = {
      {"bit bucket in a write", nvme::kIoWrite,
       {desc(nvme::kSglDataBlock, kDataPhys, 2048), desc(nvme::kSglBitBucket, 0, 2048)}, nvme::kScSglTypeInvalid},
      {"shorter than the command", nvme::kIoRead, {desc(nvme::kSglDataBlock, kDataPhys, 2048)},
       nvme::kScSglLengthInvalid},
      {"keyed data block", nvme::kIoRead, {desc(4, kDataPhys, 4096)}, nvme::kScSglTypeInvalid},
      {"segment before the end of a list", nvme::kIoRead,
       {desc(nvme::kSglLastSegment, kListPhys + 4096, 16), desc(nvme::kSglDataBlock, kDataPhys, 4096)},
       nvme::kScInvalidSglSegment},
      {"segment inside the last segment", nvme::kIoRead,
       {desc(nvme::kSglDataBlock, kDataPhys, 2048), desc(nvme::kSglSegment, kListPhys + 4096, 16)},
       nvme::kScInvalidSglSegment},
      {"data outside physical memory", nvme::kIoRead, {desc(nvme::kSglDataBlock, outside, 4096)},
       nvme::kScDataTransferError},
      {"sgl behind the metadata pointer", nvme::kIoRead, {desc(nvme::kSglDataBlock, kDataPhys, 4096)},
       nvme::kScInvalidField, 0x80},
  };
  // The cases run one after another on the same queue, so a refused command must also leave the
  // queue able to serve the next one.
  for (const Case& c : cases) {
    std::memcpy(pm_->host(kListPhys, c.list.size() * sizeof(nvme::SglDesc)), c.list.data(),
                c.list.size() * sizeof(nvme::SglDesc));
    const auto bytes = static_cast<uint32_t>(c.list.size() * sizeof(nvme::SglDesc));
    nvme::Sqe cmd = sgl_command(c.opc, 8, desc(nvme::kSglLastSegment, kListPhys, bytes));
    cmd.flags = c.flags;
    const int st = raw(cmd);
    EXPECT_EQ(nvme::status_sct(static_cast<uint16_t>(st)), nvme::kSctGeneric) << c.name;
    EXPECT_EQ(nvme::status_sc(static_cast<uint16_t>(st)), c.sc) << c.name;
    // Image and buffer are compared after every case, since a correct status alone would not show
    // that part of the data had already moved.
    EXPECT_EQ(image_bytes(0, w.size()), w) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(pm_->host(kDataPhys, 4096), pm_->host(kDataPhys, 4096) + 4096),
              std::vector<uint8_t>(4096, 0x99))
        << c.name;
  }
}

}  // namespace
}  // namespace vorla::sim
