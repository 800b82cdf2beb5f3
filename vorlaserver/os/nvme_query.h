// What a drive is, learned through the storage stack: the product id, identifier text and length of a disk,
// and for NVMe drives Identify, the SMART / health log and the volatile-write-cache feature, plus a
// whole-namespace trim. The identity rules the rest of the server keys on live here: a controller's NQN
// (with the built form for controllers without one), a disk's WWID text, capacity, and the feature bits.
//
// Results: 0 or a negative errno; every failure is logged here at error level.
#pragma once

#include <cstdint>
#include <string>

#include "platform/storage.h"

namespace vorla {

// Facts of an NVMe controller and its namespace 1 (low byte used).
using NVMeFeatureBits = uint64_t;
inline constexpr NVMeFeatureBits kNvmeFeatNsManagement = 0x01;    // OACS bit 3
inline constexpr NVMeFeatureBits kNvmeFeatDatasetMgmt = 0x02;     // ONCS bit 2
inline constexpr NVMeFeatureBits kNvmeFeatDeallocZeroes = 0x04;   // DLFEAT bits 2:0 == 1
inline constexpr NVMeFeatureBits kNvmeFeatWriteZeroes = 0x08;     // ONCS bit 3
inline constexpr NVMeFeatureBits kNvmeFeatCompare = 0x10;         // ONCS bit 0
inline constexpr NVMeFeatureBits kNvmeFeatVolatileCache = 0x20;   // VWC bit 0
inline constexpr NVMeFeatureBits kNvmeFeatSglBitBucket = 0x40;    // SGLS: SGLs (bits 1:0) with Bit Buckets (16)

// A controller's limits as judged by the service. vorla_os_nvme_get_info hands it out unset.
struct NVMeCtrlCaps {
  uint32_t mdts = 0;
  uint32_t lba_shift = 0;
  uint32_t mpsmin = 0;
  uint32_t queue_len = 0;
  uint32_t timeout_ms = 0;
};
inline constexpr uint32_t kNvmeCapsUnset = 0xDEADBEEF;  // queue_len of an unset record

inline constexpr uint32_t kNvmeIdentifySize = 4096;
inline constexpr uint32_t kNvmeSmartLogSize = 512;
inline constexpr uint32_t kNvmeFeatureVolatileWriteCache = 6;
inline constexpr const char* kNvmeBuiltNqnPrefix = "nqn.2014.08.org.nvmexpress:";

// --- On an open disk or storage-port handle.
// The product id of the device descriptor, unchanged (trailing spaces stay). -ENOENT without one.
[[nodiscard]] int scsi_get_dev_model(platform::StorageHandle h, std::string& model);
// The disk identifier text: "naa.<hex>", "eui.<bytes>", "t10.<bytes>" or a SCSI name. -ENOENT without one.
[[nodiscard]] int scsi_get_dev_wwid(platform::StorageHandle h, std::string& wwid);
// The disk's length in bytes; -EIO on failure.
[[nodiscard]] int scsi_get_dev_size(platform::StorageHandle h, uint64_t& size);
// Identify Controller / Namespace into a 4096-byte buffer; -EINVAL when refused or not valid.
[[nodiscard]] int nvme_identify_ctrl(platform::StorageHandle h, uint8_t* data);
[[nodiscard]] int nvme_identify_ns(platform::StorageHandle h, uint32_t nsid, uint8_t* data);
// Log page 2 into a 512-byte buffer.
[[nodiscard]] int nvme_get_smart_log(platform::StorageHandle h, uint8_t* data);
// Get Features: completion dword 0 into cdw0 (untouched on failure). -EIO when the request fails.
[[nodiscard]] int nvme_get_feature(platform::StorageHandle h, uint32_t fid, uint32_t cdw11, uint32_t& cdw0);
[[nodiscard]] int nvme_set_feature(platform::StorageHandle h, uint32_t fid, uint32_t value);
// Trims the whole namespace.
[[nodiscard]] int nvme_dealloc(platform::StorageHandle h);

// --- On a device path (each opens and closes its own handle; a failed open logs "Failed to CreateFile {}: {}"
// and returns the negated Win32 error).
// Identity of the controller behind a disk or storage-port path. caps, when given, is handed out unset.
// The texts may already be written when the namespace read fails.
[[nodiscard]] int vorla_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                                         std::string& serial, std::string& firmware, uint64_t& capacity,
                                         std::string& transport, NVMeCtrlCaps* caps = nullptr);
// Feature bits; the controller bits stay set when the namespace read fails.
[[nodiscard]] int vorla_os_nvme_get_features(const std::string& path, NVMeFeatureBits& bits);
[[nodiscard]] int vorla_os_nvme_get_smart_log(const std::string& path, uint8_t* data);
// Volatile write cache enabled (feature 6); the output is untouched on failure.
[[nodiscard]] int vorla_os_nvme_get_vwc(const std::string& path, bool& enabled);
[[nodiscard]] int vorla_os_nvme_set_vwc(const std::string& path, bool enable);
[[nodiscard]] int vorla_os_nvme_dealloc(const std::string& path);

namespace detail {
// The identity rules on raw Identify pages (exposed for tests).
std::string nqn_from_identify(const uint8_t* id_ctrl);
uint64_t capacity_from_identify_ns(const uint8_t* id_ns);
NVMeFeatureBits ctrl_feature_bits(const uint8_t* id_ctrl);
}  // namespace detail

}  // namespace vorla
