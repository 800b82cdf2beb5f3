/*
 * Checks the simulated machine from outside: a test sends control requests, operator actions,
 * driver export calls or console JSON to an in-process machine, then often confirms the effect
 * somewhere else, such as the drive's image file, physical memory, the journal or the
 * notifications received. The fixture builds a fresh machine over its own temporary folder for a
 * test and stops it afterwards, so ids, rings and fault rules start anew. Requests go straight to
 * Machine::control, without installing the machine as the process's back end. Notifications arrive
 * on the machine's dispatcher thread, so tests drain them before comparing what a collector
 * gathered.
 */
#include "sim/machine/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "sim/kdriver/kdriver.h"
#include "testing/sim/small_machine.h"
#include "wire/kdriver_records.h"

namespace vorla::sim {
namespace {

using platform::ControlReply;

// Collects notifications delivered by the machine.
struct Collector {
  // Guards got: the handler appends on the dispatcher thread while the test body reads.
  std::mutex mu;
  std::vector<platform::DeviceNotification> got;
  void operator()(const platform::DeviceNotification& n) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(n);
  }
  // "disk+" / "disk-" / "event<code>:<nqn>" / "power<n>"
  std::vector<std::string> summary() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> s;
    for (const auto& n : got) {
      // Tested first because a power notification puts its number in event_type, which would
      // otherwise be read as a disk event; a suspend comes out as "power4".
      if (n.power) {
        s.push_back("power" + std::to_string(n.event_type));
      } else if (n.device_type == platform::kDbtDevtypHandle) {
        // The driver's event data is a u32 code in bytes 0 to 3 followed by the NQN. The string is
        // built up to its terminating zero, so the data has to contain one.
        uint32_t code;
        std::memcpy(&code, n.custom_data.data(), 4);
        s.push_back("event" + std::to_string(code) + ":" +
                    std::string(reinterpret_cast<const char*>(n.custom_data.data() + 4)));
      } else {
        s.push_back(n.event_type == platform::kDbtDeviceArrival ? "disk+" : "disk-");
      }
    }
    return s;
  }
};

// Subscribes a collector to the machine's notifications for the guard's life. The machine's dispatcher may
// still be delivering when a test body ends, and the collector lives on the body's stack: declared after the
// collector, the guard unsubscribes (waiting for a delivery in progress) before it goes.
class Subscribed {
 public:
  // The handler holds the collector by reference, so the collector must outlive this guard. m_ is
  // declared before id_ and is therefore set before the subscription is made.
  Subscribed(Machine& m, Collector& c)
      : m_(m), id_(m.subscribe([&c](const platform::DeviceNotification& n) { c(n); })) {}
  ~Subscribed() { m_.unsubscribe(id_); }
  // A copy would unsubscribe the same id a second time.
  Subscribed(const Subscribed&) = delete;
  Subscribed& operator=(const Subscribed&) = delete;

 private:
  Machine& m_;
  uint64_t id_;
};

// The tests rely on the small configuration having three drives: nvme0 held by the outside driver
// as kernel id 0, nvme1 under the inbox driver, and scsi0.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    m_ = Machine::create(dir_.str(), small_machine_config(), err);
    // A fatal failure here skips the test body but still runs TearDown, which is why that checks
    // m_ for null.
    ASSERT_TRUE(m_) << err;
  }
  void TearDown() override {
    if (m_) m_->stop();
  }
  ControlReply ctl(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) {
    return m_->control(code, in, in_len, out, out_len);
  }
  // Asks for a controller by NQN, using one record as both input and output, so the answer
  // overwrites the request. The NQN is copied without a bound and must fit info.nqn with room for
  // the zero that ends it. The Win32 error comes back through error.
  NvmeCtrlInfo query(const std::string& nqn, uint32_t* error) {
    NvmeCtrlInfo info{};
    std::memcpy(info.nqn, nqn.data(), nqn.size());
    *error = ctl(IOCTL_PCI_NVME_QUERY, &info, sizeof(info), &info, sizeof(info)).error;
    return info;
  }
  // A block-device create request for a disk, as the server makes it.
  static std::unique_ptr<BlkCreateRequest> BlkCreate(const DriveInfo& d) {
    auto req = std::make_unique<BlkCreateRequest>();
    std::memset(req.get(), 0, sizeof(*req));
    req->queue_count = 65;
    // Widens the name one char at a time, which is right for ASCII names. The record was zeroed
    // above, so the name stays terminated as long as it is shorter than the array.
    for (size_t i = 0; i < d.pdo_name.size(); ++i) req->pdo_name[i] = static_cast<char16_t>(d.pdo_name[i]);
    return req;
  }
  // One block of `byte` written through block device kid at offset: it lands in scsi0's image.
  void WriteThrough(uint32_t kid, uint64_t offset, uint8_t byte) {
    // The whole buffer is filled with the byte and the header is then laid over its front, leaving
    // 4096 data bytes behind it.
    std::vector<uint8_t> io(sizeof(PciInternalIoRequest) + 4096, byte);
    PciInternalIoRequest h{};
    h.kernel_id = kid;
    h.op = PciInternalIoRequest::kWrite;
    h.offset = offset;
    h.length = 4096;
    std::memcpy(io.data(), &h, sizeof(h));
    // A fatal assertion in a helper leaves only the helper, so callers wrap this one in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(ctl(IOCTL_PCI_INTERNAL_IO, io.data(), static_cast<uint32_t>(io.size()), nullptr, 0).error, 0u);
    std::ifstream img(dir_.path / "scsi0.img", std::ios::binary);
    img.seekg(static_cast<std::streamoff>(offset));
    // Compares the first byte at the offset. A read past the end of the image gives -1, which
    // equals no uint8_t, so a short file fails here too.
    EXPECT_EQ(img.get(), byte);
  }

  // Declared before m_, so the folder object outlives the fixture's hold on the machine working in
  // it.
  TempDir dir_{"machine"};
  std::shared_ptr<Machine> m_;
};

TEST_F(MachineTest, NvmeQueryDescribesTheOutsideController) {
  uint32_t e = 0;
  NvmeCtrlInfo info = query("nqn.2026-01.com.ostrana:test0", &e);
  ASSERT_EQ(e, 0u);
  EXPECT_EQ(info.kernel_id, 0u);
  // Counted in 512-byte units: 128 MiB less 64 MiB leaves 67108864 bytes, or 131072 units.
  EXPECT_EQ(info.capacity, ((128ull << 20) - (64ull << 20)) / 512);
  EXPECT_EQ(info.io_queues, 65u);
  EXPECT_EQ(info.db_stride, 4);
  // Queue length and block size are given as powers of two: 2^10 is 1024 entries and 2^9 is 512
  // bytes.
  EXPECT_EQ(info.queue_len_log2, 10);
  EXPECT_EQ(info.lba_shift, 9);
  EXPECT_EQ(info.mdts_pages, 32);
  // NVMe serial numbers are padded with spaces rather than ended by a zero, so the test compares
  // the first three characters and then looks for padding at index 19.
  EXPECT_EQ(std::string(info.serial, 3), "TS0");
  EXPECT_EQ(info.serial[19], ' ');
  // 8192 bytes take in the controller registers and, from offset 4096, the start of the doorbells
  // that the queue test rings.
  EXPECT_TRUE(m_->phys_mem()->contains(info.bar0_phys, 8192));
  // The inbox-bound controller is not the outside driver's; an unknown NQN neither.
  query("nqn.2026-01.com.ostrana:test1", &e);
  EXPECT_EQ(e, platform::kErrNoSuchDevice);
  query("nqn.none", &e);
  EXPECT_EQ(e, platform::kErrNoSuchDevice);
}

TEST_F(MachineTest, WrongLengthsAndUnknownCodesGetWin32Errors) {
  NvmeCtrlInfo info{};
  uint8_t small[16] = {};
  struct Case {
    uint32_t code;
    uint32_t in_len, out_len;
    uint32_t error;
  };
  // The first two rows differ in which side is wrong: 383 bytes of input fail as a parameter
  // error, while correct input with 100 bytes of output room fails as a short buffer.
  const Case cases[] = {
      {IOCTL_PCI_NVME_QUERY, 383, 384, platform::kErrInvalidParameter},
      {IOCTL_PCI_NVME_QUERY, 384, 100, platform::kErrInsufficientBuffer},
      {IOCTL_GET_DMA_POOL, 0, 4263, platform::kErrInsufficientBuffer},
      {IOCTL_GET_PREALLOC_MEM, 0, 16, platform::kErrInsufficientBuffer},
      {IOCTL_GET_CPU_NR, 0, 2, platform::kErrInsufficientBuffer},
      {IOCTL_PD_SET_DG, 227, 0, platform::kErrInvalidParameter},
      {IOCTL_PCI_NVME_DEALLOC, 8, 0, platform::kErrInvalidParameter},
      {IOCTL_DBLFW_SETUP, 8, 0, platform::kErrInvalidParameter},
      {IOCTL_DG_CREATE, 16, 16, platform::kErrInvalidFunction},     // only inside the envelope
      {kdriver_code(26), 0, 0, platform::kErrInvalidFunction},      // unused function number
      {0x12345678u, 0, 0, platform::kErrInvalidFunction},
      {IOCTL_MINIPORT_PROCESS_SERVICE_IRP, 12, 12, platform::kErrInvalidParameter},  // no room for the trailer
  };
  for (const auto& c : cases) {
    // Lengths above 16 use the larger record. A stated length may still exceed it, as 4263 does,
    // so a row belongs in this table only if the request is refused before its data is touched.
    void* buf = c.in_len > sizeof(small) || c.out_len > sizeof(small) ? static_cast<void*>(&info) : small;
    EXPECT_EQ(ctl(c.code, buf, c.in_len, buf, c.out_len).error, c.error) << std::hex << c.code;
  }
}

// The lengths every code takes, swept: input of a fixed-size record one byte short or long, or missing, is
// ERROR_INVALID_PARAMETER, and is found before the output room; output one byte short, or missing, is
// ERROR_INSUFFICIENT_BUFFER; a record of variable length shorter than its head is refused like a wrong one;
// codes that read no input take whatever comes.
TEST_F(MachineTest, EveryCodeRefusesWrongLengthsAndMissingBuffers) {
  // Marks codes that read no input. The sweep branches on it before doing arithmetic on in, so
  // UINT32_MAX is not taken for a length.
  constexpr uint32_t kAnyInput = UINT32_MAX;
  struct Sized {
    uint32_t code;
    uint32_t in, out;  // out 0: no output room needed
  };
  const Sized fixed[] = {
      {IOCTL_GET_DMA_POOL, kAnyInput, sizeof(KernDmaPool)},
      {IOCTL_MAP_RANGE, sizeof(MapRangeRequest), sizeof(MapRangeRequest)},
      {IOCTL_UNMAP_RANGE, sizeof(MapRangeRequest), 0},
      {IOCTL_GET_PREALLOC_MEM, kAnyInput, sizeof(PreallocMemRecord)},
      {IOCTL_PCI_NVME_QUERY, sizeof(NvmeCtrlInfo), sizeof(NvmeCtrlInfo)},
      {IOCTL_PCI_NVME_DEALLOC, 4, 0},
      {IOCTL_PCI_NVME_RESET, sizeof(SlotResetRequest), 0},
      {IOCTL_BLK_RESET, sizeof(SlotResetRequest), 0},
      {IOCTL_ALLOC_ID, kAnyInput, 4},
      {IOCTL_FREE_ID, 4, 0},
      {IOCTL_BLK_CREATE, sizeof(BlkCreateRequest), sizeof(BlkCreateRequest)},
      {IOCTL_BLK_DESTROY, 4, 0},
      {IOCTL_GET_CPU_NR, kAnyInput, 4},
      {IOCTL_DBLFW_SETUP, sizeof(DblfwSetupRequest), 0},
      {IOCTL_DBLFW_CLEAR, 4, 0},
      {IOCTL_GET_DRIVER_VERSION, kAnyInput, kDriverVersionLen},
      {IOCTL_FORCEKMEM_SET, kForceKmemNqnLen, 0},
      {IOCTL_PD_SET_DG, sizeof(PdSetDgRequest), 0},
      {IOCTL_PCI_NVME_CTRLER_DISABLE, 4, 0},
  };
  // Here in is the length of the head alone. Longer input is legal for these codes because data
  // may follow, so the sweep tries one byte short and a missing buffer, but not one byte long.
  const Sized headed[] = {
      {IOCTL_PCI_INTERNAL_IO, sizeof(PciInternalIoRequest), 0},
      {IOCTL_OPAL_SEND, 16, 0},
      {IOCTL_OPAL_RECV, 16, 0},
  };
  // One buffer serves all the cases and successful calls write into it, so later cases must not
  // depend on its contents. They don't: they are refused by length or by a null pointer.
  std::vector<uint8_t> buf(64 << 10, 0);
  uint8_t* b = buf.data();
  for (const auto& c : fixed) {
    // Adds the code's name to failure messages, which would otherwise not say which row of the
    // table failed.
    SCOPED_TRACE(kdriver_code_name(c.code));
    if (c.in == kAnyInput) {
      // Seven bytes match no particular record, and the call still succeeds as long as the output
      // room is exact.
      EXPECT_EQ(ctl(c.code, b, 7, b, c.out).error, 0u);
    } else {
      EXPECT_EQ(ctl(c.code, b, c.in - 1, b, c.out).error, platform::kErrInvalidParameter);
      EXPECT_EQ(ctl(c.code, b, c.in + 1, b, c.out).error, platform::kErrInvalidParameter);
      EXPECT_EQ(ctl(c.code, nullptr, c.in, b, c.out).error, platform::kErrInvalidParameter);
      if (c.out) {
        // Both lengths are wrong here, and the parameter error shows that the input is checked
        // first.
        EXPECT_EQ(ctl(c.code, b, c.in + 1, b, c.out - 1).error, platform::kErrInvalidParameter);
      }
    }
    if (c.out) {
      // The input has to be right in these two calls, or the input check would answer before the
      // output check is reached.
      const uint32_t in_len = c.in == kAnyInput ? 0 : c.in;
      EXPECT_EQ(ctl(c.code, b, in_len, b, c.out - 1).error, platform::kErrInsufficientBuffer);
      EXPECT_EQ(ctl(c.code, b, in_len, nullptr, c.out).error, platform::kErrInsufficientBuffer);
    }
  }
  for (const auto& c : headed) {
    SCOPED_TRACE(kdriver_code_name(c.code));
    EXPECT_EQ(ctl(c.code, b, c.in - 1, b, 4096).error, platform::kErrInvalidParameter);
    EXPECT_EQ(ctl(c.code, nullptr, c.in, b, 4096).error, platform::kErrInvalidParameter);
  }
}

TEST_F(MachineTest, DmaRecordsHandOutDistinctPhysicalMemory) {
  auto pool = std::make_unique<KernDmaPool>();
  ASSERT_EQ(ctl(IOCTL_GET_DMA_POOL, nullptr, 0, pool.get(), sizeof(*pool)).error, 0u);
  EXPECT_EQ(pool->node_count, 1u);
  EXPECT_EQ(pool->node_ids[0], 0);
  EXPECT_NE(pool->kern_pool_phys[0], 0u);
  // The page table lies inside the pool itself, at an offset counted in 4096-byte pages.
  EXPECT_EQ(pool->kern_tbl_phys[0], pool->kern_pool_phys[0] + uint64_t(pool->kern_tbl_offset) * 4096);
  auto pm = m_->phys_mem();
  // The table holds one 8-byte physical address per pool page, hence 8 times the page count. Entry
  // 5 must be the pool's start plus 5 * 4096 = 20480.
  auto* tbl = reinterpret_cast<uint64_t*>(pm->host(pool->kern_tbl_phys[0], 8 * pool->kern_pool_pages));
  ASSERT_NE(tbl, nullptr);
  EXPECT_EQ(tbl[5], pool->kern_pool_phys[0] + 5 * 4096);
  // Kernel addresses are physical + delta, and point at the same bytes as the physical address.
  EXPECT_EQ(kern_va_delta(*pool), m_->kdriver().kern_va_delta());
  auto pre = std::make_unique<PreallocMemRecord>();
  ASSERT_EQ(ctl(IOCTL_GET_PREALLOC_MEM, nullptr, 0, pre.get(), sizeof(*pre)).error, 0u);
  // Each used buffer must lie wholly inside physical memory at the size its index prescribes; its
  // address is also compared with the one before it.
  for (uint32_t i = 0; i < PreallocMemRecord::kUsed; ++i) {
    ASSERT_TRUE(pm->contains(pre->addr[i], prealloc_buffer_size(i))) << i;
    if (i) {
      ASSERT_NE(pre->addr[i], pre->addr[i - 1]) << i;
    }
  }
  uint32_t n = 0;
  ASSERT_EQ(ctl(IOCTL_GET_CPU_NR, nullptr, 0, &n, 4).error, 0u);
  EXPECT_EQ(n, 4u);
  char ver[64];
  ASSERT_EQ(ctl(IOCTL_GET_DRIVER_VERSION, nullptr, 0, ver, 64).error, 0u);
  EXPECT_STREQ(ver, "1.0.0.1");
  // A mapping request is checked against the physical space.
  MapRangeRequest r{pre->addr[0], 0, 4096};
  EXPECT_EQ(ctl(IOCTL_MAP_RANGE, &r, sizeof(r), &r, sizeof(r)).error, 0u);
  // 0x1000 is page aligned and the length is the same as in the accepted request, so the address
  // being outside the simulated memory is what gets it refused.
  r = MapRangeRequest{0x1000, 0, 4096};
  EXPECT_EQ(ctl(IOCTL_MAP_RANGE, &r, sizeof(r), &r, sizeof(r)).error, platform::kErrInvalidParameter);
}

TEST_F(MachineTest, InternalIoWritesTheImageAndReadsItBack) {
  std::vector<uint8_t> req(sizeof(PciInternalIoRequest) + 8192);
  PciInternalIoRequest h{};
  h.pd_id = 7;
  h.kernel_id = 0;
  h.op = PciInternalIoRequest::kWrite;
  // A byte offset, not a block number. The image is read back at the same 1 MiB, so the file holds
  // the drive's bytes with nothing in front.
  h.offset = 1 << 20;
  h.length = 8192;
  std::memcpy(req.data(), &h, sizeof(h));
  // The bytes run 0x5A, 0x5B, 0x58 and so on, repeating after 256, so data shifted by a few bytes
  // would not compare equal.
  for (size_t i = 0; i < 8192; ++i) req[sizeof(h) + i] = static_cast<uint8_t>(i ^ 0x5A);
  ASSERT_EQ(ctl(IOCTL_PCI_INTERNAL_IO, req.data(), static_cast<uint32_t>(req.size()), nullptr, 0).error, 0u);
  std::ifstream img(dir_.path / "nvme0.img", std::ios::binary);
  img.seekg(1 << 20);
  std::vector<uint8_t> file(8192);
  img.read(reinterpret_cast<char*>(file.data()), 8192);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), req.begin() + sizeof(h)));
  h.op = PciInternalIoRequest::kRead;
  std::vector<uint8_t> back(8192);
  // A read sends the header alone as input and receives the blocks in the output buffer, whereas a
  // write carries its blocks behind the header.
  ASSERT_EQ(ctl(IOCTL_PCI_INTERNAL_IO, &h, sizeof(h), back.data(), 8192).error, 0u);
  EXPECT_EQ(back, file);
  // Deallocating the whole drive reads back zeros.
  uint32_t kid = 0;
  ASSERT_EQ(ctl(IOCTL_PCI_NVME_DEALLOC, &kid, 4, nullptr, 0).error, 0u);
  ASSERT_EQ(ctl(IOCTL_PCI_INTERNAL_IO, &h, sizeof(h), back.data(), 8192).error, 0u);
  EXPECT_EQ(back, std::vector<uint8_t>(8192, 0));
  // Past the end of the namespace, or unaligned: refused, nothing written.
  h.offset = 128ull << 20;
  EXPECT_EQ(ctl(IOCTL_PCI_INTERNAL_IO, &h, sizeof(h), back.data(), 8192).error, platform::kErrInvalidParameter);
  // 100 is not a multiple of the 512-byte block size.
  h.offset = 100;
  EXPECT_EQ(ctl(IOCTL_PCI_INTERNAL_IO, &h, sizeof(h), back.data(), 8192).error, platform::kErrInvalidParameter);
}

TEST_F(MachineTest, DriverSwitchNotifiesInWindowsOrder) {
  Collector c;
  Subscribed sub(*m_, c);
  std::string err;
  uint32_t e = 0;
  ASSERT_EQ(m_->bind_driver("nvme1", "outside", err), 0) << err;
  NvmeCtrlInfo info = query("nqn.2026-01.com.ostrana:test1", &e);
  EXPECT_EQ(e, 0u);  // the driver holds it before its added event goes out
  // This drive has 4096-byte blocks (2^12), unlike nvme0 with 512.
  EXPECT_EQ(info.lba_shift, 12);
  ASSERT_EQ(m_->bind_driver("nvme1", "inbox", err), 0) << err;
  query("nqn.2026-01.com.ostrana:test1", &e);
  EXPECT_EQ(e, platform::kErrNoSuchDevice);
  // Both switches return before their notifications need to have been delivered. After the drain
  // the collector holds all four.
  m_->drain_notifications();
  const std::string nqn = "nqn.2026-01.com.ostrana:test1";
  EXPECT_EQ(c.summary(), (std::vector<std::string>{"disk-", "event0:" + nqn, "event1:" + nqn, "disk+"}));
  // Taken after summary() has returned: summary() locks the same mutex, which is not recursive.
  std::lock_guard<std::mutex> lock(c.mu);
  EXPECT_EQ(c.got[0].class_guid, platform::kDiskInterfaceClass);
  EXPECT_EQ(c.got[1].event_guid, platform::kDriverEventGuid);
  // The disk comes back under the path it left with, so a listener can match the arrival to the
  // earlier removal.
  EXPECT_EQ(c.got[0].name, c.got[3].name);
  EXPECT_EQ(c.got[0].name.substr(0, 4), u"\\\\?\\");
}

TEST_F(MachineTest, UnplugPlugAndFailNotifyAndChangeState) {
  Collector c;
  Subscribed sub(*m_, c);
  std::string err;
  ASSERT_EQ(m_->unplug("nvme0", err), 0);
  uint32_t e = 0;
  query("nqn.2026-01.com.ostrana:test0", &e);
  EXPECT_NE(e, 0u);
  // The drive is already out, so the action does not apply. This call and the one for the unknown
  // nvme9 add nothing to the notification list checked below.
  EXPECT_EQ(m_->unplug("nvme0", err), -22);
  ASSERT_EQ(m_->plug("nvme0", err), 0) << err;
  query("nqn.2026-01.com.ostrana:test0", &e);
  EXPECT_EQ(e, 0u);
  // Failing a drive sends the error event, code 3, with no removed event; the drive stays in the
  // table in the failed state.
  ASSERT_EQ(m_->fail("nvme0", err), 0);
  ASSERT_EQ(m_->unplug("scsi0", err), 0);
  ASSERT_EQ(m_->plug("scsi0", err), 0);
  EXPECT_EQ(m_->plug("nvme9", err), -2);
  m_->notify_power(platform::kPbtApmSuspend);
  m_->drain_notifications();
  const std::string nqn = "nqn.2026-01.com.ostrana:test0";
  EXPECT_EQ(c.summary(), (std::vector<std::string>{"event1:" + nqn, "event0:" + nqn, "event3:" + nqn, "disk-",
                                                    "disk+", "power4"}));
  DriveInfo d;
  ASSERT_TRUE(m_->drive("nvme0", &d));
  EXPECT_EQ(d.state, DriveState::kFailed);
}

TEST_F(MachineTest, InjectedControlFailureAndJournal) {
  FaultRule rule;
  std::string err;
  // The rule hits the second matching request counted from when it is added: the first call
  // passes, the second fails with 31 and is marked pending, and the third passes again.
  ASSERT_TRUE(parse_fault_rule("ioctl=IOCTL_GET_CPU_NR error=31 pending nth=2", rule, err)) << err;
  m_->faults().add(rule);
  uint32_t n = 0;
  EXPECT_EQ(ctl(IOCTL_GET_CPU_NR, nullptr, 0, &n, 4).error, 0u);
  ControlReply r = ctl(IOCTL_GET_CPU_NR, nullptr, 0, &n, 4);
  EXPECT_EQ(r.error, 31u);
  EXPECT_TRUE(r.pending);
  EXPECT_EQ(ctl(IOCTL_GET_CPU_NR, nullptr, 0, &n, 4).error, 0u);
  auto j = m_->journal().entries();
  ASSERT_GE(j.size(), 3u);
  // The three calls are the newest journal entries, so the failed one is second from the end.
  // Injected failures are journaled with the error the caller saw.
  EXPECT_EQ(j[j.size() - 2].name, "IOCTL_GET_CPU_NR");
  EXPECT_EQ(j[j.size() - 2].error, 31u);
  EXPECT_LT(j[j.size() - 3].seq, j[j.size() - 2].seq);
}

// An adapter device that records service requests and answers with a scripted status.
class FakeAdapter : public platform::DEVICE_OBJECT {
 public:
  platform::NTSTATUS status = platform::STATUS_SUCCESS;
  std::vector<uint8_t> last;
  void device_control(std::shared_ptr<platform::IoDeviceControl> req) override {
    // Saved before the buffer is changed, so last holds the request exactly as it was sent.
    last.assign(req->buffer.begin(), req->buffer.begin() + req->input_length);
    // Byte 8 is the first payload byte, right after the two u32 header fields. The test looks for
    // 0xEE there in its output.
    req->buffer[8] = 0xEE;  // the miniport may write into the envelope
    // Complete on another thread, as a miniport may.
    std::thread([req, st = status] { req->complete(st, st >= 0 ? req->input_length : 0); }).detach();
  }
};

// Fills the registration's notify slot; nothing in the test depends on it being called.
void notify_cb(void*, void*, uint16_t) {}

TEST_F(MachineTest, ServiceRequestsReachTheRegisteredAdapter) {
  // For a payload of 4 the envelope is 20 bytes: an 8-byte header with code and length, the
  // payload, and an 8-byte trailer.
  std::vector<uint8_t> env(miniport_request_size(4), 0);
  uint32_t hdr[2] = {IOCTL_DG_DESTROY, 4};
  std::memcpy(env.data(), hdr, 8);
  int32_t dg = 2;
  std::memcpy(env.data() + 8, &dg, 4);
  std::vector<uint8_t> out(env.size());
  // The envelope is well formed, so the refusal comes from no adapter being registered yet.
  EXPECT_EQ(ctl(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, env.data(), 20, out.data(), 20).error,
            platform::kErrDeviceNotConnected);
  FakeAdapter adapter;
  platform::VirDeviceRegistration reg;
  reg.notify = notify_cb;
  // Registered by plain pointer to a local object, so it must be unregistered before the test
  // returns.
  reg.adapter_device = &adapter;
  ASSERT_EQ(m_->kdriver().vorla_register_vir_device(reg), 0);
  // The adapter completes on another thread, yet out can be read straight away because control()
  // waits for the completion. Output goes to a separate buffer, which keeps env intact for the
  // comparison.
  ControlReply r = ctl(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, env.data(), 20, out.data(), 20);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(adapter.last, env);
  EXPECT_EQ(out[8], 0xEE);
  adapter.status = platform::STATUS_INVALID_PARAMETER;
  // The adapter's NTSTATUS reaches the caller translated to the matching Win32 error.
  EXPECT_EQ(ctl(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, env.data(), 20, out.data(), 20).error,
            platform::kErrInvalidParameter);
  m_->kdriver().vorla_unregister_vir_device(&adapter);
  EXPECT_EQ(ctl(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, env.data(), 20, out.data(), 20).error,
            platform::kErrDeviceNotConnected);
}

// The GPU kernels' view: a member command written into a PD ring at the preallocated buffer of the
// controller's slot, its doorbell rung in the controller's doorbell page (or the forwarding page).
TEST_F(MachineTest, PdQueuesServeCommandsAtThePreallocatedRings) {
  auto pm = m_->phys_mem();
  auto pre = std::make_unique<PreallocMemRecord>();
  ASSERT_EQ(ctl(IOCTL_GET_PREALLOC_MEM, nullptr, 0, pre.get(), sizeof(*pre)).error, 0u);
  uint32_t e = 0;
  NvmeCtrlInfo info = query("nqn.2026-01.com.ostrana:test0", &e);
  ASSERT_EQ(e, 0u);
  auto pool = std::make_unique<KernDmaPool>();
  ASSERT_EQ(ctl(IOCTL_GET_DMA_POOL, nullptr, 0, pool.get(), sizeof(*pool)).error, 0u);
  uint64_t data = pool->gpu_pool_phys[0];
  std::memset(pm->host(data, 4096), 0x42, 4096);

  // Sends one 4096-byte command on queue q using the given ring entry, waits for its completion
  // and returns the status without the phase bit, so 0 is success. Entries must be used in order
  // from 0 after a reset, and only for the first pass of the ring, because it waits for phase 1.
  auto run = [&](uint32_t q, uint32_t slot_in_ring, bool forwarded, uint8_t opc, uint64_t slba) {
    // Each controller has a run of 65 buffers, and queue ids start at 1 because 0 is the admin
    // queue. Queue 3 of controller 0 uses index 2.
    uint32_t idx = info.kernel_id * 65 + q - 1;
    uint64_t sq = pre->addr[PreallocMemRecord::k32kFirst + idx];
    uint64_t cq = pre->addr[PreallocMemRecord::k8kFirst + idx];
    nvme::Sqe c{};
    c.opc = opc;
    c.nsid = info.ns_value;
    c.cid = static_cast<uint16_t>(100 + slot_in_ring);
    // The transfer is a single page, so one PRP entry describes it and prp2 stays zero.
    c.prp1 = data;
    // Holds the low half of the block address; the high half in cdw11 stays zero, so slba must fit
    // in 32 bits.
    c.cdw10 = static_cast<uint32_t>(slba);
    c.cdw12 = 7;  // 8 x 512 bytes
    std::memcpy(pm->host(sq + slot_in_ring * 64, 64), &c, 64);
    // The forwarding page has 8 bytes per queue, so queue 3 is at 24. In the controller, doorbells
    // start at 4096 and a queue has a submission and completion pair: 2 * 3 * 4 is also 24.
    uint64_t db = forwarded ? pre->addr[PreallocMemRecord::kPageFirst + info.kernel_id] + 8 * q
                            : info.bar0_phys + 4096 + 2 * q * info.db_stride;
    // The doorbell takes the new tail, one past the entry just written. It is stored after the
    // command is in place, since the controller may fetch the entry as soon as the tail moves.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(pm->host(db, 4))).store(slot_in_ring + 1);
    auto* cqe = reinterpret_cast<nvme::Cqe*>(pm->host(cq + slot_in_ring * 16, 16));
    // Waits for the phase bit to turn 1, for at least 200000 * 20 microseconds = 4 seconds. On a
    // timeout the loop just ends and the checks below report it.
    for (int i = 0; i < 200000 && !nvme::status_phase(std::atomic_ref<uint16_t>(cqe->status).load()); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    EXPECT_EQ(nvme::status_phase(cqe->status), 1);
    EXPECT_EQ(cqe->cid, 100 + slot_in_ring);
    return cqe->status & ~1u;
  };
  // Block 2048 at 512 bytes each is byte 1048576, the place where the image is then read.
  EXPECT_EQ(run(3, 0, false, nvme::kIoWrite, 2048), 0u);
  std::ifstream img(dir_.path / "nvme0.img", std::ios::binary);
  img.seekg(2048 * 512);
  std::vector<uint8_t> file(4096);
  img.read(reinterpret_cast<char*>(file.data()), 4096);
  EXPECT_EQ(file, std::vector<uint8_t>(4096, 0x42));

  DblfwSetupRequest fw{info.kernel_id, 65, 0};
  ASSERT_EQ(ctl(IOCTL_DBLFW_SETUP, &fw, sizeof(fw), nullptr, 0).error, 0u);
  // Cleared so that the 0x42 bytes found afterwards must have come from the drive.
  std::memset(pm->host(data, 4096), 0, 4096);
  // The second command on queue 3 takes entry 1 and moves the tail to 2, this time through the
  // forwarding page.
  EXPECT_EQ(run(3, 1, true, nvme::kIoRead, 2048), 0u);
  EXPECT_EQ(std::vector<uint8_t>(pm->host(data, 4096), pm->host(data, 4096) + 4096), std::vector<uint8_t>(4096, 0x42));

  // A queue reset gives fresh rings: the next command goes into entry 0 with phase 1.
  SlotResetRequest rr{0, info.kernel_id};
  ASSERT_EQ(ctl(IOCTL_PCI_NVME_RESET, &rr, sizeof(rr), nullptr, 0).error, 0u);
  // The forwarding set up earlier survives the queue reset: the page is used again with no new
  // setup request.
  EXPECT_EQ(run(3, 0, true, nvme::kIoRead, 2048), 0u);

  // A disabled controller (as the server prepares a member) comes back up with its queues on a reset.
  ASSERT_EQ(ctl(IOCTL_PCI_NVME_CTRLER_DISABLE, &info.kernel_id, 4, nullptr, 0).error, 0u);
  EXPECT_EQ(query("nqn.2026-01.com.ostrana:test0", &e).capacity, 0u);  // not ready while disabled
  ASSERT_EQ(ctl(IOCTL_PCI_NVME_RESET, &rr, sizeof(rr), nullptr, 0).error, 0u);
  EXPECT_EQ(run(3, 0, true, nvme::kIoRead, 2048), 0u);
  EXPECT_NE(query("nqn.2026-01.com.ostrana:test0", &e).capacity, 0u);
}

TEST_F(MachineTest, ExportsGiveGroupRingsAndPoolPages) {
  KDriver& k = m_->kdriver();
  // An address of 0 means the pair was refused. (0, 0) and (4, 1) are, while (3, 128) below is
  // accepted.
  EXPECT_EQ(k.vorla_vir_get_sq_paddr(0, 0), 0u);
  EXPECT_EQ(k.vorla_vir_get_sq_paddr(4, 1), 0u);
  uint64_t sq = k.vorla_vir_get_sq_paddr(3, 128);
  ASSERT_NE(sq, 0u);
  // The virtual and physical getters must lead to the same host byte, since one side writes the
  // ring and the other reads it by physical address.
  EXPECT_EQ(static_cast<uint8_t*>(k.vorla_vir_get_sq_vaddr(3, 128)), m_->phys_mem()->host(sq, 1));
  EXPECT_NE(k.vorla_vir_get_dbs_vaddr(0), k.vorla_vir_get_dbs_vaddr(1));
  uint64_t pages[4] = {};
  // Success returns the number of pages, not 0; a refused request returns a negative errno such as
  // the -22 below.
  ASSERT_EQ(k.vorla_alloc_pages(0, 4, pages), 4);
  std::memset(reinterpret_cast<void*>(pages[2]), 0x77, 4096);  // CPU-writable
  uint64_t* list = nullptr;
  // The list keeps the order of the pages given, so entry 2 must show the byte just written
  // through pages[2]. Subtracting the delta from a kernel address gives its physical one.
  ASSERT_EQ(k.BuildPhyAddrListFromDmaPool(&list, 4, 0, pages), 0);
  EXPECT_EQ(*m_->phys_mem()->host(list[2], 1), 0x77);
  EXPECT_EQ(list[2] + k.kern_va_delta(), pages[2]);
  // The list belongs to the caller and is freed apart from the pages it describes, before the
  // pointer is used for the next list.
  k.FreePhyAddrList(list);
  k.vorla_free_pages(0, 4, pages);
  EXPECT_EQ(k.vorla_alloc_pages(5, 1, pages), -22);
  void* buf = k.alloc_user_buffer(8192);
  ASSERT_NE(buf, nullptr);
  // This works on a buffer from alloc_user_buffer because it lies in simulated memory; 8192 bytes
  // make two adjoining pages.
  ASSERT_EQ(k.BuildPhyAddrListByVa(&list, buf, 2, true), 0);
  EXPECT_EQ(list[1], list[0] + 4096);
  k.FreePhyAddrList(list);
  int on_stack = 0;
  // A stack variable lies outside the simulated memory and has no physical address to list.
  EXPECT_NE(k.BuildPhyAddrListByVa(&list, &on_stack, 1, false), 0);
}

TEST_F(MachineTest, BlockDeviceOverAScsiDiskByPdoName) {
  DriveInfo d;
  ASSERT_TRUE(m_->drive("scsi0", &d));
  auto req = BlkCreate(d);
  ASSERT_EQ(ctl(IOCTL_BLK_CREATE, req.get(), sizeof(*req), req.get(), sizeof(*req)).error, 0u);
  // The create writes the new device's id back into the request record.
  uint32_t kid = req->kernel_id;
  EXPECT_NE(kid, 0u);  // 0 belongs to nvme0
  ASSERT_NO_FATAL_FAILURE(WriteThrough(kid, 4096, 0x31));
  EXPECT_EQ(ctl(IOCTL_BLK_DESTROY, &kid, 4, nullptr, 0).error, 0u);
  // The id died with the first destroy, so a second one is a parameter error.
  EXPECT_EQ(ctl(IOCTL_BLK_DESTROY, &kid, 4, nullptr, 0).error, platform::kErrInvalidParameter);
  // One changed character makes the name match no disk, and names are looked up at create time.
  req->pdo_name[3] = u'Z';
  EXPECT_EQ(ctl(IOCTL_BLK_CREATE, req.get(), sizeof(*req), req.get(), sizeof(*req)).error, platform::kErrNoSuchDevice);
}

// A server killed while it held a block device over a disk never destroys it; the next server's create of
// the same disk takes the disk over with a fresh device rather than being refused.
TEST_F(MachineTest, BlockDeviceLeftByAKilledServerIsTakenOver) {
  DriveInfo d;
  ASSERT_TRUE(m_->drive("scsi0", &d));
  auto req = BlkCreate(d);
  // Copied before the first create writes its id into the record, so both creates send identical
  // requests.
  auto again = std::make_unique<BlkCreateRequest>(*req);
  ASSERT_EQ(ctl(IOCTL_BLK_CREATE, req.get(), sizeof(*req), req.get(), sizeof(*req)).error, 0u);
  ASSERT_EQ(ctl(IOCTL_BLK_CREATE, again.get(), sizeof(*again), again.get(), sizeof(*again)).error, 0u);
  uint32_t kid = again->kernel_id;
  // The write goes through the second device, showing that it really serves the disk after the
  // takeover.
  ASSERT_NO_FATAL_FAILURE(WriteThrough(kid, 8192, 0x5a));
  // One device over the disk: destroyed once, it is gone.
  EXPECT_EQ(ctl(IOCTL_BLK_DESTROY, &kid, 4, nullptr, 0).error, 0u);
  EXPECT_EQ(ctl(IOCTL_BLK_DESTROY, &kid, 4, nullptr, 0).error, platform::kErrInvalidParameter);
}

TEST_F(MachineTest, ConsoleCommands) {
  auto r = m_->handle_ctl({{"cmd", "list"}});
  ASSERT_TRUE(r["ok"]);
  ASSERT_EQ(r["drives"].size(), 3u);
  EXPECT_EQ(r["drives"][0]["name"], "nvme0");
  EXPECT_EQ(r["drives"][0]["kernel_id"], 0);
  EXPECT_EQ(r["drives"][1]["driver"], "inbox");
  EXPECT_FALSE(m_->handle_ctl({{"cmd", "unplug"}, {"name", "nope"}})["ok"]);
  EXPECT_FALSE(m_->handle_ctl({{"cmd", "fault_add"}, {"rule", "bogus"}})["ok"]);
  EXPECT_TRUE(m_->handle_ctl({{"cmd", "fault_add"}, {"rule", "nvme=read drive=nvme0 delay=1"}})["ok"]);
  // A count of 1 also shows that the rejected "bogus" rule left nothing behind.
  EXPECT_EQ(m_->handle_ctl({{"cmd", "fault_list"}})["rules"].size(), 1u);
  EXPECT_TRUE(m_->handle_ctl({{"cmd", "slow"}, {"name", "nvme0"}, {"ms", 5}})["ok"]);
  // Values of the wrong type, a command that isn't a string and a request that isn't an object
  // must be answered with ok false; an exception would fail the test.
  EXPECT_FALSE(m_->handle_ctl({{"cmd", "slow"}, {"name", "nvme0"}, {"ms", "x"}})["ok"]);
  EXPECT_FALSE(m_->handle_ctl({{"cmd", 3}})["ok"]);
  EXPECT_FALSE(m_->handle_ctl(nlohmann::json::array())["ok"]);
  EXPECT_FALSE(m_->handle_ctl({{"cmd", "frobnicate"}})["ok"]);
}

}  // namespace
}  // namespace vorla::sim

namespace vorla::sim {
namespace {

TEST_F(MachineTest, PdObjectTakesTheWriteCachePassThrough) {
  KDriver& k = m_->kdriver();
  // An id without a drive gives null. A non-null object is handed back with
  // vorla_release_pd_object when done.
  EXPECT_EQ(k.vorla_get_pd_object_by_id(5), nullptr);  // no drive there
  platform::DEVICE_OBJECT* dev = k.vorla_get_pd_object_by_id(0);
  ASSERT_NE(dev, nullptr);
  auto req = std::make_shared<platform::IoDeviceControl>();
  req->control_code = 0x4D008;
  req->buffer.assign(0x9C, 0);
  // The buffer is a 0x1C = 28 byte header and 0x80 = 128 bytes of payload, 0x9C = 156 together.
  // The header has its own length at 0, the signature at 4, the timeout at 12, the code at 16 and
  // the payload length at 24.
  uint32_t hdr_len = 0x1C, timeout = 3, code = 0xE0002018, len = 0x9C - 0x1C;
  std::memcpy(req->buffer.data(), &hdr_len, 4);
  std::memcpy(req->buffer.data() + 4, "NvmeMini", 8);
  std::memcpy(req->buffer.data() + 12, &timeout, 4);
  std::memcpy(req->buffer.data() + 16, &code, 4);
  std::memcpy(req->buffer.data() + 24, &len, 4);
  nvme::Sqe cmd{};
  cmd.opc = nvme::kAdminSetFeatures;
  cmd.cdw10 = nvme::kFeatVolatileWriteCache;
  // Bit 0 of this dword enables the write cache, so zero turns it off.
  cmd.cdw11 = 0;
  // 0x34 = 52 is 24 bytes into the payload; the 64-byte command ends at 116, well inside the
  // buffer.
  std::memcpy(req->buffer.data() + 0x34, &cmd, 64);
  req->input_length = req->output_length = 0x9C;
  platform::NTSTATUS got = -1;
  // got is a local caught by reference and is checked right after device_control returns, so the
  // test relies on completion happening within the call.
  req->complete = [&](platform::NTSTATUS st, uint64_t) { got = st; };
  dev->device_control(req);
  EXPECT_EQ(got, platform::STATUS_SUCCESS);
  EXPECT_FALSE(m_->nvme("nvme0")->write_cache_enabled());
  // The same request with another signature is refused, so the signature is checked and not just
  // the control code. got still held success, so the new value proves a second completion.
  std::memcpy(req->buffer.data() + 4, "Other!!!", 8);
  dev->device_control(req);
  EXPECT_EQ(got, platform::STATUS_INVALID_DEVICE_REQUEST);
  k.vorla_release_pd_object(dev);
}

}  // namespace
}  // namespace vorla::sim

namespace vorla::sim {
namespace {

TEST_F(MachineTest, SurpriseRemovalByAFaultRuleReachesTheServerAsRemovedEvent) {
  Collector c;
  Subscribed sub(*m_, c);
  FaultRule rule;
  std::string err;
  // The rule acts on the first write to nvme0: that write fails and the drive leaves as if pulled
  // out.
  ASSERT_TRUE(parse_fault_rule("nvme=write drive=nvme0 remove", rule, err)) << err;
  m_->faults().add(rule);
  std::vector<uint8_t> req(sizeof(PciInternalIoRequest) + 512, 0);
  // Kernel id and offset stay zero, which addresses the first block of nvme0.
  PciInternalIoRequest h{};
  h.op = PciInternalIoRequest::kWrite;
  h.length = 512;
  std::memcpy(req.data(), &h, sizeof(h));
  EXPECT_NE(ctl(IOCTL_PCI_INTERNAL_IO, req.data(), static_cast<uint32_t>(req.size()), nullptr, 0).error, 0u);
  // The drive is marked removed and let go by the outside driver before the device tree announces it.
  for (int i = 0; i < 3000; ++i) {
    DriveInfo d;
    m_->drain_notifications();
    // The removal finishes after the failed write has returned, so the loop waits for three
    // effects together: the state, the driver's id given up and a notification delivered. It
    // allows 3000 rounds of 10 ms, about 30 seconds, before the checks decide.
    if (m_->drive("nvme0", &d) && d.state == DriveState::kRemoved && m_->kdriver().kernel_id_of("nvme0") < 0 &&
        !c.summary().empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Drains once more so that a second event queued late would show up and break the exact
  // comparison.
  m_->drain_notifications();
  EXPECT_EQ(c.summary(), (std::vector<std::string>{"event1:nqn.2026-01.com.ostrana:test0"}));
  auto j = m_->journal().entries();
  ASSERT_FALSE(j.empty());
  // The removal adds no control request of its own, so the failed write is still the newest entry.
  EXPECT_EQ(j.back().name, "IOCTL_PCI_INTERNAL_IO");
}

}  // namespace
}  // namespace vorla::sim
