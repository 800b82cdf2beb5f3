// The warp form of the kernels' block work: every lane of a warp does its share of a 4 KiB block (the
// lanes run one after another here), and together they give the bytes the whole-block host variant gives.
#include "vorlaserver/gpu/lane_work.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vorlaserver/gpu/gf256.h"
#include "vorlaserver/gpu/parity.h"

namespace vorla::gpu {
namespace {

constexpr size_t kLen = kLaneBlockBytes;
constexpr int kSources = kParityJobMaxMembers + 1;

// Random source blocks and two output blocks per side (lane-split and whole block), outputs pre-filled
// with the same random bytes so a byte no lane writes shows.
struct Blocks {
  explicit Blocks(uint32_t seed) : src(kSources, std::vector<uint8_t>(kLen)) {
    std::mt19937 rng(seed);
    for (auto& b : src)
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    for (auto& b : out)
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    ref = out;
  }
  std::vector<const uint8_t*> data(int n) const {
    std::vector<const uint8_t*> v;
    for (int i = 0; i < n; ++i) v.push_back(src[i].data());
    return v;
  }
  std::vector<std::vector<uint8_t>> src;
  std::vector<std::vector<uint8_t>> out{std::vector<uint8_t>(kLen), std::vector<uint8_t>(kLen)};
  std::vector<std::vector<uint8_t>> ref;
};

// Runs every lane of `lanes`, one after another; true when some lane reported a difference.
bool run_lanes(const LaneWork& w, unsigned lanes) {
  bool differ = false;
  for (unsigned lane = 0; lane < lanes; ++lane) differ |= lane_work_run(w, lane, lanes);
  return differ;
}

struct Case {
  const char* name;
  // Fills the descriptor over b.out (and b.src) and computes the same on b.ref with the whole-block
  // reference variant.
  std::function<void(Blocks& b, LaneWork& w, const ParityOps& ref)> build;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"P",
       [](Blocks& b, LaneWork& w, const ParityOps& ref) {
         auto d = b.data(8);
         lane_work_gen(w, 8, d.data(), b.out[0].data(), nullptr);
         ref.gen(8, kLen, d.data(), b.ref[0].data(), nullptr);
       }},
      {"PQ",
       [](Blocks& b, LaneWork& w, const ParityOps& ref) {
         auto d = b.data(8);
         lane_work_gen(w, 8, d.data(), b.out[0].data(), b.out[1].data());
         ref.gen(8, kLen, d.data(), b.ref[0].data(), b.ref[1].data());
       }},
      {"PQWithZeroBlocks",  // partial syndromes: lost blocks given as null
       [](Blocks& b, LaneWork& w, const ParityOps& ref) {
         auto d = b.data(7);
         d[0] = d[5] = nullptr;
         lane_work_gen(w, 7, d.data(), b.out[0].data(), b.out[1].data());
         ref.gen(7, kLen, d.data(), b.ref[0].data(), b.ref[1].data());
       }},
      {"POfEverySource",  // the widest descriptor: a full stripe's data and its P
       [](Blocks& b, LaneWork& w, const ParityOps& ref) {
         auto d = b.data(kSources);
         lane_work_gen(w, kSources, d.data(), b.out[0].data(), nullptr);
         ref.gen(kSources, kLen, d.data(), b.ref[0].data(), nullptr);
       }},
      {"UpdatePQ",
       [](Blocks& b, LaneWork& w, const ParityOps& ref) {
         lane_work_update(w, 5, b.src[0].data(), b.src[1].data(), b.out[0].data(), b.out[1].data());
         ref.update(5, kLen, b.src[0].data(), b.src[1].data(), b.ref[0].data(), b.ref[1].data());
       }},
      {"MulSum",
       [](Blocks& b, LaneWork& w, const ParityOps& ref) {
         lane_work_mul_sum(w, 0x8E, b.src[0].data(), b.src[1].data(), b.out[0].data());
         ref.mul_sum(0x8E, kLen, b.src[0].data(), b.src[1].data(), b.ref[0].data());
       }},
      {"Recov2",
       [](Blocks& b, LaneWork& w, const ParityOps& ref) {
         GfRecov2 c = gf_recov2_coeffs(kGf, 2, 6);
         lane_work_recov2(w, c.a, c.b, b.src[0].data(), b.src[1].data(), b.src[2].data(), b.src[3].data(),
                          b.out[0].data(), b.out[1].data());
         ref.recov2(c.a, c.b, kLen, b.src[0].data(), b.src[1].data(), b.src[2].data(), b.src[3].data(),
                    b.ref[0].data(), b.ref[1].data());
       }},
      {"Recov2InPlace",  // results over the partial syndromes, as the bodies allow
       [](Blocks& b, LaneWork& w, const ParityOps& ref) {
         GfRecov2 c = gf_recov2_coeffs(kGf, 0, 7);
         lane_work_recov2(w, c.a, c.b, b.src[0].data(), b.out[0].data(), b.src[2].data(), b.out[1].data(),
                          b.out[0].data(), b.out[1].data());
         ref.recov2(c.a, c.b, kLen, b.src[0].data(), b.ref[0].data(), b.src[2].data(), b.ref[1].data(),
                    b.ref[0].data(), b.ref[1].data());
       }},
      {"Copy",
       [](Blocks& b, LaneWork& w, const ParityOps&) {
         lane_work_copy(w, b.out[0].data(), b.src[3].data());
         b.ref[0] = b.src[3];
       }},
  };
  return kCases;
}

TEST(LaneWork, LaneSplitGivesTheWholeBlockBytes) {
  const ParityOps& ref = parity_variants()[0];
  for (const Case& c : cases()) {
    for (unsigned lanes : {1u, 2u, 8u, 32u}) {
      Blocks b(lanes * 131 + static_cast<uint32_t>(c.name[0]));
      LaneWork w{};
      c.build(b, w, ref);
      EXPECT_FALSE(run_lanes(w, lanes));
      EXPECT_EQ(b.out[0], b.ref[0]) << c.name << " lanes=" << lanes;
      EXPECT_EQ(b.out[1], b.ref[1]) << c.name << " lanes=" << lanes;
    }
  }
}

// Each lane owns the 8-byte words w with w % lanes == lane (adjacent lanes, adjacent words: one contiguous
// run per warp access) and writes nothing else.
TEST(LaneWork, EachLaneWritesItsInterleavedWordsOnly) {
  std::vector<uint8_t> ones(kLen, 0xFF);
  for (unsigned lanes : {1u, 2u, 32u}) {
    std::vector<int> owner(kLen, -1);
    for (unsigned lane = 0; lane < lanes; ++lane) {
      std::vector<uint8_t> dst(kLen, 0);
      LaneWork w{};
      lane_work_copy(w, dst.data(), ones.data());
      lane_work_run(w, lane, lanes);
      for (size_t i = 0; i < kLen; ++i) {
        if (!dst[i]) continue;
        ASSERT_EQ(owner[i], -1) << "byte " << i << " written by lanes " << owner[i] << " and " << lane;
        owner[i] = static_cast<int>(lane);
      }
    }
    for (size_t i = 0; i < kLen; ++i)
      ASSERT_EQ(owner[i], static_cast<int>(i / 8 % lanes)) << "byte " << i << " lanes=" << lanes;
  }
}

// The compare: equal blocks report nothing; one differing byte anywhere is found by exactly the lane that
// owns it, so the warp's answer is the OR of its lanes'.
TEST(LaneWork, CompareFindsAnyDifferingByte) {
  Blocks b(7);
  std::vector<uint8_t> a = b.src[0], c = b.src[0];
  for (unsigned lanes : {1u, 2u, 32u}) {
    LaneWork w{};
    lane_work_differ(w, a.data(), c.data());
    EXPECT_FALSE(run_lanes(w, lanes)) << "lanes=" << lanes;
    for (size_t pos : {size_t{0}, size_t{7}, size_t{8}, size_t{255}, size_t{256}, size_t{1029}, kLen - 1}) {
      c[pos] ^= 0x10;
      for (unsigned lane = 0; lane < lanes; ++lane) {
        EXPECT_EQ(lane_work_run(w, lane, lanes), lane == pos / 8 % lanes)
            << "pos=" << pos << " lane=" << lane << " lanes=" << lanes;
      }
      EXPECT_TRUE(run_lanes(w, lanes)) << "pos=" << pos;
      c[pos] ^= 0x10;
    }
  }
}

}  // namespace
}  // namespace vorla::gpu
