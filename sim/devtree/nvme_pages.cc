// Identify and SMART pages of the simulated NVMe controllers (byte offsets of the NVMe base standard).
#include "sim/devtree/nvme_pages.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vorla::sim {
namespace {

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// A space-padded ASCII field.
void put_text(uint8_t* p, size_t n, const std::string& s) {
  std::memset(p, ' ', n);
  std::memcpy(p, s.data(), std::min(n, s.size()));
}

}  // namespace

void build_identify_ctrl(const NvmeControllerConfig& c, uint8_t* id) {
  std::memset(id, 0, kIdentifyPageSize);
  put16(id + 0, c.vid);
  put16(id + 2, c.ssvid);
  put_text(id + 4, 20, c.serial);
  put_text(id + 24, 40, c.model);
  put_text(id + 64, 8, c.firmware);
  id[77] = static_cast<uint8_t>(c.mdts);
  put32(id + 80, 0x00010400);  // version 1.4
  put16(id + 256, 0x0006);     // OACS: format, firmware download; no namespace management
  id[512] = 0x66;              // SQES
  id[513] = 0x44;              // CQES
  put32(id + 516, 1);          // NN
  put16(id + 520, (1u << 2) | (1u << 3));  // ONCS: dataset management, write zeroes
  id[525] = c.write_cache ? 1 : 0;          // VWC
  if (c.sgl) put32(id + 536, 0x00010001);   // SGLS: SGLs, Bit Buckets
  if (c.subnqn) std::memcpy(id + 768, c.nqn.data(), std::min<size_t>(c.nqn.size(), 255));
}

void build_identify_ns(const NvmeControllerConfig& c, uint8_t* ns) {
  std::memset(ns, 0, kIdentifyPageSize);
  uint64_t blocks = c.capacity / c.block_size;
  put64(ns + 0, blocks);   // NSZE
  put64(ns + 8, blocks);   // NCAP
  put64(ns + 16, blocks);  // NUSE
  ns[25] = 1;              // NLBAF: two formats (zero-based)
  ns[26] = c.block_size == 4096 ? 1 : 0;  // FLBAS
  ns[33] = c.dealloc_reads_zero ? 1 : 0;  // DLFEAT
  ns[128 + 2] = 9;         // LBAF0: 512-byte blocks
  ns[132 + 2] = 12;        // LBAF1: 4096-byte blocks
}

void build_smart_log(const NvmeControllerConfig& c, uint8_t* log) {
  std::memset(log, 0, kSmartPageSize);
  log[0] = c.smart.critical_warning;
  put16(log + 1, c.smart.temperature_k);
  log[3] = c.smart.available_spare;
  log[4] = c.smart.spare_threshold;
  log[5] = c.smart.percent_used;
  put64(log + 128, c.smart.power_on_hours);
  put64(log + 160, c.smart.media_errors);
}

}  // namespace vorla::sim
