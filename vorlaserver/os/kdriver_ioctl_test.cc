/*
 * Tests the request wrappers from two sides: the exact bytes they send, and the results and log
 * lines they give back. The RecorderTest cases put a scripted back end in place, call a wrapper
 * through the handle from SetUp and inspect the last request recorded. The KdriverIoctlTest cases
 * run the wrappers against a simulated machine, which answers by itself or with a fault injected
 * for one named request. Both fixtures depend on order: the back end or machine must be in place
 * before open_kernel_interface is called, because the handle is opened through it.
 */
#include "vorlaserver/os/kdriver_ioctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "blockport/blockport.h"
#include "sim/machine/machine.h"
#include "testing/sim/small_machine.h"
#include "vorlaserver/os/kdriver_dma.h"
#include "vorlaserver/os/miniport_service.h"
#include "testing/log_capture.h"
#include "wire/kdriver_records.h"

namespace vorla {
namespace {

using sim::FaultRule;
using sim::Machine;

// A control-device back end that records what is sent and answers as scripted: the exact bytes on the
// wire, which the machine's journal does not keep.
struct Recorder : platform::ControlBackend, std::enable_shared_from_this<Recorder> {
  // One request as it stood when it was sent. The input is a copy, so it outlives the caller's
  // buffer; of the output only the size is kept.
  struct Sent {
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t out_len;
  };
  std::vector<platform::ControlInterface> itfs;
  std::vector<std::string> opened;          // paths tried, in order
  // Paths that open accepts. A test makes a path fail by leaving it out of this list.
  std::vector<std::string> openable;
  std::vector<Sent> sent;
  // The default script returns an empty reply, which the wrappers take as success. A script gets
  // the output buffer and its size so that it can fill in a reply.
  std::function<platform::ControlReply(uint32_t, void*, uint32_t)> answer = [](uint32_t, void*, uint32_t) {
    return platform::ControlReply{};
  };

  // Holds a plain pointer, so the Recorder must outlive its devices. In the fixture h_ is declared
  // after rec_ and is therefore destroyed before it.
  struct Dev : platform::ControlDevice {
    Recorder* r;
    explicit Dev(Recorder* rec) : r(rec) {}
    platform::ControlReply send(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) override {
      auto* b = static_cast<const uint8_t*>(in);
      // The input is copied before the answer runs, because a service request passes one buffer as
      // both input and output and a script that fills the output would destroy the bytes under
      // test. A null input of length 0 gives an empty vector.
      r->sent.push_back({code, std::vector<uint8_t>(b, b + in_len), out_len});
      return r->answer(code, out, out_len);
    }
  };
  std::vector<platform::ControlInterface> list_interfaces() override { return itfs; }
  std::shared_ptr<platform::ControlDevice> open(const std::string& path, uint32_t& error) override {
    // Recorded before the path is judged, so refused attempts show up in the order too.
    opened.push_back(path);
    if (std::find(openable.begin(), openable.end(), path) == openable.end()) {
      // Access denied in Win32 terms; it comes back in the log as "Failed to CreateFile: 5".
      error = 5;
      return nullptr;
    }
    return std::make_shared<Dev>(this);
  }
  uint64_t subscribe(platform::NotificationHandler) override { return 0; }
  void unsubscribe(uint64_t) override {}
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = std::make_shared<Recorder>();
    rec_->itfs = {{"\\\\?\\root#b", true}};
    rec_->openable = {"\\\\?\\root#b"};
    platform::set_control_backend(rec_);
    h_ = open_kernel_interface();
    ASSERT_TRUE(h_);
  }
  // The back end is process-wide, so it is removed after each test to keep the next one from
  // reaching this Recorder.
  void TearDown() override { platform::set_control_backend(nullptr); }
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<VorlaHandle> h_;
};

// The interfaces are listed as b, a, a, yet a is tried first and just once even when it fails: the
// expected attempts are a, then b, so the order is sorted and duplicates are dropped.
TEST_F(RecorderTest, OpensTheFirstPathInUtf16OrderAndFallsBackToTheNext) {
  rec_->itfs = {{"\\\\?\\root#b", true}, {"\\\\?\\root#a", true}, {"\\\\?\\root#a", true}};
  rec_->opened.clear();
  rec_->openable = {"\\\\?\\root#a", "\\\\?\\root#b"};
  EXPECT_TRUE(open_kernel_interface());
  EXPECT_EQ(rec_->opened, (std::vector<std::string>{"\\\\?\\root#a"}));
  rec_->opened.clear();
  rec_->openable = {"\\\\?\\root#b"};
  EXPECT_TRUE(open_kernel_interface());
  EXPECT_EQ(rec_->opened, (std::vector<std::string>{"\\\\?\\root#a", "\\\\?\\root#b"}));
}

// Two ways to end without a handle. With no active interface nothing is opened and the error is
// 259 (no more items); with an active one that refuses, the error is the one open reported.
TEST_F(RecorderTest, InactiveInterfaceIsSkippedAndNeverOpened) {
  rec_->itfs = {{"\\\\?\\root#b", false}};
  rec_->opened.clear();
  LogCapture log;
  EXPECT_FALSE(open_kernel_interface());
  EXPECT_TRUE(rec_->opened.empty());
  EXPECT_TRUE(log.has("debug: Skip inactive interface"));
  EXPECT_TRUE(log.has("error: Failed to CreateFile: 259"));
  rec_->itfs = {{"\\\\?\\root#b", true}};
  rec_->openable.clear();
  log.clear();
  EXPECT_FALSE(open_kernel_interface());
  EXPECT_TRUE(log.has("debug: found path: \\\\?\\root#b"));
  EXPECT_TRUE(log.has("error: Failed to CreateFile: 5"));
}

// The third reply field marks a request that went pending, and it selects the failure text:
// GetOverlappedResult when pending, DeviceIoControl when refused at once. The number in brackets
// is the control code, and the two texts differ in the space after it, so the match is exact.
TEST_F(RecorderTest, KernelIoctlLogsByHowTheRequestFailed) {
  LogCapture log;
  rec_->answer = [](uint32_t, void*, uint32_t) { return platform::ControlReply{0, 0, true}; };
  EXPECT_TRUE(kernel_ioctl(h_->get(), IOCTL_GET_CPU_NR, nullptr, 0, nullptr, 0, nullptr));  // pending, then fine
  EXPECT_TRUE(log.lines().empty());
  rec_->answer = [](uint32_t, void*, uint32_t) { return platform::ControlReply{31, 0, true}; };
  EXPECT_FALSE(kernel_ioctl(h_->get(), IOCTL_GET_CPU_NR, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(log.has("error: [271436] GetOverlappedResult failed, error31"));
  rec_->answer = [](uint32_t, void*, uint32_t) { return platform::ControlReply{87, 0, false}; };
  EXPECT_FALSE(kernel_ioctl(h_->get(), IOCTL_MINIPORT_PROCESS_SERVICE_IRP, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(log.has("error: [315448]DeviceIoControl failed, error87"));
  EXPECT_EQ(kernel_last_error(), 87u);
}

// A 300-character NQN exceeds both fields. For the group request the record is 224 bytes of NQN
// plus a 4-byte group id, 228 in all.
TEST_F(RecorderTest, NqnFieldsAreCutAndTerminated) {
  std::string nqn(300, 'q');
  ASSERT_EQ(ioctl_pd_set_dg(h_, nqn, 3), 0);
  ASSERT_EQ(rec_->sent.back().in.size(), 228u);
  // Building the string from a char pointer stops at the first NUL, so a length of 223 also proves
  // that byte 223 is the terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec_->sent.back().in.data())), std::string(223, 'q'));
  int32_t dg;
  std::memcpy(&dg, rec_->sent.back().in.data() + 224, 4);
  EXPECT_EQ(dg, 3);
  ASSERT_EQ(ioctl_forcekmem_set(h_, nqn), 0);
  // This field has no terminator: a cut NQN fills all 223 bytes.
  EXPECT_EQ(rec_->sent.back().in, std::vector<uint8_t>(223, 'q'));
  ASSERT_EQ(ioctl_forcekmem_set(h_, "nqn.x"), 0);
  EXPECT_EQ(rec_->sent.back().in.size(), 223u);
  // "nqn.x" takes bytes 0 to 4, so byte 5 is the first of the zero fill.
  EXPECT_EQ(rec_->sent.back().in[5], 0);
}

// The reply fills the whole buffer with no NUL, so the wrapper must stop at the buffer's size
// instead of reading on.
TEST_F(RecorderTest, DriverVersionOfSixtyFourBytesWithoutNul) {
  rec_->answer = [](uint32_t, void* out, uint32_t n) {
    std::memset(out, 'v', n);
    return platform::ControlReply{0, n, false};
  };
  std::string v;
  ASSERT_EQ(ioctl_get_driver_version(h_, v), 0);
  EXPECT_EQ(v, std::string(64, 'v'));
  EXPECT_EQ(rec_->sent.back().out_len, 64u);
}

TEST_F(RecorderTest, InternalIoShapes) {
  std::vector<uint8_t> data(4096, 0xAB);
  PciInternalIoRequest r{};
  r.pd_id = 1;
  r.kernel_id = 2;
  r.op = PciInternalIoRequest::kWrite;
  // The record carries the buffer's address as an integer and owns nothing, so data must stay
  // alive across the calls below.
  r.buffer = reinterpret_cast<uint64_t>(data.data());
  r.offset = 8192;
  r.length = 4096;
  ASSERT_EQ(ioctl_pci_internal_io(h_, &r), 0);
  // A write is the 40-byte header with the data right behind it, 4136 bytes here, so index 40 is
  // the first data byte.
  ASSERT_EQ(rec_->sent.back().in.size(), 40u + 4096u);
  EXPECT_EQ(rec_->sent.back().in[40], 0xAB);
  EXPECT_EQ(rec_->sent.back().out_len, 0u);
  r.op = PciInternalIoRequest::kRead;
  // A read of length 0 still sends its header and asks for no output.
  r.length = 0;
  ASSERT_EQ(ioctl_pci_internal_io(h_, &r), 0);
  EXPECT_EQ(rec_->sent.back().in.size(), 40u);
  EXPECT_EQ(rec_->sent.back().out_len, 0u);
  r.op = PciInternalIoRequest::kFlush;
  // The length is set back to 4096 to show that the operation, not the length, decides whether
  // data is attached.
  r.length = 4096;
  ASSERT_EQ(ioctl_pci_internal_io(h_, &r), 0);
  EXPECT_EQ(rec_->sent.back().in.size(), 40u);
  EXPECT_EQ(rec_->sent.back().out_len, 0u);
}

// A resume word makes a 24-byte envelope: code (4), length (4), payload (8) and zero tail (8). The
// same size is offered as output.
TEST_F(RecorderTest, ServiceEnvelopes) {
  ASSERT_EQ(ioctl_vd_resume(h_, make_resume_word(make_vd_key(1, 3), true)), 0);
  const auto& s = rec_->sent.back();
  EXPECT_EQ(s.code, IOCTL_MINIPORT_PROCESS_SERVICE_IRP);
  ASSERT_EQ(s.in.size(), 24u);
  EXPECT_EQ(s.out_len, 24u);
  uint32_t code, len;
  uint64_t word;
  std::memcpy(&code, s.in.data(), 4);
  std::memcpy(&len, s.in.data() + 4, 4);
  std::memcpy(&word, s.in.data() + 8, 8);
  EXPECT_EQ(code, IOCTL_VD_RESUME);
  EXPECT_EQ(len, 8u);
  // Key (1, 3) packs to (1 << 16) | 3 = 65539, and the true flag sets bit 32 above it.
  EXPECT_EQ(word, (1ull << 32) | (1u << 16) | 3u);
  EXPECT_EQ(std::vector<uint8_t>(s.in.begin() + 16, s.in.end()), std::vector<uint8_t>(8, 0));
  struct Case {
    std::function<int()> send;
    uint32_t code, len;
  };
  DgCreateRequest dg{};
  dg.capacity = 1234;
  dg.dg_id = 1;
  // Filled with a pattern so that a change to the record would show in the check after the loop.
  auto vd = std::make_unique<VdCreateRecord>();
  std::memset(vd.get(), 0x11, sizeof(*vd));
  const Case cases[] = {
      {[&] { return ioctl_dg_create(h_, &dg); }, IOCTL_DG_CREATE, 16},
      {[&] { return ioctl_dg_destroy(h_, 2); }, IOCTL_DG_DESTROY, 4},
      {[&] { return ioctl_vd_create(h_, vd.get()); }, IOCTL_VD_CREATE, 392},
      {[&] { return ioctl_vd_destroy(h_, make_vd_key(0, 1)); }, IOCTL_VD_DESTROY, 4},
      {[&] { return ioctl_dg_reset(h_, 3); }, IOCTL_DG_RESET, 4},
  };
  // The miniport writes into the envelope; the caller's records stay as they were.
  rec_->answer = [](uint32_t, void* out, uint32_t n) {
    // Overwrites the whole envelope, which is also the input buffer; the checks below still hold
    // because Recorder stored its copy first.
    std::memset(out, 0xEE, n);
    return platform::ControlReply{0, n, true};
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.send(), 0);
    // Fetched anew after each send, since adding to the vector may move its elements and leave
    // older references dangling.
    const auto& e = rec_->sent.back();
    // The overhead is 16 bytes whatever the payload: 20 bytes for a 4-byte id, 408 for the
    // 392-byte drive record.
    ASSERT_EQ(e.in.size(), c.len + 16u);
    std::memcpy(&code, e.in.data(), 4);
    std::memcpy(&len, e.in.data() + 4, 4);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(std::vector<uint8_t>(e.in.end() - 8, e.in.end()), std::vector<uint8_t>(8, 0));
  }
  EXPECT_EQ(dg.capacity, 1234u);
  EXPECT_EQ(vd->dg_id, 0x11111111);
}

// Against the simulated machine: results and failure lines of each wrapper.
class KdriverIoctlTest : public ::testing::Test {
 protected:
  // The miniport is set before the machine is installed, and the handle is opened last. The
  // virtual cfg() call reaches a derived fixture's version because SetUp runs after construction.
  void SetUp() override {
    std::string err;
    m_ = Machine::create(dir_.str(), cfg(), err);
    ASSERT_TRUE(m_) << err;
    m_->set_miniport(blockport::DriverEntry);
    m_->install_in_process();
    h_ = open_kernel_interface();
    ASSERT_TRUE(h_);
  }
  // The handle is let go before the machine stops. The null check matters because TearDown also
  // runs when SetUp failed to create the machine.
  void TearDown() override {
    h_.reset();
    if (m_) m_->stop();
  }
  virtual sim::MachineConfig cfg() { return sim::small_machine_config(); }
  // Adds one rule written as text, such as "ioctl=IOCTL_FREE_ID error=31". A failed ASSERT leaves
  // just this helper, so the calling test goes on, already marked as failed.
  void fault(const std::string& text) {
    FaultRule r;
    std::string err;
    ASSERT_TRUE(sim::parse_fault_rule(text, r, err)) << err;
    m_->faults().add(r);
  }
  // Declared before m_ so that the directory is removed after the fixture has released its
  // machine.
  sim::TempDir dir_{"kioctl"};
  std::shared_ptr<Machine> m_;
  std::shared_ptr<VorlaHandle> h_;
};

TEST_F(KdriverIoctlTest, SuccessfulRequests) {
  EXPECT_EQ(ioctl_get_cpu_nr(h_), 4);
  std::string v;
  EXPECT_EQ(ioctl_get_driver_version(h_, v), 0);
  EXPECT_EQ(v, "1.0.0.1");
  NvmeCtrlInfo info{};
  std::strcpy(info.nqn, "nqn.2026-01.com.ostrana:test0");
  // Must come before the firmware, reset and dealloc requests, which use the kernel_id and
  // io_queues that this reply fills in.
  EXPECT_EQ(ioctl_pci_nvme_query(h_, &info), 0);
  EXPECT_EQ(ioctl_pd_set_dg(h_, "nqn.2026-01.com.ostrana:test0", 1), 0);
  int id = ioctl_alloc_id(h_);
  EXPECT_GT(id, 0);
  EXPECT_EQ(ioctl_free_id(h_, static_cast<uint32_t>(id)), 0);
  DblfwSetupRequest fw{info.kernel_id, info.io_queues, 0};
  EXPECT_EQ(ioctl_dblfw_setup(h_, &fw), 0);
  EXPECT_EQ(ioctl_dblfw_clear(h_, info.kernel_id), 0);
  EXPECT_EQ(ioctl_pci_nvme_reset(h_, 0, info.kernel_id), 0);
  EXPECT_EQ(ioctl_pci_nvme_dealloc(h_, info.kernel_id), 0);
  EXPECT_EQ(ioctl_forcekmem_set(h_, "nqn.2026-01.com.ostrana:test0"), 0);
  EXPECT_EQ(os_dm_remove("dg0vd1"), -130);
  // The DMA wrappers map real ranges of the shared memory.
  auto pool = std::make_unique<KernDmaPool>();
  ASSERT_EQ(ioctl_get_dma_pool(h_, pool.get()), 0);
  uint64_t va = ioctl_map_range(h_, pool->kern_pool_phys[0], 8192);
  ASSERT_NE(va, 0u);
  std::memset(reinterpret_cast<void*>(va), 0x3C, 8192);
  // Reads through the machine's own view of physical memory, one 4096-byte page into the range, so
  // it shows that the mapping reaches the second page as well.
  EXPECT_EQ(*m_->phys_mem()->host(pool->kern_pool_phys[0] + 4096, 1), 0x3C);
  EXPECT_TRUE(ioctl_unmap_range(h_, pool->kern_pool_phys[0], va, 8192));
}

// Runs a table of wrappers with the same injected error 31. An empty line in a case means that the
// wrapper logs nothing itself. Service requests are matched by the code inside their envelope,
// though they all travel under one control code.
TEST_F(KdriverIoctlTest, InjectedFailuresGiveTheFailureLineAndResult) {
  struct Case {
    const char* code;
    std::function<int()> call;
    int result;
    std::string line;
  };
  NvmeCtrlInfo info{};
  std::strcpy(info.nqn, "nqn.2026-01.com.ostrana:test0");
  DblfwSetupRequest fw{0, 65, 0};
  PciInternalIoRequest io{};
  std::string v;
  DgCreateRequest dg{};
  const Case cases[] = {
      {"IOCTL_PCI_NVME_QUERY", [&] { return ioctl_pci_nvme_query(h_, &info); }, -5, ""},
      {"IOCTL_PCI_NVME_DEALLOC", [&] { return ioctl_pci_nvme_dealloc(h_, 0); }, -5,
       "IOCTL_PCI_NVME_DEALLOC with error 31"},
      {"IOCTL_PCI_NVME_RESET", [&] { return ioctl_pci_nvme_reset(h_, 0, 0); }, -5,
       "IOCTL_PCI_NVME_RESET with error 31"},
      {"IOCTL_ALLOC_ID", [&] { return ioctl_alloc_id(h_); }, -5, "Failed to alloc ID"},
      {"IOCTL_FREE_ID", [&] { return ioctl_free_id(h_, 9); }, -5, "Failed to free ID"},
      {"IOCTL_BLK_DESTROY", [&] { return ioctl_blk_destroy(h_, 9); }, -5, "IOCTL_BLK_DESTROY with error 31"},
      {"IOCTL_BLK_RESET", [&] { return ioctl_blk_reset(h_, 0, 9); }, -5, "IOCTL_BLK_RESET with error 31"},
      {"IOCTL_GET_CPU_NR", [&] { return ioctl_get_cpu_nr(h_); }, -5, "Failed to get cpu nr\n"},
      {"IOCTL_DBLFW_SETUP", [&] { return ioctl_dblfw_setup(h_, &fw); }, -5, "IOCTL_DBLFW_SETUP with error 31"},
      {"IOCTL_DBLFW_CLEAR", [&] { return ioctl_dblfw_clear(h_, 0); }, -5, "IOCTL_DBLFW_CLEAR with error 31"},
      {"IOCTL_GET_DRIVER_VERSION", [&] { return ioctl_get_driver_version(h_, v); }, -5,
       "IOCTL_GET_DRIVER_VERSION with error 31"},
      {"IOCTL_FORCEKMEM_SET", [&] { return ioctl_forcekmem_set(h_, "n"); }, -5, "IOCTL_FORCEKMEM_SET with error 31"},
      {"IOCTL_PCI_INTERNAL_IO", [&] { return ioctl_pci_internal_io(h_, &io); }, -5,
       "IOCTL_PCI_INTERNAL_IO with error 31"},
      {"IOCTL_PD_SET_DG", [&] { return ioctl_pd_set_dg(h_, "n", 0); }, -5, "IOCTL_PD_SET_DG with error 31"},
      {"IOCTL_PCI_NVME_CTRLER_DISABLE", [&] { return ioctl_pci_nvme_ctrler_disable(h_, 0); }, -5,
       "IOCTL_PCI_NVME_CTRLER_DISABLE with error 31"},
      {"IOCTL_DG_CREATE", [&] { return ioctl_dg_create(h_, &dg); }, -5, "IOCTL_DG_CREATE with error 31"},
      {"IOCTL_DG_DESTROY", [&] { return ioctl_dg_destroy(h_, 0); }, -5, "IOCTL_DG_DESTROY with error 31"},
      {"IOCTL_VD_DESTROY", [&] { return ioctl_vd_destroy(h_, 0); }, -5, "IOCTL_VD_DESTROY with error 31"},
      {"IOCTL_VD_RESUME", [&] { return ioctl_vd_resume(h_, 0); }, -5, "IOCTL_VD_RESUME with error 31"},
      {"IOCTL_DG_RESET", [&] { return ioctl_dg_reset(h_, 0); }, -5, "IOCTL_DG_RESET with error 31"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's rule, so that a single rule is active for each call.
    m_->faults().clear();
    fault(std::string("ioctl=") + c.code + " error=31");
    LogCapture log;
    EXPECT_EQ(c.call(), c.result) << c.code;
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty()) << c.code;
    // The first line comes from kernel_ioctl, and its wording depends on whether the request went
    // pending; either is accepted.
    EXPECT_TRUE(lines[0].find("DeviceIoControl failed, error31") != std::string::npos ||
                lines[0].find("GetOverlappedResult failed, error31") != std::string::npos)
        << c.code << ": " << lines[0];
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), 1u) << c.code;
    } else {
      ASSERT_EQ(lines.size(), 2u) << c.code;
      EXPECT_EQ(lines[1], "error: " + c.line) << c.code;
    }
  }
}

class NotReadyTest : public KdriverIoctlTest {
  sim::MachineConfig cfg() override {
    auto c = sim::small_machine_config();
    // One hour, far longer than the test runs, so the controller stays not ready throughout.
    c.driver.ready_delay_ms = 3600 * 1000;
    return c;
  }
};

// The two failures stay distinct: a known controller that is not ready gives -12 (-ENOMEM), an
// unknown NQN gives -5 (-EIO).
TEST_F(NotReadyTest, QueryOfAControllerNotReadyGivesMinus12) {
  NvmeCtrlInfo info{};
  std::strcpy(info.nqn, "nqn.2026-01.com.ostrana:test0");
  EXPECT_EQ(ioctl_pci_nvme_query(h_, &info), -12);
  std::strcpy(info.nqn, "nqn.unknown");
  EXPECT_EQ(ioctl_pci_nvme_query(h_, &info), -5);
}

TEST_F(KdriverIoctlTest, BlkCreateWithoutAPdoNameSendsNothing) {
  auto req = std::make_unique<BlkCreateRequest>();
  std::memset(req.get(), 0, sizeof(*req));
  std::strcpy(req->path, "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  req->queue_count = 65;
  LogCapture log;
  int rc = ioctl_blk_create(h_, req.get());
  // Either lookup step may be the one that fails: opening the interface gives -ENOENT (-2),
  // reading the property -EINVAL (-22).
  EXPECT_TRUE(rc == -2 || rc == -22);
  EXPECT_TRUE(log.contains("Failed to get PDO name of \\\\?\\scsi#disk&ven_none"));
  // The journal shows that the wrapper returned before it sent anything to the driver.
  for (const auto& e : m_->journal().entries()) EXPECT_NE(e.code, IOCTL_BLK_CREATE);
}

}  // namespace
}  // namespace vorla
