// Internal helpers of the device access layer: an owned storage handle and little-endian field reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/storage.h"

namespace vorla::detail {

// An open storage handle, closed on destruction.
class OwnedStorageHandle {
 public:
  OwnedStorageHandle() = default;
  explicit OwnedStorageHandle(platform::StorageHandle h) : h_(h) {}
  OwnedStorageHandle(const OwnedStorageHandle&) = delete;
  OwnedStorageHandle& operator=(const OwnedStorageHandle&) = delete;
  OwnedStorageHandle(OwnedStorageHandle&& o) noexcept : h_(o.release()) {}
  OwnedStorageHandle& operator=(OwnedStorageHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  ~OwnedStorageHandle() { reset(); }

  platform::StorageHandle get() const { return h_; }
  bool valid() const { return h_ != platform::kInvalidStorageHandle; }
  platform::StorageHandle release() {
    auto h = h_;
    h_ = platform::kInvalidStorageHandle;
    return h;
  }
  void reset() {
    if (valid()) platform::storage()->close(h_);
    h_ = platform::kInvalidStorageHandle;
  }

 private:
  platform::StorageHandle h_ = platform::kInvalidStorageHandle;
};

// Opens a path with read and write access (shared read and write, OPEN_EXISTING). 0 or the Win32 error.
inline uint32_t open_rw(const std::string& path, OwnedStorageHandle& out, uint32_t access =
                            platform::kGenericRead | platform::kGenericWrite, uint32_t flags = 0) {
  platform::StorageHandle h = platform::kInvalidStorageHandle;
  uint32_t err = platform::storage()->open(path, access, flags, &h);
  if (err == 0) out = OwnedStorageHandle(h);
  return err;
}

inline uint16_t le16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t le32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t le64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

// Text of a fixed field up to its first NUL.
inline std::string field_text(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

inline void rtrim_spaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace vorla::detail
