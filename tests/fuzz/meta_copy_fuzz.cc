// Fuzz target: a drive's metadata area as the server's reader takes it (the 4096-byte header, then the
// configuration region the header sizes), followed by the decoding and the rules the start applies to a
// copy it compares.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "api/config_rules.h"
#include "vorlaapi.pb.h"
#include "vorlaserver/core/meta_copy.h"

namespace {

// The input as a device: bytes past its end read as zeros, like a sparse drive.
class BufferIo : public vorla::MetaIo {
 public:
  BufferIo(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int read_at(uint64_t offset, void* buf, size_t len) override {
    std::memset(buf, 0, len);
    if (offset < size_) std::memcpy(buf, data_ + offset, std::min<uint64_t>(len, size_ - offset));
    return 0;
  }
  int write_at(uint64_t, const void*, size_t) override { return -30; }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BufferIo io(data, size);
  vorla::MetaCopy copy;
  if (vorla::read_meta_copy(io, 0, copy) != 0) return 0;
  vlapi::VorlaConfig c;
  if (!c.ParseFromString(copy.config)) return 0;
  std::string reason;
  (void)vorla::validate_config(c, reason);
  return 0;
}
