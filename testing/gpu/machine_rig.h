// Test rig of the whole data path in one process: a simulated machine whose emulated NVMe controllers are
// held by the outside-driver stand-in, the server's GPU side over it (GPUDevice, DMASpace, the uploaded
// resources, the drives' and the groups' queue pairs), a gpu thread that runs the engine and relaunches it
// on every kick, and a submitter that drives the group queues the way the miniport does: bounced data in
// kernel-pool pages, PRP lists by allocator address, doorbells in the group's doorbell page.
//
// Groups are published by hand into the control page (what drive-group publishing would write); the
// kernels run on the GPU stand-in's threads against the controllers' real queues.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockport/blockport.h"
#include "platform/gpu_runtime.h"
#include "platform/gpu_sim.h"
#include "platform/nvml.h"
#include "sim/kdriver/kdriver.h"
#include "sim/machine/machine.h"
#include "testing/sim/small_machine.h"
#include "vorlaserver/common/ipc_page.h"
#include "vorlaserver/common/queue_pair_desc.h"
#include "vorlaserver/gpu/dma_space.h"
#include "vorlaserver/gpu/gpu_device.h"
#include "vorlaserver/gpu/gpu_engine.h"
#include "vorlaserver/gpu/gpu_engine_internal.h"
#include "vorlaserver/gpu/gpu_resources.h"
#include "vorlaserver/gpu/kernel_state.h"
#include "vorlaserver/os/vorla_handle.h"
#include "wire/nvme_spec.h"
#include "wire/raid_level.h"

namespace vorla::gpu::testing {

// `blocks` 4 KiB blocks of pseudo-random bytes, the same for the same seed.
inline std::vector<uint8_t> random_blocks(size_t blocks, uint32_t seed) {
  std::vector<uint8_t> v(blocks * 4096);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < v.size(); i += 4) {
    uint32_t x = rng();
    std::memcpy(&v[i], &x, 4);
  }
  return v;
}

// Whole-value accesses to words another agent writes concurrently.
template <class T>
T rig_load(const T& x) {
  return std::atomic_ref<T>(const_cast<T&>(x)).load(std::memory_order_acquire);
}
template <class T, class U>
void rig_store(T& x, U v) {
  std::atomic_ref<T>(x).store(static_cast<T>(v), std::memory_order_release);
}

struct RigOptions {
  std::vector<uint32_t> block_sizes{512, 4096, 512, 4096};  // one NVMe controller "nvme<i>" per entry
  std::vector<uint32_t> timeouts_ms;  // the drives' own command time-outs (empty or 0: the controller's default)
  uint64_t drive_bytes = 16ull << 20;
  int cpunr = 4;
  int pd_qnr = 2;
  unsigned launch_threads = 2;
};

// What drive-group publishing writes into a group's record. Modes are vorla::kRaid*, states the kernels'
// kDgs* (group) and kPds* (member) values.
struct RigGroup {
  uint8_t mode = kRaid5;
  std::vector<int> drives;      // member order: drive indexes
  std::vector<uint8_t> states;  // member states (empty: all online)
  uint16_t state = kDgsOptimal;  // DriveGroupState
  uint64_t block_num = 0;
  uint64_t sync_pos = ~0ull;
  uint8_t zero_init = 0;
  uint8_t speed = 4;
  uint8_t flags = 0;
  uint8_t cc_policy = 0;
  bool bit_bucket = true;  // the members take SGL Bit Buckets in reads, as publishing says of NVMe drives that do
};

class MachineRig {
 public:
  explicit MachineRig(const RigOptions& o) : opt_(o), dir_("gpurig") {
    sim::MachineConfig cfg;
    cfg.processors = static_cast<uint32_t>(o.cpunr);
    cfg.phys_mem_size = 384ull << 20;
    cfg.driver.kern_pool_pages = 2048;
    cfg.driver.gpu_pool_pages = 2048;
    for (size_t i = 0; i < o.block_sizes.size(); ++i) {
      sim::NvmeControllerConfig c;
      c.name = "nvme" + std::to_string(i);
      c.nqn = "nqn.2026-01.com.ostrana:rig" + std::to_string(i);
      c.serial = "RIG" + std::to_string(i);
      c.capacity = o.drive_bytes;
      c.block_size = o.block_sizes[i];
      if (i < o.timeouts_ms.size() && o.timeouts_ms[i] != 0) c.timeout_ms = o.timeouts_ms[i];
      c.driver = "outside";
      c.image = c.name + ".img";
      cfg.nvme.push_back(c);
    }
    std::string err;
    machine_ = sim::Machine::create(dir_.str(), cfg, err);
    if (!machine_) {
      error_ = err;
      return;
    }
    machine_->set_miniport(blockport::DriverEntry);
    machine_->install_in_process();
    platform::SimGpuConfig gcfg;
    gcfg.launch_threads = o.launch_threads;
    platform::gpu_sim_configure(gcfg);
    (void)platform::nvml_init();
    vorla::detail::reset_gpu_engine_state();
    handle_ = open_kernel_interface();
    if (handle_) gpu_ = GPUDevice::create(handle_, 0);
    if (gpu_) dma_ = std::shared_ptr<DMASpace>(DMASpace::create(handle_, gpu_));
    if (!dma_) {
      error_ = "GPU device or DMA space";
      return;
    }
    reset_nvme_qp_table();
    if (upload_gpu_resources(&dma_->dma_pool(), dma_->addr_offs(), 0, 0, 0, nullptr, 0, 0, nullptr) != 0) {
      error_ = "upload";
      return;
    }
    ipc_ = reinterpret_cast<IPCPage*>(dma_->ipc_page().uva);
    std::memset(static_cast<void*>(ipc_), 0, sizeof(IPCPage));
    ipc_->work_dg = -1;
    for (size_t i = 0; i < o.block_sizes.size(); ++i) build_drive_queues(static_cast<int>(i));
    thread_ = std::thread([this] { gpu_thread(); });
    ok_ = error_.empty();
  }

  ~MachineRig() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
        rig_store(ipc_->version_req, rig_load(ipc_->version_req) + 1);
      }
      wake_.notify_all();
      thread_.join();
    }
    dma_.reset();
    gpu_.reset();
    handle_.reset();
    platform::gpu_sim_reset();
    vorla::detail::reset_gpu_engine_state();
    if (machine_) machine_->stop();
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  sim::Machine& machine() { return *machine_; }
  IPCPage* ipc() { return ipc_; }
  DMASpace& dma() { return *dma_; }
  GPUDevice& gpu() { return *gpu_; }
  std::string drive_name(int i) const { return "nvme" + std::to_string(i); }
  int slot(int drive) const { return machine_->kdriver().kernel_id_of(drive_name(drive)); }
  uint32_t lba_shift(int drive) const { return opt_.block_sizes[static_cast<size_t>(drive)] == 4096 ? 12 : 9; }

  // ---- groups and kicks ----

  // Writes group dg's pending record; a group that was inactive gets fresh queue pairs (built now, uploaded
  // by the next run, as the gpu thread does for a group turning active).
  void publish(int dg, const RigGroup& g) {
    std::lock_guard<std::mutex> lock(mu_);
    IpcDgRecord& r = ipc_->dg_pending[dg];
    r.mode = g.mode;
    r.state = g.state;
    r.member_count = static_cast<uint8_t>(g.drives.size());
    r.cc_policy = g.cc_policy;
    r.flags = g.flags;
    r.zero_init = g.zero_init;
    r.rebuild_speed = g.zero_init ? 16 : g.speed;
    r.block_num = g.block_num;
    r.sync_pos = g.sync_pos;
    for (size_t m = 0; m < g.drives.size(); ++m) {
      int d = g.drives[m];
      uint8_t st = g.states.empty() ? 1 : g.states[m];
      const uint8_t type = static_cast<uint8_t>(1 | (g.bit_bucket ? kIpcTypeBitBucket : 0));
      r.members[m] = IpcDgMember{static_cast<uint8_t>(slot(d)), st, type,
                                 ipc_geometry(static_cast<uint8_t>(lba_shift(d)), 9), 1};
      rig_store(ipc_->pd_state[slot(d)], st);
      // The drive's own time-out, as the drive's state update writes it.
      rig_store(ipc_->pd_timeout_ms[slot(d)], machine_->nvme(drive_name(d))->config().timeout_ms);
    }
    if (!active_[dg]) build_group_queues(dg);
    active_[dg] = true;
  }
  void deactivate(int dg) {
    std::lock_guard<std::mutex> lock(mu_);
    ipc_->dg_pending[dg].member_count = 0;
    active_[dg] = false;
  }

  // Bumps the version and waits for the engine's acknowledgement of the relaunch. False on a time-out.
  bool kick() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t seen = gpu_ack_count();
    rig_store(ipc_->version_req, rig_load(ipc_->version_req) + 1);
    wake_.notify_all();
    return ack_.wait_for(lock, std::chrono::seconds(30), [&] { return gpu_ack_count() != seen; });
  }

  // Polls pred every millisecond until it holds or the time runs out.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool wait_progress_done() {
    return wait_for([&] {
      return rig_load(ipc_->work_dg) >= 0 && rig_load(ipc_->progress_cur) == rig_load(ipc_->progress_end);
    });
  }

  // ---- group commands, as the miniport sends them ----

  struct Cmd {
    int dg = 0;
    int q = 1;
    uint16_t cid = 0;
    std::vector<uint8_t*> pages;     // the data pages (host view)
    std::vector<uint64_t> alloc;     // allocator addresses to give back
  };

  // Queues a command on queue q of group dg. Data pages come from the kernel pool (bounced) unless direct
  // (the user aperture, as a direct read's SRB buffer); data, when given, fills them before the doorbell.
  Cmd submit(int dg, uint8_t opc, uint64_t slba, uint32_t nblocks, int q = 1, bool direct = false,
             const uint8_t* data = nullptr) {
    Cmd c;
    c.dg = dg;
    c.q = q;
    const uint32_t pages = opc == nvme::kIoFlush ? 0 : nblocks;
    const int64_t delta = machine_->kdriver().kern_va_delta();
    std::vector<uint64_t> phys;
    if (pages) {
      if (direct) {
        auto* buf = static_cast<uint8_t*>(machine_->kdriver().alloc_user_buffer(uint64_t{pages} * 4096));
        for (uint32_t i = 0; i < pages; ++i) {
          c.pages.push_back(buf + i * 4096);
          phys.push_back(reinterpret_cast<uint64_t>(buf + i * 4096) - static_cast<uint64_t>(delta));
        }
      } else {
        c.alloc.resize(pages);
        if (machine_->kdriver().vorla_alloc_pages(0, static_cast<int>(pages), c.alloc.data()) != static_cast<int>(pages)) {
          ADD_FAILURE() << "kernel pool exhausted";
          return c;
        }
        for (uint64_t va : c.alloc) {
          c.pages.push_back(reinterpret_cast<uint8_t*>(va));
          phys.push_back(va - static_cast<uint64_t>(delta));
        }
      }
    }
    for (size_t i = 0; data && i < c.pages.size(); ++i) std::memcpy(c.pages[i], data + i * 4096, 4096);
    nvme::Sqe e{};
    e.opc = opc;
    e.nsid = 1;
    if (!phys.empty()) e.prp1 = phys[0];
    if (phys.size() == 2) e.prp2 = phys[1];
    if (phys.size() > 2) {
      uint64_t list = 0;
      (void)machine_->kdriver().vorla_alloc_pages(0, 1, &list);
      c.alloc.push_back(list);
      auto* l = reinterpret_cast<uint64_t*>(list);
      for (size_t i = 1; i < phys.size(); ++i) l[i - 1] = phys[i];
      e.prp2 = list | 1;  // allocator address | (node + 1)
    }
    e.cdw10 = static_cast<uint32_t>(slba);
    e.cdw11 = static_cast<uint32_t>(slba >> 32);
    e.cdw12 = nblocks ? nblocks - 1 : 0;
    c.cid = push(dg, q, e);
    return c;
  }

  // Queues an entry exactly as given (its CID replaced by the ring's next); returns the CID.
  uint16_t push(int dg, int q, nvme::Sqe e) {
    std::lock_guard<std::mutex> lock(ring_mu_);
    Ring& r = ring(dg, q);
    e.cid = r.next_cid++;
    auto* sq = reinterpret_cast<uint8_t*>(dma_->dg_sq_buffer(dg, q).uva);
    std::memcpy(sq + 64 * r.sq_tail, &e, 64);
    r.sq_tail = (r.sq_tail + 1) % kQpDgEntries;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    rig_store(*doorbell(dg, 8 * q), r.sq_tail);
    return e.cid;
  }

  // Physical address of a page the allocator handed out (what the miniport puts into PRPs).
  uint64_t phys_of(uint64_t alloc_va) const {
    return alloc_va - static_cast<uint64_t>(machine_->kdriver().kern_va_delta());
  }

  // Waits for the command's completion (status without phase; 0xFFFF on a time-out) and gives its pages back.
  uint16_t wait(const Cmd& c, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    uint16_t status = 0xFFFF;
    wait_for([&] {
      std::lock_guard<std::mutex> lock(ring_mu_);
      reap(c.dg, c.q);
      Ring& r = ring(c.dg, c.q);
      auto it = r.done.find(c.cid);
      if (it == r.done.end()) return false;
      status = it->second;
      r.done.erase(it);
      return true;
    }, limit);
    release(c);
    return status;
  }
  void release(const Cmd& c) {
    for (uint64_t va : c.alloc) {
      uint64_t v = va;
      machine_->kdriver().vorla_free_pages(0, 1, &v);
    }
  }

  uint16_t write(int dg, uint64_t slba, const std::vector<uint8_t>& data, int q = 1) {
    const auto n = static_cast<uint32_t>(data.size() / 4096);
    return wait(submit(dg, nvme::kIoWrite, slba, n, q, false, data.data()));
  }
  uint16_t read(int dg, uint64_t slba, uint32_t n, std::vector<uint8_t>* out, int q = 1, bool direct = false) {
    Cmd c = submit(dg, nvme::kIoRead, slba, n, q, direct);
    uint16_t st = wait(c);
    out->assign(size_t{n} * 4096, 0);
    for (uint32_t i = 0; i < n && i < c.pages.size(); ++i) std::memcpy(&(*out)[size_t{i} * 4096], c.pages[i], 4096);
    return st;
  }

  // ---- the drives' image files ----

  std::vector<uint8_t> image_block(int drive, uint64_t member_block) {
    std::vector<uint8_t> b(4096, 0);
    int fd = ::open(machine_->nvme(drive_name(drive))->image_path().c_str(), O_RDONLY);
    if (fd >= 0) {
      (void)!::pread(fd, b.data(), 4096, static_cast<off_t>(member_block * 4096));
      ::close(fd);
    }
    return b;
  }
  void write_image_block(int drive, uint64_t member_block, const uint8_t* data) {
    int fd = ::open(machine_->nvme(drive_name(drive))->image_path().c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)!::pwrite(fd, data, 4096, static_cast<off_t>(member_block * 4096));
      ::close(fd);
    }
  }

 private:
  struct Ring {
    uint32_t sq_tail = 0;
    uint32_t cq_head = 0;
    uint16_t phase = 1;
    uint16_t next_cid = 1;
    std::map<uint16_t, uint16_t> done;  // cid -> status
  };

  Ring& ring(int dg, int q) { return rings_[dg * 1000 + q]; }
  uint32_t* doorbell(int dg, uint32_t off) { return reinterpret_cast<uint32_t*>(dma_->dg_page(dg).uva + off); }

  // REQUIRES: ring_mu_ held.
  void reap(int dg, int q) {
    Ring& r = ring(dg, q);
    auto* cq = reinterpret_cast<nvme::Cqe*>(dma_->dg_cq_buffer(dg, q).uva);
    bool any = false;
    for (;;) {
      uint16_t st = rig_load(cq[r.cq_head].status);
      if ((st & 1u) != r.phase) break;
      r.done[rig_load(cq[r.cq_head].cid)] = static_cast<uint16_t>(st & 0xFFFEu);
      if (++r.cq_head == kQpDgEntries) {
        r.cq_head = 0;
        r.phase ^= 1u;
      }
      any = true;
    }
    if (any) rig_store(*doorbell(dg, 8 * q + 4), r.cq_head);
  }

  void build_drive_queues(int drive) {
    auto ctrl = machine_->nvme(drive_name(drive));
    const int kid = slot(drive);
    if (!ctrl || kid < 0) {
      error_ = "drive " + drive_name(drive) + " not held by the driver";
      return;
    }
    DmaAddr db = gpu_->map_host_range(ctrl->bar0() + 4096, 4096, false);
    const uint32_t stride = 4u << ctrl->config().dstrd;
    for (int q = 1; q <= opt_.pd_qnr; ++q) {
      const int idx = qp_pd_index(kid, q);
      if (init_queue_pair_desc(&nvme_qp_table()[idx], static_cast<uint16_t>(q), stride, db,
                               dma_->pd_sq_buffer(kid, q, false), dma_->pd_cq_buffer(kid, q, false), kQpKindDrive) != 0) {
        error_ = "drive queue pair";
      }
      changed_.insert(idx);
    }
  }

  // REQUIRES: mu_ held.
  void build_group_queues(int dg) {
    std::memset(reinterpret_cast<void*>(dma_->dg_page(dg).uva), 0, 4096);
    for (int q = 1; q <= kQpDgQueues; ++q) {
      const int idx = qp_dg_index(dg, q);
      (void)init_queue_pair_desc(&nvme_qp_table()[idx], static_cast<uint16_t>(q), 4, dma_->dg_page(dg),
                                 dma_->dg_sq_buffer(dg, q), dma_->dg_cq_buffer(dg, q), kQpKindGroup);
      changed_.insert(idx);
    }
    std::lock_guard<std::mutex> lock(ring_mu_);
    for (int q = 1; q <= kQpDgQueues; ++q) rings_.erase(dg * 1000 + q);
  }

  // The gpu thread: on each version change, make the pending records active and run the engine.
  void gpu_thread() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return quit_ || rig_load(ipc_->version_req) != rig_load(ipc_->version_ack); });
      if (quit_) return;
      std::memcpy(static_cast<void*>(ipc_->dg_active), ipc_->dg_pending, sizeof ipc_->dg_active);
      rig_store(ipc_->version_ack, rig_load(ipc_->version_req));
      std::set<int> changed;
      changed.swap(changed_);
      DmaAddr ipc = dma_->ipc_page();
      (void)run_gpu_engine(gpu_, dma_, lock, wake_, ack_, ipc, opt_.cpunr, opt_.pd_qnr, changed);
    }
  }

  RigOptions opt_;
  sim::TempDir dir_;
  std::shared_ptr<sim::Machine> machine_;
  std::shared_ptr<VorlaHandle> handle_;
  std::shared_ptr<GPUDevice> gpu_;
  std::shared_ptr<DMASpace> dma_;
  IPCPage* ipc_ = nullptr;
  std::string error_;
  bool ok_ = false;

  std::mutex mu_;  // the gpu mutex: records, changed set, kicks
  std::condition_variable wake_, ack_;
  bool quit_ = false;            // GUARDED_BY(mu_)
  std::set<int> changed_;        // GUARDED_BY(mu_)
  bool active_[4] = {};          // GUARDED_BY(mu_)
  std::thread thread_;

  std::mutex ring_mu_;
  std::map<int, Ring> rings_;  // GUARDED_BY(ring_mu_)
};

}  // namespace vorla::gpu::testing
