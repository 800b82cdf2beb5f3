// Text helpers.
#include "vorlaserver/core/str_util.h"

namespace vorla {

std::string rtrim(const std::string& text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

void split_string(const std::string& text, const std::string& delims, std::vector<std::string>& out) {
  size_t pieces = 0;
  size_t pos = text.find_first_not_of(delims);
  while (pos != std::string::npos) {
    size_t end = text.find_first_of(delims, pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    ++pieces;
    pos = end == std::string::npos ? end : text.find_first_not_of(delims, end);
  }
  if (pieces == 0) out.push_back(text);
}

std::string quote_input(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // not inside a character
  return std::string(text.substr(0, n)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace vorla
