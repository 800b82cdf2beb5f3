// Small text helpers shared by the parsers and the drive identity code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorla {

// Copy of text without its trailing blanks, tabs, carriage returns and line feeds (leading ones stay).
std::string rtrim(const std::string& text);

// Appends the pieces of text separated by runs of the characters of delims to out (which is not emptied
// first); leading and trailing delimiters make no empty piece. A text with no piece at all (empty, or
// only delimiters) is appended once, unchanged.
void split_string(const std::string& text, const std::string& delims, std::vector<std::string>& out);

// A caller's text as messages and logs quote it: unchanged up to max_bytes, else its first bytes (cut at
// a UTF-8 character boundary) followed by "... (N bytes)", so a huge input never travels back whole.
// Inline, so the client's use of the loader's checks (config_check.h) needs nothing of the server linked.
inline constexpr size_t kQuotedInputBytes = 64;
inline std::string quote_input(std::string_view text, size_t max_bytes = kQuotedInputBytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // not inside a character
  return std::string(text.substr(0, n)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace vorla
