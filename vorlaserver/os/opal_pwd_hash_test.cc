/*
 * Compares the PBKDF2 code with known answers and checks its handling of lengths and bad
 * arguments. The known-answer tests go through derive(), which calls Pbkdf2 and returns the key as
 * hex, so a mismatch prints readably. The last two tests call the class directly, because they
 * look at the return code and at the output buffer itself.
 */
#include "vorlaserver/os/opal_pwd_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/opal_password.h"

namespace vorla {
namespace {

// Two lowercase digits per byte, high half first: 0x0c gives "0c", and 20 bytes give 40
// characters.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string derive(const std::string& pw, const std::string& salt, uint32_t c, uint32_t len) {
  COpalPwdHash_Win32 h;
  std::vector<uint8_t> out(len);
  // EXPECT does not stop the test, so after a failure the zero-filled buffer is returned and the
  // caller's comparison fails as well.
  EXPECT_EQ(h.Pbkdf2(reinterpret_cast<const uint8_t*>(pw.data()), static_cast<uint32_t>(pw.size()), c,
                     reinterpret_cast<const uint8_t*>(salt.data()), static_cast<uint32_t>(salt.size()), out.data(),
                     len),
            0);
  return hex(out.data(), out.size());
}

struct Vector {
  std::string password, salt;
  uint32_t iterations, length;
  const char* expected;
};

// RFC 6070 (the 16777216-iteration vector is left out for time).
TEST(OpalPwdHash, Rfc6070Vectors) {
  // The last row gives explicit lengths because a plain literal would end at its embedded zero
  // byte, leaving "pass" and "sa". The 25-byte row needs a second 20-byte SHA-1 block.
  const Vector vectors[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(derive(v.password, v.salt, v.iterations, v.length), v.expected) << v.password;
  }
}

TEST(OpalPwdHash, PasswordLongerThanABlockIsHashedFirst) {
  // HMAC-SHA1 has a 64-byte block, so a 100-byte key is first replaced by its 20-byte digest.
  EXPECT_EQ(derive(std::string(100, 'x'), "salt", 3, 20), "bf94cb1b26465c7332844a102eaf01faba310edb");
}

TEST(OpalPwdHash, TwoBlocksCutToTheLengthAsked) {
  std::string k32 = derive("key", "salt", 50, 32);
  std::string k40 = derive("key", "salt", 50, 40);
  // 64 hex digits are 32 bytes: all of the first 20-byte block and 12 bytes of the second. Asking
  // for 40 bytes must only extend that result.
  EXPECT_EQ(k40.substr(0, 64), k32);
}

// The product's salt and count are part of every drive's password: they must never change.
TEST(OpalPwdHash, ProductDerivationIsStable) {
  std::string salt(kOpalPwdSalt.begin(), kOpalPwdSalt.end());
  // A failure here means that passwords derived from the same key have changed, so drives set up
  // with the earlier ones would refuse them.
  EXPECT_EQ(derive("correct horse", salt, kOpalPwdIterations, kOpalPwdLength),
            "6a884e953d0343058b8d30fb6512d83bf95f6a2f59c67f29a3d44108656bd81c");
}

TEST(OpalPwdHash, BadArgumentsFailAndWriteNothing) {
  COpalPwdHash_Win32 h;
  const uint8_t pw[] = {'p'};
  // The 0xAA fill makes a stray write visible, also after the zero-length call, which succeeds.
  std::vector<uint8_t> out(20, 0xAA);
  EXPECT_EQ(h.Pbkdf2(pw, 1, 0, pw, 1, out.data(), 20), -1);
  EXPECT_EQ(out, std::vector<uint8_t>(20, 0xAA));
  EXPECT_EQ(h.Pbkdf2(pw, 1, 1, pw, 1, nullptr, 20), -1);
  EXPECT_EQ(h.Pbkdf2(pw, 1, 1, pw, 1, out.data(), 0), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(20, 0xAA));
}

TEST(OpalPwdHash, HashGrowsTheOutputTo32Bytes) {
  COpalPwdHash_Win32 h;
  std::vector<uint8_t> out;
  ASSERT_EQ(h.Hash({'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}, 1, {'s', 'a', 'l', 't'}, out), 0);
  ASSERT_EQ(out.size(), 32u);
  // The first block does not depend on the length asked for, so these 20 bytes equal the first RFC
  // 6070 vector.
  EXPECT_EQ(hex(out.data(), 20), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
}

}  // namespace
}  // namespace vorla
