// Test support of the GPU engine's host side: the log capture (testing/log_capture.h), and a small
// outside-driver stand-in that answers the DMA control requests over a physical-memory file (pools with page
// tables, the preallocated buffers) and records every range mapping, with scripted failures.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/control_device.h"
#include "platform/gpu_sim.h"
#include "platform/phys_mem.h"
#include "testing/log_capture.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/vorla_handle.h"
#include "wire/kdriver_codes.h"
#include "wire/kern_dma_pool.h"
#include "wire/map_range_request.h"
#include "wire/prealloc_mem_record.h"

namespace vorla::test {

// The outside driver's DMA requests over a physical-memory file of its own.
class FakeDmaDriver : public platform::ControlBackend,
                      public platform::ControlDevice,
                      public std::enable_shared_from_this<FakeDmaDriver> {
 public:
  // Page counts include the table's own pages, and the offsets count pages from the pool's start.
  // The kernel pool has 6 pages before its table, the GPU pool 11, so the GPU table is the last
  // page.
  static constexpr uint32_t kKernPages = 8, kKernTblOffset = 6;
  static constexpr uint32_t kGpuPages = 12, kGpuTblOffset = 11;

  // node_ids: the NUMA nodes that get pools.
  explicit FakeDmaDriver(std::vector<uint8_t> node_ids = {0}) {
    // mkstemp creates the file and writes its real name over the X's. The descriptor is closed at
    // once because PhysMem opens the file by name.
    char path[] = "/dev/shm/vorla_gpu_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    path_ = path;
    std::string err;
    pm_ = platform::PhysMem::open(path_, 192ull << 20, true, err);
    platform::set_phys_mem(pm_);
    // Addresses are handed out upward from 1 MiB past the base and are not reused, so pools and
    // buffers cannot overlap.
    uint64_t next = platform::kPhysBase + (1 << 20);
    auto take = [&](uint64_t bytes) {
      uint64_t a = next;
      next += bytes;
      return a;
    };
    std::memset(&pool_, 0, sizeof pool_);
    pool_.node_count = static_cast<uint32_t>(node_ids.size());
    pool_.kern_tbl_offset = kKernTblOffset;
    pool_.gpu_tbl_offset = kGpuTblOffset;
    pool_.kern_pool_pages = kKernPages;
    pool_.gpu_pool_pages = kGpuPages;
    for (size_t i = 0; i < node_ids.size(); ++i) {
      const uint8_t n = node_ids[i];
      // node_ids is filled by position, the address arrays by node number: with nodes {0, 2},
      // node_ids[1] is 2 and its pool is at kern_pool_phys[2]. Nodes without pools keep address 0.
      pool_.node_ids[i] = n;
      pool_.kern_pool_phys[n] = take(kKernPages * 4096ull);
      pool_.kern_tbl_phys[n] = pool_.kern_pool_phys[n] + kKernTblOffset * 4096ull;
      pool_.gpu_pool_phys[n] = take(kGpuPages * 4096ull);
      pool_.gpu_tbl_phys[n] = pool_.gpu_pool_phys[n] + kGpuTblOffset * 4096ull;
      fill_table(pool_.kern_pool_phys[n], kKernPages, kKernTblOffset);
      fill_table(pool_.gpu_pool_phys[n], kGpuPages, kGpuTblOffset);
    }
    std::memset(&prealloc_, 0, sizeof prealloc_);
    for (uint32_t i = 0; i < PreallocMemRecord::kUsed; ++i) prealloc_.addr[i] = take(prealloc_buffer_size(i));
    // The deleter does nothing because the test owns this object; the registration must not delete
    // it.
    platform::set_control_backend(std::shared_ptr<platform::ControlBackend>(this, [](auto*) {}));
  }
  ~FakeDmaDriver() override {
    // Unregistering comes first, so no new request reaches this object while its memory and file
    // go away.
    platform::set_control_backend(nullptr);
    platform::set_phys_mem(nullptr);
    pm_.reset();
    unlink(path_.c_str());
  }

  // The handle the server would hold.
  std::shared_ptr<VorlaHandle> open_handle() { return open_kernel_interface(); }

  // ControlBackend
  std::vector<platform::ControlInterface> list_interfaces() override { return {{"\\\\?\\vorla#ctl", true}}; }
  std::shared_ptr<platform::ControlDevice> open(const std::string&, uint32_t& error) override {
    error = 0;
    // The driver is its own device, again without ownership, so a handle must not be used after
    // the driver is gone.
    return std::shared_ptr<platform::ControlDevice>(this, [](auto*) {});
  }
  uint64_t subscribe(platform::NotificationHandler) override { return 0; }
  void unsubscribe(uint64_t) override {}

  // ControlDevice
  platform::ControlReply send(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len) override {
    std::lock_guard<std::mutex> lock(mu_);
    platform::ControlReply r;
    if (code == IOCTL_GET_DMA_POOL) {
      if (fail_pool) return fail();
      // A smaller output buffer gets only the first bytes of the record, while bytes_returned
      // stays the full size.
      std::memcpy(out, &pool_, std::min<uint32_t>(out_len, sizeof pool_));
      r.bytes_returned = sizeof pool_;
    } else if (code == IOCTL_GET_PREALLOC_MEM) {
      if (fail_prealloc) return fail();
      std::memcpy(out, &prealloc_, std::min<uint32_t>(out_len, sizeof prealloc_));
      r.bytes_returned = sizeof prealloc_;
    } else if (code == IOCTL_MAP_RANGE) {
      MapRangeRequest req;
      std::memcpy(&req, in, sizeof req);
      ++map_calls;
      // The call is already counted, but a refused range does not enter live. The default 0
      // matches no address handed out here.
      if (req.phys == fail_map_phys) return fail();
      // Counted per start address, since one range may be mapped repeatedly: two maps and one
      // unmap leave 1.
      ++live[req.phys];
      r.bytes_returned = sizeof req;
    } else if (code == IOCTL_UNMAP_RANGE) {
      MapRangeRequest req;
      std::memcpy(&req, in, sizeof req);
      unmapped.push_back(req.phys);
      // An unmap without a mapping leaves -1 in live, so a test expecting an empty map notices it.
      if (--live[req.phys] == 0) live.erase(req.phys);
    } else {
      r.error = platform::kErrInvalidFunction;
    }
    return r;
  }

  const KernDmaPool& pool() const { return pool_; }
  // Changes show in the next pool request, which copies this record. Access here takes no lock, so
  // make them while no request runs.
  KernDmaPool& mutable_pool() { return pool_; }
  const PreallocMemRecord& prealloc() const { return prealloc_; }
  std::map<uint64_t, int> live_maps() {
    std::lock_guard<std::mutex> lock(mu_);
    return live;
  }
  std::vector<uint64_t> unmap_order() {
    std::lock_guard<std::mutex> lock(mu_);
    return unmapped;
  }
  uint8_t* host(uint64_t phys) { return pm_->host(phys, 1); }

  // Read on each request, so a test can switch a failure on or off between calls.
  bool fail_pool = false;
  bool fail_prealloc = false;
  uint64_t fail_map_phys = 0;
  int map_calls = 0;

 private:
  static platform::ControlReply fail() {
    platform::ControlReply r;
    r.error = platform::kErrGenFailure;
    return r;
  }
  void fill_table(uint64_t pool_phys, uint32_t pages, uint32_t tbl_offset) {
    // The table gets an entry for every page of the pool, its own included: GPU entry 11 is the
    // address of the table itself.
    auto* tbl = reinterpret_cast<uint64_t*>(pm_->host(pool_phys + tbl_offset * 4096ull, (pages - tbl_offset) * 4096ull));
    for (uint32_t p = 0; p < pages; ++p) tbl[p] = pool_phys + p * 4096ull;
  }

  std::string path_;
  std::shared_ptr<platform::PhysMem> pm_;
  std::mutex mu_;
  KernDmaPool pool_;
  PreallocMemRecord prealloc_;
  std::map<uint64_t, int> live;
  std::vector<uint64_t> unmapped;
};

}  // namespace vorla::test
