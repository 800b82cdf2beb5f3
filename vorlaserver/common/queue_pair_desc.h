// QueuePairDesc: the GPU kernels' description of one NVMe-style queue pair (128 bytes, little-endian),
// one entry of the 2592-entry table the host builds and uploads to the device variable `nvme_qps`.
// Entries 0..2079 are I/O queue q (1..65) of the drive in kernel slot s (index s * 65 + q - 1); entries
// 2080..2591 are queue q (1..128) of drive group d (index 2080 + d * 128 + q - 1). The host fills the table
// with 0xFF at start, so an entry never built reads 0xFF everywhere: only `valid == 1` marks a built entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct QueuePairDesc {
  uint64_t sq_addr_p;  // physical address of the submission queue buffer
  uint64_t sq_db_d;    // device address of the submission-queue tail doorbell
  uint64_t sq_db_h;    // host address of the same doorbell
  // Kernels' own words, 0 when the host builds the entry. Drive queue: the kernels' SQ tail and their
  // copy of the controller's SQ head. Group queue: the kernels' SQ head and the last tail they read.
  uint32_t k_sq_pos;
  uint32_t k_sq_aux;
  uint64_t cq_addr_p;  // physical address of the completion queue buffer
  uint64_t cq_db_d;    // device address of the completion-queue head doorbell
  uint64_t cq_db_h;    // host address of the same doorbell
  // Kernels' own words, 0 when built: the CQ position (head of a drive queue, tail of a group queue) and
  // the number of completed passes over the ring (the phase is its low bit, inverted).
  uint32_t k_cq_pos;
  uint32_t k_cq_wraps;
  uint64_t sq_addr_d;  // device address of the submission queue buffer
  uint64_t sq_addr_h;  // host address of the submission queue buffer
  uint64_t cq_addr_d;  // device address of the completion queue buffer
  uint64_t cq_addr_h;  // host address of the completion queue buffer
  uint16_t qid;        // NVMe queue id (1 and up)
  uint8_t reserved98;  // not written when built
  uint8_t valid;       // 1 when built
  uint8_t reserved100[28];  // not written when built
};
static_assert(sizeof(QueuePairDesc) == 128);
static_assert(offsetof(QueuePairDesc, sq_addr_p) == 0);
static_assert(offsetof(QueuePairDesc, sq_db_d) == 8);
static_assert(offsetof(QueuePairDesc, sq_db_h) == 16);
static_assert(offsetof(QueuePairDesc, k_sq_pos) == 24);
static_assert(offsetof(QueuePairDesc, k_sq_aux) == 28);
static_assert(offsetof(QueuePairDesc, cq_addr_p) == 32);
static_assert(offsetof(QueuePairDesc, cq_db_d) == 40);
static_assert(offsetof(QueuePairDesc, cq_db_h) == 48);
static_assert(offsetof(QueuePairDesc, k_cq_pos) == 56);
static_assert(offsetof(QueuePairDesc, k_cq_wraps) == 60);
static_assert(offsetof(QueuePairDesc, sq_addr_d) == 64);
static_assert(offsetof(QueuePairDesc, sq_addr_h) == 72);
static_assert(offsetof(QueuePairDesc, cq_addr_d) == 80);
static_assert(offsetof(QueuePairDesc, cq_addr_h) == 88);
static_assert(offsetof(QueuePairDesc, qid) == 96);
static_assert(offsetof(QueuePairDesc, reserved98) == 98);
static_assert(offsetof(QueuePairDesc, valid) == 99);
static_assert(offsetof(QueuePairDesc, reserved100) == 100);

inline constexpr int kQpTableEntries = 2592;
inline constexpr int kQpPdQueues = 65;     // queues per drive slot
inline constexpr int kQpDgQueues = 128;    // queues per drive group
inline constexpr int kQpDgBase = 2080;     // first group entry
inline constexpr uint32_t kQpPdSqBytes = 0x8000, kQpPdCqBytes = 0x2000;    // drive queue: 512 entries
inline constexpr uint32_t kQpDgSqBytes = 0x10000, kQpDgCqBytes = 0x4000;   // group queue: 1024 entries
inline constexpr uint32_t kQpPdEntries = 512, kQpDgEntries = 1024;

// Table index of queue q (1..65) of drive slot s, and of queue q (1..128) of group d.
constexpr int qp_pd_index(int slot, int q) { return slot * kQpPdQueues + q - 1; }
constexpr int qp_dg_index(int dg, int q) { return kQpDgBase + dg * kQpDgQueues + q - 1; }

}  // namespace vorla
