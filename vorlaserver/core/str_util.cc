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
    // Skips the whole run of delimiters, so "a  b" split at blanks goes from pos 0 straight to pos
    // 3 and gives no empty piece between.
    pos = end == std::string::npos ? end : text.find_first_not_of(delims, end);
  }
  // Counts this call's pieces rather than looking at out, which may already hold entries of the
  // caller.
  if (pieces == 0) out.push_back(text);
}

}  // namespace vorla
