// GF(2^8) arithmetic of the RAID-6 parity: the field with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D)
// and the generator g = 2 (the field and generator of ISA-L's pq_gen and of the Linux RAID-6 library).
// Every table is computed at compile time from the one multiply below; the device keeps its own copy of
// the power and logarithm tables (filled by its initialisation kernel from the same code), because device
// code cannot read host constant data.
#pragma once

#include <cstdint>

#include "vorlaserver/gpu/device_portable.h"

namespace vorla::gpu {

inline constexpr unsigned kGfPoly = 0x11D;

// a * b in GF(2^8): shift-and-add, reducing by 0x11D whenever x^8 appears.
VL_HD constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  unsigned acc = 0, x = a;
  for (unsigned y = b; y != 0; y >>= 1) {
    if (y & 1u) acc ^= x;
    x <<= 1;
    if (x & 0x100u) x ^= kGfPoly;
  }
  return static_cast<uint8_t>(acc);
}

// g^i for i in [0, 510) (two periods, so g^(a+b) needs no reduction of a + b), log_g(x) for x != 0
// (log of 0 is left 0 and must not be used), and the multiplicative inverse (inv[0] = 0).
struct GfTables {
  uint8_t pow[512];
  uint8_t log[256];
  uint8_t inv[256];
};

VL_HD constexpr GfTables make_gf_tables() {
  GfTables t{};
  uint8_t x = 1;
  for (int i = 0; i < 512; ++i) {
    t.pow[i] = x;
    if (i < 255) t.log[x] = static_cast<uint8_t>(i);
    x = gf_mul(x, 2);
  }
  for (int a = 1; a < 256; ++a) t.inv[a] = t.pow[255 - t.log[a]];
  return t;
}

inline constexpr GfTables kGf = make_gf_tables();
static_assert(kGf.pow[8] == 0x1D, "g^8 reduces to the low byte of the polynomial");
static_assert(gf_mul(kGf.inv[0x53], 0x53) == 1);

// Split-nibble product tables for multiplying many bytes by one constant c with a byte shuffle:
// c * x = lo[c][x & 15] + hi[c][x >> 4], because multiplication distributes over the XOR of the nibbles.
struct GfNibbleTables {
  uint8_t lo[256][16];
  uint8_t hi[256][16];
};
VL_HD constexpr GfNibbleTables make_gf_nibble_tables() {
  GfNibbleTables t{};
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned j = 0; j < 16; ++j) {
      t.lo[c][j] = gf_mul(static_cast<uint8_t>(c), static_cast<uint8_t>(j));
      t.hi[c][j] = gf_mul(static_cast<uint8_t>(c), static_cast<uint8_t>(j << 4));
    }
  }
  return t;
}
inline constexpr GfNibbleTables kGfNibbles = make_gf_nibble_tables();

// Coefficients of the two-data-erasure recovery. With data indexes x < y lost, P' and Q' the syndromes
// computed with D_x = D_y = 0, and Pd = P + P', Qd = Q + Q' (addition is XOR):
//   D_x = A * Pd + B * Qd,   D_y = Pd + D_x,
//   A = g^(y-x) * (g^(y-x) + 1)^-1,   B = g^(-x) * (g^(y-x) + 1)^-1.
struct GfRecov2 {
  uint8_t a;
  uint8_t b;
};
VL_HD constexpr GfRecov2 gf_recov2_coeffs(const GfTables& t, int x, int y) {
  uint8_t gyx = t.pow[y - x];
  uint8_t denom_inv = t.inv[static_cast<uint8_t>(gyx ^ 1u)];
  return GfRecov2{gf_mul(gyx, denom_inv), gf_mul(t.pow[255 - x], denom_inv)};
}
// Data x lost together with P: D_x = g^(-x) * (Q + Q').
VL_HD constexpr uint8_t gf_recov_q_coeff(const GfTables& t, int x) { return t.pow[(255 - x) % 255]; }

}  // namespace vorla::gpu
