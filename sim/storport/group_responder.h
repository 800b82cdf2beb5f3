// A stand-in for the GPU kernels' side of the drive groups, for tests of the miniport in a machine: it
// serves the groups' submission rings where the outside driver placed them in the physical memory
// (preallocated 64 KiB SQ and 16 KiB CQ buffers, doorbell page 32 + group), runs Read, Write and Flush
// against an in-memory medium of 4096-byte blocks, posts the completions, and sets the queue's bit in the
// completion notify page as the kernels do (or leaves the poll timer to find them).
//
// It needs only the physical memory, the preallocated-buffer record and the kernel-view delta of the DMA
// pool record, so it runs in the machine's process or in another one that mapped the same file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/phys_mem.h"
#include "wire/nvme_spec.h"
#include "wire/prealloc_mem_record.h"

namespace vorla::sim {

class GroupResponder {
 public:
  // queues: the queue pairs per group the miniport uses (one per processor, at most 128).
  GroupResponder(std::shared_ptr<platform::PhysMem> pm, const PreallocMemRecord& prealloc, int64_t kern_va_delta,
                 uint32_t queues);
  ~GroupResponder();

  // Serves group dg from now on; its rings start empty (as the miniport leaves them when it creates the
  // group). Call after the group is created.
  void serve(int dg);
  void start();
  void stop();
  // true (default): every completion also sets its queue's bit in the notify page.
  void set_notify(bool on) { notify_ = on; }
  // The status (without phase) of every later command whose opcode is opc; 0 for success.
  void set_status(uint8_t opc, uint16_t status);
  // One block of a group's medium (zeros when never written) and the commands seen so far.
  std::vector<uint8_t> block(int dg, uint64_t lba);
  uint64_t commands() const { return commands_.load(); }
  // The reads and writes served so far, in order.
  struct Transfer {
    int dg;
    uint8_t opc;
    uint64_t lba;
    uint32_t blocks;
  };
  std::vector<Transfer> transfers();

 private:
  struct Queue {
    uint16_t sq_head = 0;
    uint16_t cq_tail = 0;
    uint8_t phase = 1;
  };
  bool step();
  uint8_t* page(uint64_t phys);
  void execute(int dg, const nvme::Sqe& sqe) REQUIRES(mu_);

  std::shared_ptr<platform::PhysMem> pm_;
  PreallocMemRecord prealloc_;
  int64_t delta_;
  uint32_t queues_;
  platform::Mutex mu_;
  std::set<int> groups_ GUARDED_BY(mu_);
  std::map<std::pair<int, uint32_t>, Queue> qs_ GUARDED_BY(mu_);
  std::map<std::pair<int, uint64_t>, std::vector<uint8_t>> media_ GUARDED_BY(mu_);
  std::map<uint8_t, uint16_t> status_ GUARDED_BY(mu_);
  std::vector<Transfer> transfers_ GUARDED_BY(mu_);
  std::atomic<bool> notify_{true};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> commands_{0};
  std::thread thread_;
};

}  // namespace vorla::sim
