// A whole miniport under test: the Storport stand-in with the miniport loaded, the test export driver and
// the scripted GPU, plus builders for service requests and CDBs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "blockport/blockport.h"
#include "sim/storport/storport_sim.h"
#include "testing/blockport/fake_gpu.h"
#include "wire/miniport_records.h"

namespace vorla::blockport::testing {

// A heap buffer with a chosen offset from a 4 KiB boundary.
class Buffer {
 public:
  // Any misalign up to 8192 keeps the whole buffer inside the allocation, because rounded() adds
  // that much slack. For size 4096 and misalign 512, 12288 bytes are allocated and the data ends
  // at 4608.
  Buffer(size_t size, size_t misalign = 0)
      : raw_(static_cast<uint8_t*>(std::aligned_alloc(4096, rounded(size)))) {
    data_ = raw_ + misalign;
    size_ = size;
    std::memset(raw_, 0, rounded(size));
  }
  // Frees raw_, because data_ may point past the start of the allocation.
  ~Buffer() { std::free(raw_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  void fill(uint32_t seed) {
    // The i * 131 term repeats every 256 bytes, so i >> 12 is what makes neighbouring 4 KiB pages
    // differ: with seed 1, byte 0 is 7 and byte 4096 is 8. Seeds that differ by a multiple of 256
    // give the same pattern.
    for (size_t i = 0; i < size_; ++i) data_[i] = uint8_t((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
  }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

 private:
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 4096.
  static size_t rounded(size_t size) { return (size + 8192 + 4095) & ~size_t(4095); }
  uint8_t* raw_;
  uint8_t* data_;
  size_t size_;
};

// Waits until pred holds, in real time: the scripted GPU runs in real time even when a test drives the
// process clock by hand. False after a generous bound, so a broken path fails instead of hanging.
inline bool Eventually(const std::function<bool()>& pred) {
  // 40000 sleeps of 250 microseconds make the bound at least ten seconds.
  for (int i = 0; i < 40000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  return pred();
}

// Code and length go first, four bytes each in host byte order, then the payload: a 4-byte key
// gives 12 bytes.
inline std::vector<uint8_t> envelope(uint32_t code, const void* payload, uint32_t length) {
  std::vector<uint8_t> out(8 + length);
  std::memcpy(out.data(), &code, 4);
  std::memcpy(out.data() + 4, &length, 4);
  // With length 0 the payload may be null, which memcpy must not be given.
  if (length) std::memcpy(out.data() + 8, payload, length);
  return out;
}

struct VdSpec {
  int dg = 0;
  int vd = 0;
  uint64_t start = 0;
  uint64_t blocks = 1024;
  uint8_t shift = 5;
  uint8_t redundant = 0;
  uint32_t direct_read = 1;
  int data_drives = 1;
  std::string nqn = "nqn.2024-01.com.vorla:vd0";
  std::string serial = "SERIAL0000000000000A";
};

inline VdCreateRecord vd_record(const VdSpec& s) {
  // Zeroing the record also pads the NQN, of which at most 222 bytes are copied below.
  VdCreateRecord r{};
  r.start_block = s.start;
  r.block_count = s.blocks;
  r.dg_id = s.dg;
  r.vd_id = s.vd;
  r.direct_read = s.direct_read;
  // Stored less one, so a single data drive is 0; data_drives must be at least 1.
  r.data_drives_minus_one = s.data_drives - 1;
  std::memcpy(r.nqn, s.nqn.data(), std::min<size_t>(s.nqn.size(), 222));
  std::memset(r.model, ' ', sizeof r.model);
  // Text fields are padded with spaces and carry no terminator; a serial longer than 20 bytes is
  // cut.
  std::memset(r.serial, ' ', sizeof r.serial);
  std::memcpy(r.serial, s.serial.data(), std::min<size_t>(s.serial.size(), 20));
  std::memset(r.fw_rev, ' ', sizeof r.fw_rev);
  r.transfer_shift = s.shift;
  r.redundant = s.redundant;
  return r;
}

namespace cdb {
inline std::vector<uint8_t> rw16(bool write, uint64_t lba, uint32_t n) {
  std::vector<uint8_t> c(16, 0);
  c[0] = write ? 0x8A : 0x88;
  // CDB fields are big-endian: LBA 0x1234 puts 0x12 in byte 8 and 0x34 in byte 9.
  for (int i = 0; i < 8; ++i) c[2 + i] = uint8_t(lba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) c[10 + i] = uint8_t(n >> (24 - 8 * i));
  return c;
}
inline std::vector<uint8_t> rw10(bool write, uint32_t lba, uint16_t n) {
  return {uint8_t(write ? 0x2A : 0x28), 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
          0, uint8_t(n >> 8), uint8_t(n), 0};
}
// The LBA has 21 bits here and higher bits are dropped. In this CDB a count of 0 means 256 blocks.
inline std::vector<uint8_t> rw6(bool write, uint32_t lba, uint8_t n) {
  return {uint8_t(write ? 0x0A : 0x08), uint8_t((lba >> 16) & 0x1F), uint8_t(lba >> 8), uint8_t(lba), n, 0};
}
inline std::vector<uint8_t> rw12(bool write, uint32_t lba, uint32_t n) {
  return {uint8_t(write ? 0xAA : 0xA8), 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
          uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0};
}
inline std::vector<uint8_t> inquiry(bool evpd, uint8_t page, uint16_t alloc) {
  return {0x12, uint8_t(evpd ? 1 : 0), page, uint8_t(alloc >> 8), uint8_t(alloc), 0};
}
// LBA 0 with count 0 covers the whole medium.
inline std::vector<uint8_t> sync10() { return {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
inline std::vector<uint8_t> sync16() { return std::vector<uint8_t>{0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
inline std::vector<uint8_t> read_capacity10() { return {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
inline std::vector<uint8_t> read_capacity16() {
  std::vector<uint8_t> c(16, 0);
  c[0] = 0x9E;
  c[1] = 0x10;
  // Low byte of the allocation length, enough for the full 32-byte reply.
  c[13] = 32;
  return c;
}
inline std::vector<uint8_t> mode_sense6(uint8_t page, uint8_t alloc) { return {0x1A, 0, page, 0, alloc, 0}; }
inline std::vector<uint8_t> mode_sense10(uint8_t page, uint16_t alloc) {
  return {0x5A, 0, page, 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc), 0};
}
inline std::vector<uint8_t> mode_select6(bool pf, uint8_t len) { return {0x15, uint8_t(pf ? 0x10 : 0), 0, 0, len, 0}; }
inline std::vector<uint8_t> verify16(uint64_t lba, uint32_t n) {
  // Shares the READ(16) layout; byte 1 stays 0, so no data is sent for comparison.
  auto c = rw16(false, lba, n);
  c[0] = 0x8F;
  return c;
}
inline std::vector<uint8_t> request_sense(bool desc, uint8_t alloc) { return {0x03, uint8_t(desc ? 1 : 0), 0, 0, alloc, 0}; }
}  // namespace cdb

// The machine: driver, port with the miniport loaded, GPU serving the groups.
class Machine {
 public:
  explicit Machine(uint32_t processors = 4, std::map<std::string, uint32_t> registry = {}, bool start_gpu = true)
      : drv(std::make_shared<FakeExportDriver>()) {
    // The export driver is registered before the port is installed and stays so until the port and
    // GPU have stopped.
    set_kernel_export_driver(drv);
    sim::StorportConfig cfg;
    cfg.processors = processors;
    cfg.registry = std::move(registry);
    cfg.request_timeout_ms = 20000;
    port = sim::StorportSim::install(cfg);
    gpu = std::make_unique<FakeGpu>(drv, int(std::min<uint32_t>(processors, 128)));
    if (start_gpu) gpu->start();
  }
  ~Machine() {
    port->shutdown();
    gpu->stop();
    set_kernel_export_driver(nullptr);
  }

  // The constructor does not load the miniport, so a test calls this before any request and gets
  // the status itself.
  NTSTATUS load() { return port->load(DriverEntry); }
  NTSTATUS service(uint32_t code, const void* payload, uint32_t length) {
    return port->service_request(envelope(code, payload, length));
  }
  NTSTATUS create_dg(int dg, uint64_t capacity) {
    DgCreateRequest r{capacity, dg, {}};
    NTSTATUS s = service(IOCTL_DG_CREATE, &r, sizeof r);
    // The GPU learns of a group only once the miniport has accepted it.
    if (s == 0) gpu->add_group(dg);
    return s;
  }
  NTSTATUS create_vd(const VdSpec& spec) {
    VdCreateRecord r = vd_record(spec);
    NTSTATUS s = service(IOCTL_VD_CREATE, &r, sizeof r);
    // Waits even after a failed create, so enumeration has settled when the caller looks at the
    // disks.
    port->wait_for_enumeration();
    return s;
  }
  NTSTATUS destroy_vd(int dg, int vd) {
    uint32_t key = make_vd_key(dg, vd);
    NTSTATUS s = service(IOCTL_VD_DESTROY, &key, 4);
    port->wait_for_enumeration();
    return s;
  }
  sim::ScsiResult scsi(int t, int l, const std::vector<uint8_t>& c, uint8_t* data, uint32_t len, uint32_t cpu = 0) {
    return port->scsi(uint8_t(t), uint8_t(l), c, data, len, cpu);
  }

  std::shared_ptr<FakeExportDriver> drv;
  std::shared_ptr<sim::StorportSim> port;
  std::unique_ptr<FakeGpu> gpu;
};

}  // namespace vorla::blockport::testing
