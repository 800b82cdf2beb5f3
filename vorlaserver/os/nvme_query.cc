// Storage-stack queries on disks and NVMe controllers: descriptor and identifier property queries, the
// NVMe protocol pass-through (Identify, log page, feature get and set), trim, and the identity rules built
// on them.
#include "vorlaserver/os/nvme_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/storage_records.h"
#include "platform/win32_error.h"
#include "vorlaserver/common/log.h"
#include "vorlaserver/os/storage_util.h"
#include "wire/nvme_spec.h"

namespace vorla {
namespace {

using detail::le16;
using detail::le32;
using detail::le64;
using platform::StorageHandle;

// Learns about a drive by packing a request into a byte buffer, sending it through an ioctl and
// checking the reply before copying anything out. The handle-level functions each make one such
// request; the path-level functions open their own handle and chain them. The detail functions
// turn raw Identify pages into an NQN, a capacity and feature bits without touching the device.
// Nothing is cached here between calls, so each call asks the drive again.
constexpr uint32_t kDescriptorBufferSize = 1036;
constexpr uint32_t kProtocolHead = sizeof(platform::StorageProtocolQuery);  // 8 + 40

// Uses one buffer for request and reply: the first in_len bytes go in, and the reply may overwrite
// the whole buffer. The returned length is dropped, so callers must judge the reply by its header
// and offsets. The result is a Win32 error, 0 for success.
uint32_t ioctl_inout(StorageHandle h, uint32_t code, std::vector<uint8_t>& buf, uint32_t in_len) {
  uint32_t returned = 0;
  return platform::storage()->ioctl(h, code, buf.data(), in_len, buf.data(),
                                    static_cast<uint32_t>(buf.size()), &returned);
}

// Builds an NVMe pass-through query in buf (8 + 40 + data_len bytes).
void fill_protocol_query(std::vector<uint8_t>& buf, uint32_t data_type, uint32_t value, uint32_t sub_value,
                         uint32_t data_len) {
  platform::StorageProtocolQuery q{};
  q.property_id = platform::kStorageAdapterProtocolSpecificProperty;
  q.query_type = 0;
  q.protocol.protocol_type = platform::kProtocolTypeNvme;
  q.protocol.data_type = data_type;
  q.protocol.request_value = value;
  q.protocol.request_sub_value = sub_value;
  // This offset counts from the protocol part, not from the start of the buffer: 40 here means
  // byte 8 + 40 = 48.
  q.protocol.data_offset = sizeof(platform::StorageProtocolSpecificData);
  q.protocol.data_length = data_len;
  std::memcpy(buf.data(), &q, sizeof(q));
}

platform::StorageProtocolDataDescriptor reply_head(const std::vector<uint8_t>& buf) {
  platform::StorageProtocolDataDescriptor d{};
  std::memcpy(&d, buf.data(), sizeof(d));
  return d;
}

// Both fields are compared with the same constant: a reply has to carry that value as its version
// and as its size.
bool reply_header_valid(const platform::StorageProtocolDataDescriptor& d) {
  return d.version == platform::kProtocolDescriptorVersion && d.size == platform::kProtocolDescriptorVersion;
}

// The data of a valid reply lies at 8 + the returned data offset; it must lie inside the buffer.
const uint8_t* reply_data(const std::vector<uint8_t>& buf, const platform::StorageProtocolDataDescriptor& d,
                          uint32_t len) {
  // The 64-bit sum keeps a huge 32-bit offset from wrapping past the check. For Identify, 48 +
  // 4096 = 4144 just fits the buffer; a returned offset of 41 would need 4145 bytes and gives
  // null.
  uint64_t at = 8ull + d.protocol.data_offset;
  if (at + len > buf.size()) return nullptr;
  return buf.data() + at;
}

// Turns a failed allocation into ok = false, so callers can return -ENOMEM instead of letting the
// exception out. Because of the zero fill, bytes that neither the request nor the reply writes
// read as 0.
std::vector<uint8_t> alloc_buffer(size_t n, bool& ok) {
  std::vector<uint8_t> v;
  try {
    v.assign(n, 0);
    ok = true;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  return v;
}

std::string hex_upper(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02X}", p[i]);
  return s;
}

std::string cut255(std::string s) {
  if (s.size() > 255) s.resize(255);
  return s;
}

}  // namespace

int scsi_get_dev_model(StorageHandle h, std::string& model) {
  bool ok = false;
  auto buf = alloc_buffer(kDescriptorBufferSize, ok);
  if (!ok) {
    logger()->error("scsi_get_dev_model: allocate buffer failed");
    return -ENOMEM;
  }
  platform::StoragePropertyQuery q{};
  q.property_id = platform::kStorageDeviceProperty;
  std::memcpy(buf.data(), &q, sizeof(q));
  uint32_t err = ioctl_inout(h, platform::kIoctlStorageQueryProperty, buf, sizeof(q));
  if (err != 0) {
    logger()->error("scsi_get_dev_model: DeviceIoControl failed: {}", err);
    return -EINVAL;
  }
  platform::StorageDeviceDescriptor d{};
  std::memcpy(&d, buf.data(), sizeof(d));
  if (d.version != platform::kDeviceDescriptorVersion) {
    logger()->error("scsi_get_dev_model: data descriptor header not valid.");
    return -EINVAL;
  }
  // An offset of 0 means the descriptor carries no product id. The upper bound also keeps the
  // length subtraction below from wrapping.
  if (d.product_id_offset == 0 || d.product_id_offset >= buf.size()) {
    logger()->error("scsi_get_dev_model: no product id found");
    return -ENOENT;
  }
  model = detail::field_text(buf.data() + d.product_id_offset, buf.size() - d.product_id_offset);
  return 0;
}

int scsi_get_dev_wwid(StorageHandle h, std::string& wwid) {
  bool ok = false;
  auto buf = alloc_buffer(kDescriptorBufferSize, ok);
  if (!ok) {
    logger()->error("scsi_get_dev_wwid: allocate buffer failed");
    return -ENOMEM;
  }
  platform::StoragePropertyQuery q{};
  q.property_id = platform::kStorageDeviceIdProperty;
  std::memcpy(buf.data(), &q, sizeof(q));
  uint32_t err = ioctl_inout(h, platform::kIoctlStorageQueryProperty, buf, sizeof(q));
  if (err != 0) {
    logger()->error("scsi_get_dev_wwid: DeviceIoControl failed: {}", err);
    return -EINVAL;
  }
  if (le32(buf.data()) != platform::kDeviceIdDescriptorVersion) {
    logger()->error("scsi_get_dev_wwid: data descriptor header not valid.");
    return -EINVAL;
  }
  uint32_t count = le32(buf.data() + 8);
  if (count == 0) return -ENOENT;

  // Remembers which type produced text, because a later entry may or may not replace it. A vendor
  // id yields to the other types, and an EUI does not replace an NAA. A name or an NAA replaces
  // whatever came before, so entry order matters: EUI then name gives the name, name then EUI
  // gives the EUI.
  enum class Kind { kNone, kVendor, kEui, kNaa, kName };
  Kind kind = Kind::kNone;
  std::string text;
  size_t at = platform::kDeviceIdFirstIdentifier;
  // The walk is bounded by the count and by the buffer: offsets and sizes come from the device.
  for (uint32_t i = 0; i < count && at + sizeof(platform::StorageIdentifier) <= buf.size(); ++i) {
    platform::StorageIdentifier id{};
    std::memcpy(&id, buf.data() + at, sizeof(id));
    const uint8_t* bytes = buf.data() + at + sizeof(id);
    // The loop condition guarantees room for the entry head, so the subtraction cannot wrap. An
    // entry whose claimed size runs past the buffer is cut to the bytes that are there.
    size_t size = std::min<size_t>(id.identifier_size, buf.size() - at - sizeof(id));
    // In SCSI, association 0 means the logical unit itself. Identifiers of a port or target would
    // not name the disk, so they are skipped.
    if (id.association == 0) {
      switch (id.type) {
        case 8:
          text = cut255(detail::field_text(bytes, size));
          kind = Kind::kName;
          break;
        case 3:
          // Other sizes are ignored and leave an earlier choice in place. The bytes are written as
          // hex: 60 0A 0B 80 00 5A B3 C4 becomes naa.600A0B80005AB3C4.
          if (size == 8 || size == 16) {
            text = cut255("naa." + hex_upper(bytes, size));
            kind = Kind::kNaa;
          }
          break;
        case 2:
          // A valid size is not enough, since an NAA found earlier holds. Unlike the NAA case, the
          // bytes go in as text and not as hex.
          if ((size == 8 || size == 12 || size == 16) && kind != Kind::kNaa) {
            text = cut255("eui." + detail::field_text(bytes, size));
            kind = Kind::kEui;
          }
          break;
        case 1:
          if (kind == Kind::kNone || kind == Kind::kVendor) {
            text = cut255("t10." + detail::field_text(bytes, size));
            kind = Kind::kVendor;
          }
          break;
        default:
          break;
      }
    }
    // The offset is relative to the start of this entry, and 0 marks the last one. Without the
    // break the loop would read the same entry again until the count ran out.
    if (id.next_offset == 0) break;
    at += id.next_offset;
  }
  if (kind == Kind::kNone) return -ENOENT;
  wwid = text;
  return 0;
}

int scsi_get_dev_size(StorageHandle h, uint64_t& size) {
  // Read into a local so that the caller's size keeps its old value on failure.
  uint64_t len = 0;
  uint32_t returned = 0;
  uint32_t err = platform::storage()->ioctl(h, platform::kIoctlDiskGetLengthInfo, nullptr, 0, &len,
                                            sizeof(len), &returned);
  if (err != 0) {
    logger()->error("scsi_get_dev_size: DeviceIoControl failed: {}", err);
    return -EIO;
  }
  size = len;
  return 0;
}

int nvme_identify_ctrl(StorageHandle h, uint8_t* data) {
  bool ok = false;
  auto buf = alloc_buffer(kProtocolHead + kNvmeIdentifySize, ok);
  if (!ok) {
    logger()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -ENOMEM;
  }
  // Value 1 selects the controller page of Identify. The namespace call below uses 0 and passes
  // the namespace id as the sub value.
  fill_protocol_query(buf, platform::kNvmeDataTypeIdentify, 1, 0, kNvmeIdentifySize);
  uint32_t err = ioctl_inout(h, platform::kIoctlStorageQueryProperty, buf, static_cast<uint32_t>(buf.size()));
  if (err != 0) {
    // A disk that does not speak NVMe (a SCSI boot disk probed for its identity) answers "not supported":
    // an expected answer, not a fault.
    if (err == platform::win32::kNotSupported) {
      logger()->debug("Identify Controller: not an NVMe device ({})", err);
    } else {
      logger()->error("Identify Controller: DeviceIoControl failed: {}", err);
    }
    return -EINVAL;
  }
  auto head = reply_head(buf);
  const uint8_t* id = reply_header_valid(head) ? reply_data(buf, head, kNvmeIdentifySize) : nullptr;
  if (!id) {
    logger()->error("Get Identify Controller Data - data descriptor header not valid.");
    return -EINVAL;
  }
  // These are the vendor id at byte 0 and the namespace count at byte 516. A zero in either makes
  // the page count as invalid even though the request succeeded, and the caller's buffer is not
  // written.
  if (le16(id) == 0 || le32(id + 516) == 0) {
    logger()->error("Get Identify Controller Data not valid.");
    return -EINVAL;
  }
  std::memcpy(data, id, kNvmeIdentifySize);
  return 0;
}

int nvme_identify_ns(StorageHandle h, uint32_t nsid, uint8_t* data) {
  bool ok = false;
  auto buf = alloc_buffer(kProtocolHead + kNvmeIdentifySize, ok);
  if (!ok) {
    logger()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -ENOMEM;
  }
  fill_protocol_query(buf, platform::kNvmeDataTypeIdentify, 0, nsid, kNvmeIdentifySize);
  uint32_t err = ioctl_inout(h, platform::kIoctlStorageQueryProperty, buf, static_cast<uint32_t>(buf.size()));
  if (err != 0) {
    logger()->error("Identify Namespace: DeviceIoControl failed");
    return -EINVAL;
  }
  auto head = reply_head(buf);
  if (!reply_header_valid(head)) {
    logger()->error("Get Identify Namespace Data - data descriptor header not valid.");
    return -EINVAL;
  }
  const uint8_t* id = nullptr;
  // The reply must also claim at least a full 4096-byte page; reply_data then checks that the page
  // lies inside the buffer.
  if (head.protocol.data_offset <= sizeof(platform::StorageProtocolSpecificData) &&
      head.protocol.data_length >= kNvmeIdentifySize)
    id = reply_data(buf, head, kNvmeIdentifySize);
  if (!id) {
    logger()->error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -EINVAL;
  }
  std::memcpy(data, id, kNvmeIdentifySize);
  return 0;
}

int nvme_get_smart_log(StorageHandle h, uint8_t* data) {
  bool ok = false;
  auto buf = alloc_buffer(kProtocolHead + kNvmeSmartLogSize, ok);
  if (!ok) {
    logger()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -ENOMEM;
  }
  fill_protocol_query(buf, platform::kNvmeDataTypeLogPage, 2, 0, kNvmeSmartLogSize);
  uint32_t err = ioctl_inout(h, platform::kIoctlStorageQueryProperty, buf, static_cast<uint32_t>(buf.size()));
  if (err != 0) {
    logger()->error("Get SMART Data: DeviceIoControl failed: {}", err);
    return -EINVAL;
  }
  auto head = reply_head(buf);
  const uint8_t* log = reply_header_valid(head) ? reply_data(buf, head, kNvmeSmartLogSize) : nullptr;
  if (!log) {
    logger()->error("Get SMART Data - data descriptor header not valid.");
    return -EINVAL;
  }
  std::memcpy(data, log, kNvmeSmartLogSize);
  return 0;
}

int nvme_get_feature(StorageHandle h, uint32_t fid, uint32_t cdw11, uint32_t& cdw0) {
  bool ok = false;
  // The 4 extra bytes are room for the feature data that the request announces. The value handed
  // out comes from fixed_return_data in the reply head, not from this area.
  auto buf = alloc_buffer(kProtocolHead + 4, ok);
  if (!ok) {
    logger()->error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -ENOMEM;
  }
  fill_protocol_query(buf, platform::kNvmeDataTypeFeature, fid, cdw11, 4);
  uint32_t err = ioctl_inout(h, platform::kIoctlStorageQueryProperty, buf, static_cast<uint32_t>(buf.size()));
  if (err != 0) {
    logger()->error("nvme_get_feature: DeviceIoControl failed: {}", err);
    return -EIO;
  }
  auto head = reply_head(buf);
  if (!reply_header_valid(head)) {
    logger()->error("nvme_get_featulre: Data descriptor header not valid.");
    return -EINVAL;
  }
  if (head.protocol.data_offset < sizeof(platform::StorageProtocolSpecificData) ||
      head.protocol.data_length < 4) {
    logger()->error(
        "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and offset.");
    return -EINVAL;
  }
  cdw0 = head.protocol.fixed_return_data;
  return 0;
}

int nvme_set_feature(StorageHandle h, uint32_t fid, uint32_t value) {
  bool ok = false;
  auto buf = alloc_buffer(sizeof(platform::StorageFeatureSet), ok);
  if (!ok) {
    logger()->error("nvme_set_feature: failed to alloc buffer: {}", platform::win32::kNotEnoughMemory);
    return -ENOMEM;
  }
  platform::StorageFeatureSet s{};
  s.property_id = platform::kStorageAdapterProtocolSpecificProperty;
  s.set_type = 0;
  s.protocol_type = platform::kProtocolTypeNvme;
  s.data_type = platform::kNvmeDataTypeFeature;
  s.feature_id = fid;
  s.value = value;
  s.data_offset = sizeof(platform::StorageProtocolSpecificData);
  s.data_length = 4;
  std::memcpy(buf.data(), &s, sizeof(s));
  uint32_t err = ioctl_inout(h, platform::kIoctlStorageSetProperty, buf, static_cast<uint32_t>(buf.size()));
  if (err != 0) {
    logger()->error("nvme_set_feature: DeviceIoControl failed: {}", err);
    return -EIO;
  }
  // The reply lands in the request buffer, so after success the first two words must be the
  // reply's version and size in place of the property id and set type that were sent.
  if (le32(buf.data()) != platform::kProtocolDescriptorVersion ||
      le32(buf.data() + 4) != platform::kProtocolDescriptorVersion) {
    logger()->error("nvme_set_featulre: Data descriptor header not valid.");
    return -EINVAL;
  }
  return 0;
}

int nvme_dealloc(StorageHandle h) {
  bool ok = false;
  auto buf = alloc_buffer(sizeof(platform::DataSetAttributes), ok);
  if (!ok) {
    logger()->error("nvme_dealloc: failed to alloc buffer: {}", platform::win32::kNotEnoughMemory);
    return -ENOMEM;
  }
  platform::DataSetAttributes a{};
  a.size = 0;  // sent as 0, as the whole-range trim has always been sent
  a.action = platform::kDataSetActionTrim;
  // No block ranges are listed, as this flag makes the trim cover everything. The old contents
  // cannot be relied on afterwards, so the caller must be sure of its handle.
  a.flags = platform::kDataSetFlagsWholeTrim;
  std::memcpy(buf.data(), &a, sizeof(a));
  uint32_t err = ioctl_inout(h, platform::kIoctlStorageManageDataSetAttributes, buf,
                             static_cast<uint32_t>(buf.size()));
  if (err != 0) {
    logger()->error("nvme_dealloc: DeviceIoControl failed");
    return -EINVAL;
  }
  return 0;
}

namespace detail {

std::string nqn_from_identify(const uint8_t* id) {
  std::string nqn = field_text(id + 768, 256);
  rtrim_spaces(nqn);
  // The reported NQN is used only when the version word at byte 80 is not zero. Trimming comes
  // first, so a field of nothing but spaces also leads to the built form.
  if (!nqn.empty() && le32(id + 80) != 0) return nqn;
  // Controllers without a subsystem NQN: the NVMe form built from the vendor ids, serial and model.
  std::string built = fmt::format("{}{:04x}{:04x}", kNvmeBuiltNqnPrefix, le16(id), le16(id + 2));
  // The fixed widths of 20 and 40 keep the serial's padding inside the name: "S123" is followed by
  // 16 spaces and then the model. Changing the spacing would change the identity of controllers
  // that use this form.
  built += std::string(reinterpret_cast<const char*>(id + 4), 20);
  built += std::string(reinterpret_cast<const char*>(id + 24), 40);
  built = field_text(reinterpret_cast<const uint8_t*>(built.data()), built.size());
  if (built.size() > 255) built.resize(255);
  rtrim_spaces(built);
  return built;
}

uint64_t capacity_from_identify_ns(const uint8_t* ns) {
  uint64_t nsze = le64(ns);
  // The low four bits of byte 26 pick the format. Format entries are 4 bytes each from byte 128,
  // with the block-size exponent in the third byte. For 0x11 the index is 1 and the exponent is at
  // 128 + 4 + 2 = 134.
  unsigned index = ns[26] & 0x0F;
  unsigned lbads = ns[128 + 4 * index + 2];
  if (lbads == 0) lbads = 9;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so such an exponent gives capacity
  // 0. In the normal case, 1000 blocks with exponent 12 give 4096000 bytes.
  if (lbads >= 64) return 0;
  return nsze << lbads;
}

NVMeFeatureBits ctrl_feature_bits(const uint8_t* id) {
  NVMeFeatureBits bits = 0;
  // The result has its own bit numbering, which does not line up with the device's words. An ONCS
  // of 0x0C, for example, has bits 2 and 3 set and gives 0x02 | 0x08 = 0x0A.
  uint16_t oacs = le16(id + 256);
  uint16_t oncs = le16(id + 520);
  if (oacs & (1u << 3)) bits |= kNvmeFeatNsManagement;
  if (oncs & (1u << 0)) bits |= kNvmeFeatCompare;
  if (oncs & (1u << 2)) bits |= kNvmeFeatDatasetMgmt;
  if (oncs & (1u << 3)) bits |= kNvmeFeatWriteZeroes;
  if (id[525] & 1u) bits |= kNvmeFeatVolatileCache;
  if (nvme::sgls_bit_bucket(le32(id + nvme::idctl::kSgls))) bits |= kNvmeFeatSglBitBucket;
  return bits;
}

}  // namespace detail

namespace {

// Opens a device path for the path-level operations; logs the failure.
[[nodiscard]] int open_path(const std::string& path, detail::OwnedStorageHandle& h) {
  uint32_t err = detail::open_rw(path, h);
  if (err != 0) {
    logger()->error("Failed to CreateFile {}: {}", path, err);
    // This is a Win32 code and not an errno, so the number alone can mislead: -5 from here is
    // Win32 access denied, while -5 from a feature request is -EIO.
    return -static_cast<int>(err);
  }
  return 0;
}

}  // namespace

int vorla_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& firmware, uint64_t& capacity, std::string& transport,
                           NVMeCtrlCaps* caps) {
  // Reset before the open, so the caller gets an unset record even when a later step fails.
  if (caps) {
    *caps = NVMeCtrlCaps{};
    caps->queue_len = kNvmeCapsUnset;
  }
  detail::OwnedStorageHandle h;
  if (int rc = open_path(path, h); rc != 0) return rc;
  std::vector<uint8_t> id(kNvmeIdentifySize);
  if (int rc = nvme_identify_ctrl(h.get(), id.data()); rc != 0) return rc;
  nqn = detail::nqn_from_identify(id.data());
  model = detail::field_text(id.data() + 24, 40);
  serial = detail::field_text(id.data() + 4, 20);
  firmware = detail::field_text(id.data() + 64, 8);
  transport = "pcie";
  std::vector<uint8_t> ns(kNvmeIdentifySize);
  if (int rc = nvme_identify_ns(h.get(), 1, ns.data()); rc != 0) {
    logger()->error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  capacity = detail::capacity_from_identify_ns(ns.data());
  return 0;
}

int vorla_os_nvme_get_features(const std::string& path, NVMeFeatureBits& bits) {
  detail::OwnedStorageHandle h;
  if (int rc = open_path(path, h); rc != 0) return rc;
  // Cleared only after a successful open: a failed open leaves the caller's old value, while a
  // failed controller read leaves 0.
  bits = 0;
  std::vector<uint8_t> id(kNvmeIdentifySize);
  if (int rc = nvme_identify_ctrl(h.get(), id.data()); rc != 0) {
    logger()->error("Failed to identify {}: {}", path, rc);
    return rc;
  }
  bits |= detail::ctrl_feature_bits(id.data());
  // The namespace page goes into the same buffer, so the controller bits have to be taken before
  // this call.
  if (int rc = nvme_identify_ns(h.get(), 1, id.data()); rc != 0) {
    logger()->error("Failed to identify {} ns: {}", path, rc);
    return rc;
  }
  // The low three bits of byte 33 tell how a deallocated block reads, and 1 means zeroes. The mask
  // drops the higher bits, so 0x09 counts as well.
  if ((id[33] & 0x07) == 1) bits |= kNvmeFeatDeallocZeroes;
  return 0;
}

int vorla_os_nvme_get_smart_log(const std::string& path, uint8_t* data) {
  detail::OwnedStorageHandle h;
  if (int rc = open_path(path, h); rc != 0) return rc;
  return nvme_get_smart_log(h.get(), data);
}

int vorla_os_nvme_get_vwc(const std::string& path, bool& enabled) {
  detail::OwnedStorageHandle h;
  if (int rc = open_path(path, h); rc != 0) return rc;
  uint32_t cdw0 = 0;
  int rc = nvme_get_feature(h.get(), kNvmeFeatureVolatileWriteCache, 0, cdw0);
  if (rc == 0) enabled = cdw0 != 0;
  return rc;
}

int vorla_os_nvme_set_vwc(const std::string& path, bool enable) {
  detail::OwnedStorageHandle h;
  if (int rc = open_path(path, h); rc != 0) return rc;
  // Bit 0 of this feature's value is the enable bit in NVMe, hence plain 1 or 0.
  return nvme_set_feature(h.get(), kNvmeFeatureVolatileWriteCache, enable ? 1 : 0);
}

int vorla_os_nvme_dealloc(const std::string& path) {
  detail::OwnedStorageHandle h;
  if (int rc = open_path(path, h); rc != 0) return rc;
  return nvme_dealloc(h.get());
}

}  // namespace vorla
