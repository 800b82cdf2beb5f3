// A member drive's command time-out: how long a command sent to the drive may stay outstanding before the
// drive counts as failed, and how long the drive's bring-up keeps asking the outside driver for it. It
// crosses every boundary of the system (the outside driver's controller record, the stored configuration,
// the kernels' control page, the simulated controllers), so its rule is written here once:
// - The drive's own answer wins. At every start of an NVMe drive the outside driver's record gives the
//   time-out and it replaces the stored one (which is then saved with the drive's entry). The stored value
//   only carries the last answer over to the next start, where it sets how long the first query is retried.
// - A drive that gives none (0, or a kind of drive that is never asked) runs with kDefaultMemberTimeoutMs:
//   a new drive's entry is made with it, and the kernels apply it to a slot whose time-out is 0.
#pragma once

#include <cstdint>

namespace vorla {

inline constexpr uint32_t kDefaultMemberTimeoutMs = 20000;
// The stored time-out of a drive carried over from a configuration file of layout 2 (which kept none): its
// first start then keeps asking the outside driver for up to 120 s before the drive's answer replaces it.
inline constexpr uint32_t kUpgradedMemberTimeoutMs = 120000;

// The time-out a drive runs with, given what the drive answered (0: it gave none).
constexpr uint32_t member_timeout_ms(uint32_t answered_ms) {
  return answered_ms != 0 ? answered_ms : kDefaultMemberTimeoutMs;
}

}  // namespace vorla
