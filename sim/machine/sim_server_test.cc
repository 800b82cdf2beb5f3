/*
 * Runs a simulated machine behind its socket server and checks it from the client's side, partly
 * through the control backend and partly with hand-built frames. The fixture creates the machine,
 * starts the server on a socket in a temporary directory and then points a backend at that socket,
 * so requests cross a real Unix socket. Tests of broken input speak the frame protocol directly,
 * then open a device through the backend to show that the server still answers. The last test
 * leaves the fixture out and covers a client with nothing listening.
 */
#include "sim/machine/sim_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/control_wire.h"
#include "testing/sim/small_machine.h"
#include "wire/kdriver_records.h"

namespace vorla::sim {
namespace {

namespace wire = platform::wire;

// Returns a connected descriptor that the caller closes, or -1. The address starts zeroed and the
// copy stops one byte short of the field, so the path stays terminated.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SimServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    m_ = Machine::create(dir_.str(), small_machine_config(), err);
    ASSERT_TRUE(m_) << err;
    server_ = std::make_unique<SimServer>(m_, dir_.str() + "/control.sock");
    ASSERT_TRUE(server_->start(err)) << err;
    backend_ = platform::make_socket_control_backend(server_->socket_path());
  }
  // The client goes first, then the server, then the machine they talk to. GoogleTest runs this
  // even when an assertion in SetUp failed, so m_ may still be null here.
  void TearDown() override {
    backend_.reset();
    server_.reset();
    if (m_) m_->stop();
  }
  // Declared first and so destroyed last: the directory outlives the machine and the server whose
  // socket lies in it.
  TempDir dir_{"simsrv"};
  std::shared_ptr<Machine> m_;
  std::unique_ptr<SimServer> server_;
  std::shared_ptr<platform::ControlBackend> backend_;
};

TEST_F(SimServerTest, ControlRequestsTravelOverTheSocket) {
  auto list = backend_->list_interfaces();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, Machine::kDefaultControlPath);
  uint32_t err = 0;
  EXPECT_EQ(backend_->open("\\\\?\\nothing", err), nullptr);
  EXPECT_EQ(err, platform::kErrFileNotFound);
  auto dev = backend_->open(list[0].path, err);
  ASSERT_TRUE(dev) << err;
  NvmeCtrlInfo info{};
  std::strcpy(info.nqn, "nqn.2026-01.com.ostrana:test0");
  // The same record is input and output, so the answer overwrites the query in place.
  auto r = dev->send(IOCTL_PCI_NVME_QUERY, &info, sizeof(info), &info, sizeof(info));
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.bytes_returned, sizeof(info));
  // A shift of 9 means 1 << 9 = 512-byte blocks.
  EXPECT_EQ(info.lba_shift, 9);
  uint32_t n = 0;
  // The count takes four bytes; with room for three the request must fail rather than return part
  // of it.
  EXPECT_EQ(dev->send(IOCTL_GET_CPU_NR, nullptr, 0, &n, 3).error, platform::kErrInsufficientBuffer);
  EXPECT_EQ(dev->send(0x99, nullptr, 0, nullptr, 0).error, platform::kErrInvalidFunction);
}

TEST_F(SimServerTest, NotificationsReachASocketSubscriber) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::DeviceNotification> got;
  // The callback need not run on the test's thread, so got is touched only under mu.
  uint64_t id = backend_->subscribe([&](const platform::DeviceNotification& n) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(n);
    cv.notify_all();
  });
  ASSERT_NE(id, 0u);
  // The subscription is registered once the server has read it; retry the change until it arrives.
  std::string err;
  std::unique_lock<std::mutex> lock(mu);
  for (int i = 0; i < 50 && got.empty(); ++i) {
    // mu is released around the call so that the callback can take it. Each round waits up to 100
    // ms, so 50 rounds allow about 5 seconds.
    lock.unlock();
    m_->notify_power(platform::kPbtApmResumeSuspend);
    lock.lock();
    cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !got.empty(); });
  }
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].power);
  EXPECT_EQ(got[0].event_type, platform::kPbtApmResumeSuspend);
  lock.unlock();
  ASSERT_EQ(m_->unplug("scsi0", err), 0);
  lock.lock();
  // Looks at the last notification, not the second, because the retries above may have delivered
  // several power events. got is known to be non-empty, so back() is valid.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.back().power; }));
  EXPECT_EQ(got.back().event_type, platform::kDbtDeviceRemoveComplete);
  EXPECT_EQ(got.back().class_guid, platform::kDiskInterfaceClass);
  lock.unlock();
  backend_->unsubscribe(id);
}

TEST_F(SimServerTest, MalformedFramesGetAnErrorAndTheServerKeepsServing) {
  int fd = connect_to(server_->socket_path());
  ASSERT_GE(fd, 0);
  wire::Writer bad(static_cast<wire::MsgType>(0x42));
  ASSERT_TRUE(wire::write_frame(fd, bad.frame()));
  uint8_t type = 0;
  std::vector<uint8_t> body;
  ASSERT_TRUE(wire::read_frame(fd, type, body));
  EXPECT_EQ(type, wire::kError);
  // Sent on the same connection as the bad type before it, so it also shows that an error answer
  // leaves the connection open.
  wire::Writer trunc(wire::kIoctlReq);  // a control request cut short inside its fields
  trunc.u32(100);
  ASSERT_TRUE(wire::write_frame(fd, trunc.frame()));
  ASSERT_TRUE(wire::read_frame(fd, type, body));
  EXPECT_EQ(type, wire::kError);
  wire::Writer huge(wire::kIoctlReq);  // asks for an output beyond the limit
  huge.text(Machine::kDefaultControlPath).u32(IOCTL_GET_CPU_NR).u32(0xFFFFFFFFu).bytes(nullptr, 0);
  ASSERT_TRUE(wire::write_frame(fd, huge.frame()));
  ASSERT_TRUE(wire::read_frame(fd, type, body));
  EXPECT_EQ(type, wire::kError);
  // A frame length past the limit ends that connection only.
  uint32_t len = wire::kMaxFrame + 1;
  ASSERT_EQ(::send(fd, &len, 4, 0), 4);
  // No error answer comes this time: the read fails because the connection has ended.
  EXPECT_FALSE(wire::read_frame(fd, type, body));
  ::close(fd);
  uint32_t err = 0;
  auto dev = backend_->open(Machine::kDefaultControlPath, err);
  ASSERT_TRUE(dev);
  uint32_t n = 0;
  EXPECT_EQ(dev->send(IOCTL_GET_CPU_NR, nullptr, 0, &n, 4).error, 0u);
  EXPECT_EQ(n, 4u);
}

TEST_F(SimServerTest, SurvivesAClientThatDisconnectsMidRequest) {
  FaultRule rule;
  std::string e;
  ASSERT_TRUE(parse_fault_rule("ioctl=IOCTL_GET_PREALLOC_MEM delay=200", rule, e));
  m_->faults().add(rule);
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(server_->socket_path());
    ASSERT_GE(fd, 0);
    wire::Writer w(wire::kIoctlReq);
    w.text(Machine::kDefaultControlPath).u32(IOCTL_GET_PREALLOC_MEM).u32(sizeof(PreallocMemRecord)).bytes(nullptr, 0);
    auto frame = w.frame();
    // The first client leaves with half a frame sent, so the server's read is cut off; the other
    // two leave a complete request whose answer finds no reader.
    if (i == 0) {
      ASSERT_EQ(::send(fd, frame.data(), frame.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(frame.size() / 2));
    } else {
      ASSERT_TRUE(wire::write_frame(fd, frame));  // whole request, gone before the (delayed) answer
    }
    ::close(fd);
  }
  // Gives the delayed requests time to finish and meet their closed sockets before the server is
  // tried again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint32_t err = 0;
  auto dev = backend_->open(Machine::kDefaultControlPath, err);
  ASSERT_TRUE(dev);
  uint32_t n = 0;
  EXPECT_EQ(dev->send(IOCTL_GET_CPU_NR, nullptr, 0, &n, 4).error, 0u);
}

// With no server each call reports failure through its result: an empty list, a null device with
// an error set, and subscription id 0.
TEST(SimServerDown, RequestsFailWithDeviceNotConnected) {
  auto backend = platform::make_socket_control_backend("/tmp/vorla_no_such_machine.sock");
  EXPECT_TRUE(backend->list_interfaces().empty());
  uint32_t err = 0;
  EXPECT_EQ(backend->open("x", err), nullptr);
  EXPECT_NE(err, 0u);
  EXPECT_EQ(backend->subscribe([](const platform::DeviceNotification&) {}), 0u);
}

}  // namespace
}  // namespace vorla::sim
