// Parity primitives of the RAID-5 and RAID-6 data path (formulas in parity_body.h and gf256.h). On the
// host several variants of one algorithm exist, one per vector width; the widest the processor supports is
// chosen once, at first use, and logged. On the device the portable word variant is compiled in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlaserver/gpu/device_portable.h"

namespace vorla::gpu {

struct ParityOps {
  const char* name;
  // Length unit: every `len` must be a multiple of this (4096 always is).
  size_t granule;
  // P (and Q when q is not null) of d data blocks, data index order; a null data pointer is a zero block.
  void (*gen)(int d, size_t len, const uint8_t* const* data, uint8_t* p, uint8_t* q);
  // As gen, for P and Q that go to a device next and are not read again by this thread: a variant may
  // write them past the caches, so another agent is sure to see them only after parity_fence().
  void (*gen_out)(int d, size_t len, const uint8_t* const* data, uint8_t* p, uint8_t* q);
  // P += old + new; Q += g^idx (old + new) when q is not null.
  void (*update)(int idx, size_t len, const uint8_t* old_d, const uint8_t* new_d, uint8_t* p, uint8_t* q);
  // dst = c * (a + b); b may be null.
  void (*mul_sum)(uint8_t c, size_t len, const uint8_t* a, const uint8_t* b, uint8_t* dst);
  // dx = A (p + p_partial) + B (q + q_partial); dy = p + p_partial + dx.
  void (*recov2)(uint8_t a, uint8_t b, size_t len, const uint8_t* p, const uint8_t* p_partial, const uint8_t* q,
                 const uint8_t* q_partial, uint8_t* dx, uint8_t* dy);
  // True when this processor can run the variant.
  bool (*supported)();
};

// Orders every block gen_out wrote before the stores that follow (those that hand the blocks over): once
// per batch of blocks, not per block.
void parity_fence();

// Every variant compiled in, the scalar reference first.
std::span<const ParityOps> parity_variants();
// The variant in use: the last supported one of parity_variants(), chosen at first call and logged as
// "parity: using <name> functions".
const ParityOps& parity_ops();

}  // namespace vorla::gpu
