// PBKDF2-HMAC-SHA1 through OpenSSL; intermediate values never outlive the call.
#include "vorlaserver/os/opal_pwd_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace vorla {

int COpalPwdHash_Win32::Hash(const std::vector<uint8_t>& password, uint32_t iterations,
                             const std::vector<uint8_t>& salt, std::vector<uint8_t>& out) {
  // The vector's size picks the key length: an empty or 20-byte vector becomes 32 bytes, while a
  // 64-byte one stays at 64 and is filled completely.
  if (out.size() < 32) out.resize(32);
  return Pbkdf2(password.data(), static_cast<uint32_t>(password.size()), iterations, salt.data(),
                static_cast<uint32_t>(salt.size()), out.data(), static_cast<uint32_t>(out.size()));
}

int COpalPwdHash_Win32::Pbkdf2(const uint8_t* password, uint32_t password_len, uint32_t iterations,
                               const uint8_t* salt, uint32_t salt_len, uint8_t* out, uint32_t out_len) {
  if (!out || iterations == 0) return -1;
  // Placed after the first check and before the next, so a zero length still fails with 0
  // iterations or a null out, but succeeds whatever the password and salt pointers are.
  if (out_len == 0) return 0;
  if ((password_len && !password) || (salt_len && !salt)) return -1;
  // OpenSSL takes these as int; a larger value would not survive the casts below.
  if (password_len > INT_MAX || salt_len > INT_MAX || iterations > INT_MAX || out_len > INT_MAX) return -1;
  // Gives OpenSSL a non-null pointer when the password or salt is empty, since data() of an empty
  // vector may be null. The length passed with it is 0.
  static const char kEmpty = 0;
  // The result lands in a scratch buffer first, so a failure leaves out untouched.
  std::vector<uint8_t> dk(out_len);
  int ok = PKCS5_PBKDF2_HMAC(password_len ? reinterpret_cast<const char*>(password) : &kEmpty,
                             static_cast<int>(password_len), salt_len ? salt : reinterpret_cast<const uint8_t*>(&kEmpty),
                             static_cast<int>(salt_len), static_cast<int>(iterations), EVP_sha1(),
                             static_cast<int>(out_len), dk.data());
  if (ok == 1) std::copy(dk.begin(), dk.end(), out);
  // Runs on success and failure alike, before the vector frees its memory; unlike a plain memset,
  // the compiler does not remove it.
  OPENSSL_cleanse(dk.data(), dk.size());
  return ok == 1 ? 0 : -1;
}

}  // namespace vorla
