// Parity variants against ISA-L (the independent oracle) and against the scalar reference.
#include "vorlaserver/gpu/parity.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/gpu/isal_oracle.h"
#include "vorlaserver/gpu/gf256.h"

namespace vorla::gpu {
namespace {

// A multiple of every variant's granule: 4096 / 256 is 16 chunks of the widest variant, 4096 / 32
// is 128 of the scalar one.
constexpr size_t kLen = 4096;

struct Stripe {
  // Only the d data blocks get random bytes; the P and Q blocks stay zero until a test generates
  // them. The fixed seed makes a failure repeatable.
  explicit Stripe(int d, uint32_t seed) : blocks(d + 2, std::vector<uint8_t>(kLen)) {
    std::mt19937 rng(seed);
    for (int i = 0; i < d; ++i)
      for (auto& b : blocks[i]) b = static_cast<uint8_t>(rng());
  }
  // The pointers stay valid while the blocks are rewritten in place at the same length. Each call
  // returns a fresh list, so a test can null entries without touching the stripe.
  std::vector<const uint8_t*> data(int d) const {
    std::vector<const uint8_t*> v;
    for (int i = 0; i < d; ++i) v.push_back(blocks[i].data());
    return v;
  }
  std::vector<std::vector<uint8_t>> blocks;  // d data blocks, then P, then Q
};

// ISA-L's P and Q of the same data.
void isal_pq(int d, std::vector<std::vector<uint8_t>>& b, std::vector<uint8_t>& p, std::vector<uint8_t>& q) {
  std::vector<const uint8_t*> v;
  for (int i = 0; i < d; ++i) v.push_back(b[i].data());
  p.assign(kLen, 0);
  q.assign(kLen, 0);
  // ASSERT leaves only this helper, not the calling test, which then goes on with whatever p and q
  // hold.
  ASSERT_EQ(isal_parity(v, kLen, 2, p.data(), q.data()), 0);
}

class ParityVariant : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    ops_ = &parity_variants()[GetParam()];
    // A skip in SetUp keeps the test body from running, so no instruction the processor lacks is
    // executed.
    if (!ops_->supported()) GTEST_SKIP() << ops_->name << " not supported here";
  }
  const ParityOps* ops_ = nullptr;
};

TEST_P(ParityVariant, PAndQEqualIsal) {
  for (int d : {2, 3, 4, 6, 8, 14, 30}) {
    Stripe s(d, 100 + d);
    std::vector<uint8_t> ip, iq;
    isal_pq(d, s.blocks, ip, iq);
    auto data = s.data(d);
    for (auto gen : {ops_->gen, ops_->gen_out}) {
      const char* which = gen == ops_->gen ? "gen" : "gen_out";
      // Cleared for each function, so gen_out cannot pass on the bytes gen left behind.
      s.blocks[d].assign(kLen, 0);
      s.blocks[d + 1].assign(kLen, 0);
      gen(d, kLen, data.data(), s.blocks[d].data(), s.blocks[d + 1].data());
      parity_fence();
      EXPECT_EQ(s.blocks[d], ip) << which << " P, d=" << d;
      EXPECT_EQ(s.blocks[d + 1], iq) << which << " Q, d=" << d;
      // A null q takes a separate body (gen_p_body) with its own walk order, so P is checked again
      // here.
      std::vector<uint8_t> p_only(kLen);
      gen(d, kLen, data.data(), p_only.data(), nullptr);
      parity_fence();
      EXPECT_EQ(p_only, ip) << which << " P alone, d=" << d;
    }
  }
}

// P and Q at alignments below the vector width equal ISA-L's, and nothing beside the outputs is written.
TEST_P(ParityVariant, PAndQAtEveryAlignmentEqualIsal) {
  const int d = 5;
  Stripe s(d, 55);
  std::vector<uint8_t> ip, iq;
  isal_pq(d, s.blocks, ip, iq);
  auto data = s.data(d);
  constexpr size_t kPad = 64;
  // aligned_alloc wants a size that is a multiple of the alignment: 2 * (4096 + 128) = 8448 = 132
  // * 64.
  uint8_t* buf = static_cast<uint8_t*>(std::aligned_alloc(64, 2 * (kLen + 2 * kPad)));
  // gen_out streams only to vector-aligned outputs: the other shifts take its ordinary path.
  for (auto gen : {ops_->gen, ops_->gen_out}) {
    // Shift 0 and 32 are aligned for both streaming variants, 16 only for the 16-byte one, 8 for
    // neither.
    for (size_t shift : {size_t{0}, size_t{8}, size_t{16}, size_t{32}}) {
      SCOPED_TRACE(std::string(gen == ops_->gen ? "gen" : "gen_out") + ", shift " + std::to_string(shift));
      std::memset(buf, 0xA5, 2 * (kLen + 2 * kPad));
      uint8_t* p = buf + kPad + shift;
      // q lies 4224 = 66 * 64 bytes after p and so shares its alignment. At shift 32 it ends at
      // offset 8416 of 8448, which leaves q[kLen] inside the buffer.
      uint8_t* q = p + kLen + 2 * kPad;
      gen(d, kLen, data.data(), p, q);
      parity_fence();
      EXPECT_EQ(std::memcmp(p, ip.data(), kLen), 0) << "P";
      EXPECT_EQ(std::memcmp(q, iq.data(), kLen), 0) << "Q";
      EXPECT_EQ(p[-1], 0xA5);
      EXPECT_EQ(p[kLen], 0xA5);
      EXPECT_EQ(q[-1], 0xA5);
      EXPECT_EQ(q[kLen], 0xA5);
      gen(d, kLen, data.data(), p, nullptr);
      parity_fence();
      EXPECT_EQ(std::memcmp(p, ip.data(), kLen), 0) << "P alone";
    }
  }
  std::free(buf);
}

// P alone with missing (null, zero) blocks, as a one-member reconstruction asks for it: the lowest, the
// highest, inner and adjacent blocks missing, a single block left at either end, and none left (P zero).
TEST_P(ParityVariant, PAloneSkipsMissingBlocks) {
  const int d = 7;
  Stripe s(d, 21);
  // Bit i set means block i is missing: 0x14 drops blocks 2 and 4, 0x3F leaves only block 6, 0x7E
  // only block 0, and 0x7F none.
  for (uint32_t missing : {0x01u, 0x40u, 0x14u, 0x03u, 0x3Fu, 0x7Eu, 0x41u, 0x7Fu}) {
    auto data = s.data(d);
    std::vector<uint8_t> want(kLen, 0);
    for (int i = 0; i < d; ++i) {
      if (missing & (1u << i)) {
        data[i] = nullptr;
      } else {
        for (size_t k = 0; k < kLen; ++k) want[k] ^= s.blocks[i][k];
      }
    }
    for (auto gen : {ops_->gen, ops_->gen_out}) {
      // Filled with a nonzero pattern because the expected P for 0x7F is all zeros: a gen that
      // wrote nothing would otherwise pass.
      s.blocks[d].assign(kLen, 0xA5);
      gen(d, kLen, data.data(), s.blocks[d].data(), nullptr);
      parity_fence();
      EXPECT_EQ(s.blocks[d], want) << (gen == ops_->gen ? "gen" : "gen_out") << ", missing 0x" << std::hex
                                   << missing;
    }
  }
}

// With d = 1 the Horner loop never runs and g^0 is 1, so P and Q are both plain copies of the
// block.
TEST_P(ParityVariant, SingleDataBlockIsItsOwnPAndQ) {
  Stripe s(1, 9);
  auto data = s.data(1);
  ops_->gen(1, kLen, data.data(), s.blocks[1].data(), s.blocks[2].data());
  EXPECT_EQ(s.blocks[1], s.blocks[0]);
  EXPECT_EQ(s.blocks[2], s.blocks[0]);
}

TEST_P(ParityVariant, UpdateMatchesRegeneration) {
  for (int d : {2, 5, 16, 30}) {
    for (int idx : {0, d / 2, d - 1}) {
      Stripe s(d, 7 * d + idx);
      auto data = s.data(d);
      ops_->gen(d, kLen, data.data(), s.blocks[d].data(), s.blocks[d + 1].data());
      // The old contents must be copied before the refill, as update works from old + new. The
      // refill happens in place and uses another seed than the stripe, so the difference is not
      // zero.
      std::vector<uint8_t> old_block = s.blocks[idx];
      std::mt19937 rng(idx);
      for (auto& b : s.blocks[idx]) b = static_cast<uint8_t>(rng());
      ops_->update(idx, kLen, old_block.data(), s.blocks[idx].data(), s.blocks[d].data(), s.blocks[d + 1].data());
      std::vector<uint8_t> ip, iq;
      // The expected values are computed from scratch over the new contents, so they do not depend
      // on update or on the earlier gen.
      isal_pq(d, s.blocks, ip, iq);
      EXPECT_EQ(s.blocks[d], ip) << "d=" << d << " idx=" << idx;
      EXPECT_EQ(s.blocks[d + 1], iq) << "d=" << d << " idx=" << idx;
    }
  }
}

TEST_P(ParityVariant, MulSumMatchesFieldMultiply) {
  std::vector<uint8_t> a(kLen), b(kLen), out(kLen);
  for (size_t i = 0; i < kLen; ++i) {
    // a runs through all 256 byte values, 16 times over, so every entry of a product table is used
    // when b is null.
    a[i] = static_cast<uint8_t>(i);
    b[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // 0 clears and 1 copies; 0x8E is the inverse of 2, since 2 * 0x8E = 0x11C, which reduces by
  // 0x11D to 1.
  for (int c : {0, 1, 2, 0x1D, 0x8E, 0xFF}) {
    ops_->mul_sum(static_cast<uint8_t>(c), kLen, a.data(), b.data(), out.data());
    for (size_t i = 0; i < kLen; ++i) ASSERT_EQ(out[i], ::gf_mul(c, a[i] ^ b[i])) << "c=" << c << " i=" << i;
    ops_->mul_sum(static_cast<uint8_t>(c), kLen, a.data(), nullptr, out.data());
    for (size_t i = 0; i < kLen; ++i) ASSERT_EQ(out[i], ::gf_mul(c, a[i])) << "c=" << c << " i=" << i;
  }
}

TEST_P(ParityVariant, EveryPairOfDataBlocksIsRecovered) {
  for (int d : {2, 3, 7, 14}) {
    Stripe s(d, 31 * d);
    auto data = s.data(d);
    uint8_t* p = s.blocks[d].data();
    uint8_t* q = s.blocks[d + 1].data();
    ops_->gen(d, kLen, data.data(), p, q);
    for (int x = 0; x < d; ++x) {
      for (int y = x + 1; y < d; ++y) {
        auto holes = data;
        // With both blocks left out, P + P' = D_x + D_y and Q + Q' = g^x D_x + g^y D_y: two
        // equations for two unknowns. At d = 2 nothing is left and the partials are zero.
        holes[x] = holes[y] = nullptr;
        std::vector<uint8_t> dx(kLen), dy(kLen);
        ops_->gen(d, kLen, holes.data(), dx.data(), dy.data());  // partial syndromes P', Q'
        // For x = 0, y = 1, D_x = A Pd + B Qd needs A + B = 1 and A + 2B = 0, which gives A = 0xF5
        // and B = 0xF4.
        GfRecov2 c = gf_recov2_coeffs(kGf, x, y);
        // dx and dy are both the partials read and the results written. This works because each
        // step loads all its inputs before it stores.
        ops_->recov2(c.a, c.b, kLen, p, dx.data(), q, dy.data(), dx.data(), dy.data());
        ASSERT_EQ(dx, s.blocks[x]) << "d=" << d << " x=" << x << " y=" << y;
        ASSERT_EQ(dy, s.blocks[y]) << "d=" << d << " x=" << x << " y=" << y;
      }
    }
  }
}

TEST_P(ParityVariant, DataAndPRecoveredFromQ) {
  const int d = 6;
  Stripe s(d, 5);
  auto data = s.data(d);
  ops_->gen(d, kLen, data.data(), s.blocks[d].data(), s.blocks[d + 1].data());
  for (int x = 0; x < d; ++x) {
    auto holes = data;
    holes[x] = nullptr;
    std::vector<uint8_t> pp(kLen), qp(kLen), out(kLen);
    ops_->gen(d, kLen, holes.data(), pp.data(), qp.data());
    // Q + Q' leaves g^x D_x, so the factor has to be the inverse of g^x: 1 for x = 0, 0x8E for x =
    // 1.
    ops_->mul_sum(gf_recov_q_coeff(kGf, x), kLen, s.blocks[d + 1].data(), qp.data(), out.data());
    EXPECT_EQ(out, s.blocks[x]) << "x=" << x;
  }
}

TEST_P(ParityVariant, AgreesWithScalarOnOddContents) {
  const ParityOps& ref = parity_variants()[0];
  const int d = 9;
  Stripe s(d, 77);
  // Both constants have the top bit set in every byte, the case where doubling must reduce: 0xFF *
  // 2 gives 0xE3 and 0x80 * 2 gives 0x1D.
  for (auto& b : s.blocks[3]) b = 0xFF;
  for (auto& b : s.blocks[4]) b = 0x80;
  auto data = s.data(d);
  std::vector<uint8_t> p1(kLen), q1(kLen), p2(kLen), q2(kLen);
  ref.gen(d, kLen, data.data(), p1.data(), q1.data());
  ops_->gen(d, kLen, data.data(), p2.data(), q2.data());
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(q1, q2);
}

// The range is evaluated while tests are registered; the variant table is constexpr, so it is
// ready by then. Unsupported variants are listed too and skip at run time.
INSTANTIATE_TEST_SUITE_P(All, ParityVariant, ::testing::Range<size_t>(0, parity_variants().size()),
                         [](const auto& info) {
                           std::string n = parity_variants()[info.param].name;
                           // Test names may hold only letters, digits and underscores:
                           // "scalar-u64x4" becomes "scalar_u64x4".
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

TEST(Gf256, TablesAgreeWithIsal) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(gf_mul(a, b), ::gf_mul(a, b)) << a << "*" << b;
    }
    // Zero has no inverse.
    if (a != 0) {
      EXPECT_EQ(kGf.inv[a], ::gf_inv(a));
    }
  }
  // Stops at 254 because the powers of g repeat with period 255: g^255 is 1 again, whose log is 0.
  for (int i = 0; i < 255; ++i) EXPECT_EQ(kGf.log[kGf.pow[i]], i);
}

TEST(Gf256, ChosenVariantIsTheWidestSupported) {
  const ParityOps& chosen = parity_ops();
  for (const ParityOps& v : parity_variants()) {
    if (v.supported()) {
      // Comparing addresses compares positions, as both refer to entries of one array ordered by
      // width. With AVX2 but no AVX-512, the entry at index 2 must be chosen.
      EXPECT_GE(&chosen, &v);
    }
  }
}

}  // namespace
}  // namespace vorla::gpu
