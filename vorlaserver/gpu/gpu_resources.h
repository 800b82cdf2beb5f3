// The data-path resources the GPU kernels need, uploaded once per activation (DMA-pool record, address-offset
// table, queue-pair table, per-node page-address tables, BAR1 values), and the host's queue-pair table with
// the builders that fill it and the upload of changed entries before each engine run.
#pragma once

#include <cstdint>
#include <set>

#include "vorlaserver/common/queue_pair_desc.h"
#include "vorlaserver/gpu/gpu_device.h"
#include "wire/kern_dma_pool.h"

namespace vorla {

// The host image of the GPU's queue-pair table (kQpTableEntries entries). Lives for the process.
QueuePairDesc* nvme_qp_table();
// Fills the whole host table with 0xFF bytes (once, at server start), so never-built entries read invalid.
void reset_nvme_qp_table();

// Uploads the resources to the device variables and runs the pool initialisation kernel. 0, -EIO (a copy, the
// initialisation launch or its synchronisation failed) or -ENOMEM (device memory). Every failure is logged (the
// page-table allocation and copy failures excepted) and frees the device page-address tables made so far.
[[nodiscard]] int upload_gpu_resources(const KernDmaPool* pool, const int64_t* addr_offs, uint64_t bar1_phys_base,
                                       uint64_t bar1_window_dptr, uint64_t bar1_page_count,
                                       const uint64_t* bar1_page_list, uint64_t bar1_prp_dptr, uint64_t bar1_p2p_dptr,
                                       const uint64_t* bar1_counter_pages);
// Frees every device page-address table and the window page list; nulls their pointers.
void free_gpu_paddr_tables();

// Kinds of queue pair for init_queue_pair_desc.
inline constexpr int kQpKindGroup = 0;
inline constexpr int kQpKindDrive = 1;

// Builds one entry: queue id q, doorbells at stride × 2q and stride × (2q + 1) in the doorbell page, the
// queues' three addresses; zeroes the queue buffers through their host addresses (32 KiB + 8 KiB for a drive
// queue, 64 KiB + 16 KiB for a group queue) and marks the entry valid. Returns 0, or -EINVAL after logging when
// the completion doorbell would lie outside the 4 KiB doorbell page (the entry is then left invalid).
[[nodiscard]] int init_queue_pair_desc(QueuePairDesc* entry, uint16_t q, uint32_t stride, DmaAddr doorbell_page,
                                       DmaAddr sq, DmaAddr cq, int kind);

// Copies the changed entries of the host table to the device, in ascending index order. 0 or -EIO (logged).
// The set is left as it is.
[[nodiscard]] int update_nvme_qps(const std::set<int>& changed);

}  // namespace vorla
