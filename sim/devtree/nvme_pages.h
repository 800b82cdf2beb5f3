// The data pages an NVMe controller of the simulated machine answers through the storage stack: Identify
// Controller, Identify Namespace 1 and the SMART / health log, built from its machine.yaml entry.
#pragma once

#include <cstdint>

#include "sim/common/machine_config.h"

namespace vorla::sim {

inline constexpr uint32_t kIdentifyPageSize = 4096;
inline constexpr uint32_t kSmartPageSize = 512;

// Fills a 4096-byte Identify Controller page.
void build_identify_ctrl(const NvmeControllerConfig& c, uint8_t* page);
// Fills a 4096-byte Identify Namespace page for namespace 1 (the only one).
void build_identify_ns(const NvmeControllerConfig& c, uint8_t* page);
// Fills the 512-byte SMART / health information log page.
void build_smart_log(const NvmeControllerConfig& c, uint8_t* page);

}  // namespace vorla::sim
