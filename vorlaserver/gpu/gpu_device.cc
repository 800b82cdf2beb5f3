// GPUDevice: selection and preparation of the GPU, host/GPU range mapping with deferred release, SM clock
// control through the management library, and the consistency-check event list transport.
#include "vorlaserver/gpu/gpu_device.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/gpu_runtime.h"
#include "platform/nvml.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/gpu/gpu_modules.h"
#include "vorlaserver/os/kdriver_dma.h"

namespace vorla {

using namespace platform;

namespace {

// Both values belong to the process, not to a device: the latest GPUDevice::create overwrites
// them, even when it then refuses the GPU as unsupported, and destroying a GPUDevice leaves them
// as they are. As atomics they can be read without a lock.
std::atomic<int> g_sm_count{0};
std::atomic<int> g_cc_major{0};

void* ptr(uint64_t v) { return reinterpret_cast<void*>(v); }

// The management library is initialised once per process before its first use; a failure has no message of
// its own: the later calls fail with theirs.
void ensure_nvml() {
  static std::once_flag once;
  // call_once counts the lambda as done even when nvml_init returns an error, so a failed start is
  // not tried again in this process.
  std::call_once(once, [] { (void)nvml_init(); });
}

// Looks the device up by UUID because NVML and the GPU runtime may number the same GPUs
// differently, so an ordinal would not carry over.
[[nodiscard]] int nvml_handle(const std::string& uuid, NvmlDevice& dev) {
  ensure_nvml();
  return nvml_device_get_handle_by_uuid(uuid, dev);
}

// This is a list, not a lower bound: 8 and 12 pass, while 9, 10 and 11 between them are refused,
// as is 5.
bool supported_major(int major) { return major == 6 || major == 7 || major == 8 || major == 12; }

// Whether this GPU's memory can be exposed through BAR1: needs a driver without the page-release bug, P2P
// tokens for device memory, and the platform's BAR1 set-up (which this platform never offers).
bool probe_bar1() {
  bool on = false;
  int version = 0;
  if (int rc = gpu_driver_get_version(version)) {
    logger()->error("Failed to get driver version: {}", rc);
  } else if (version <= 11039) {
    // The limit is inclusive: 11039 stops here and 11040 goes on to the token query.
    logger()->info("Driver have page release bug: {}", version);
  } else {
    // The 1024-byte block exists just to ask for its tokens and is freed whatever the answer, so
    // the probe keeps no device memory.
    uint64_t probe = 0;
    if (int rc = gpu_cu_mem_alloc(probe, 1024)) {
      logger()->error("Failed to allocate device memory: {}", rc);
    } else {
      uint64_t p2p = 0;
      uint32_t va_space = 0;
      on = gpu_cu_pointer_get_p2p_tokens(probe, p2p, va_space) == kGpuSuccess;
      (void)gpu_cu_mem_free(probe);
    }
  }
  // Logged ahead of the platform check, so the log can say true here and still be followed by the
  // warning that turns support off.
  logger()->info("GPU BAR1 support: {}", on);
  if (on && os_bar1_not_supported() != 0) {
    logger()->warn("Failed to setup bar1 support, disable bar1 support");
    on = false;
  }
  return on;
}

}  // namespace

int gpu_sm_count() { return g_sm_count.load(); }
int gpu_cc_major() { return g_cc_major.load(); }

std::string gpu_uuid_text(const uint8_t (&u)[16]) {
  return fmt::format("GPU-{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                     u[15]);
}

bool ensure_tcc_mode(int ordinal, bool& need_reboot) {
  need_reboot = false;
  GpuDeviceProp prop;
  if (gpu_get_device_properties(prop, ordinal) != kGpuSuccess) {
    logger()->error("Failed to get CUDA device properties");
    return false;
  }
  NvmlDevice dev;
  if (nvml_handle(gpu_uuid_text(prop.uuid), dev) != kNvmlSuccess) {
    logger()->error("Failed to get NVML Device");
    return false;
  }
  // The pending model is read but does not enter the decision: while the current model is still
  // WDDM, a switch that was requested earlier is requested again.
  NvmlDriverModel current, pending;
  if (nvml_device_get_driver_model(dev, current, pending) != kNvmlSuccess) {
    logger()->error("Failed to Get DriverModel!");
    return false;
  }
  if (current != NvmlDriverModel::kWddm) return true;
  logger()->debug("Current not run at TCC mode.");
  if (nvml_device_set_driver_model(dev, NvmlDriverModel::kWdm, true) != kNvmlSuccess) {
    logger()->error("Failed to set TCC Mode.");
    return false;
  }
  logger()->info("Set TCC mode success, Please rebbot OS.");
  // Set once the request has been accepted. A caller has to look at both results, since true alone
  // does not say that the GPU already runs in the new mode.
  need_reboot = true;
  return true;
}

// Selects the device, retains its primary context, checks the hardware and builds the object last.
// Before the retain a failure returns plain nullptr; after it, failures go through fail(). A
// finished object takes over the context reference and gives it back in its destructor.
std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<VorlaHandle> handle, int ordinal) {
  ensure_gpu_modules_registered();
  auto log = logger();
  if (gpu_set_device(ordinal) != kGpuSuccess) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  if (int rc = gpu_set_device_flags(kGpuDeviceMapHost)) {
    log->error("Failed to set device flag: {}", rc);
    return nullptr;
  }
  // Selects the device again after the flags are set. No context reference is held yet, so a
  // failure here has nothing to give back.
  if (gpu_set_device(ordinal) != kGpuSuccess) {
    log->error("Failed to set current CUDA device");
    return nullptr;
  }
  int cu_dev = 0;
  if (gpu_cu_device_get(cu_dev, ordinal) != kGpuSuccess) {
    log->error("Failed to get CUdevice");
    return nullptr;
  }
  if (gpu_cu_primary_ctx_retain(cu_dev) != kGpuSuccess) {
    log->error("Failed to retain primary context");
    return nullptr;
  }
  // From here on every failure gives the primary context back.
  auto fail = [cu_dev]() -> std::shared_ptr<GPUDevice> {
    (void)gpu_cu_primary_ctx_release(cu_dev);
    return nullptr;
  };
  GpuDeviceProp prop;
  if (gpu_get_device_properties(prop, ordinal) != kGpuSuccess) {
    log->error("Failed to get CUDA device properties");
    return fail();
  }
  const std::string pci = fmt::format("{:04x}:{:02x}:{:02x}.0", prop.pci_domain, prop.pci_bus, prop.pci_device);
  const std::string uuid = gpu_uuid_text(prop.uuid);
  NvmlDevice nvml_dev;
  if (nvml_handle(uuid, nvml_dev) != kNvmlSuccess) {
    log->error("Failed to get NVML Device");
    return fail();
  }
  // Exclusive mode is optional: without the permission to set it, creation logs the failure and
  // carries on.
  if (nvml_device_set_compute_mode(nvml_dev, NvmlComputeMode::kExclusiveProcess) != kNvmlSuccess) {
    log->info("Failed to set Exclusive Process Compute Mode");
  }
  const bool bar1 = probe_bar1();
  // Stored before the capability check, so both getters also describe a GPU that is refused just
  // below.
  g_sm_count = prop.multi_processor_count;
  g_cc_major = prop.major;
  if (!supported_major(prop.major)) {
    log->error("Unsupported compute capability: {}.{}", prop.major, prop.minor);
    return fail();
  }
  size_t stack = 0;
  if (gpu_device_get_limit(GpuLimit::kStackSize, stack) != kGpuSuccess) {
    log->error("Unable to get Stack Size");
    return fail();
  }
  // The limit is raised, never lowered: 1024 becomes 4096, while 8192 stays and the set call is
  // skipped.
  if (stack < 4096 && gpu_device_set_limit(GpuLimit::kStackSize, 4096) != kGpuSuccess) {
    log->error("Unable to set Stack Size");
    return fail();
  }
  // The event counter and list are found by symbol name once; fetch_event_list and
  // clear_event_list then copy through these stored addresses.
  uint64_t nr_addr = 0, list_addr = 0;
  if (int rc = gpu_get_symbol_address("cc_event_nr", nr_addr)) {
    log->error("Unable to get symbol address of cc_event_nr, {}", gpu_error_string(rc));
    return fail();
  }
  if (int rc = gpu_get_symbol_address("cc_event_list", list_addr)) {
    log->error("Unable to get symbol address of cc_event_list, {}", gpu_error_string(rc));
    return fail();
  }
  log->info("GPU PCI Device: {}", pci);
  // The constructor is private, so std::make_shared could not reach it and the object is created
  // with new inside the class.
  std::shared_ptr<GPUDevice> d(new GPUDevice);
  d->pci_domain_ = prop.pci_domain;
  d->pci_bus_ = prop.pci_bus;
  d->pci_device_ = prop.pci_device;
  d->ordinal_ = ordinal;
  d->bar1_support_ = bar1;
  d->handle_ = std::move(handle);
  d->uuid_text_ = uuid;
  d->cc_event_nr_addr_ = nr_addr;
  d->cc_event_list_addr_ = list_addr;
  return d;
}

GPUDevice::~GPUDevice() {
  // The flush comes first because releasing a range needs handle_ for the unmap call, and the host
  // registrations should go before the context reference does.
  flush_unmap_queue();
  int cu_dev = 0;
  // The device number is looked up again from the ordinal, as create does not store it. If the
  // lookup fails, the context reference is not given back.
  if (gpu_cu_device_get(cu_dev, ordinal_) != kGpuSuccess) {
    logger()->error("Failed to get CUdevice");
  } else {
    logger()->debug("GPUDevice releasing primary ctx");
    (void)gpu_cu_primary_ctx_release(cu_dev);
  }
  handle_.reset();
}

int GPUDevice::select_device() {
  if (int rc = gpu_set_device(ordinal_)) {
    logger()->error("Failed to set current CUDA device: {}", rc);
    return -EIO;
  }
  return 0;
}

uint32_t GPUDevice::get_gpu_clock() {
  NvmlDevice dev;
  if (nvml_handle(uuid_text_, dev) != kNvmlSuccess) {
    logger()->error("Failed to get NVML Device");
    return 0;
  }
  unsigned mhz = 0;
  if (nvml_device_get_clock_info(dev, NvmlClockType::kSm, mhz) != kNvmlSuccess) {
    logger()->error("Failed to get GPU clock");
    return 0;
  }
  return mhz;
}

void GPUDevice::set_gpu_clock(uint32_t mhz) {
  NvmlDevice dev;
  if (nvml_handle(uuid_text_, dev) != kNvmlSuccess) {
    logger()->error("Failed to get NVML Device");
    return;
  }
  if (nvml_device_set_gpu_locked_clocks(dev, mhz, mhz) != kNvmlSuccess) {
    logger()->error("Failed to set GPU clock");
  }
}

DmaAddr GPUDevice::map_host_range(uint64_t phys, uint64_t len, bool is_ram) {
  // Held from the lookup to the insert, so two threads asking for the same address cannot both map
  // it; the second finds the first one's entry.
  platform::MutexLock lock(mu_);
  auto log = logger();
  if (auto it = mapped_.find(phys); it != mapped_.end()) {
    // A range is identified by its start address alone. With 65536 recorded, a request for 4096 at
    // the same address fails and leaves the entry, and a queued release of it, unchanged.
    if (it->second.len != len) {
      log->error("GPUDevice: {}~{} already mapped with different len {}", ptr(phys), it->second.len, len);
      return DmaAddr{};
    }
    log->debug("GPUDevice: {}~{} already mapped", ptr(phys), len);
    // The range is wanted again, so a waiting release is dropped; otherwise the next flush would
    // unmap memory that this caller has just been given.
    queued_.erase(phys);
    return DmaAddr{it->second.uva, it->second.dptr, phys};
  }
  const uint64_t uva = ioctl_map_range(handle_, phys, len);
  if (uva == 0) {
    log->error("GPUDevice: failed to mmap {}", ptr(phys));
    return DmaAddr{};
  }
  // RAM registers with portable and mapped, which is 3; other ranges add the I/O memory flag,
  // which makes 7.
  const unsigned flags = kGpuHostRegisterPortable | kGpuHostRegisterMapped | (is_ram ? 0u : kGpuHostRegisterIoMemory);
  uint64_t dptr = 0;
  bool ok = false;
  // Two steps, each undone on failure: if the device pointer cannot be had, the registration is
  // taken back at once, and the shared branch below then removes the mapping.
  if (int rc = gpu_host_register(ptr(uva), len, flags)) {
    log->error("Can not register host address: {}, rc = {}", ptr(uva), rc);
  } else if (int rc2 = gpu_host_get_device_pointer(dptr, ptr(uva))) {
    (void)gpu_host_unregister(ptr(uva));
    log->error("Failed to get device pointer for: {}, rc = {}", ptr(uva), rc2);
  } else {
    ok = true;
  }
  if (!ok) {
    log->error("GPUDevice: failed to register host mem {}: phy={}, len={}", ptr(uva), ptr(phys), len);
    (void)ioctl_unmap_range(handle_, phys, uva, len);
    return DmaAddr{};
  }
  // Recorded after the last step that can fail, so mapped_ holds complete ranges and a failed
  // attempt can simply be repeated.
  mapped_[phys] = MappedRange{uva, dptr, len};
  return DmaAddr{uva, dptr, phys};
}

void GPUDevice::queue_unmap(uint64_t phys, uint64_t len) {
  platform::MutexLock lock(mu_);
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    logger()->error("Physical address not mapped");
    return;
  }
  // The entry is copied and stays in mapped_, which keeps the range usable. Queueing the same
  // address twice leaves one entry, and the flush uses the recorded length; len here goes just
  // into the log line.
  queued_[phys] = it->second;
  logger()->debug("GPUDevice: {}~{} queued for unmapping", ptr(phys), len);
}

// Unregisters before unmapping, because the runtime must let go of the pages while the address is
// still valid. It takes the record out of mapped_ but not out of queued_, which the callers handle
// themselves.
void GPUDevice::release_range(uint64_t phys, const MappedRange& r, uint64_t len) {
  (void)gpu_host_unregister(ptr(r.uva));
  (void)ioctl_unmap_range(handle_, phys, r.uva, len);
  mapped_.erase(phys);
}

void GPUDevice::unmap_host_range(uint64_t phys, uint64_t len) {
  platform::MutexLock lock(mu_);
  auto it = mapped_.find(phys);
  if (it == mapped_.end()) {
    logger()->error("Physical address not mapped");
    return;
  }
  // A queued release of this range has nothing left to release.
  queued_.erase(phys);
  // A copy, because release_range erases the map entry that the iterator points to.
  const MappedRange r = it->second;
  release_range(phys, r, len);
}

void GPUDevice::flush_unmap_queue() {
  platform::MutexLock lock(mu_);
  // release_range erases from mapped_ alone, so walking queued_ stays valid. The map's key order
  // gives the ascending release order.
  for (const auto& [phys, r] : queued_) {
    if (!mapped_.count(phys)) continue;
    release_range(phys, r, r.len);
    logger()->debug("GPUDevice: {}~{} unmapped", ptr(phys), r.len);
  }
  queued_.clear();
}

std::map<uint64_t, GPUDevice::MappedRange> GPUDevice::mapped_ranges() {
  platform::MutexLock lock(mu_);
  return mapped_;
}

std::map<uint64_t, GPUDevice::MappedRange> GPUDevice::queued_unmaps() {
  platform::MutexLock lock(mu_);
  return queued_;
}

// Fetches in two rounds: first the counter, then as many entries as it reports. The second copy's
// size depends on the first result, so the stream has to be drained in between.
int GPUDevice::fetch_event_list(uint32_t& count, const uint64_t*& entries) {
  // Cleared before the first step that can fail, so a caller that gets an error never sees stale
  // values.
  count = 0;
  entries = nullptr;
  if (int rc = select_device()) {
    logger()->error("{} Failed to select device", "fetch_event_list");
    return rc;
  }
  GpuStream stream = nullptr;
  if (int rc = gpu_stream_create(stream)) {
    logger()->error("{} Failed to create copy stream, {}", "fetch_event_list", gpu_error_string(rc));
    return -EIO;
  }
  // Waits before destroying the stream, since a copy still in flight may write to the local n or
  // to events_ after the function has returned.
  auto finish = [&](int result) {
    (void)gpu_stream_synchronize(stream);
    (void)gpu_stream_destroy(stream);
    return result;
  };
  uint32_t n = 0;
  if (int rc = gpu_memcpy_async(&n, ptr(cc_event_nr_addr_), sizeof n, GpuMemcpyKind::kDeviceToHost, stream)) {
    logger()->error("Failed to copy cc_event_nr, {}", gpu_error_string(rc));
    return finish(-EIO);
  }
  // The copy is asynchronous; n means nothing until this wait has succeeded.
  if (int rc = gpu_stream_synchronize(stream)) {
    logger()->error("Failed to synchronize stream after fetch event number, {}", gpu_error_string(rc));
    return finish(-EIO);
  }
  // No events is reported as -EIO too, but without a log line, unlike the failures around it.
  if (n == 0) return finish(-EIO);
  // Keeps the copy below inside events_, which has room for 8192 entries: 8192 passes, 8193 is
  // refused.
  if (n > kMaxEvents) {
    logger()->error("Reported invalid event number: {}", n);
    return finish(-EIO);
  }
  // Each entry takes 8 bytes, so 3 events copy 24 bytes and the full list 65536.
  if (int rc = gpu_memcpy_async(events_, ptr(cc_event_list_addr_), size_t{n} * 8, GpuMemcpyKind::kDeviceToHost,
                                stream)) {
    logger()->error("Failed to copy cc_event_list, {}", gpu_error_string(rc));
    return finish(-EIO);
  }
  if (int rc = gpu_stream_synchronize(stream)) {
    logger()->error("Failed to synchronize stream after fetch event list, {}", gpu_error_string(rc));
    return finish(-EIO);
  }
  (void)gpu_stream_destroy(stream);
  count = n;
  entries = events_;
  return 0;
}

int GPUDevice::clear_event_list(uint32_t count) {
  // Tested before the device is selected, so a bad count causes no GPU call.
  if (count > kMaxEvents) {
    logger()->error("Invalid event number: {}", count);
    return -EINVAL;
  }
  if (int rc = select_device()) {
    logger()->error("{} Failed to select device", "clear_event_list");
    return rc;
  }
  GpuStream stream = nullptr;
  if (int rc = gpu_stream_create(stream)) {
    logger()->error("{} Failed to create copy stream, {}", "clear_event_list", gpu_error_string(rc));
    return -EIO;
  }
  int result = 0;
  // Static, so that the source of the asynchronous copy does not depend on this stack frame.
  static const uint32_t kZero = 0;
  // The fetch buffer doubles as the block of zeros to upload, so entries handed out by an earlier
  // fetch are wiped here.
  std::memset(events_, 0, sizeof events_);
  // The list goes first and the counter follows on the same stream. If the list copy is refused,
  // the counter is not touched and still reports the old events.
  if (int rc = gpu_memcpy_async(ptr(cc_event_list_addr_), events_, size_t{count} * 8, GpuMemcpyKind::kHostToDevice,
                                stream)) {
    logger()->error("Unable to zero out cc_event_list, {}", gpu_error_string(rc));
    result = -EIO;
  } else if (int rc2 = gpu_memcpy_async(ptr(cc_event_nr_addr_), &kZero, sizeof kZero, GpuMemcpyKind::kHostToDevice,
                                        stream)) {
    logger()->error("Unable to zero out cc_event_nr, {}", gpu_error_string(rc2));
    result = -EIO;
  }
  // Runs after a failed copy as well, because an earlier one may still be reading events_. An
  // error already in result is kept.
  if (int rc = gpu_stream_synchronize(stream)) {
    logger()->error("Failed to synchronize stream after clear event list, {}", gpu_error_string(rc));
    if (result == 0) result = -EIO;
  }
  (void)gpu_stream_destroy(stream);
  return result;
}

}  // namespace vorla
