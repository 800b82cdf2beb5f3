// The physical-space allocator.
#include "sim/common/phys_alloc.h"

namespace vorla::sim {

uint64_t PhysAllocator::alloc(uint64_t len, const std::string& name, uint64_t align) {
  if (align < 4096) align = 4096;
  len = (len + 4095) & ~uint64_t(4095);
  platform::MutexLock lock(mu_);
  // Rounds up to align: with next_ at 0x5000 and align 0x4000, p is 0x8000. The three skipped
  // pages belong to no region but count in used().
  uint64_t p = (next_ + align - 1) & ~(align - 1);
  // Comparing with end_ - p avoids an overflowing p + len. A len within 4095 of 2^64 wrapped to 0
  // above and is refused here.
  if (len == 0 || p < next_ || p > end_ || len > end_ - p) return 0;
  next_ = p + len;
  regions_.push_back({name, p, len});
  return p;
}

std::vector<PhysRegion> PhysAllocator::regions() const {
  platform::MutexLock lock(mu_);
  return regions_;
}

bool PhysAllocator::find(uint64_t phys, uint64_t len, PhysRegion* out) const {
  platform::MutexLock lock(mu_);
  for (const auto& r : regions_) {
    if (phys >= r.phys && phys - r.phys <= r.len && len <= r.len - (phys - r.phys)) {
      if (out) *out = r;
      return true;
    }
  }
  return false;
}

uint64_t PhysAllocator::used() const {
  platform::MutexLock lock(mu_);
  return next_ - base_;
}

}  // namespace vorla::sim
