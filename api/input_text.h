// Text that came from a caller, as the server's logs and both programs' messages may show it: control
// characters (newlines, terminal escapes) would forge log lines or act on the reader's terminal, so a
// caller's identifier or name holding one is refused, and whatever must be shown of such a text shows
// them escaped. Header-only: the server and the client share it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vorla {

// The control character starting at text[i], as its byte count (0 when none starts there): a byte below
// 0x20, DEL, or a C1 control (U+0080 to U+009F, two bytes in UTF-8), which some terminals act on as well.
inline size_t control_char_at(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto d = static_cast<unsigned char>(text[i + 1]);
    if (d >= 0x80 && d <= 0x9F) return 2;
  }
  return 0;
}

inline bool has_control_char(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (control_char_at(text, i) != 0) return true;
  return false;
}

// text with each control character written as \n, \r, \t or \xNN (each byte of a C1 control); other
// bytes unchanged.
inline std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = control_char_at(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    for (const size_t end = i + n; i < end; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out += hex;
      }
    }
  }
  return out;
}

}  // namespace vorla
