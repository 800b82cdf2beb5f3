// How a self-encrypting drive's Admin1 password is derived from the key an administrator stored for it:
// PBKDF2 with HMAC-SHA1 over the key's bytes with this salt, iteration count and length. Every build of the
// product, and every tool that sets a drive's password for it, must use exactly these values: a drive whose
// password was derived with other values never unlocks.
#pragma once

#include <array>
#include <cstdint>

namespace vorla {

// "Ostrana-Vorla-SED-01" as bytes (no terminating zero).
inline constexpr std::array<uint8_t, 20> kOpalPwdSalt = {'O', 's', 't', 'r', 'a', 'n', 'a', '-', 'V', 'o',
                                                         'r', 'l', 'a', '-', 'S', 'E', 'D', '-', '0', '1'};
inline constexpr uint32_t kOpalPwdIterations = 75000;
inline constexpr uint32_t kOpalPwdLength = 32;

}  // namespace vorla
