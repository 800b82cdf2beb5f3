// What the build's sanitizers change in the simulated machine's memory layout.
//
// ThreadSanitizer tracks memory by virtual address: a flag stored with release through one mapping of a page
// and loaded with acquire through another orders nothing in its eyes, so every hand-off between the server,
// the GPU kernels and the emulated controllers (a doorbell, a completion, the control page's flags) would be
// reported as a race on the data it hands over. Under it each process therefore reaches a physical range
// through one address only: PhysMem::map gives the range's address inside the whole mapping, and the GPU
// stand-in gives registered host memory its host address as device pointer. Nothing else changes; the
// ordinary builds keep a separate address per view, which catches a view used where another is meant.
#pragma once

namespace vorla::platform {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kOneViewPerRange = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kOneViewPerRange = true;
#else
inline constexpr bool kOneViewPerRange = false;
#endif
#else
inline constexpr bool kOneViewPerRange = false;
#endif

}  // namespace vorla::platform
