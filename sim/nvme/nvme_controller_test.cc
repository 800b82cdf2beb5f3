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

class NvmeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorla_nvme_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::string err;
    pm_ = platform::PhysMem::open((dir_ / "physmem").string(), 32 << 20, true, err);
    ASSERT_TRUE(pm_) << err;
    cfg_.name = "nvme0";
    cfg_.nqn = "nqn.test:0";
    cfg_.serial = "SER0";
    cfg_.capacity = 8 << 20;
    cfg_.block_size = 512;
    ctrl_ = std::make_unique<NvmeController>(cfg_, (dir_ / "nvme0.img").string(), pm_, kPhysBase, &faults_);
    ASSERT_TRUE(ctrl_->start(err)) << err;
    host_ = std::make_unique<NvmeHost>(pm_, kPhysBase, kPhysBase + (1 << 20));
    ASSERT_TRUE(host_->enable(err)) << err;
    ASSERT_EQ(host_->open_own_queue(1), 0);
  }
  void TearDown() override {
    ctrl_.reset();
    std::filesystem::remove_all(dir_);
  }
  int write(uint64_t slba, const std::vector<uint8_t>& d) {
    nvme::Sqe c{};
    c.opc = nvme::kIoWrite;
    c.nsid = 1;
    c.cdw10 = static_cast<uint32_t>(slba);
    c.cdw11 = static_cast<uint32_t>(slba >> 32);
    c.cdw12 = static_cast<uint32_t>(d.size() / 512 - 1);
    return host_->io(c, const_cast<uint8_t*>(d.data()), static_cast<uint32_t>(d.size()), true);
  }
  int read(uint64_t slba, std::vector<uint8_t>& d) {
    nvme::Sqe c{};
    c.opc = nvme::kIoRead;
    c.nsid = 1;
    c.cdw10 = static_cast<uint32_t>(slba);
    c.cdw11 = static_cast<uint32_t>(slba >> 32);
    c.cdw12 = static_cast<uint32_t>(d.size() / 512 - 1);
    return host_->io(c, d.data(), static_cast<uint32_t>(d.size()), false);
  }
  std::vector<uint8_t> image_bytes(uint64_t off, size_t n) {
    std::ifstream f(dir_ / "nvme0.img", std::ios::binary);
    f.seekg(static_cast<std::streamoff>(off));
    std::vector<uint8_t> v(n);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n));
    return v;
  }

  std::filesystem::path dir_;
  std::shared_ptr<platform::PhysMem> pm_;
  NvmeControllerConfig cfg_;
  FaultTable faults_;
  std::unique_ptr<NvmeController> ctrl_;
  std::unique_ptr<NvmeHost> host_;
};

TEST_F(NvmeControllerTest, IdentifyReportsTheConfiguredController) {
  std::vector<uint8_t> d(4096);
  nvme::Sqe c{};
  c.opc = nvme::kAdminIdentify;
  c.cdw10 = nvme::kCnsController;
  ASSERT_EQ(host_->admin(c, d.data(), 4096, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&d[nvme::idctl::kSn]), 4), "SER0");
  EXPECT_STREQ(reinterpret_cast<char*>(&d[nvme::idctl::kSubnqn]), "nqn.test:0");
  c.cdw10 = nvme::kCnsNamespace;
  c.nsid = 1;
  ASSERT_EQ(host_->admin(c, d.data(), 4096, false), 0);
  uint64_t nsze;
  std::memcpy(&nsze, d.data(), 8);
  EXPECT_EQ(nsze, (8u << 20) / 512);
  EXPECT_EQ(d[nvme::idns::kLbaf + 2], 9);
  c.nsid = 2;
  EXPECT_EQ(nvme::status_sc(host_->admin(c, d.data(), 4096, false)), nvme::kScInvalidNamespace);
}

TEST_F(NvmeControllerTest, WriteLandsInTheImageAndReadsBack) {
  std::vector<uint8_t> w(16 * 512);  // 8 KiB over three pages when unaligned: exercises a PRP list
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(write(100, w), 0);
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
  nvme::DsmRange range{0, 8, 64};
  nvme::Sqe c{};
  c.opc = nvme::kIoDatasetMgmt;
  c.nsid = 1;
  c.cdw10 = 0;
  c.cdw11 = nvme::kDsmDeallocate;
  ASSERT_EQ(host_->io(c, &range, sizeof(range), true), 0);
  std::vector<uint8_t> r(w.size(), 1);
  ASSERT_EQ(read(64, r), 0);
  EXPECT_EQ(r, std::vector<uint8_t>(w.size(), 0));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "nvme0.img").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), cfg_.capacity);  // hole punched, size kept
}

TEST_F(NvmeControllerTest, OutOfRangeAccessIsRefusedAndTheImageKeepsItsSize) {
  std::vector<uint8_t> w(2 * 512, 1);
  int st = write(cfg_.capacity / 512 - 1, w);
  EXPECT_EQ(nvme::status_sc(st), nvme::kScLbaOutOfRange);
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
  c.prp1 = kPhysBase + (32ull << 20) + 4096;
  c.cdw12 = 0;
  std::memcpy(pm_->host(sq, 64), &c, 64);
  auto* db = reinterpret_cast<uint32_t*>(pm_->host(kPhysBase + nvme::sq_doorbell(2, 0), 4));
  std::atomic_ref<uint32_t>(*db).store(1);
  auto* cqe = reinterpret_cast<nvme::Cqe*>(pm_->host(cq, 16));
  for (int i = 0; i < 100000 && !nvme::status_phase(std::atomic_ref<uint16_t>(cqe->status).load()); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ASSERT_EQ(nvme::status_phase(cqe->status), 1);
  EXPECT_EQ(cqe->cid, 77);
  EXPECT_EQ(nvme::status_sc(cqe->status), nvme::kScDataTransferError);
  EXPECT_EQ(cqe->sqid, 2);
}

TEST_F(NvmeControllerTest, CompletionPhaseFlipsOnWrap) {
  // The own queue has 64 entries: 150 commands wrap it twice.
  std::vector<uint8_t> r(512);
  for (int i = 0; i < 150; ++i) ASSERT_EQ(read(i, r), 0) << i;
}

// A driver that takes the controller after another one (a new host on the same memory, as when a controller
// moves between drivers) starts from clean doorbells: no stale admin commands run, its own commands answer.
TEST_F(NvmeControllerTest, ReenabledControllerStartsWithCleanDoorbells) {
  std::vector<uint8_t> r(512);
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
  int st = read(15, r);
  EXPECT_EQ(nvme::status_sct(st), nvme::kSctMediaError);
  EXPECT_EQ(nvme::status_sc(st), 0x81);
  EXPECT_TRUE(nvme::status_dnr(st));
  EXPECT_EQ(read(21, r), 0);
  faults_.clear();
  ASSERT_TRUE(parse_fault_rule("nvme=write remove", rule, err)) << err;
  faults_.add(rule);
  std::atomic<bool> removed{false};
  ctrl_->set_removal_handler([&] { removed = true; });
  host_->set_timeout(std::chrono::milliseconds(300));
  EXPECT_EQ(write(0, std::vector<uint8_t>(512)), NvmeHost::kNoCompletion);
  EXPECT_EQ(ctrl_->state(), DriveState::kRemoved);
  // The handler runs on the controller's thread once it has let go of its lock, after the state changed.
  for (int i = 0; i < 10000 && !removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(removed);
  uint32_t cap;
  std::memcpy(&cap, pm_->host(kPhysBase, 4), 4);
  EXPECT_EQ(cap, 0xFFFFFFFFu);
}

TEST_F(NvmeControllerTest, WriteCacheFeature) {
  nvme::Sqe c{};
  c.opc = nvme::kAdminSetFeatures;
  c.cdw10 = nvme::kFeatVolatileWriteCache;
  c.cdw11 = 0;
  ASSERT_EQ(host_->admin(c, nullptr, 0, false), 0);
  EXPECT_FALSE(ctrl_->write_cache_enabled());
  c.opc = nvme::kAdminGetFeatures;
  uint32_t dw0 = 9;
  ASSERT_EQ(host_->admin(c, nullptr, 0, false, &dw0), 0);
  EXPECT_EQ(dw0, 0u);
}

}  // namespace
}  // namespace vorla::sim
