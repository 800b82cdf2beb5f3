// The per-block byte work of the kernels (parity, reconstruction, block copies and compares) as a plain
// descriptor that the lanes of a warp share. On a GPU, lane 0 of a persistent warp runs the step and makes
// every decision (which blocks, completions, ring updates); lanes 1 to 31 wait at a warp barrier. When
// lane 0 reaches a 4 KiB byte loop it fills the warp's LaneWork, and between two warp barriers every lane
// runs lane_work_run for its share of the block (8-byte words interleaved across the lanes, so each
// access of the warp is one contiguous 256-byte run); after the second barrier lane 0 reads the result.
// The host stand-in runs its wide vector variants on the whole block instead; lane_work_run runs on the
// host too, lanes in a loop, so the device split is checked against the whole-block result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorlaserver/common/parity_job.h"
#include "vorlaserver/gpu/device_portable.h"
#include "vorlaserver/gpu/parity_body.h"

namespace vorla::gpu {

inline constexpr unsigned kWarpLanes = 32;
inline constexpr size_t kLaneBlockBytes = 4096;

enum class LaneOp : uint32_t {
  kIdle = 0,
  kGen = 1,      // P (and Q) of n data blocks: src[0..n) (null = zero block) into dst[0] (and dst[1])
  kUpdate = 2,   // P += src[0] + src[1] into dst[0]; Q += g^n (src[0] + src[1]) into dst[1] when not null
  kMulSum = 3,   // dst[0] = c0 (src[0] + src[1]); src[1] may be null
  kRecov2 = 4,   // dst[0] = c0 (src[0] + src[1]) + c1 (src[2] + src[3]); dst[1] = src[0] + src[1] + dst[0]
  kCopy = 5,     // dst[0] = src[0]
  kDiffer = 6,   // differ = src[0] and src[1] differ
  kExit = 7,     // the warp's step loop has ended: the waiting lanes return
};

struct LaneWork {
  uint32_t op;      // LaneOp
  int32_t n;        // kGen: data blocks; kUpdate: data index
  uint8_t c0, c1;   // constants of kMulSum and kRecov2
  uint32_t differ;  // kDiffer: nonzero once a lane found a difference in its share
  const uint8_t* src[kParityJobMaxMembers + 1];
  uint8_t* dst[2];
};

// The device form of the bodies: 8-byte words, four in flight per lane (a 1 KiB chunk per warp step).
using LaneOps = parity::SwarOps<uint64_t>;
inline constexpr int kLaneUnroll = 4;

// Lane `lane` of `lanes` does its share of w, an Op descriptor; lanes is a power of two up to 32.
// Returns, for kDiffer, whether this lane's share differs.
template <LaneOp Op>
VL_HD inline bool lane_share(const LaneWork& w, unsigned lane, unsigned lanes) {
  constexpr size_t len = kLaneBlockBytes;
  if constexpr (Op == LaneOp::kGen) {
    parity::gen_body<LaneOps, kLaneUnroll>(w.n, len, w.src, w.dst[0], w.dst[1], lane, lanes);
  } else if constexpr (Op == LaneOp::kUpdate) {
    parity::update_body<LaneOps, kLaneUnroll>(w.n, len, w.src[0], w.src[1], w.dst[0], w.dst[1], lane, lanes);
  } else if constexpr (Op == LaneOp::kMulSum) {
    parity::mul_sum_body<LaneOps, kLaneUnroll>(w.c0, len, w.src[0], w.src[1], w.dst[0], lane, lanes);
  } else if constexpr (Op == LaneOp::kRecov2) {
    parity::recov2_body<LaneOps, kLaneUnroll>(w.c0, w.c1, len, w.src[0], w.src[1], w.src[2], w.src[3], w.dst[0],
                                              w.dst[1], lane, lanes);
  } else if constexpr (Op == LaneOp::kCopy) {
    parity::copy_body<LaneOps, kLaneUnroll>(len, w.src[0], w.dst[0], lane, lanes);
  } else if constexpr (Op == LaneOp::kDiffer) {
    return parity::differ_body<LaneOps, kLaneUnroll>(len, w.src[0], w.src[1], lane, lanes);
  }
  return false;
}

// The share of whatever w describes (the waiting lanes' side; the lane that filled w calls its
// lane_share<Op> directly).
VL_HD inline bool lane_work_run(const LaneWork& w, unsigned lane, unsigned lanes) {
  switch (static_cast<LaneOp>(w.op)) {
    case LaneOp::kGen: return lane_share<LaneOp::kGen>(w, lane, lanes);
    case LaneOp::kUpdate: return lane_share<LaneOp::kUpdate>(w, lane, lanes);
    case LaneOp::kMulSum: return lane_share<LaneOp::kMulSum>(w, lane, lanes);
    case LaneOp::kRecov2: return lane_share<LaneOp::kRecov2>(w, lane, lanes);
    case LaneOp::kCopy: return lane_share<LaneOp::kCopy>(w, lane, lanes);
    case LaneOp::kDiffer: return lane_share<LaneOp::kDiffer>(w, lane, lanes);
    default: return false;
  }
}

// Descriptors of the kernels' block operations (arguments as pgen, pupdate, pmul_sum, precov2 with its
// coefficients, pcopy, psame). kGen takes up to kParityJobMaxMembers + 1 data pointers (a stripe's data
// and its P, to solve one lost block).
VL_HD inline void lane_work_gen(LaneWork& w, int d, const uint8_t* const* data, uint8_t* p, uint8_t* q) {
  w.op = static_cast<uint32_t>(LaneOp::kGen);
  w.n = d;
  for (int i = 0; i < d; ++i) w.src[i] = data[i];
  w.dst[0] = p;
  w.dst[1] = q;
}
VL_HD inline void lane_work_update(LaneWork& w, int idx, const uint8_t* old_d, const uint8_t* new_d, uint8_t* p,
                                   uint8_t* q) {
  w.op = static_cast<uint32_t>(LaneOp::kUpdate);
  w.n = idx;
  w.src[0] = old_d;
  w.src[1] = new_d;
  w.dst[0] = p;
  w.dst[1] = q;
}
VL_HD inline void lane_work_mul_sum(LaneWork& w, uint8_t c, const uint8_t* a, const uint8_t* b, uint8_t* dst) {
  w.op = static_cast<uint32_t>(LaneOp::kMulSum);
  w.c0 = c;
  w.src[0] = a;
  w.src[1] = b;
  w.dst[0] = dst;
}
VL_HD inline void lane_work_recov2(LaneWork& w, uint8_t a, uint8_t b, const uint8_t* p, const uint8_t* pp,
                                   const uint8_t* q, const uint8_t* qp, uint8_t* dx, uint8_t* dy) {
  w.op = static_cast<uint32_t>(LaneOp::kRecov2);
  w.c0 = a;
  w.c1 = b;
  w.src[0] = p;
  w.src[1] = pp;
  w.src[2] = q;
  w.src[3] = qp;
  w.dst[0] = dx;
  w.dst[1] = dy;
}
VL_HD inline void lane_work_copy(LaneWork& w, uint8_t* dst, const uint8_t* src) {
  w.op = static_cast<uint32_t>(LaneOp::kCopy);
  w.src[0] = src;
  w.dst[0] = dst;
}
VL_HD inline void lane_work_differ(LaneWork& w, const uint8_t* a, const uint8_t* b) {
  w.op = static_cast<uint32_t>(LaneOp::kDiffer);
  w.src[0] = a;
  w.src[1] = b;
}

}  // namespace vorla::gpu
