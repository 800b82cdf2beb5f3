// The GPU that carries the data path: selection and preparation, physical ranges made visible to host and
// GPU (with releases deferred until no kernel runs), the SM clock, and the consistency-check event list.
// Also the driver-model check that runs before any GPUDevice exists, and the UUID text NVML lookups use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/mutex.h"

namespace vorla {

class VorlaHandle;

// One DMA range seen three ways. All fields 0 is the failure value of every mapping operation.
struct DmaAddr {
  uint64_t uva = 0;   // address in the server's address space
  uint64_t dptr = 0;  // address for the GPU
  uint64_t phys = 0;  // physical (bus) address; 0 means "not mapped"
};
static_assert(sizeof(DmaAddr) == 24);

// Process-wide facts of the GPU in use, written by GPUDevice::create (0 until then).
int gpu_sm_count();
int gpu_cc_major();

// "GPU-" and the 16 bytes as lower-case hex, dashes after bytes 4, 6, 8 and 10.
std::string gpu_uuid_text(const uint8_t (&uuid)[16]);

// Makes sure GPU ordinal runs under the compute-only (TCC) driver model. Clears need_reboot first. True when
// it already does, or when the switch was requested (then need_reboot is true: it takes effect after a
// restart). False after logging when the device, its management handle or its model cannot be read or set.
bool ensure_tcc_mode(int ordinal, bool& need_reboot);

class GPUDevice {
 public:
  static constexpr uint32_t kMaxEvents = 8192;

  // Selects and prepares GPU ordinal. Null after logging the failed step.
  static std::shared_ptr<GPUDevice> create(std::shared_ptr<VorlaHandle> handle, int ordinal);

  // Flushes the queued unmaps and releases the primary context. Ranges still mapped stay mapped.
  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes this GPU the current device of the calling thread. 0, or -EIO after logging.
  [[nodiscard]] int select_device();

  // Current SM clock in MHz; 0 on failure (logged).
  uint32_t get_gpu_clock();
  // Locks the GPU clocks at mhz (min = max); failures are only logged.
  void set_gpu_clock(uint32_t mhz);

  // Maps a physical range for the host and the GPU (as I/O memory unless is_ram). Mapping a mapped address
  // again with the same length returns the recorded range and cancels a queued release; with another length
  // it fails. The zero DmaAddr on failure (logged).
  DmaAddr map_host_range(uint64_t phys, uint64_t len, bool is_ram);
  // Marks a mapped range for release at the next flush_unmap_queue; it stays usable until then.
  void queue_unmap(uint64_t phys, uint64_t len);
  // Releases a mapped range at once.
  void unmap_host_range(uint64_t phys, uint64_t len);
  // Releases every queued range, in ascending address order. Call only while no kernel runs.
  void flush_unmap_queue();

  // Copies the GPU's consistency-check events into the device's buffer: 0 with count (1..8192) and entries
  // (valid until the next fetch or clear); -EIO with count 0 when there are none, the count is out of range,
  // or a step fails (logged). No lock of its own: one caller at a time.
  [[nodiscard]] int fetch_event_list(uint32_t& count, const uint64_t*& entries);
  // Zeroes the first count entries on the GPU and the count. -EINVAL when count > 8192 (no GPU access); -EIO when
  // a step fails.
  [[nodiscard]] int clear_event_list(uint32_t count);

  int ordinal() const { return ordinal_; }
  int pci_domain() const { return pci_domain_; }
  int pci_bus() const { return pci_bus_; }
  int pci_device() const { return pci_device_; }
  bool bar1_support() const { return bar1_support_; }
  uint64_t bar1_base() const { return bar1_base_; }
  uint64_t bar1_size() const { return bar1_size_; }
  const std::string& uuid_text() const { return uuid_text_; }

  struct MappedRange {
    uint64_t uva;
    uint64_t dptr;
    uint64_t len;
  };
  // Copies of the range maps, for inspection.
  std::map<uint64_t, MappedRange> mapped_ranges();
  std::map<uint64_t, MappedRange> queued_unmaps();

 private:
  GPUDevice() = default;
  void release_range(uint64_t phys, const MappedRange& r, uint64_t len) REQUIRES(mu_);

  int pci_domain_ = 0;
  int pci_bus_ = 0;
  int pci_device_ = 0;
  int ordinal_ = 0;
  uint64_t bar1_base_ = 0;
  uint64_t bar1_size_ = 0;
  bool bar1_support_ = false;
  std::shared_ptr<VorlaHandle> handle_;
  platform::Mutex mu_;
  std::map<uint64_t, MappedRange> mapped_ GUARDED_BY(mu_);  // by physical address
  std::map<uint64_t, MappedRange> queued_ GUARDED_BY(mu_);
  std::string uuid_text_;
  uint64_t cc_event_nr_addr_ = 0;
  uint64_t cc_event_list_addr_ = 0;
  uint64_t events_[kMaxEvents] = {};
};

}  // namespace vorla
