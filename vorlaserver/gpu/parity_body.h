// The parity algorithms, written once over an "ops" type that supplies one vector width: load and store
// of one vector, XOR, multiplication by g = 2, and multiplication by a prepared constant. Every variant
// (the portable SWAR word used on the device and as the scalar reference, and the host's 16-, 32- and
// 64-byte vector instantiations) runs these same bodies. No alignment is required.
//
// Lanes: every body does the share of lane `lane` of `lanes` (on a GPU the 32 threads of a warp; on the
// host one lane does the whole block). The block is walked in chunks of Ops::kBytes * U * lanes bytes; in
// each chunk, unrolled vector u of lane l lies at (u * lanes + l) * Ops::kBytes, so the lanes of one
// unrolled access touch adjacent vectors (coalesced on a GPU) and lanes 0 .. lanes-1 together cover every
// byte exactly once. `len` is a multiple of Ops::kBytes * U * lanes (a 4 KiB strip is, up to 32 lanes of 8
// bytes at U = 16). Lanes write disjoint bytes: a caller that reads the result of other lanes waits for
// them first (a warp barrier on the GPU).
//
//   P = D_0 + D_1 + ... + D_{d-1}
//   Q = g^0 D_0 + g^1 D_1 + ... + g^{d-1} D_{d-1}      (Horner: Q = (..(D_{d-1} g + D_{d-2}) g ..) g + D_0)
//
// over GF(2^8) with 0x11D (gf256.h), where + is XOR: the P and Q of ISA-L's xor_gen and pq_gen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vorlaserver/gpu/device_portable.h"
#include "vorlaserver/gpu/gf256.h"

namespace vorla::gpu::parity {

// Runs f(0), f(1), ..., f(U-1), each call written out at compile time: the U vectors a body keeps in
// flight are separate registers whatever the optimiser would choose to unroll (a rolled loop over an
// array of accumulators leaves them in memory and reloads them for every member).
template <int U>
struct Unroll {
  template <class F>
  VL_HD static VL_INLINE void run(F& f) {
    Unroll<U - 1>::run(f);
    f(U - 1);
  }
};
template <>
struct Unroll<0> {
  template <class F>
  VL_HD static VL_INLINE void run(F&) {}
};

// The result vectors of one chunk leave through store(), or, with kStream, through stream(): a store
// past the caches for blocks that go to a device next and are not read again here (host vector variants
// only; the caller orders them with a fence before handing the blocks over).
template <class Ops, bool kStream>
VL_HD VL_INLINE void put_vector(uint8_t* dst, typename Ops::V v) {
  if constexpr (kStream) {
    Ops::stream(dst, v);
  } else {
    Ops::store(dst, v);
  }
}

// P of the data blocks 0 .. top, data[top] present; null data pointers are zero blocks and are skipped.
// It starts from the first present block of its walk itself. The walk goes from the highest block down,
// like the P+Q body (with streamed stores, 1.5 times the pace of the ascending walk at 16 blocks in the
// cache), or, with Ops::kAscendingP, from the lowest up: with ordinary stores as fast in the cache, and
// ahead when the data comes from memory and the blocks lie in address order, as a request's pages do.
template <class Ops, int U, bool kStream>
VL_HD VL_INLINE void gen_p_body(int top, size_t len, const uint8_t* const* data, uint8_t* p, unsigned lane,
                                unsigned lanes) {
  using V = typename Ops::V;
  const size_t stride = Ops::kBytes * lanes;
  constexpr int step = Ops::kAscendingP ? 1 : -1;
  int from = top, end = -1;
  if constexpr (Ops::kAscendingP) {
    from = 0;
    while (!data[from]) ++from;
    end = top + 1;
  }
  for (size_t off = lane * Ops::kBytes; off < len; off += stride * U) {
    V vp[U];
    const uint8_t* first = data[from] + off;
    auto start = [&](int u) { vp[u] = Ops::load(first + u * stride); };
    Unroll<U>::run(start);
    for (int i = from + step; i != end; i += step) {
      const uint8_t* src = data[i];
      if (!src) continue;
      src += off;
      auto add = [&](int u) { vp[u] = vp[u] ^ Ops::load(src + u * stride); };
      Unroll<U>::run(add);
    }
    auto put = [&](int u) { put_vector<Ops, kStream>(p + off + u * stride, vp[u]); };
    Unroll<U>::run(put);
  }
}

// P and Q of the data blocks 0 .. top, data[top] present (Horner over the data index, highest first); null
// data pointers are zero blocks. Horner starts from the highest block itself (P = Q = D_top), which saves
// the doubling of a zero. With Ops::kPrefetchAhead, each chunk of a block asks for the lines that many bytes
// further on: every block is a stream of its own, and the multiplication leaves the load ports free for
// it (P alone is bound by its loads and asks for none). The last chunks ask for lines past the block's
// end: harmless, a prefetch never faults.
template <class Ops, int U, bool kStream>
VL_HD VL_INLINE void gen_pq_body(int top, size_t len, const uint8_t* const* data, uint8_t* p, uint8_t* q,
                                 unsigned lane, unsigned lanes) {
  using V = typename Ops::V;
  const size_t stride = Ops::kBytes * lanes;
  for (size_t off = lane * Ops::kBytes; off < len; off += stride * U) {
    V vp[U], vq[U];
    const uint8_t* first = data[top] + off;
    auto start = [&](int u) { vp[u] = vq[u] = Ops::load(first + u * stride); };
    Unroll<U>::run(start);
    for (int i = top - 1; i >= 0; --i) {
      const uint8_t* src = data[i];
      if (src) {
        src += off;
        if constexpr (Ops::kPrefetchAhead > 0) {
          for (size_t k = 0; k < U * Ops::kBytes; k += 64) Ops::prefetch(src + Ops::kPrefetchAhead + k);
        }
        auto step = [&](int u) {
          V v = Ops::in_register(Ops::load(src + u * stride));
          vp[u] = vp[u] ^ v;
          vq[u] = Ops::mul2(vq[u]) ^ v;
        };
        Unroll<U>::run(step);
      } else {
        auto step = [&](int u) { vq[u] = Ops::mul2(vq[u]); };
        Unroll<U>::run(step);
      }
    }
    auto put = [&](int u) {
      put_vector<Ops, kStream>(p + off + u * stride, vp[u]);
      put_vector<Ops, kStream>(q + off + u * stride, vq[u]);
    };
    Unroll<U>::run(put);
  }
}

// dst = 0.
template <class Ops, int U>
VL_HD VL_INLINE void zero_body(size_t len, uint8_t* dst, unsigned lane, unsigned lanes) {
  const size_t stride = Ops::kBytes * lanes;
  for (size_t off = lane * Ops::kBytes; off < len; off += stride * U) {
    auto clear = [&](int u) { Ops::store(dst + off + u * stride, Ops::zero()); };
    Unroll<U>::run(clear);
  }
}

// P (and Q when q is not null) of d data blocks; a null data pointer stands for a block of zeros (used to
// compute the partial syndromes of a reconstruction).
template <class Ops, int U, bool kStream = false>
VL_HD VL_INLINE void gen_body(int d, size_t len, const uint8_t* const* data, uint8_t* p, uint8_t* q,
                              unsigned lane, unsigned lanes) {
  int top = d - 1;
  while (top >= 0 && !data[top]) --top;
  if (top < 0) {
    zero_body<Ops, U>(len, p, lane, lanes);
    if (q) zero_body<Ops, U>(len, q, lane, lanes);
  } else if (q) {
    gen_pq_body<Ops, U, kStream>(top, len, data, p, q, lane, lanes);
  } else {
    gen_p_body<Ops, U, kStream>(top, len, data, p, lane, lanes);
  }
}

// Read-modify-write of data index `idx`: P += D_old + D_new; Q += g^idx (D_old + D_new) when q is not null.
template <class Ops, int U>
VL_HD VL_INLINE void update_body(int idx, size_t len, const uint8_t* old_d, const uint8_t* new_d,
                                 uint8_t* p, uint8_t* q, unsigned lane, unsigned lanes) {
  using V = typename Ops::V;
  const size_t stride = Ops::kBytes * lanes;
  const typename Ops::MulTab t = Ops::prepare(Ops::pow_g(idx));
  for (size_t off = lane * Ops::kBytes; off < len; off += stride * U) {
    auto step = [&](int u) {
      size_t o = off + u * stride;
      V delta = Ops::load(old_d + o) ^ Ops::load(new_d + o);
      Ops::store(p + o, Ops::load(p + o) ^ delta);
      if (q) Ops::store(q + o, Ops::load(q + o) ^ Ops::mulc(t, delta));
    };
    Unroll<U>::run(step);
  }
}

// dst = c * (a + b); b may be null (dst = c * a).
template <class Ops, int U>
VL_HD VL_INLINE void mul_sum_body(uint8_t c, size_t len, const uint8_t* a, const uint8_t* b, uint8_t* dst,
                                  unsigned lane, unsigned lanes) {
  using V = typename Ops::V;
  const size_t stride = Ops::kBytes * lanes;
  const typename Ops::MulTab t = Ops::prepare(c);
  for (size_t off = lane * Ops::kBytes; off < len; off += stride * U) {
    auto step = [&](int u) {
      size_t o = off + u * stride;
      V v = Ops::load(a + o);
      if (b) v = v ^ Ops::load(b + o);
      Ops::store(dst + o, Ops::mulc(t, v));
    };
    Unroll<U>::run(step);
  }
}

// Two lost data blocks from Pd = P + P' and Qd = Q + Q' (see gf_recov2_coeffs):
// dx = A Pd + B Qd, dy = Pd + dx. dx and dy may alias p_partial and q_partial respectively.
template <class Ops, int U>
VL_HD VL_INLINE void recov2_body(uint8_t a, uint8_t b, size_t len, const uint8_t* p, const uint8_t* p_partial,
                                 const uint8_t* q, const uint8_t* q_partial, uint8_t* dx, uint8_t* dy,
                                 unsigned lane, unsigned lanes) {
  using V = typename Ops::V;
  const size_t stride = Ops::kBytes * lanes;
  const typename Ops::MulTab ta = Ops::prepare(a);
  const typename Ops::MulTab tb = Ops::prepare(b);
  for (size_t off = lane * Ops::kBytes; off < len; off += stride * U) {
    auto step = [&](int u) {
      size_t o = off + u * stride;
      V pd = Ops::load(p + o) ^ Ops::load(p_partial + o);
      V qd = Ops::load(q + o) ^ Ops::load(q_partial + o);
      V x = Ops::mulc(ta, pd) ^ Ops::mulc(tb, qd);
      Ops::store(dx + o, x);
      Ops::store(dy + o, pd ^ x);
    };
    Unroll<U>::run(step);
  }
}

// dst = src, blocks that do not overlap.
template <class Ops, int U>
VL_HD VL_INLINE void copy_body(size_t len, const uint8_t* src, uint8_t* dst, unsigned lane, unsigned lanes) {
  const size_t stride = Ops::kBytes * lanes;
  for (size_t off = lane * Ops::kBytes; off < len; off += stride * U) {
    auto step = [&](int u) {
      size_t o = off + u * stride;
      Ops::store(dst + o, Ops::load(src + o));
    };
    Unroll<U>::run(step);
  }
}

// True when a and b differ in a byte of this lane's share.
template <class Ops, int U>
VL_HD VL_INLINE bool differ_body(size_t len, const uint8_t* a, const uint8_t* b, unsigned lane, unsigned lanes) {
  using V = typename Ops::V;
  const size_t stride = Ops::kBytes * lanes;
  V acc[U];
  auto clear = [&](int u) { acc[u] = Ops::zero(); };
  Unroll<U>::run(clear);
  for (size_t off = lane * Ops::kBytes; off < len; off += stride * U) {
    auto step = [&](int u) {
      size_t o = off + u * stride;
      acc[u] = acc[u] | (Ops::load(a + o) ^ Ops::load(b + o));
    };
    Unroll<U>::run(step);
  }
  V all = Ops::zero();
  auto fold = [&](int u) { all = all | acc[u]; };
  Unroll<U>::run(fold);
  return Ops::nonzero(all);
}

// The portable variant: a machine word as eight (or four) byte lanes. Multiplication by g doubles every
// lane at once; multiplication by a constant goes through a 256-entry product table.
template <class W>
struct SwarOps {
  using V = W;
  static constexpr size_t kBytes = sizeof(W);
  static constexpr size_t kPrefetchAhead = 0;
  static constexpr bool kAscendingP = false;
  static constexpr W kLow = static_cast<W>(0x0101010101010101ull);
  struct MulTab {
    uint8_t prod[256];
  };
  VL_HD static VL_INLINE V zero() { return 0; }
  VL_HD static VL_INLINE V load(const uint8_t* s) {
    V v;
    memcpy(&v, s, sizeof v);
    return v;
  }
  VL_HD static VL_INLINE void store(uint8_t* d, V v) { memcpy(d, &v, sizeof v); }
  VL_HD static VL_INLINE V in_register(V v) { return v; }
  VL_HD static VL_INLINE bool nonzero(V v) { return v != 0; }
  VL_HD static VL_INLINE V mul2(V x) {
    return ((x << 1) & static_cast<W>(kLow * 0xFEu)) ^ (((x >> 7) & kLow) * static_cast<W>(0x1D));
  }
  VL_HD static VL_INLINE uint8_t pow_g(int i);
  VL_HD static VL_INLINE MulTab prepare(uint8_t c) {
    MulTab t;
    for (unsigned j = 0; j < 256; ++j) t.prod[j] = gf_mul(c, static_cast<uint8_t>(j));
    return t;
  }
  VL_HD static VL_INLINE V mulc(const MulTab& t, V x) {
    V r = 0;
    for (unsigned k = 0; k < sizeof(W); ++k) r |= static_cast<W>(t.prod[(x >> (8 * k)) & 0xFFu]) << (8 * k);
    return r;
  }
};

template <class W>
VL_HD VL_INLINE uint8_t SwarOps<W>::pow_g(int i) {
  uint8_t x = 1;
  for (int k = 0; k < i; ++k) x = gf_mul(x, 2);
  return x;
}

}  // namespace vorla::gpu::parity
