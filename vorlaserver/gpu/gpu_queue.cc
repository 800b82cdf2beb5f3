// The gpu_queue device module: the device variables the host uploads and reads, the set-up kernels and
// the two persistent grids' step functions.
#include <cstdint>

#include "vorlaserver/common/parity_job.h"
#include "vorlaserver/common/queue_pair_desc.h"
#include "vorlaserver/gpu/device_portable.h"
#include "vorlaserver/gpu/gpu_kernels.h"

// Device variables the host touches; their sizes are binding.
VL_DEVVAR_ARRAY(uint8_t, dma_pool, 4264);
VL_DEVVAR_ARRAY(int64_t, addr_offs, 512);
VL_DEVVAR_ARRAY(vorla::QueuePairDesc, nvme_qps, vorla::kQpTableEntries);
VL_DEVVAR_ARRAY(uint64_t*, kern_paddr_tbls, 128);
VL_DEVVAR_ARRAY(uint64_t*, gpu_paddr_tbls, 128);
VL_DEVVAR(uint64_t, bar1_paddr_base);
VL_DEVVAR(uint64_t, bar1_gaddr_base);
VL_DEVVAR(uint64_t, bar1_page_nr);
VL_DEVVAR(uint64_t*, bar1_paddr_tbl);
VL_DEVVAR(uint64_t, bar1_gaddr_pdprp);
VL_DEVVAR(uint64_t, bar1_gaddr_pdp2p);
VL_DEVVAR_ARRAY(uint64_t, bar1_counter_pages, 3);
VL_CONSTVAR(uint8_t*, globalPrintfBuffer);
VL_CONSTVAR(uint32_t, printfBufferLength);
VL_DEVVAR(uint8_t*, printfBufferPtr);
VL_DEVVAR(uint32_t, cc_event_nr);
VL_DEVVAR_ARRAY(uint64_t, cc_event_list, 8192);
VL_DEVVAR(uint32_t, raid_pool_used);
VL_DEVVAR_ARRAY(uint8_t, raid_cmd_pool, 4210688);
VL_DEVVAR_ARRAY(uint8_t, pjob_pool, vorla::kParityJobPoolBytes);
VL_DEVVAR(vorla::IPCPage*, ipc);

namespace vorla::gpu {

VL_HD void f78_body(IPCPage* page, int cpunr, unsigned tid, unsigned nthreads) {
  if (tid == 0) ipc = page;
}
VL_HD void f79_body(int pd_qnr, int primary_blocks, unsigned tid, unsigned nthreads) {}
VL_HD void f80_body(unsigned tid, unsigned nthreads) {}
VL_HD void f81_body(unsigned tid, unsigned nthreads) {}
VL_HD bool gpu_nvme_main_step(WarpContext& w) { return false; }
VL_HD bool gpu_k2_step(WarpContext& w) { return false; }

}  // namespace vorla::gpu
