// Base64 (RFC 4648, with padding) for block data carried in the operator console's JSON messages.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vorla::sim {

// Converts between bytes and padded base64 text, three bytes to four characters. The encoder fills
// its output with '=' first, so a short tail overwrites just the characters it has bits for: the
// single byte 0x4D becomes "TQ==". The decoder checks while it writes, so after false its out is
// not a usable result.
inline std::string base64_encode(const uint8_t* data, size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((len + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= len; i += 3, o += 4) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (i < len) {  // one or two bytes left: padded
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < len) v |= uint32_t(data[i + 1]) << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (i + 1 < len) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// False when text is not base64 (wrong length or a character outside the alphabet).
inline bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
  // Built at compile time; -1 marks bytes outside the alphabet, '=' included.
  static constexpr auto kValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = int8_t(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) t[c] = int8_t(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) t[c] = int8_t(c - '0' + 52);
    t['+'] = 62;
    t['/'] = 63;
    return t;
  }();
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  // Unsigned, so that bytes from 0x80 up do not become negative table indexes.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = (in[i + 3] == '=') + (in[i + 2] == '=');
    if (pad > 0 && i + 4 != text.size()) return false;
    // Catches "ab=c", where just the third character is '='; "ab==" has pad 2.
    if (pad == 1 && in[i + 2] == '=') return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding counts as zero bits; '=' in the first two places still reads -1 and fails.
      int d = k >= 4 - pad ? 0 : kValues[in[i + k]];
      if (d < 0) return false;
      v = v << 6 | uint32_t(d);
    }
    out[n++] = uint8_t(v >> 16);
    if (pad < 2) out[n++] = uint8_t(v >> 8);
    if (pad < 1) out[n++] = uint8_t(v);
  }
  out.resize(n);
  return true;
}

}  // namespace vorla::sim
