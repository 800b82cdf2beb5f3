// Host instantiations of the parity bodies: the portable 64-bit word variant (the reference every other
// variant is tested against) and GCC vector-extension variants of 16, 32 and 64 bytes, each compiled for
// the instruction set its width needs. Multiplication by a constant uses two 16-entry nibble tables and a
// byte shuffle (pshufb / vpermb), multiplication by g a shift, a sign mask and an XOR.
// The vector helpers are always inlined into functions compiled for their width; the ABI note GCC gives
// for their out-of-line form does not apply.
// clang checks inline asm operands and instruction-set builtins against the function they are written in,
// here one compiled for no vector width: its build keeps to plain vector code, apart from the byte shuffle,
// which it has no plain form of (see VecShuffle).
#pragma GCC diagnostic ignored "-Wpsabi"

#include <immintrin.h>  // declares the x86 vector builtins used below

#include <array>
#include <type_traits>

#include "vorlaserver/common/log.h"
#include "vorlaserver/gpu/parity.h"
#include "vorlaserver/gpu/parity_body.h"

namespace vorla::gpu {
namespace {

#if defined(__clang__)
// clang: the in-half byte shuffle (pshufb at each width), compiled for the instruction set it needs. Not
// forced inline, and vectors passed by address, so that the untargeted helper calling it is allowed; once
// that helper is inlined into its variant, the shuffle is inlined there too.
template <size_t N>
struct VecShuffle {
  typedef uint8_t V __attribute__((vector_size(N)));
  static void run(const V* table, const V* idx, V* out);
};
template <>
__attribute__((target("ssse3"))) inline void VecShuffle<16>::run(const V* table, const V* idx, V* out) {
  *out = reinterpret_cast<V>(_mm_shuffle_epi8(reinterpret_cast<__m128i>(*table), reinterpret_cast<__m128i>(*idx)));
}
template <>
__attribute__((target("avx2"))) inline void VecShuffle<32>::run(const V* table, const V* idx, V* out) {
  *out = reinterpret_cast<V>(
      _mm256_shuffle_epi8(reinterpret_cast<__m256i>(*table), reinterpret_cast<__m256i>(*idx)));
}
template <>
__attribute__((target("avx512bw"))) inline void VecShuffle<64>::run(const V* table, const V* idx, V* out) {
  *out = reinterpret_cast<V>(
      _mm512_shuffle_epi8(reinterpret_cast<__m512i>(*table), reinterpret_cast<__m512i>(*idx)));
}
#endif

template <size_t N>
struct VecOps {
  typedef uint8_t V __attribute__((vector_size(N)));
  typedef int8_t S __attribute__((vector_size(N)));
  static constexpr size_t kBytes = N;
  // P+Q asks for the lines 512 bytes ahead of each chunk (two chunks of 64-byte vectors, four of 32). On
  // an AVX-512 EPYC, streamed, its pace against ISA-L's went from 0.91-1.10 to 1.04-1.16 with it, and in
  // the cache it cost nothing; P alone, bound by its loads there, lost up to 14% in the cache with it.
  static constexpr size_t kPrefetchAhead = 512;
  // P, on the 64-byte variant (ordinary stores), walks its blocks from the lowest up and asks for no lines
  // ahead. On an AVX-512 EPYC against xor_gen_avx512, 3 to 16 blocks of a page each in address order: from
  // memory 1.03-1.15, where walking down with a request for one line a chunk gave 1.01-1.06; in the cache
  // 1.03-1.13 against 1.01-1.16 (the request cost most at 12 and 16 blocks). With the pages scattered, from
  // memory 1.02-1.09 against 0.98-1.04. A request for every line lost 10-20% in the cache.
  static constexpr bool kAscendingP = N == 64;
  static VL_INLINE void prefetch(const uint8_t* s) { __builtin_prefetch(s); }
  struct MulTab {
    V lo, hi;  // c * j and c * (j << 4) for j = 0..15, repeated every 16 bytes
  };
  static VL_INLINE V zero() { return V{}; }
  static VL_INLINE V load(const uint8_t* s) {
    V v;
    __builtin_memcpy(&v, s, N);
    return v;
  }
  // The empty asm keeps a loaded vector that two sums use in a register: left alone, GCC folds the load
  // into each XOR that uses it (P's and Q's), loading every data vector twice. A vector used once is
  // better folded (one instruction fewer per vector).
  static VL_INLINE V in_register(V v) {
#if !defined(__clang__)
    __asm__("" : "+v"(v));
#endif
    return v;
  }
  static VL_INLINE void store(uint8_t* d, V v) { __builtin_memcpy(d, &v, N); }
  // Non-temporal store (movntdq); d is aligned to N. (An asm statement with a memory operand here made
  // GCC keep the sums in memory.)
  static VL_INLINE void stream(uint8_t* d, V v) {
#if defined(__clang__)
    __builtin_nontemporal_store(v, reinterpret_cast<V*>(d));
#else
    if constexpr (N == 16) {
      __builtin_ia32_movntdq(reinterpret_cast<__v2di*>(d), reinterpret_cast<__v2di>(v));
    } else {
      static_assert(N == 32, "the 64-byte variant does not stream");
      __builtin_ia32_movntdq256(reinterpret_cast<__v4di*>(d), reinterpret_cast<__v4di>(v));
    }
#endif
  }
  // x * g: each byte doubled, 0x1D added where its top bit was set. At 32 bytes vpblendvb picks 0x1D by
  // the top bits in one instruction (GCC turns the builtin back into a comparison and a mask, two); at 64
  // they go to a mask register that selects it (the vector comparison would give a vector of masks first).
  static VL_INLINE V mul2(V x) {
#if !defined(__clang__)
    if constexpr (N == 32) {
      using C = std::conditional_t<N == 32, __v32qi, V>;  // dependent: checked for N = 32 only
      const C top = reinterpret_cast<C>(x), poly = reinterpret_cast<C>(V{} + 0x1D), none = C{};
      C sel;
      __asm__("vpblendvb %1, %2, %3, %0" : "=x"(sel) : "x"(top), "x"(poly), "x"(none));
      return (x + x) ^ reinterpret_cast<V>(sel);
    } else if constexpr (N == 64) {
      using C = std::conditional_t<N == 64, __v64qi, V>;  // dependent: checked for N = 64 only
      const unsigned long long top = __builtin_ia32_cvtb2mask512(reinterpret_cast<C>(x));
      const C poly = reinterpret_cast<C>(V{} + 0x1D);
      return (x + x) ^ reinterpret_cast<V>(__builtin_ia32_movdquqi512_mask(poly, C{}, top));
    } else
#endif
    {
      V carry = reinterpret_cast<V>(reinterpret_cast<S>(x) < 0);
      return (x + x) ^ (carry & 0x1D);
    }
  }
  static VL_INLINE uint8_t pow_g(int i) { return kGf.pow[i]; }
  static VL_INLINE MulTab prepare(uint8_t c) {
    MulTab t;
    for (size_t j = 0; j < N; j += 16) {
      __builtin_memcpy(reinterpret_cast<uint8_t*>(&t.lo) + j, kGfNibbles.lo[c], 16);
      __builtin_memcpy(reinterpret_cast<uint8_t*>(&t.hi) + j, kGfNibbles.hi[c], 16);
    }
    return t;
  }
  // The tables repeat every 16 bytes and the indexes are below 16, so a shuffle within each 16-byte half
  // gives the product. At 32 bytes GCC builds the general shuffle from two shuffles, two lane swaps and
  // masks; vpshufb is that in-half shuffle in one instruction.
  static VL_INLINE V mulc(const MulTab& t, V x) {
#if defined(__clang__)
    const V lo_idx = x & 0x0F, hi_idx = x >> 4;
    V lo, hi;
    VecShuffle<N>::run(&t.lo, &lo_idx, &lo);
    VecShuffle<N>::run(&t.hi, &hi_idx, &hi);
    return lo ^ hi;
#else
    if constexpr (N == 32) {
      using C = __v32qi;
      C lo = __builtin_ia32_pshufb256(reinterpret_cast<C>(t.lo), reinterpret_cast<C>(x & 0x0F));
      C hi = __builtin_ia32_pshufb256(reinterpret_cast<C>(t.hi), reinterpret_cast<C>(x >> 4));
      return reinterpret_cast<V>(lo ^ hi);
    } else {
      return __builtin_shuffle(t.lo, x & 0x0F) ^ __builtin_shuffle(t.hi, x >> 4);
    }
#endif
  }
};

using Scalar = parity::SwarOps<uint64_t>;

// One variant: the entry points compiled for TARGET around the shared bodies, each a whole block on one
// lane (the host does not split a block). With STREAM, gen_out writes P and Q with non-temporal stores
// when both are aligned to the vector (pages always are), otherwise it is gen.
#define VL_PARITY_VARIANT(ID, TARGET, OPS, U, STREAM)                                                       \
  __attribute__((target(TARGET))) void ID##_gen(int d, size_t len, const uint8_t* const* data, uint8_t* p,  \
                                                uint8_t* q) {                                               \
    parity::gen_body<OPS, U>(d, len, data, p, q, 0, 1);                                                     \
  }                                                                                                         \
  __attribute__((target(TARGET))) void ID##_gen_out(int d, size_t len, const uint8_t* const* data,          \
                                                    uint8_t* p, uint8_t* q) {                               \
    const uintptr_t at = reinterpret_cast<uintptr_t>(p) | reinterpret_cast<uintptr_t>(q);                  \
    if (STREAM && at % OPS::kBytes == 0) {                                                                  \
      parity::gen_body<OPS, U, STREAM>(d, len, data, p, q, 0, 1);                                           \
    } else {                                                                                                \
      parity::gen_body<OPS, U>(d, len, data, p, q, 0, 1);                                                   \
    }                                                                                                       \
  }                                                                                                         \
  __attribute__((target(TARGET))) void ID##_update(int idx, size_t len, const uint8_t* o, const uint8_t* n, \
                                                   uint8_t* p, uint8_t* q) {                                \
    parity::update_body<OPS, U>(idx, len, o, n, p, q, 0, 1);                                                \
  }                                                                                                         \
  __attribute__((target(TARGET))) void ID##_mul_sum(uint8_t c, size_t len, const uint8_t* a,                \
                                                    const uint8_t* b, uint8_t* dst) {                       \
    parity::mul_sum_body<OPS, U>(c, len, a, b, dst, 0, 1);                                                  \
  }                                                                                                         \
  __attribute__((target(TARGET))) void ID##_recov2(uint8_t a, uint8_t b, size_t len, const uint8_t* p,      \
                                                   const uint8_t* pp, const uint8_t* q, const uint8_t* qp,  \
                                                   uint8_t* dx, uint8_t* dy) {                              \
    parity::recov2_body<OPS, U>(a, b, len, p, pp, q, qp, dx, dy, 0, 1);                                     \
  }

// ISA-L's SSE and AVX2 P and P+Q write their results with non-temporal stores, its AVX-512 ones with
// ordinary stores; each variant does as its peer. Streamed, the outputs take no cache lines and need no
// read for ownership: the one difference in memory traffic between pq_gen_avx2 and this P+Q on an AVX2
// EPYC where ours, with ordinary stores, streamed at under half its pace (an AVX-512 EPYC streams both
// kinds of store alike, and there the 64-byte variant is ahead with ordinary ones). In the cache they
// cost more than ordinary stores, so only gen_out streams: scratch results read back at once use gen.
VL_PARITY_VARIANT(scalar, "default", Scalar, 4, false)
VL_PARITY_VARIANT(vec16, "ssse3", VecOps<16>, 4, true)
VL_PARITY_VARIANT(vec32, "avx2", VecOps<32>, 4, true)
VL_PARITY_VARIANT(vec64, "avx512bw,avx512vbmi", VecOps<64>, 4, false)
#undef VL_PARITY_VARIANT

bool always() { return true; }
bool has_ssse3() { return __builtin_cpu_supports("ssse3"); }
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() { return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"); }

constexpr std::array<ParityOps, 4> kVariants = {{
    {"scalar-u64x4", 32, scalar_gen, scalar_gen_out, scalar_update, scalar_mul_sum, scalar_recov2, always},
    {"vec16x4", 64, vec16_gen, vec16_gen_out, vec16_update, vec16_mul_sum, vec16_recov2, has_ssse3},
    {"vec32x4", 128, vec32_gen, vec32_gen_out, vec32_update, vec32_mul_sum, vec32_recov2, has_avx2},
    {"vec64x4", 256, vec64_gen, vec64_gen_out, vec64_update, vec64_mul_sum, vec64_recov2, has_avx512},
}};

}  // namespace

std::span<const ParityOps> parity_variants() { return kVariants; }

void parity_fence() { _mm_sfence(); }

const ParityOps& parity_ops() {
  static const ParityOps& chosen = [] () -> const ParityOps& {
    const ParityOps* best = &kVariants[0];
    for (const ParityOps& v : kVariants) {
      if (v.supported()) best = &v;
    }
    logger()->info("parity: using {} functions", best->name);
    return *best;
  }();
  return chosen;
}

}  // namespace vorla::gpu
