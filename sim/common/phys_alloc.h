// Placement of the machine's structures in the physical address space: a page-granular bump allocator
// with a named region table (what lies where, for diagnostics and range checks). Regions are never freed;
// the machine places everything once, at start or when a device first appears.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace vorla::sim {

struct PhysRegion {
  std::string name;
  uint64_t phys = 0;
  uint64_t len = 0;
};

class PhysAllocator {
 public:
  PhysAllocator(uint64_t base, uint64_t size) : base_(base), end_(base + size), next_(base) {}
  // A zero-filled-at-creation region of len bytes aligned to align (a power of two, at least 4096).
  // 0 when the space is exhausted.
  uint64_t alloc(uint64_t len, const std::string& name, uint64_t align = 4096);
  std::vector<PhysRegion> regions() const;
  // The region containing [phys, phys + len), or null.
  bool find(uint64_t phys, uint64_t len, PhysRegion* out) const;
  uint64_t used() const;

 private:
  mutable platform::Mutex mu_;
  uint64_t base_, end_;
  uint64_t next_ GUARDED_BY(mu_);
  std::vector<PhysRegion> regions_ GUARDED_BY(mu_);
};

}  // namespace vorla::sim
