// The miniport inside the in-process machine: service requests through the control device reach it, its
// logical units arrive as disks (with notifications), the console's lun commands and the storage stack move
// blocks through it to the drive groups' rings, failures carry the SRB and SCSI status, and completions
// reach it through the notify page or, without one, through its poll timer.
#include "sim/storport/virtual_disks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "blockport/blockport.h"
#include "platform/control_wire.h"
#include "platform/devtree.h"
#include "platform/storage.h"
#include "sim/common/base64.h"
#include "sim/common/console_buffer.h"
#include "sim/devtree/device_machine.h"
#include "sim/kdriver/kdriver.h"
#include "sim/machine/sim_server.h"
#include "sim/storport/group_responder.h"
#include "testing/sim/nbd_test_client.h"
#include "testing/sim/small_machine.h"
#include "wire/kdriver_codes.h"
#include "wire/miniport_records.h"
#include "wire/miniport_request.h"

namespace vorla::sim {
namespace {

using nlohmann::json;

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return pred();
}

VdCreateRecord vd_record(int dg, int vd, uint64_t start, uint64_t blocks, const std::string& nqn) {
  VdCreateRecord r{};
  r.start_block = start;
  r.block_count = blocks;
  r.dg_id = dg;
  r.vd_id = vd;
  r.direct_read = 1;
  std::memcpy(r.nqn, nqn.data(), nqn.size());
  std::memset(r.model, ' ', sizeof r.model);
  std::memset(r.serial, ' ', sizeof r.serial);
  std::memcpy(r.serial, "VDSERIAL0001", 12);
  std::memset(r.fw_rev, ' ', sizeof r.fw_rev);
  r.transfer_shift = 5;
  r.redundant = 1;
  return r;
}

class VirtualDisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    m_ = Machine::create(dir_.str(), small_machine_config(), error);
    ASSERT_TRUE(m_) << error;
    m_->set_miniport(blockport::DriverEntry);
    m_->install_in_process();
    ASSERT_TRUE(m_->virtual_disks());
    m_->subscribe([this](const platform::DeviceNotification& n) {
      if (n.device_type != platform::kDbtDevtypDeviceInterface) return;
      std::lock_guard<std::mutex> lock(mu_);
      std::string path(n.name.begin(), n.name.end());
      events_.push_back((n.event_type == platform::kDbtDeviceArrival ? "arrival " : "removal ") + path);
    });
    PreallocMemRecord pre = m_->kdriver().prealloc();
    gpu_ = std::make_unique<GroupResponder>(m_->phys_mem(), pre, m_->kdriver().kern_va_delta(), 4);
  }
  void TearDown() override {
    if (gpu_) gpu_->stop();
    if (m_) m_->stop();
  }

  // A service request as the server sends it: the envelope through the control device.
  uint32_t service(uint32_t code, const void* payload, uint32_t len) {
    std::vector<uint8_t> env(miniport_request_size(len), 0);
    std::memcpy(env.data(), &code, 4);
    std::memcpy(env.data() + 4, &len, 4);
    std::memcpy(env.data() + 8, payload, len);
    std::vector<uint8_t> out(env.size());
    return m_->control(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, env.data(), uint32_t(env.size()), out.data(),
                       uint32_t(out.size()))
        .error;
  }
  void create_group_and_drive() {
    DgCreateRequest dg{4096, 0, {}};
    ASSERT_EQ(service(IOCTL_DG_CREATE, &dg, sizeof dg), 0u);
    gpu_->serve(0);
    gpu_->start();
    VdCreateRecord vd = vd_record(0, 0, 256, 1024, "nqn.2026-01.com.ostrana:vd0");
    ASSERT_EQ(service(IOCTL_VD_CREATE, &vd, sizeof vd), 0u);
    m_->virtual_disks()->port().wait_for_enumeration();
  }
  json ctl(const json& req) { return m_->handle_ctl(req); }
  std::vector<std::string> events() {
    m_->drain_notifications();
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

  TempDir dir_{"vdisks"};
  std::shared_ptr<Machine> m_;
  std::unique_ptr<GroupResponder> gpu_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

constexpr const char* kDiskPath =
    "\\\\?\\scsi#disk&ven_vorla&prod_virtual_drive#4&1&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

TEST_F(VirtualDisksTest, ServiceRequestsCreateAUnitThatArrivesAsADisk) {
  json r = ctl({{"cmd", "lun_list"}});
  ASSERT_TRUE(r["ok"]);
  EXPECT_TRUE(r["luns"].empty());
  create_group_and_drive();
  r = ctl({{"cmd", "lun_list"}});
  ASSERT_EQ(r["luns"].size(), 1u);
  const json& l = r["luns"][0];
  EXPECT_EQ(l["target"], 0);
  EXPECT_EQ(l["lun"], 0);
  EXPECT_EQ(l["group"], 0);
  EXPECT_EQ(l["virtual_drive"], 0);
  EXPECT_EQ(l["blocks"], 1024);
  EXPECT_EQ(l["block_size"], 4096);
  EXPECT_EQ(l["nqn"], "nqn.2026-01.com.ostrana:vd0");
  EXPECT_EQ(l["disk_path"], kDiskPath);
  EXPECT_EQ(events(), std::vector<std::string>{std::string("arrival ") + kDiskPath});

  // The storage stack's view, as the server queries it.
  std::string inst, friendly;
  ASSERT_EQ(platform::devtree()->interface_device(kDiskPath, &inst), 0u);
  EXPECT_EQ(inst, "SCSI\\DISK&VEN_VORLA&PROD_VIRTUAL_DRIVE\\4&1&0&000000");
  ASSERT_EQ(platform::devtree()->property(inst, platform::DevProperty::kFriendlyName, &friendly), 0u);
  EXPECT_EQ(friendly, "Vorla Virtual Drive SCSI Disk Device");
  auto state = m_->devtree().disk_state("dg0vd0");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->present);

  uint32_t key = make_vd_key(0, 0);
  ASSERT_EQ(service(IOCTL_VD_DESTROY, &key, 4), 0u);
  m_->virtual_disks()->port().wait_for_enumeration();
  EXPECT_TRUE(ctl({{"cmd", "lun_list"}})["luns"].empty());
  EXPECT_EQ(events().back(), std::string("removal ") + kDiskPath);
  EXPECT_FALSE(m_->devtree().disk_state("dg0vd0"));
  int32_t dg = 0;
  EXPECT_EQ(service(IOCTL_DG_DESTROY, &dg, 4), 0u);
  // The journal names the request inside the envelope.
  bool journaled = false;
  for (const auto& e : m_->journal().entries()) journaled |= e.kind == "service" && e.name == "IOCTL_VD_DESTROY";
  EXPECT_TRUE(journaled);
}

TEST_F(VirtualDisksTest, RefusedServiceRequestIsAnError) {
  DgCreateRequest dg{4096, 7, {}};  // no such group slot
  EXPECT_NE(service(IOCTL_DG_CREATE, &dg, sizeof dg), 0u);
  VdCreateRecord vd = vd_record(1, 0, 0, 16, "nqn.x");  // group 1 does not exist
  EXPECT_NE(service(IOCTL_VD_CREATE, &vd, sizeof vd), 0u);
  EXPECT_TRUE(ctl({{"cmd", "lun_list"}})["luns"].empty());
}

TEST_F(VirtualDisksTest, ConsoleAndStorageStackMoveBlocksThroughTheUnit) {
  create_group_and_drive();
  std::vector<uint8_t> data(3 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  json w = ctl({{"cmd", "lun_write"}, {"target", 0}, {"lun", 0}, {"lba", 10},
                {"data", base64_encode(data.data(), data.size())}});
  ASSERT_TRUE(w["ok"]) << w.dump();
  json r = ctl({{"cmd", "lun_read"}, {"target", 0}, {"lun", 0}, {"lba", 10}, {"count", 3}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  std::vector<uint8_t> back;
  ASSERT_TRUE(base64_decode(r["data"], back));
  EXPECT_EQ(back, data);
  // The write cache is on: the flush puts the blocks on the group. Unit block 10 is group block 256 + 10.
  EXPECT_TRUE(ctl({{"cmd", "lun_flush"}, {"target", 0}, {"lun", 0}})["ok"]);
  EXPECT_EQ(gpu_->block(0, 266), std::vector<uint8_t>(data.begin(), data.begin() + 4096));
  EXPECT_EQ(gpu_->block(0, 268), std::vector<uint8_t>(data.begin() + 8192, data.end()));

  // The disk's reads and writes go to the same unit.
  platform::StorageHandle h{};
  ASSERT_EQ(platform::storage()->open(kDiskPath, 0xC0000000u, 3, &h), 0u);
  std::vector<uint8_t> sector(4096);
  uint32_t done = 0;
  ASSERT_EQ(platform::storage()->read(h, 11 * 4096, sector.data(), 4096, &done), 0u);
  EXPECT_EQ(sector, std::vector<uint8_t>(data.begin() + 4096, data.begin() + 8192));
  std::fill(sector.begin(), sector.end(), 0x5A);
  ASSERT_EQ(platform::storage()->write(h, 0, sector.data(), 4096, &done), 0u);
  ASSERT_TRUE(ctl({{"cmd", "lun_flush"}, {"target", 0}, {"lun", 0}})["ok"]);
  EXPECT_EQ(gpu_->block(0, 256), sector);
  platform::storage()->close(h);

  // A request larger than one transfer is split (128 KiB at a time).
  std::vector<uint8_t> big(100 * 4096, 0x11);
  std::vector<uint8_t> out;
  ScsiResult res;
  std::string error;
  ASSERT_EQ(m_->virtual_disks()->write(0, 0, 500, big, &res, error), 0) << error;
  ASSERT_EQ(m_->virtual_disks()->read(0, 0, 500, 100, out, &res, error), 0) << error;
  EXPECT_EQ(out, big);
}

TEST_F(VirtualDisksTest, FailuresCarryTheSrbAndScsiStatus) {
  create_group_and_drive();
  struct Case {
    json req;
    std::string error;
  } cases[] = {
      {{{"cmd", "lun_read"}, {"target", 1}, {"lun", 0}, {"lba", 0}, {"count", 1}}, "no logical unit at target 1 lun 0"},
      {{{"cmd", "lun_read"}, {"target", 0}, {"lun", 0}, {"lba", 0}, {"count", 0}}, "block count"},
      {{{"cmd", "lun_read"}, {"target", 0}, {"lun", 0}}, "needs an lba"},
      {{{"cmd", "lun_write"}, {"target", 0}, {"lun", 0}, {"lba", 0}, {"data", "AAE="}}, "not whole blocks"},
      {{{"cmd", "lun_write"}, {"target", 0}, {"lun", 0}, {"lba", 0}, {"data", "not base64!"}}, "base64"},
      {{{"cmd", "lun_flush"}, {"target", 0}}, "needs a target and a lun"},
      {{{"cmd", "lun_flush"}, {"target", 2}, {"lun", 5}}, "no logical unit at target 2 lun 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump());
    json r = ctl(c.req);
    EXPECT_FALSE(r["ok"]);
    EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << r.dump();
    EXPECT_FALSE(r.contains("srb_status"));
  }
  // Past the end of the unit: the miniport refuses it with CHECK CONDITION, ILLEGAL REQUEST.
  json r = ctl({{"cmd", "lun_read"}, {"target", 0}, {"lun", 0}, {"lba", 1023}, {"count", 2}});
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["scsi_status"], 0x02);
  EXPECT_NE(r["srb_status"], 0x01);
  EXPECT_NE(r.value("error", "").find("SCSI status 0x02"), std::string::npos) << r.dump();
  // A medium error that must not be retried comes back as the unit's answer.
  gpu_->set_status(nvme::kIoRead, nvme::make_status(nvme::kSctMediaError, 0x81, true));
  r = ctl({{"cmd", "lun_read"}, {"target", 0}, {"lun", 0}, {"lba", 0}, {"count", 1}});
  EXPECT_FALSE(r["ok"]);
  EXPECT_NE(r["srb_status"], 0x01);
  EXPECT_NE(r.value("error", "").find("READ(16) of 1 blocks at LBA 0 on target 0 lun 0 failed: SRB status"),
            std::string::npos)
      << r.dump();
}

// Each unit is a block export in the machine's folder while it lasts: its requests reach the group as the
// console's do (a FUA write is on the group when answered), a failed one is an error, and the unit's going
// away ends the connection.
TEST_F(VirtualDisksTest, EachUnitIsABlockExportThatEndsWithIt) {
  create_group_and_drive();
  const std::string sock = dir_.str() + "/nbd-dg0vd0.sock";
  json l = ctl({{"cmd", "lun_list"}})["luns"][0];
  EXPECT_EQ(l["nbd"], "nbd+unix:///?socket=" + sock);
  nbd_test::Client c(sock);
  ASSERT_TRUE(c.go());
  std::vector<uint8_t> data(2 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  c.request(1, 20 * 4096, 2 * 4096, 1, 1, data);  // FUA
  ASSERT_EQ(c.reply(), 0);
  EXPECT_EQ(gpu_->block(0, 256 + 21), std::vector<uint8_t>(data.begin() + 4096, data.end()));
  c.request(0, 20 * 4096, 2 * 4096, 2);
  ASSERT_EQ(c.reply(), 0);
  EXPECT_EQ(c.recv(data.size()), data);
  // The console reads the same blocks.
  json r = ctl({{"cmd", "lun_read"}, {"target", 0}, {"lun", 0}, {"lba", 20}, {"count", 2}});
  std::vector<uint8_t> back;
  ASSERT_TRUE(base64_decode(r["data"], back));
  EXPECT_EQ(back, data);
  // A read the group fails is an I/O error; the connection goes on.
  gpu_->set_status(nvme::kIoRead, nvme::make_status(nvme::kSctMediaError, 0x81, true));
  c.request(0, 0, 4096, 3);
  EXPECT_EQ(c.reply(), 5);
  gpu_->set_status(nvme::kIoRead, 0);
  c.request(0, 20 * 4096, 4096, 4);
  ASSERT_EQ(c.reply(), 0);
  EXPECT_EQ(c.recv(4096), std::vector<uint8_t>(data.begin(), data.begin() + 4096));

  uint32_t key = make_vd_key(0, 0);
  ASSERT_EQ(service(IOCTL_VD_DESTROY, &key, 4), 0u);
  m_->virtual_disks()->port().wait_for_enumeration();
  c.request(0, 0, 4096, 5);
  EXPECT_NE(c.reply(), 0) << "a unit that went away answers nothing as done";
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_FALSE(nbd_test::Client(sock).connected());
}

// The console's block frames carry the data raw; the answers are those of lun_read and lun_write.
TEST_F(VirtualDisksTest, RawBlockRequestsAnswerAsTheConsoleDoes) {
  create_group_and_drive();
  std::vector<uint8_t> data(40 * 4096);  // two transfers of 32 blocks at most
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 11 + 5);
  std::vector<uint8_t> none, back;
  json w = m_->lun_io(true, 0, 0, 20, 0, data.data(), data.size(), none);
  EXPECT_EQ(w, json({{"ok", true}, {"bytes", data.size()}}));
  json r = m_->lun_io(false, 0, 0, 20, 40, nullptr, 0, back);
  EXPECT_EQ(r, json({{"ok", true}, {"bytes", data.size()}}));
  EXPECT_EQ(back, data);
  // The pieces of a request are in flight together; the first that failed, in block order, is the answer
  // (blocks 996..1027 and 1028..1059 lie past the unit's 1024).
  r = m_->lun_io(false, 0, 0, 900, 160, nullptr, 0, back);
  EXPECT_FALSE(r["ok"]);
  EXPECT_EQ(r["scsi_status"], 0x02);
  EXPECT_NE(r.value("error", "").find("READ(16) of 32 blocks at LBA 996 on target 0 lun 0 failed"),
            std::string::npos)
      << r.dump();

  struct Case {
    bool write;
    uint64_t target, count;
    size_t len;
    std::string error;
  } cases[] = {
      {false, 256, 1, 0, "read needs a target and a lun (0..255)"},
      {true, 0, 0, 0, "a write carries 1 to"},
      {false, 0, 0, 0, "block count of at least 1"},
      {false, 3, 1, 0, "no logical unit at target 3 lun 0"},
      {true, 0, 0, 100, "not whole blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    r = m_->lun_io(c.write, c.target, 0, 0, c.count, data.data(), c.len, back);
    EXPECT_FALSE(r["ok"]);
    EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << r.dump();
    EXPECT_FALSE(r.contains("srb_status"));
  }
}

// The same requests through the machine's socket, several on one connection: a read's data follows its
// answer as it is, and a read that failed carries none (not what an earlier read left behind).
TEST_F(VirtualDisksTest, RawBlockRequestsTravelOverTheConsoleSocket) {
  create_group_and_drive();
  SimServer server(m_, dir_.str() + "/control.sock");
  std::string err;
  ASSERT_TRUE(server.start(err)) << err;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, server.socket_path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto exchange = [&](bool write, uint64_t lba, uint32_t count, const std::vector<uint8_t>& data,
                      std::vector<uint8_t>* back) {
    platform::wire::Writer w(platform::wire::kLunIoReq);
    w.u8(write ? 1 : 0).u32(0).u32(0).u64(lba).u32(count).u32(static_cast<uint32_t>(data.size()));
    uint8_t type = 0;
    std::vector<uint8_t> body;
    EXPECT_TRUE(platform::wire::write_frame(fd, w.frame_before(uint32_t(data.size())), data.data(),
                                            uint32_t(data.size())));
    EXPECT_TRUE(platform::wire::read_frame(fd, type, body));
    EXPECT_EQ(type, platform::wire::kLunIoResp);
    platform::wire::Reader rd(body.data(), body.size());
    json answer = json::parse(rd.text(), nullptr, false);
    uint32_t n = 0;
    const uint8_t* p = rd.bytes(n);
    EXPECT_TRUE(rd.ok() && rd.at_end());
    back->assign(p, p + n);
    return answer;
  };
  std::vector<uint8_t> data(40 * 4096), back;
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 7);
  EXPECT_EQ(exchange(true, 20, 0, data, &back), json({{"ok", true}, {"bytes", data.size()}}));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(exchange(false, 20, 40, {}, &back), json({{"ok", true}, {"bytes", data.size()}}));
  EXPECT_EQ(back, data);
  json failed = exchange(false, 1000, 40, {}, &back);  // past the unit's 1024 blocks
  EXPECT_FALSE(failed["ok"]) << failed.dump();
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(exchange(false, 30, 2, {}, &back), json({{"ok", true}, {"bytes", 2 * 4096}}));
  EXPECT_EQ(back, std::vector<uint8_t>(data.begin() + 10 * 4096, data.begin() + 12 * 4096));
  ::close(fd);
}

// A connection's lent buffer: the requester maps it, a write takes its blocks from it and a read leaves them
// there, with no data on the wire; both paths see the same blocks. Requests past the buffer or without one
// are refused.
TEST_F(VirtualDisksTest, RequestsOnALentBufferMoveTheirBlocksInPlace) {
  create_group_and_drive();
  SimServer server(m_, dir_.str() + "/control.sock");
  std::string err;
  ASSERT_TRUE(server.start(err)) << err;
  auto connect = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, server.socket_path().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  const int fd = connect();
  ConsoleBuffer buf;
  ASSERT_TRUE(buf.open(fd, err)) << err;
  ASSERT_EQ(buf.bytes(), m_->virtual_disks()->buffer_bytes());
  EXPECT_EQ(std::count(buf.data(), buf.data() + buf.bytes(), 0), ptrdiff_t(buf.bytes()));
  std::vector<uint8_t> data(40 * 4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
  std::memcpy(buf.data(), data.data(), data.size());
  json answer;
  ASSERT_TRUE(buf.io(fd, true, 0, 0, 20, 40, &answer));
  EXPECT_EQ(answer, json({{"ok", true}, {"bytes", data.size()}}));
  std::vector<uint8_t> back;
  ASSERT_EQ(m_->lun_io(false, 0, 0, 20, 40, nullptr, 0, back)["ok"], true);
  EXPECT_EQ(back, data);

  std::vector<uint8_t> other(2 * 4096, 0xC3);
  ASSERT_EQ(m_->lun_io(true, 0, 0, 30, 0, other.data(), other.size(), back)["ok"], true);
  std::memset(buf.data(), 0, buf.bytes());
  ASSERT_TRUE(buf.io(fd, false, 0, 0, 20, 40, &answer));
  EXPECT_EQ(answer, json({{"ok", true}, {"bytes", data.size()}}));
  std::copy(other.begin(), other.end(), data.begin() + 10 * 4096);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.data()));

  ASSERT_TRUE(buf.io(fd, false, 0, 0, 1000, 40, &answer));  // past the unit's 1024 blocks
  EXPECT_FALSE(answer["ok"]) << answer.dump();
  ASSERT_TRUE(buf.io(fd, false, 0, 0, 0, uint32_t(buf.bytes() / 4096 + 1), &answer));
  EXPECT_FALSE(answer["ok"]) << answer.dump();
  EXPECT_THAT(answer.value("error", ""), ::testing::HasSubstr("more than the request buffer holds"));

  const int bare = connect();  // no buffer asked for
  ConsoleBuffer none;
  ASSERT_TRUE(none.io(bare, false, 0, 0, 20, 1, &answer));
  EXPECT_EQ(answer.value("error", ""), "this connection has no request buffer");
  ::close(bare);
  ::close(fd);
}

// Console requests from several connections are in the miniport together, each through a buffer of its
// own, and each gets its own blocks back.
// A request larger than the unit's transfer is cut only on its granularity (the row of a parity group, here
// three data drives), so no row is written partly by two transfers in flight together; transfers are as
// large as the unit allows (256 KiB here), not the adapter's 128 KiB.
TEST_F(VirtualDisksTest, LargeRequestsAreCutOnTheUnitsGranularity) {
  DgCreateRequest dg{4096, 0, {}};
  ASSERT_EQ(service(IOCTL_DG_CREATE, &dg, sizeof dg), 0u);
  gpu_->serve(0);
  gpu_->start();
  VdCreateRecord vd = vd_record(0, 0, 0, 2048, "nqn.2026-01.com.ostrana:vd0");
  vd.data_drives_minus_one = 2;
  vd.transfer_shift = 6;
  ASSERT_EQ(service(IOCTL_VD_CREATE, &vd, sizeof vd), 0u);
  m_->virtual_disks()->port().wait_for_enumeration();
  struct Case {
    uint64_t lba;
    uint32_t count;
    std::vector<std::pair<uint64_t, uint32_t>> reads;  // (group block, blocks) of each transfer
  };
  const Case cases[] = {
      {0, 192, {{0, 63}, {63, 63}, {126, 63}, {189, 3}}},
      {1, 130, {{1, 62}, {63, 63}, {126, 5}}},
      {300, 64, {{300, 64}}},                         // one transfer: never cut
      {2, 300, {{2, 64}, {66, 63}, {129, 63}, {192, 63}, {255, 3}, {258, 44}}},  // past the 1 MiB buffer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lba);
    std::vector<uint8_t> data(size_t(c.count) * 4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + c.lba);
    ScsiResult res;
    std::string error;
    ASSERT_EQ(m_->virtual_disks()->write(0, 0, c.lba, data, &res, error), 0) << error;
    ASSERT_TRUE(ctl({{"cmd", "lun_flush"}, {"target", 0}, {"lun", 0}})["ok"]);
    const size_t before = gpu_->transfers().size();
    std::vector<uint8_t> back;
    ASSERT_EQ(m_->virtual_disks()->read(0, 0, c.lba, c.count, back, &res, error), 0) << error;
    EXPECT_EQ(back, data);
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    const auto seen = gpu_->transfers();
    for (size_t i = before; i < seen.size(); ++i) {
      if (seen[i].opc == nvme::kIoRead) reads.emplace_back(seen[i].lba, seen[i].blocks);
    }
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, c.reads);
  }
}

TEST_F(VirtualDisksTest, ConsoleRequestsAreInFlightTogether) {
  create_group_and_drive();
  constexpr int kRequests = 4;
  std::vector<std::vector<uint8_t>> data(kRequests, std::vector<uint8_t>(2 * 4096));
  std::vector<uint8_t> none;
  for (int i = 0; i < kRequests; ++i) {
    for (size_t b = 0; b < data[i].size(); ++b) data[i][b] = uint8_t(b * 7 + i * 31 + 1);
    ASSERT_EQ(m_->lun_io(true, 0, 0, 10 * i, 0, data[i].data(), data[i].size(), none)["ok"], true);
  }
  ASSERT_EQ(ctl({{"cmd", "lun_flush"}, {"target", 0}, {"lun", 0}})["ok"], true);
  // The groups' side holds every command until all reads are in the port.
  gpu_->stop();
  std::vector<json> answers(kRequests);
  std::vector<std::vector<uint8_t>> back(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] { answers[i] = m_->lun_io(false, 0, 0, 10 * i, 2, nullptr, 0, back[i]); });
  }
  uint64_t most = 0;
  const bool together = eventually([&] {
    most = std::max(most, m_->virtual_disks()->port().outstanding_requests());
    return most >= uint64_t(kRequests);
  });
  gpu_->start();
  for (auto& t : clients) t.join();
  EXPECT_TRUE(together) << "in flight at most: " << most;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i], json({{"ok", true}, {"bytes", data[i].size()}}));
    EXPECT_EQ(back[i], data[i]);
  }
}

// A request past the port's time-out while the groups' side stalls is taken back by the port's reset; a
// command the miniport cannot take back (it carries the request's own pages) may still be carried out later.
// Its buffer must not hold the next request's data by then: a write lost at block 10 must never write what
// the next request writes at block 600.
TEST_F(VirtualDisksTest, LostRequestsLateCommandNeverCarriesTheNextRequestsData) {
  DgCreateRequest dg{4096, 0, {}};
  ASSERT_EQ(service(IOCTL_DG_CREATE, &dg, sizeof dg), 0u);
  gpu_->serve(0);
  gpu_->start();
  VdCreateRecord vd = vd_record(0, 0, 256, 1024, "nqn.2026-01.com.ostrana:vd0");
  vd.redundant = 0;  // writes go from the request's own pages
  ASSERT_EQ(service(IOCTL_VD_CREATE, &vd, sizeof vd), 0u);
  VirtualDiskPort& disks = *m_->virtual_disks();
  disks.port().wait_for_enumeration();
  // The write cache off (MODE SELECT(6), caching page): a write is carried out, not taken into the cache.
  std::vector<uint8_t> caching = {0, 0, 0, 0, 0x08, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(disks.port().scsi(0, 0, {0x15, 0x10, 0, 0, 16, 0}, caching.data(), 16).status(), 0x01);
  disks.port().set_request_timeout(300);

  const std::vector<uint8_t> lost(4096, 0xAA), next(4096, 0xBB), never(4096, 0);
  gpu_->stop();
  ScsiResult r;
  std::string error;
  ASSERT_EQ(disks.write(0, 0, 10, lost, &r, error), -5);
  EXPECT_TRUE(r.lost) << error;
  int next_rc = -1;
  std::thread second([&] {
    ScsiResult r2;
    std::string e2;
    next_rc = disks.write(0, 0, 600, next, &r2, e2);
  });
  // Both commands wait on the ring; the second was given its buffer.
  EXPECT_TRUE(eventually([&] { return disks.port().outstanding_requests() >= 2; }));
  gpu_->start();
  second.join();
  EXPECT_EQ(next_rc, 0);
  EXPECT_EQ(gpu_->block(0, 256 + 600), next);
  const std::vector<uint8_t> late = gpu_->block(0, 256 + 10);
  EXPECT_NE(late, next) << "the lost write, carried out late, wrote the next request's data at its address";
  EXPECT_TRUE(late == lost || late == never);
  // The late command's completion finds its request given up, and nothing else.
  EXPECT_TRUE(eventually([&] { return disks.port().outstanding_requests() == 0; }));
  EXPECT_EQ(disks.port().double_completions(), 0u);
}

TEST_F(VirtualDisksTest, CompletionsArriveThroughTheNotifyPageOrThePollTimer) {
  create_group_and_drive();
  std::vector<uint8_t> out;
  ScsiResult res;
  std::string error;
  uint64_t before = m_->kdriver().notifications();
  ASSERT_EQ(m_->virtual_disks()->read(0, 0, 0, 1, out, &res, error), 0) << error;
  EXPECT_TRUE(eventually([&] { return m_->kdriver().notifications() > before; }));
  // Without the notify bits the 2 ms poll timer still finds every completion.
  gpu_->set_notify(false);
  before = m_->kdriver().notifications();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(m_->virtual_disks()->read(0, 0, i, 1, out, &res, error), 0) << error;
  EXPECT_EQ(m_->kdriver().notifications(), before);
}

// The driver thread alone: bits set in the notify page reach the registered callback as the processor
// mask of their group of 12, once, and not after the adapter unregistered.
std::mutex g_masks_mu;
std::vector<uint16_t> g_masks;
void record_mask(void*, void*, uint16_t mask) {
  std::lock_guard<std::mutex> lock(g_masks_mu);
  g_masks.push_back(mask);
}
std::vector<uint16_t> masks() {
  std::lock_guard<std::mutex> lock(g_masks_mu);
  return g_masks;
}

TEST(NotifyPage, BitsReachTheCallbackAsProcessorMasks) {
  TempDir dir("notify");
  MachineConfig cfg = small_machine_config();
  cfg.processors = 30;  // three groups of 12
  std::string error;
  auto m = Machine::create(dir.str(), cfg, error);
  ASSERT_TRUE(m) << error;
  platform::DEVICE_OBJECT adapter;
  platform::VirDeviceRegistration reg;
  reg.notify = record_mask;
  reg.adapter_device = &adapter;
  ASSERT_EQ(m->kdriver().vorla_register_vir_device(reg), 0);
  auto* words = reinterpret_cast<uint32_t*>(
      m->phys_mem()->host(m->kdriver().prealloc().addr[PreallocMemRecord::kNotifyPage], 4096));
  struct Case {
    uint32_t word, bits;
    uint16_t mask;
  } cases[] = {{0, 0x005, 0x0005}, {1, 0x008, 0x1008}, {2, 0x800, 0x2800}, {0, 0x001, 0x0001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    size_t n = masks().size();
    std::atomic_ref<uint32_t>(words[c.word]).fetch_or(c.bits);
    ASSERT_TRUE(eventually([&] { return masks().size() > n; }));
    EXPECT_EQ(masks().back(), c.mask);
    EXPECT_EQ(std::atomic_ref<uint32_t>(words[c.word]).load(), 0u);  // taken
  }
  m->kdriver().vorla_unregister_vir_device(&adapter);
  size_t n = masks().size();
  std::atomic_ref<uint32_t>(words[0]).fetch_or(0x2);
  ASSERT_TRUE(eventually([&] { return std::atomic_ref<uint32_t>(words[0]).load() == 0; }));
  EXPECT_EQ(masks().size(), n);
  m->stop();
}

}  // namespace
}  // namespace vorla::sim
