// ISA-L as the independent oracle of the parity tests. Its AVX2 and AVX-512 paths load with aligned moves,
// so each call runs on 64-byte aligned copies of the caller's blocks (heap vectors are 16-byte aligned).
#pragma once

#include <isa-l/raid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vorla::gpu {

// P (parity == 1) or P and Q (parity == 2) of the data blocks, each len bytes (a multiple of 64).
// Returns 0, or ISA-L's non-zero answer.
inline int isal_parity(const std::vector<const uint8_t*>& data, size_t len, int parity, uint8_t* p,
                       uint8_t* q = nullptr) {
  const size_t n = data.size() + static_cast<size_t>(parity);
  std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t*>(std::aligned_alloc(64, n * len)),
                                                      &std::free);
  std::vector<void*> v;
  for (size_t i = 0; i < n; ++i) {
    uint8_t* b = buf.get() + i * len;
    if (i < data.size()) std::memcpy(b, data[i], len);
    v.push_back(b);
  }
  const int rc = parity == 1 ? xor_gen(static_cast<int>(n), static_cast<int>(len), v.data())
                             : pq_gen(static_cast<int>(n), static_cast<int>(len), v.data());
  std::memcpy(p, v[data.size()], len);
  if (parity == 2) std::memcpy(q, v[data.size() + 1], len);
  return rc;
}

}  // namespace vorla::gpu
