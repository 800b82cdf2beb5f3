// The outside driver stand-in: control codes, drive attachment, DMA layout and the miniport exports.
#include "sim/kdriver/kdriver.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/activity.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/nvme_mini.h"

namespace vorla::sim {

using platform::ControlReply;
namespace err = platform;  // Win32 error constants live in platform

namespace {

// The rounding and alignment masks built from kPage - 1 need it to be a power of two.
constexpr uint32_t kPage = 4096;

// The field may fill all n bytes without a terminator, hence the bounded length. Trailing spaces
// are dropped so that a space-padded name equals the plain one the host looks up; a field of
// spaces gives an empty name.
std::string nqn_text(const char* field, size_t n) {
  size_t len = strnlen(field, n);
  std::string s(field, len);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The result has no terminator. In a field of 4, AB becomes AB and two spaces, and ABCDE is cut to
// ABCD.
void put_padded(char* dst, size_t n, const std::string& s) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}

// Rounds down: 1000 gives 9 and 1024 gives 10. Both 0 and 1 give 0, so the loop needs no special
// case for zero.
uint32_t floor_log2(uint64_t v) {
  uint32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}

// The Win32 error a failed NTSTATUS of the miniport turns into.
uint32_t win32_of(platform::NTSTATUS st) {
  // Compared as unsigned because these failure codes have their top bit set. A status outside the
  // list becomes the general failure; service_request keeps the raw one in its detail text.
  switch (static_cast<uint32_t>(st)) {
    case 0xC0000010u: return err::kErrInvalidFunction;
    case 0xC000000Du: return err::kErrInvalidParameter;
    case 0xC000000Eu: return err::kErrFileNotFound;
    case 0xC0000023u: return err::kErrInsufficientBuffer;
    case 0xC000009Au: return err::kErrNoSystemResources;
    case 0xC00000B5u: return err::kErrTimeout;
    default: return err::kErrGenFailure;
  }
}

// Looked up on each call, so a logger registered after the driver was made is still found; until
// then the default logger is used.
std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("vorla_sim");
  return l ? l : spdlog::default_logger();
}

template <typename T>
T load(const uint8_t* p) {
  // Requests are plain bytes with no promised alignment, so the value is copied out instead of
  // being read through a cast pointer. The caller must already know that sizeof(T) bytes are
  // there.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

}  // namespace

KDriver::KDriver(KDriverHost& host) : host_(host), pm_(host.phys_mem()) {}

// The two threads use this object, so they have to be joined before its members go. A thread still
// joinable when destroyed would end the program.
KDriver::~KDriver() { stop(); }

uint8_t* KDriver::kva(uint64_t phys, uint64_t len) const { return pm_->host(phys, len); }

// Everything the two threads read is laid out first and they are started last, so a failure on the
// way returns false with error set and no thread running.
bool KDriver::start(std::string& error) {
  const auto& cfg = host_.config();
  driver_version_ = cfg.driver.version;
  uint8_t* whole = pm_->whole();
  if (!whole) {
    error = "cannot map physical memory";
    return false;
  }
  // The host address of a byte is its physical address plus this delta. A mapping that lies below
  // kPhysBase makes it negative; added as an unsigned 64-bit number it wraps round to the right
  // address all the same.
  va_delta_ = static_cast<int64_t>(reinterpret_cast<uint64_t>(whole) - platform::kPhysBase);

  // DMA pools, one kernel and one GPU pool per NUMA node; the page table sits in each pool's last pages.
  uint32_t kp = std::max<uint32_t>(cfg.driver.kern_pool_pages, 16);
  uint32_t gp = std::max<uint32_t>(cfg.driver.gpu_pool_pages, 16);
  // Eight bytes for each page, rounded up to whole pages. A pool of 1024 pages needs 8192 bytes,
  // so 2 table pages starting at page 1022; the smallest pool of 16 pages keeps 1 for the table
  // and 15 for data.
  auto table_pages = [](uint32_t pages) { return (pages * 8 + kPage - 1) / kPage; };
  pool_ = KernDmaPool{};
  pool_.node_count = std::min<uint32_t>(cfg.numa_nodes, 128);
  pool_.kern_tbl_offset = kp - table_pages(kp);
  pool_.gpu_tbl_offset = gp - table_pages(gp);
  pool_.kern_pool_pages = kp;
  pool_.gpu_pool_pages = gp;
  set_kern_va_delta(pool_, va_delta_);
  nodes_.assign(pool_.node_count, NodePool{});
  for (uint32_t n = 0; n < pool_.node_count; ++n) {
    NodePool& np = nodes_[n];
    np.kern_pages = kp;
    np.gpu_pages = gp;
    np.kern_data_pages = pool_.kern_tbl_offset;
    np.kern_phys = host_.phys().alloc(uint64_t(kp) * kPage, fmt::format("kernel DMA pool node {}", n));
    np.gpu_phys = host_.phys().alloc(uint64_t(gp) * kPage, fmt::format("GPU DMA pool node {}", n));
    if (!np.kern_phys || !np.gpu_phys) {
      error = "physical memory too small for the DMA pools";
      return false;
    }
    // Only the data pages are tracked, so vorla_alloc_pages cannot hand out the pages that hold
    // the table.
    np.used.assign(np.kern_data_pages, false);
    pool_.node_ids[n] = static_cast<uint8_t>(n);
    pool_.kern_pool_phys[n] = np.kern_phys;
    pool_.gpu_pool_phys[n] = np.gpu_phys;
    pool_.kern_tbl_phys[n] = np.kern_phys + uint64_t(pool_.kern_tbl_offset) * kPage;
    pool_.gpu_tbl_phys[n] = np.gpu_phys + uint64_t(pool_.gpu_tbl_offset) * kPage;
    auto* kt = reinterpret_cast<uint64_t*>(kva(pool_.kern_tbl_phys[n], uint64_t(kp - pool_.kern_tbl_offset) * kPage));
    auto* gt = reinterpret_cast<uint64_t*>(kva(pool_.gpu_tbl_phys[n], uint64_t(gp - pool_.gpu_tbl_offset) * kPage));
    // Entry i is the physical address of page i. The table covers the whole pool, its own pages
    // included.
    for (uint32_t i = 0; i < kp; ++i) kt[i] = np.kern_phys + uint64_t(i) * kPage;
    for (uint32_t i = 0; i < gp; ++i) gt[i] = np.gpu_phys + uint64_t(i) * kPage;
  }

  // Preallocated buffers: one contiguous range per buffer class, in record order.
  prealloc_ = std::make_unique<PreallocMemRecord>();
  // Cleared so that an entry outside the ranges below reads as 0 instead of a stray address.
  std::memset(prealloc_.get(), 0, sizeof(PreallocMemRecord));
  // first is an index into the record's address list, count the number of buffers from there on,
  // and size the bytes of one buffer.
  struct Range {
    uint32_t first, count, size;
  };
  const Range ranges[] = {
      {PreallocMemRecord::kIpcPage, 1, kPage},
      {PreallocMemRecord::k64kFirst, PreallocMemRecord::k64kCount, 64 * 1024},
      {PreallocMemRecord::k16kFirst, PreallocMemRecord::k16kCount, 16 * 1024},
      {PreallocMemRecord::k32kFirst, PreallocMemRecord::k32kCount, 32 * 1024},
      {PreallocMemRecord::k8kFirst, PreallocMemRecord::k8kCount, 8 * 1024},
      {PreallocMemRecord::kPageFirst, PreallocMemRecord::kPageCount, kPage},
      {kNotifyPageIndex, 1, kPage},
  };
  // A range is allocated in one piece and cut up by address, so neighbours in the record are
  // neighbours in memory: the third 64 KiB buffer starts 131072 bytes after the first.
  for (const auto& r : ranges) {
    uint64_t base = host_.phys().alloc(uint64_t(r.count) * r.size,
                                       fmt::format("prealloc {}..{}", r.first, r.first + r.count - 1));
    if (!base) {
      error = "physical memory too small for the preallocated buffers";
      return false;
    }
    for (uint32_t k = 0; k < r.count; ++k) prealloc_->addr[r.first + k] = base + uint64_t(k) * r.size;
  }
  // The user aperture: SRB data buffers of the storage stack.
  aperture_len_ = 64ull << 20;
  aperture_ = host_.phys().alloc(aperture_len_, "user aperture");
  if (!aperture_) {
    error = "physical memory too small for the user aperture";
    return false;
  }
  {
    platform::MutexLock lock(mu_);
    aperture_next_ = aperture_;
  }
  {
    platform::MutexLock lock(fwd_mu_);
    // The last forwarded doorbell values, two for each queue: submission, then completion. Queue 0
    // has its pair too, hence the + 1, and the index is (kid * (kPdQueuesPerSlot + 1) + q) * 2 +
    // w.
    fwd_last_.assign(kMaxKernelIds * 2 * (kPdQueuesPerSlot + 1), 0);
  }
  // Set before the threads start, because their loops test it first and would end at once.
  running_ = true;
  notify_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kd-notify");
    notify_loop();
  });
  forward_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "kd-forward");
    forward_loop();
  });
  return true;
}

// The flag is cleared before the signal, so a thread woken from its wait sees it and leaves. The
// joins come before mu_ is taken, since both threads lock it themselves. A second call finds
// nothing left to join.
void KDriver::stop() {
  running_ = false;
  platform::activity_signal(platform::activity_word(pm_.get()));  // ends the threads' waits
  if (notify_thread_.joinable()) notify_thread_.join();
  if (forward_thread_.joinable()) forward_thread_.join();
  platform::MutexLock lock(mu_);
  for (auto& s : slots_) {
    // A block device's controller was started by blk_create and ends with its slot. Controllers
    // handed to attach_nvme from outside are only let go.
    if (s.kind == SlotKind::kBlk && s.ctrl) s.ctrl->stop();
    s = Slot{};
  }
}

// Hands out the aperture front to back in whole pages: 5000 bytes take 8192. Nothing is given
// back, so the aperture's 64 MiB are all there is. The result is null for zero, for more than is
// left, and for a length so large that the rounding wraps to zero.
void* KDriver::alloc_user_buffer(uint64_t len) {
  len = (len + kPage - 1) & ~uint64_t(kPage - 1);
  platform::MutexLock lock(mu_);
  if (len == 0 || len > aperture_ + aperture_len_ - aperture_next_) return nullptr;
  uint64_t p = aperture_next_;
  aperture_next_ += len;
  return kva(p, len);
}

void KDriver::set_pci_config_hook(PciConfigHook hook) {
  platform::MutexLock lock(mu_);
  pci_hook_ = std::move(hook);
}

// ---- drives ---------------------------------------------------------------------------------------------

uint64_t KDriver::pd_sq_phys(int kid, uint32_t q) const {
  // I/O queues count from 1, as queue 0 is the admin queue, while the buffers count from 0. Each
  // slot owns kPdQueuesPerSlot buffers in a row, so queue 1 of slot 1 gets the buffer right after
  // slot 0's last.
  return prealloc_->addr[PreallocMemRecord::k32kFirst + kid * kPdQueuesPerSlot + q - 1];
}
uint64_t KDriver::pd_cq_phys(int kid, uint32_t q) const {
  return prealloc_->addr[PreallocMemRecord::k8kFirst + kid * kPdQueuesPerSlot + q - 1];
}

// The memory is kept under the drive's name and outlives a detach, so a drive that comes back gets
// the same range again. A failed allocation returns 0 and is not remembered; the next attach tries
// once more.
uint64_t KDriver::scratch_for(const std::string& drive) {
  platform::MutexLock lock(mu_);
  auto it = scratch_.find(drive);
  if (it != scratch_.end()) return it->second;
  uint64_t p = host_.phys().alloc(NvmeHost::kScratchBytes, "driver scratch " + drive);
  if (p) scratch_[drive] = p;
  return p;
}

// The caller holds mu_. Setting the kind is what takes the id: the lowest free slot is cleared and
// marked before the lock can be released. Returns -1 when none is free.
int KDriver::alloc_id(SlotKind kind) {
  for (int i = 0; i < kMaxKernelIds; ++i) {
    if (slots_[i].kind == SlotKind::kFree) {
      slots_[i] = Slot{};
      slots_[i].kind = kind;
      return i;
    }
  }
  return -1;
}

// Works on the caller's copy of the slot, whose ctrl and host must be set, and leaves the queue
// count and size in it for the caller to store. Returns 0 or the status of the first command that
// failed; queues made before that stay as they are.
int KDriver::create_pd_queues(Slot& s, int kid) {
  const auto& c = s.ctrl->config();
  // One queue is set aside for the driver's own commands. With 9 queues on the controller and room
  // for 8 in the slot, queues 1 to 8 use the preallocated buffers and queue 9 is the driver's.
  s.io_queues = std::min<uint32_t>(c.max_io_queues - 1, kPdQueuesPerSlot);
  // mqes is zero-based. A value of 99 means 100 entries and is rounded down to 64; 1023 means 1024
  // and is held to 512, because 512 entries of 64 bytes fill the 32 KiB submission buffer and 512
  // of 16 bytes the 8 KiB completion buffer.
  s.queue_entries = std::min<uint32_t>(1u << floor_log2(uint64_t(c.mqes) + 1), 512);
  nvme::Sqe sf{};
  sf.opc = nvme::kAdminSetFeatures;
  sf.cdw10 = nvme::kFeatNumQueues;
  sf.cdw11 = s.io_queues | (s.io_queues << 16);  // io_queues + 1 queues, zero-based
  int st = s.host->admin(sf, nullptr, 0, false);
  if (st != 0) return st;
  for (uint32_t q = 1; q <= s.io_queues; ++q) {
    // The buffers are used again after a detach or reset. An old completion left in one could
    // carry the phase bit a reader waits for and be taken for a new one.
    std::memset(kva(pd_sq_phys(kid, q), 32 * 1024), 0, 32 * 1024);
    std::memset(kva(pd_cq_phys(kid, q), 8 * 1024), 0, 8 * 1024);
    st = s.host->create_io_queue(static_cast<uint16_t>(q), pd_sq_phys(kid, q), pd_cq_phys(kid, q), s.queue_entries);
    if (st != 0) return st;
  }
  return s.host->open_own_queue(static_cast<uint16_t>(s.io_queues + 1));
}

// Returns the kernel id, or a negative errno with error set. The id is reserved under mu_, the
// controller is brought up without the lock, and the result is stored under it again. Until then
// the slot has no host, so host_of refuses requests for it.
int KDriver::attach_nvme(const std::shared_ptr<NvmeController>& ctrl, std::string& error) {
  uint64_t scratch = scratch_for(ctrl->name());
  if (!scratch) {
    error = "no physical memory for the driver's queues";
    return -ENOMEM;
  }
  int kid;
  {
    platform::MutexLock lock(mu_);
    for (int i = 0; i < kMaxKernelIds; ++i) {
      // Attaching a drive twice is harmless to it: the second call gets the existing id and the
      // controller is not touched.
      if (slots_[i].kind != SlotKind::kFree && slots_[i].drive == ctrl->name()) return i;
    }
    kid = alloc_id(SlotKind::kNvme);
    if (kid < 0) {
      error = "no free kernel id";
      return -ENOSPC;
    }
    slots_[kid].drive = ctrl->name();
    slots_[kid].ctrl = ctrl;
  }
  auto host = std::make_shared<NvmeHost>(pm_, ctrl->bar0(), scratch);
  Slot s;
  s.ctrl = ctrl;
  s.host = host;
  int st = -1;
  if (host->enable(error)) {
    st = create_pd_queues(s, kid);
    if (st != 0) error = fmt::format("queue creation failed with status {:#x}", st);
  }
  platform::MutexLock lock(mu_);
  if (st != 0) {
    // The reserved id is given back, otherwise each failed attach would use up a slot.
    slots_[kid] = Slot{};
    return -EIO;
  }
  Slot& slot = slots_[kid];
  slot.host = host;
  slot.io_queues = s.io_queues;
  slot.queue_entries = s.queue_entries;
  // Until this time nvme_query answers for the drive but reports a capacity of zero.
  slot.ready_at =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(host_.config().driver.ready_delay_ms);
  log()->info("kdriver: {} attached as kernel id {} ({} queues of {})", ctrl->name(), kid, s.io_queues,
              s.queue_entries);
  return kid;
}

// The slot is emptied first, under mu_, so no new request can find the controller while it is
// being shut down. The rest works on the copy without the lock. For a name that is not attached
// the copy stays empty and nothing happens.
void KDriver::detach_nvme(const std::string& name) {
  Slot s;
  {
    platform::MutexLock lock(mu_);
    for (auto& slot : slots_) {
      if (slot.kind != SlotKind::kFree && slot.drive == name) {
        s = slot;
        slot = Slot{};
        break;
      }
    }
  }
  // A removed drive is not asked to disable itself. For the others the timeout is cut to 500 ms
  // first, so that one that no longer answers does not hold up the detach for long.
  if (s.host && s.ctrl && s.ctrl->state() != DriveState::kRemoved) {
    s.host->set_timeout(std::chrono::milliseconds(500));
    s.host->disable();
  }
  // Stopped last, because the disable above still needs a running controller to answer it.
  if (s.kind == SlotKind::kBlk && s.ctrl) s.ctrl->stop();
}

int KDriver::kernel_id_of(const std::string& name) const {
  platform::MutexLock lock(mu_);
  for (int i = 0; i < kMaxKernelIds; ++i) {
    if (slots_[i].kind != SlotKind::kFree && slots_[i].drive == name) return i;
  }
  return -1;
}

// The common gate for requests that reach a controller: an id out of range, a free or fake slot
// and one still being attached all give null. The returned pointer keeps the host alive through a
// detach. The copy is a snapshot, so lasting changes have to go to slots_ under mu_.
std::shared_ptr<NvmeHost> KDriver::host_of(uint32_t kid, Slot* copy) {
  platform::MutexLock lock(mu_);
  if (kid >= kMaxKernelIds) return nullptr;
  const Slot& s = slots_[kid];
  if ((s.kind != SlotKind::kNvme && s.kind != SlotKind::kBlk) || !s.host) return nullptr;
  if (copy) *copy = s;
  return s.host;
}

// ---- control codes ----------------------------------------------------------------------------------------

// Every control code the driver answers, with the input it takes and the output room it needs. A request
// whose sizes do not fit is refused here, before its handler runs: input of the wrong size (or none) with
// ERROR_INVALID_PARAMETER, too little output room with ERROR_INSUFFICIENT_BUFFER. Records of variable length
// name their fixed head as a minimum; their handlers check the rest.
const KDriver::ControlCode KDriver::kControlCodes[] = {
    {IOCTL_GET_DMA_POOL, kAnyInput, sizeof(KernDmaPool), &KDriver::get_dma_pool},
    {IOCTL_MAP_RANGE, exactly(sizeof(MapRangeRequest)), sizeof(MapRangeRequest), &KDriver::map_range},
    {IOCTL_UNMAP_RANGE, exactly(sizeof(MapRangeRequest)), 0, &KDriver::unmap_range},
    {IOCTL_GET_PREALLOC_MEM, kAnyInput, sizeof(PreallocMemRecord), &KDriver::get_prealloc_mem},
    {IOCTL_PCI_NVME_QUERY, exactly(sizeof(NvmeCtrlInfo)), sizeof(NvmeCtrlInfo), &KDriver::nvme_query},
    {IOCTL_PCI_NVME_DEALLOC, exactly(4), 0, &KDriver::nvme_dealloc},
    {IOCTL_PCI_NVME_RESET, exactly(sizeof(SlotResetRequest)), 0, &KDriver::slot_reset},
    {IOCTL_BLK_RESET, exactly(sizeof(SlotResetRequest)), 0, &KDriver::slot_reset},
    {IOCTL_ALLOC_ID, kAnyInput, 4, &KDriver::alloc_fake_id},
    {IOCTL_FREE_ID, exactly(4), 0, &KDriver::free_fake_id},
    {IOCTL_BLK_CREATE, exactly(sizeof(BlkCreateRequest)), sizeof(BlkCreateRequest), &KDriver::blk_create},
    {IOCTL_BLK_DESTROY, exactly(4), 0, &KDriver::blk_destroy},
    {IOCTL_GET_CPU_NR, kAnyInput, 4, &KDriver::get_cpu_nr},
    {IOCTL_DBLFW_SETUP, exactly(sizeof(DblfwSetupRequest)), 0, &KDriver::dblfw_setup},
    {IOCTL_DBLFW_CLEAR, exactly(4), 0, &KDriver::dblfw_clear},
    {IOCTL_GET_DRIVER_VERSION, kAnyInput, kDriverVersionLen, &KDriver::get_driver_version},
    {IOCTL_FORCEKMEM_SET, exactly(kForceKmemNqnLen), 0, &KDriver::forcekmem_set},
    {IOCTL_PCI_INTERNAL_IO, at_least(sizeof(PciInternalIoRequest)), 0, &KDriver::internal_io},
    {IOCTL_OPAL_SEND, at_least(16), 0, &KDriver::opal},
    {IOCTL_OPAL_RECV, at_least(16), 0, &KDriver::opal},
    {IOCTL_PD_SET_DG, exactly(sizeof(PdSetDgRequest)), 0, &KDriver::pd_set_dg},
    {IOCTL_PCI_NVME_CTRLER_DISABLE, exactly(4), 0, &KDriver::ctrler_disable},
    {IOCTL_PCI_CONFIG_READ, kAnyInput, 0, &KDriver::pci_config},
    {IOCTL_PCI_CONFIG_WRITE, kAnyInput, 0, &KDriver::pci_config},
    {IOCTL_MINIPORT_PROCESS_SERVICE_IRP, kAnyInput, 0, &KDriver::service_request},
};

ControlReply KDriver::handle(uint32_t code, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t out_len,
                             std::string& detail) {
  const auto* c = std::find_if(std::begin(kControlCodes), std::end(kControlCodes),
                               [code](const ControlCode& e) { return e.code == code; });
  // Unknown codes, and the service-request codes sent bare (they travel only inside the envelope).
  if (c == std::end(kControlCodes)) return reply(err::kErrInvalidFunction);
  // Input is judged before output, so a request wrong in both gets the invalid-parameter error.
  // Handlers whose sizes stand in the table rely on these checks and read rq.in and write rq.out
  // without looking again; those listed with any input or no output size must check for
  // themselves.
  if (in_len < c->in.min || in_len > c->in.max || (c->in.min > 0 && !in)) return reply(err::kErrInvalidParameter);
  if (c->out > 0 && (out_len < c->out || !out)) return reply(err::kErrInsufficientBuffer);
  return (this->*c->handler)(Request{code, in, in_len, out, out_len}, detail);
}

ControlReply KDriver::get_dma_pool(const Request& rq, std::string&) {
  std::memcpy(rq.out, &pool_, sizeof(pool_));
  return reply(0, sizeof(pool_));
}

ControlReply KDriver::map_range(const Request& rq, std::string& detail) {
  MapRangeRequest r = load<MapRangeRequest>(rq.in);
  detail = fmt::format("phys={:#x} len={}", r.phys, r.length);
  // The whole range has to lie in the machine's memory, and an empty range is refused as well.
  if (r.length == 0 || !pm_->contains(r.phys, r.length)) return reply(err::kErrInvalidParameter);
  r.mapped = 0;  // the mapping is made in the caller's process
  std::memcpy(rq.out, &r, sizeof(r));
  return reply(0, sizeof(r));
}

ControlReply KDriver::unmap_range(const Request& rq, std::string& detail) {
  MapRangeRequest r = load<MapRangeRequest>(rq.in);
  detail = fmt::format("phys={:#x} len={}", r.phys, r.length);
  // A zero here means the caller never mapped the range. There is nothing to undo on this side, as
  // the mapping belongs to the caller's process.
  if (r.mapped == 0) return reply(err::kErrInvalidParameter);
  return reply(0);
}

ControlReply KDriver::get_prealloc_mem(const Request& rq, std::string&) {
  std::memcpy(rq.out, prealloc_.get(), sizeof(PreallocMemRecord));
  return reply(0, sizeof(PreallocMemRecord));
}

ControlReply KDriver::nvme_dealloc(const Request& rq, std::string& detail) {
  uint32_t kid = load<uint32_t>(rq.in);
  detail = fmt::format("kid={}", kid);
  return reply(dealloc_all(kid));
}

ControlReply KDriver::slot_reset(const Request& rq, std::string& detail) {
  auto r = load<SlotResetRequest>(rq.in);
  detail = fmt::format("dg={} kid={}", r.dg_id, r.kernel_id);
  return reply(reset_queues(r.kernel_id));
}

ControlReply KDriver::alloc_fake_id(const Request& rq, std::string& detail) {
  platform::MutexLock lock(mu_);
  // A fake id holds a number and no controller. host_of refuses it, so I/O and resets sent to it
  // fail as invalid.
  int id = alloc_id(SlotKind::kFake);
  if (id < 0) return reply(err::kErrNoSystemResources);
  uint32_t v = static_cast<uint32_t>(id);
  std::memcpy(rq.out, &v, 4);
  detail = fmt::format("kid={}", id);
  return reply(0, 4);
}

ControlReply KDriver::free_fake_id(const Request& rq, std::string& detail) {
  uint32_t kid = load<uint32_t>(rq.in);
  detail = fmt::format("kid={}", kid);
  platform::MutexLock lock(mu_);
  // Only fake ids can be freed this way. Clearing the slot of an attached drive here would drop
  // its controller without disabling it.
  if (kid >= kMaxKernelIds || slots_[kid].kind != SlotKind::kFake) return reply(err::kErrInvalidParameter);
  slots_[kid] = Slot{};
  return reply(0);
}

ControlReply KDriver::blk_destroy(const Request& rq, std::string& detail) {
  uint32_t kid = load<uint32_t>(rq.in);
  detail = fmt::format("kid={}", kid);
  std::string name;
  {
    platform::MutexLock lock(mu_);
    if (kid >= kMaxKernelIds || slots_[kid].kind != SlotKind::kBlk) return reply(err::kErrInvalidParameter);
    // The name is copied out and the lock released before the detach, because detach_nvme takes
    // mu_ itself.
    name = slots_[kid].drive;
  }
  detach_nvme(name);
  return reply(0);
}

ControlReply KDriver::get_cpu_nr(const Request& rq, std::string&) {
  uint32_t n = host_.config().processors;
  std::memcpy(rq.out, &n, 4);
  return reply(0, 4);
}

ControlReply KDriver::dblfw_setup(const Request& rq, std::string& detail) {
  auto r = load<DblfwSetupRequest>(rq.in);
  detail = fmt::format("kid={} queues={} dg={}", r.kernel_id, r.io_queues, r.dg_id);
  // fwd_mu_ comes before mu_, the same order as in DblFw_DoForward; the opposite order could
  // deadlock with it. Holding fwd_mu_ also keeps a forwarding pass from comparing the page with
  // values only half set.
  platform::MutexLock fl(fwd_mu_);
  platform::MutexLock lock(mu_);
  if (r.kernel_id >= kMaxKernelIds || !slots_[r.kernel_id].ctrl) return reply(err::kErrInvalidParameter);
  Slot& s = slots_[r.kernel_id];
  // Start from the controller's current doorbells so that switching to forwarding loses nothing.
  uint32_t dstrd = s.ctrl->config().dstrd;
  auto* page = reinterpret_cast<uint32_t*>(kva(prealloc_->addr[PreallocMemRecord::kPageFirst + r.kernel_id], kPage));
  // Page and fwd_last_ get the same value, so the first pass after the switch finds no difference
  // and writes nothing. Queue 3 has words 6 and 7 of the page, submission first.
  for (uint32_t q = 0; q <= kPdQueuesPerSlot; ++q) {
    for (int w = 0; w < 2; ++w) {
      uint32_t off = w == 0 ? nvme::sq_doorbell(q, dstrd) : nvme::cq_doorbell(q, dstrd);
      uint32_t v = load<uint32_t>(kva(s.ctrl->bar0() + off, 4));
      page[2 * q + w] = v;
      fwd_last_[(r.kernel_id * (kPdQueuesPerSlot + 1) + q) * 2 + w] = v;
    }
  }
  s.dblfw = true;
  s.dg = static_cast<int>(r.dg_id);
  return reply(0);
}

ControlReply KDriver::dblfw_clear(const Request& rq, std::string& detail) {
  uint32_t kid = load<uint32_t>(rq.in);
  detail = fmt::format("kid={}", kid);
  platform::MutexLock lock(mu_);
  if (kid >= kMaxKernelIds || !slots_[kid].ctrl) return reply(err::kErrInvalidParameter);
  // A forwarding pass that has already gathered its drives may still write this one's doorbells
  // once after the flag is cleared.
  slots_[kid].dblfw = slots_[kid].kind == SlotKind::kBlk;  // block devices are only reached by forwarding
  return reply(0);
}

// The reply has a fixed length: a short version is followed by zeros, and one that fills the field
// has no terminator.
ControlReply KDriver::get_driver_version(const Request& rq, std::string&) {
  std::memset(rq.out, 0, kDriverVersionLen);
  std::memcpy(rq.out, driver_version_.data(), std::min<size_t>(driver_version_.size(), kDriverVersionLen));
  return reply(0, kDriverVersionLen);
}

ControlReply KDriver::forcekmem_set(const Request& rq, std::string& detail) {
  std::string nqn = nqn_text(reinterpret_cast<const char*>(rq.in), kForceKmemNqnLen);
  detail = "nqn=" + nqn;
  auto ctrl = host_.nvme_by_nqn(nqn);
  if (!ctrl) return reply(err::kErrNoSuchDevice);
  platform::MutexLock lock(mu_);
  // The flag lives in the slot. A drive the host knows but the driver has not attached matches no
  // slot, and the request still succeeds.
  for (auto& s : slots_) {
    if (s.ctrl == ctrl) s.forcekmem = true;
  }
  return reply(0);
}

ControlReply KDriver::pd_set_dg(const Request& rq, std::string& detail) {
  auto r = load<PdSetDgRequest>(rq.in);
  std::string nqn = nqn_text(r.nqn, sizeof(r.nqn));
  detail = fmt::format("nqn={} dg={}", nqn, r.dg_id);
  auto ctrl = host_.nvme_by_nqn(nqn);
  if (!ctrl) return reply(err::kErrNoSuchDevice);
  platform::MutexLock lock(mu_);
  for (auto& s : slots_) {
    if (s.ctrl == ctrl) s.dg = r.dg_id;
  }
  return reply(0);
}

ControlReply KDriver::ctrler_disable(const Request& rq, std::string& detail) {
  uint32_t kid = load<uint32_t>(rq.in);
  detail = fmt::format("kid={}", kid);
  Slot s;
  auto host = host_of(kid, &s);
  // Block devices are refused: only a slot of kind kNvme can be disabled by request.
  if (!host || s.kind != SlotKind::kNvme) return reply(err::kErrInvalidParameter);
  host->disable();
  platform::MutexLock lock(mu_);
  // This mark makes nvme_query report a capacity of zero, and tells the next reset_queues to
  // enable the controller again instead of only remaking its queues.
  slots_[kid].disabled = true;
  return reply(0);
}

ControlReply KDriver::pci_config(const Request& rq, std::string&) {
  PciConfigHook hook;
  {
    platform::MutexLock lock(mu_);
    // The hook is copied so that it runs without mu_; it may then call into the driver without
    // blocking on itself, and replacing it does not disturb a call in progress.
    hook = pci_hook_;
  }
  if (!hook) return reply(err::kErrInvalidFunction);
  return hook(rq.code, rq.in, rq.in_len, rq.out, rq.out_len);
}

ControlReply KDriver::nvme_query(const Request& rq, std::string& detail) {
  // The request record is filled in and sent back, so fields not set below return as the caller
  // sent them.
  NvmeCtrlInfo info = load<NvmeCtrlInfo>(rq.in);
  std::string nqn = nqn_text(info.nqn, sizeof(info.nqn));
  detail = "nqn=" + nqn;
  auto ctrl = host_.nvme_by_nqn(nqn);
  int kid = ctrl ? kernel_id_of(ctrl->name()) : -1;
  if (!ctrl || kid < 0) return reply(err::kErrNoSuchDevice);
  if (ctrl->state() == DriveState::kRemoved) return reply(err::kErrDeviceNotConnected);
  Slot s;
  if (!host_of(static_cast<uint32_t>(kid), &s)) return reply(err::kErrNoSuchDevice);
  const auto& c = ctrl->config();
  // A drive that is not ready is no error: the query succeeds with capacity 0, and the caller can
  // ask again later.
  bool ready = !s.disabled && std::chrono::steady_clock::now() >= s.ready_at;
  // Usable size: the capacity rounded down to 4 KiB, less 64 MiB for the configuration copy behind it.
  uint64_t usable = (c.capacity / 4096) * 4096;
  // A drive of 1 GiB has 1073741824 - 67108864 = 1006632960 usable bytes. One of 64 MiB or less
  // has none, where a plain subtraction would wrap to a huge size.
  usable = usable > (64ull << 20) ? usable - (64ull << 20) : 0;
  info.bar0_phys = ctrl->bar0();
  // Counted in units of 512 bytes whatever the drive's block size is: the 1 GiB drive above
  // reports 1966080, also with blocks of 4096.
  info.capacity = ready ? usable / 512 : 0;
  info.kernel_id = static_cast<uint32_t>(kid);
  info.io_queues = s.io_queues;
  info.db_stride = static_cast<uint16_t>(4u << c.dstrd);
  info.forced_dblfw = s.kind == SlotKind::kBlk ? 1 : 0;
  // mqes is zero-based, so 1023 stands for 1024 entries and gives 10. A size that is not a power
  // of two is rounded down.
  info.queue_len_log2 = static_cast<uint16_t>(floor_log2(uint64_t(c.mqes) + 1));
  // mdts is an exponent: 5 means transfers of up to 32 pages. Zero means no limit in NVMe and is
  // passed on as zero, not as one page.
  info.mdts_pages = static_cast<uint16_t>(c.mdts ? (1u << c.mdts) : 0);
  info.lba_shift = static_cast<uint16_t>(ctrl->lba_shift());
  info.mpsmin = static_cast<uint16_t>(c.mpsmin);
  put_padded(info.model, sizeof(info.model), c.model);
  put_padded(info.serial, sizeof(info.serial), c.serial);
  info.timeout_ms = c.timeout_ms;
  info.ns_value = 1;
  std::memcpy(rq.out, &info, sizeof(info));
  return reply(0, sizeof(info));
}

// Deallocates the whole namespace and waits for each command. The first failure ends it, and what
// earlier commands deallocated stays deallocated.
uint32_t KDriver::dealloc_all(uint32_t kid) {
  Slot s;
  auto host = host_of(kid, &s);
  if (!host) return err::kErrInvalidParameter;
  uint64_t blocks = s.ctrl->namespace_blocks();
  std::vector<nvme::DsmRange> ranges;
  for (uint64_t at = 0; at < blocks;) {
    // A range holds its length in 32 bits, so a large namespace is split: 4294967296 blocks become
    // one range of 4294967295 and one of 1.
    uint64_t n = std::min<uint64_t>(blocks - at, 0xFFFFFFFFull);
    ranges.push_back({0, static_cast<uint32_t>(n), at});
    at += n;
  }
  // One command carries at most 256 ranges of 16 bytes, which is 4096 bytes of data. The count in
  // cdw10 is zero-based, so 256 is sent as 255.
  for (size_t i = 0; i < ranges.size(); i += 256) {
    size_t n = std::min<size_t>(256, ranges.size() - i);
    nvme::Sqe c{};
    c.opc = nvme::kIoDatasetMgmt;
    c.nsid = 1;
    c.cdw10 = static_cast<uint32_t>(n - 1);
    c.cdw11 = nvme::kDsmDeallocate;
    int st = host->io(c, &ranges[i], static_cast<uint32_t>(n * 16), true);
    if (st != 0) return st == NvmeHost::kNoCompletion ? err::kErrTimeout : err::kErrGenFailure;
  }
  return 0;
}

// Gives the slot fresh, empty queues in the same buffers and with the same ids. A failure returns
// at once, before the doorbell page is cleared, and queues made up to then remain.
uint32_t KDriver::reset_queues(uint32_t kid) {
  Slot s;
  auto host = host_of(kid, &s);
  if (!host) return err::kErrInvalidParameter;
  if (s.disabled) {
    // A disabled controller is brought up again: enabled, its queue count set and every queue made anew.
    std::string error;
    int st = host->enable(error) ? create_pd_queues(s, kid) : NvmeHost::kNoCompletion;
    if (st != 0) {
      log()->error("kdriver: kernel id {} did not come back from a reset: {}", kid, error);
      return st == NvmeHost::kNoCompletion ? err::kErrTimeout : err::kErrGenFailure;
    }
    platform::MutexLock lock(mu_);
    slots_[kid].disabled = false;
  } else {
    // A queue the reset already took away answers an error here: only the creations below count.
    for (uint32_t q = 1; q <= s.io_queues; ++q) (void)host->delete_io_queue(static_cast<uint16_t>(q));
    // Creation waits until the deletions are done, because a controller refuses to create a queue
    // under an id that is still in use.
    for (uint32_t q = 1; q <= s.io_queues; ++q) {
      std::memset(kva(pd_sq_phys(kid, q), 32 * 1024), 0, 32 * 1024);
      std::memset(kva(pd_cq_phys(kid, q), 8 * 1024), 0, 8 * 1024);
      int st =
          host->create_io_queue(static_cast<uint16_t>(q), pd_sq_phys(kid, q), pd_cq_phys(kid, q), s.queue_entries);
      if (st != 0) return st == NvmeHost::kNoCompletion ? err::kErrTimeout : err::kErrGenFailure;
    }
  }
  // New queues start with their doorbells at zero, so the page and the remembered values are
  // cleared together. If only one were, the next pass would see a change and ring a new queue with
  // a value nobody wrote. The lock is taken after the admin commands, so other drives are
  // forwarded meanwhile.
  platform::MutexLock fl(fwd_mu_);
  std::memset(kva(prealloc_->addr[PreallocMemRecord::kPageFirst + kid], kPage), 0, kPage);
  std::fill_n(fwd_last_.begin() + kid * (kPdQueuesPerSlot + 1) * 2, (kPdQueuesPerSlot + 1) * 2, 0u);
  return 0;
}

ControlReply KDriver::internal_io(const Request& rq, std::string& detail) {
  auto r = load<PciInternalIoRequest>(rq.in);
  detail = fmt::format("pd={} kid={} op={} off={} len={}", r.pd_id, r.kernel_id, r.op, r.offset, r.length);
  Slot s;
  auto host = host_of(r.kernel_id, &s);
  if (!host) return reply(err::kErrInvalidParameter);
  // The data of a write follows the record in the same input, so the total has to match exactly; a
  // shorter input would be read past its end.
  if (r.op == PciInternalIoRequest::kWrite && rq.in_len != sizeof(r) + r.length)
    return reply(err::kErrInvalidParameter);
  if (r.op == PciInternalIoRequest::kRead && (rq.out_len < static_cast<uint32_t>(r.length) || (r.length && !rq.out)))
    return reply(err::kErrInsufficientBuffer);
  // An op that is neither read nor write is run as a flush, and its offset and length are not
  // looked at.
  if (r.op != PciInternalIoRequest::kRead && r.op != PciInternalIoRequest::kWrite) {
    nvme::Sqe c{};
    c.opc = nvme::kIoFlush;
    c.nsid = 1;
    int st = host->io(c, nullptr, 0, false);
    return reply(st == 0 ? 0u : static_cast<uint32_t>(err::kErrGenFailure));
  }
  uint32_t shift = s.ctrl->lba_shift();
  uint64_t bs = 1ull << shift;
  // The mask works because the block size is a power of two. On a drive with blocks of 4096 an
  // offset of 512 is refused, as is a length of 512.
  if ((r.offset & (bs - 1)) || (r.length & (bs - 1))) return reply(err::kErrInvalidParameter);
  uint64_t blocks = s.ctrl->namespace_blocks();
  // Written with a subtraction because offset plus length could overflow. With 1000 blocks, an
  // offset of block 990 leaves 10, so 10 blocks pass and 11 are refused. The first test keeps the
  // subtraction from going below zero.
  if ((r.offset >> shift) > blocks || (r.length >> shift) > blocks - (r.offset >> shift))
    return reply(err::kErrInvalidParameter);
  bool write = r.op == PciInternalIoRequest::kWrite;
  const uint8_t* src = rq.in + sizeof(r);
  // Long transfers go out as several commands, one after another, each no larger than the bounce
  // buffer. A length of zero sends none and succeeds. After an error the pieces already written
  // stay on the drive.
  for (uint64_t done = 0; done < r.length;) {
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(r.length - done, NvmeHost::kBounceBytes));
    uint64_t slba = (r.offset + done) >> shift;
    nvme::Sqe c{};
    c.opc = write ? nvme::kIoWrite : nvme::kIoRead;
    c.nsid = 1;
    c.cdw10 = static_cast<uint32_t>(slba);
    c.cdw11 = static_cast<uint32_t>(slba >> 32);
    // The block count is zero-based: 8192 bytes in blocks of 512 are 16 blocks and are sent as 15.
    c.cdw12 = (n >> shift) - 1;
    int st = write ? host->io(c, const_cast<uint8_t*>(src + done), n, true) : host->io(c, rq.out + done, n, false);
    if (st != 0) {
      log()->error("kdriver: internal {} on kernel id {} at {} failed with status {:#x}", write ? "write" : "read",
                   r.kernel_id, r.offset + done, st);
      return reply(st == NvmeHost::kNoCompletion ? err::kErrTimeout : err::kErrGenFailure);
    }
    done += n;
  }
  return reply(0, write ? 0 : static_cast<uint32_t>(r.length));
}

ControlReply KDriver::opal(const Request& rq, std::string& detail) {
  uint32_t kid = load<uint32_t>(rq.in);
  uint8_t proto = rq.in[4];
  uint16_t comid = load<uint16_t>(rq.in + 6);
  uint32_t len = load<uint32_t>(rq.in + 8);
  detail = fmt::format("kid={} protocol={} comid={:#x} len={}", kid, proto, comid, len);
  bool send = rq.code == IOCTL_OPAL_SEND;
  if (send ? (rq.in_len != len + 16ull) : (rq.in_len != 16 || len != 0)) return reply(err::kErrInvalidParameter);
  // A send takes its length from the request, a receive from the output room the caller gave.
  // Either goes out as one command, so it has to fit the bounce buffer.
  uint32_t tl = send ? len : rq.out_len;
  if (tl > NvmeHost::kBounceBytes || (!send && !rq.out)) return reply(err::kErrInvalidParameter);
  auto host = host_of(kid, nullptr);
  if (!host) return reply(err::kErrInvalidParameter);
  nvme::Sqe c{};
  c.opc = send ? nvme::kAdminSecuritySend : nvme::kAdminSecurityRecv;
  // The protocol sits in the top byte and the comid in the two bytes below it: protocol 1 with
  // comid 0x07fe gives 0x0107fe00.
  c.cdw10 = (uint32_t(proto) << 24) | (uint32_t(comid) << 8);
  c.cdw11 = tl;
  int st = send ? host->admin(c, const_cast<uint8_t*>(rq.in + 12), tl, true) : host->admin(c, rq.out, tl, false);
  // Tested before the status is taken apart, since this value stands for no answer at all and is
  // not an NVMe status.
  if (st == NvmeHost::kNoCompletion) return reply(err::kErrTimeout);
  // A controller without security send / receive has no security protocols at all.
  bool unsupported = nvme::status_sct(static_cast<uint16_t>(st)) == nvme::kSctGeneric &&
                     nvme::status_sc(static_cast<uint16_t>(st)) == nvme::kScInvalidOpcode;
  if (st != 0) return reply(unsupported ? err::kErrNotSupported : err::kErrGenFailure);
  return reply(0, send ? 0 : tl);
}

ControlReply KDriver::blk_create(const Request& rq, std::string& detail) {
  auto r = std::make_unique<BlkCreateRequest>(load<BlkCreateRequest>(rq.in));
  // The name ends at its first zero, or takes all 256 characters when there is none.
  std::u16string pdo(r->pdo_name, std::find(r->pdo_name, r->pdo_name + 256, u'\0'));
  std::string disk = host_.disk_by_pdo(pdo);
  detail = "disk=" + disk;
  HostDisk d;
  if (disk.empty() || !host_.disk(disk, &d)) return reply(err::kErrNoSuchDevice);
  if (d.state == DriveState::kRemoved) return reply(err::kErrDeviceNotConnected);
  if (r->queue_count == 0 || r->queue_count > kPdQueuesPerSlot) return reply(err::kErrInvalidParameter);
  // A block device the driver still holds over this disk was made for a server that ended without
  // destroying it (killed): nothing uses it any more. The disk is taken over: the old device goes, with
  // its queues, and the caller gets a fresh one, as a new server finds its NVMe controllers still held.
  if (int held = kernel_id_of(disk); held >= 0) {
    {
      platform::MutexLock lock(mu_);
      // A disk held as an NVMe drive is in use under that id and is not taken over.
      if (slots_[held].kind != SlotKind::kBlk) return reply(err::kErrInvalidParameter);  // not a block device
    }
    log()->info("kdriver: block device over {} (kid {}) taken over by a new request", disk, held);
    detach_nvme(disk);
  }
  NvmeControllerConfig c;
  c.name = disk;
  c.nqn = "blk:" + disk;
  c.model = d.model;
  c.serial = d.serial;
  c.capacity = d.capacity;
  c.block_size = d.block_size;
  // One more than asked for, because create_pd_queues keeps one queue for the driver: a request
  // for 4 gives 5 here and leaves the caller its 4.
  c.max_io_queues = r->queue_count + 1;
  c.write_cache = false;
  uint64_t bar = host_.phys().alloc(NvmeController::bar_size(c), "block device registers " + disk);
  if (!bar) return reply(err::kErrNoSystemResources);
  auto ctrl = std::make_shared<NvmeController>(c, d.image, pm_, bar, &host_.faults());
  std::string error;
  if (!ctrl->start(error)) {
    log()->error("kdriver: {}", error);
    return reply(err::kErrGenFailure);
  }
  int kid = attach_nvme(ctrl, error);
  if (kid < 0) {
    // The controller is already running at this point, and without a slot nothing else would stop
    // it.
    ctrl->stop();
    log()->error("kdriver: block device over {}: {}", disk, error);
    return reply(err::kErrGenFailure);
  }
  {
    platform::MutexLock lock(mu_);
    // attach_nvme files the controller as an NVMe drive. The kind is changed so that detach_nvme
    // and stop also end the controller, and forwarding is switched on.
    slots_[kid].kind = SlotKind::kBlk;
    slots_[kid].dblfw = true;
  }
  r->kernel_id = static_cast<uint32_t>(kid);
  std::memcpy(rq.out, r.get(), sizeof(BlkCreateRequest));
  detail += fmt::format(" kid={}", kid);
  return reply(0, sizeof(BlkCreateRequest));
}

ControlReply KDriver::service_request(const Request& rq, std::string& detail) {
  uint32_t code = 0, len = 0;
  const uint8_t* payload = nullptr;
  // The table lets any size through for this code, so the envelope is checked here. The reply
  // comes back in the same envelope, which is why the output must have at least the input's
  // length.
  if (!rq.in || !parse_miniport_request(rq.in, rq.in_len, code, payload, len)) return reply(err::kErrInvalidParameter);
  if (!rq.out || rq.out_len < rq.in_len) return reply(err::kErrInsufficientBuffer);
  detail = fmt::format("{} len={}", kdriver_code_name(code), len);
  platform::DEVICE_OBJECT* adapter = nullptr;
  {
    platform::MutexLock lock(mu_);
    // The adapter is only looked up under mu_ and called later without it, because its handling
    // may use exports that take the same lock.
    if (registered_) adapter = reg_.adapter_device;
  }
  if (!adapter) return reply(err::kErrDeviceNotConnected);
  // Shared between this call and the completion callback. After a timeout this function returns,
  // and a late completion still writes into an object that exists.
  struct Done {
    platform::Mutex mu;
    std::condition_variable cv;
    bool done = false;
    platform::NTSTATUS status = 0;
    uint64_t info = 0;
  };
  auto done = std::make_shared<Done>();
  auto req = std::make_shared<platform::IoDeviceControl>();
  req->control_code = IOCTL_MINIPORT_PROCESS_SERVICE_IRP;
  req->buffer.assign(rq.in, rq.in + rq.in_len);
  // One buffer serves both directions: 100 bytes in with room for 300 out makes 300 bytes, the
  // last 200 zero. Being the request's own copy, it spares the caller's memory from an adapter
  // that finishes late.
  req->buffer.resize(std::max(rq.in_len, rq.out_len), 0);
  req->input_length = rq.in_len;
  req->output_length = rq.out_len;
  req->complete = [done](platform::NTSTATUS st, uint64_t info) {
    platform::MutexLock lock(done->mu);
    done->status = st;
    done->info = info;
    done->done = true;
    done->cv.notify_all();
  };
  // Called before done->mu is taken, because the adapter may complete the request inside the call.
  // The wait below then finds its condition true and does not sleep.
  adapter->device_control(req);
  platform::MutexLock lock(done->mu);
  if (!platform::clock().wait_for(lock.native(), done->cv, service_timeout_, [&] {
    done->mu.assert_held();
    return done->done;
  })) {
    log()->error("kdriver: service request {} not completed by the adapter", kdriver_code_name(code));
    ControlReply r = reply(err::kErrTimeout);
    r.pending = true;
    return r;
  }
  ControlReply r;
  r.pending = true;  // service requests always go pending: the adapter completes them
  if (!platform::NT_SUCCESS(done->status)) {
    detail += fmt::format(" status={:#x}", static_cast<uint32_t>(done->status));
    r.error = win32_of(done->status);
    return r;
  }
  // The adapter's count is held to the caller's room and to the buffer, so a count that is too
  // large cannot make the copy run past either.
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({done->info, rq.out_len, req->buffer.size()}));
  std::memcpy(rq.out, req->buffer.data(), n);
  r.bytes_returned = n;
  return r;
}

// ---- exports --------------------------------------------------------------------------------------------

platform::NTSTATUS KDriver::vorla_register_vir_device(const platform::VirDeviceRegistration& reg) {
  platform::MutexLock lock(mu_);
  if (!reg.adapter_device || !reg.notify) return platform::STATUS_INVALID_PARAMETER;
  // A later registration replaces the one before it; no list is kept.
  reg_ = reg;
  registered_ = true;
  return platform::STATUS_SUCCESS;
}

void KDriver::vorla_unregister_vir_device(platform::DEVICE_OBJECT* adapter_device) {
  {
    // mu_ is released before notify_mu_ is taken below. take_notifications locks them in the order
    // notify_mu_, mu_, and holding both here the other way round could deadlock.
    platform::MutexLock lock(mu_);
    // An adapter that is not the registered one changes nothing, so a late unregister cannot
    // remove its successor.
    if (!registered_ || reg_.adapter_device != adapter_device) return;
    registered_ = false;
    reg_ = platform::VirDeviceRegistration{};
  }
  // Wait out a callback in progress: none runs after this returns.
  platform::MutexLock wait(notify_mu_);
}

void* KDriver::vorla_vir_get_dbs_vaddr(int dg_id) {
  if (dg_id < 0 || dg_id > 3) return nullptr;
  // The doorbell pages of the groups lie 32 pages into the page class, so group 2 has page 34. The
  // pages from the start of the class are the per-drive ones, indexed by kernel id.
  return kva(prealloc_->addr[PreallocMemRecord::kPageFirst + 32 + dg_id], kPage);
}

void* KDriver::vorla_vir_get_sq_vaddr(int dg_id, int qid) {
  uint64_t p = vorla_vir_get_sq_paddr(dg_id, qid);
  // The zero of a refused group or queue id is turned into null here and never reaches kva.
  return p ? kva(p, 64 * 1024) : nullptr;
}

uint64_t KDriver::vorla_vir_get_sq_paddr(int dg_id, int qid) {
  if (dg_id < 0 || dg_id > 3 || qid < 1 || qid > platform::kVirMaxQueues) return 0;
  // Each group has 128 buffers in a row and queue ids count from 1: group 2, queue 5 is buffer 2 *
  // 128 + 5 - 1 = 260 of its class. The completion queues are laid out the same way.
  return prealloc_->addr[PreallocMemRecord::k64kFirst + dg_id * 128 + qid - 1];
}

void* KDriver::vorla_vir_get_cq_vaddr(int dg_id, int qid) {
  uint64_t p = vorla_vir_get_cq_paddr(dg_id, qid);
  return p ? kva(p, 16 * 1024) : nullptr;
}

uint64_t KDriver::vorla_vir_get_cq_paddr(int dg_id, int qid) {
  if (dg_id < 0 || dg_id > 3 || qid < 1 || qid > platform::kVirMaxQueues) return 0;
  return prealloc_->addr[PreallocMemRecord::k16kFirst + dg_id * 128 + qid - 1];
}

// All or nothing: the free pages are gathered first and marked only when there are enough, so a
// failure changes neither the pool nor pages. The pages need not be adjacent. What the caller gets
// are virtual addresses, which vorla_free_pages and BuildPhyAddrListFromDmaPool turn back into
// physical ones.
int KDriver::vorla_alloc_pages(int node, int count, uint64_t* pages) {
  if (node < 0 || static_cast<size_t>(node) >= nodes_.size() || count <= 0 || !pages) return -EINVAL;
  platform::MutexLock lock(mu_);
  NodePool& np = nodes_[node];
  std::vector<uint32_t> got;
  for (uint32_t i = 0; i < np.kern_data_pages && got.size() < static_cast<size_t>(count); ++i) {
    if (!np.used[i]) got.push_back(i);
  }
  if (got.size() < static_cast<size_t>(count)) return -ENOMEM;
  for (size_t k = 0; k < got.size(); ++k) {
    np.used[got[k]] = true;
    pages[k] = np.kern_phys + uint64_t(got[k]) * kPage + static_cast<uint64_t>(va_delta_);
  }
  return count;
}

void KDriver::vorla_free_pages(int node, int count, uint64_t* pages) {
  if (node < 0 || static_cast<size_t>(node) >= nodes_.size() || count <= 0 || !pages) return;
  platform::MutexLock lock(mu_);
  NodePool& np = nodes_[node];
  for (int k = 0; k < count; ++k) {
    uint64_t phys = pages[k] - static_cast<uint64_t>(va_delta_);
    // Addresses below the pool are passed over, and so are those past its data pages. Freeing a
    // page that is already free changes nothing.
    if (phys < np.kern_phys) continue;
    uint64_t idx = (phys - np.kern_phys) / kPage;
    if (idx < np.kern_data_pages) np.used[idx] = false;
  }
}

// On success the caller owns the list and returns it through FreePhyAddrList. On failure *list is
// left as it was.
platform::NTSTATUS KDriver::BuildPhyAddrListFromDmaPool(uint64_t** list, uint32_t count, int node,
                                                        const uint64_t* pages) {
  if (!list || !pages || count == 0 || node < 0 || static_cast<size_t>(node) >= nodes_.size())
    return platform::STATUS_INVALID_PARAMETER;
  const NodePool& np = nodes_[node];
  auto* l = new uint64_t[count];
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t phys = pages[i] - static_cast<uint64_t>(va_delta_);
    // One page outside the node's pool fails the whole list, so pages of another node cannot be
    // mixed in. The bound is the full pool, its table pages included.
    if (phys < np.kern_phys || phys >= np.kern_phys + uint64_t(np.kern_pages) * kPage) {
      delete[] l;
      return platform::STATUS_INVALID_PARAMETER;
    }
    l[i] = phys;
  }
  *list = l;
  return platform::STATUS_SUCCESS;
}

platform::NTSTATUS KDriver::BuildPhyAddrListByVa(uint64_t** list, const void* buffer, uint32_t count,
                                                 bool is_write) {
  uint64_t va = reinterpret_cast<uint64_t>(buffer);
  if (!list || !buffer || count == 0 || (va & (kPage - 1))) return platform::STATUS_INVALID_PARAMETER;
  // The machine's memory is mapped in one piece, so a buffer that is contiguous by virtual address
  // is so by physical address too. One check of the whole range is enough, and the entries are
  // simply 4096 apart.
  uint64_t phys = va - static_cast<uint64_t>(va_delta_);
  if (!pm_->contains(phys, uint64_t(count) * kPage)) return platform::STATUS_INVALID_PARAMETER;
  auto* l = new uint64_t[count];
  for (uint32_t i = 0; i < count; ++i) l[i] = phys + uint64_t(i) * kPage;
  *list = l;
  return platform::STATUS_SUCCESS;
}

// Takes the lists of both builders, which come from new[]; null is accepted.
void KDriver::FreePhyAddrList(uint64_t* list) { delete[] list; }

// The device object of a drive the driver holds: it accepts the "NvmeMini" pass-through (an SRB_IO_CONTROL
// header, 24 vendor bytes, a 64-byte NVMe command at +0x34, its completion at +0x74) with IOCTL_SCSI_MINIPORT
// and runs the command as an admin command of the drive.
class KDriver::PdDevice : public platform::DEVICE_OBJECT {
 public:
  PdDevice(KDriver& k, uint32_t kid) : k_(k), kid_(kid) {}
  void device_control(std::shared_ptr<platform::IoDeviceControl> req) override {
    constexpr size_t kCmd = 0x34, kCqe = 0x74, kMin = 0x98;
    auto& b = req->buffer;
    // The lengths are tested before the contents, so a short request is refused without reading
    // past its end.
    if (req->control_code != platform::IOCTL_SCSI_MINIPORT || req->input_length < kMin || b.size() < kMin ||
        std::memcmp(b.data() + 4, "NvmeMini", 8) != 0 || load<uint32_t>(b.data() + 16) != platform::kNvmeMiniControlCode) {
      req->complete(platform::STATUS_INVALID_DEVICE_REQUEST, 0);
      return;
    }
    // The device keeps the id and looks up the host for each request. An object handed out earlier
    // thus reaches a drive attached again under that id, and answers that there is no such device
    // while the slot is empty.
    auto host = k_.host_of(kid_, nullptr);
    if (!host) {
      req->complete(platform::STATUS_NO_SUCH_DEVICE, 0);
      return;
    }
    nvme::Sqe cmd;
    std::memcpy(&cmd, b.data() + kCmd, sizeof(cmd));
    uint32_t dw0 = 0;
    // No data buffer is passed, so this path serves admin commands that transfer nothing.
    int st = host->admin(cmd, nullptr, 0, false, &dw0);
    nvme::Cqe cqe{};
    cqe.dw0 = dw0;
    cqe.cid = cmd.cid;
    // A negative result means the command brought back no NVMe status, so one is made up for the
    // completion the caller reads.
    cqe.status = static_cast<uint16_t>(st < 0 ? nvme::make_status(nvme::kSctGeneric, nvme::kScAbortRequested, false)
                                              : st);
    std::memcpy(b.data() + kCqe, &cqe, sizeof(cqe));
    // The completion is in the buffer on failure too, but the returned length is then zero.
    req->complete(st == 0 ? platform::STATUS_SUCCESS : platform::STATUS_UNSUCCESSFUL,
                  st == 0 ? req->output_length : 0);
  }

 private:
  KDriver& k_;
  uint32_t kid_;
};

// The object for an id is made on first use and then kept, so repeated calls return the same
// pointer. Each successful call counts one reference, which vorla_release_pd_object takes back.
platform::DEVICE_OBJECT* KDriver::vorla_get_pd_object_by_id(int pd_id) {
  if (pd_id < 0 || pd_id >= kMaxKernelIds) return nullptr;
  platform::MutexLock lock(mu_);
  if (slots_[pd_id].kind != SlotKind::kNvme) return nullptr;
  if (!pd_devices_[pd_id]) pd_devices_[pd_id] = std::make_shared<PdDevice>(*this, static_cast<uint32_t>(pd_id));
  ++pd_devices_[pd_id]->ReferenceCount;
  return pd_devices_[pd_id].get();
}

void KDriver::vorla_release_pd_object(platform::DEVICE_OBJECT* device) {
  platform::MutexLock lock(mu_);
  for (auto& d : pd_devices_) {
    // The count stops at zero, and reaching zero destroys nothing: the object stays for the next
    // caller.
    if (d.get() == device && d->ReferenceCount > 0) --d->ReferenceCount;
  }
}

void KDriver::DblFw_DoForward(int) {
  // Held for the whole pass, so two callers cannot both see the same change or write an older
  // value over a newer one.
  platform::MutexLock fl(fwd_mu_);
  const uint64_t before = forwarded_.load();
  std::vector<std::pair<int, std::shared_ptr<NvmeController>>> fwd;
  {
    platform::MutexLock lock(mu_);
    for (int kid = 0; kid < kMaxKernelIds; ++kid) {
      const Slot& s = slots_[kid];
      // Only drives that are present are gathered. The shared pointers keep their controllers
      // alive for the rest of the pass, which runs without mu_.
      if (s.dblfw && s.ctrl && s.ctrl->state() == DriveState::kPresent) fwd.emplace_back(kid, s.ctrl);
    }
  }
  for (auto& [kid, ctrl] : fwd) {
    auto* page = reinterpret_cast<uint32_t*>(kva(prealloc_->addr[PreallocMemRecord::kPageFirst + kid], kPage));
    uint32_t dstrd = ctrl->config().dstrd;
    uint32_t nq = std::min<uint32_t>(ctrl->config().max_io_queues - 1, kPdQueuesPerSlot);
    // Starts at 1 because the driver runs the admin queue itself and rings its doorbells directly.
    for (uint32_t q = 1; q <= nq; ++q) {
      for (int w = 0; w < 2; ++w) {
        // The acquire pairs with the ringer's release: queue entries written before the doorbell
        // are seen here before its value is passed on, and the release store below hands that
        // order on to the controller.
        uint32_t v = std::atomic_ref<uint32_t>(page[2 * q + w]).load(std::memory_order_acquire);
        uint32_t& last = fwd_last_[(kid * (kPdQueuesPerSlot + 1) + q) * 2 + w];
        // A doorbell is a position in the queue, not a count to add up. If it goes from 3 to 5 and
        // 7 between two passes, writing the 7 alone loses nothing.
        if (v == last) continue;
        last = v;
        uint32_t off = w == 0 ? nvme::sq_doorbell(q, dstrd) : nvme::cq_doorbell(q, dstrd);
        auto* db = reinterpret_cast<uint32_t*>(kva(ctrl->bar0() + off, 4));
        std::atomic_ref<uint32_t>(*db).store(v, std::memory_order_release);
        forwarded_.fetch_add(1);
      }
    }
  }
  // Whoever forwarded (this driver's thread or the miniport's timer tick), the controllers see the
  // doorbells at once.
  if (forwarded_.load() != before) platform::activity_signal(platform::activity_word(pm_.get()), platform::kActivityDevice);
}

// ---- threads ---------------------------------------------------------------------------------------------

bool KDriver::take_notifications() {
  // Threads that wait for their own completions call this too, possibly after stop has begun or
  // before start has laid out the page.
  if (!running_.load() || !prealloc_) return false;
  auto* words = reinterpret_cast<uint32_t*>(kva(prealloc_->addr[kNotifyPageIndex], kPage));
  // Twelve processors share a word, so 30 of them need (30 + 11) / 12 = 3 words. More than 16
  // would not fit, as the group number has four bits in the mask.
  const uint32_t groups = std::min<uint32_t>((host_.config().processors + 11) / 12, 16);
  bool any = false;
  for (uint32_t g = 0; g < groups && !any; ++g) {
    // A plain look first, so that a quiet page costs no interrupt and no atomic exchange. The bits
    // are taken for real only below.
    any = std::atomic_ref<uint32_t>(words[g]).load(std::memory_order_relaxed) != 0;
  }
  if (!any) return false;
  // As the processor that took an interrupt, this thread runs the callbacks, then the DPCs they queued on
  // the processors that are free.
  host_.interrupt([&] {
    for (uint32_t g = 0; g < groups; ++g) {
      if (std::atomic_ref<uint32_t>(words[g]).load(std::memory_order_relaxed) == 0) continue;
      uint32_t bits = std::atomic_ref<uint32_t>(words[g]).exchange(0, std::memory_order_acq_rel) & 0xFFFu;
      if (!bits) continue;
      // Held across the callback, which is what vorla_unregister_vir_device waits for. The
      // registration is read after taking it, so an adapter that has just gone is not called.
      platform::MutexLock nl(notify_mu_);
      platform::VirDeviceRegistration reg;
      {
        platform::MutexLock lock(mu_);
        if (!registered_) continue;
        reg = reg_;
      }
      // With bits 0 and 3 set in word 2, processors 24 and 27 have completions and the mask is
      // 0x2009.
      reg.notify(reg.context, nullptr, static_cast<uint16_t>((g << 12) | bits));
      notifications_.fetch_add(1);
    }
  });
  // True means that bits were seen, even when another thread took them first or no adapter was
  // there to get them.
  return true;
}

// Completion notification, the emulated interrupt: the GPU side sets bit i of word g of the notify page
// (atomically) when it posts a completion for processor 12g + i; this thread takes the bits (clearing them
// in the same atomic step, so a bit set meanwhile is never lost) and hands each word to the registered
// adapter's callback as the mask (g << 12) | bits. Bits taken while no adapter is registered are dropped:
// the miniport's poll timer finds those completions. A thread waiting for its own completion may take them
// instead (take_notifications); while it holds the claim, the signals for this thread go to it.
void KDriver::notify_loop() {
  platform::ActivityWord* activity = platform::activity_word(pm_.get());
  platform::ActivityBound bound(std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  uint32_t idle = 0;
  while (running_.load()) {
    std::optional<platform::ActivityWait> quiet;
    if (idle >= 1) quiet.emplace(activity, platform::kActivityDriver);
    const bool any = take_notifications();
    // Looked at again at once while completions flow; once the page was quiet for a round the thread
    // waits for activity in the machine (the kernels signal after posting), registered before its last look.
    idle = any ? 0 : idle + 1;
    if (any) {
      // Bits were found, so the wait bound starts over.
      bound.reset();
      continue;
    }
    if (quiet) bound.wait(*quiet);
  }
}

// Forwards doorbells while somebody rings them; waits for activity in the machine otherwise, and tells the
// controllers when it wrote one.
void KDriver::forward_loop() {
  platform::ActivityWord* activity = platform::activity_word(pm_.get());
  platform::ActivityBound bound(std::chrono::milliseconds(20), std::chrono::milliseconds(500));
  while (running_.load()) {
    // Registered before the pass, so a doorbell rung after its page was read still ends the wait
    // below.
    platform::ActivityWait quiet(activity, platform::kActivityDevice);
    uint64_t before = forwarded_.load();
    DblFw_DoForward(0);
    // The counter is shared with other callers of DblFw_DoForward, so doorbells they forwarded
    // meanwhile also keep this loop from waiting.
    if (forwarded_.load() != before) {
      bound.reset();
    } else {
      bound.wait(quiet);
    }
  }
}

}  // namespace vorla::sim
