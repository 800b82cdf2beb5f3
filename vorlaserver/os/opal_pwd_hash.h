// Turns a drive key into the password a self-encrypting drive checks: PBKDF2 (RFC 8018) with HMAC-SHA1.
// OpenSSL stands in for the system's cryptography provider.
#pragma once

#include <cstdint>
#include <vector>

namespace vorla {

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // Fills out (grown to at least 32 bytes first) with the derived key, its current size long. 0 or -1.
  [[nodiscard]] virtual int Hash(const std::vector<uint8_t>& password, uint32_t iterations,
                                 const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) = 0;
  // Derives out_len bytes into out. 0; 0 at once when out_len is 0; -1 for a missing output buffer, an
  // iteration count of 0 or a failure of the provider (out is then left as it was).
  [[nodiscard]] virtual int Pbkdf2(const uint8_t* password, uint32_t password_len, uint32_t iterations,
                                   const uint8_t* salt, uint32_t salt_len, uint8_t* out, uint32_t out_len) = 0;
};

class COpalPwdHash_Win32 : public COpalPwdHash {
 public:
  [[nodiscard]] int Hash(const std::vector<uint8_t>& password, uint32_t iterations, const std::vector<uint8_t>& salt,
                         std::vector<uint8_t>& out) override;
  [[nodiscard]] int Pbkdf2(const uint8_t* password, uint32_t password_len, uint32_t iterations, const uint8_t* salt,
                           uint32_t salt_len, uint8_t* out, uint32_t out_len) override;
};

}  // namespace vorla
