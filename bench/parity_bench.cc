// Parity of the kernels (the host variant the CPU stand-in runs) against ISA-L on the same buffers in the
// same run: RAID-5 P, RAID-6 P+Q, the read-modify-write update and the two-erasure reconstruction, for 3
// to 16 data members and 4 KiB strips, cache-resident (one stripe reused) and streaming (256 MiB of
// rotating stripes). Each iteration times a batch of stripes with ours and the same batch with ISA-L; the
// benchmark's time is ours, and the counters give both rates and ratio = ours / ISA-L throughput.
// Every case first checks that both produce the same bytes.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "vorlaserver/gpu/gf256.h"
#include "vorlaserver/gpu/parity.h"

namespace {

using vorla::gpu::GfRecov2;
using vorla::gpu::kGf;
using vorla::gpu::ParityOps;
using vorla::gpu::parity_ops;

constexpr size_t kStrip = 4096;
constexpr size_t kStreamBytes = size_t{256} << 20;
constexpr int kBatch = 32;

// d data strips, P and Q per stripe, `count` stripes back to back, 64-byte aligned and pre-touched.
struct Stripes {
  Stripes(int d, bool streaming) : d(d) {
    size_t per = (d + 2) * kStrip;
    count = streaming ? kStreamBytes / per : 1;
    if (count < kBatch && streaming) count = kBatch;
    buf = static_cast<uint8_t*>(std::aligned_alloc(64, per * count));
    std::mt19937_64 rng(d);
    for (size_t i = 0; i < per * count / 8; ++i) reinterpret_cast<uint64_t*>(buf)[i] = rng();
  }
  ~Stripes() { std::free(buf); }
  uint8_t* strip(size_t s, int i) const { return buf + ((s % count) * (d + 2) + i) * kStrip; }
  std::vector<void*> vects(size_t s) const {
    std::vector<void*> v;
    for (int i = 0; i < d + 2; ++i) v.push_back(strip(s, i));
    return v;
  }
  int d;
  size_t count;
  uint8_t* buf;
};

template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the benchmark loop: `ours(s)` and `theirs(s)` each process stripe s; input bytes per stripe. When
// streaming, the two sides work on different halves of the stripes, so neither finds the other's data in
// the cache.
template <class A, class B>
void run(benchmark::State& state, const Stripes& st, size_t bytes_per_stripe, A&& ours, B&& theirs) {
  double t_ours = 0, t_theirs = 0;
  size_t s = 0;
  const size_t other = st.count / 2;
  for (auto _ : state) {
    double a = seconds([&] {
      for (int i = 0; i < kBatch; ++i) ours(s + i);
    });
    double b = seconds([&] {
      for (int i = 0; i < kBatch; ++i) theirs(other + s + i);
    });
    s += kBatch;
    t_ours += a;
    t_theirs += b;
    state.SetIterationTime(a);
  }
  double bytes = double(bytes_per_stripe) * kBatch * state.iterations();
  state.counters["ours_GBps"] = bytes / t_ours / 1e9;
  state.counters["isal_GBps"] = bytes / t_theirs / 1e9;
  state.counters["ratio"] = t_theirs / t_ours;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(parity_ops().name);
}

void BM_Raid5P(benchmark::State& state) {
  const int d = state.range(0);
  Stripes st(d, state.range(1));
  const ParityOps& ops = parity_ops();
  std::vector<const uint8_t*> data(d);
  auto ours = [&](size_t s) {
    for (int i = 0; i < d; ++i) data[i] = st.strip(s, i);
    ops.gen(d, kStrip, data.data(), st.strip(s, d), nullptr);
  };
  auto theirs = [&](size_t s) {
    auto v = st.vects(s);
    xor_gen(d + 1, kStrip, v.data());
  };
  ours(0);
  std::vector<uint8_t> p(st.strip(0, d), st.strip(0, d) + kStrip);
  theirs(0);
  if (std::memcmp(p.data(), st.strip(0, d), kStrip) != 0) return state.SkipWithError("P differs from xor_gen");
  run(state, st, d * kStrip, ours, theirs);
}

void BM_Raid6PQ(benchmark::State& state) {
  const int d = state.range(0);
  Stripes st(d, state.range(1));
  const ParityOps& ops = parity_ops();
  std::vector<const uint8_t*> data(d);
  auto ours = [&](size_t s) {
    for (int i = 0; i < d; ++i) data[i] = st.strip(s, i);
    ops.gen(d, kStrip, data.data(), st.strip(s, d), st.strip(s, d + 1));
  };
  auto theirs = [&](size_t s) {
    auto v = st.vects(s);
    pq_gen(d + 2, kStrip, v.data());
  };
  ours(0);
  std::vector<uint8_t> pq(st.strip(0, d), st.strip(0, d) + 2 * kStrip);
  theirs(0);
  if (std::memcmp(pq.data(), st.strip(0, d), 2 * kStrip) != 0) return state.SkipWithError("P/Q differ from pq_gen");
  run(state, st, d * kStrip, ours, theirs);
}

// Read-modify-write of data index d/2: ISA-L computes the delta with xor_gen and folds it into P and Q
// with ec_encode_data_update (coefficients 1 and g^idx).
void BM_Raid6Update(benchmark::State& state) {
  const int d = state.range(0);
  const int idx = d / 2;
  Stripes st(d, state.range(1));
  const ParityOps& ops = parity_ops();
  std::vector<uint8_t> fresh(kStrip, 0x5A), delta(kStrip);
  std::vector<uint8_t> matrix(2 * d), tbls(32 * 2 * d);
  for (int i = 0; i < d; ++i) {
    matrix[i] = 1;
    matrix[d + i] = kGf.pow[i];
  }
  ec_init_tables(d, 2, matrix.data(), tbls.data());
  auto ours = [&](size_t s) {
    ops.update(idx, kStrip, st.strip(s, idx), fresh.data(), st.strip(s, d), st.strip(s, d + 1));
  };
  auto theirs = [&](size_t s) {
    void* v[3] = {st.strip(s, idx), fresh.data(), delta.data()};
    xor_gen(3, kStrip, v);
    unsigned char* coding[2] = {st.strip(s, d), st.strip(s, d + 1)};
    ec_encode_data_update(kStrip, d, 2, idx, tbls.data(), delta.data(), coding);
  };
  // Both applied once: the parity returns to its start, so the same buffers serve both sides.
  std::vector<uint8_t> before(st.strip(0, d), st.strip(0, d) + 2 * kStrip);
  ours(0);
  theirs(0);
  if (std::memcmp(before.data(), st.strip(0, d), 2 * kStrip) != 0) return state.SkipWithError("update differs");
  run(state, st, 2 * kStrip, ours, theirs);
}

// Two data strips (0 and d-1) lost: ours builds the partial syndromes and applies the closed form; ISA-L
// applies the 2 x d decode matrix to the survivors and P, Q.
void BM_Raid6Recover2(benchmark::State& state) {
  const int d = state.range(0);
  const int x = 0, y = d - 1;
  Stripes st(d, state.range(1));
  const ParityOps& ops = parity_ops();
  std::vector<const uint8_t*> data(d);
  for (size_t s = 0; s < st.count; ++s) {
    for (int i = 0; i < d; ++i) data[i] = st.strip(s, i);
    ops.gen(d, kStrip, data.data(), st.strip(s, d), st.strip(s, d + 1));
  }
  GfRecov2 c = vorla::gpu::gf_recov2_coeffs(kGf, x, y);
  // D_x = A P + B Q + sum' (A + B g^i) D_i;  D_y = (1 + A) P + B Q + sum' (1 + A + B g^i) D_i.
  std::vector<uint8_t> matrix(2 * d), tbls(32 * 2 * d);
  int col = 0;
  for (int i = 0; i < d; ++i) {
    if (i == x || i == y) continue;
    uint8_t bgi = vorla::gpu::gf_mul(c.b, kGf.pow[i]);
    matrix[col] = c.a ^ bgi;
    matrix[d + col] = 1 ^ c.a ^ bgi;
    ++col;
  }
  matrix[col] = c.a;
  matrix[d + col] = 1 ^ c.a;
  matrix[col + 1] = c.b;
  matrix[d + col + 1] = c.b;
  ec_init_tables(d, 2, matrix.data(), tbls.data());
  std::vector<uint8_t> dx(kStrip), dy(kStrip), px(kStrip), qx(kStrip);
  std::vector<unsigned char*> srcs(d);
  auto ours = [&](size_t s) {
    for (int i = 0; i < d; ++i) data[i] = (i == x || i == y) ? nullptr : st.strip(s, i);
    ops.gen(d, kStrip, data.data(), px.data(), qx.data());
    ops.recov2(c.a, c.b, kStrip, st.strip(s, d), px.data(), st.strip(s, d + 1), qx.data(), dx.data(), dy.data());
  };
  auto theirs = [&](size_t s) {
    int k = 0;
    for (int i = 0; i < d; ++i) {
      if (i != x && i != y) srcs[k++] = st.strip(s, i);
    }
    srcs[k++] = st.strip(s, d);
    srcs[k++] = st.strip(s, d + 1);
    unsigned char* outs[2] = {dx.data(), dy.data()};
    ec_encode_data(kStrip, d, 2, tbls.data(), srcs.data(), outs);
  };
  ours(0);
  bool ok = std::memcmp(dx.data(), st.strip(0, x), kStrip) == 0 && std::memcmp(dy.data(), st.strip(0, y), kStrip) == 0;
  theirs(0);
  ok = ok && std::memcmp(dx.data(), st.strip(0, x), kStrip) == 0 && std::memcmp(dy.data(), st.strip(0, y), kStrip) == 0;
  if (!ok) return state.SkipWithError("reconstruction differs");
  run(state, st, d * kStrip, ours, theirs);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"d", "stream"});
  for (int streaming : {0, 1}) {
    for (int d : {3, 4, 6, 8, 12, 16}) b->Args({d, streaming});
  }
  b->UseManualTime();
}

BENCHMARK(BM_Raid5P)->Apply(Args);
BENCHMARK(BM_Raid6PQ)->Apply(Args);
BENCHMARK(BM_Raid6Update)->Apply(Args);
BENCHMARK(BM_Raid6Recover2)->Apply(Args);

}  // namespace
