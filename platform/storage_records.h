// The byte-exact records of the storage control requests (platform/storage.h): what the server builds and
// parses and what the simulated storage stack answers. Little-endian, Windows layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla::platform {

// Property ids and protocol values.
inline constexpr uint32_t kStorageDeviceProperty = 0;
inline constexpr uint32_t kStorageDeviceIdProperty = 2;
inline constexpr uint32_t kStorageAdapterProtocolSpecificProperty = 49;
inline constexpr uint32_t kProtocolTypeNvme = 3;
inline constexpr uint32_t kNvmeDataTypeIdentify = 1;
inline constexpr uint32_t kNvmeDataTypeLogPage = 2;
inline constexpr uint32_t kNvmeDataTypeFeature = 3;
inline constexpr uint32_t kDeviceDescriptorVersion = 40;
inline constexpr uint32_t kDeviceIdDescriptorVersion = 16;
inline constexpr uint32_t kProtocolDescriptorVersion = 48;

// The head of a storage property query (the buffer may be longer; zeros follow).
struct StoragePropertyQuery {
  uint32_t property_id;
  uint32_t query_type;  // 0 = standard query
  uint8_t additional[4];
};
static_assert(sizeof(StoragePropertyQuery) == 12);

// Reply to property 0.
struct StorageDeviceDescriptor {
  uint32_t version;  // 40
  uint32_t size;
  uint8_t device_type;
  uint8_t device_type_modifier;
  uint8_t removable_media;
  uint8_t command_queueing;
  uint32_t vendor_id_offset;
  uint32_t product_id_offset;  // +16
  uint32_t product_revision_offset;
  uint32_t serial_number_offset;
  uint32_t bus_type;
  uint32_t raw_properties_length;
  uint8_t raw_device_properties[4];
};
static_assert(sizeof(StorageDeviceDescriptor) == 40);
static_assert(offsetof(StorageDeviceDescriptor, product_id_offset) == 16);

// Reply to property 2: the head; identifiers start at +12.
struct StorageDeviceIdDescriptor {
  uint32_t version;  // 16
  uint32_t size;
  uint32_t number_of_identifiers;  // +8
};
static_assert(sizeof(StorageDeviceIdDescriptor) == 12);
inline constexpr uint32_t kDeviceIdFirstIdentifier = 12;

// One identifier of the device id descriptor; its bytes follow at +16.
struct StorageIdentifier {
  uint32_t code_set;  // 1 binary, 2 ASCII, 3 UTF-8
  uint32_t type;      // 1 vendor id, 2 EUI-64, 3 NAA, 8 SCSI name string
  uint16_t identifier_size;
  uint16_t next_offset;  // from this identifier's start
  uint32_t association;  // 0 = the device
};
static_assert(sizeof(StorageIdentifier) == 16);
static_assert(offsetof(StorageIdentifier, identifier_size) == 8);
static_assert(offsetof(StorageIdentifier, association) == 12);

// The protocol-specific record of an NVMe pass-through query, set or reply.
struct StorageProtocolSpecificData {
  uint32_t protocol_type;       // 3 = NVMe
  uint32_t data_type;           // 1 Identify, 2 log page, 3 feature
  uint32_t request_value;
  uint32_t request_sub_value;
  uint32_t data_offset;         // from the start of this record
  uint32_t data_length;
  uint32_t fixed_return_data;   // completion dword 0 of a feature read
  uint32_t reserved[3];
};
static_assert(sizeof(StorageProtocolSpecificData) == 40);
static_assert(offsetof(StorageProtocolSpecificData, data_offset) == 16);
static_assert(offsetof(StorageProtocolSpecificData, fixed_return_data) == 24);

// An NVMe pass-through query: property 49, query type 0, the protocol record; data at +8+data_offset.
struct StorageProtocolQuery {
  uint32_t property_id;
  uint32_t query_type;
  StorageProtocolSpecificData protocol;
};
static_assert(sizeof(StorageProtocolQuery) == 48);
static_assert(offsetof(StorageProtocolQuery, protocol) == 8);

// Reply head of an NVMe pass-through query: version and size 48 when valid.
struct StorageProtocolDataDescriptor {
  uint32_t version;
  uint32_t size;
  StorageProtocolSpecificData protocol;  // fixed return data at +32 of the reply
};
static_assert(sizeof(StorageProtocolDataDescriptor) == 48);
static_assert(offsetof(StorageProtocolDataDescriptor, protocol) + offsetof(StorageProtocolSpecificData, fixed_return_data) == 32);

// An NVMe feature set (76 bytes); the reply's first two u32 are 48 and 48.
struct StorageFeatureSet {
  uint32_t property_id;    // 49
  uint32_t set_type;       // 0
  uint32_t protocol_type;  // 3
  uint32_t data_type;      // 3
  uint32_t feature_id;
  uint32_t value;          // command dword 11
  uint32_t data_offset;    // 40
  uint32_t data_length;    // 4
  uint8_t reserved[44];
};
static_assert(sizeof(StorageFeatureSet) == 76);
static_assert(offsetof(StorageFeatureSet, feature_id) == 16);
static_assert(offsetof(StorageFeatureSet, value) == 20);

// A data-set-management request (28 bytes). The server sends size 0 for a whole-namespace trim.
struct DataSetAttributes {
  uint32_t size;
  uint32_t action;  // 1 = trim
  uint32_t flags;   // 0x80000001: whole range, not limited to file-system allocations
  uint32_t parameter_block_offset;
  uint32_t parameter_block_length;
  uint32_t data_set_ranges_offset;
  uint32_t data_set_ranges_length;
};
static_assert(sizeof(DataSetAttributes) == 28);
inline constexpr uint32_t kDataSetActionTrim = 1;
inline constexpr uint32_t kDataSetFlagsWholeTrim = 0x80000001u;

// Disk attributes (40 bytes): bit 1 offline, bit 2 read-only.
struct SetDiskAttributes {
  uint32_t version;  // 40
  uint8_t persist;   // 0: until the next restart
  uint8_t reserved1[3];
  uint64_t attributes;
  uint64_t attributes_mask;
  uint32_t reserved2[4];
};
static_assert(sizeof(SetDiskAttributes) == 40);
static_assert(offsetof(SetDiskAttributes, attributes) == 8);
static_assert(offsetof(SetDiskAttributes, attributes_mask) == 16);
inline constexpr uint64_t kDiskAttributeOffline = 0x1;
inline constexpr uint64_t kDiskAttributeReadOnly = 0x2;

// The cache-information record of IOCTL_DISK_SET_CACHE_INFORMATION (24 bytes).
struct DiskCacheInformation {
  uint8_t ParametersSavable;
  uint8_t ReadCacheEnabled;
  uint8_t WriteCacheEnabled;
  uint8_t pad0;
  uint32_t ReadRetentionPriority;   // 0 = equal
  uint32_t WriteRetentionPriority;  // 0 = equal
  uint16_t DisablePrefetchTransferLength;
  uint8_t PrefetchScalar;
  uint8_t pad1;
  uint16_t PrefetchMinimum;  // block prefetch minimum (or scalar minimum)
  uint16_t PrefetchMaximum;
  uint16_t PrefetchMaximumBlocks;
  uint16_t pad2;
};
static_assert(sizeof(DiskCacheInformation) == 24);
static_assert(offsetof(DiskCacheInformation, ReadRetentionPriority) == 4);
static_assert(offsetof(DiskCacheInformation, WriteRetentionPriority) == 8);
static_assert(offsetof(DiskCacheInformation, DisablePrefetchTransferLength) == 12);
static_assert(offsetof(DiskCacheInformation, PrefetchScalar) == 14);
static_assert(offsetof(DiskCacheInformation, PrefetchMinimum) == 16);

// A disk's device number (12 bytes).
struct StorageDeviceNumber {
  uint32_t device_type;
  uint32_t device_number;
  uint32_t partition_number;
};
static_assert(sizeof(StorageDeviceNumber) == 12);

// One extent of a volume (24 bytes); the extents follow the count at +8.
struct DiskExtent {
  uint32_t disk_number;
  uint32_t reserved;
  uint64_t starting_offset;
  uint64_t extent_length;
};
static_assert(sizeof(DiskExtent) == 24);
inline constexpr uint32_t kVolumeExtentsFirst = 8;

// Read capacity of a disk (32 bytes).
struct StorageReadCapacity {
  uint32_t version;  // 32
  uint32_t size;
  uint32_t block_length;
  uint32_t reserved;
  uint64_t number_of_blocks;
  uint64_t disk_length;
};
static_assert(sizeof(StorageReadCapacity) == 32);

}  // namespace vorla::platform
