// NVMe wire records and constants shared by everything that builds or serves NVMe commands: the GPU
// kernels, blockport, the server's device layer and the emulated controllers. Byte-exact; registers and
// status words are plain integers with constexpr accessors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla::nvme {

// Submission queue entry (64 bytes).
struct Sqe {
  uint8_t opc;
  uint8_t flags;  // FUSE bits 1:0, PSDT bits 7:6 (kPsdtPrp, kPsdtSgl)
  uint16_t cid;
  uint32_t nsid;
  uint32_t cdw2;
  uint32_t cdw3;
  uint64_t mptr;
  // The data pointer: PRP entry 1 and 2, or (kPsdtSgl) the first SGL descriptor, an SglDesc over both.
  uint64_t prp1;
  uint64_t prp2;
  uint32_t cdw10;
  uint32_t cdw11;
  uint32_t cdw12;
  uint32_t cdw13;
  uint32_t cdw14;
  uint32_t cdw15;
};
static_assert(sizeof(Sqe) == 64);
static_assert(offsetof(Sqe, nsid) == 4);
static_assert(offsetof(Sqe, prp1) == 24);
static_assert(offsetof(Sqe, prp2) == 32);
static_assert(offsetof(Sqe, cdw10) == 40);

// How a command's data pointer describes its buffer (the flags byte, PSDT bits 7:6): PRP entries, or a
// scatter gather list whose first descriptor fills the data pointer (its metadata pointer unused).
inline constexpr uint8_t kPsdtPrp = 0x00, kPsdtSgl = 0x40, kPsdtMask = 0xC0;

// SGL descriptor (16 bytes). The identifier byte holds the type in bits 7:4 and the subtype (0: address)
// in bits 3:0. A Data Block describes len bytes of memory at addr; a Bit Bucket, len bytes of a read the
// controller discards (the drive reads them, nothing is transferred; not for writes); a Segment or Last
// Segment points at the next list of descriptors (len bytes, a multiple of 16), a Last Segment at a list
// that points nowhere further. The Data Blocks and Bit Buckets together describe at least the command's
// length, in order.
struct SglDesc {
  uint64_t addr;
  uint32_t len;
  uint8_t reserved[3];
  uint8_t id;
};
static_assert(sizeof(SglDesc) == 16);
static_assert(offsetof(SglDesc, len) == 8);
static_assert(offsetof(SglDesc, id) == 15);
enum : uint8_t { kSglDataBlock = 0x0, kSglBitBucket = 0x1, kSglSegment = 0x2, kSglLastSegment = 0x3 };
constexpr uint8_t sgl_id(uint8_t type) { return static_cast<uint8_t>(type << 4); }
constexpr uint8_t sgl_type(uint8_t id) { return id >> 4; }
constexpr uint8_t sgl_subtype(uint8_t id) { return id & 0x0Fu; }
// The descriptor as the data pointer's two words (prp1, prp2) carry it.
constexpr uint64_t sgl_word2(uint32_t len, uint8_t type) { return uint64_t{len} | uint64_t{sgl_id(type)} << 56; }

// Completion queue entry (16 bytes).
struct Cqe {
  uint32_t dw0;
  uint32_t dw1;
  uint16_t sqhd;
  uint16_t sqid;
  uint16_t cid;
  uint16_t status;  // bit 0 phase, 8:1 SC, 11:9 SCT, 13:12 CRD, 14 M, 15 DNR
};
static_assert(sizeof(Cqe) == 16);
static_assert(offsetof(Cqe, cid) == 12);
static_assert(offsetof(Cqe, status) == 14);

// Status word helpers (the 16-bit field of a Cqe, phase included).
constexpr uint16_t status_phase(uint16_t s) { return s & 1u; }
constexpr uint8_t status_sc(uint16_t s) { return static_cast<uint8_t>((s >> 1) & 0xFFu); }
constexpr uint8_t status_sct(uint16_t s) { return static_cast<uint8_t>((s >> 9) & 0x7u); }
constexpr bool status_dnr(uint16_t s) { return (s >> 15) & 1u; }
constexpr bool status_ok(uint16_t s) { return ((s >> 1) & 0x7FFu) == 0; }
// A status word without phase: SCT, SC and DNR.
constexpr uint16_t make_status(uint8_t sct, uint8_t sc, bool dnr) {
  return static_cast<uint16_t>((uint16_t(sc) << 1) | (uint16_t(sct & 7u) << 9) | (dnr ? 0x8000u : 0u));
}

// Status code types.
enum : uint8_t { kSctGeneric = 0, kSctCommandSpecific = 1, kSctMediaError = 2, kSctPath = 3 };
// Generic command status codes.
enum : uint8_t {
  kScSuccess = 0x00,
  kScInvalidOpcode = 0x01,
  kScInvalidField = 0x02,
  kScDataTransferError = 0x04,
  kScInternalError = 0x06,
  kScAbortRequested = 0x07,
  kScInvalidNamespace = 0x0B,
  kScInvalidSglSegment = 0x0D,
  kScInvalidSglCount = 0x0E,
  kScSglLengthInvalid = 0x0F,
  kScSglTypeInvalid = 0x11,
  kScPrpOffsetInvalid = 0x13,
  kScLbaOutOfRange = 0x80,
  kScCapacityExceeded = 0x81,
  kScNamespaceNotReady = 0x82,
};
// Command-specific status codes used by queue creation.
enum : uint8_t { kScInvalidQueueId = 0x01, kScInvalidQueueSize = 0x02, kScInvalidCqId = 0x00 };
// Media and data integrity errors.
enum : uint8_t { kScWriteFault = 0x80, kScUnrecoveredReadError = 0x81, kScAccessDenied = 0x86 };

// Admin opcodes.
enum : uint8_t {
  kAdminDeleteSq = 0x00,
  kAdminCreateSq = 0x01,
  kAdminGetLogPage = 0x02,
  kAdminDeleteCq = 0x04,
  kAdminCreateCq = 0x05,
  kAdminIdentify = 0x06,
  kAdminAbort = 0x08,
  kAdminSetFeatures = 0x09,
  kAdminGetFeatures = 0x0A,
  kAdminAsyncEvent = 0x0C,
  kAdminFwCommit = 0x10,
  kAdminFwDownload = 0x11,
  kAdminFormatNvm = 0x80,
  kAdminSecuritySend = 0x81,
  kAdminSecurityRecv = 0x82,
};
// I/O opcodes.
enum : uint8_t {
  kIoFlush = 0x00,
  kIoWrite = 0x01,
  kIoRead = 0x02,
  kIoWriteZeroes = 0x08,
  kIoDatasetMgmt = 0x09,
};
// Identify CNS values.
enum : uint8_t { kCnsNamespace = 0x00, kCnsController = 0x01, kCnsActiveNsList = 0x02 };
// Feature identifiers.
enum : uint8_t { kFeatVolatileWriteCache = 0x06, kFeatNumQueues = 0x07 };
// Log pages.
enum : uint8_t { kLogSmart = 0x02 };
// Dataset management attribute: deallocate.
inline constexpr uint32_t kDsmDeallocate = 1u << 2;

// One dataset-management range (16 bytes).
struct DsmRange {
  uint32_t attributes;
  uint32_t nlb;  // number of logical blocks (not zero-based)
  uint64_t slba;
};
static_assert(sizeof(DsmRange) == 16);

// Controller registers (byte offsets in the register window).
enum : uint32_t {
  kRegCap = 0x00,
  kRegVs = 0x08,
  kRegIntms = 0x0C,
  kRegIntmc = 0x10,
  kRegCc = 0x14,
  kRegCsts = 0x1C,
  kRegAqa = 0x24,
  kRegAsq = 0x28,
  kRegAcq = 0x30,
  kRegDoorbellBase = 0x1000,
};
constexpr uint32_t cap_mqes(uint64_t cap) { return static_cast<uint32_t>(cap & 0xFFFFu); }  // zero-based
constexpr uint32_t cap_dstrd(uint64_t cap) { return static_cast<uint32_t>((cap >> 32) & 0xFu); }
constexpr bool cc_en(uint32_t cc) { return cc & 1u; }
constexpr bool csts_rdy(uint32_t csts) { return csts & 1u; }
constexpr bool csts_cfs(uint32_t csts) { return (csts >> 1) & 1u; }
// Offset of the submission-queue tail (or completion-queue head) doorbell of queue qid.
constexpr uint32_t sq_doorbell(uint16_t qid, uint32_t dstrd) { return kRegDoorbellBase + (2u * qid) * (4u << dstrd); }
constexpr uint32_t cq_doorbell(uint16_t qid, uint32_t dstrd) {
  return kRegDoorbellBase + (2u * qid + 1u) * (4u << dstrd);
}

// Identify controller data (4096 bytes): offsets of the fields the system reads.
namespace idctl {
inline constexpr size_t kVid = 0, kSsvid = 2, kSn = 4, kSnLen = 20, kMn = 24, kMnLen = 40, kFr = 64,
                        kFrLen = 8, kMdts = 77, kCntlid = 78, kVer = 80, kOacs = 256, kSqes = 512,
                        kCqes = 513, kNn = 516, kOncs = 520, kVwc = 525, kSgls = 536, kSubnqn = 768,
                        kSubnqnLen = 256;
}
// SGLS (u32 at idctl::kSgls): bits 1:0 non-zero when I/O commands take SGLs; bit 16: Bit Bucket descriptors.
inline constexpr uint32_t kSglsSupported = 0x1, kSglsSupportMask = 0x3, kSglsBitBucket = 1u << 16;
constexpr bool sgls_bit_bucket(uint32_t sgls) { return (sgls & kSglsSupportMask) != 0 && (sgls & kSglsBitBucket) != 0; }
// Identify namespace data (4096 bytes).
namespace idns {
inline constexpr size_t kNsze = 0, kNcap = 8, kNuse = 16, kNsfeat = 24, kNlbaf = 25, kFlbas = 26,
                        kNguid = 104, kEui64 = 120, kLbaf = 128;  // lbaf[i]: u16 ms, u8 lbads, u8 rp
}
// SMART / health log (512 bytes).
namespace smart {
inline constexpr size_t kCriticalWarning = 0, kTemperature = 1, kAvailSpare = 3, kAvailSpareThresh = 4,
                        kPercentUsed = 5, kDataUnitsRead = 32, kDataUnitsWritten = 48,
                        kPowerOnHours = 128, kMediaErrors = 160;
}

inline constexpr uint32_t kPageSize = 4096;

}  // namespace vorla::nvme
