// NvmeCtrlInfo: input and output of IOCTL_PCI_NVME_QUERY (384 bytes). The caller zero-fills it and writes
// only the NQN; the driver fills the rest for the controller it holds with that NQN.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla {

struct NvmeCtrlInfo {
  uint64_t bar0_phys;          // register space; the doorbell page is the 4096 bytes at +4096
  uint64_t unread0;
  uint64_t capacity;           // usable size in 512-byte sectors; 0 while the controller is not ready
  uint32_t kernel_id;          // kernel device id
  uint32_t io_queues;          // I/O queues the controller supports (usable by the server)
  uint16_t db_stride;          // distance between doorbell registers, bytes
  uint16_t forced_dblfw;       // non-zero: the driver forwards this controller's doorbells itself
  uint16_t queue_len_log2;     // queue length as a power of two
  uint16_t mdts_pages;         // largest transfer in pages
  uint16_t lba_shift;          // log2 of the block size
  uint16_t mpsmin;             // MPSMIN field
  uint8_t unread1[32];
  char nqn[223];               // input, NUL-padded
  char model[40];              // space-padded
  char serial[20];             // space-padded
  uint8_t unread2[9];
  uint32_t timeout_ms;
  uint32_t ns_value;           // namespace value the drive publishes to the GPU
  uint8_t unread3[8];
};
static_assert(sizeof(NvmeCtrlInfo) == 384);
static_assert(offsetof(NvmeCtrlInfo, capacity) == 16);
static_assert(offsetof(NvmeCtrlInfo, kernel_id) == 24);
static_assert(offsetof(NvmeCtrlInfo, io_queues) == 28);
static_assert(offsetof(NvmeCtrlInfo, db_stride) == 32);
static_assert(offsetof(NvmeCtrlInfo, forced_dblfw) == 34);
static_assert(offsetof(NvmeCtrlInfo, queue_len_log2) == 36);
static_assert(offsetof(NvmeCtrlInfo, mdts_pages) == 38);
static_assert(offsetof(NvmeCtrlInfo, lba_shift) == 40);
static_assert(offsetof(NvmeCtrlInfo, mpsmin) == 42);
static_assert(offsetof(NvmeCtrlInfo, unread1) == 44);
static_assert(offsetof(NvmeCtrlInfo, nqn) == 76);
static_assert(offsetof(NvmeCtrlInfo, model) == 299);
static_assert(offsetof(NvmeCtrlInfo, serial) == 339);
static_assert(offsetof(NvmeCtrlInfo, unread2) == 359);
static_assert(offsetof(NvmeCtrlInfo, timeout_ms) == 368);
static_assert(offsetof(NvmeCtrlInfo, ns_value) == 372);

}  // namespace vorla
