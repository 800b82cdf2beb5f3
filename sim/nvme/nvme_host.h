// A small host-side driver of one emulated controller, speaking to it only through the shared memory
// (registers, doorbells, rings, data pages) as a kernel driver would over PCIe: enable with an admin queue,
// create and delete I/O queues, and run commands one at a time on the admin queue or on a queue of its own.
// The outside-driver stand-in uses it for bring-up and internal I/O; tests use it to drive a controller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/mutex.h"
#include "platform/phys_mem.h"
#include "wire/nvme_spec.h"

namespace vorla::sim {

class NvmeHost {
 public:
  // Pages of scratch memory the host needs: admin rings, its own I/O rings, a PRP list page and a
  // 128 KiB bounce buffer.
  static constexpr uint64_t kScratchBytes = (6 + 32) * 4096ull;
  static constexpr uint32_t kBounceBytes = 32 * 4096u;
  // Result of a command that did not complete (timeout, controller gone).
  static constexpr int kNoCompletion = -1;

  // scratch_phys: kScratchBytes of page-aligned physical memory owned by this host.
  NvmeHost(std::shared_ptr<platform::PhysMem> pm, uint64_t bar0, uint64_t scratch_phys);

  // Sets up the admin queue and enables the controller; waits for RDY. False with a message.
  [[nodiscard]] bool enable(std::string& error);
  // Clears CC.EN and waits for RDY to drop.
  void disable();
  bool enabled() const { return enabled_; }

  // One admin command. Data (len <= kBounceBytes) moves through the bounce buffer: to the device when
  // to_device, else back into data. Returns the status word without phase, or kNoCompletion.
  [[nodiscard]] int admin(nvme::Sqe cmd, void* data, uint32_t len, bool to_device, uint32_t* dw0 = nullptr);
  // Creates I/O completion and submission queue qid at the given rings (size entries each).
  [[nodiscard]] int create_io_queue(uint16_t qid, uint64_t sq_phys, uint64_t cq_phys, uint32_t size);
  [[nodiscard]] int delete_io_queue(uint16_t qid);
  // Creates the host's own I/O queue pair with id qid in its scratch memory.
  [[nodiscard]] int open_own_queue(uint16_t qid);
  // One I/O command on the own queue (data as for admin).
  [[nodiscard]] int io(nvme::Sqe cmd, void* data, uint32_t len, bool to_device, uint32_t* dw0 = nullptr);

  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  struct Ring {
    uint64_t sq = 0, cq = 0;
    uint32_t size = 0, tail = 0, head = 0;
    uint8_t phase = 1;
    uint16_t qid = 0;
    uint16_t next_cid = 0;
  };
  int run(Ring& r, nvme::Sqe cmd, void* data, uint32_t len, bool to_device, uint32_t* dw0);
  uint32_t* reg(uint32_t off);

  std::shared_ptr<platform::PhysMem> pm_;
  uint64_t bar0_;
  uint64_t scratch_;
  uint32_t dstrd_ = 0;
  bool enabled_ = false;
  std::chrono::milliseconds timeout_{5000};
  platform::Mutex mu_;  // one command at a time
  Ring admin_ GUARDED_BY(mu_);
  Ring own_ GUARDED_BY(mu_);
};

}  // namespace vorla::sim
