// How long the group waits for a member drive that has turned slow, while it can serve its data without
// that member. The host gives up a request it sent to a virtual drive after 30 s (the disk stack's request
// time-out); a request that meets a slow member must complete from the other members well inside that.
// Shared by the kernels (which serve around the member and give it up) and the server (which brings the
// member back once it answers normally again). A drive's own command time-out still holds for a member the
// group cannot do without (RAID0, a degraded group, a group whose rows are still being initialised).
#pragma once

#include <cstdint>

namespace vorla {

// A member that kept a read (or any operation) waiting longer than this is slow: for a while, reads of its
// blocks are served from the other members (reconstruction or the other copy) instead of waiting for it.
inline constexpr uint32_t kSlowMemberReadMs = 1000;
// How long a member counts as slow after it last kept an operation waiting past kSlowMemberReadMs.
inline constexpr uint32_t kSlowMemberMarkMs = 5000;
// A member operation outstanding this long gives the member up (reported missing), the group keeping every
// block without it. Well inside the host's request time-out, with room for the request's own queueing.
inline constexpr uint32_t kSlowMemberGiveUpMs = 8000;
// How often the server tries whether a member given up for slowness, still attached, answers normally.
inline constexpr uint32_t kSlowMemberProbeMs = 5000;

static_assert(kSlowMemberReadMs < kSlowMemberGiveUpMs && kSlowMemberGiveUpMs <= 10000,
              "a slow member is given up well inside the host's 30 s request time-out");

}  // namespace vorla
