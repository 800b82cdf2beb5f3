// The machine's physical address space: one shared-memory file that the simulated machine, the server and
// the GPU stand-in all map. A physical address is kPhysBase plus an offset into that file, so it is never 0
// and never equal to a host pointer; each process maps the ranges it needs at addresses of its own.
//
// Who places what inside the space (DMA pools, preallocated buffers, controller register windows) is the
// machine's business; this layer only opens the file and maps ranges of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"

namespace vorla::platform {

// First physical address of the space (8 GiB); offset 0 of the file.
inline constexpr uint64_t kPhysBase = 0x2'0000'0000ull;

class PhysMem {
 public:
  // Opens (create = true: creates or resizes to size bytes, sparse) the file at path. Null on failure
  // (the reason goes to error).
  static std::shared_ptr<PhysMem> open(const std::string& path, uint64_t size, bool create, std::string& error);

  ~PhysMem();
  PhysMem(const PhysMem&) = delete;
  PhysMem& operator=(const PhysMem&) = delete;

  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  uint64_t base() const { return kPhysBase; }
  uint64_t end() const { return kPhysBase + size_; }
  // True when [phys, phys + len) lies inside the space (len 0 counts as inside when phys does).
  bool contains(uint64_t phys, uint64_t len) const;

  // The whole space mapped once into this process (made on first use). Null when it cannot be mapped.
  uint8_t* whole();
  // Host pointer of phys in the whole mapping; null when [phys, phys + len) is outside the space.
  uint8_t* host(uint64_t phys, uint64_t len);

  // A separate mapping of [phys, phys + len) at a new address (as a driver maps a range for a process).
  // Null when the range is outside the space or len is 0. Release with unmap. Under ThreadSanitizer the
  // range's address in the whole mapping instead (see platform/sanitizer.h); each map still pairs with an unmap.
  [[nodiscard]] void* map(uint64_t phys, uint64_t len);
  // Releases a mapping made by map. False when addr is not the start of one.
  bool unmap(void* addr);

 private:
  PhysMem() = default;
  struct Mapping {
    void* base;     // null: inside the whole mapping (one view per range)
    uint64_t len;
    unsigned refs;  // maps not yet unmapped (more than one only inside the whole mapping)
  };
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  Mutex mu_;
  uint8_t* whole_ GUARDED_BY(mu_) = nullptr;
  std::unordered_map<void*, Mapping> mappings_ GUARDED_BY(mu_);  // user address -> page-aligned mapping
};

// The process-wide physical memory: the installed one, else $VORLA_SIM/physmem opened without creating it.
// Null when neither exists.
std::shared_ptr<PhysMem> phys_mem();
// Installs the process-wide physical memory (the in-process machine does); nullptr forgets it.
void set_phys_mem(std::shared_ptr<PhysMem> pm);

// The simulated machine's state folder: $VORLA_SIM, else "/tmp/vorla_sim".
std::string sim_dir();

}  // namespace vorla::platform
