// Parity of the kernels (the host variant the CPU stand-in runs) against ISA-L on the same buffers in the
// same run: RAID-5 P, RAID-6 P+Q, the read-modify-write update and the two-erasure reconstruction, for 3
// to 16 data members and 4 KiB strips, cache-resident (one stripe reused) and streaming (256 MiB of
// rotating stripes). Each repetition times a batch of stripes with one side and the same number with the
// other, the side that goes first alternating from one repetition to the next; the benchmark's time is
// ours, the counters give both rates (total bytes over total time) and ratio = ISA-L's time / ours, the
// median over repetitions of the ratio of the two adjacent batches (robust to a machine whose load drifts).
// Every strip of the stripes is a page, as the stripe jobs' blocks are (a 64-byte aligned allocation of this
// size starts 64 bytes into a page, so every strip would straddle two), the other buffers 64-byte aligned
// (ISA-L's AVX2 bodies need 32); every case first checks that both sides produce the same bytes. The pointer
// arrays of every stripe are built once, before timing, for both sides; the reconstruction is timed through
// the kernels' own path (partial syndromes, then the closed form with its coefficients computed per
// stripe), ISA-L's with its decode tables prepared in advance.
// P and P+Q are timed as the stripe jobs compute parity they write to members: gen_out, then the fence
// a job makes once before handing its blocks over, here after every stripe (a job of one row), and ISA-L
// followed by the same fence (its streamed results need it as much before another agent reads them).
// The last line printed gives, for each kernel, the lowest ratio over d = 4 and 8, cache and streaming:
//   parity ratio vs ISA-L: xor=X pq=Y recov2=Z
// Ours is the variant the kernels choose on this processor, or the one --variant=NAME names (vec16, vec32,
// vec64, scalar: its name up to the unroll factor); ISA-L's side is its own entry point of the same vector
// width (for vec32: pq_gen_avx2, xor_gen_avx, ec_encode_data_avx2 ...), not its dispatcher's choice, so
// every variant the processor runs can be measured against its peer. The first line printed names both and
// the processor's vector features.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorlaserver/gpu/gf256.h"
#include "vorlaserver/gpu/kernel_state.h"
#include "vorlaserver/gpu/parity.h"

namespace {

using vorla::gpu::GfRecov2;
using vorla::gpu::kGf;
using vorla::gpu::ParityOps;

// ISA-L's entry points of one vector width.
struct IsalSide {
  const char* prefix;  // our variant's name up to its unroll factor
  const char* names;   // for the first line
  int (*xor_gen)(int, int, void**);
  int (*pq_gen)(int, int, void**);
  void (*encode)(int, int, int, unsigned char*, unsigned char**, unsigned char**);
  void (*update)(int, int, int, int, unsigned char*, unsigned char*, unsigned char**);
};

}  // namespace

// Exported by the library but not declared by its headers.
extern "C" {
int xor_gen_avx512(int vects, int len, void** array);
int pq_gen_avx512(int vects, int len, void** array);
void ec_encode_data_avx512(int len, int k, int rows, unsigned char* gftbls, unsigned char** data,
                           unsigned char** coding);
void ec_encode_data_update_avx512(int len, int k, int rows, int vec_i, unsigned char* g_tbls, unsigned char* data,
                                  unsigned char** coding);
}

namespace {

const IsalSide kIsalSides[] = {
    {"scalar", "xor_gen_base pq_gen_base ec_encode_data_base ec_encode_data_update_base", xor_gen_base, pq_gen_base,
     ec_encode_data_base, ec_encode_data_update_base},
    {"vec16", "xor_gen_sse pq_gen_sse ec_encode_data_sse ec_encode_data_update_sse", xor_gen_sse, pq_gen_sse,
     ec_encode_data_sse, ec_encode_data_update_sse},
    {"vec32", "xor_gen_avx pq_gen_avx2 ec_encode_data_avx2 ec_encode_data_update_avx2", xor_gen_avx, pq_gen_avx2,
     ec_encode_data_avx2, ec_encode_data_update_avx2},
    {"vec64", "xor_gen_avx512 pq_gen_avx512 ec_encode_data_avx512 ec_encode_data_update_avx512", xor_gen_avx512,
     pq_gen_avx512, ec_encode_data_avx512, ec_encode_data_update_avx512},
};

const ParityOps* g_ops = nullptr;
const IsalSide* g_isal = nullptr;

const ParityOps& parity_ops() { return *g_ops; }

constexpr size_t kStrip = 4096;
constexpr size_t kStreamBytes = size_t{256} << 20;
constexpr int kBatch = 32;

// d data strips, P and Q per stripe, `count` stripes back to back, page-aligned and pre-touched; `ptrs`
// holds the d + 2 strip addresses of every stripe, built once.
struct Stripes {
  Stripes(int d, bool streaming) : d(d) {
    size_t per = (d + 2) * kStrip;
    count = streaming ? kStreamBytes / per : 1;
    if (count < kBatch && streaming) count = kBatch;
    buf = static_cast<uint8_t*>(std::aligned_alloc(kStrip, per * count));
    std::mt19937_64 rng(d);
    for (size_t i = 0; i < per * count / 8; ++i) reinterpret_cast<uint64_t*>(buf)[i] = rng();
    for (size_t s = 0; s < count; ++s) {
      for (int i = 0; i < d + 2; ++i) ptrs.push_back(buf + (s * (d + 2) + i) * kStrip);
    }
  }
  ~Stripes() { std::free(buf); }
  uint8_t* strip(size_t s, int i) const { return ptrs[(s % count) * (d + 2) + i]; }
  uint8_t* const* row(size_t s) const { return &ptrs[(s % count) * (d + 2)]; }
  void** vects(size_t s) { return reinterpret_cast<void**>(&ptrs[(s % count) * (d + 2)]); }
  int d;
  size_t count;
  uint8_t* buf;
  std::vector<uint8_t*> ptrs;
};

// One 64-byte aligned block of `n` bytes, filled with `fill`.
struct Aligned {
  explicit Aligned(size_t n, uint8_t fill = 0) : ptr(static_cast<uint8_t*>(std::aligned_alloc(64, n))) {
    std::memset(ptr, fill, n);
  }
  ~Aligned() { std::free(ptr); }
  Aligned(const Aligned&) = delete;
  Aligned& operator=(const Aligned&) = delete;
  uint8_t* data() const { return ptr; }
  uint8_t* ptr;
};

// Ratio of each case of the summary line: kernel, d (4 or 8), streaming.
std::map<std::tuple<std::string, int, bool>, double> g_ratio;

template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the benchmark loop: `ours(s)` and `theirs(s)` each process stripe s; input bytes per stripe. The
// side that runs first alternates every repetition. When streaming, the two sides work on different halves
// of the stripes, so neither finds the other's data in the cache.
template <class A, class B>
void run(benchmark::State& state, const char* name, const Stripes& st, size_t bytes_per_stripe, A&& ours,
         B&& theirs) {
  double t_ours = 0, t_theirs = 0;
  std::vector<double> pair_ratio;
  size_t s = 0;
  const size_t other = st.count / 2;
  bool ours_first = true;
  for (auto _ : state) {
    auto time_ours = [&] {
      return seconds([&] {
        for (int i = 0; i < kBatch; ++i) ours(s + i);
      });
    };
    auto time_theirs = [&] {
      return seconds([&] {
        for (int i = 0; i < kBatch; ++i) theirs(other + s + i);
      });
    };
    double a, b;
    if (ours_first) {
      a = time_ours();
      b = time_theirs();
    } else {
      b = time_theirs();
      a = time_ours();
    }
    ours_first = !ours_first;
    s += kBatch;
    t_ours += a;
    t_theirs += b;
    pair_ratio.push_back(b / a);
    state.SetIterationTime(a);
  }
  std::nth_element(pair_ratio.begin(), pair_ratio.begin() + pair_ratio.size() / 2, pair_ratio.end());
  const double ratio = pair_ratio.empty() ? 0 : pair_ratio[pair_ratio.size() / 2];
  double bytes = double(bytes_per_stripe) * kBatch * state.iterations();
  state.counters["ours_GBps"] = bytes / t_ours / 1e9;
  state.counters["isal_GBps"] = bytes / t_theirs / 1e9;
  state.counters["ratio"] = ratio;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(parity_ops().name);
  // The library calls a case several times while it sizes the run; the last call is the one reported.
  if (st.d == 4 || st.d == 8) g_ratio[{name, st.d, st.count > 1}] = ratio;
}

void BM_Raid5P(benchmark::State& state) {
  const int d = state.range(0);
  Stripes st(d, state.range(1));
  const ParityOps& ops = parity_ops();
  auto ours = [&](size_t s) {
    uint8_t* const* r = st.row(s);
    ops.gen_out(d, kStrip, r, r[d], nullptr);
    vorla::gpu::parity_fence();
  };
  auto theirs = [&](size_t s) {
    g_isal->xor_gen(d + 1, kStrip, st.vects(s));
    vorla::gpu::parity_fence();
  };
  ours(0);
  std::vector<uint8_t> p(st.strip(0, d), st.strip(0, d) + kStrip);
  theirs(0);
  if (std::memcmp(p.data(), st.strip(0, d), kStrip) != 0) return state.SkipWithError("P differs from xor_gen");
  run(state, "xor", st, d * kStrip, ours, theirs);
}

void BM_Raid6PQ(benchmark::State& state) {
  const int d = state.range(0);
  Stripes st(d, state.range(1));
  const ParityOps& ops = parity_ops();
  auto ours = [&](size_t s) {
    uint8_t* const* r = st.row(s);
    ops.gen_out(d, kStrip, r, r[d], r[d + 1]);
    vorla::gpu::parity_fence();
  };
  auto theirs = [&](size_t s) {
    g_isal->pq_gen(d + 2, kStrip, st.vects(s));
    vorla::gpu::parity_fence();
  };
  ours(0);
  std::vector<uint8_t> pq(st.strip(0, d), st.strip(0, d) + 2 * kStrip);
  theirs(0);
  if (std::memcmp(pq.data(), st.strip(0, d), 2 * kStrip) != 0) return state.SkipWithError("P/Q differ from pq_gen");
  run(state, "pq", st, d * kStrip, ours, theirs);
}

// Read-modify-write of data index d/2 with the same bytes on both sides: the old and the new block in, P
// and Q read and written in place, no other buffer. ISA-L's update entry point, ec_encode_data_update with
// coefficients 1 and g^idx, folds one block into the parity, so its read-modify-write is two calls: the old
// block (which removes its share) then the new one. Forming the delta first with xor_gen instead adds a
// scratch block that xor_gen writes with non-temporal stores and the update then reads back from memory:
// 3 to 8 times slower here, so not ISA-L's best way to do this work.
void BM_Raid6Update(benchmark::State& state) {
  const int d = state.range(0);
  const int idx = d / 2;
  Stripes st(d, state.range(1));
  const ParityOps& ops = parity_ops();
  Aligned fresh(kStrip, 0x5A), tbls(32 * 2 * d);
  std::vector<uint8_t> matrix(2 * d);
  for (int i = 0; i < d; ++i) {
    matrix[i] = 1;
    matrix[d + i] = kGf.pow[i];
  }
  ec_init_tables(d, 2, matrix.data(), tbls.data());
  auto ours = [&](size_t s) {
    ops.update(idx, kStrip, st.strip(s, idx), fresh.data(), st.strip(s, d), st.strip(s, d + 1));
  };
  auto theirs = [&](size_t s) {
    unsigned char* coding[2] = {st.strip(s, d), st.strip(s, d + 1)};
    g_isal->update(kStrip, d, 2, idx, tbls.data(), st.strip(s, idx), coding);
    g_isal->update(kStrip, d, 2, idx, tbls.data(), fresh.data(), coding);
  };
  // Both applied once: the parity returns to its start, so the same buffers serve both sides.
  std::vector<uint8_t> before(st.strip(0, d), st.strip(0, d) + 2 * kStrip);
  ours(0);
  theirs(0);
  if (std::memcmp(before.data(), st.strip(0, d), 2 * kStrip) != 0) return state.SkipWithError("update differs");
  run(state, "update", st, 2 * kStrip, ours, theirs);
}

// Two data strips (0 and d-1) lost: ours runs the kernels' reconstruction as the host does it (the partial
// syndromes of the survivors with the lost strips as zeros, then the closed form with its coefficients
// derived per stripe); ISA-L applies the 2 x d decode
// matrix to the survivors and P, Q.
void BM_Raid6Recover2(benchmark::State& state) {
  const int d = state.range(0);
  const int x = 0, y = d - 1;
  Stripes st(d, state.range(1));
  const ParityOps& ops = parity_ops();
  for (size_t s = 0; s < st.count; ++s) ops.gen(d, kStrip, st.row(s), st.strip(s, d), st.strip(s, d + 1));
  GfRecov2 c = vorla::gpu::gf_recov2_coeffs(kGf, x, y);
  // D_x = A P + B Q + sum' (A + B g^i) D_i;  D_y = (1 + A) P + B Q + sum' (1 + A + B g^i) D_i.
  std::vector<uint8_t> matrix(2 * d);
  Aligned tbls(32 * 2 * d);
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
  // Per stripe, built once: ours the d data slots with the lost ones null, ISA-L's the d survivors P, Q.
  std::vector<const uint8_t*> ours_src(st.count * d);
  std::vector<unsigned char*> isal_src(st.count * d);
  for (size_t s = 0; s < st.count; ++s) {
    int k = 0;
    for (int i = 0; i < d; ++i) {
      ours_src[s * d + i] = (i == x || i == y) ? nullptr : st.strip(s, i);
      if (i != x && i != y) isal_src[s * d + k++] = st.strip(s, i);
    }
    isal_src[s * d + k++] = st.strip(s, d);
    isal_src[s * d + k++] = st.strip(s, d + 1);
  }
  Aligned dx(kStrip), dy(kStrip), px(kStrip), qx(kStrip);
  auto ours = [&](size_t s) {
    s %= st.count;
    ops.gen(d, kStrip, &ours_src[s * d], px.data(), qx.data());
    const GfRecov2 k = vorla::gpu::gf_recov2_coeffs(kGf, x, y);
    ops.recov2(k.a, k.b, kStrip, st.strip(s, d), px.data(), st.strip(s, d + 1), qx.data(), dx.data(), dy.data());
  };
  auto theirs = [&](size_t s) {
    s %= st.count;
    unsigned char* outs[2] = {dx.data(), dy.data()};
    g_isal->encode(kStrip, d, 2, tbls.data(), &isal_src[s * d], outs);
  };
  ours(0);
  bool ok = std::memcmp(dx.data(), st.strip(0, x), kStrip) == 0 && std::memcmp(dy.data(), st.strip(0, y), kStrip) == 0;
  std::memset(dx.data(), 0, kStrip);
  std::memset(dy.data(), 0, kStrip);
  theirs(0);
  ok = ok && std::memcmp(dx.data(), st.strip(0, x), kStrip) == 0 && std::memcmp(dy.data(), st.strip(0, y), kStrip) == 0;
  if (!ok) return state.SkipWithError("reconstruction differs");
  run(state, "recov2", st, d * kStrip, ours, theirs);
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

// The processor's vector features the variants depend on, as the first line prints them.
std::string cpu_features() {
  const std::pair<const char*, bool> features[] = {
      {"ssse3", __builtin_cpu_supports("ssse3")},       {"avx", __builtin_cpu_supports("avx")},
      {"avx2", __builtin_cpu_supports("avx2")},         {"avx512f", __builtin_cpu_supports("avx512f")},
      {"avx512bw", __builtin_cpu_supports("avx512bw")}, {"avx512vbmi", __builtin_cpu_supports("avx512vbmi")},
      {"gfni", __builtin_cpu_supports("gfni")}};
  std::string f;
  for (const auto& [name, has] : features) {
    if (has) f += std::string(f.empty() ? "" : " ") + name;
  }
  return f;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--variant=", 0) != 0) continue;
    wanted = a.substr(10);
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    --i;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_ops = &vorla::gpu::parity_ops();
  if (!wanted.empty()) {
    g_ops = nullptr;
    for (const ParityOps& v : vorla::gpu::parity_variants()) {
      if (std::string(v.name).rfind(wanted, 0) == 0) g_ops = &v;
    }
    if (!g_ops || !g_ops->supported()) {
      std::fprintf(stderr, "parity_bench: no variant %s that this processor runs\n", wanted.c_str());
      return 2;
    }
  }
  for (const IsalSide& side : kIsalSides) {
    if (std::string(g_ops->name).rfind(side.prefix, 0) == 0) g_isal = &side;
  }
  if (!g_isal) {
    std::fprintf(stderr, "parity_bench: no ISA-L peer for %s\n", g_ops->name);
    return 2;
  }
  std::printf("parity variant: %s; ISA-L: %s; cpu: %s\n", g_ops->name, g_isal->names, cpu_features().c_str());
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto ratio = [](const char* name) {
    double low = 0;
    bool found = false;
    for (const auto& [key, r] : g_ratio) {
      if (std::get<0>(key) != name) continue;
      low = found ? std::min(low, r) : r;
      found = true;
    }
    if (!found) return std::string("n/a");
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", low);
    return std::string(text);
  };
  std::printf("parity ratio vs ISA-L: xor=%s pq=%s recov2=%s\n", ratio("xor").c_str(),
              ratio("pq").c_str(), ratio("recov2").c_str());
  return 0;
}
