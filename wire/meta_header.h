// The 4096-byte header of the configuration copy kept in the metadata area past a drive's usable space.
// Shared by the server (writer and drive check) and the client's configuration restore (reader), so it is
// header-only: the record, its placement rules and its checks. All integers are little-endian; CRCs are
// zlib crc32 started from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <zlib.h>

namespace vorla {

inline constexpr char kMetaMagic[] = "Vorlawerk Magic";  // 15 characters and the NUL
inline constexpr uint64_t kMetaVersion = 1;
inline constexpr uint64_t kMetaHeaderSize = 4096;
inline constexpr uint64_t kMetaConfigRegionSize = 2ull << 20;  // 2 MiB after the header
inline constexpr uint64_t kMetaAreaReserve = 64ull << 20;      // the area ends 64 MiB after the usable space

struct VorlaMetaHeader {
  char Magic[16];
  uint32_t Reserved_1;  // 0; non-zero only in the older form, where it is the configuration length
  uint32_t Reserved_2;
  uint64_t Version;
  uint64_t Timestamp;   // Unix seconds of the save
  uint64_t UuidLow;
  uint64_t UuidHigh;
  uint32_t VorlaConfSize;
  uint32_t VorlaConfCrc;
  uint32_t HeaderCrc;   // over bytes 0..63
  uint8_t Rsvd[4028];
};
static_assert(sizeof(VorlaMetaHeader) == 4096);
static_assert(offsetof(VorlaMetaHeader, Magic) == 0);
static_assert(offsetof(VorlaMetaHeader, Reserved_1) == 16);
static_assert(offsetof(VorlaMetaHeader, Reserved_2) == 20);
static_assert(offsetof(VorlaMetaHeader, Version) == 24);
static_assert(offsetof(VorlaMetaHeader, Timestamp) == 32);
static_assert(offsetof(VorlaMetaHeader, UuidLow) == 40);
static_assert(offsetof(VorlaMetaHeader, UuidHigh) == 48);
static_assert(offsetof(VorlaMetaHeader, VorlaConfSize) == 56);
static_assert(offsetof(VorlaMetaHeader, VorlaConfCrc) == 60);
static_assert(offsetof(VorlaMetaHeader, HeaderCrc) == 64);
static_assert(offsetof(VorlaMetaHeader, Rsvd) == 68);
// The fields are stored as the host holds them; the system runs on little-endian machines only.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

inline uint32_t meta_crc32(const void* data, size_t len) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  // zlib takes 32-bit lengths; feed larger buffers in pieces.
  while (len > 0) {
    uInt n = len > (1u << 30) ? (1u << 30) : uInt(len);
    crc = crc32(crc, p, n);
    p += n;
    len -= n;
  }
  return uint32_t(crc);
}

// A complete header for the serialized configuration `conf` (size and CRC) and the given identity.
inline VorlaMetaHeader make_meta_header(std::string_view conf, uint64_t uuid_low, uint64_t uuid_high,
                                        uint64_t timestamp) {
  VorlaMetaHeader h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.Magic, kMetaMagic, sizeof kMetaMagic);
  h.Version = kMetaVersion;
  h.Timestamp = timestamp;
  h.UuidLow = uuid_low;
  h.UuidHigh = uuid_high;
  h.VorlaConfSize = uint32_t(conf.size());
  h.VorlaConfCrc = meta_crc32(conf.data(), conf.size());
  h.HeaderCrc = meta_crc32(&h, 64);
  return h;
}

// Result of checking a header read from a drive.
enum class MetaHeaderCheck {
  kOk,             // current form, header CRC good, size within the region
  kLegacy,         // older form (Reserved_1 = configuration length); identity and CRCs not checked
  kNoMagic,        // no "Vorlawerk Magic" in the magic field: no copy on this drive
  kHeaderCrc,      // HeaderCrc does not match bytes 0..63
  kSizeTooLarge,   // the configuration size does not fit the 2 MiB region
};

inline const char* to_string(MetaHeaderCheck c) {
  switch (c) {
    case MetaHeaderCheck::kOk: return "ok";
    case MetaHeaderCheck::kLegacy: return "legacy header";
    case MetaHeaderCheck::kNoMagic: return "no config found";
    case MetaHeaderCheck::kHeaderCrc: return "header CRC mismatch";
    case MetaHeaderCheck::kSizeTooLarge: return "config size larger than its region";
  }
  return "unknown";
}

// Whether the magic field contains "Vorlawerk Magic" anywhere (the restore reader's containment test).
inline bool meta_magic_found(const VorlaMetaHeader& h) {
  std::string_view field(h.Magic, sizeof h.Magic);
  return field.find(std::string_view(kMetaMagic, sizeof kMetaMagic - 1)) != std::string_view::npos;
}

// Checks a header. The configuration length to read is config_length(h) when the result is kOk or kLegacy.
inline MetaHeaderCheck check_meta_header(const VorlaMetaHeader& h) {
  if (!meta_magic_found(h)) return MetaHeaderCheck::kNoMagic;
  if (h.Reserved_1 != 0)
    return h.Reserved_1 > kMetaConfigRegionSize ? MetaHeaderCheck::kSizeTooLarge : MetaHeaderCheck::kLegacy;
  if (meta_crc32(&h, 64) != h.HeaderCrc) return MetaHeaderCheck::kHeaderCrc;
  if (h.VorlaConfSize > kMetaConfigRegionSize) return MetaHeaderCheck::kSizeTooLarge;
  return MetaHeaderCheck::kOk;
}

inline uint32_t meta_config_length(const VorlaMetaHeader& h) {
  return h.Reserved_1 != 0 ? h.Reserved_1 : h.VorlaConfSize;
}

// Whether `conf` (exactly the configuration length) matches the header's CRC; the older form has none.
inline bool meta_config_crc_ok(const VorlaMetaHeader& h, std::string_view conf) {
  if (h.Reserved_1 != 0) return conf.size() == h.Reserved_1;
  return conf.size() == h.VorlaConfSize && meta_crc32(conf.data(), conf.size()) == h.VorlaConfCrc;
}

// Where configuration restore looks for the header on a device of `length` bytes: 64 MiB before the length
// rounded down to 4096. Returns false when the device is too small to hold a metadata area.
inline bool meta_offset_for_length(uint64_t length, uint64_t& offset) {
  uint64_t rounded = length & ~uint64_t(4095);
  if (rounded < kMetaAreaReserve) return false;
  offset = rounded - kMetaAreaReserve;
  return true;
}

// The header's identity as restore prints it: bytes 40..55 in stored order, 8-4-4-4-12 hexadecimal digits.
inline std::string meta_uuid_text(const VorlaMetaHeader& h) {
  static const char* hex = "0123456789abcdef";
  const auto* b = reinterpret_cast<const uint8_t*>(&h) + 40;
  std::string out;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

}  // namespace vorla
